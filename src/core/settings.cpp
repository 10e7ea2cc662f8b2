#include "core/settings.h"

#include <sys/stat.h>

#include <filesystem>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "core/analytics.h"
#include "core/app_handle.h"
#include "core/app_state.h"
#include "core/log.h"
#include "core/shortcut.h"
#include "core/support_dir.h"
#include "core/text.h"
#include "platform/replace_file.h"
#include "platform/small_file.h"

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

// What a save accepts, so that the file it writes stays far below
// kMaxFileSize and the next start reads it back. Recogniser language codes
// are a few letters; the longest shortcut the grammar knows is about 60.
constexpr std::size_t kMaxLanguageLength = 32;
constexpr std::size_t kMaxShortcutLength = 128;

std::string in_quotes(std::string_view key) {
  std::string quoted;
  quoted.reserve(key.size() + 2);
  quoted += '"';
  quoted += key;
  quoted += '"';
  return quoted;
}

// The text of settings.json; nullopt when there is none; an error saying why
// what is there cannot be read as text.
Expected<std::optional<std::string>> read_text(const fs::path& path) {
  auto text = platform::read_small_file(path, kMaxFileSize);
  if (!text) {
    if (text.error().missing()) return std::nullopt;
    return fail(text.error().description);
  }
  if (!text::is_valid_utf8(*text)) return fail("it is not UTF-8 text");
  return std::optional<std::string>(std::move(*text));
}

bool is_known_key(const std::string& key) {
  return key == "version" || key == "shortcut" || key == "language" || key == "launch_at_login" ||
         key == "analytics";
}

// "[json.exception.parse_error.101] parse error at ..." without its tag.
std::string without_tag(std::string_view what) {
  const auto end = what.find("] ");
  if (what.starts_with('[') && end != std::string_view::npos) what.remove_prefix(end + 2);
  return std::string(what);
}

// Parses the text as one JSON value, refusing a known key given twice in the
// top-level object (the JSON reader itself keeps the last one silently). The
// reader skips one leading byte-order mark, which some editors write.
Expected<nlohmann::json> parse_refusing_duplicates(std::string_view text) {
  std::set<std::string> seen;
  std::optional<std::string> duplicate;
  auto callback = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::key && depth == 1 && parsed.is_string()) {
      const auto& key = parsed.get_ref<const std::string&>();
      if (is_known_key(key) && !seen.insert(key).second && !duplicate) duplicate = key;
    }
    return true;
  };
  try {
    auto value = nlohmann::json::parse(text.begin(), text.end(), callback);
    if (duplicate) return fail(in_quotes(*duplicate) + " is given twice");
    return value;
  } catch (const nlohmann::json::exception& e) {
    return fail("it is not valid JSON: " + without_tag(e.what()));
  }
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

// The read form, or why the text is not one.
Expected<MirlSettings> parse_file_text(std::string_view text) {
  auto value = parse_refusing_duplicates(text);
  if (!value) return fail(value.error());
  if (!value->is_object()) return fail("it is not a JSON object");

  MirlSettings s;
  for (const auto& [key, v] : value->items()) {
    if (key == "version") {
      auto n = as_u32(v);
      if (!n) return fail(in_quotes(key) + " is not a whole number from 0 to 4294967295");
      s.version = *n;
    } else if (key == "shortcut" || key == "language") {
      if (!v.is_string()) return fail(in_quotes(key) + " is not a string");
      (key == "shortcut" ? s.shortcut : s.language) = v.get<std::string>();
    } else if (key == "launch_at_login" || key == "analytics") {
      if (!v.is_boolean()) return fail(in_quotes(key) + " is not true or false");
      (key == "analytics" ? s.analytics : s.launch_at_login) = v.get<bool>();
    }
  }
  return s;
}

// The record in settings.json; nullopt when there is no file; why the file
// that is there cannot be used.
Expected<std::optional<MirlSettings>> read_settings_file(const fs::path& path) {
  auto text = read_text(path);
  if (!text) return fail(text.error());
  if (!*text) return std::nullopt;
  auto s = parse_file_text(**text);
  if (!s) return fail(s.error());
  return std::optional<MirlSettings>(std::move(*s));
}

// The user may have turned analytics off in the file that cannot be read:
// until they save their settings again, nothing is sent. The live record
// says so too, so that the pages send nothing either and a save writes what
// the settings page shows. The file itself is kept, and a copy of it beside
// it, since the next save replaces it: a second name for the same file, which
// costs nothing at each start whatever the file's size. Only where no such
// name can be made is its content copied, on this thread at every start, so
// at most kMaxFileSize bytes of it: a larger file (no settings file then)
// keeps its first mebibyte, which is more of the user's data than no copy
// once the next save has replaced the file; until then the file itself stays
// whole.
MirlSettings settings_for_unreadable_file(const fs::path& path, const std::string& why) {
  const fs::path copy = fs::path(path).concat(kUnreadableSuffix);
  std::string kept;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    auto copied = platform::keep_copy(path, copy, kMaxFileSize);
    if (!copied) {
      kept = "; no copy of it could be kept (" + copied.error() + ")";
    } else if (*copied == platform::KeptAs::kCutCopy) {
      kept = "; kept a copy of its first " + std::to_string(kMaxFileSize) + " bytes as " + copy.filename().string();
    } else {
      kept = "; kept a copy as " + copy.filename().string();
    }
  }
  log_line("Cannot read " + path.filename().string() + " (" + why +
           "): using the default settings with usage analytics off until the settings are saved" + kept);
  MirlSettings s;
  s.analytics = false;
  return s;
}

std::size_t character_count(std::string_view utf8) {
  std::size_t n = 0;
  for (const char c : utf8) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// A value that the written file could not give back unchanged at the next
// start: one that does not fit the file's size cap, or that is not UTF-8.
Expected<void> check_storable(std::string_view what, std::string_view value, std::size_t max_characters) {
  if (!text::is_valid_utf8(value)) return fail(std::string(what) + " is not valid UTF-8 text");
  if (character_count(value) > max_characters) {
    return fail(std::string(what) + " is too long: at most " + std::to_string(max_characters) + " characters");
  }
  return {};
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
  auto s = parse_file_text(text);
  if (!s) return std::nullopt;
  return std::move(*s);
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
  const fs::path path = settings_path();
  auto read = read_settings_file(path);
  if (!read) return settings_for_unreadable_file(path, read.error());
  if (!*read) return MirlSettings{};
  MirlSettings s = std::move(**read);
  if (s.version == 0) {
    s.version = 1;
    (void)write_settings(s);
  }
  return s;
}

Expected<void> write_settings(const MirlSettings& s) {
  std::error_code ignored;
  fs::create_directories(models::support_dir(), ignored);
  return platform::replace_file(settings_path(), to_file_text(s));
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
  if (auto ok = check_storable("Language code", next.language, kMaxLanguageLength); !ok) return ok;
  // The live shortcut was read from the file or accepted before.
  if (next.shortcut != live_shortcut) {
    if (auto ok = check_storable("Shortcut", next.shortcut, kMaxShortcutLength); !ok) return ok;
  }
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
