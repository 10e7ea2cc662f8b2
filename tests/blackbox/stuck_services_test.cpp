// The real program with one desktop service stuck at a time: a notification
// service that takes calls and never answers, a sound server that is stopped,
// a meeting store whose file another program holds a write lock on. While
// each is stuck the main loop goes on answering (a script run in a page
// through the test hook, which the main loop serves), and once it is free
// again the program works as before.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/fixtures.h"
#include "meeting/db.h"
#include "support/mirl_process.h"
#include "support/rig.h"
#include "support/test_support.h"
#include "support/x11_tools.h"

namespace mirl {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long the main loop may take to run a page script while a service is
// stuck. A free loop answers in a few milliseconds; a blocked one took 5 s
// (the store) to 60 s (the sound server). Generous for a busy machine.
constexpr auto kAnswerBound = 200ms;

enum class Service { kNotifications, kSoundServer, kStore };

struct StuckCase {
  Service service;
  const char* name;
};

void PrintTo(const StuckCase& c, std::ostream* out) { *out << c.name; }

class StuckServiceTest : public ::testing::TestWithParam<StuckCase> {
 protected:
  StuckServiceTest() {
    using Components = std::initializer_list<std::string>;
    switch (GetParam().service) {
      // Without a system-audio source a meeting start is refused with a notification.
      case Service::kNotifications:
        rig_.emplace(Components{"x", "wm", "dbus", "notify-stuck", "sni", "pulse-nosink"});
        break;
      // PulseAudio first: the rig's first server is the one the test stops.
      case Service::kSoundServer: rig_.emplace(Components{"pulse", "x", "wm", "dbus", "notify", "sni"}); break;
      case Service::kStore: rig_.emplace(Components{"x", "wm", "dbus", "notify", "sni", "pulse"}); break;
    }
    x_.emplace();
    std::filesystem::create_directories(support_dir());
    test::write_file(support_dir() / ".onboarding_complete", "1");
    fixtures::write_whisper_model(support_dir() / "ggml-large-v3-turbo.bin");
    fixtures::write_llama_model(support_dir() / "Llama-3.2-1B-Instruct-Q4_K_M.gguf");
  }

  std::filesystem::path support_dir() const { return home_.path() / ".local/share/Mirl"; }

  static Json page(test::MirlProcess& mirl, const std::string& script) { return mirl.hook().eval("indicator", script); }

  // Makes page calls a moment later, once this script has answered, and
  // does not wait for them: a main loop that a call blocks shows in the
  // answer times measured next. `settled(name)` then tells their outcome:
  // "pending", the answer, or "error: " and the error text.
  static void fire(test::MirlProcess& mirl, const std::vector<std::pair<std::string, Json>>& calls) {
    for (const auto& [name, args] : calls) {
      page(mirl, "window.__calls = window.__calls || {}; window.__calls['" + name + "'] = 'pending';"
                 "setTimeout(() => window.mirl.invoke('" + name + "', " + args.dump() + ").then("
                 "  (v) => { window.__calls['" + name + "'] = v; },"
                 "  (e) => { window.__calls['" + name + "'] = 'error: ' + e; }), 100);"
                 "return null;");
    }
  }
  static Json settled(test::MirlProcess& mirl, const std::string& name) {
    return page(mirl, "return window.__calls['" + name + "'];");
  }

  // The time the main loop takes to run a trivial page script.
  static Clock::duration answer_time(test::MirlProcess& mirl) {
    const auto start = Clock::now();
    try {
      mirl.hook().request(Json{{"op", "eval"}, {"window", "indicator"}, {"script", "return 1;"}}, 10s);
    } catch (const std::runtime_error&) {
      // No answer within 10 s: counted as that long.
    }
    return Clock::now() - start;
  }

  // Ten answer times over a second and a half.
  static std::vector<Clock::duration> answer_times(test::MirlProcess& mirl) {
    std::vector<Clock::duration> times;
    for (int i = 0; i < 10; ++i) {
      times.push_back(answer_time(mirl));
      std::this_thread::sleep_for(150ms);
    }
    return times;
  }

  // Waits until the program is at rest after its start (the indicator has
  // repainted for the loaded model): five quick answers in a row.
  static bool at_rest(test::MirlProcess& mirl) {
    int quick = 0;
    return test::wait_until([&] {
      quick = answer_time(mirl) < 50ms ? quick + 1 : 0;
      std::this_thread::sleep_for(50ms);
      return quick == 5;
    }, 30s);
  }

  static std::string milliseconds(const std::vector<Clock::duration>& times) {
    std::string shown;
    for (const auto t : times) shown += std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(t).count()) + " ";
    return shown;
  }

  std::optional<test::Rig> rig_;
  test::TempDir home_;
  std::optional<test::XDisplay> x_;  // on the rig's display
};

std::size_t lines_in(const std::filesystem::path& file) {
  const std::string text = test::read_file(file);
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST_P(StuckServiceTest, TheMainLoopAnswersWhileTheServiceIsStuckAndTheProgramWorksAfterwards) {
  const Service service = GetParam().service;
  std::optional<std::int64_t> meeting;
  if (service == Service::kStore) {
    auto store = db::MeetingDb::open(support_dir());
    ASSERT_TRUE(store) << store.error();
    meeting = *store->create_meeting("2026-03-03T11:00:00+00:00");
    ASSERT_TRUE(store->finish_meeting(*meeting, "Planning", "2026-03-03T11:30:00+00:00"));
  }
  test::MirlProcess mirl(home_.path());
  ASSERT_TRUE(mirl.hook().wait_loaded({"indicator"}));
  ASSERT_TRUE(mirl.wait_log("Whisper model ready in", 60s)) << mirl.log();
  ASSERT_TRUE(at_rest(mirl));
  const auto notifications = rig_->dir() / "notifications.jsonl";
  const std::size_t shown_before = lines_in(notifications);
  const char* const press[] = {"Shift_L", "Alt_L", "d"};
  const auto press_outcomes = [&] {
    const std::string log = mirl.log();
    return occurrences(log, "[dictation] recording from") + occurrences(log, "[dictation] No input device available");
  };

  // Stuck, and a call that has to wait for it on its way.
  std::optional<test::StoppedProcess> stopped;
  std::optional<test::WriteLock> locked;
  std::string waiting;  // a call that stays pending while the service is stuck
  switch (service) {
    case Service::kNotifications:
      fire(mirl, {{"toggle_meeting_capture", Json::object()}});
      ASSERT_TRUE(test::wait_until([&] { return lines_in(notifications) == shown_before + 1; })) << mirl.log();
      break;
    case Service::kSoundServer:
      stopped.emplace(rig_->first_server());
      fire(mirl, {{"check_permissions", Json::object()}, {"request_microphone", Json::object()}});
      for (const char* key : press) x_->key(key, true);
      waiting = "check_permissions";
      break;
    case Service::kStore:
      locked.emplace(support_dir() / db::kFileName);
      fire(mirl, {{"update_meeting_title", {{"id", *meeting}, {"title", "Renamed"}}}, {"list_meetings", Json::object()}});
      waiting = "update_meeting_title";
      break;
  }

  const auto times = answer_times(mirl);
  if (!waiting.empty()) {
    EXPECT_EQ(settled(mirl, waiting), "pending") << "the service was not stuck throughout";
  }
  const std::string shown = milliseconds(times);
  std::printf("[ %s stuck ] main loop answered in (ms): %s\n", GetParam().name, shown.c_str());
  RecordProperty("answer_times_ms", shown);
  EXPECT_LT(*std::max_element(times.begin(), times.end()), kAnswerBound) << shown;

  // Free again: what waited goes through, and the program works.
  switch (service) {
    case Service::kNotifications: {
      EXPECT_TRUE(test::wait_until([&] { return settled(mirl, "toggle_meeting_capture") == false; }))
          << settled(mirl, "toggle_meeting_capture");
      // One more refusal, one more message: the refusal does not wait for
      // the service, and the message follows once the earlier call, which
      // the service never answers, is given up (D-Bus's 25 s).
      fire(mirl, {{"toggle_meeting_capture", Json::object()}});
      EXPECT_TRUE(test::wait_until([&] { return settled(mirl, "toggle_meeting_capture") == false; }));
      EXPECT_TRUE(test::wait_until([&] { return lines_in(notifications) == shown_before + 2; }, 40s))
          << test::read_file(notifications);
      break;
    }
    case Service::kSoundServer: {
      for (auto key = std::rbegin(press); key != std::rend(press); ++key) x_->key(*key, false);
      stopped->resume();
      ASSERT_TRUE(test::wait_until([&] { return settled(mirl, "check_permissions") != "pending"; }, 15s));
      ASSERT_TRUE(test::wait_until([&] { return settled(mirl, "request_microphone") != "pending"; }, 15s));
      fire(mirl, {{"check_permissions", Json::object()}});
      EXPECT_TRUE(test::wait_until([&] { return settled(mirl, "check_permissions").is_object(); }, 15s));
      EXPECT_EQ(settled(mirl, "check_permissions")["sound_server"], true) << settled(mirl, "check_permissions");
      // The press made while the server was stopped has been handled (it
      // recorded, or found no microphone); the next one records.
      ASSERT_TRUE(test::wait_until([&] { return press_outcomes() == 1; }, 15s)) << mirl.log();
      const auto indicator = [&] { return page(mirl, "return document.body.className;"); };
      ASSERT_TRUE(test::wait_until([&] { return indicator() == "idle"; }, 30s)) << indicator();
      const std::size_t recorded = occurrences(mirl.log(), "[dictation] recording from");
      for (const char* key : press) x_->key(key, true);
      EXPECT_TRUE(test::wait_until([&] { return occurrences(mirl.log(), "[dictation] recording from") > recorded; }))
          << mirl.log();
      for (auto key = std::rbegin(press); key != std::rend(press); ++key) x_->key(*key, false);
      break;
    }
    case Service::kStore: {
      locked->release();
      ASSERT_TRUE(test::wait_until([&] { return settled(mirl, "list_meetings") != "pending"; }));
      EXPECT_EQ(settled(mirl, "update_meeting_title"), nullptr);
      // Asked after the rename, the list answers after it, and shows it.
      const Json listed = settled(mirl, "list_meetings");
      ASSERT_TRUE(listed.is_array() && listed.size() == 1) << listed;
      EXPECT_EQ(listed[0]["title"], "Renamed");
      break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Services, StuckServiceTest,
                         ::testing::Values(StuckCase{Service::kNotifications, "Notifications"},
                                           StuckCase{Service::kSoundServer, "SoundServer"},
                                           StuckCase{Service::kStore, "Store"}),
                         [](const ::testing::TestParamInfo<StuckCase>& c) { return std::string(c.param.name); });

}  // namespace
}  // namespace mirl
