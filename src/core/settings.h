// The user's preferences: the record, its file "settings.json" in the support
// directory, and the page commands that read and change it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/expected.h"
#include "core/json.h"

namespace mirl {

class AppHandle;
struct AppState;

struct MirlSettings {
  std::uint32_t version = 1;
  std::string shortcut = "Shift+Alt+D";
  std::string language = "en";  // "auto": the recogniser detects the language
  bool launch_at_login = false;
  bool analytics = true;

  friend bool operator==(const MirlSettings&, const MirlSettings&) = default;
};

namespace settings {

inline constexpr std::string_view kFileName = "settings.json";
// Appended to the file's name for the copy kept of a file that cannot be read.
inline constexpr std::string_view kUnreadableSuffix = ".unreadable";

// The file's written form: pretty JSON, two-space indent, keys in field order,
// no line feed after the closing brace.
std::string to_file_text(const MirlSettings& s);

// The strict read form. A leading byte-order mark is skipped. Missing keys
// take their defaults and unknown keys are ignored; a duplicate known key, a
// null or wrongly typed known value, malformed JSON or trailing text make the
// whole text unusable (nullopt).
std::optional<MirlSettings> from_file_text(std::string_view text);

// Compact JSON form used by the page command get_settings.
Json to_json(const MirlSettings& s);

// Reads settings.json; never fails. No file: the defaults. A file that is
// there but cannot be used (unreadable, not a regular file, over 1 MiB, not
// UTF-8, not the read form): the defaults with analytics off, a log line
// saying why, the file left as it is and a copy of it kept as
// "settings.json.unreadable". A file with version 0 is raised to 1 and
// written back.
MirlSettings load_settings();

// Replaces settings.json whole (a temporary file beside it, synced, then
// renamed over it), so that an interrupted save leaves the previous file. A
// link to the file stays a link and the file keeps its permission bits.
// Error: the system's description.
Expected<void> write_settings(const MirlSettings& s);

// Page commands. A failed save_settings leaves everything as it was, the
// previous shortcut registered included. It refuses a language of more than
// 32 characters, a new shortcut of more than 128, and text that is not
// UTF-8: the file would not give them back.
MirlSettings get_settings(AppState& state);
Expected<void> save_settings(std::string shortcut, std::string language, bool launch_at_login,
                             bool analytics, AppState& state, AppHandle& app);
Json validate_shortcut(std::string_view shortcut, AppHandle& app);

}  // namespace settings
}  // namespace mirl
