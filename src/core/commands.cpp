/*
 * Routes page calls by command name to bodies held in a static table. Each body reads its
 * arguments with read_text, read_flag or read_id, runs the work and answers through the Reply.
 * Argument errors all use one wording built by invalid_args and describe_value. A body runs in one
 * of three ways: inline on the dispatching thread, on the blocking pool through on_pool, or on one
 * shared serial queue through in_store_order. wait_for_store_commands lets the exit wait for that
 * queue to drain.
 */
#include "core/commands.h"

#include <functional>
#include <limits>
#include <unordered_map>

#include "core/app_handle.h"
#include "core/app_state.h"
#include "core/settings.h"
#include "core/task_runtime.h"
#include "meeting/meeting.h"
#include "models/model_download.h"
#include "models/models.h"
#include "models/onboarding.h"
#include "models/summary_download.h"
#include "platform/permissions.h"

namespace mirl::commands {

namespace {

// How the JSON reader names a value of the wrong type.
std::string describe_value(const Json& v) {
  // Names the wrong value in the error text. Strings are dumped with their quotes, so a string
  // value abc reads string "abc". Arrays become "sequence", and every remaining type, objects
  // included, falls to "map".
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean `" + v.dump() + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + v.dump() + "`";
    case Json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case Json::value_t::string:
      return "string " + v.dump();
    case Json::value_t::array:
      return "sequence";
    default:
      return "map";
  }
}

// For example: invalid args `id` for command `delete_meeting`: invalid type: null, expected i64.
std::string invalid_args(std::string_view key, std::string_view command, const std::string& why) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + why;
}

// Arguments that are not an object (null, an array) are treated like a missing key. The pointer
// returned points into args and lives only as long as args does.
Expected<const Json*> find_arg(const Json& args, std::string_view key, std::string_view command) {
  if (args.is_object()) {
    if (auto it = args.find(std::string(key)); it != args.end()) return &*it;
  }
  return fail(invalid_args(key, command,
                           "command " + std::string(command) + " missing required key " + std::string(key)));
}

// Returns a failed Expected<void>; callers take its error() and re-wrap it in their own result
// type.
Expected<void> wrong_type(const Json& v, std::string_view key, std::string_view command, const char* expected) {
  return fail(invalid_args(key, command, "invalid type: " + describe_value(v) + ", expected " + expected));
}

// A command's body: reads its arguments, runs, and answers the reply.
using Body = std::function<void(const std::shared_ptr<AppHandle>&, const Json& args, const Reply&)>;

// A successful void result answers null, so the page gets a value either way.
void answer(const Reply& reply, const Expected<void>& result) {
  if (result) {
    reply.ok(nullptr);
  } else {
    reply.error(result.error());
  }
}

template <typename T>
void answer(const Reply& reply, const Expected<T>& result) {
  if (result) {
    // T must convert to Json; meeting and flag results go back as plain JSON values.
    reply.ok(Json(*result));
  } else {
    reply.error(result.error());
  }
}

// A body that may wait on another process runs on the blocking pool and
// answers from there, so that windows, tray and shortcut go on being served
// meanwhile: the sound server (a stopped one answers nothing), the capture
// lock (a toggle holds it through a whole start).
Body on_pool(Body body) {
  // Captures body, app, args and reply by value, because the pool task outlives this call and its
  // const Json& argument. Failures reach the page by two paths: a pool with no thread, or the
  // failure text from spawn_blocking.
  return [body = std::move(body)](const std::shared_ptr<AppHandle>& app, const Json& args, const Reply& reply) {
    const bool started = tasks::spawn_blocking([body, app, args, reply] { body(app, args, reply); },
                                               [reply](const std::string& failure) { reply.error(failure); });
    if (!started) reply.error("task failed: no thread for the blocking pool");
  };
}

// The store's commands wait for its file lock, which another program may
// hold up to the store's busy time-out, and for the meeting thread storing a
// chunk. They run on the blocking pool one after another, in the order the
// pages sent them, as they did on the main loop: a list asked for after a
// rename shows the new title.
tasks::SerialQueue& store_commands() {
  // A function-local static: a single queue for the process, created on first use with thread-safe
  // initialisation.
  static tasks::SerialQueue queue;
  return queue;
}

Body in_store_order(Body body) {
  return [body = std::move(body)](const std::shared_ptr<AppHandle>& app, const Json& args, const Reply& reply) {
    // post returns nothing that is checked here; a task that fails is reported only through the
    // failure callback.
    store_commands().post([body, app, args, reply] { body(app, args, reply); },
                          [reply](const std::string& failure) { reply.error(failure); });
  };
}

const std::unordered_map<std::string_view, Body>& table() {
  // Built once. The keys are views of string literals, which live for the whole program, so the
  // keys never dangle.
  static const std::unordered_map<std::string_view, Body> commands = {
      {"get_settings",
       [](const auto& app, const Json&, const Reply& reply) {
         reply.ok(settings::to_json(settings::get_settings(app->state())));
       }},
      {"save_settings",
       [](const auto& app, const Json& args, const Reply& reply) {
         constexpr std::string_view cmd = "save_settings";
         // All four arguments are read before anything is saved. The first missing or mistyped one
         // stops the command with its own error and leaves the settings unchanged.
         auto shortcut = read_text(args, "shortcut", cmd);
         if (!shortcut) return reply.error(shortcut.error());
         auto language = read_text(args, "language", cmd);
         if (!language) return reply.error(language.error());
         auto launch = read_flag(args, "launchAtLogin", cmd);
         if (!launch) return reply.error(launch.error());
         auto analytics = read_flag(args, "analytics", cmd);
         if (!analytics) return reply.error(analytics.error());
         answer(reply, settings::save_settings(std::move(*shortcut), std::move(*language), *launch, *analytics,
                                               app->state(), *app));
       }},
      {"validate_shortcut",
       [](const auto& app, const Json& args, const Reply& reply) {
         auto shortcut = read_text(args, "shortcut", "validate_shortcut");
         if (!shortcut) return reply.error(shortcut.error());
         // validate_shortcut's result goes to the page as a value, not through answer, so even a
         // refused shortcut is a successful reply.
         reply.ok(settings::validate_shortcut(*shortcut, *app));
       }},
      {"check_permissions",
       on_pool([](const auto&, const Json&, const Reply& reply) { reply.ok(platform::check_permissions()); })},
      {"request_microphone",
       on_pool([](const auto& app, const Json&, const Reply& reply) {
         reply.ok(platform::request_microphone(app->audio_host()));
       })},
      {"whisper_ready",
       [](const auto& app, const Json&, const Reply& reply) { reply.ok(models::whisper_ready(app->state())); }},
      {"model_downloaded", [](const auto&, const Json&, const Reply& reply) { reply.ok(models::all_models_ready()); }},
      {"get_ai_model_status",
       [](const auto&, const Json&, const Reply& reply) { reply.ok(models::get_ai_model_status()); }},
      {"get_onboarding_step",
       [](const auto&, const Json&, const Reply& reply) { reply.ok(models::get_onboarding_step()); }},
      {"frontend_ready",
       [](const auto& app, const Json&, const Reply& reply) {
         // frontend_ready returns nothing, so the page always gets null.
         models::frontend_ready(app);
         reply.ok(nullptr);
       }},
      {"retry_download",
       [](const auto& app, const Json&, const Reply& reply) {
         models::retry_download(app);
         reply.ok(nullptr);
       }},
      {"complete_onboarding",
       [](const auto&, const Json&, const Reply& reply) { answer(reply, models::complete_onboarding()); }},
      {"close_onboarding",
       [](const auto& app, const Json&, const Reply& reply) { answer(reply, models::close_onboarding(*app)); }},
      {"start_summary_model_download",
       [](const auto& app, const Json&, const Reply& reply) {
         summarizer::spawn_summary_download(app);
         reply.ok(nullptr);
       }},
      {"list_meetings",
       in_store_order([](const auto& app, const Json&, const Reply& reply) {
         // lock() yields a temporary guard, so the store's mutex is released at the end of this
         // statement, before the JSON is built and sent.
         auto meetings = app->state().meeting_db->lock()->list_meetings();
         if (!meetings) return reply.error(meetings.error());
         reply.ok(db::meetings_json(*meetings));
       })},
      {"get_meeting_segments",
       in_store_order([](const auto& app, const Json& args, const Reply& reply) {
         // The id is checked before the store is locked, so a bad argument never waits for the
         // store.
         auto id = read_id(args, "id", "get_meeting_segments");
         if (!id) return reply.error(id.error());
         auto segments = app->state().meeting_db->lock()->get_segments(*id);
         if (!segments) return reply.error(segments.error());
         reply.ok(db::segments_json(*segments));
       })},
      {"delete_meeting",
       in_store_order([](const auto& app, const Json& args, const Reply& reply) {
         auto id = read_id(args, "id", "delete_meeting");
         if (!id) return reply.error(id.error());
         answer(reply, meeting::delete_meeting(app->state(), *id));
       })},
      {"update_meeting_title",
       in_store_order([](const auto& app, const Json& args, const Reply& reply) {
         constexpr std::string_view cmd = "update_meeting_title";
         auto id = read_id(args, "id", cmd);
         if (!id) return reply.error(id.error());
         auto title = read_text(args, "title", cmd);
         if (!title) return reply.error(title.error());
         answer(reply, app->state().meeting_db->lock()->update_title(*id, *title));
       })},
      {"update_meeting_summary",
       in_store_order([](const auto& app, const Json& args, const Reply& reply) {
         constexpr std::string_view cmd = "update_meeting_summary";
         auto id = read_id(args, "id", cmd);
         if (!id) return reply.error(id.error());
         auto summary = read_text(args, "summary", cmd);
         if (!summary) return reply.error(summary.error());
         auto action_items = read_text(args, "actionItems", cmd);
         if (!action_items) return reply.error(action_items.error());
         answer(reply, meeting::update_meeting_summary(app->state(), *id, *summary, *action_items));
       })},
      {"get_meeting_status",
       on_pool([](const auto& app, const Json&, const Reply& reply) {
         // While a toggle holds the capture lock through a start, this waits on the pool instead
         // of on the main loop.
         reply.ok(app->state().meeting_capture->lock()->is_running());
       })},
      {"generate_summary", [](const auto& app, const Json& args, const Reply& reply) {
         // The reply is handed on, so meeting::generate_summary decides when and how it is
         // answered; toggle_meeting_capture below does the same.
         meeting::generate_summary(app, args, reply);
       }},
      {"toggle_meeting_capture",
       [](const auto& app, const Json&, const Reply& reply) { meeting::toggle_meeting_capture(app, reply); }},
      {"open_permission_settings",
       [](const auto&, const Json& args, const Reply& reply) {
         auto permission = read_text(args, "permission", "open_permission_settings");
         if (!permission) return reply.error(permission.error());
         answer(reply, platform::open_permission_settings(*permission));
       }},
  };
  return commands;
}

}  // namespace

// For example {"shortcut": 5} in save_settings gives: invalid args `shortcut` for command
// `save_settings`: invalid type: integer `5`, expected a string.
Expected<std::string> read_text(const Json& args, std::string_view key, std::string_view command) {
  auto v = find_arg(args, key, command);
  if (!v) return fail(v.error());
  if (!(*v)->is_string()) return fail(wrong_type(**v, key, command, "a string").error());
  return (*v)->get<std::string>();
}

// Only JSON booleans pass; 0, 1 or the string "true" are refused.
Expected<bool> read_flag(const Json& args, std::string_view key, std::string_view command) {
  auto v = find_arg(args, key, command);
  if (!v) return fail(v.error());
  if (!(*v)->is_boolean()) return fail(wrong_type(**v, key, command, "a boolean").error());
  return (*v)->get<bool>();
}

// Negative integers are taken as they are. Non-negative ones are stored as unsigned by the JSON
// library and are range-checked: 9223372036854775807 passes, 9223372036854775808 fails as an
// invalid value. A float such as 3.0 fails as a wrong type.
Expected<std::int64_t> read_id(const Json& args, std::string_view key, std::string_view command) {
  auto v = find_arg(args, key, command);
  if (!v) return fail(v.error());
  const Json& j = **v;
  if (j.is_number_integer() && !j.is_number_unsigned()) return j.get<std::int64_t>();
  if (j.is_number_unsigned()) {
    const auto u = j.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
    return fail(invalid_args(key, command, "invalid value: integer `" + j.dump() + "`, expected i64"));
  }
  return fail(wrong_type(j, key, command, "i64").error());
}

// False only for an unknown name. True means a body took the call, not that it succeeded; pool and
// queue bodies answer later.
bool dispatch(const std::shared_ptr<AppHandle>& app, PageCall& call) {
  const auto it = table().find(call.command);
  if (it == table().end()) return false;
  it->second(app, call.args, call.reply);
  return true;
}

// The exit calls this with the store's busy time-out and ignores the result.
bool wait_for_store_commands(std::chrono::milliseconds limit) { return store_commands().wait_for_posted(limit); }

}  // namespace mirl::commands
