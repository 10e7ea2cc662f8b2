// The settings window of the real program on the headless desktop, driven
// with the X keyboard and mouse as a person drives it: the shortcut recorder
// with Super and the other modifiers (the web view reports them differently
// from other browsers), a recorded Super shortcut that then starts a
// dictation, the recorder's status that leaves the field in place, the
// permission rows' "Open Settings" without the desktop's settings programs,
// and the permission poll that stops while the window is hidden.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "fixtures/fixtures.h"
#include "support/mirl_process.h"
#include "support/rig.h"
#include "support/test_support.h"
#include "support/x11_tools.h"

namespace mirl {
namespace {

using namespace std::chrono_literals;
using test::Rig;

const Json kNoStatus = Json::array({"", "shortcut-status"});
const Json kValid = Json::array({"✓ valid", "shortcut-status ok"});
const Json kReserved = Json::array({"Reserved by the system", "shortcut-status err"});

class SettingsWindowTest : public ::testing::Test {
 protected:
  SettingsWindowTest() {
    std::filesystem::create_directories(support_dir());
    test::write_file(support_dir() / ".onboarding_complete", "1");
  }

  // Both models in place: the speech model loads, and no download starts
  // (and fails) at start.
  void place_models() {
    fixtures::write_whisper_model(support_dir() / "ggml-large-v3-turbo.bin");
    fixtures::write_llama_model(support_dir() / "Llama-3.2-1B-Instruct-Q4_K_M.gguf");
  }

  std::filesystem::path support_dir() const { return home_.path() / ".local/share/Mirl"; }

  // The program with the settings window shown from the tray, focused and
  // loaded (the stored shortcut shows).
  std::unique_ptr<test::MirlProcess> start_with_settings_shown() {
    auto mirl = std::make_unique<test::MirlProcess>(home_.path());
    if (!mirl->hook().wait_loaded({"indicator"})) throw std::runtime_error("indicator page not loaded");
    if (Rig::tray({"wait", "10"}).status != 0 || Rig::tray({"click", "Settings"}).status != 0) {
      throw std::runtime_error("no tray menu");
    }
    if (!mirl->hook().wait_loaded({"settings"})) throw std::runtime_error("settings page not loaded");
    const bool shown = test::wait_until([&] {
      return mirl->window("settings")["focused"] == true &&
             page(*mirl, "document.querySelectorAll('#shortcutDisplay .key').length > 0") == true;
    });
    if (!shown) throw std::runtime_error("settings window not shown");
    window_ = x_.find_window("Mirl Settings");
    if (!window_) throw std::runtime_error("no settings window on the display");
    return mirl;
  }

  static Json page(test::MirlProcess& mirl, const std::string& expression) {
    return mirl.hook().eval("settings", "return " + expression + ";");
  }

  // A real click in the middle of an element of the settings page.
  void click(test::MirlProcess& mirl, const std::string& selector) {
    const Json at = page(mirl, "(() => { const el = document.querySelector('" + selector +
                                   "'); el.scrollIntoView({block: 'center'}); const r = el.getBoundingClientRect(); "
                                   "return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)]; })()");
    x_.click(*window_, at[0].get<int>(), at[1].get<int>());
  }

  // Presses the keys in order and lets go of them the other way round.
  void press(const std::vector<std::string>& keys) {
    for (const auto& key : keys) x_.key(key, true);
    for (auto key = keys.rbegin(); key != keys.rend(); ++key) x_.key(*key, false);
  }

  static bool recording(test::MirlProcess& mirl) {
    return page(mirl, "document.getElementById('shortcutDisplay').classList.contains('recording')") == true;
  }
  static Json badges(test::MirlProcess& mirl) {
    return page(mirl, "[...document.querySelectorAll('#shortcutDisplay .key')].map(k => k.textContent)");
  }
  static Json status(test::MirlProcess& mirl) {
    return page(mirl, "[document.getElementById('shortcutStatus').textContent, "
                      "document.getElementById('shortcutStatus').className]");
  }

  // Starts a capture with a click on the shortcut field.
  void start_capture(test::MirlProcess& mirl) {
    click(mirl, "#shortcutDisplay");
    ASSERT_TRUE(test::wait_until([&] { return recording(mirl); }));
  }

  // Records a combination through the field: what it shows once the
  // capture has ended and any validation has been answered.
  std::pair<Json, Json> record(test::MirlProcess& mirl, const std::vector<std::string>& keys) {
    start_capture(mirl);
    if (HasFatalFailure()) return {};
    press(keys);
    const bool settled = test::wait_until([&] {
      return !recording(mirl) && status(mirl)[0] != "checking…";
    });
    EXPECT_TRUE(settled) << "still capturing or checking after the keys";
    return {badges(mirl), status(mirl)};
  }

  Rig rig_{"x", "wm", "dbus", "notify", "sni", "pulse"};
  test::TempDir home_;
  test::XDisplay x_;
  std::optional<unsigned long> window_;
};

TEST_F(SettingsWindowTest, TheRecorderTakesSuperAndTheRecordedShortcutStartsADictation) {
  place_models();
  auto started = start_with_settings_shown();
  test::MirlProcess& mirl = *started;
  ASSERT_TRUE(mirl.wait_log("Whisper model ready in", 60s)) << mirl.log();

  struct Case {
    std::vector<std::string> keys;
    Json badges;
    Json status;
  };
  const Case cases[] = {
      {{"Super_L", "Up"}, Json::array({"Super", "Up"}), kValid},
      // Turned away before the core is asked; the pending Super+Up stays.
      {{"Super_L", "Shift_L", "5"}, Json::array({"Super", "Up"}), kReserved},
      {{"Shift_L", "Super_R", "5"}, Json::array({"Super", "Up"}), kReserved},
      {{"Control_L", "Alt_L", "k"}, Json::array({"Alt", "Ctrl", "K"}), kValid},
      // Alt after Shift is the layout's Meta key: still Alt.
      {{"Shift_L", "Alt_L", "k"}, Json::array({"Alt", "⇧", "K"}), kValid},
      {{"Alt_L", "Super_R", "k"}, Json::array({"Super", "Alt", "K"}), kValid},
  };
  for (const Case& c : cases) {
    std::ostringstream name;
    for (const auto& key : c.keys) name << key << ' ';
    SCOPED_TRACE(name.str());
    const auto [shown, said] = record(mirl, c.keys);
    EXPECT_EQ(shown, c.badges);
    EXPECT_EQ(said, c.status);
  }

  // Shift, then Alt, held: every look of the field on the way shows Alt and
  // Shift, and Super never.
  ASSERT_NO_FATAL_FAILURE(start_capture(mirl));
  mirl.hook().eval("settings",
                   "window.__looks = [];"
                   "const display = document.getElementById('shortcutDisplay');"
                   "window.__watch = new MutationObserver(() => window.__looks.push("
                   "  [...display.querySelectorAll('.key')].map(k => k.textContent)));"
                   "window.__watch.observe(display, {childList: true});"
                   "return null;");
  x_.key("Shift_L", true);
  x_.key("Alt_L", true);
  EXPECT_TRUE(test::wait_until([&] { return badges(mirl) == Json::array({"Alt", "⇧"}); })) << badges(mirl);
  x_.key("Alt_L", false);
  x_.key("Shift_L", false);
  EXPECT_TRUE(test::wait_until([&] { return badges(mirl) == Json::array(); })) << badges(mirl);
  const Json looks = mirl.hook().eval("settings", "window.__watch.disconnect(); return window.__looks;");
  for (const Json& look : looks) EXPECT_EQ(std::find(look.begin(), look.end(), "Super"), look.end()) << looks;
  EXPECT_TRUE(recording(mirl));
  x_.key("Escape", true);
  x_.key("Escape", false);
  ASSERT_TRUE(test::wait_until([&] { return !recording(mirl); }));

  // Super+Up saved through the page becomes the push-to-talk shortcut.
  const auto [shown, said] = record(mirl, {"Super_L", "Up"});
  ASSERT_EQ(shown, Json::array({"Super", "Up"}));
  ASSERT_EQ(said, kValid);
  click(mirl, "#saveBtn");
  ASSERT_TRUE(test::wait_until([&] { return page(mirl, "document.getElementById('statusMsg').textContent") == "Saved."; }))
      << page(mirl, "document.getElementById('statusMsg').textContent");
  EXPECT_NE(test::read_file(support_dir() / "settings.json").find(R"("shortcut": "Super+Up")"), std::string::npos);
  EXPECT_TRUE(mirl.wait_log("Shortcut changed: Shift+Alt+D → Super+Up"));

  const auto indicator = [&] { return mirl.hook().eval("indicator", "return document.body.className"); };
  x_.key("Super_L", true);
  x_.key("Up", true);
  EXPECT_TRUE(test::wait_until([&] { return indicator() == "recording"; })) << indicator();
  EXPECT_TRUE(mirl.wait_log("[dictation] recording from")) << mirl.log();
  x_.key("Up", false);
  x_.key("Super_L", false);
  // The microphone heard silence: nothing to type, back at rest.
  EXPECT_TRUE(test::wait_until([&] { return indicator() == "idle"; }, 30s)) << indicator();
}

// The recorder's status line in the program's own web view at the window's
// real size: "Reserved by the system" shows whole on one line, and the field
// and its label stay where and as large as they were, so the next click where
// the field was starts a capture again.
TEST_F(SettingsWindowTest, AReservedCombinationSaysSoInFullAndTheFieldStaysPut) {
  auto started = start_with_settings_shown();
  test::MirlProcess& mirl = *started;
  // Where the field and its label are ([x, y, width, height]), and what the
  // status line shows: its text, the lines it takes and whether all of it is
  // inside the line's box.
  const std::string layout = R"(
    const box = (el) => { const r = el.getBoundingClientRect(); return [r.x, r.y, r.width, r.height]; };
    const status = document.getElementById('shortcutStatus');
    const text = document.createRange();
    text.selectNodeContents(status);
    const line = status.getBoundingClientRect();
    const inked = text.getBoundingClientRect();
    return {
      field: box(document.getElementById('shortcutDisplay')),
      label: box(document.querySelector('.recorder-row .row-label')),
      status: {
        text: status.textContent,
        lines: text.getClientRects().length,
        whole: status.scrollWidth <= status.clientWidth && inked.left >= line.left && inked.right <= line.right,
      },
    };)";
  const Json idle = mirl.hook().eval("settings", layout);

  const auto [shown, said] = record(mirl, {"Super_L", "Shift_L", "5"});
  ASSERT_EQ(said, kReserved);
  const Json reserved = mirl.hook().eval("settings", layout);
  const Json& status = reserved["status"];
  EXPECT_EQ(status["text"], "Reserved by the system");
  EXPECT_EQ(status["lines"], 1) << "on one line";
  EXPECT_EQ(status["whole"], true) << "not cut short";
  EXPECT_EQ(reserved["field"], idle["field"]);
  EXPECT_EQ(reserved["label"], idle["label"]);

  const Json& field = idle["field"];
  x_.click(*window_, static_cast<int>(std::lround(field[0].get<double>() + field[2].get<double>() / 2)),
           static_cast<int>(std::lround(field[1].get<double>() + field[3].get<double>() / 2)));
  EXPECT_TRUE(test::wait_until([&] { return recording(mirl); }));
}

// PATH without the directories that hold the desktop's settings programs,
// so none of them can be started, whatever this machine has installed.
std::string path_without_settings_programs() {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "");
  std::string dir, kept;
  while (std::getline(dirs, dir, ':')) {
    if (std::filesystem::exists(std::filesystem::path(dir) / "pavucontrol") ||
        std::filesystem::exists(std::filesystem::path(dir) / "gnome-control-center")) {
      continue;
    }
    kept += (kept.empty() ? "" : ":") + dir;
  }
  return kept;
}

TEST_F(SettingsWindowTest, OpenSettingsWithoutTheSettingsProgramsSaysWhy) {
  const test::ScopedEnv path("PATH", path_without_settings_programs());auto started = start_with_settings_shown();
  test::MirlProcess& mirl = *started;
  const auto footer = [&] {
    return page(mirl, "[document.getElementById('statusMsg').textContent, "
                      "document.getElementById('statusMsg').className]");
  };
  for (const char* permission : {"microphone", "accessibility"}) {
    SCOPED_TRACE(permission);
    mirl.hook().eval("settings", "document.getElementById('statusMsg').textContent = ''; return null;");click(mirl, std::string("[data-permission=\"") + permission + "\"]");
    EXPECT_TRUE(test::wait_until([&] {
      return footer() == Json::array({"Could not open the settings: No such file or directory", "status-msg error"});
    })) << footer();
  }
}

// No sound server at all: the two audio rows say so, instead of asking for a
// permission that cannot be granted, and the text fits its row. A press of
// the shortcut and the meeting page's Record say so too, and the log; none of
// them points at a permission.
TEST_F(SettingsWindowTest, WithoutASoundServerTheRowsThePressAndTheMeetingSaySo) {
  place_models();
  const test::TempDir nowhere;
  const test::ScopedEnv no_server("PULSE_SERVER", "unix:" + (nowhere.path() / "native").string());
  auto started = start_with_settings_shown();
  test::MirlProcess& mirl = *started;
  const auto badge = [&](const char* id) {
    return page(mirl, std::string("[document.getElementById('") + id + "').textContent, document.getElementById('" + id +
                          "').className]");
  };
  const Json missing = Json::array({"No sound server", "perm-badge denied"});
  EXPECT_TRUE(test::wait_until([&] { return badge("permMicStatus") == missing; })) << badge("permMicStatus");
  EXPECT_EQ(badge("permScrStatus"), missing);
  EXPECT_EQ(badge("permAccStatus"), Json::array({"Granted", "perm-badge granted"}));
  // Badge and button side by side, both inside the window.
  const Json row = page(mirl, "(() => { const b = document.getElementById('permMicStatus').getBoundingClientRect();"
                              "const o = document.querySelector('[data-permission=\"microphone\"]').getBoundingClientRect();"
                              "return [b.right <= o.left, o.right <= window.innerWidth, b.top < o.bottom && o.top < b.bottom]; })()");
  EXPECT_EQ(row, Json::array({true, true, true}));

  ASSERT_TRUE(mirl.wait_log("Whisper model ready in", 60s)) << mirl.log();
  const auto notifications = [&] { return test::read_file(rig_.dir() / "notifications.jsonl"); };
  press({"Shift_L", "Alt_L", "d"});
  EXPECT_TRUE(test::wait_until([&] {
    return notifications().find("Mirl cannot record: no sound server answers. Start PulseAudio or PipeWire, then "
                                "press the shortcut again.") != std::string::npos;
  })) << notifications();
  EXPECT_TRUE(mirl.wait_log("[dictation] no sound server answers (No input device available)")) << mirl.log();

  ASSERT_EQ(Rig::tray({"click", "Meeting Mode"}).status, 0);
  ASSERT_TRUE(test::wait_until([&] { return mirl.window("meeting")["visible"] == true; }));
  const auto meeting_window = x_.find_window("Meeting Transcription");
  ASSERT_TRUE(meeting_window);
  const auto meeting = [&](const std::string& expression) {
    return mirl.hook().eval("meeting", "return " + expression + ";");
  };
  ASSERT_TRUE(test::wait_until([&] { return meeting("!document.getElementById('btnRecord').disabled") == true; }));
  const Json at = meeting("(() => { const r = document.getElementById('btnRecord').getBoundingClientRect(); "
                          "return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)]; })()");
  x_.click(*meeting_window, at[0].get<int>(), at[1].get<int>());
  const std::string no_meeting =
      "Mirl cannot record the meeting: no sound server answers. Start PulseAudio or PipeWire, then try again.";
  EXPECT_TRUE(test::wait_until([&] {
    return meeting("document.getElementById('errorBanner').textContent") == no_meeting;
  })) << meeting("document.getElementById('errorBanner').textContent");
  EXPECT_EQ(meeting("document.getElementById('permBanner').classList.contains('visible')"), false);
  EXPECT_TRUE(mirl.wait_log("[meeting] no sound server answers")) << mirl.log();
  const std::string log = mirl.log();
  EXPECT_EQ(log.find("screen recording not granted"), std::string::npos) << log;
  EXPECT_EQ(notifications().find("grant it"), std::string::npos) << notifications();
}

// Connections the sound server has taken since `before` (a client index it
// gave out earlier), the pactl call that asks left out. The server numbers
// its clients in order, and every permission check of the settings page
// connects once.
int sound_clients_since(const Rig& rig, int& before) {
  std::istringstream clients(rig.pactl({"list", "short", "clients"}));
  int newest = before;
  for (std::string line; std::getline(clients, line);) newest = std::max(newest, std::stoi(line));
  const int taken = before < 0 ? 0 : newest - before - 1;
  before = newest;
  return taken;
}

TEST_F(SettingsWindowTest, TheHiddenWindowChecksNoPermissionsAndChecksAgainWhenShown) {
  place_models();
  auto started = start_with_settings_shown();
  test::MirlProcess& mirl = *started;
  int newest = -1;
  sound_clients_since(rig_, newest);
  std::this_thread::sleep_for(5s);
  EXPECT_GE(sound_clients_since(rig_, newest), 2) << "a shown window checks every 2 s";

  // The close button hides the window; WebKit then tells its page.
  x_.close_window(*window_);
  ASSERT_TRUE(test::wait_until([&] { return mirl.window("settings")["visible"] == false; }));
  ASSERT_TRUE(test::wait_until([&] { return page(mirl, "document.hidden") == true; }));
  sound_clients_since(rig_, newest);
  std::this_thread::sleep_for(7s);
  EXPECT_EQ(sound_clients_since(rig_, newest), 0);

  ASSERT_EQ(Rig::tray({"click", "Settings"}).status, 0);
  ASSERT_TRUE(test::wait_until([&] { return page(mirl, "document.hidden") == false; }));
  std::this_thread::sleep_for(5s);
  EXPECT_GE(sound_clients_since(rig_, newest), 2);
}

}  // namespace
}  // namespace mirl
