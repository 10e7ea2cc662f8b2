/*
 * Checks settings::parse_shortcut, which turns a hotkey text into a modifier bit set and a
 * canonical key code, or into an error message that quotes the text. The accepted cases pin
 * case-insensitive matching, modifier synonyms and the trimming of whitespace around tokens. The
 * error cases pin each message word for word, using the two helpers below. A list of every key
 * spelling is parsed behind "Ctrl+", and oversized or byte-garbage input must fail without
 * crashing.
 */
#include "core/shortcut.h"

#include <gtest/gtest.h>

#include <string>

#include "mirl/build_config.h"

namespace mirl {
namespace {

using settings::parse_shortcut;

// The modifier enum values are cast to the raw byte that a parsed combo's modifiers field is
// compared with, so expected sets can be ORed, as in kShift | kOption.
constexpr std::uint8_t kShift = static_cast<std::uint8_t>(Modifier::kShift);
constexpr std::uint8_t kOption = static_cast<std::uint8_t>(Modifier::kOption);
constexpr std::uint8_t kControl = static_cast<std::uint8_t>(Modifier::kControl);
constexpr std::uint8_t kCommand = static_cast<std::uint8_t>(Modifier::kCommand);

// Expected message for a token that matches no key. It quotes the whole text and the token, then
// appends the issue tracker address from build_config, so the expected text follows that setting.
std::string unknown_key(const std::string& text, const std::string& token) {
  return "Invalid shortcut '" + text + "': Couldn't recognize \"" + token +
         "\" as a valid key for hotkey, if you feel like it should be, please report this to " +
         std::string(build_config::kIssueTrackerUrl);
}

// Expected message when every token is known but their order or count is wrong: no main key
// (Shift+Alt), a modifier after the key (Shift+D+Alt) or two main keys (Shift+D+E). The text
// appears twice in it.
std::string invalid_format(const std::string& text) {
  return "Invalid shortcut '" + text + "': Invalid hotkey format: \"" + text +
         "\", an hotkey should have the modifiers first and only one main key, for example: \"Shift + Alt + K\"";
}

// Modifier order is free and case is ignored. Repeats and synonyms fold into one bit, so seven
// spellings of the command modifier give just kCommand. Tabs or spaces around a token are trimmed.
TEST(ShortcutGrammar, AcceptedTexts) {
  const struct {
    const char* text;
    std::uint8_t modifiers;
    const char* code;
  } cases[] = {
      {"Shift+Alt+D", kShift | kOption, "KeyD"},
      {"shift + alt + d", kShift | kOption, "KeyD"},
      {"Alt+Shift+KeyD", kShift | kOption, "KeyD"},
      {"D", 0, "KeyD"},
      {"keyd", 0, "KeyD"},
      {"Ctrl+Control+Option+F24", kControl | kOption, "F24"},
      {"CmdOrCtrl+Super+Command+Cmd+CommandOrControl+CommandOrCtrl+CmdOrControl+`", kCommand, "Backquote"},
      {"Shift+\\", kShift, "Backslash"},
      {"Ctrl+num7", kControl, "Numpad7"},
      {"Ctrl+NumPlus", kControl, "NumpadAdd"},
      {"Ctrl+numdecimal", kControl, "NumpadDecimal"},
      {"Alt+Esc", kOption, "Escape"},
      {"Alt+PauseBreak", kOption, "Pause"},
      {"Super+up", kCommand, "ArrowUp"},
      {"VolumeMute", 0, "AudioVolumeMute"},
      {"MediaTrackPrev", 0, "MediaTrackPrevious"},
      {"\t Shift \t+ Space ", kShift, "Space"},
      // Full Unicode upper case: the long s upper-cases to S.
      {"\u017Fhift+D", kShift, "KeyD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto combo = parse_shortcut(c.text);
    // ASSERT ends the whole test on the first rejected text and prints the parser's message, since
    // the lines below dereference the result.
    ASSERT_TRUE(combo) << combo.error();
    EXPECT_EQ(combo->modifiers, c.modifiers);
    EXPECT_EQ(combo->code, c.code);
  }
}

// A trailing plus sign or a whitespace-only token gives the empty-token error. A lone token is
// reported untrimmed, so " D" fails with the token " D", while "Shift+ Return " reports "Return".
// F25 and the Grave and bracket abbreviations are not in the key table.
TEST(ShortcutGrammar, ErrorTexts) {
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"Shift+", "Invalid shortcut 'Shift+': Found empty token while parsing hotkey: Shift+"},
      {"Shift+ +D", "Invalid shortcut 'Shift+ +D': Found empty token while parsing hotkey: Shift+ +D"},
      {"Shift+D+", "Invalid shortcut 'Shift+D+': Found empty token while parsing hotkey: Shift+D+"},
      {"Shift+Alt", invalid_format("Shift+Alt")},
      {"Shift+D+Alt", invalid_format("Shift+D+Alt")},
      {"Shift+D+E", invalid_format("Shift+D+E")},
      {"Shift+Return", unknown_key("Shift+Return", "Return")},
      {"Shift+ Return ", unknown_key("Shift+ Return ", "Return")},
      {" D", unknown_key(" D", " D")},
      {"", unknown_key("", "")},
      {"Ctrl+F25", unknown_key("Ctrl+F25", "F25")},
      {"Ctrl+Grave", unknown_key("Ctrl+Grave", "Grave")},
      {"Ctrl+LBracket", unknown_key("Ctrl+LBracket", "LBracket")},
      {"Ctrl+RBracket", unknown_key("Ctrl+RBracket", "RBracket")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto combo = parse_shortcut(c.text);
    // Checked first so that error() is only read on a failed result.
    ASSERT_FALSE(combo);
    EXPECT_EQ(combo.error(), c.error);
  }
}

// The totals follow from the list: 26 letters, 10 digits, 10 numpad digits, 24 function keys and
// 47 named keys make 117, and 52 + 20 + 20 + 24 + 77 spellings make 193. They count this list
// itself, so adding or removing a spelling here means changing the totals.
TEST(ShortcutGrammar, KeyTableHas117KeysIn193Spellings) {
  // Every spelling, grouped by the key it names.
  const std::vector<std::pair<std::string, std::vector<std::string>>> table = [] {
    std::vector<std::pair<std::string, std::vector<std::string>>> t;
    // Each letter is accepted bare and with a KEY prefix; upper case here stands for any case.
    for (char c = 'A'; c <= 'Z'; ++c) t.push_back({std::string("Key") + c, {std::string(1, c), std::string("KEY") + c}});
    for (char c = '0'; c <= '9'; ++c) {
      t.push_back({std::string("Digit") + c, {std::string(1, c), std::string("DIGIT") + c}});
      // A bare digit names the top-row key, so numpad digits are reached only through the NUMPAD
      // or NUM prefix.
      t.push_back({std::string("Numpad") + c, {std::string("NUMPAD") + c, std::string("NUM") + c}});
    }
    // Only F1 to F24 exist; F25 is rejected in the error cases.
    for (int i = 1; i <= 24; ++i) {
      // Appended, not "F" + the number: GCC 12 takes that for an overlapping copy.
      const std::string key = std::string("F").append(std::to_string(i));
      t.push_back({key, {key}});
    }
    t.insert(t.end(), {
        {"Backquote", {"BACKQUOTE", "`"}}, {"Backslash", {"BACKSLASH", "\\"}},
        {"BracketLeft", {"BRACKETLEFT", "["}}, {"BracketRight", {"BRACKETRIGHT", "]"}},
        {"Comma", {"COMMA", ","}}, {"Equal", {"EQUAL", "="}}, {"Minus", {"MINUS", "-"}},
        {"Period", {"PERIOD", "."}}, {"Quote", {"QUOTE", "'"}}, {"Semicolon", {"SEMICOLON", ";"}},
        {"Slash", {"SLASH", "/"}}, {"Backspace", {"BACKSPACE"}}, {"CapsLock", {"CAPSLOCK"}},
        {"Delete", {"DELETE"}}, {"End", {"END"}}, {"Enter", {"ENTER"}}, {"Home", {"HOME"}},
        {"Insert", {"INSERT"}}, {"NumLock", {"NUMLOCK"}}, {"PageDown", {"PAGEDOWN"}},
        {"PageUp", {"PAGEUP"}}, {"PrintScreen", {"PRINTSCREEN"}}, {"ScrollLock", {"SCROLLLOCK"}},
        {"Space", {"SPACE"}}, {"Tab", {"TAB"}}, {"Escape", {"ESCAPE", "ESC"}},
        {"Pause", {"PAUSE", "PAUSEBREAK"}}, {"ArrowDown", {"ARROWDOWN", "DOWN"}},
        {"ArrowLeft", {"ARROWLEFT", "LEFT"}}, {"ArrowRight", {"ARROWRIGHT", "RIGHT"}},
        {"ArrowUp", {"ARROWUP", "UP"}}, {"NumpadAdd", {"NUMPADADD", "NUMADD", "NUMPADPLUS", "NUMPLUS"}},
        {"NumpadDecimal", {"NUMPADDECIMAL", "NUMDECIMAL"}}, {"NumpadDivide", {"NUMPADDIVIDE", "NUMDIVIDE"}},
        {"NumpadEnter", {"NUMPADENTER", "NUMENTER"}}, {"NumpadEqual", {"NUMPADEQUAL", "NUMEQUAL"}},
        {"NumpadMultiply", {"NUMPADMULTIPLY", "NUMMULTIPLY"}},
        {"NumpadSubtract", {"NUMPADSUBTRACT", "NUMSUBTRACT"}},
        {"AudioVolumeDown", {"AUDIOVOLUMEDOWN", "VOLUMEDOWN"}},
        {"AudioVolumeMute", {"AUDIOVOLUMEMUTE", "VOLUMEMUTE"}},
        {"AudioVolumeUp", {"AUDIOVOLUMEUP", "VOLUMEUP"}}, {"MediaPause", {"MEDIAPAUSE"}},
        {"MediaPlay", {"MEDIAPLAY"}}, {"MediaPlayPause", {"MEDIAPLAYPAUSE"}}, {"MediaStop", {"MEDIASTOP"}},
        {"MediaTrackNext", {"MEDIATRACKNEXT"}},
        {"MediaTrackPrevious", {"MEDIATRACKPREVIOUS", "MEDIATRACKPREV"}},
    });
    return t;
  }();

  std::size_t spellings = 0;
  for (const auto& [code, words] : table) {
    for (const auto& word : words) {
      ++spellings;
      // Each spelling follows a modifier, so it is tested as the main key, and the result must
      // carry the canonical code of its group.
      auto combo = parse_shortcut("Ctrl+" + word);
      ASSERT_TRUE(combo) << word;
      EXPECT_EQ(combo->code, code) << word;
    }
  }
  EXPECT_EQ(table.size(), 117u);
  EXPECT_EQ(spellings, 193u);
}

// The error for 10000 plus signs echoes the whole text twice. Every byte value from 0 to 255 in
// one token, and a 100000-character key name, must both be rejected.
TEST(ShortcutGrammar, HostileInputDoesNotCrash) {
  const std::string pluses(10000, '+');
  auto combo = parse_shortcut(pluses);
  ASSERT_FALSE(combo);
  EXPECT_EQ(combo.error(), "Invalid shortcut '" + pluses + "': Found empty token while parsing hotkey: " + pluses);

  std::string garbage;
  for (int i = 0; i < 256; ++i) garbage += static_cast<char>(i);
  EXPECT_FALSE(parse_shortcut(garbage));
  EXPECT_FALSE(parse_shortcut("Shift+" + std::string(100000, 'x')));
}

}  // namespace
}  // namespace mirl
