// The desktop services of the shell against the headless rig: the hotkey on a
// private X server driven by XTest, the tray and notifications on a private
// session bus with the rig's status-notifier watcher and notification logger,
// launch at login in a temporary configuration folder.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/analytics.h"
#include "core/settings.h"
#include "shell/autostart.h"
#include "shell/notifications.h"
#include "shell/tray.h"
#include "shell/x11_shortcuts.h"
#include "support/fake_app.h"
#include "support/rig.h"
#include "support/test_support.h"

// After gtest: Xlib's macros (None, Bool, ...) clash with its names.
#include <X11/XF86keysym.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace mirl {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string outcome(const Expected<void>& result) { return result ? "ok" : result.error(); }

KeyCombination combo(std::uint8_t modifiers, std::string code) { return {modifiers, std::move(code)}; }
constexpr std::uint8_t kShiftAlt = static_cast<std::uint8_t>(Modifier::kShift) | static_cast<std::uint8_t>(Modifier::kOption);
constexpr std::uint8_t kControl = static_cast<std::uint8_t>(Modifier::kControl);
constexpr std::uint8_t kSuper = static_cast<std::uint8_t>(Modifier::kCommand);
constexpr std::uint8_t kAllModifiers = 0x0F;

// Runs the default main context (where the services deliver) for a while.
void pump_for(std::chrono::milliseconds duration) {
  const auto end = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < end) {
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(1ms);
  }
}

bool pump_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(1ms);
  }
  return true;
}

// ---- Another X client: the user's keyboard and other programs' grabs ----

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

DisplayPtr other_client() { return DisplayPtr(XOpenDisplay(nullptr)); }

KeyCode keycode(Display* d, KeySym sym) { return XKeysymToKeycode(d, sym); }

void press(Display* d, KeySym sym, bool down) {
  XTestFakeKeyEvent(d, keycode(d, sym), down ? True : False, CurrentTime);
  XSync(d, False);
}

bool grab_failed = false;
int record_grab_error(Display* /*d*/, XErrorEvent* /*e*/) {
  grab_failed = true;
  return 0;
}

// Whether this client can take the passive grab.
bool try_grab(Display* d, KeySym sym, unsigned mask) {
  grab_failed = false;
  XSync(d, False);
  const XErrorHandler previous = XSetErrorHandler(&record_grab_error);
  XGrabKey(d, keycode(d, sym), mask, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync);
  XSync(d, False);
  XSetErrorHandler(previous);
  return !grab_failed;
}

class DesktopServicesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rig_ = std::make_unique<test::Rig>(std::initializer_list<std::string>{"x", "dbus", "notify", "sni"});
  }
  static void TearDownTestSuite() { rig_.reset(); }

  static inline std::unique_ptr<test::Rig> rig_;
};

// ---- Hotkey ----

class ShortcutTest : public DesktopServicesTest {
 protected:
  void SetUp() override {
    service_ = shell::X11ShortcutService::create([this](ShortcutState s) { events_.push_back(s); });
    ASSERT_NE(service_, nullptr);
    ASSERT_NE(keyboard_, nullptr);
  }

  DisplayPtr keyboard_ = other_client();
  std::vector<ShortcutState> events_;
  std::unique_ptr<shell::X11ShortcutService> service_;
};

TEST_F(ShortcutTest, HeldKeyGivesOnePressAndOneRelease) {
  // Repeats start after 100 ms, every 20 ms: a 500 ms hold repeats often.
  XkbSetAutoRepeatRate(keyboard_.get(), XkbUseCoreKbd, 100, 20);
  const unsigned numlock = XkbKeysymToModifiers(keyboard_.get(), XK_Num_Lock);
  ASSERT_NE(numlock, 0u);
  const KeyCombination shortcut = combo(kShiftAlt, "KeyD");
  ASSERT_EQ(outcome(service_->register_shortcut(shortcut)), "ok");
  EXPECT_TRUE(service_->is_registered(shortcut));
  for (const bool numlock_on : {false, true}) {
    SCOPED_TRACE(numlock_on ? "NumLock on" : "NumLock off");
    XkbLockModifiers(keyboard_.get(), XkbUseCoreKbd, numlock, numlock_on ? numlock : 0);
    events_.clear();
    press(keyboard_.get(), XK_Shift_L, true);
    press(keyboard_.get(), XK_Alt_L, true);
    press(keyboard_.get(), XK_d, true);
    pump_for(500ms);
    EXPECT_EQ(events_, std::vector<ShortcutState>{ShortcutState::kPressed});
    press(keyboard_.get(), XK_d, false);
    press(keyboard_.get(), XK_Alt_L, false);
    press(keyboard_.get(), XK_Shift_L, false);
    pump_until([&] { return events_.size() >= 2; }, 2s);
    pump_for(50ms);
    EXPECT_EQ(events_, (std::vector<ShortcutState>{ShortcutState::kPressed, ShortcutState::kReleased}));
  }
  XkbLockModifiers(keyboard_.get(), XkbUseCoreKbd, numlock, 0);
  XSync(keyboard_.get(), False);

  // Other modifiers, or none, are another combination.
  events_.clear();
  press(keyboard_.get(), XK_d, true);
  press(keyboard_.get(), XK_d, false);
  pump_for(100ms);
  EXPECT_TRUE(events_.empty());
}

TEST_F(ShortcutTest, CombinationHeldByAnotherClientIsRefusedAndNothingStaysGrabbed) {
  const unsigned numlock = XkbKeysymToModifiers(keyboard_.get(), XK_Num_Lock);
  // The other client holds the plain combination, or only its NumLock
  // variant, which the service meets after it has grabbed others.
  for (const unsigned held : {unsigned{ControlMask}, ControlMask | numlock}) {
    SCOPED_TRACE(held);
    const DisplayPtr holder = other_client();
    ASSERT_TRUE(try_grab(holder.get(), XK_F5, held));
    EXPECT_EQ(outcome(service_->register_shortcut(combo(kControl, "F5"))),
              "Unable to register hotkey: XGrabKey failed for F5");
    EXPECT_FALSE(service_->is_registered(combo(kControl, "F5")));
    const unsigned variants[] = {ControlMask, ControlMask | LockMask, ControlMask | numlock,
                                 ControlMask | LockMask | numlock};
    for (const unsigned variant : variants) {
      if (variant != held) {
        EXPECT_TRUE(try_grab(keyboard_.get(), XK_F5, variant)) << variant;
      }
    }
    XUngrabKey(keyboard_.get(), AnyKey, AnyModifier, DefaultRootWindow(keyboard_.get()));
    XSync(keyboard_.get(), False);
  }
}

TEST_F(ShortcutTest, UnregisterReleasesTheGrab) {
  const KeyCombination shortcut = combo(kSuper, "KeyK");
  ASSERT_EQ(outcome(service_->register_shortcut(shortcut)), "ok");
  EXPECT_FALSE(try_grab(keyboard_.get(), XK_k, Mod4Mask));
  ASSERT_EQ(outcome(service_->unregister_shortcut(shortcut)), "ok");
  EXPECT_FALSE(service_->is_registered(shortcut));
  EXPECT_TRUE(try_grab(keyboard_.get(), XK_k, Mod4Mask));
  // And the combination can be taken again once the other client lets go.
  XUngrabKey(keyboard_.get(), AnyKey, AnyModifier, DefaultRootWindow(keyboard_.get()));
  XSync(keyboard_.get(), False);
  EXPECT_EQ(outcome(service_->register_shortcut(shortcut)), "ok");
}

TEST_F(ShortcutTest, SecondRegistrationOfAHeldCombinationIsRefused) {
  ASSERT_EQ(outcome(service_->register_shortcut(combo(kShiftAlt, "KeyD"))), "ok");
  EXPECT_EQ(outcome(service_->register_shortcut(combo(kShiftAlt, "KeyD"))),
            "HotKey already registered: Shift+Alt+KeyD");
  // Play and play/pause are the same key on an X keyboard: one grab.
  ASSERT_EQ(outcome(service_->register_shortcut(combo(kControl, "MediaPlayPause"))), "ok");
  EXPECT_EQ(outcome(service_->register_shortcut(combo(kControl, "MediaPlay"))),
            "HotKey already registered: Control+MediaPlay");
  EXPECT_TRUE(service_->is_registered(combo(kControl, "MediaPlayPause")));
  EXPECT_FALSE(service_->is_registered(combo(kControl, "MediaPlay")));
}

TEST_F(ShortcutTest, KeyWithoutKeycodeIsAnUnknownScancode) {
  // Take the mute key off the keyboard, as on a keyboard without one.
  Display* d = keyboard_.get();
  const KeyCode mute = keycode(d, XF86XK_AudioMute);
  ASSERT_NE(mute, 0);
  int per_code = 0;
  KeySym* original = XGetKeyboardMapping(d, mute, 1, &per_code);
  const std::vector<KeySym> saved(original, original + per_code);
  XFree(original);
  std::vector<KeySym> none(saved.size(), NoSymbol);
  XChangeKeyboardMapping(d, mute, per_code, none.data(), 1);
  XSync(d, False);

  auto fresh = shell::X11ShortcutService::create([](ShortcutState) {});
  EXPECT_EQ(outcome(fresh->register_shortcut(combo(kControl, "AudioVolumeMute"))),
            "Unable to register hotkey: Unknown scancode for AudioVolumeMute");
  EXPECT_EQ(outcome(fresh->register_shortcut(combo(kControl, "F25"))),
            "Unable to register hotkey: Unknown scancode for F25");
  std::vector<KeySym> restore = saved;
  XChangeKeyboardMapping(d, mute, per_code, restore.data(), 1);
  XSync(d, False);
}

// Every key of the shortcut grammar has a key on the rig's (standard) keyboard,
// F13 … F24 too, although their keys carry vendor keysyms there.
TEST_F(ShortcutTest, EveryKeyCanBeGrabbed) {
  std::vector<std::string> codes = {
      "Backquote", "Backslash", "BracketLeft", "BracketRight", "Comma", "Equal", "Minus", "Period", "Quote",
      "Semicolon", "Slash", "Backspace", "CapsLock", "Delete", "End", "Enter", "Home", "Insert", "NumLock",
      "PageDown", "PageUp", "PrintScreen", "ScrollLock", "Space", "Tab", "Escape", "Pause", "ArrowDown",
      "ArrowLeft", "ArrowRight", "ArrowUp", "NumpadAdd", "NumpadDecimal", "NumpadDivide", "NumpadEnter",
      "NumpadEqual", "NumpadMultiply", "NumpadSubtract", "AudioVolumeDown", "AudioVolumeMute", "AudioVolumeUp",
      "MediaPause", "MediaPlay", "MediaPlayPause", "MediaStop", "MediaTrackNext", "MediaTrackPrevious"};
  for (char c = 'A'; c <= 'Z'; ++c) codes.push_back(std::string("Key") + c);
  for (char c = '0'; c <= '9'; ++c) codes.push_back(std::string("Digit") + c);
  for (char c = '0'; c <= '9'; ++c) codes.push_back(std::string("Numpad") + c);
  // Appended, not "F" + the number: GCC 12 takes that for an overlapping copy.
  for (int n = 1; n <= 24; ++n) codes.push_back(std::string("F").append(std::to_string(n)));
  ASSERT_EQ(codes.size(), 117u);
  for (const std::string& code : codes) {
    const KeyCombination c = combo(kAllModifiers, code);
    EXPECT_EQ(outcome(service_->register_shortcut(c)), "ok") << code;
    EXPECT_EQ(outcome(service_->unregister_shortcut(c)), "ok") << code;
  }
}

TEST_F(ShortcutTest, NoServiceWithoutADisplay) {
  test::ScopedEnv no_display("DISPLAY", std::nullopt);
  EXPECT_EQ(shell::X11ShortcutService::create([](ShortcutState) {}), nullptr);
}

// ---- Saving the settings with the real services ----

// The settings page's save against the X11 hotkey and the autostart entry:
// a save that fails at any step leaves the previous shortcut working and
// nothing else changed.
class SaveSettingsTest : public ShortcutTest {
 protected:
  // The application handle of the running program, with the real services.
  class App : public test::FakeApp {
   public:
    App(GlobalShortcutService& hotkey, LaunchAtLoginService& login) : shortcuts_(hotkey), autostart_(login) {}
    GlobalShortcutService& global_shortcut() override { return shortcuts_; }
    LaunchAtLoginService& launch_at_login() override { return autostart_; }

   private:
    GlobalShortcutService& shortcuts_;
    LaunchAtLoginService& autostart_;
  };

  void SetUp() override {
    ShortcutTest::SetUp();
    if (HasFatalFailure()) return;
    app_ = std::make_unique<App>(*service_, autostart_);
    // As at start-up: the stored shortcut is registered.
    ASSERT_EQ(outcome(service_->register_shortcut(combo(kShiftAlt, "KeyD"))), "ok");
    analytics::ENABLED = true;
  }

  Expected<void> save(const std::string& shortcut, bool launch_at_login) {
    return settings::save_settings(shortcut, "de", launch_at_login, false, state(), *app_);
  }

  // Whether pressing and releasing Shift+Alt+D reaches the program.
  bool shift_alt_d_works() {
    events_.clear();
    for (KeySym k : {XK_Shift_L, XK_Alt_L, XK_d}) press(keyboard_.get(), k, true);
    for (KeySym k : {XK_d, XK_Alt_L, XK_Shift_L}) press(keyboard_.get(), k, false);
    pump_until([&] { return events_.size() >= 2; }, 2s);
    return events_ == std::vector<ShortcutState>{ShortcutState::kPressed, ShortcutState::kReleased};
  }

  fs::path settings_file() const { return home_.support_dir() / "settings.json"; }
  AppState& state() { return app_->app_state; }

  test::ScopedHome home_;
  shell::XdgAutostart autostart_{"Mirl", "/usr/bin/mirl"};
  std::unique_ptr<App> app_;
};

TEST_F(SaveSettingsTest, FailedSaveKeepsThePreviousShortcutAndChangesNothingElse) {
  struct Case {
    const char* name;
    const char* shortcut;
    KeySym key;
    bool launch_before;  // the live record's launch at login, which the save turns round
    std::function<DisplayPtr()> obstruct;  // what it returns holds the new key
    std::string error;
  };
  std::vector<Case> cases = {
      {"another client holds the new key", "Ctrl+F5", XK_F5, false,
       [] {
         DisplayPtr holder = other_client();
         EXPECT_TRUE(try_grab(holder.get(), XK_F5, ControlMask));
         return holder;
       },
       "Failed to register shortcut: Unable to register hotkey: XGrabKey failed for F5"},
      {"a folder in place of settings.json", "Ctrl+F6", XK_F6, true,
       [&] {
         fs::create_directories(settings_file());
         return DisplayPtr();
       },
       "Is a directory"},
  };
  if (geteuid() != 0) {  // root writes into any folder
    cases.push_back({"a read-only support folder", "Ctrl+F7", XK_F7, false,
                     [&] {
                       fs::create_directories(home_.support_dir());
                       fs::permissions(home_.support_dir(), fs::perms::owner_read | fs::perms::owner_exec);
                       return DisplayPtr();
                     },
                     "Permission denied"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state().app_settings->lock()->launch_at_login = c.launch_before;
    ASSERT_EQ(outcome(c.launch_before ? autostart_.enable() : autostart_.disable()), "ok");
    const MirlSettings before = settings::get_settings(state());
    const DisplayPtr holder = c.obstruct();

    EXPECT_EQ(outcome(save(c.shortcut, !c.launch_before)), c.error);

    EXPECT_TRUE(service_->is_registered(combo(kShiftAlt, "KeyD")));
    EXPECT_TRUE(shift_alt_d_works());
    if (!holder) {
      EXPECT_TRUE(try_grab(keyboard_.get(), c.key, ControlMask)) << "the new key must be free again";
      XUngrabKey(keyboard_.get(), AnyKey, AnyModifier, DefaultRootWindow(keyboard_.get()));
      XSync(keyboard_.get(), False);
    }
    EXPECT_EQ(fs::exists(autostart_.entry_path()), c.launch_before);
    EXPECT_EQ(settings::get_settings(state()), before);
    EXPECT_TRUE(analytics::ENABLED);
    EXPECT_FALSE(fs::is_regular_file(settings_file()));

    std::error_code missing;
    fs::permissions(home_.support_dir(), fs::perms::owner_all, fs::perm_options::add, missing);
    fs::remove_all(home_.support_dir());
  }

  // Without obstacles the save goes through: the new combination is held, the old one is free.
  ASSERT_EQ(outcome(save("Ctrl+F5", true)), "ok");
  EXPECT_TRUE(service_->is_registered(combo(kControl, "F5")));
  EXPECT_FALSE(service_->is_registered(combo(kShiftAlt, "KeyD")));
  EXPECT_TRUE(try_grab(keyboard_.get(), XK_d, ShiftMask | Mod1Mask));
  XUngrabKey(keyboard_.get(), AnyKey, AnyModifier, DefaultRootWindow(keyboard_.get()));
  XSync(keyboard_.get(), False);
  EXPECT_TRUE(fs::exists(autostart_.entry_path()));
  EXPECT_EQ(test::read_file(settings_file()), settings::to_file_text(settings::get_settings(state())));
  EXPECT_EQ(settings::get_settings(state()).shortcut, "Ctrl+F5");
}

// ---- Tray ----

// A 32 × 32 test image: opaque colour stripes on a transparent margin.
Icon test_icon() {
  Icon icon;
  for (int y = 1; y < Icon::kSize - 1; ++y) {
    for (int x = 1; x < Icon::kSize - 1; ++x) {
      std::uint8_t* p = &icon.rgba[static_cast<std::size_t>((y * Icon::kSize + x) * 4)];
      p[0] = static_cast<std::uint8_t>(x * 8);
      p[1] = static_cast<std::uint8_t>(y * 8);
      p[2] = 0x4F;
      p[3] = 0xFF;
    }
  }
  return icon;
}

// tests/rig/tray.py with the rig's bus, run while this thread serves the
// main context (the tray answers the panel from there).
test::CommandResult tray_cli(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {test::system_python(), test::test_source("rig/tray.py").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto result = std::async(std::launch::async, [argv] { return test::run_command(argv); });
  pump_until([&] { return result.wait_for(0s) == std::future_status::ready; }, 30s);
  return result.get();
}

// Whether `file` holds `icon`, pixel for pixel.
::testing::AssertionResult holds_icon(const fs::path& file, const Icon& icon) {
  GError* error = nullptr;
  GdkPixbuf* shown = gdk_pixbuf_new_from_file(file.c_str(), &error);
  if (shown == nullptr) {
    auto failure = ::testing::AssertionFailure() << file << ": " << (error ? error->message : "unreadable");
    if (error) g_error_free(error);
    return failure;
  }
  auto result = ::testing::AssertionSuccess();
  if (gdk_pixbuf_get_width(shown) != Icon::kSize || gdk_pixbuf_get_height(shown) != Icon::kSize ||
      !gdk_pixbuf_get_has_alpha(shown)) {
    result = ::testing::AssertionFailure() << file << " is not a 32 × 32 image with alpha";
  } else {
    const int stride = gdk_pixbuf_get_rowstride(shown);
    const guint8* pixels = gdk_pixbuf_read_pixels(shown);
    for (int y = 0; y < Icon::kSize; ++y) {
      if (std::memcmp(pixels + y * stride, &icon.rgba[static_cast<std::size_t>(y * Icon::kSize * 4)],
                      Icon::kSize * 4) != 0) {
        result = ::testing::AssertionFailure() << file << " differs in row " << y;
        break;
      }
    }
  }
  g_object_unref(shown);
  return result;
}

std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(folder, ec)) {
    names.push_back(fs::relative(e.path(), folder).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The tray keeps its icon file in the user's runtime folder, else in the
// support folder: both point into temporary folders here, and so does TMPDIR.
class TrayTest : public DesktopServicesTest {
 protected:
  void SetUp() override { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)); }

  // The icon file that the panel reads: the theme path and the icon name of
  // the registered item.
  static fs::path shown_icon_file() {
    const auto props = tray_cli({"props"});
    if (props.status != 0) return {};
    const auto p = nlohmann::json::parse(props.output);
    return fs::path(p["IconThemePath"].get<std::string>()) / (p["IconName"].get<std::string>() + ".png");
  }

  test::ScopedHome home_;
  test::TempDir runtime_, tmp_;
  test::ScopedEnv runtime_env_{"XDG_RUNTIME_DIR", runtime_.path().string()};
  test::ScopedEnv tmp_env_{"TMPDIR", tmp_.path().string()};

  static TrayConfig config(std::vector<std::string>* chosen) {
    TrayConfig c;
    c.menu = {{"meeting", "Meeting Mode"}, {"settings", "Settings"}, {"quit", "Quit"}};
    c.tooltip = "Mirl";
    c.on_menu = [chosen](const std::string& id) { chosen->push_back(id); };
    return c;
  }
};

TEST_F(TrayTest, MenuIconAndTitleReachThePanelAndClicksComeBack) {
  const Icon icon = test_icon();
  std::vector<std::string> chosen;
  auto tray = shell::Tray::create(icon, config(&chosen));
  ASSERT_TRUE(tray) << tray.error();

  ASSERT_EQ(tray_cli({"wait", "10"}).status, 0) << "the tray did not register with the watcher";
  const auto items = tray_cli({"items"});
  ASSERT_EQ(items.status, 0);
  EXPECT_EQ(items.output, "Meeting Mode\nSettings\nQuit\n");

  ASSERT_EQ(tray_cli({"click", "Settings"}).status, 0);
  EXPECT_TRUE(pump_until([&] { return !chosen.empty(); }, 5s));
  pump_for(50ms);
  EXPECT_EQ(chosen, std::vector<std::string>{"settings"});

  const auto props = tray_cli({"props"});
  ASSERT_EQ(props.status, 0);
  const auto p = nlohmann::json::parse(props.output);
  EXPECT_EQ(p["Title"], "Mirl");
  EXPECT_EQ(p["Category"], "ApplicationStatus");
  EXPECT_EQ(p["Status"], "Active");
  // The panel finds the icon by name in the theme path, pixel for pixel.
  EXPECT_TRUE(holds_icon(shown_icon_file(), icon));

  // Gone with the tray: the item leaves the panel.
  tray->reset();
  EXPECT_TRUE(pump_until([] { return tray_cli({"items"}).status != 0; }, 5s));
}

// The program ends with _exit, so nothing it wrote for the tray may depend on
// a clean-up: every tray, of this run or the next, writes its icon over the
// same one file, in the runtime folder when there is one and takes it, else in
// the support folder, and nothing lands in the temporary folder.
TEST_F(TrayTest, EveryTrayReusesOneIconFileAndLeavesNothingElse) {
  // Runtime folders that cannot be written, as the user of a `su` session
  // finds the other user's: the tests run as root, who may write anywhere
  // permissions allow nothing, so a plain file stands where a folder is due.
  const fs::path blocked = home_.home() / "blocked";
  test::write_file(blocked / "a-file", "");
  test::write_file(blocked / "holds-a-file" / "mirl", "");
  const struct {
    const char* name;
    std::optional<std::string> runtime_dir;
    fs::path folder;
  } cases[] = {
      {"runtime folder", runtime_.path().string(), runtime_.path() / "mirl"},
      {"no runtime folder", std::nullopt, home_.support_dir() / "tray-icon"},
      {"relative runtime folder", "run/user", home_.support_dir() / "tray-icon"},
      {"runtime folder is a file", (blocked / "a-file").string(), home_.support_dir() / "tray-icon"},
      {"runtime folder's mirl is a file", (blocked / "holds-a-file").string(), home_.support_dir() / "tray-icon"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtime_dir);
    Icon icon = test_icon();
    for (int run = 0; run < 2; ++run) {
      icon.rgba[0] = static_cast<std::uint8_t>(run + 1);  // each run's icon differs a little
      std::vector<std::string> chosen;
      auto tray = shell::Tray::create(icon, config(&chosen));
      ASSERT_TRUE(tray) << tray.error();
      ASSERT_EQ(tray_cli({"wait", "10"}).status, 0);
      const fs::path file = shown_icon_file();
      EXPECT_EQ(file, c.folder / "mirl-tray.png");
      EXPECT_TRUE(holds_icon(file, icon)) << "run " << run;
      tray->reset();
      ASSERT_TRUE(pump_until([] { return tray_cli({"items"}).status != 0; }, 5s));
    }
    EXPECT_EQ(entries(c.folder), std::vector<std::string>{"mirl-tray.png"});
    EXPECT_EQ(fs::status(c.folder).permissions() & fs::perms::all, fs::perms::owner_all);
  }
  EXPECT_EQ(entries(tmp_.path()), std::vector<std::string>{});
  EXPECT_EQ(entries(runtime_.path()), (std::vector<std::string>{"mirl", "mirl/mirl-tray.png"}));
}

// ---- Notifications ----

TEST_F(DesktopServicesTest, NotificationIsTitledMirlWithTheMessageAsBody) {
  shell::Notifier notifier;
  const std::string message = "Meeting “Weekly” saved — 3 action items";
  notifier.show(message);
  const fs::path log = rig_->dir() / "notifications.jsonl";
  ASSERT_TRUE(test::wait_until([&] { return !test::read_file(log).empty(); }, 5s));
  const std::string text = test::read_file(log);
  ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  const auto n = nlohmann::json::parse(text);
  EXPECT_EQ(n["summary"], "Mirl");
  EXPECT_EQ(n["body"], message);
  EXPECT_EQ(n["app_name"], "Mirl");
}

// The rig's notification service alone on a private bus, started as
// `Component` (see tests/rig/rig.sh).
template <const char* Component>
class NotificationServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rig_ = std::make_unique<test::Rig>(std::initializer_list<std::string>{"dbus", Component});
  }
  static void TearDownTestSuite() { rig_.reset(); }

  static std::vector<std::string> bodies() {
    std::vector<std::string> seen;
    std::istringstream lines(test::read_file(rig_->dir() / "notifications.jsonl"));
    for (std::string line; std::getline(lines, line);) seen.push_back(nlohmann::json::parse(line)["body"]);
    return seen;
  }

  static inline std::unique_ptr<test::Rig> rig_;
};

// A service that closes each notification right after its answer, so that
// its signals come while the next notifications are made and released.
constexpr char kClosingService[] = "notify-closing";
using ClosingNotificationsTest = NotificationServiceTest<kClosingService>;

// The ids of this process's threads named `name`.
std::vector<std::string> threads_named(const std::string& name) {
  std::vector<std::string> ids;
  std::error_code error;  // a thread may end while it is listed
  for (const auto& task : fs::directory_iterator("/proc/self/task", error)) {
    if (test::read_file(task.path() / "comm") == name + "\n") ids.push_back(task.path().filename());
  }
  return ids;
}

// libnotify's objects are made and released, and the service's signals are
// handled, on the notifier's one thread, which lives as long as the notifier,
// idle or not, and ends with it.
TEST_F(ClosingNotificationsTest, BurstsGoOutInOrderFromOneThreadThatAlsoTakesTheServicesSignals) {
  // The default main context, where the shell's main loop runs, is looked at
  // only when this test has the process to itself (as under ctest): suites
  // before it leave work of their own there, such as their X display's,
  // which is gone.
  const bool alone = ::testing::UnitTest::GetInstance()->test_to_run_count() == 1;
  std::vector<std::string> sent;
  {
    shell::Notifier notifier;
    std::vector<std::string> thread;
    EXPECT_TRUE(test::wait_until([&] { return (thread = threads_named("mirl-notify")).size() == 1; }, 5s));
    for (int burst = 1; burst <= 3; ++burst) {
      for (int i = 1; i <= shell::Notifier::kMaxWaiting; ++i) {
        sent.push_back("Burst " + std::to_string(burst) + ", message " + std::to_string(i));
        notifier.show(sent.back());
      }
      ASSERT_TRUE(test::wait_until([&] { return bodies().size() == sent.size(); }, 10s)) << bodies().size();
      // Idle, while the service's last signals come in: the thread stays.
      EXPECT_FALSE(test::wait_until([&] { return threads_named("mirl-notify") != thread; }, 300ms))
          << "after burst " << burst;
    }
    EXPECT_EQ(bodies(), sent);
  }
  EXPECT_EQ(threads_named("mirl-notify"), std::vector<std::string>{}) << "the thread ends with the notifier";
  if (alone) {
    EXPECT_FALSE(g_main_context_pending(nullptr)) << "the service's signals came to the default main context";
  }
}

// A notification service that takes every call and answers none: a stuck
// daemon, which used to hold the caller 25 s per message.
constexpr char kStuckService[] = "notify-stuck";
using StuckNotificationsTest = NotificationServiceTest<kStuckService>;

TEST_F(StuckNotificationsTest, EachShowReturnsAtOnceAndTheMessagesFollowInOrder) {
  shell::Notifier notifier;
  std::vector<std::string> sent;
  for (int i = 1; i <= 3; ++i) {
    sent.push_back("Message " + std::to_string(i));
    const auto start = std::chrono::steady_clock::now();
    notifier.show(sent.back());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms) << sent.back();
  }
  // The first reaches the service at once; the next goes out once the call
  // before it, which the service never answers, is given up (D-Bus's 25 s).
  ASSERT_TRUE(test::wait_until([&] { return !bodies().empty(); }, 5s));
  ASSERT_TRUE(test::wait_until([&] { return bodies().size() >= 2; }, 40s)) << bodies().size();
  EXPECT_EQ(bodies(), (std::vector<std::string>{sent[0], sent[1]}));
}

// ---- Launch at login ----

class AutostartTest : public ::testing::Test {
 protected:
  test::ScopedHome home_;
  test::TempDir config_;
  test::ScopedEnv config_home_{"XDG_CONFIG_HOME", config_.path().string()};
};

TEST_F(AutostartTest, EnableWritesTheEntryAndDisableDeletesIt) {
  const struct {
    const char* executable;
    const char* exec;
  } cases[] = {
      {"/usr/lib/mirl/mirl", "/usr/lib/mirl/mirl"},
      {"/opt/My Apps/mirl", "\"/opt/My Apps/mirl\""},
      // Inside quotes $ and \ are escaped, then \ again as a string value; % is no field code.
      {"/opt/a$b\\c%d/mirl", "\"/opt/a\\\\$b\\\\\\\\c%%d/mirl\""},
      {"/opt/100%/mirl", "/opt/100%%/mirl"},
  };
  for (const auto& c : cases) {
    shell::XdgAutostart autostart("Mirl", c.executable);
    const fs::path entry = config_.path() / "autostart" / "Mirl.desktop";
    EXPECT_EQ(autostart.entry_path(), entry);
    ASSERT_EQ(outcome(autostart.enable()), "ok");
    EXPECT_EQ(test::read_file(entry), std::string("[Desktop Entry]\nType=Application\nName=Mirl\nExec=") + c.exec +
                                          "\nX-GNOME-Autostart-enabled=true\n");
    ASSERT_EQ(outcome(autostart.disable()), "ok");
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_EQ(outcome(autostart.disable()), "ok") << "a missing entry is no error";
  }
}

TEST_F(AutostartTest, RelativeExecutableBecomesAbsoluteAndAnExistingEntryIsReplaced) {
  shell::XdgAutostart autostart("Mirl", "bin/mirl");
  test::write_file(autostart.entry_path(), "[Desktop Entry]\nExec=/old/path/to/something/much/longer\n");
  ASSERT_EQ(outcome(autostart.enable()), "ok");
  EXPECT_EQ(test::read_file(autostart.entry_path()),
            "[Desktop Entry]\nType=Application\nName=Mirl\nExec=" + (fs::current_path() / "bin/mirl").string() +
                "\nX-GNOME-Autostart-enabled=true\n");
}

TEST_F(AutostartTest, RelativeConfigHomeFallsBackToTheHomeFolder) {
  test::ScopedEnv relative("XDG_CONFIG_HOME", "relative/config");
  shell::XdgAutostart autostart("Mirl", "/usr/bin/mirl");
  EXPECT_EQ(autostart.entry_path(), home_.home() / ".config/autostart/Mirl.desktop");
  ASSERT_EQ(outcome(autostart.enable()), "ok");
  EXPECT_TRUE(fs::exists(home_.home() / ".config/autostart/Mirl.desktop"));
}

TEST_F(AutostartTest, FailedWriteGivesTheSystemsDescription) {
  shell::XdgAutostart autostart("Mirl", "/usr/bin/mirl");
  fs::create_directories(autostart.entry_path());  // a folder where the file should be
  const auto enabled = autostart.enable();
  ASSERT_FALSE(enabled);
  EXPECT_EQ(enabled.error(), std::system_category().message(EISDIR));
}

}  // namespace
}  // namespace mirl
