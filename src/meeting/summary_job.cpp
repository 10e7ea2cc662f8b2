// The two meeting commands that run as tasks (the toggle and the summary)
// and the summary edit.

#include <filesystem>

#include "core/app_handle.h"
#include "core/commands.h"
#include "core/log.h"
#include "core/support_dir.h"
#include "core/task_runtime.h"
#include "core/text.h"
#include "meeting/meeting.h"
#include "meeting/summarizer.h"
#include "models/model_load.h"
#include "models/models.h"
#include "models/summary_download.h"
#include "platform/process_lifetime.h"

namespace mirl::meeting {

namespace {

// Reads the meeting, loads the model on first use, generates, stores. The
// locks are taken one at a time: the store, the model for the whole load and
// generation, the store again.
Expected<summarizer::Summary> summary_job(AppState& state, std::int64_t id) {
  std::string transcript;
  {
    auto found = state.meeting_db->lock()->get_meeting(id);
    if (!found) return fail(found.error());
    if (!*found) return fail("Meeting not found");
    transcript = std::move((*found)->transcript);
  }
  if (text::trim(transcript).empty()) return fail("Transcript is empty — nothing to summarize");

  Expected<summarizer::Summary> result = fail("");
  {
    auto slot = state.summarizer->lock();
    if (!slot->has_value()) {
      *slot = summarizer::SummarizerState::load(models::support_dir());
      // A file that stays after a failed load is fetched again by a retry.
      std::error_code ec;
      state.summary_model_load_failed->store(!slot->has_value() &&
                                             std::filesystem::exists(models::summary_model_path(), ec));
      // From now on a normal exit skips the model libraries' destructors.
      if (slot->has_value()) platform::exit_without_native_destructors();
    }
    if (!slot->has_value()) return fail("Summary model could not be loaded");
    result = (*slot)->generate(transcript);
  }
  if (!result) return result;
  auto stored = state.meeting_db->lock()->update_summary(id, result->first, result->second);
  if (!stored) return fail(stored.error());
  // Deleted while the model worked: nothing was stored, so nothing is done.
  if (!*stored) return fail("Meeting not found");
  return result;
}

// Whether the summary model file is there to load. One held back (its load
// ended the program) is put back: the user asks for a summary, so it is tried
// again rather than downloaded again.
bool summary_model_at_hand() {
  const models::GuardedModel model = models::summary_model(models::support_dir());
  if (models::is_held_back(model)) {
    if (auto back = models::put_back(model); !back) log_line("[summary] " + back.error());
  }
  return models::entry_exists(model.file);
}

}  // namespace

void toggle_meeting_capture(const std::shared_ptr<AppHandle>& app, const Reply& reply) {
  const bool started = tasks::spawn_blocking(
      [app, reply] {
        auto result = toggle_meeting_blocking(app);
        if (result) {
          reply.ok(*result);
        } else {
          reply.error(result.error());
        }
      },
      [reply](const std::string& failure) { reply.error(failure); });
  if (!started) reply.error("task failed: no thread for the blocking pool");
}

void generate_summary(const std::shared_ptr<AppHandle>& app, const Json& args, const Reply& reply) {
  const bool started = tasks::spawn_blocking(
      [app, args, reply] {
        auto id = commands::read_id(args, "id", "generate_summary");
        if (!id) return reply.error(id.error());
        if (!summary_model_at_hand()) {
          summarizer::spawn_summary_download(app);
          return reply.ok(Json{{"status", "downloading"}});
        }
        auto summary = summary_job(app->state(), *id);
        if (!summary) return reply.error(summary.error());
        Json done = Json::object();
        done["action_items"] = summary->second;
        done["status"] = "done";
        done["summary"] = summary->first;
        reply.ok(done);
      },
      [reply](const std::string& failure) { reply.error(failure); });
  if (!started) reply.error("task failed: no thread for the blocking pool");
}

Expected<void> update_meeting_summary(AppState& state, std::int64_t id, std::string_view summary,
                                      std::string_view action_items) {
  auto stored = state.meeting_db->lock()->update_summary(id, summary, action_items);
  if (!stored) return fail(stored.error());
  return {};
}

}  // namespace mirl::meeting
