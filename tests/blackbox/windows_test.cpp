// The meeting and settings windows of the real program on the headless
// desktop: how they look, compared with committed pictures, a meeting
// recorded through the meeting window from the system audio, and a window
// that shows while its page cannot load.
//
// Set MIRL_UPDATE_REFERENCES=1 to write new pictures after a deliberate
// change of look.

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "fixtures/fixtures.h"
#include "meeting/db.h"
#include "support/mirl_process.h"
#include "support/rig.h"
#include "support/test_support.h"
#include "support/x11_tools.h"

namespace mirl {
namespace {

using namespace std::chrono_literals;
using test::Rig;

constexpr double kTolerance = 0.01;  // share of pixels that may differ

class WindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Dates on the pages are local dates; the pictures hold UTC ones.
    tz_ = std::make_unique<test::ScopedEnv>("TZ", "UTC");
    std::filesystem::create_directories(support_dir());
    test::write_file(support_dir() / ".onboarding_complete", "1");
    fixtures::write_whisper_model(support_dir() / "ggml-large-v3-turbo.bin");
    // With the summary model in place no download starts (and fails) at start.
    fixtures::write_llama_model(support_dir() / "Llama-3.2-1B-Instruct-Q4_K_M.gguf");
  }

  // The program at rest: only the indicator's page is loaded; the others
  // load when their window is first shown.
  std::unique_ptr<test::MirlProcess> start() {
    auto mirl = std::make_unique<test::MirlProcess>(home_.path());
    if (!mirl->hook().wait_loaded({"indicator"})) throw std::runtime_error("the indicator page did not load");
    return mirl;
  }

  std::filesystem::path support_dir() const { return home_.path() / ".local/share/Mirl"; }

  // Two finished meetings from an earlier day, the newer one summarised.
  void store_two_meetings() {
    auto db = db::MeetingDb::open(support_dir());
    ASSERT_TRUE(db) << db.error();
    const auto first = db->create_meeting("2026-03-02T12:00:00+00:00");
    ASSERT_TRUE(first);
    ASSERT_TRUE(db->append_chunk(*first, "You", "Let us go through the budget for the spring."));
    ASSERT_TRUE(db->finish_meeting(*first, "Budget review", "2026-03-02T12:00:29+00:00"));
    const auto second = db->create_meeting("2026-03-05T12:00:00+00:00");
    ASSERT_TRUE(second);
    ASSERT_TRUE(db->append_chunk(*second, "You", "Good morning, shall we start?"));
    ASSERT_TRUE(db->append_chunk(*second, "You", "The release moves to Friday."));
    ASSERT_TRUE(db->append_chunk(*second, "Participant", "Then the notes go out on Thursday."));
    ASSERT_TRUE(db->finish_meeting(*second, "Release planning <draft>", "2026-03-05T12:42:00+00:00"));
    ASSERT_TRUE(db->update_summary(*second, "The release moves to Friday; notes go out a day earlier.",
                                   "- Send the notes on Thursday\n- Tell support about Friday"));
  }

  // Shows the meeting window from the tray, as the user does.
  void open_meeting_window(test::MirlProcess& mirl) {
    ASSERT_EQ(Rig::tray({"wait", "10"}).status, 0);
    ASSERT_EQ(Rig::tray({"click", "Meeting Mode"}).status, 0);
    ASSERT_TRUE(test::wait_until([&] { return mirl.window("meeting")["visible"] == true; }));
    // The window appears once its page is there.
    const auto loaded = mirl.hook().loaded();
    ASSERT_NE(std::find(loaded.begin(), loaded.end(), "meeting"), loaded.end());
  }

  // The meeting window from the tray once it lists the two stored meetings.
  void open_meeting_list(test::MirlProcess& mirl) {
    open_meeting_window(mirl);
    ASSERT_TRUE(test::wait_until(
        [&] { return page(mirl, "document.querySelectorAll('.meeting-item').length") == 2; }, 60s));
  }
  // Opens the newer stored meeting and waits for its speaker blocks.
  void open_newer_meeting(test::MirlProcess& mirl) {
    click(mirl, ".meeting-item");
    ASSERT_TRUE(test::wait_until(
        [&] { return page(mirl, "document.querySelectorAll('#detailTranscript .speaker-block').length") == 2; }));
  }

  Json page(test::MirlProcess& mirl, const std::string& expression) {
    return mirl.hook().eval("meeting", "return " + expression + ";");
  }
  Json text(test::MirlProcess& mirl, const std::string& id) {
    return page(mirl, "document.getElementById('" + id + "').textContent");
  }
  void click(test::MirlProcess& mirl, const std::string& selector) {
    mirl.hook().eval("meeting", "document.querySelector('" + selector + "').click(); return null;");
  }

  // The window's own area once the page has come to rest.
  test::Image picture(test::MirlProcess& mirl, const std::string& label, const std::string& title) {
    test::XDisplay x;
    x.move_pointer(0, 0);  // no hover look anywhere
    std::this_thread::sleep_for(500ms);  // transitions end
    mirl.hold_animations(label);
    const auto window = x.find_window(title);
    if (!window) throw std::runtime_error("no window " + title);
    return x.screenshot_window(*window);
  }

  Rig rig_{"x", "wm", "dbus", "notify", "sni", "pulse"};
  test::TempDir home_;
  std::unique_ptr<test::ScopedEnv> tz_;
};

TEST_F(WindowsTest, MeetingWindowLooksAsDrawn) {
  store_two_meetings();
  auto started = start();
  test::MirlProcess& mirl = *started;
  ASSERT_NO_FATAL_FAILURE(open_meeting_list(mirl));
  EXPECT_LT(test::difference_from_reference(picture(mirl, "meeting", "Meeting Transcription"), "meeting-list"),
            kTolerance);

  ASSERT_NO_FATAL_FAILURE(open_newer_meeting(mirl));
  EXPECT_LT(test::difference_from_reference(picture(mirl, "meeting", "Meeting Transcription"), "meeting-detail"),
            kTolerance);

  // Recording: the live view with two speakers. The parts that move with the
  // clock (today's date, the timer) are set to fixed texts for the picture,
  // and the transcript to known chunks; a chunk of the running capture that
  // lands meanwhile spoils the take, which is then made again.
  click(mirl, "#btnBack");
  click(mirl, "#btnRecord");
  ASSERT_TRUE(test::wait_until([&] { return text(mirl, "statusText") == "recording"; }, 30s));
  const std::string staged =
      "document.getElementById('clearBtn').click();"
      "window.mirl.__dispatch('meeting-transcription', {text: 'Shall we start with the numbers?', speaker: 'You'});"
      "window.mirl.__dispatch('meeting-transcription', {text: 'Yes, they look good.', speaker: 'Participant'});"
      "document.getElementById('liveDate').textContent = 'Thursday 5 March 2026';"
      "document.getElementById('duration').textContent = '01:23';"
      "return null;";
  const auto transcript = [&] { return text(mirl, "transcriptContent"); };
  double difference = 1.0;
  for (int take = 0; take < 3; ++take) {
    mirl.hook().eval("meeting", staged);
    const Json before = transcript();
    const test::Image shot = picture(mirl, "meeting", "Meeting Transcription");
    if (transcript() != before || page(mirl, "document.querySelectorAll('#transcriptContent .speaker-block').length") != 2) continue;
    difference = test::difference_from_reference(shot, "meeting-live");
    break;
  }
  EXPECT_LT(difference, kTolerance);
  click(mirl, "#btnRecord");
  EXPECT_TRUE(test::wait_until([&] { return text(mirl, "statusText") == "ready"; }, 30s));
}

TEST_F(WindowsTest, SettingsWindowLooksAsDrawn) {
  auto started = start();
  test::MirlProcess& mirl = *started;
  ASSERT_EQ(Rig::tray({"wait", "10"}).status, 0);
  ASSERT_EQ(Rig::tray({"click", "Settings"}).status, 0);
  ASSERT_TRUE(test::wait_until([&] { return mirl.window("settings")["visible"] == true; }));
  // Loaded: the stored shortcut shows and every permission and model has its state.
  ASSERT_TRUE(test::wait_until(
      [&] {
        return mirl.hook().eval(
            "settings",
            "return document.getElementById('shortcutDisplay').children.length > 1 && "
            "[...document.querySelectorAll('.perm-badge, .model-status')].every(e => "
            "!['Checking…', 'Loading…'].includes(e.textContent))");
      },
      60s));
  EXPECT_LT(test::difference_from_reference(picture(mirl, "settings", "Mirl Settings"), "settings"), kTolerance);
}

// System audio played while the meeting window records becomes a stored
// meeting, listed with its end and opened with the participant's words.
TEST_F(WindowsTest, AMeetingRecordedFromTheSystemAudioIsListedAndOpened) {
  auto started = start();
  test::MirlProcess& mirl = *started;
  ASSERT_NO_FATAL_FAILURE(open_meeting_window(mirl));
  ASSERT_TRUE(test::wait_until([&] { return page(mirl, "document.getElementById('btnRecord').disabled") == false; }, 60s));
  click(mirl, "#btnRecord");
  ASSERT_TRUE(test::wait_until([&] { return text(mirl, "statusText") == "recording"; }, 30s));
  auto wav = test::read_wav(test::speech_sample());
  wav.samples.resize(4 * 16000);
  const auto clip = home_.path() / "clip.wav";
  test::write_wav(clip, wav.samples, 16000);
  rig_.play(clip, "speakers");
  click(mirl, "#btnRecord");
  ASSERT_TRUE(test::wait_until([&] { return text(mirl, "statusText") == "ready"; }, 30s));

  // The list reloads once the meeting is finished and titled.
  const std::string meta = "[...document.querySelectorAll('.meeting-item')].map(e => e.textContent)";
  ASSERT_TRUE(test::wait_until(
      [&] {
        const Json items = page(mirl, meta);
        return items.size() == 1 && items[0].get<std::string>().find("In progress") == std::string::npos;
      },
      60s))
      << page(mirl, meta);

  const Json stored = mirl.hook().eval("meeting", "return await window.mirl.invoke('list_meetings');");
  ASSERT_EQ(stored.size(), 1u);
  click(mirl, ".meeting-item");
  ASSERT_TRUE(test::wait_until([&] { return page(mirl, "document.getElementById('detailView').classList.contains('hidden')") == false; }));
  EXPECT_EQ(text(mirl, "detailTitle"), stored[0]["title"]);
  ASSERT_TRUE(test::wait_until(
      [&] { return page(mirl, "document.querySelectorAll('#detailTranscript .speaker-label').length") > 0; }));
  EXPECT_EQ(page(mirl, "document.querySelector('#detailTranscript .speaker-label').textContent"), "Participant");
  // The blocks hold the stored chunks, joined by blanks as the transcript is.
  const std::string words = stored[0]["transcript"].get<std::string>();
  EXPECT_EQ(page(mirl, "[...document.querySelectorAll('#detailTranscript .speaker-text')]"
                       ".map(e => e.textContent).join(' ')"),
            words.substr(0, words.find_last_not_of(' ') + 1));
}

// The program's web process, where every page runs.
std::optional<pid_t> web_process_of(pid_t program) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string stat = test::read_file(entry.path() / "stat");
    // "pid (name) state ppid ...", the name cut to 15 characters.
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 > stat.size()) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == program && stat.substr(open + 1, close - open - 1) == "WebKitWebProces") {
      return static_cast<pid_t>(std::stol(entry.path().filename().string()));
    }
  }
  return std::nullopt;
}

// "Settings" from the tray shows its window even when the page never loads
// (here the web process is stuck): within a few seconds, with the log saying
// why, and the page comes into it once the web process runs again.
TEST_F(WindowsTest, TheSettingsWindowShowsEvenWhileItsPageCannotLoad) {
  auto started = start();
  test::MirlProcess& mirl = *started;
  ASSERT_EQ(Rig::tray({"wait", "10"}).status, 0);
  const auto web = web_process_of(mirl.pid());
  ASSERT_TRUE(web);
  ASSERT_EQ(kill(*web, SIGSTOP), 0);
  ASSERT_EQ(Rig::tray({"click", "Settings"}).status, 0);
  test::XDisplay x;
  const bool shown = test::wait_until([&] { return x.find_window("Mirl Settings").has_value(); }, 10s);
  const std::string log = mirl.log();
  kill(*web, SIGCONT);
  EXPECT_TRUE(shown);
  EXPECT_NE(log.find("Page settings.html of window `settings` has not finished loading after 3 s; showing the "
                     "window anyway"),
            std::string::npos)
      << log;
  EXPECT_TRUE(mirl.hook().wait_loaded({"settings"}));
  EXPECT_EQ(mirl.window("settings")["visible"], true);
}

// An export as the user makes it: a real click (the clipboard wants one),
// the text on the X clipboard, and the confirmation as a dialog of the
// meeting window that Return closes.
TEST_F(WindowsTest, AnExportReachesTheClipboardAndIsConfirmed) {
  store_two_meetings();
  auto started = start();
  test::MirlProcess& mirl = *started;
  ASSERT_NO_FATAL_FAILURE(open_meeting_list(mirl));
  ASSERT_NO_FATAL_FAILURE(open_newer_meeting(mirl));
  const Json at = page(mirl, "(() => { const r = document.getElementById('btnExportMd').getBoundingClientRect(); "
                             "return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)]; })()");

  test::XDisplay x;
  const auto window = x.find_window("Meeting Transcription");
  ASSERT_TRUE(window);
  x.click(*window, at[0].get<int>(), at[1].get<int>());
  const std::string markdown =
      "# Release planning <draft>\n\n**Date:** Thu, 5 Mar 2026\n\n"
      "Good morning, shall we start? The release moves to Friday. Then the notes go out on Thursday. \n";
  const auto clipboard = [] { return test::run_command({"xclip", "-o", "-selection", "clipboard"}).output; };
  EXPECT_TRUE(test::wait_until([&] { return clipboard() == markdown; })) << clipboard();

  std::optional<unsigned long> dialog;
  ASSERT_TRUE(test::wait_until([&] { return (dialog = x.find_transient_for(*window)).has_value(); }));
  EXPECT_EQ(x.title(*dialog), "Mirl");
  // The page waits on the confirmation: its scripts run again once it is closed.
  ASSERT_TRUE(test::wait_until([&] { return x.active_window() == *dialog; }));
  x.key("Return", true);
  x.key("Return", false);
  EXPECT_TRUE(test::wait_until([&] { return !x.find_transient_for(*window); }));
  EXPECT_EQ(text(mirl, "detailTitle"), "Release planning <draft>");
}

}  // namespace
}  // namespace mirl
