// The page bridge: the script API in every page, page calls in, their answers
// and the core's events out. Main thread, except where a function says "any
// thread".
#pragma once

#include <webkit2/webkit2.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/page_call.h"
#include "shell/main_queue.h"

namespace mirl::shell {

// Puts the script API and its bridge into the top frame of every page of the
// views using `manager` and opens the call channel in the bridge's private
// world; calls arrive as "script-message-with-reply-received::mirl".
void install_script_api(WebKitUserContentManager* manager);

// How deeply a page call's message may nest (its outer object and the
// argument object count as two levels). Pages send flat arguments; a deeper
// message is refused as it is read, before any of it is kept.
inline constexpr int kMaxCallDepth = 32;

// Turns one message of the call channel into a page call from `window`. Its
// Reply may be answered from any thread; the answer reaches the page through
// `queue`. A Reply dropped unanswered answers with an error, so the page's
// promise always settles. A malformed or too deeply nested message is answered
// at once (nullopt).
std::optional<PageCall> receive_page_call(const std::shared_ptr<MainQueue>& queue, std::string window,
                                          JSCValue* message, WebKitScriptMessageReply* reply);

// The script that hands an event to the page's listeners; it runs in the
// bridge's world (kBridgeWorld), which passes it on only to an application
// page. Any thread.
std::string event_script(std::string_view event, const Json& payload);

// JSON text that never fails on invalid UTF-8 (replaced by U+FFFD).
std::string to_json_text(const Json& value);

}  // namespace mirl::shell
