#include "platform/typing.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace mirl::platform {

namespace {

using namespace std::chrono_literals;

// The push-to-talk shortcut's modifiers may still be down when typing starts;
// characters typed meanwhile would arrive as shortcuts, so wait for them.
constexpr auto kModifierWait = 2s;
constexpr auto kPollInterval = 10ms;
// Receivers read and handle key events one after another, and an editor with
// heavy per-key work can need a millisecond for each. Events go out in short
// chunks at no more than one key per millisecond, so a receiver that keeps
// that pace stays close behind.
constexpr std::size_t kChunkKeys = 16;
constexpr auto kKeyPace = 1ms;
// A receiver looks a key code up in the keyboard map when it reads the event,
// not when the event was sent: a code keeps its character this long after its
// last press before it may be bound to another one or cleared.
constexpr auto kSettleTime = 50ms;

constexpr char kNoPermission[] = "the application does not have the permission to simulate input";

std::string no_connection(const std::string& reason) {
  return "no connection could be established: (" + reason + ")";
}
std::string input_failed(const std::string& reason) { return "simulating input failed: (" + reason + ")"; }
std::string invalid_input(const std::string& reason) {
  return "you tried to simulate invalid input: (" + reason + ")";
}

// ---- Text to key symbols ----

// Decodes the code point at `pos` and moves past it; nullopt when the bytes
// there are not UTF-8 (overlong forms and surrogates included).
std::optional<char32_t> next_code_point(std::string_view s, std::size_t& pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  std::size_t length = 0;
  char32_t cp = 0;
  char32_t smallest = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    cp = lead & 0x1F;
    smallest = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    cp = lead & 0x0F;
    smallest = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    cp = lead & 0x07;
    smallest = 0x10000;
  } else {
    return std::nullopt;
  }
  if (pos + length > s.size()) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < smallest || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  pos += length;
  return cp;
}

// The key symbol that produces the character: Latin-1 symbols are the code
// points themselves, every other character has its Unicode key symbol.
std::optional<KeySym> keysym_for(char32_t cp) {
  if (cp == '\n' || cp == '\r') return XK_Return;
  if (cp == '\t') return XK_Tab;
  if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return std::nullopt;  // no key types a control character
  if (cp < 0x100) return cp;
  return 0x01000000 | cp;
}

std::string hex_code_point(char32_t cp) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(cp));
  return buf;
}

Expected<std::vector<KeySym>> keysyms_of(std::string_view text) {
  std::vector<KeySym> keysyms;
  keysyms.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t at = pos;
    const auto cp = next_code_point(text, pos);
    if (!cp) return fail(invalid_input("invalid UTF-8 at byte " + std::to_string(at)));
    // A Windows line end is one line break.
    if (*cp == '\n' && at > 0 && text[at - 1] == '\r') continue;
    const auto keysym = keysym_for(*cp);
    if (!keysym) {
      return fail(invalid_input("control character " + hex_code_point(*cp) + " at byte " + std::to_string(at)));
    }
    keysyms.push_back(*keysym);
  }
  return keysyms;
}

// ---- The X connection ----

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// Xlib's default ends the process when a connection breaks; a lost X server
// must only fail the typing. Returning from here lets Xlib fail every
// further call on the connection instead.
void ignore_connection_loss(Display* /*d*/, void* /*data*/) {}

DisplayPtr open_x() {
  DisplayPtr d(XOpenDisplay(nullptr));
  if (d) XSetIOErrorExitHandler(d.get(), &ignore_connection_loss, nullptr);
  return d;
}

bool has_xtest(Display* d) {
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  return XTestQueryExtension(d, &event_base, &error_base, &major, &minor) == True;
}

Expected<DisplayPtr> open_display() {
  DisplayPtr d = open_x();
  if (!d) {
    const std::string name = XDisplayName(nullptr);
    return fail(no_connection(name.empty() ? "no X display is set (DISPLAY is empty)"
                                           : "cannot open X display \"" + name + "\""));
  }
  if (!has_xtest(d.get())) return fail(kNoPermission);
  return d;
}

// Collects the protocol errors of one connection in place of Xlib's default
// handler, which would end the process. Errors of other connections go on to
// the handler installed before. Only one trap lives at a time (typing holds
// a lock), but the handler may run on any thread that uses Xlib.
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* d) : display_(d) {
    previous_ = XSetErrorHandler(&ErrorTrap::on_error);
    active_.store(this);
    XSetIOErrorExitHandler(d, &ErrorTrap::on_connection_lost, this);
  }
  ~ErrorTrap() {
    XSetIOErrorExitHandler(display_, &ignore_connection_loss, nullptr);
    XSetErrorHandler(previous_);
    active_.store(nullptr);
  }
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;

  // Waits until the server has handled every request so far; the first error
  // it reported, if any.
  std::optional<std::string> sync() {
    if (!lost_) XSync(display_, False);
    if (lost_) return "the connection to the X server was lost";
    return first_error_;
  }
  bool lost() const { return lost_; }

 private:
  static int on_error(Display* d, XErrorEvent* event) {
    ErrorTrap* trap = active_.load();
    if (trap == nullptr || d != trap->display_) return trap && trap->previous_ ? trap->previous_(d, event) : 0;
    if (!trap->first_error_) {
      char text[256] = {};
      XGetErrorText(d, event->error_code, text, sizeof text);
      trap->first_error_ = text;
    }
    return 0;
  }
  static void on_connection_lost(Display* /*d*/, void* self) { static_cast<ErrorTrap*>(self)->lost_ = true; }

  static inline std::atomic<ErrorTrap*> active_{nullptr};
  Display* display_;
  XErrorHandler previous_ = nullptr;
  std::optional<std::string> first_error_;
  bool lost_ = false;
};

bool key_down(const char (&keys)[32], unsigned code) { return (keys[code / 8] >> (code % 8)) & 1; }

// Waits (bounded) until no key of the modifier map is held; types anyway after that.
void wait_for_modifier_release(Display* d) {
  XModifierKeymap* map = XGetModifierMapping(d);
  if (map == nullptr) return;
  std::vector<KeyCode> modifiers;
  for (int i = 0; i < 8 * map->max_keypermod; ++i) {
    if (map->modifiermap[i] != 0) modifiers.push_back(map->modifiermap[i]);
  }
  XFreeModifiermap(map);

  const auto deadline = std::chrono::steady_clock::now() + kModifierWait;
  while (std::chrono::steady_clock::now() < deadline) {
    char keys[32] = {};
    XQueryKeymap(d, keys);
    bool held = false;
    for (KeyCode code : modifiers) held = held || key_down(keys, code);
    if (!held) return;
    std::this_thread::sleep_for(kPollInterval);
  }
}

// Caps Lock turns the letters of every key into capitals, and toolkits differ
// in which keys they apply it to, so it is switched off while typing and back
// on afterwards.
class CapsLockOff {
 public:
  explicit CapsLockOff(Display* d) : display_(d) {
    XkbStateRec state{};
    was_locked_ = XkbGetState(d, XkbUseCoreKbd, &state) == Success && (state.locked_mods & LockMask) != 0;
    if (was_locked_) XkbLockModifiers(d, XkbUseCoreKbd, LockMask, 0);
  }
  ~CapsLockOff() {
    if (!was_locked_) return;
    XkbLockModifiers(display_, XkbUseCoreKbd, LockMask, LockMask);
    XSync(display_, False);  // while the error trap still stands
  }
  CapsLockOff(const CapsLockOff&) = delete;
  CapsLockOff& operator=(const CapsLockOff&) = delete;

 private:
  Display* display_;
  bool was_locked_ = false;
};

// The server's key types and symbols, edited here and sent back a batch at a
// time: every X client, the window manager first, reloads its key bindings on
// each change of the keyboard map, so a batch is one change, not one per key.
class Keymap {
 public:
  explicit Keymap(Display* d)
      : display_(d), xkb_(XkbGetMap(d, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd)) {}

  bool loaded() const { return xkb_ != nullptr; }
  int min_code() const { return xkb_->min_key_code; }
  int max_code() const { return xkb_->max_key_code; }
  bool empty(int code) const { return XkbKeyNumGroups(xkb_.get(), code) == 0; }

  // What the key types in keyboard state `state` (modifiers and group).
  KeySym produces(int code, unsigned state) const {
    unsigned consumed = 0;
    KeySym keysym = NoSymbol;
    return XkbTranslateKeyCode(xkb_.get(), static_cast<KeyCode>(code), state, &consumed, &keysym) ? keysym
                                                                                                  : NoSymbol;
  }

  bool bind(int code, KeySym keysym) {
    int type = XkbOneLevelIndex;
    if (XkbChangeTypesOfKey(xkb_.get(), code, 1, XkbGroup1Mask, &type, nullptr) != Success) return false;
    KeySym* syms = XkbResizeKeySyms(xkb_.get(), code, 1);
    if (syms == nullptr) return false;
    syms[0] = keysym;
    touch(code);
    return true;
  }
  void clear(int code) {
    int type = XkbOneLevelIndex;
    XkbChangeTypesOfKey(xkb_.get(), code, 0, XkbGroup1Mask, &type, nullptr);
    touch(code);
  }

  // Sends the edits since the last call as one change. The range may span
  // keys in between; they go back as they came.
  void send() {
    if (changes_.changed == 0) return;
    XkbChangeMap(display_, xkb_.get(), &changes_);
    changes_ = {};
  }

 private:
  struct XkbFree {
    void operator()(XkbDescPtr xkb) const { XkbFreeKeyboard(xkb, 0, True); }
  };

  void touch(int code) {
    int first = code, last = code;
    if (changes_.changed != 0) {
      first = std::min<int>(first, changes_.first_key_sym);
      last = std::max<int>(last, changes_.first_key_sym + changes_.num_key_syms - 1);
    }
    changes_.changed = XkbKeySymsMask;
    changes_.first_key_sym = static_cast<KeyCode>(first);
    changes_.num_key_syms = static_cast<unsigned char>(last - first + 1);
  }

  Display* display_;
  std::unique_ptr<XkbDescRec, XkbFree> xkb_;
  XkbMapChangesRec changes_{};
};

// Types key symbols. A character the keyboard already types in its current
// state (layout group) goes through its own key; any other is bound
// to a key code the map leaves unused, a batch of distinct characters at a
// time. The destructor releases any key still down and gives those codes back
// their empty mapping.
class Typist {
 public:
  Typist(Display* d, ErrorTrap& trap) : display_(d), trap_(trap), keymap_(d) {
    if (keymap_.loaded()) survey_keyboard();
  }
  ~Typist() { restore(); }
  Typist(const Typist&) = delete;
  Typist& operator=(const Typist&) = delete;

  Expected<void> type(std::span<const KeySym> text) {
    if (!keymap_.loaded()) return fail(input_failed("the keyboard map cannot be read"));
    for (std::size_t pos = 0; pos < text.size();) {
      ++batch_;
      std::vector<KeyCode> sequence;
      for (; pos < text.size(); ++pos) {
        const auto code = code_for(text[pos]);
        if (!code) break;
        sequence.push_back(*code);
      }
      if (sequence.empty()) {
        return fail(input_failed(spare_.empty() ? "the keyboard map has no unused key code"
                                                : "the keyboard map refused a character"));
      }
      if (auto typed = press(sequence); !typed) return typed;
    }
    return {};
  }

 private:
  struct Slot {
    KeyCode code;
    KeySym bound = NoSymbol;
    long last_batch = -1;  // the batch that last pressed it
  };

  void survey_keyboard() {
    XkbStateRec state{};
    XkbGetState(display_, XkbUseCoreKbd, &state);
    const unsigned lookup = XkbStateFieldFromRec(&state);
    for (int code = keymap_.min_code(); code <= keymap_.max_code(); ++code) {
      if (keymap_.empty(code)) {
        spare_.push_back(Slot{static_cast<KeyCode>(code)});
        continue;
      }
      const KeySym keysym = keymap_.produces(code, lookup);
      if (keysym != NoSymbol) own_keys_.emplace(keysym, static_cast<KeyCode>(code));
    }
  }

  std::optional<KeyCode> code_for(KeySym keysym) {
    if (const auto own = own_keys_.find(keysym); own != own_keys_.end()) return own->second;
    const auto slot = slot_for(keysym);
    if (!slot) return std::nullopt;
    return spare_[*slot].code;
  }

  // A slot that types `keysym` in this batch: one already bound to it, else
  // the least recently pressed one this batch does not use, rebound.
  std::optional<std::size_t> slot_for(KeySym keysym) {
    std::optional<std::size_t> oldest;
    for (std::size_t i = 0; i < spare_.size(); ++i) {
      Slot& slot = spare_[i];
      if (slot.bound == keysym) {
        slot.last_batch = batch_;
        return i;
      }
      if (slot.last_batch != batch_ && (!oldest || slot.last_batch < spare_[*oldest].last_batch)) oldest = i;
    }
    if (!oldest || !keymap_.bind(spare_[*oldest].code, keysym)) return std::nullopt;
    spare_[*oldest].bound = keysym;
    spare_[*oldest].last_batch = batch_;
    return oldest;
  }

  Expected<void> press(std::span<const KeyCode> sequence) {
    keymap_.send();
    while (!sequence.empty()) {
      const auto chunk = sequence.first(std::min(sequence.size(), kChunkKeys));
      for (KeyCode code : chunk) {
        XTestFakeKeyEvent(display_, code, True, CurrentTime);
        XTestFakeKeyEvent(display_, code, False, CurrentTime);
      }
      if (auto error = trap_.sync()) return fail(input_failed(*error));
      std::this_thread::sleep_for(kKeyPace * chunk.size());
      sequence = sequence.subspan(chunk.size());
    }
    // Bound codes change again later (next batch or the restore).
    if (any_bound()) std::this_thread::sleep_for(kSettleTime);
    return {};
  }

  bool any_bound() const {
    for (const Slot& slot : spare_) {
      if (slot.bound != NoSymbol) return true;
    }
    return false;
  }

  void restore() {
    if (trap_.lost()) return;
    char keys[32] = {};
    XQueryKeymap(display_, keys);
    for (Slot& slot : spare_) {
      if (key_down(keys, slot.code)) XTestFakeKeyEvent(display_, slot.code, False, CurrentTime);
      if (slot.bound != NoSymbol) keymap_.clear(slot.code);
    }
    keymap_.send();
    trap_.sync();
  }

  Display* display_;
  ErrorTrap& trap_;
  Keymap keymap_;
  std::unordered_map<KeySym, KeyCode> own_keys_;
  std::vector<Slot> spare_;
  long batch_ = 0;
};

}  // namespace

bool accessibility_trusted() {
  const DisplayPtr d = open_x();
  return d && has_xtest(d.get());
}

Expected<void> type_text_sync(std::string_view text) {
  const auto keysyms = keysyms_of(text);
  if (!keysyms) return fail(keysyms.error());

  // The spare key codes belong to the whole X server: two typists at once
  // would rebind each other's characters.
  static std::mutex typing;
  const std::lock_guard lock(typing);

  auto display = open_display();
  if (!display) return fail(display.error());
  ErrorTrap trap(display->get());
  wait_for_modifier_release(display->get());
  const CapsLockOff caps_lock_off(display->get());
  Typist typist(display->get(), trap);
  return typist.type(*keysyms);
}

// Linux has no system dialog that grants the right to simulate input: XTEST is
// there or not. So this only reports the current state.
bool prompt_for_accessibility() { return accessibility_trusted(); }

}  // namespace mirl::platform
