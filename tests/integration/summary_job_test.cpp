// The meeting commands of the table, as a page calls them: the summary job
// on the tiny language model, the summary edit and the meeting status.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <functional>
#include <future>

#include "core/commands.h"
#include "core/support_dir.h"
#include "fixtures/fixtures.h"
#include "meeting/meeting.h"
#include "meeting/meeting_capture.h"
#include "models/model_load.h"
#include "models/models.h"
#include "models/summary_download.h"
#include "support/fake_app.h"
#include "support/fake_audio.h"
#include "support/test_support.h"

namespace mirl {
namespace {

using namespace std::chrono_literals;

// A page call through the command table, answered (possibly later, from a
// task) exactly once.
struct Answer {
  bool ok = false;
  Json value;
};

std::future<Answer> start_call(const std::shared_ptr<AppHandle>& app, const std::string& command,
                               Json args = Json::object()) {
  auto promise = std::make_shared<std::promise<Answer>>();
  PageCall page_call{command, std::move(args), "meeting",
                     Reply([promise](bool ok, const Json& v) { promise->set_value({ok, v}); })};
  EXPECT_TRUE(commands::dispatch(app, page_call)) << command;
  return promise->get_future();
}

Answer call(const std::shared_ptr<AppHandle>& app, const std::string& command, Json args = Json::object()) {
  auto future = start_call(app, command, std::move(args));
  EXPECT_EQ(future.wait_for(60s), std::future_status::ready) << command;
  return future.get();
}

// A summary model whose answer is known: it answers every prompt with these
// pieces, which the parser turns into the summary and the action items below.
const std::vector<std::string> kScriptedAnswer = {
    " The release moves to Friday.\n",
    "Action items:\n",
    "- Anna writes the notes\n",
    "* Ben books the room",
};
constexpr const char* kScriptedSummary = "The release moves to Friday.";
constexpr const char* kScriptedActionItems = "- Anna writes the notes\n- Ben books the room";

void write_scripted_model() {
  fixtures::write_llama_model(models::summary_model_path(), {.answer = kScriptedAnswer});
}

// Fulfilled when the store's connection starts a statement containing `sql`.
class StatementWatch {
 public:
  StatementWatch(sqlite3* connection, std::string sql) : connection_(connection), sql_(std::move(sql)) {
    sqlite3_trace_v2(connection_, SQLITE_TRACE_STMT, &StatementWatch::on_statement, this);
  }
  ~StatementWatch() { sqlite3_trace_v2(connection_, 0, nullptr, nullptr); }
  StatementWatch(const StatementWatch&) = delete;
  StatementWatch& operator=(const StatementWatch&) = delete;

  bool wait(std::chrono::seconds timeout) { return seen_.get_future().wait_for(timeout) == std::future_status::ready; }

 private:
  static int on_statement(unsigned, void* context, void*, void* sql) {
    auto* self = static_cast<StatementWatch*>(context);
    if (std::string_view(static_cast<const char*>(sql)).find(self->sql_) != std::string_view::npos &&
        !self->fired_.exchange(true)) {
      self->seen_.set_value();
    }
    return 0;
  }

  sqlite3* connection_;
  std::string sql_;
  std::atomic<bool> fired_{false};
  std::promise<void> seen_;
};

class SummaryCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::keep_to_one_processor();
    std::filesystem::create_directories(models::support_dir());
    app_->app_state.meeting_db =
        std::make_shared<Mutex<db::MeetingDb>>(std::move(*db::MeetingDb::open(models::support_dir())));
    app_->app_state.meeting_capture = std::make_shared<Mutex<meeting_capture::MeetingAudioCapture>>(
        std::in_place, std::make_shared<test::FakeAudioHost>());
  }
  std::int64_t meeting_with(const std::string& transcript) {
    auto db = app_->app_state.meeting_db->lock();
    const std::int64_t id = *db->create_meeting("2026-03-01T09:00:00+00:00");
    if (!transcript.empty()) db->append_chunk(id, "You", transcript);
    return id;
  }
  db::Meeting meeting(std::int64_t id) { return **app_->app_state.meeting_db->lock()->get_meeting(id); }

  test::ScopedHome home_;
  std::shared_ptr<test::FakeApp> app_ = std::make_shared<test::FakeApp>();
};

TEST_F(SummaryCommandsTest, WithoutTheModelTheAnswerIsDownloading) {
  const std::int64_t id = meeting_with("We agreed to ship on Friday.");
  const Answer first = call(app_, "generate_summary", {{"id", id}});
  ASSERT_TRUE(first.ok) << first.value;
  EXPECT_EQ(first.value.dump(), R"({"status":"downloading"})");
  // The download (to the test build's model host, where nobody answers)
  // fails and reports; nothing about the meeting changed.
  EXPECT_TRUE(app_->wait_for_event("summary-model-download-error", 1, 30s));
  EXPECT_FALSE(meeting(id).summary);
}

TEST_F(SummaryCommandsTest, RefusalsComeBackAsTexts) {
  fixtures::write_llama_model(models::summary_model_path());
  const std::int64_t empty = meeting_with("");
  const std::int64_t blank = meeting_with("   ");
  const struct {
    Json args;
    std::string error;
  } cases[] = {
      {Json::object(), "invalid args `id` for command `generate_summary`: command generate_summary missing required key id"},
      {{{"id", "1"}}, "invalid args `id` for command `generate_summary`: invalid type: string \"1\", expected i64"},
      {{{"id", 424242}}, "Meeting not found"},
      {{{"id", empty}}, "Transcript is empty — nothing to summarize"},
      {{{"id", blank}}, "Transcript is empty — nothing to summarize"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const Answer a = call(app_, "generate_summary", c.args);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, c.error);
  }
  // None of these touched the model.
  EXPECT_FALSE(app_->app_state.summarizer->lock()->has_value());
}

// A model file that llama.cpp refuses although its layout is sound may pass
// (llama.cpp also refuses what it has no memory for): it stays, and is refused
// on every request until it is replaced.
TEST_F(SummaryCommandsTest, AModelLlamaRefusesIsKeptAndRefusedUntilItIsReplaced) {
  fixtures::write_llama_model(models::summary_model_path(), {.metadata = {{"llama.rope.dimension_count", 1000}}});
  const std::int64_t id = meeting_with("We agreed to ship on Friday. Anna writes the notes.");
  testing::internal::CaptureStderr();
  for (int i = 0; i < 2; ++i) {
    const Answer a = call(app_, "generate_summary", {{"id", id}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, "Summary model could not be loaded");
    EXPECT_TRUE(std::filesystem::exists(models::summary_model_path()));
  }
  EXPECT_NE(testing::internal::GetCapturedStderr().find("[summary] model load failed: "), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(models::support_dir() / models::kSummaryModelLoadingMarker));
  EXPECT_TRUE(app_->app_state.summary_model_load_failed->load()) << "a retry fetches it again";

  write_scripted_model();
  testing::internal::CaptureStderr();
  const Answer a = call(app_, "generate_summary", {{"id", id}});
  const std::string load_log = testing::internal::GetCapturedStderr();
  SCOPED_TRACE(load_log);
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_EQ(a.value["status"], "done");
  EXPECT_EQ(meeting(id).summary, kScriptedSummary);
  EXPECT_TRUE(app_->app_state.summarizer->lock()->has_value());
  EXPECT_FALSE(app_->app_state.summary_model_load_failed->load());
}

// A summary model held back (its loads ended the program twice, as those of
// the file set aside before it did) is not downloaded again when a summary is
// asked for: it is put back and loaded, and a load that succeeds ends the
// holding.
TEST_F(SummaryCommandsTest, AHeldBackModelIsPutBackWhenASummaryIsAskedFor) {
  const auto model = models::summary_model(models::support_dir());
  write_scripted_model();
  std::filesystem::rename(model.file, model.set_aside());
  test::write_file(model.held_back, "held back\n");
  ASSERT_TRUE(models::is_held_back(model));
  const std::int64_t id = meeting_with("We agreed to ship on Friday. Anna writes the notes.");
  const Answer a = call(app_, "generate_summary", {{"id", id}});
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_EQ(a.value["status"], "done");
  EXPECT_EQ(meeting(id).summary, kScriptedSummary);
  EXPECT_TRUE(std::filesystem::exists(model.file));
  EXPECT_FALSE(std::filesystem::exists(model.set_aside()));
  EXPECT_FALSE(std::filesystem::exists(model.held_back));
  EXPECT_EQ(app_->count("summary-model-download-progress"), 0u);
}

// A model file whose layout proves it broken goes at the first request, so
// that the settings page offers its download again and the next request
// starts it. Among them the crafted ones that made llama.cpp end the process.
TEST_F(SummaryCommandsTest, ABrokenModelIsRemovedSoThatItIsDownloadedAgain) {
  const std::int64_t id = meeting_with("We agreed to ship on Friday.");
  const struct {
    std::string what;
    std::function<void()> write;
    std::string why;
  } cases[] = {
      {"not a model", [] { test::write_file(models::summary_model_path(), "not a model"); }, "it is not a GGUF file"},
      {"1000 blocks",
       [] { fixtures::write_llama_model(models::summary_model_path(), {.metadata = {{"llama.block_count", 1000}}}); },
       "its block count of 1000 is outside llama.cpp's 1 to 512"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.write();
    EXPECT_EQ(call(app_, "get_ai_model_status").value["summary_ready"], true);
    testing::internal::CaptureStderr();
    const Answer a = call(app_, "generate_summary", {{"id", id}});
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, "Summary model could not be loaded");
    EXPECT_NE(log.find("[summary] model load failed: " + c.why), std::string::npos) << log;
    EXPECT_NE(log.find("removed Llama-3.2-1B-Instruct-Q4_K_M.gguf to download it again"), std::string::npos) << log;
    EXPECT_FALSE(std::filesystem::exists(models::summary_model_path()));
    EXPECT_EQ(call(app_, "get_ai_model_status").value["summary_ready"], false);
  }
  const Answer next = call(app_, "generate_summary", {{"id", id}});
  EXPECT_EQ(next.value.dump(), R"({"status":"downloading"})");
  EXPECT_TRUE(app_->wait_for_event("summary-model-download-error", 1, 30s));
}

TEST_F(SummaryCommandsTest, TheGeneratedSummaryIsStoredAndAnswered) {
  write_scripted_model();
  const std::int64_t id = meeting_with("We agreed to ship on Friday. Anna writes the notes.");
  const std::int64_t other = meeting_with("Another meeting.");
  const Answer a = call(app_, "generate_summary", {{"id", id}});
  ASSERT_TRUE(a.ok) << a.value;
  // Keys sorted, as the page receives them.
  EXPECT_EQ(a.value.dump(), Json::object({{"action_items", kScriptedActionItems},
                                          {"status", "done"},
                                          {"summary", kScriptedSummary}})
                                .dump());
  EXPECT_EQ(a.value.dump().find("action_items"), 2u);
  const db::Meeting m = meeting(id);
  EXPECT_EQ(m.summary, kScriptedSummary);
  EXPECT_EQ(m.action_items, kScriptedActionItems);
  EXPECT_EQ(m.transcript, "We agreed to ship on Friday. Anna writes the notes. ");
  EXPECT_FALSE(meeting(other).summary);
  EXPECT_FALSE(meeting(other).action_items);
}

TEST_F(SummaryCommandsTest, AMeetingDeletedWhileItsSummaryIsWrittenIsNotFound) {
  write_scripted_model();
  const std::int64_t id = meeting_with("We agreed to ship on Friday.");
  StatementWatch read(app_->app_state.meeting_db->lock()->connection(), "action_items FROM meetings WHERE id");
  std::future<Answer> pending;
  {
    // Another summary holds the model while this job reads the meeting; the
    // user deletes the meeting before the model gets to it.
    auto model = app_->app_state.summarizer->lock();
    pending = start_call(app_, "generate_summary", {{"id", id}});
    ASSERT_TRUE(read.wait(60s));
    ASSERT_TRUE(app_->app_state.meeting_db->lock()->delete_meeting(id));
  }
  ASSERT_EQ(pending.wait_for(60s), std::future_status::ready);
  const Answer a = pending.get();
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, "Meeting not found");
  // The model ran: it was the write of its result that found no meeting.
  EXPECT_TRUE(app_->app_state.summarizer->lock()->has_value());
  EXPECT_TRUE(app_->app_state.meeting_db->lock()->list_meetings()->empty());
}

TEST_F(SummaryCommandsTest, EditedSummariesAreStoredAsGiven) {
  const std::int64_t id = meeting_with("Hello");
  EXPECT_TRUE(call(app_, "update_meeting_summary", {{"id", id}, {"summary", ""}, {"actionItems", ""}}).ok);
  EXPECT_EQ(meeting(id).summary, "");
  EXPECT_EQ(meeting(id).action_items, "");
  EXPECT_TRUE(call(app_, "update_meeting_summary", {{"id", 999}, {"summary", "x"}, {"actionItems", "- y"}}).ok);
  const Answer missing = call(app_, "update_meeting_summary", {{"id", id}, {"summary", "x"}, {"action_items", "y"}});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.value, "invalid args `actionItems` for command `update_meeting_summary`: command "
                           "update_meeting_summary missing required key actionItems");
}

TEST_F(SummaryCommandsTest, StatusAndToggleWithoutAModel) {
  EXPECT_EQ(call(app_, "get_meeting_status").value, false);
  // No speech model loaded (and, here, no sound server or no system audio
  // either): the task answers with the reason, and nothing runs afterwards.
  const Answer toggled = call(app_, "toggle_meeting_capture");
  EXPECT_TRUE(toggled.value == false || toggled.value == "Whisper model still loading, please wait..." ||
              toggled.value ==
                  "Mirl cannot record the meeting: no sound server answers. Start PulseAudio or PipeWire, then try "
                  "again.")
      << toggled.value;
  EXPECT_EQ(call(app_, "get_meeting_status").value, false);
}

}  // namespace
}  // namespace mirl
