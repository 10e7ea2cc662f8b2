#include "core/settings.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>

#include "core/analytics.h"
#include "core/app_handle.h"
#include "core/app_state.h"
#include "core/log.h"
#include "core/shortcut.h"
#include "core/support_dir.h"
#include "core/text.h"

namespace mirl::settings {

namespace fs = std::filesystem;

namespace {

fs::path settings_path() { return models::support_dir() / kFileName; }

std::string json_string(const std::string& s) {
  return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

const char* json_bool(bool b) { return b ? "true" : "false"; }

std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string text = out.str();
  if (!text::is_valid_utf8(text)) return std::nullopt;
  return text;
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
  const std::string text = to_file_text(s);
  std::FILE* f = std::fopen(settings_path().c_str(), "wb");
  if (f == nullptr) return fail(std::strerror(errno));
  const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  const int write_errno = errno;
  if (std::fclose(f) != 0 && written) return fail(std::strerror(errno));
  if (!written) return fail(std::strerror(write_errno));
  return {};
}

MirlSettings get_settings(AppState& state) { return *state.app_settings->lock(); }

Expected<void> save_settings(std::string shortcut, std::string language, bool launch_at_login,
                             bool analytics, AppState& state, AppHandle& app) {
  MirlSettings next{1, std::move(shortcut), std::move(language), launch_at_login, analytics};
  const std::string live_shortcut = state.app_settings->lock()->shortcut;

  if (next.shortcut != live_shortcut) {
    auto live = parse_shortcut(live_shortcut);
    if (!live) return fail(live.error());
    (void)app.global_shortcut().unregister_shortcut(*live);
    auto parsed = parse_shortcut(next.shortcut);
    if (!parsed) return fail(parsed.error());
    if (auto r = app.global_shortcut().register_shortcut(*parsed); !r) {
      return fail("Failed to register shortcut: " + r.error());
    }
    log_line("Shortcut changed: " + live_shortcut + " → " + next.shortcut);
  }

  if (next.launch_at_login) {
    (void)app.launch_at_login().enable();
  } else {
    (void)app.launch_at_login().disable();
  }

  if (auto written = write_settings(next); !written) return written;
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
