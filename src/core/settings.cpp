#include "core/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <set>
#include <utility>

#include "core/analytics.h"
#include "core/app_handle.h"
#include "core/app_state.h"
#include "core/log.h"
#include "core/shortcut.h"
#include "core/support_dir.h"
#include "core/text.h"
#include "platform/small_file.h"
#include "platform/unique_fd.h"

namespace mirl::settings {

namespace fs = std::filesystem;

namespace {

fs::path settings_path() { return models::support_dir() / kFileName; }

std::string json_string(const std::string& s) {
  return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

const char* json_bool(bool b) { return b ? "true" : "false"; }

// Far above any record a user could write; anything larger is not a settings file.
constexpr std::size_t kMaxFileSize = 1024 * 1024;

std::string os_error(int code) { return std::strerror(code); }

// A regular file of at most kMaxFileSize bytes in UTF-8, or nothing.
std::optional<std::string> read_text(const fs::path& path) {
  auto text = platform::read_small_file(path, kMaxFileSize);
  if (!text || !text::is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

// 0, or the errno of the failed write.
int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Puts `text` on disk under `target` so that a crash or a kill at any moment
// leaves either the previous file or the new one whole, never an empty or torn
// one: the text goes to a temporary file beside the target, reaches the disk,
// and then takes the target's name in one rename. Error: the system's
// description of the step that failed; the temporary file is removed then.
Expected<void> replace_file(const fs::path& target, std::string_view text) {
  const fs::path temp = fs::path(target).concat(".tmp");
  // A save killed earlier may have left its temporary file. O_EXCL and
  // O_NOFOLLOW: the text never goes through whatever else sits at that name.
  ::unlink(temp.c_str());
  platform::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd.valid()) return fail(os_error(errno));
  int error = write_all(fd.get(), text);
  if (error == 0 && ::fsync(fd.get()) != 0) error = errno;
  if (::close(fd.release()) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temp.c_str(), target.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temp.c_str());
    return fail(os_error(error));
  }
  // The rename itself reaches the disk with the folder. A folder that cannot
  // be synced only leaves the rename less durable: the new file is in place
  // and the save has worked, so that is not reported.
  const platform::UniqueFd folder(::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.valid()) (void)::fsync(folder.get());
  return {};
}

bool is_known_key(const std::string& key) {
  return key == "version" || key == "shortcut" || key == "language" || key == "launch_at_login" ||
         key == "analytics";
}

// Parses the text as one JSON value, refusing a known key given twice in the
// top-level object (the JSON reader itself keeps the last one silently).
std::optional<nlohmann::json> parse_refusing_duplicates(std::string_view text) {
  std::set<std::string> seen;
  bool duplicate = false;
  auto callback = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::key && depth == 1 && parsed.is_string()) {
      const auto& key = parsed.get_ref<const std::string&>();
      if (is_known_key(key) && !seen.insert(key).second) duplicate = true;
    }
    return true;
  };
  auto value = nlohmann::json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/false);
  if (value.is_discarded() || duplicate) return std::nullopt;
  return value;
}

std::optional<std::uint32_t> as_u32(const nlohmann::json& v) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(n);
  } else if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (n >= 0 && n <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(n);
  }
  return std::nullopt;
}

}  // namespace

std::string to_file_text(const MirlSettings& s) {
  std::string out = "{\n";
  out += "  \"version\": " + std::to_string(s.version) + ",\n";
  out += "  \"shortcut\": " + json_string(s.shortcut) + ",\n";
  out += "  \"language\": " + json_string(s.language) + ",\n";
  out += std::string("  \"launch_at_login\": ") + json_bool(s.launch_at_login) + ",\n";
  out += std::string("  \"analytics\": ") + json_bool(s.analytics) + "\n";
  out += "}";
  return out;
}

std::optional<MirlSettings> from_file_text(std::string_view text) {
  // The JSON reader skips a byte-order mark; the file format has none.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  auto value = parse_refusing_duplicates(text);
  if (!value || !value->is_object()) return std::nullopt;

  MirlSettings s;
  for (const auto& [key, v] : value->items()) {
    if (key == "version") {
      auto n = as_u32(v);
      if (!n) return std::nullopt;
      s.version = *n;
    } else if (key == "shortcut" || key == "language") {
      if (!v.is_string()) return std::nullopt;
      (key == "shortcut" ? s.shortcut : s.language) = v.get<std::string>();
    } else if (key == "launch_at_login" || key == "analytics") {
      if (!v.is_boolean()) return std::nullopt;
      (key == "analytics" ? s.analytics : s.launch_at_login) = v.get<bool>();
    }
  }
  return s;
}

Json to_json(const MirlSettings& s) {
  Json j = Json::object();
  j["version"] = s.version;
  j["shortcut"] = s.shortcut;
  j["language"] = s.language;
  j["launch_at_login"] = s.launch_at_login;
  j["analytics"] = s.analytics;
  return j;
}

MirlSettings load_settings() {
  const auto text = read_text(settings_path());
  if (!text) return MirlSettings{};
  auto s = from_file_text(*text);
  if (!s) return MirlSettings{};
  if (s->version == 0) {
    s->version = 1;
    (void)write_settings(*s);
  }
  return *s;
}

Expected<void> write_settings(const MirlSettings& s) {
  std::error_code ignored;
  fs::create_directories(models::support_dir(), ignored);
  return replace_file(settings_path(), to_file_text(s));
}

MirlSettings get_settings(AppState& state) { return *state.app_settings->lock(); }

namespace {

// Takes the previous push-to-talk combination back after a change that did not
// go through. Only a client that grabbed the key in the moment between could
// refuse it; the log then says why the shortcut is gone.
void restore_shortcut(GlobalShortcutService& service, const KeyCombination& combo, const std::string& text) {
  if (auto r = service.register_shortcut(combo); !r) {
    log_line("Could not restore shortcut " + text + ": " + r.error());
  }
}

}  // namespace

// A failed save changes nothing: the steps that can fail (the new shortcut,
// the file) come first and the shortcut change is undone when the file fails;
// launch at login, whose outcome is ignored, follows them.
Expected<void> save_settings(std::string shortcut, std::string language, bool launch_at_login,
                             bool analytics, AppState& state, AppHandle& app) {
  MirlSettings next{1, std::move(shortcut), std::move(language), launch_at_login, analytics};
  const std::string live_shortcut = state.app_settings->lock()->shortcut;
  GlobalShortcutService& shortcuts = app.global_shortcut();

  // The previous and the new combination, once the new one is registered.
  std::optional<std::pair<KeyCombination, KeyCombination>> changed;
  if (next.shortcut != live_shortcut) {
    auto live = parse_shortcut(live_shortcut);
    if (!live) return fail(live.error());
    auto parsed = parse_shortcut(next.shortcut);
    if (!parsed) return fail(parsed.error());
    // The previous combination is let go first: the new one may be the same
    // key (another spelling, or a second name of one key), which the service
    // does not hold twice.
    (void)shortcuts.unregister_shortcut(*live);
    if (auto r = shortcuts.register_shortcut(*parsed); !r) {
      restore_shortcut(shortcuts, *live, live_shortcut);
      return fail("Failed to register shortcut: " + r.error());
    }
    changed.emplace(std::move(*live), std::move(*parsed));
  }

  if (auto written = write_settings(next); !written) {
    if (changed) {
      (void)shortcuts.unregister_shortcut(changed->second);
      restore_shortcut(shortcuts, changed->first, live_shortcut);
    }
    return written;
  }
  if (changed) log_line("Shortcut changed: " + live_shortcut + " → " + next.shortcut);

  if (next.launch_at_login) {
    (void)app.launch_at_login().enable();
  } else {
    (void)app.launch_at_login().disable();
  }
  analytics::ENABLED.store(next.analytics);
  *state.app_settings->lock() = std::move(next);
  return {};
}

Json validate_shortcut(std::string_view shortcut, AppHandle& app) {
  auto combo = parse_shortcut(shortcut);
  if (!combo) return Json{{"error", combo.error()}, {"ok", false}};
  GlobalShortcutService& service = app.global_shortcut();
  if (service.is_registered(*combo)) return Json{{"ok", true}};
  if (auto r = service.register_shortcut(*combo); !r) return Json{{"error", r.error()}, {"ok", false}};
  (void)service.unregister_shortcut(*combo);
  return Json{{"ok", true}};
}

}  // namespace mirl::settings
