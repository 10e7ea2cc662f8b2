#include "shell/x11_shortcuts.h"

#include <X11/XF86keysym.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/keysym.h>
#include <glib.h>

#include <array>
#include <atomic>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirl::shell {

namespace {

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// ---- Key codes and modifiers ----

struct NamedKeysym {
  std::string_view code;
  KeySym keysym;
};

// Keys whose code name does not follow from a run of consecutive keysyms.
// MediaPlay and MediaPlayPause share XF86AudioPlay: X keyboards give both
// the one play key.
constexpr NamedKeysym kNamedKeys[] = {
    {"Backquote", XK_grave},
    {"Backslash", XK_backslash},
    {"BracketLeft", XK_bracketleft},
    {"BracketRight", XK_bracketright},
    {"Comma", XK_comma},
    {"Equal", XK_equal},
    {"Minus", XK_minus},
    {"Period", XK_period},
    {"Quote", XK_apostrophe},
    {"Semicolon", XK_semicolon},
    {"Slash", XK_slash},
    {"Backspace", XK_BackSpace},
    {"CapsLock", XK_Caps_Lock},
    {"Delete", XK_Delete},
    {"End", XK_End},
    {"Enter", XK_Return},
    {"Home", XK_Home},
    {"Insert", XK_Insert},
    {"NumLock", XK_Num_Lock},
    {"PageDown", XK_Next},
    {"PageUp", XK_Prior},
    {"PrintScreen", XK_Print},
    {"ScrollLock", XK_Scroll_Lock},
    {"Space", XK_space},
    {"Tab", XK_Tab},
    {"Escape", XK_Escape},
    {"Pause", XK_Pause},
    {"ArrowDown", XK_Down},
    {"ArrowLeft", XK_Left},
    {"ArrowRight", XK_Right},
    {"ArrowUp", XK_Up},
    {"NumpadAdd", XK_KP_Add},
    {"NumpadDecimal", XK_KP_Decimal},
    {"NumpadDivide", XK_KP_Divide},
    {"NumpadEnter", XK_KP_Enter},
    {"NumpadEqual", XK_KP_Equal},
    {"NumpadMultiply", XK_KP_Multiply},
    {"NumpadSubtract", XK_KP_Subtract},
    {"AudioVolumeDown", XF86XK_AudioLowerVolume},
    {"AudioVolumeMute", XF86XK_AudioMute},
    {"AudioVolumeUp", XF86XK_AudioRaiseVolume},
    {"MediaPause", XF86XK_AudioPause},
    {"MediaPlay", XF86XK_AudioPlay},
    {"MediaPlayPause", XF86XK_AudioPlay},
    {"MediaStop", XF86XK_AudioStop},
    {"MediaTrackNext", XF86XK_AudioNext},
    {"MediaTrackPrevious", XF86XK_AudioPrev},
};

// A code "<prefix><n>" with n in [0, count) maps to first + n.
struct KeysymRun {
  std::string_view prefix;
  char first_char;
  int count;
  KeySym first;
};

constexpr KeysymRun kRuns[] = {
    {"Key", 'A', 26, XK_a},
    {"Digit", '0', 10, XK_0},
    {"Numpad", '0', 10, XK_KP_0},
};

// 1 … 24 for "F1" … "F24", else 0.
int function_key_number(std::string_view code) {
  if (code.size() < 2 || code.size() > 3 || code[0] != 'F' || code[1] == '0') return 0;
  int n = 0;
  for (char c : code.substr(1)) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n <= 24 ? n : 0;
}

std::optional<KeySym> keysym_for(std::string_view code) {
  for (const auto& key : kNamedKeys) {
    if (key.code == code) return key.keysym;
  }
  for (const auto& run : kRuns) {
    if (code.size() == run.prefix.size() + 1 && code.substr(0, run.prefix.size()) == run.prefix) {
      const int n = code.back() - run.first_char;
      if (n >= 0 && n < run.count) return run.first + static_cast<KeySym>(n);
    }
  }
  if (const int n = function_key_number(code); n != 0) return XK_F1 + static_cast<KeySym>(n - 1);
  return std::nullopt;
}

struct XkbFree {
  void operator()(XkbDescPtr xkb) const { XkbFreeKeyboard(xkb, 0, True); }
};

// The key the keyboard description names `name` ("FK13"), or 0.
KeyCode keycode_by_xkb_name(Display* d, std::string_view name) {
  const std::unique_ptr<XkbDescRec, XkbFree> xkb(XkbGetMap(d, 0, XkbUseCoreKbd));
  if (!xkb || XkbGetNames(d, XkbKeyNamesMask, xkb.get()) != Success || xkb->names == nullptr ||
      xkb->names->keys == nullptr) {
    return 0;
  }
  for (int kc = xkb->min_key_code; kc <= xkb->max_key_code; ++kc) {
    const char* key_name = xkb->names->keys[kc].name;
    if (std::string_view(key_name, strnlen(key_name, XkbKeyNameLength)) == name) return static_cast<KeyCode>(kc);
  }
  return 0;
}

// The key code for a code name on this keyboard, or 0 when it has no such key.
KeyCode keycode_for(Display* d, std::string_view code) {
  const auto keysym = keysym_for(code);
  if (!keysym) return 0;
  if (const KeyCode kc = XKeysymToKeycode(d, *keysym); kc != 0) return kc;
  // Standard X keyboards give F13 … F24 vendor keysyms (XF86Tools,
  // XF86Launch5, …) in place of the F keysyms: the key is then the one the
  // keyboard description calls FK13 … FK24.
  if (const int n = function_key_number(code); n >= 13) return keycode_by_xkb_name(d, "FK" + std::to_string(n));
  return 0;
}

unsigned modifier_mask(const KeyCombination& combo) {
  unsigned mask = 0;
  if (combo.has(Modifier::kShift)) mask |= ShiftMask;
  if (combo.has(Modifier::kOption)) mask |= Mod1Mask;
  if (combo.has(Modifier::kControl)) mask |= ControlMask;
  if (combo.has(Modifier::kCommand)) mask |= Mod4Mask;
  return mask;
}

// The modifiers a combination can name; the lock modifiers and the rest of
// the state are left out when a key event is matched against a grab.
constexpr unsigned kCombinationMods = ShiftMask | Mod1Mask | ControlMask | Mod4Mask;

// ---- Protocol errors of the grab requests ----

// Xlib reports protocol errors to one process-wide handler, whose default
// ends the process. While a trap lives, errors of its connection are
// recorded; errors of other connections go on to the handler installed
// before. The shortcut service runs on the main thread, so one trap at a time.
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* d) : display_(d) {
    XSync(d, False);  // earlier requests must not report into this trap
    previous_ = XSetErrorHandler(&ErrorTrap::on_error);
    active_.store(this);
  }
  ~ErrorTrap() {
    XSetErrorHandler(previous_);
    active_.store(nullptr);
  }
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;

  // Waits until the server has handled every request so far; whether any of
  // them failed.
  bool failed() {
    XSync(display_, False);
    return failed_;
  }

 private:
  static int on_error(Display* d, XErrorEvent* event) {
    ErrorTrap* trap = active_.load();
    if (trap == nullptr) return 0;
    if (d != trap->display_) return trap->previous_ ? trap->previous_(d, event) : 0;
    trap->failed_ = true;
    return 0;
  }

  static inline std::atomic<ErrorTrap*> active_{nullptr};
  Display* display_;
  XErrorHandler previous_ = nullptr;
  bool failed_ = false;
};

// Xlib's default ends the process when the connection breaks; a lost X
// server must only end the hotkey.
void ignore_connection_loss(Display* /*d*/, void* lost) { *static_cast<bool*>(lost) = true; }

}  // namespace

// ---- The service ----

struct X11ShortcutService::Impl {
  struct Grab {
    KeyCombination combo;
    KeyCode keycode;
    unsigned mask;
    bool pressed = false;
  };

  DisplayPtr display;
  Handler handler;
  std::vector<Grab> grabs;
  unsigned numlock_mask = Mod2Mask;
  bool connection_lost = false;
  GSource* source = nullptr;

  Window root() const { return DefaultRootWindow(display.get()); }

  // The combination as the server sees it with NumLock and CapsLock on or off.
  std::array<unsigned, 4> variants(unsigned mask) const {
    return {mask, mask | LockMask, mask | numlock_mask, mask | LockMask | numlock_mask};
  }

  void ungrab(KeyCode keycode, unsigned mask) {
    // Releases only this client's grabs, so variants another client holds stay.
    for (unsigned v : variants(mask)) XUngrabKey(display.get(), keycode, v, root());
    XSync(display.get(), False);
  }

  bool grab(KeyCode keycode, unsigned mask) {
    ErrorTrap trap(display.get());
    for (unsigned v : variants(mask)) {
      XGrabKey(display.get(), keycode, v, root(), False, GrabModeAsync, GrabModeAsync);
    }
    if (!trap.failed()) return true;
    ungrab(keycode, mask);
    return false;
  }

  Grab* find(const KeyCombination& combo) {
    for (auto& g : grabs) {
      if (g.combo == combo) return &g;
    }
    return nullptr;
  }

  // Without detectable auto-repeat a held key sends release/press pairs with
  // the same time stamp; true when `release` starts such a pair (the press is
  // then taken off the queue).
  bool is_repeat(const XKeyEvent& release) {
    if (XEventsQueued(display.get(), QueuedAfterReading) == 0) return false;
    XEvent next;
    XPeekEvent(display.get(), &next);
    if (next.type != KeyPress || next.xkey.keycode != release.keycode || next.xkey.time != release.time) {
      return false;
    }
    XNextEvent(display.get(), &next);
    return true;
  }

  void on_key(XKeyEvent& key, bool press) {
    std::optional<ShortcutState> report;
    for (auto& g : grabs) {
      if (g.keycode != key.keycode) continue;
      if (press && !g.pressed && (key.state & kCombinationMods) == g.mask) {
        g.pressed = true;
        report = ShortcutState::kPressed;
        break;
      }
      // The release ends the grab's press whatever modifiers are still held.
      if (!press && g.pressed && !is_repeat(key)) {
        g.pressed = false;
        report = ShortcutState::kReleased;
        break;
      }
    }
    // Outside the loop: the handler may change the registrations.
    if (report && handler) handler(*report);
  }

  void dispatch_events() {
    while (!connection_lost && XPending(display.get()) > 0) {
      XEvent event;
      XNextEvent(display.get(), &event);
      if (event.type == KeyPress || event.type == KeyRelease) {
        on_key(event.xkey, event.type == KeyPress);
      } else if (event.type == MappingNotify) {
        XRefreshKeyboardMapping(&event.xmapping);
      }
    }
  }

  // A GLib source for the X connection. Xlib reads events into its own queue
  // during any request that waits for a reply, so the descriptor alone can be
  // quiet while events wait: prepare and check look at the queue too.
  struct EventSource {
    GSource base;
    Impl* impl;
    gpointer fd_tag;
  };

  bool events_queued() const {
    return !connection_lost && XEventsQueued(display.get(), QueuedAlready) > 0;
  }

  static gboolean source_prepare(GSource* source, gint* timeout) {
    *timeout = -1;
    return reinterpret_cast<EventSource*>(source)->impl->events_queued();
  }

  static gboolean source_check(GSource* source) {
    auto* s = reinterpret_cast<EventSource*>(source);
    return g_source_query_unix_fd(source, s->fd_tag) != 0 || s->impl->events_queued();
  }

  static gboolean source_dispatch(GSource* source, GSourceFunc /*callback*/, gpointer /*data*/) {
    auto* s = reinterpret_cast<EventSource*>(source);
    const GIOCondition ready = g_source_query_unix_fd(source, s->fd_tag);
    s->impl->dispatch_events();
    if (s->impl->connection_lost || (ready & (G_IO_HUP | G_IO_ERR)) != 0) return G_SOURCE_REMOVE;
    return G_SOURCE_CONTINUE;
  }

  // Watches the connection from the default main context.
  void attach_source() {
    // GLib takes the table by non-const pointer but never writes to it.
    static GSourceFuncs funcs = {source_prepare, source_check, source_dispatch, nullptr, nullptr, nullptr};
    source = g_source_new(&funcs, sizeof(EventSource));
    auto* s = reinterpret_cast<EventSource*>(source);
    s->impl = this;
    s->fd_tag = g_source_add_unix_fd(source, ConnectionNumber(display.get()),
                                     static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR));
    g_source_set_name(source, "mirl-x11-shortcuts");
    g_source_attach(source, nullptr);
  }
};

namespace {

unsigned numlock_mask(Display* d) {
  const unsigned mask = XkbKeysymToModifiers(d, XK_Num_Lock);
  return mask != 0 ? mask : Mod2Mask;
}

}  // namespace

std::unique_ptr<X11ShortcutService> X11ShortcutService::create(Handler handler) {
  DisplayPtr display(XOpenDisplay(nullptr));
  if (!display) return nullptr;
  auto impl = std::make_unique<Impl>();
  impl->display = std::move(display);
  impl->handler = std::move(handler);
  Display* d = impl->display.get();
  XSetIOErrorExitHandler(d, &ignore_connection_loss, &impl->connection_lost);
  // One press and one release for a held key: repeats then come as presses
  // without releases, which on_key ignores.
  Bool supported = False;
  XkbSetDetectableAutoRepeat(d, True, &supported);
  impl->numlock_mask = numlock_mask(d);
  impl->attach_source();
  return std::unique_ptr<X11ShortcutService>(new X11ShortcutService(std::move(impl)));
}

X11ShortcutService::X11ShortcutService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

X11ShortcutService::~X11ShortcutService() {
  g_source_destroy(impl_->source);
  g_source_unref(impl_->source);
  if (!impl_->connection_lost) {
    for (const auto& g : impl_->grabs) impl_->ungrab(g.keycode, g.mask);
  }
}

Expected<void> X11ShortcutService::register_shortcut(const KeyCombination& combo) {
  const std::string already = "HotKey already registered: " + describe(combo);
  if (impl_->find(combo) != nullptr) return fail(already);
  const KeyCode keycode = keycode_for(impl_->display.get(), combo.code);
  if (keycode == 0) return fail("Unable to register hotkey: Unknown scancode for " + combo.code);
  const unsigned mask = modifier_mask(combo);
  // Two code names on the same physical key (MediaPlay, MediaPlayPause) are
  // one grab: holding it twice would let one unregister release the other.
  for (const auto& g : impl_->grabs) {
    if (g.keycode == keycode && g.mask == mask) return fail(already);
  }
  if (impl_->connection_lost || !impl_->grab(keycode, mask)) {
    return fail("Unable to register hotkey: XGrabKey failed for " + combo.code);
  }
  impl_->grabs.push_back({combo, keycode, mask});
  return {};
}

Expected<void> X11ShortcutService::unregister_shortcut(const KeyCombination& combo) {
  for (auto it = impl_->grabs.begin(); it != impl_->grabs.end(); ++it) {
    if (it->combo == combo) {
      if (!impl_->connection_lost) impl_->ungrab(it->keycode, it->mask);
      impl_->grabs.erase(it);
      break;
    }
  }
  return {};
}

bool X11ShortcutService::is_registered(const KeyCombination& combo) const { return impl_->find(combo) != nullptr; }

}  // namespace mirl::shell
