// The real `mirl` program on the headless desktop: start-up, windows, tray,
// exit, page calls and push-to-talk dictation end to end.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/fixtures.h"
#include "support/mirl_process.h"
#include "support/rig.h"
#include "support/test_support.h"
#include "support/x11_tools.h"

namespace mirl {
namespace {

using namespace std::chrono_literals;

using test::Rig;

class AppTest : public ::testing::Test {
 protected:
  // A user who finished onboarding earlier.
  void onboarded() { test::write_file(support_dir() / ".onboarding_complete", "1"); }
  std::filesystem::path support_dir() const { return home_.path() / ".local/share/Mirl"; }
  void place_model() {
    std::filesystem::create_directories(support_dir());
    fixtures::write_whisper_model(support_dir() / "ggml-large-v3-turbo.bin");
  }

  test::Rig rig_{"x", "wm", "dbus", "notify", "sni", "pulse"};
  test::TempDir home_;
};

TEST_F(AppTest, StartsWithOnlyTheIndicatorOnScreen) {
  onboarded();
  test::write_file(support_dir() / ".permissions_complete", "");
  test::MirlProcess mirl(home_.path());
  ASSERT_TRUE(mirl.hook().wait_loaded({"indicator"}));

  EXPECT_TRUE(mirl.wait_log("Settings loaded: shortcut=Shift+Alt+D, language=en"));
  const Json windows = mirl.hook().windows();
  ASSERT_EQ(windows.size(), 4u);
  for (const auto& w : windows) {
    SCOPED_TRACE(w.dump());
    EXPECT_EQ(w["visible"].get<bool>(), w["label"] == "indicator");
  }
  const Json indicator = mirl.window("indicator");
  EXPECT_EQ(indicator["x"], 200);
  EXPECT_EQ(indicator["y"], 200);
  EXPECT_EQ(indicator["width"], 100);
  EXPECT_EQ(indicator["height"], 32);
  EXPECT_FALSE(indicator["focused"].get<bool>());
  EXPECT_FALSE(std::filesystem::exists(support_dir() / ".permissions_complete"));

  // The shortcut is live; without a speech model a press only says so. No
  // model host answers here, so the background download has failed, and the
  // press says the model is not available rather than still loading.
  ASSERT_TRUE(mirl.wait_log("[model] download failed: Request failed for model: "));
  test::XDisplay x;
  for (const char* k : {"Shift_L", "Alt_L", "d"}) x.key(k, true);
  for (const char* k : {"d", "Alt_L", "Shift_L"}) x.key(k, false);
  const auto notifications = rig_.dir() / "notifications.jsonl";
  EXPECT_TRUE(test::wait_until([&] {
    return test::read_file(notifications)
               .find("Mirl's speech model is not available: its download failed (Request failed for model: ") !=
           std::string::npos;
  })) << test::read_file(notifications);
  EXPECT_NE(test::read_file(notifications).find(R"("summary": "Mirl")"), std::string::npos)
      << test::read_file(notifications);
}

TEST_F(AppTest, AnUnparsableShortcutFallsBackForThisRun) {
  onboarded();
  const std::string stored = R"({"shortcut": "Shift+Return", "language": "de"})";
  test::write_file(support_dir() / "settings.json", stored);
  test::MirlProcess mirl(home_.path());
  ASSERT_TRUE(mirl.hook().wait_loaded({"indicator"}));
  ASSERT_TRUE(mirl.wait_log("Settings loaded:"));

  const std::string log = mirl.log();
  const auto fallback = log.find("Invalid shortcut 'Shift+Return': Couldn't recognize \"Return\" as a valid key");
  const auto loaded = log.find("Settings loaded: shortcut=Shift+Alt+D, language=de");
  ASSERT_NE(fallback, std::string::npos) << log;
  ASSERT_NE(loaded, std::string::npos) << log;
  EXPECT_LT(fallback, loaded);
  EXPECT_NE(log.find(" — falling back to the default shortcut"), std::string::npos);
  EXPECT_EQ(mirl.hook().eval("indicator", "return (await window.mirl.invoke('get_settings')).shortcut"),
            "Shift+Alt+D");
  EXPECT_EQ(test::read_file(support_dir() / "settings.json"), stored);
}

// A start that cannot go on ends with status 1 before any window or tray
// icon, and says why in the log and on the terminal it was started from.
TEST_F(AppTest, AFatalStartUpErrorIsLoggedAndShownOnTheTerminal) {
  struct Case {
    const char* name;
    bool support_folder_is_a_file;
    bool without_display;
    const char* line;
  };
  for (const Case& c : {Case{"unusable support folder", true, false, "FATAL: Failed to open meeting database: "},
                        Case{"no X display", false, true,
                             "error while running application: cannot open the display"}}) {
    SCOPED_TRACE(c.name);
    test::TempDir home;
    // A plain file where the support folder belongs: no database can be made.
    if (c.support_folder_is_a_file) test::write_file(home.path() / ".local/share/Mirl", "not a folder");
    const auto terminal = home.path() / "terminal.txt";
    std::optional<int> status;
    std::string log;
    {
      std::optional<std::string> display;
      if (!c.without_display && std::getenv("DISPLAY") != nullptr) display = std::getenv("DISPLAY");
      const test::ScopedEnv display_env("DISPLAY", display);
      const test::StderrTo redirect(terminal);
      test::MirlProcess mirl(home.path());
      status = mirl.wait_exit(30s);
      log = mirl.log();
    }
    EXPECT_EQ(status, 1);
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    const std::string shown = test::read_file(terminal);
    EXPECT_TRUE(shown.starts_with(c.line)) << shown;
    EXPECT_EQ(std::count(shown.begin(), shown.end(), '\n'), 1) << "only the reason: " << shown;
    EXPECT_TRUE(Rig::tray({"wait", "1"}).status != 0) << "no tray icon may appear";
  }
}

// Without a tray to show the icon in, the program runs with no way to reach
// its menu: the user who started it learns why, in the log and on the
// terminal. The tray's own fallback, an icon in the display's system tray
// (an XEmbed tray manager, held here by the test), is enough.
TEST(TrayHostTest, AStartWithNoTrayToShowTheIconInSaysSo) {
  struct Case {
    const char* name;
    bool session_bus;
    bool system_tray;
    const char* line;
    bool on_terminal;
  };
  const Case cases[] = {
      {"no tray host on the session bus", true, false,
       "Mirl has no tray icon: no tray host (StatusNotifierWatcher) on the session bus and no system tray on the "
       "display, so its menu (Meeting Mode, Settings and Quit) cannot be reached. SIGTERM ends Mirl as Quit does.",
       true},
      {"no session bus", false, false,
       "Mirl has no tray icon: no session bus and no system tray on the display, so its menu (Meeting Mode, "
       "Settings and Quit) cannot be reached. SIGTERM ends Mirl as Quit does.",
       true},
      {"a system tray on the display", true, true,
       "No tray host on the session bus: the tray icon is shown in the display's system tray", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const test::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    std::optional<Rig> rig;
    if (c.session_bus) {
      rig.emplace(std::initializer_list<std::string>{"x", "wm", "dbus", "pulse"});
    } else {
      rig.emplace(std::initializer_list<std::string>{"x", "wm", "pulse"});
    }
    test::XDisplay x;
    if (c.system_tray) x.own_selection("_NET_SYSTEM_TRAY_S0");
    test::TempDir home;
    const auto terminal = home.path() / "terminal.txt";
    const test::StderrTo redirect(terminal);
    test::MirlProcess mirl(home.path());
    EXPECT_TRUE(mirl.wait_log(c.line)) << mirl.log();
    // Said once, as one line of its own (the terminal's copy follows the
    // log's).
    std::string shown;
    const auto said = [&](const std::string& text) {
      shown = test::read_file(terminal);
      int times = 0;
      for (auto at = shown.find(text); at != std::string::npos; at = shown.find(text, at + 1)) ++times;
      return times;
    };
    if (c.on_terminal) test::wait_until([&] { return said(c.line) > 0; }, 5s);
    EXPECT_EQ(said(std::string(c.line) + "\n"), c.on_terminal ? 1 : 0) << shown;
    EXPECT_EQ(said("Mirl has no tray icon"), c.on_terminal ? 1 : 0) << shown;
    EXPECT_EQ(mirl.wait_exit(0ms), std::nullopt) << "the program runs on";
    if (c.session_bus && !c.system_tray) {
      // A panel that starts later takes the icon, and the terminal hears of it.
      test::ChildProcess watcher({test::system_python(), test::test_source("rig/sni_watcher.py").string()});
      // (tray.py fails at once while the watcher is not on the bus yet.)
      EXPECT_TRUE(test::wait_until([] { return Rig::tray({"wait", "1"}).status == 0; }, 20s));
      EXPECT_TRUE(mirl.wait_log("A tray host appeared: the tray icon and its menu are shown now.")) << mirl.log();
      EXPECT_TRUE(test::wait_until([&] { return said("A tray host appeared") == 1; }, 5s)) << shown;
    }
  }
}

// A second start with the same home (autostart and a manual start) leaves
// the running program alone: it says so and ends before it opens the log.
TEST_F(AppTest, ASecondStartLeavesTheRunningProgramAlone) {
  onboarded();
  {
    test::MirlProcess first(home_.path());
    ASSERT_TRUE(first.hook().wait_loaded({"indicator"}));
    ASSERT_TRUE(first.wait_log("Settings loaded:"));
    const std::string log = first.log();

    // The same program, with HOME and the rest of the first one's environment.
    const auto program = std::filesystem::read_symlink("/proc/" + std::to_string(first.pid()) + "/exe");
    const auto errors = home_.path() / "second.err";
    const auto second = test::run_command(
        {"timeout", "60", "sh", "-c", "exec \"$0\" 2>\"$1\"", program.string(), errors.string()});
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(second.output, "");
    EXPECT_EQ(test::read_file(errors), "Mirl is already running.\n");

    EXPECT_TRUE(first.log().starts_with(log)) << first.log();
    EXPECT_EQ(first.wait_exit(0ms), std::nullopt);
    EXPECT_EQ(first.hook().eval("indicator", "return (await window.mirl.invoke('get_settings')).shortcut"),
              "Shift+Alt+D");
    EXPECT_TRUE(std::filesystem::exists(support_dir() / ".lock"));

    // A crash leaves no stale lock behind.
    kill(first.pid(), SIGKILL);
    EXPECT_TRUE(first.wait_exit(10s));
    std::filesystem::remove(first.log_file());
  }
  test::MirlProcess next(home_.path());
  EXPECT_TRUE(next.wait_log("Settings loaded:")) << next.log();
  EXPECT_EQ(next.wait_exit(0ms), std::nullopt);
}

TEST_F(AppTest, TrayMenuShowsSettingsAndQuits) {
  onboarded();
  test::MirlProcess mirl(home_.path());
  ASSERT_TRUE(mirl.hook().wait_loaded({"indicator"}));
  ASSERT_EQ(Rig::tray({"wait", "10"}).status, 0);
  EXPECT_EQ(Rig::tray({"items"}).output, "Meeting Mode\nSettings\nQuit\n");

  ASSERT_EQ(Rig::tray({"click", "Settings"}).status, 0);
  ASSERT_TRUE(test::wait_until([&] { return mirl.window("settings")["visible"] == true; }));
  EXPECT_TRUE(test::wait_until([&] { return mirl.window("settings")["focused"] == true; }));

  // The close button only hides the window.
  test::XDisplay x;
  auto settings_window = x.find_window("Mirl Settings");
  ASSERT_TRUE(settings_window);
  x.close_window(*settings_window);
  ASSERT_TRUE(test::wait_until([&] { return mirl.window("settings")["visible"] == false; }));
  ASSERT_EQ(Rig::tray({"click", "Settings"}).status, 0);
  ASSERT_TRUE(test::wait_until([&] { return mirl.window("settings")["visible"] == true; }));

  const auto quit_at = std::chrono::steady_clock::now();
  ASSERT_EQ(Rig::tray({"click", "Quit"}).status, 0);
  EXPECT_EQ(mirl.wait_exit(10s), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - quit_at, 450ms);
}

TEST_F(AppTest, PageCallsAreAnsweredWithTheDocumentedTexts) {
  onboarded();
  test::MirlProcess mirl(home_.path());
  ASSERT_TRUE(mirl.hook().wait_loaded({"indicator"}));
  auto rejection = [&](const std::string& call) {
    return mirl.hook().eval("indicator", "try { await " + call + "; return 'resolved'; } catch (e) { return e; }");
  };
  EXPECT_EQ(rejection("window.mirl.invoke('Get_Settings')"), "Command Get_Settings not found");
  EXPECT_EQ(rejection("window.mirl.invoke('get_settings ')"), "Command get_settings  not found");
  EXPECT_EQ(rejection("window.mirl.invoke('delete_meeting', {})"),
            "invalid args `id` for command `delete_meeting`: command delete_meeting missing required key id");
  EXPECT_EQ(rejection("window.mirl.invoke('delete_meeting', {id: '5'})"),
            "invalid args `id` for command `delete_meeting`: invalid type: string \"5\", expected i64");
  EXPECT_EQ(rejection("window.mirl.invoke('delete_meeting', {id: 1.5})"),
            "invalid args `id` for command `delete_meeting`: invalid type: floating point `1.5`, expected i64");
  EXPECT_EQ(rejection("window.mirl.invoke('save_settings', {shortcut: 'Shift+Alt+D', language: 'en', "
                      "launch_at_login: true, analytics: true})"),
            "invalid args `launchAtLogin` for command `save_settings`: command save_settings missing required key "
            "launchAtLogin");
  const Json refused = rejection("window.mirl.invoke('plugin:window|set_title', {title: 'x'})");
  EXPECT_NE(refused.get<std::string>().find("not allowed"), std::string::npos) << refused;
  EXPECT_EQ(rejection("window.mirl.invoke('update_meeting_title', {id: 999, title: ' x '})"), "resolved");
  EXPECT_EQ(mirl.hook().eval("indicator", "return await window.mirl.invoke('list_meetings')"), Json::array());
}

// The shell's own commands from the real pages in their real windows, as the
// program's permission set decides (every case of the set: the unit test of
// the page permissions).
TEST_F(AppTest, ShellCommandsFromThePagesAreGrantedAsThePermissionSetSays) {
  // A first run: onboarding shows at start; the other pages load when the
  // tray first shows their windows.
  test::MirlProcess mirl(home_.path());
  ASSERT_TRUE(mirl.hook().wait_loaded({"onboarding", "indicator"}));
  ASSERT_EQ(Rig::tray({"wait", "10"}).status, 0);
  ASSERT_EQ(Rig::tray({"click", "Meeting Mode"}).status, 0);
  ASSERT_EQ(Rig::tray({"click", "Settings"}).status, 0);
  ASSERT_TRUE(mirl.wait_ready());
  const struct {
    const char* window;
    const char* call;
    bool granted;
  } cases[] = {
      {"indicator", "'plugin:event|listen', {event: 'x'}", true},
      {"onboarding", "'plugin:window|set_size', {width: 400, height: 300}", true},
      {"onboarding", "'plugin:window|hide'", true},
      {"settings", "'plugin:window|set_title', {title: 'x'}", false},
      {"settings", "'plugin:window|set_focus'", false},
      {"meeting", "'plugin:window|maximize'", false},
      {"meeting", "'plugin:window|set_always_on_top', {alwaysOnTop: true}", false},
      {"indicator", "'plugin:global-shortcut|register_all', {shortcuts: ['Shift+Alt+K']}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.window) + ": " + c.call);
    const Json answer = mirl.hook().eval(c.window, std::string("try { await window.mirl.invoke(") + c.call +
                                                       "); return 'granted'; } catch (e) { return e; }");
    if (c.granted) {
      EXPECT_EQ(answer, "granted");
    } else {
      EXPECT_NE(answer.get<std::string>().find("not allowed"), std::string::npos) << answer;
    }
  }
}

// The program ends with _exit, so whatever a run leaves on disk stays: two
// runs leave nothing in the temporary folder and share one tray icon file.
TEST_F(AppTest, RunsLeaveNothingInTheTemporaryFolderAndShareOneTrayIcon) {
  onboarded();
  test::TempDir tmp, runtime;
  const test::ScopedEnv tmp_env("TMPDIR", tmp.path().string());
  const test::ScopedEnv runtime_env("XDG_RUNTIME_DIR", runtime.path().string());
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    test::MirlProcess mirl(home_.path());
    ASSERT_TRUE(mirl.hook().wait_loaded({"indicator"}));
    ASSERT_EQ(Rig::tray({"wait", "10"}).status, 0);
    ASSERT_EQ(Rig::tray({"click", "Quit"}).status, 0);
    ASSERT_EQ(mirl.wait_exit(10s), 0);
  }
  const auto listing = [](const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
      names.push_back(std::filesystem::relative(e.path(), folder).string());
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  EXPECT_EQ(listing(tmp.path()), std::vector<std::string>{});
  // (The desktop's own libraries keep their things beside it, dconf for one.)
  EXPECT_EQ(listing(runtime.path() / "mirl"), std::vector<std::string>{"mirl-tray.png"});
}

// A runtime folder that is set but cannot be written (a `su` session keeps
// the other user's) does not keep the program from starting: the tray icon
// goes to the support folder, as without a runtime folder. (The tests run as
// root, whom no permission stops: a plain file stands where the folder is due.)
TEST_F(AppTest, AnUnwritableRuntimeFolderStillGivesATrayIcon) {
  onboarded();
  const auto not_a_folder = home_.path() / "runtime";
  test::write_file(not_a_folder, "");
  const test::ScopedEnv runtime_env("XDG_RUNTIME_DIR", not_a_folder.string());
  test::MirlProcess mirl(home_.path());
  ASSERT_EQ(Rig::tray({"wait", "20"}).status, 0) << mirl.log();
  const Json props = Json::parse(Rig::tray({"props"}).output);
  EXPECT_EQ(props["IconThemePath"], (support_dir() / "tray-icon").string());
  EXPECT_TRUE(std::filesystem::is_regular_file(support_dir() / "tray-icon" / "mirl-tray.png"));
  EXPECT_EQ(mirl.wait_exit(0ms), std::nullopt);
}

// The push-to-talk path with the user's own hands: the shortcut held on the
// keyboard while someone speaks into the microphone, then released.
class DictationAppTest : public AppTest {
 protected:
  void hold_shortcut(test::XDisplay& x, bool press) {
    const char* keys[] = {"Shift_L", "Alt_L", "d"};
    if (press) {
      for (const char* k : keys) x.key(k, true);
    } else {
      for (int i = 2; i >= 0; --i) x.key(keys[i], false);
    }
  }
};

TEST_F(DictationAppTest, HoldingTheShortcutTypesWhatWasSaid) {
  onboarded();
  place_model();
  test::MirlProcess mirl(home_.path());
  ASSERT_TRUE(mirl.hook().wait_loaded({"indicator"}));
  ASSERT_TRUE(mirl.wait_log("Whisper model ready in", 60s));

  const auto typed = home_.path() / "typed.txt";
  test::ChildProcess probe({MIRL_PROBE_WINDOW, typed.string()}, test::ChildProcess::Streams::kStdoutCaptured);
  ASSERT_EQ(probe.read_line(60s), "READY");

  auto wav = test::read_wav(test::speech_sample());
  wav.samples.resize(3 * 16000);
  const auto clip = home_.path() / "clip.wav";
  test::write_wav(clip, wav.samples, 16000);

  test::XDisplay x;
  const unsigned long focused = x.active_window();
  hold_shortcut(x, true);
  ASSERT_TRUE(test::wait_until(
      [&] { return mirl.hook().eval("indicator", "return document.body.className") == "recording"; }));
  rig_.play(clip, "mic_sink");
  hold_shortcut(x, false);

  ASSERT_TRUE(test::wait_until([&] { return !test::read_file(typed).empty(); }, 60s)) << mirl.log();
  EXPECT_TRUE(mirl.wait_log("[dictation] recording from Microphone @ 48000Hz"));
  EXPECT_EQ(x.active_window(), focused) << "the indicator must not take the focus";
  EXPECT_TRUE(test::wait_until(
      [&] { return mirl.hook().eval("indicator", "return document.body.className") == "idle"; }));
  // The recognised text, nothing more: the fixture model's words.
  EXPECT_TRUE(std::regex_match(test::read_file(typed), std::regex("[ -~]+"))) << test::read_file(typed);
}

TEST_F(DictationAppTest, QuitWhileRecordingEndsAtOnce) {
  onboarded();
  place_model();
  test::MirlProcess mirl(home_.path());
  ASSERT_TRUE(mirl.wait_log("Whisper model ready in", 60s));
  ASSERT_EQ(Rig::tray({"wait", "10"}).status, 0);
  test::XDisplay x;
  hold_shortcut(x, true);
  ASSERT_TRUE(mirl.wait_log("[dictation] recording from"));
  ASSERT_EQ(Rig::tray({"click", "Quit"}).status, 0);
  EXPECT_EQ(mirl.wait_exit(10s), 0);
  hold_shortcut(x, false);
}

// The indicator's four looks, compared with the committed pictures. Set
// MIRL_UPDATE_REFERENCES=1 to write new pictures after a deliberate change.
TEST_F(AppTest, IndicatorLooksAsDrawn) {
  onboarded();
  test::MirlProcess mirl(home_.path());
  ASSERT_TRUE(mirl.hook().wait_loaded({"indicator"}));
  test::XDisplay x;
  const auto capture = [&](const std::string& state, const std::string& events) {
    SCOPED_TRACE(state);
    mirl.hook().eval("indicator", events + "; return null;");
    ASSERT_TRUE(test::wait_until(
        [&] { return mirl.hook().eval("indicator", "return document.body.className") == state; }));
    // Let transitions end and the meter settle.
    std::this_thread::sleep_for(1500ms);
    mirl.hold_animations("indicator");
    EXPECT_LT(test::difference_from_reference(x.screenshot(200, 200, 100, 32), "indicator-" + state), 0.02);
  };
  // No model on disk: the page stays in its loading look.
  capture("loading", "");
  capture("idle", "window.mirl.__dispatch('model-load-error', 'InitError')");
  // A hover lifts the pill by half a point and lowers it again; no trace of
  // the lifted pill stays on the transparent window.
  x.move_pointer(250, 216);
  std::this_thread::sleep_for(700ms);
  x.move_pointer(0, 0);
  capture("idle", "");
  // Hidden and shown again, it comes back as it was; at rest its picture is
  // left alone (each renewal would be a resize for the page).
  const auto resizes = [&] { return mirl.hook().eval("indicator", "return window.resizes;"); };
  mirl.hook().eval("indicator",
                   "window.resizes = 0; addEventListener('resize', () => window.resizes++);"
                   "await mirl.window.hide(); await mirl.invoke('plugin:window|show'); return null;");
  capture("idle", "");
  const Json settled = resizes();
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(resizes(), settled);
  capture("recording", "window.mirl.__dispatch('recording-started', null)");
  capture("processing", "window.mirl.__dispatch('processing-started', null)");
}

}  // namespace
}  // namespace mirl

namespace mirl {
namespace {

// The shell draws the idle indicator's breathing dot over the page, where
// the page's own (hidden) dot sits, and only while the wordmark shows.
TEST_F(AppTest, TheShellBreathesTheIndicatorDotWhereThePageHasIt) {
  onboarded();
  test::MirlProcess mirl(home_.path());
  ASSERT_TRUE(mirl.hook().wait_loaded({"indicator"}));
  const auto dot = [&] { return mirl.window("indicator")["breathing_dot"]; };
  const auto page = [&](const std::string& expression) {
    return mirl.hook().eval("indicator", "return " + expression + ";");
  };
  const auto dispatch = [&](const std::string& event) {
    page("window.mirl.__dispatch('" + event + "', null), null");
  };
  // No model on disk: the page shows its loading look, without the dot.
  ASSERT_TRUE(test::wait_until([&] { return page("document.body.className") == "loading"; }));
  EXPECT_TRUE(test::wait_until([&] { return dot().is_null(); }));
  dispatch("model-load-error");
  ASSERT_TRUE(test::wait_until([&] { return !dot().is_null(); }));

  const Json place = dot();
  const Json own = page(
      "(() => { const r = document.querySelector('.status-dot').getBoundingClientRect();"
      " return {x: r.left + r.width / 2, y: r.top + r.height / 2, size: r.width,"
      " seen: getComputedStyle(document.querySelector('.status-dot')).visibility}; })()");
  // Its box on whole pixels, as the page's would be painted.
  EXPECT_NEAR(place["x"].get<double>(), own["x"].get<double>(), 0.5);
  EXPECT_NEAR(place["y"].get<double>(), own["y"].get<double>(), 0.5);
  EXPECT_EQ(place["size"], 5);
  for (const char* axis : {"x", "y"}) {
    const double edge = place[axis].get<double>() - 2.5;
    EXPECT_EQ(edge, std::round(edge)) << axis;
  }
  EXPECT_EQ(own["seen"], "hidden");

  // It breathes: over half a breath the pixels of the dot take many looks.
  // The page's picture is left alone meanwhile: each renewal of the
  // transparent view's picture would be a resize for the page. Counted from
  // the end of the page's change to its idle view, whose frames do renew it.
  ASSERT_TRUE(test::wait_until(
      [&] { return page("!document.getAnimations().some((a) => a instanceof CSSTransition)") == true; }));
  std::this_thread::sleep_for(300ms);  // its last frame reaches the window
  page("(window.resizes = 0, addEventListener('resize', () => window.resizes++), null)");
  test::XDisplay x;
  x.move_pointer(0, 0);
  const Json window = mirl.window("indicator");
  const int left = window["x"].get<int>() + static_cast<int>(place["x"].get<double>()) - 8;
  const int top = window["y"].get<int>() + static_cast<int>(place["y"].get<double>()) - 8;
  std::vector<std::vector<std::uint8_t>> looks;
  for (int i = 0; i < 30; ++i) {
    auto shot = x.screenshot(left, top, 16, 16).rgba;
    if (std::find(looks.begin(), looks.end(), shot) == looks.end()) looks.push_back(std::move(shot));
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_GE(looks.size(), 5u);
  EXPECT_EQ(page("window.resizes"), 0);

  // Gone while recording and processing, back once idle.
  dispatch("recording-started");
  EXPECT_TRUE(test::wait_until([&] { return dot().is_null(); }));
  dispatch("processing-started");
  dispatch("processing-complete");
  EXPECT_TRUE(test::wait_until([&] { return dot() == place; })) << dot() << " is not " << place;
}

// A meeting recorded through the pages' bridge in the running program.
TEST_F(AppTest, AMeetingIsRecordedListedAndSummarised) {
  onboarded();
  place_model();
  fixtures::write_llama_model(support_dir() / "Llama-3.2-1B-Instruct-Q4_K_M.gguf");
  test::MirlProcess mirl(home_.path());
  ASSERT_TRUE(mirl.hook().wait_loaded({"indicator"}));
  ASSERT_TRUE(mirl.wait_log("Whisper model ready in", 60s));
  const auto invoke = [&](const std::string& call) {
    return mirl.hook().eval("indicator", "try { return {ok: await window.mirl.invoke(" + call +
                                             ")}; } catch (e) { return {error: e}; }");
  };

  EXPECT_EQ(invoke("'toggle_meeting_capture'")["ok"], true);
  EXPECT_EQ(invoke("'get_meeting_status'")["ok"], true);
  auto wav = test::read_wav(test::speech_sample());
  wav.samples.resize(4 * 16000);
  const auto clip = home_.path() / "clip.wav";
  test::write_wav(clip, wav.samples, 16000);
  rig_.play(clip, "speakers");
  EXPECT_EQ(invoke("'toggle_meeting_capture'")["ok"], false);

  Json meetings;
  ASSERT_TRUE(test::wait_until(
      [&] {
        meetings = invoke("'list_meetings'")["ok"];
        return meetings.size() == 1 && !meetings[0]["ended_at"].is_null();
      },
      60s))
      << meetings;
  const Json m = meetings[0];
  EXPECT_FALSE(m["transcript"].get<std::string>().empty()) << m;
  const Json segments = invoke("'get_meeting_segments', {id: " + m["id"].dump() + "}")["ok"];
  ASSERT_FALSE(segments.empty());
  EXPECT_EQ(segments[0][0], "Participant");

  const Json summary = invoke("'generate_summary', {id: " + m["id"].dump() + "}");
  if (summary.contains("ok")) {
    EXPECT_EQ(summary["ok"]["status"], "done") << summary;
  } else {
    EXPECT_EQ(summary["error"], "Model produced empty output") << summary;
  }
  EXPECT_EQ(invoke("'delete_meeting', {id: " + m["id"].dump() + "}")["ok"], nullptr);
  EXPECT_EQ(invoke("'list_meetings'")["ok"], Json::array());
}

}  // namespace
}  // namespace mirl
