// The page command table: exact routing of the page-callable commands,
// argument reading (camelCase keys), and conversion of results and errors.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "core/expected.h"
#include "core/json.h"
#include "core/page_call.h"

namespace mirl {

class AppHandle;

namespace commands {

// Routes one page call (main thread). Returns false for a name that is not a
// command; the shell then answers "Command {} not found".
bool dispatch(const std::shared_ptr<AppHandle>& app, PageCall& call);

// For the exit: waits until the store's commands sent before the call have
// run (a title or summary edit the user made is kept), but no longer than
// `limit`. False when the limit was reached.
bool wait_for_store_commands(std::chrono::milliseconds limit);

// Argument readers; errors are the "invalid args `{key}` for command `{command}`: {why}" texts.
Expected<std::string> read_text(const Json& args, std::string_view key, std::string_view command);
Expected<bool> read_flag(const Json& args, std::string_view key, std::string_view command);
Expected<std::int64_t> read_id(const Json& args, std::string_view key, std::string_view command);

}  // namespace commands
}  // namespace mirl
