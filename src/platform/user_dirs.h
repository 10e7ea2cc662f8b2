// Per-user folders: home, the XDG base directories and the temporary folder.
#pragma once

#include <filesystem>
#include <optional>

namespace mirl::platform {

// HOME when set and not empty, else the home directory of the real user's
// entry in the user database when that is not empty.
std::optional<std::filesystem::path> home_dir();

// TMPDIR when set and not empty, else the system's temporary directory.
std::filesystem::path temp_dir();

// XDG_RUNTIME_DIR when it holds an absolute path: the user's private folder
// for files that live as long as the login.
std::optional<std::filesystem::path> runtime_dir();

// An XDG base directory: the variable when it holds an absolute path, else
// the home directory joined with the fallback; nullopt without a home.
std::optional<std::filesystem::path> xdg_dir(const char* variable, const char* home_fallback);

inline std::optional<std::filesystem::path> data_home() {
  return xdg_dir("XDG_DATA_HOME", ".local/share");
}
inline std::optional<std::filesystem::path> state_home() {
  return xdg_dir("XDG_STATE_HOME", ".local/state");
}
inline std::optional<std::filesystem::path> config_home() {
  return xdg_dir("XDG_CONFIG_HOME", ".config");
}

}  // namespace mirl::platform
