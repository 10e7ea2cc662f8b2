/*
 * Turns shortcut text such as "Shift + Alt + K" into a KeyCombination, and a combination back into
 * text. The text is split at each '+'. Each piece is trimmed and upper-cased. Modifiers are
 * matched by name, and the single main key through a table, built on first use, that maps
 * upper-case spellings to UI Events codes. Every modifier must come before the one key. Each
 * failure gives a message naming the text, and parse_shortcut puts the whole shortcut in front of
 * it.
 */
#include "core/shortcut.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/text.h"
#include "mirl/build_config.h"

namespace mirl {

namespace {

using KeyTable = std::unordered_map<std::string, std::string>;  // spelling -> code

// emplace keeps the first code given for a spelling, so a spelling added twice keeps its earlier
// key. Spellings must be upper case, because lookups use an upper-cased token.
void add(KeyTable& table, const std::string& code, std::initializer_list<std::string> spellings) {
  for (const auto& s : spellings) table.emplace(s, code);
}

// Two texts end to end. GCC 12 warns (-Wrestrict, falsely) about a literal
// put before a temporary string ("F" + std::to_string(i)) once that is
// inlined; appending into a fresh string says the same without the warning.
std::string joined(std::string_view a, std::string_view b) {
  std::string s;
  s.reserve(a.size() + b.size());
  s.append(a).append(b);
  return s;
}

// Only a-z change; every other byte passes through as it is, which is enough for the ASCII names
// fed to the table.
std::string upper_ascii(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

KeyTable build_key_table() {
  KeyTable t;
  // Each letter answers to both "D" and "KEYD", and each top-row digit to "1" and "DIGIT1". The
  // keypad digit needs a prefix: "NUMPAD1" or "NUM1".
  for (char c = 'A'; c <= 'Z'; ++c) add(t, std::string("Key") + c, {std::string(1, c), std::string("KEY") + c});
  for (char c = '0'; c <= '9'; ++c) {
    add(t, std::string("Digit") + c, {std::string(1, c), std::string("DIGIT") + c});
    add(t, std::string("Numpad") + c, {std::string("NUMPAD") + c, std::string("NUM") + c});
  }
  const std::pair<const char*, const char*> punctuation[] = {
      {"Backquote", "`"}, {"Backslash", "\\"}, {"BracketLeft", "["}, {"BracketRight", "]"},
      {"Comma", ","},     {"Equal", "="},      {"Minus", "-"},       {"Period", "."},
      {"Quote", "'"},     {"Semicolon", ";"},  {"Slash", "/"}};
  // Each punctuation key answers to its upper-cased name and to its character, so "SLASH" and "/"
  // both give Slash.
  for (const auto& [code, ch] : punctuation) add(t, code, {upper_ascii(code), ch});
  for (const char* code : {"Backspace", "CapsLock", "Delete", "End", "Enter", "Home", "Insert", "NumLock",
                           "PageDown", "PageUp", "PrintScreen", "ScrollLock", "Space", "Tab", "MediaPause",
                           "MediaPlay", "MediaPlayPause", "MediaStop", "MediaTrackNext"}) {
    add(t, code, {upper_ascii(code)});
  }
  add(t, "Escape", {"ESCAPE", "ESC"});
  add(t, "Pause", {"PAUSE", "PAUSEBREAK"});
  for (const char* dir : {"Down", "Left", "Right", "Up"}) {
    const std::string code = std::string("Arrow") + dir;
    add(t, code, {upper_ascii(code), upper_ascii(dir)});
  }
  for (int i = 1; i <= 24; ++i) {
    const std::string code = joined("F", std::to_string(i));
    add(t, code, {code});
  }
  add(t, "NumpadAdd", {"NUMPADADD", "NUMADD", "NUMPADPLUS", "NUMPLUS"});
  for (const char* part : {"Decimal", "Divide", "Enter", "Equal", "Multiply", "Subtract"}) {
    const std::string code = std::string("Numpad") + part;
    add(t, code, {upper_ascii(code), joined("NUM", upper_ascii(part))});
  }
  for (const char* part : {"Down", "Mute", "Up"}) {
    const std::string code = std::string("AudioVolume") + part;
    add(t, code, {upper_ascii(code), joined("VOLUME", upper_ascii(part))});
  }
  add(t, "MediaTrackPrevious", {"MEDIATRACKPREVIOUS", "MEDIATRACKPREV"});
  return t;
}

const KeyTable& key_table() {
  // Built once, on the first lookup, and only read after that.
  static const KeyTable table = build_key_table();
  return table;
}

// Full Unicode upper case (so "ſhift" is SHIFT, as the user's keyboard text may be).
std::string upper(std::string_view s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toUpper(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string invalid_format(std::string_view text) {
  return "Invalid hotkey format: \"" + std::string(text) +
         "\", an hotkey should have the modifiers first and only one main key, for example: \"Shift + Alt + K\"";
}

Expected<std::string> parse_key(std::string_view token) {
  // The lookup ignores case: "keyd" becomes "KEYD" and finds KeyD.
  const auto it = key_table().find(upper(token));
  if (it == key_table().end()) {
    return fail("Couldn't recognize \"" + std::string(token) +
                "\" as a valid key for hotkey, if you feel like it should be, please report this to " +
                std::string(build_config::kIssueTrackerUrl));
  }
  return it->second;
}

std::optional<Modifier> parse_modifier(const std::string& upper_token) {
  // Expects an upper-cased token. Alt and Option set the same bit, and Super, Command and the
  // CommandOrControl forms share another.
  if (upper_token == "SHIFT") return Modifier::kShift;
  if (upper_token == "ALT" || upper_token == "OPTION") return Modifier::kOption;
  if (upper_token == "CTRL" || upper_token == "CONTROL") return Modifier::kControl;
  for (const char* w : {"SUPER", "COMMAND", "CMD", "COMMANDORCONTROL", "COMMANDORCTRL", "CMDORCTRL", "CMDORCONTROL"}) {
    if (upper_token == w) return Modifier::kCommand;
  }
  return std::nullopt;
}

// Every '+' splits, so empty pieces are kept: "Shift+" gives "Shift" and "", and text without a
// '+' is its own only token.
std::vector<std::string_view> split_plus(std::string_view text) {
  std::vector<std::string_view> tokens;
  std::size_t start = 0;
  while (true) {
    const std::size_t plus = text.find('+', start);
    tokens.push_back(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    if (plus == std::string_view::npos) return tokens;
    start = plus + 1;
  }
}

Expected<KeyCombination> parse_hotkey(std::string_view text) {
  const auto tokens = split_plus(text);
  KeyCombination combo;
  // Without a '+', the whole untrimmed text must be a key name. A lone "Shift" is therefore
  // reported as an unrecognised key, not as a missing one.
  if (tokens.size() == 1) {
    auto code = parse_key(text);
    if (!code) return fail(code.error());
    combo.code = std::move(*code);
    return combo;
  }
  bool have_key = false;
  for (std::string_view raw : tokens) {
    const std::string_view token = text::trim(raw);
    // Checked before the order rule, so "Shift+D+" fails on its empty last piece rather than as a
    // second key.
    if (token.empty()) return fail("Found empty token while parsing hotkey: " + std::string(text));
    // Any piece after the main key is refused, even a modifier: "D+Shift" is invalid.
    if (have_key) return fail(invalid_format(text));
    // Modifiers are tried first, so their names never reach the key table. Repeating a modifier
    // just sets its bit again.
    if (auto mod = parse_modifier(upper(token))) {
      combo.modifiers |= static_cast<std::uint8_t>(*mod);
      continue;
    }
    auto code = parse_key(token);
    if (!code) return fail(code.error());
    combo.code = std::move(*code);
    have_key = true;
  }
  // Modifiers with no key, such as "Shift+Alt".
  if (!have_key) return fail(invalid_format(text));
  return combo;
}

}  // namespace

namespace settings {

Expected<KeyCombination> parse_shortcut(std::string_view text) {
  auto combo = parse_hotkey(text);
  if (!combo) return fail("Invalid shortcut '" + std::string(text) + "': " + combo.error());
  return combo;
}

}  // namespace settings

std::string describe(const KeyCombination& combo) {
  std::string out;
  const std::pair<Modifier, const char*> names[] = {
      {Modifier::kShift, "Shift"}, {Modifier::kControl, "Control"}, {Modifier::kOption, "Alt"}, {Modifier::kCommand, "Super"}};
  for (const auto& [mod, name] : names) {
    // Names come out in a fixed order, whatever order the text used. "Alt+Shift+D" gives
    // "Shift+Alt+KeyD", and a combination with no modifiers gives just the code.
    if (combo.has(mod)) out += std::string(name) + "+";
  }
  return out + combo.code;
}

}  // namespace mirl
