// Meetings in the real program across its start and its end: a meeting left
// without an end by a program that was killed is closed at the next start,
// and a program ended in order (Quit, logout, the X server gone) while a
// meeting records keeps its last words, and keeps the edits still waiting
// for the store.

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include "fixtures/fixtures.h"
#include "meeting/db.h"
#include "meeting/meeting.h"
#include "support/mirl_process.h"
#include "support/rig.h"
#include "support/test_support.h"

namespace mirl {
namespace {

using namespace std::chrono_literals;
using test::Rig;

class MeetingAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(support_dir());
    test::write_file(support_dir() / ".onboarding_complete", "1");
    // With the summary model in place no download starts (and fails) at start.
    fixtures::write_llama_model(support_dir() / "Llama-3.2-1B-Instruct-Q4_K_M.gguf");
  }

  std::filesystem::path support_dir() const { return home_.path() / ".local/share/Mirl"; }

  db::MeetingDb store() {
    auto opened = db::MeetingDb::open(support_dir());
    if (!opened) throw std::runtime_error(opened.error());
    return std::move(*opened);
  }

  static Json invoke(test::MirlProcess& mirl, const std::string& call) {
    return mirl.hook().eval("indicator",
                            "try { return {ok: await window.mirl.invoke(" + call + ")}; } catch (e) { return {error: e}; }");
  }

  test::Rig rig_{"x", "wm", "dbus", "notify", "sni", "pulse"};
  test::TempDir home_;
};

TEST_F(MeetingAppTest, AMeetingLeftWithoutAnEndIsClosedAtTheNextStart) {
  std::int64_t id = 0;
  {
    db::MeetingDb killed = store();
    id = *killed.create_meeting("2026-03-03T11:00:00+00:00");
    ASSERT_TRUE(killed.append_chunk(id, "You", "Welcome to the planning."));
    ASSERT_EQ(sqlite3_exec(killed.connection(),
                           "UPDATE meeting_segments SET created_at = '2026-03-03 11:00:09'", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
  }
  test::MirlProcess mirl(home_.path());
  ASSERT_TRUE(mirl.hook().wait_loaded({"indicator"}));
  const Json meetings = invoke(mirl, "'list_meetings'")["ok"];
  ASSERT_EQ(meetings.size(), 1u) << meetings;
  EXPECT_EQ(meetings[0]["id"], id);
  EXPECT_EQ(meetings[0]["title"], "Welcome to the planning.");
  EXPECT_EQ(meetings[0]["ended_at"], "2026-03-03T11:00:09+00:00");
  EXPECT_EQ(meetings[0]["transcript"], "Welcome to the planning. ");
}

// The meeting being recorded keeps its row: its thread goes on storing chunks
// into it and closes it at the stop. Once closed, it can be deleted. While
// nothing records, any row is deleted, even one with id 0 (SQLite stores an
// id given explicitly).
TEST_F(MeetingAppTest, TheMeetingBeingRecordedIsNotDeletedUntilItIsClosed) {
  fixtures::write_whisper_model(support_dir() / "ggml-large-v3-turbo.bin");
  ASSERT_EQ(sqlite3_exec(store().connection(),
                         "INSERT INTO meetings (id, title, started_at, ended_at) VALUES "
                         "(0, 'Zero', '2026-03-03T11:00:00+00:00', '2026-03-03T11:30:00+00:00')",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  test::MirlProcess mirl(home_.path());
  ASSERT_TRUE(mirl.hook().wait_loaded({"indicator"}));
  ASSERT_TRUE(mirl.wait_log("Whisper model ready in", 60s));
  EXPECT_EQ(invoke(mirl, "'delete_meeting', {id: 0}"), (Json{{"ok", nullptr}}));
  EXPECT_EQ(invoke(mirl, "'list_meetings'")["ok"], Json::array());
  ASSERT_EQ(invoke(mirl, "'toggle_meeting_capture'")["ok"], true);
  const Json meetings = invoke(mirl, "'list_meetings'")["ok"];
  ASSERT_EQ(meetings.size(), 1u) << meetings;
  const std::string remove = "'delete_meeting', {id: " + meetings[0]["id"].dump() + "}";
  const Json refused = Json{{"error", "Stop the meeting before deleting it."}};

  EXPECT_EQ(invoke(mirl, remove), refused);
  EXPECT_EQ(invoke(mirl, "'get_meeting_status'")["ok"], true);
  ASSERT_EQ(invoke(mirl, "'toggle_meeting_capture'")["ok"], false);
  // Refused until the meeting thread has closed the meeting, then deleted.
  Json outcome;
  ASSERT_TRUE(test::wait_until([&] {
    outcome = invoke(mirl, remove);
    return outcome != refused;
  }, 30s));
  EXPECT_EQ(outcome, (Json{{"ok", nullptr}}));
  EXPECT_EQ(invoke(mirl, "'list_meetings'")["ok"], Json::array());
  EXPECT_EQ(mirl.log().find("FOREIGN KEY"), std::string::npos) << mirl.log();
}

// The ways a recording program ends in order: the tray's Quit, the session
// manager's termination request at logout or shutdown, the X server going
// away with the session. Each keeps the meeting's last words.
enum class Ending { kTrayQuit, kTermination, kLostDisplay };

struct EndingCase {
  Ending ending;
  const char* name;
  const char* logged;  // the log's line for it, if any
};

void PrintTo(const EndingCase& c, std::ostream* out) { *out << c.name; }

class MeetingEndingTest : public MeetingAppTest, public ::testing::WithParamInterface<EndingCase> {
 protected:
  void end(test::MirlProcess& mirl) {
    switch (GetParam().ending) {
      case Ending::kTrayQuit:
        ASSERT_EQ(Rig::tray({"click", "Quit"}).status, 0);
        break;
      case Ending::kTermination:
        ASSERT_EQ(kill(mirl.pid(), SIGTERM), 0);
        break;
      case Ending::kLostDisplay:
        ASSERT_EQ(kill(rig_.first_server(), SIGTERM), 0);
        break;
    }
  }
};

TEST_P(MeetingEndingTest, TheProgramEndedWhileAMeetingRecordsKeepsItsLastWords) {
  // The text context of the real models: the last chunk's decode then takes
  // longer than the half second the exit used to give it.
  fixtures::write_whisper_model(support_dir() / "ggml-large-v3-turbo.bin", {.text_context = 448});
  test::MirlProcess mirl(home_.path());
  ASSERT_TRUE(mirl.hook().wait_loaded({"indicator"}));
  ASSERT_TRUE(mirl.wait_log("Whisper model ready in", 60s));
  ASSERT_EQ(Rig::tray({"wait", "10"}).status, 0);

  ASSERT_EQ(invoke(mirl, "'toggle_meeting_capture'")["ok"], true);
  auto wav = test::read_wav(test::speech_sample());
  wav.samples.resize(4 * 16000);
  const auto clip = home_.path() / "clip.wav";
  test::write_wav(clip, wav.samples, 16000);
  rig_.play(clip, "speakers");
  end(mirl);
  EXPECT_EQ(mirl.wait_exit(30s), 0) << mirl.log();

  const auto meetings = store().list_meetings();
  ASSERT_TRUE(meetings) << meetings.error();
  ASSERT_EQ(meetings->size(), 1u);
  const db::Meeting& meeting = meetings->front();
  ASSERT_TRUE(meeting.ended_at) << mirl.log();
  EXPECT_FALSE(meeting.transcript.empty()) << mirl.log();
  EXPECT_EQ(meeting.title, meeting::meeting_title(meeting.transcript));
  EXPECT_FALSE(store().get_segments(meeting.id)->empty());
  if (GetParam().logged != nullptr) {
    EXPECT_NE(mirl.log().find(GetParam().logged), std::string::npos) << mirl.log();
  }
}

// A rename and a summary the user saved just before the end, waiting for the
// store that another program holds locked, are stored once the lock is free:
// the end waits for the store's commands (up to its busy time-out).
TEST_P(MeetingEndingTest, EditsWaitingForTheLockedStoreAreKept) {
  const std::int64_t id = *store().create_meeting("2026-03-03T11:00:00+00:00");
  ASSERT_TRUE(store().finish_meeting(id, "Planning", "2026-03-03T11:30:00+00:00"));
  test::MirlProcess mirl(home_.path());
  ASSERT_TRUE(mirl.hook().wait_loaded({"indicator"}));
  ASSERT_EQ(Rig::tray({"wait", "10"}).status, 0);

  test::WriteLock locked(support_dir() / db::kFileName);
  // Not awaited: they answer once the lock is free. The page's messages
  // reach the program before this script's answer does, so both commands
  // are queued before the end begins.
  const std::string meeting = std::to_string(id);
  mirl.hook().eval("indicator",
                   "window.mirl.invoke('update_meeting_title', {id: " + meeting + ", title: 'Renamed'});"
                   "window.mirl.invoke('update_meeting_summary', {id: " + meeting +
                       ", summary: 'Dates agreed', actionItems: '- Book the room'});"
                   "return null;");
  end(mirl);
  // Well past the half second the end takes without them.
  ASSERT_EQ(mirl.wait_exit(1500ms), std::nullopt) << "ended without waiting for the store";
  locked.release();
  EXPECT_EQ(mirl.wait_exit(30s), 0) << mirl.log();

  const auto stored = store().get_meeting(id);
  ASSERT_TRUE(stored && *stored) << mirl.log();
  EXPECT_EQ((*stored)->title, "Renamed");
  EXPECT_EQ((*stored)->summary, "Dates agreed");
  EXPECT_EQ((*stored)->action_items, "- Book the room");
}

INSTANTIATE_TEST_SUITE_P(Endings, MeetingEndingTest,
                         ::testing::Values(EndingCase{Ending::kTrayQuit, "TrayQuit", nullptr},
                                           EndingCase{Ending::kTermination, "Logout",
                                                      "Quitting: received SIGTERM"},
                                           EndingCase{Ending::kLostDisplay, "XServerGone",
                                                      "Quitting: lost the connection to the X server"}),
                         [](const ::testing::TestParamInfo<EndingCase>& c) { return std::string(c.param.name); });

}  // namespace
}  // namespace mirl
