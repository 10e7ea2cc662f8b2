#include "shell/autostart.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/user_dirs.h"

namespace mirl::shell {

namespace fs = std::filesystem;

namespace {

// Characters that make an Exec argument need quotes.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

// The escapes of a Desktop Entry string value.
std::string string_value(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

// One Exec argument: quoted when it holds a reserved character (with ", `, $
// and \ escaped inside the quotes), "%" doubled so it is no field code, and
// then written as a string value.
std::string exec_argument(std::string_view arg) {
  const bool quote = arg.find_first_of(kReserved) != std::string_view::npos;
  std::string out = quote ? "\"" : "";
  for (char c : arg) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  if (quote) out += '"';
  return string_value(out);
}

std::string entry_text(std::string_view name, const fs::path& executable) {
  return "[Desktop Entry]\nType=Application\nName=" + string_value(name) +
         "\nExec=" + exec_argument(executable.string()) + "\nX-GNOME-Autostart-enabled=true\n";
}

std::string system_error(int code) { return std::system_category().message(code); }

constexpr char kNoConfigHome[] = "No configuration folder: XDG_CONFIG_HOME and HOME are not set";

}  // namespace

XdgAutostart::XdgAutostart(std::string app_name, fs::path executable)
    : app_name_(std::move(app_name)), executable_(std::move(executable)) {}

fs::path XdgAutostart::entry_path() const {
  const auto config = platform::config_home();
  if (!config) return {};
  return *config / "autostart" / (app_name_ + ".desktop");
}

Expected<void> XdgAutostart::enable() {
  const fs::path path = entry_path();
  if (path.empty()) return fail(kNoConfigHome);
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail(ec.message());
  std::error_code abs_ec;
  const fs::path executable = fs::absolute(executable_, abs_ec);
  if (abs_ec) return fail(abs_ec.message());
  const std::string text = entry_text(app_name_, executable);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return fail(system_error(errno));
  const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  const int write_errno = errno;
  if (std::fclose(f) != 0 && written) return fail(system_error(errno));
  if (!written) return fail(system_error(write_errno));
  return {};
}

Expected<void> XdgAutostart::disable() {
  const fs::path path = entry_path();
  if (path.empty()) return {};  // without a configuration folder there is no entry
  std::error_code ec;
  fs::remove(path, ec);  // a missing entry is no error
  if (ec) return fail(ec.message());
  return {};
}

}  // namespace mirl::shell
