/*
 * Looks up the user's home, temporary, runtime and XDG base folders from environment variables,
 * then falls back to the user database or fixed paths. An unset variable and an empty one count
 * alike, and the XDG variables count only when absolute.
 */
#include "platform/user_dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace mirl::platform {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

std::optional<fs::path> home_from_user_database() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // When sysconf gives no limit (-1), a 16384-byte buffer is used instead.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* result = nullptr;
  // No entry for the uid gives 0 with a null result, so both failures give nullopt.
  if (getpwuid_r(getuid(), &entry, buf.data(), buf.size(), &result) != 0 || result == nullptr) {
    return std::nullopt;
  }
  if (result->pw_dir == nullptr || *result->pw_dir == '\0') return std::nullopt;
  return fs::path(result->pw_dir);
}

}  // namespace

std::optional<fs::path> home_dir() {
  if (auto home = env("HOME")) return fs::path(*home);
  return home_from_user_database();
}

fs::path temp_dir() {
  if (auto tmp = env("TMPDIR")) return fs::path(*tmp);
  return fs::path("/tmp");
}

std::optional<fs::path> runtime_dir() {
  if (auto value = env("XDG_RUNTIME_DIR"); value && fs::path(*value).is_absolute()) return fs::path(*value);
  return std::nullopt;
}

std::optional<fs::path> xdg_dir(const char* variable, const char* home_fallback) {
  // The XDG base-directory rules ignore relative paths in these variables.
  if (auto value = env(variable); value && fs::path(*value).is_absolute()) return fs::path(*value);
  // For example, HOME=/home/a with XDG_CONFIG_HOME unset gives /home/a/.config.
  if (auto home = home_dir()) return *home / home_fallback;
  return std::nullopt;
}

}  // namespace mirl::platform
