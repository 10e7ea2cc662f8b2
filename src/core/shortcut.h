// The push-to-talk shortcut as text ("Shift+Alt+D") and as a key combination.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/expected.h"

namespace mirl {

enum class Modifier : std::uint8_t {
  kShift = 1 << 0,
  kOption = 1 << 1,   // Alt
  kControl = 1 << 2,
  kCommand = 1 << 3,  // Super
};

// A set of modifiers and exactly one key, named by its W3C UI Events `code`
// value ("KeyD", "Digit1", "F5", ...).
struct KeyCombination {
  std::uint8_t modifiers = 0;  // bit set of Modifier
  std::string code;

  bool has(Modifier m) const { return (modifiers & static_cast<std::uint8_t>(m)) != 0; }
  friend bool operator==(const KeyCombination&, const KeyCombination&) = default;
};

namespace settings {

// Parses the shortcut grammar. Errors: "Invalid shortcut '{text}': {reason}".
Expected<KeyCombination> parse_shortcut(std::string_view text);

}  // namespace settings

// Human-readable form of a combination, such as "Shift+Alt+KeyD".
std::string describe(const KeyCombination& combo);

}  // namespace mirl
