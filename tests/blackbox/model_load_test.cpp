// Model loads in the real program that fail for reasons that are not the
// file's: a preloaded library (MIRL_LOAD_FAULTS) makes whisper.cpp give no
// decoding state, makes opening the file fail, or kills the process inside a
// load, the way little memory, a full file table or the OOM killer do. The
// intact model survives every one of them; only two abnormal ends in a row
// during its loads set it aside for a new download. A crafted summary model
// that made llama.cpp end the program is refused without ending it.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <ostream>
#include <string>
#include <vector>

#include "fixtures/fixtures.h"
#include "meeting/db.h"
#include "mirl/build_config.h"
#include "support/http_server.h"
#include "support/mirl_process.h"
#include "support/rig.h"
#include "support/test_support.h"
#include "support/x11_tools.h"

namespace mirl {
namespace {

using namespace std::chrono_literals;

constexpr int kKilled = 128 + 9;
constexpr const char* kSpeech = "ggml-large-v3-turbo.bin";
constexpr const char* kSummary = "Llama-3.2-1B-Instruct-Q4_K_M.gguf";

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

int model_host_port() {
  const std::string host(build_config::kModelHost);
  return std::stoi(host.substr(host.rfind(':') + 1));
}

class ModelLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(support_dir());
    test::write_file(support_dir() / ".onboarding_complete", "1");
    // The model host serves the same models, for a download after a set-aside.
    const auto speech = host_ / "ggerganov/whisper.cpp/resolve/main" / kSpeech;
    const auto summary = host_ / "bartowski/Llama-3.2-1B-Instruct-GGUF/resolve/main" / kSummary;
    std::filesystem::create_directories(speech.parent_path());
    std::filesystem::create_directories(summary.parent_path());
    fixtures::write_whisper_model(speech);
    fixtures::write_llama_model(summary);
    speech_ = test::read_file(speech);
    summary_ = test::read_file(summary);
    test::write_file(support_dir() / kSpeech, speech_);
    test::write_file(support_dir() / kSummary, summary_);
    auto store = db::MeetingDb::open(support_dir());
    ASSERT_TRUE(store) << store.error();
    meeting_ = *store->create_meeting("2026-03-03T11:00:00+00:00");
    ASSERT_TRUE(store->append_chunk(meeting_, "You", "We agreed to ship on Friday."));
  }

  std::filesystem::path support_dir() const { return home_.path() / ".local/share/Mirl"; }

  // One start of the program with `fault` preloaded ("" for none). Each start
  // writes its log afresh; the previous one's must not answer for it.
  std::unique_ptr<test::MirlProcess> start(const std::string& fault) {
    std::filesystem::remove(home_ / ".local/state/Mirl/mirl.log");
    using Value = std::optional<std::string>;
    const test::ScopedEnv preload("LD_PRELOAD", fault.empty() ? Value() : Value(MIRL_LOAD_FAULTS));
    const test::ScopedEnv chosen("MIRL_TEST_LOAD_FAULT", fault.empty() ? Value() : Value(fault));
    return std::make_unique<test::MirlProcess>(home_.path());
  }

  static Json generate_summary(test::MirlProcess& mirl, std::int64_t id) {
    if (!mirl.hook().wait_loaded({"indicator"})) throw std::runtime_error("the indicator page did not load");
    return mirl.hook().eval("indicator", "try { return {ok: await window.mirl.invoke('generate_summary', {id: " +
                                             std::to_string(id) + "})}; } catch (e) { return {error: e}; }");
  }

  std::string notifications() const {
    const auto file = rig_.dir() / "notifications.jsonl";
    return std::filesystem::exists(file) ? test::read_file(file) : "";
  }

  test::Rig rig_{"x", "wm", "dbus", "notify", "sni", "pulse"};
  test::TempDir home_;
  test::TempDir host_;
  test::HttpServer server_{test::HttpServer::Options::serving(host_.path(), model_host_port())};
  std::string speech_;
  std::string summary_;
  std::int64_t meeting_ = 0;
};

// What the start after the faults finds.
enum class Outcome {
  kKept,      // the model, loaded as usual
  kSetAside,  // it set aside and downloads it again
  kHeldBack,  // it set aside and holds it back until a press (or a summary) asks for it
};

struct LoadCase {
  std::string name;
  std::vector<std::string> faults;  // one start each; a start without a fault follows
  const char* model;                // the model the faults hit
  Outcome outcome;
  bool held_back_before = false;  // set aside as "<name>.broken" and held back before the first start
};

std::ostream& operator<<(std::ostream& out, const LoadCase& c) { return out << c.name; }

class ModelLoadTable : public ModelLoadTest, public ::testing::WithParamInterface<LoadCase> {
 protected:
  const std::string& original() const { return GetParam().model == std::string(kSpeech) ? speech_ : summary_; }

  // A start under `fault`: how it ends, and that the models are untouched.
  void run(const std::string& fault) {
    SCOPED_TRACE("a start with the fault '" + fault + "'");
    const auto mirl = start(fault);
    const bool setting_aside = kills_in_a_row_ >= 2;  // this start sets the model aside and fetches it again
    if (fault.empty()) {
      ASSERT_TRUE(mirl->wait_log("Whisper model ready in", 60s)) << mirl->log();
      expect_review(*mirl);
    } else if (fault == "state") {
      ASSERT_TRUE(mirl->wait_log("Failed to load whisper model: InitError")) << mirl->log();
      EXPECT_TRUE(mirl->wait_log("Kept ggml-large-v3-turbo.bin, which did not load (whisper.cpp cannot make a "
                                 "decoding state from it); the next start loads it again"))
          << mirl->log();
    } else if (fault == "unreadable") {
      ASSERT_TRUE(mirl->wait_log("Failed to load whisper model: InitError")) << mirl->log();
      EXPECT_TRUE(mirl->wait_log("Kept ggml-large-v3-turbo.bin, which did not load (it cannot be read: Permission "
                                 "denied); the next start loads it again"))
          << mirl->log();
    } else if (fault == "kill-speech") {
      EXPECT_EQ(mirl->wait_exit(60s), kKilled) << mirl->log();
    } else if (fault.starts_with("kill-summary")) {
      ASSERT_TRUE(mirl->wait_log("Whisper model ready in", 60s)) << mirl->log();
      if (setting_aside) {
        ASSERT_TRUE(mirl->wait_log("summary model download complete", 60s)) << mirl->log();
      }
      EXPECT_THROW(generate_summary(*mirl, meeting_), std::runtime_error);  // the program is gone
      EXPECT_EQ(mirl->wait_exit(60s), kKilled) << mirl->log();
    }
    if (setting_aside) ++set_asides_;
    kills_in_a_row_ = fault.starts_with("kill") ? (setting_aside ? 0 : kills_in_a_row_) + 1 : 0;
    EXPECT_TRUE(test::read_file(support_dir() / kSpeech) == speech_);
    EXPECT_TRUE(test::read_file(support_dir() / kSummary) == summary_);
  }

  // What a start says of the loads that the starts before it ended.
  void expect_review(test::MirlProcess& mirl) const {
    const std::string name = GetParam().model;
    EXPECT_EQ(mirl.log().find(loading_again(name)) != std::string::npos, kills_in_a_row_ == 1) << mirl.log();
    EXPECT_EQ(mirl.log().find(renamed(name)) != std::string::npos, kills_in_a_row_ >= 2) << mirl.log();
  }

  // The model whose download ended its loads as the file before it did: set
  // aside, not fetched again, the user told once; a press of the shortcut (a
  // summary, for the summary model) puts it back and it loads.
  void expect_held_back(test::MirlProcess& mirl) {
    const std::string name = GetParam().model;
    const bool speech = name == kSpeech;
    const auto aside = support_dir() / (name + ".broken");
    const auto record = support_dir() / (speech ? ".whisper_model_held_back" : ".summary_model_held_back");
    ASSERT_TRUE(mirl.wait_log("the machine rather than the file ends the load. Kept it set aside as " + name +
                              ".broken; it is neither loaded at start nor downloaded again"))
        << mirl.log();
    const std::string told = "Loading its " + std::string(speech ? "speech" : "summary") +
                             " model ends Mirl, likely for lack of memory. Mirl keeps it set aside as " + name +
                             ".broken and does not load it at start; " +
                             (speech ? "a dictation press" : "a summary") + " tries it again.";
    EXPECT_TRUE(test::wait_until([&] { return notifications().find(told) != std::string::npos; }, 10s))
        << notifications();
    EXPECT_NE(mirl.log().find("[startup] " + name + " is held back: loading it ends Mirl; not downloading it"),
              std::string::npos)
        << mirl.log();
    EXPECT_FALSE(std::filesystem::exists(support_dir() / name));
    EXPECT_TRUE(test::read_file(aside) == original());

    if (speech) {
      test::XDisplay x;
      for (const char* k : {"Shift_L", "Alt_L", "d"}) x.key(k, true);
      for (const char* k : {"d", "Alt_L", "Shift_L"}) x.key(k, false);
      EXPECT_TRUE(test::wait_until([&] {
        return notifications().find("Mirl is loading its speech model again; loading it ended Mirl before, likely "
                                    "for lack of memory. Try again in a moment.") != std::string::npos;
      })) << notifications();
      ASSERT_TRUE(mirl.wait_log("Whisper model ready in", 60s)) << mirl.log();
    } else {
      ASSERT_TRUE(mirl.wait_log("Whisper model ready in", 60s)) << mirl.log();
      const Json answer = generate_summary(mirl, meeting_);
      EXPECT_EQ(answer["ok"]["status"], "done") << answer;
    }
    EXPECT_TRUE(test::read_file(support_dir() / name) == original());
    EXPECT_FALSE(std::filesystem::exists(record));
    EXPECT_EQ(server_.requests().size(), static_cast<std::size_t>(set_asides_)) << "fetched after the holding";
    EXPECT_EQ(occurrences(notifications(), "ends Mirl, likely for lack of memory"), 1u) << notifications();
  }

  static std::string loading_again(const std::string& name) {
    return "[startup] the program ended while it loaded " + name + " last time; loading it again\n";
  }

  static std::string renamed(const std::string& name) {
    return "[startup] the program ended twice in a row while it loaded " + name + "; renamed it to " + name +
           ".broken to download it again\n";
  }

  int kills_in_a_row_ = 0;  // the starts just before, killed inside a load of the model
  int set_asides_ = 0;      // the starts that set the model aside and fetched it again
};

TEST_P(ModelLoadTable, TheIntactModelSurvivesAndIsSetAsideOnlyAfterTwoAbnormalEndsInARow) {
  const LoadCase& c = GetParam();
  const std::string name = c.model;
  const auto aside = support_dir() / (name + ".broken");
  if (c.held_back_before) {
    std::filesystem::rename(support_dir() / name, aside);
    test::write_file(support_dir() / (name == kSpeech ? ".whisper_model_held_back" : ".summary_model_held_back"),
                     "held back\n");
  }
  for (const std::string& fault : c.faults) run(fault);
  if (HasFailure()) return;

  const auto mirl = start("");
  if (c.outcome == Outcome::kHeldBack) return expect_held_back(*mirl);
  ASSERT_TRUE(mirl->wait_log("Whisper model ready in", 60s)) << mirl->log();
  expect_review(*mirl);
  if (c.outcome == Outcome::kSetAside) {
    ++set_asides_;
    EXPECT_TRUE(test::read_file(aside) == original());
    const std::string kind = name == kSpeech ? "speech model" : "summary model";
    const std::string told = "Mirl ended twice while loading its " + kind + ". The file was set aside as " + name +
                             ".broken and is downloaded again.";
    EXPECT_TRUE(test::wait_until([&] { return notifications().find(told) != std::string::npos; }, 10s))
        << notifications();
    // The missing-model path fetched it again.
    ASSERT_TRUE(test::wait_until([&] { return std::filesystem::exists(support_dir() / name); }, 60s));
    EXPECT_TRUE(test::wait_until([&] { return test::read_file(support_dir() / name) == original(); }, 30s));
  } else {
    EXPECT_EQ(mirl->log().find("renamed it to"), std::string::npos) << mirl->log();
    EXPECT_FALSE(std::filesystem::exists(aside));
    EXPECT_TRUE(test::read_file(support_dir() / name) == original());
  }
  EXPECT_EQ(server_.requests().size(), static_cast<std::size_t>(set_asides_));
  // Said once for each set-aside, and only then; a model is never held back here.
  EXPECT_EQ(occurrences(notifications(), "Mirl ended twice while loading"), static_cast<std::size_t>(set_asides_))
      << notifications();
  EXPECT_EQ(occurrences(mirl->log(), "the machine rather than the file"), 0u) << mirl->log();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ModelLoadTable,
    ::testing::Values(LoadCase{"StateCreationFails", {"state"}, kSpeech, Outcome::kKept},
                      LoadCase{"OpeningTheFileFails", {"unreadable"}, kSpeech, Outcome::kKept},
                      LoadCase{"KilledInTheLoadThenLoadedThenKilledAgain", {"kill-speech", "", "kill-speech"}, kSpeech,
                               Outcome::kKept},
                      LoadCase{"KilledInTheLoadTwiceInARow", {"kill-speech", "kill-speech"}, kSpeech,
                               Outcome::kSetAside},
                      // The marker covers the first context too, where a crafted file can end the process.
                      LoadCase{"KilledInTheSummaryLoadThenInItsFirstContext", {"kill-summary", "kill-summary-context"},
                               kSummary, Outcome::kSetAside},
                      // The download brought the same file back, and it ends the loads as before.
                      LoadCase{"KilledTwiceInARowAgainAfterTheSetAsideFileWasDownloaded",
                               {"kill-speech", "kill-speech", "kill-speech", "kill-speech"}, kSpeech,
                               Outcome::kHeldBack},
                      // The download loaded fine: the earlier ".broken" of the same size says nothing any more.
                      LoadCase{"KilledTwiceInARowLongAfterASetAsideWhoseDownloadLoadedFine",
                               {"kill-speech", "kill-speech", "", "kill-speech", "kill-speech"}, kSpeech,
                               Outcome::kSetAside},
                      // The holding lasts until the first context has been made and the first prompt decoded.
                      LoadCase{"HeldBackThenPutBackByASummaryAndKilledInItsFirstContext",
                               {"kill-summary-context"}, kSummary, Outcome::kHeldBack, true}),
    [](const ::testing::TestParamInfo<LoadCase>& param) { return param.param.name; });

// The crafted summary model (a block count of 1000) made llama.cpp end the
// program at every "Generate summary". Its layout check refuses it: the
// program goes on, the file goes, and the settings page offers its download.
// A disk that fails to read the intact model says nothing against the file:
// it stays for the next summary.
TEST_F(ModelLoadTest, ASummaryModelThatDoesNotLoadEndsNeitherTheProgramNorAnIntactFile) {
  const struct {
    const char* name;
    bool crafted;
    const char* fault;
    std::string logged;
  } cases[] = {
      {"a crafted block count", true, "",
       "[summary] model load failed: its block count of 1000 is outside llama.cpp's 1 to 512; removed "
       "Llama-3.2-1B-Instruct-Q4_K_M.gguf to download it again"},
      {"a read error", false, "eio-summary", "[summary] model load failed: it cannot be read: Input/output error\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.crafted) fixtures::write_llama_model(support_dir() / kSummary, {.metadata = {{"llama.block_count", 1000}}});
    const auto mirl = start(c.fault);
    ASSERT_TRUE(mirl->wait_log("Whisper model ready in", 60s)) << mirl->log();
    const Json answer = generate_summary(*mirl, meeting_);
    EXPECT_EQ(answer["error"], "Summary model could not be loaded") << answer;
    EXPECT_NE(mirl->log().find(c.logged), std::string::npos) << mirl->log();
    const Json status = mirl->hook().eval("indicator", "return await window.mirl.invoke('get_ai_model_status');");
    EXPECT_EQ(status["summary_ready"], !c.crafted) << status;
    EXPECT_EQ(status["whisper_ready"], true) << status;
    if (!c.crafted) {
      EXPECT_TRUE(test::read_file(support_dir() / kSummary) == summary_);
    }
    EXPECT_FALSE(mirl->wait_exit(1s));
  }
}

}  // namespace
}  // namespace mirl
