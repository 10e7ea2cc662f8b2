/*
 * Turns messages from the call channel into page calls and carries their answers back.
 * read_message parses the text with a callback that cuts off over-deep values; receive_page_call
 * checks the shape and depth and answers a bad message at once through a short-lived PendingReply.
 * A good one gets a Reply whose sink holds a Courier, which posts the JSON envelope onto the
 * MainQueue so that PendingReply sends it on the main thread. If the sink is dropped unanswered,
 * the Courier's destructor sends an error instead.
 */
#include "shell/bridge.h"

#include <utility>

#include "shell/gobject_ptr.h"
#include "shell/script_api.h"

namespace mirl::shell {

namespace {

// The WebKit side of one call. Only touched, and only released, on the main
// thread: the courier below ships it there inside the posted task.
class PendingReply {
 public:
  // Holds its own references to the context and the reply; the destructor and GObjectPtr release
  // them.
  PendingReply(JSCContext* context, WebKitScriptMessageReply* reply)
      : context_(ref_object(context)), reply_(webkit_script_message_reply_ref(reply)) {}
  ~PendingReply() { webkit_script_message_reply_unref(reply_); }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  void send(const std::string& envelope) {
    // The answer is a single JavaScript string made in the calling page's own context.
    GObjectPtr<JSCValue> value(jsc_value_new_string(context_.get(), envelope.c_str()));
    webkit_script_message_reply_return_value(reply_, value.get());
  }

 private:
  GObjectPtr<JSCContext> context_;
  WebKitScriptMessageReply* reply_;
};

// Builds an object with "ok" plus "value" when ok is true, or plus "error" when it is false.
std::string envelope(bool ok, const Json& value_or_error) {
  Json answer = {{"ok", ok}};
  answer[ok ? "value" : "error"] = value_or_error;
  return to_json_text(answer);
}

// Lives inside the Reply's sink; carries the one answer to the main loop.
class Courier {
 public:
  Courier(std::shared_ptr<MainQueue> queue, std::shared_ptr<PendingReply> pending, std::string command)
      : queue_(std::move(queue)), pending_(std::move(pending)), command_(std::move(command)) {}
  ~Courier() {
    // Still holding the reply here means deliver never ran, so the page gets an error naming the
    // command.
    if (pending_) deliver(false, Json("Command " + command_ + " ended without an answer"));
  }
  Courier(const Courier&) = delete;
  Courier& operator=(const Courier&) = delete;

  // The Reply calls its sink at most once; the destructor covers "never".
  void deliver(bool ok, const Json& value_or_error) {
    // Moving pending_ out leaves it null, so the destructor sends nothing more. The envelope text
    // is built on the caller's thread, and only the send runs on the main queue.
    auto pending = std::move(pending_);
    queue_->post([pending, text = envelope(ok, value_or_error)] { pending->send(text); });
  }

 private:
  std::shared_ptr<MainQueue> queue_;
  std::shared_ptr<PendingReply> pending_;
  std::string command_;
};

void answer_now(JSCValue* message, WebKitScriptMessageReply* reply, const std::string& error) {
  // A temporary PendingReply sends the error and drops its references at once.
  PendingReply(jsc_value_get_context(message), reply).send(envelope(false, Json(error)));
}

// `world` null: the page's own world.
void add_top_frame_script(WebKitUserContentManager* manager, std::string_view source, const char* world) {
  const std::string text(source);
  constexpr auto kFrames = WEBKIT_USER_CONTENT_INJECT_TOP_FRAME;
  // Injected at document start in the top frame only.
  constexpr auto kTime = WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START;
  WebKitUserScript* script =
      world != nullptr ? webkit_user_script_new_for_world(text.c_str(), kFrames, kTime, world, nullptr, nullptr)
                       : webkit_user_script_new(text.c_str(), kFrames, kTime, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

// A page call's message, read with its depth bounded: a value nested deeper
// than kMaxCallDepth is dropped as it is read, and `too_deep` names where.
struct ReadMessage {
  Json message;
  bool too_deep = false;
  std::string argument;  // the argument that held it; empty: outside the arguments
};

ReadMessage read_message(const char* text) {
  ReadMessage read;
  std::string top_key;  // the message key being read
  std::string argument_key;
  // Depth-1 keys are message keys, and depth-2 keys under "args" are argument names. The outer
  // object opens at depth 0 and "args" at depth 1, so a value opening at depth 32 is a 33rd level
  // and is dropped by returning false. Only the first such place is recorded.
  const auto bound = [&](int depth, nlohmann::detail::parse_event_t event, Json& parsed) {
    using Event = nlohmann::detail::parse_event_t;
    if (event == Event::key && depth == 1) top_key = parsed.get<std::string>();
    if (event == Event::key && depth == 2 && top_key == "args") argument_key = parsed.get<std::string>();
    if ((event == Event::object_start || event == Event::array_start) && depth >= kMaxCallDepth) {
      if (!read.too_deep) {
        read.too_deep = true;
        if (top_key == "args" && depth >= 2) read.argument = argument_key;
      }
      return false;
    }
    return true;
  };
  // With exceptions off, text that does not parse yields a discarded value, which is not an object
  // and so fails the shape check below.
  read.message = Json::parse(text, bound, /*allow_exceptions=*/false);
  return read;
}

std::string depth_error() { return "nested deeper than " + std::to_string(kMaxCallDepth) + " levels"; }

}  // namespace

void install_script_api(WebKitUserContentManager* manager) {
  add_top_frame_script(manager, bridge_source(), kBridgeWorld);
  add_top_frame_script(manager, page_api_source(), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kCallChannel, kBridgeWorld);
}

std::optional<PageCall> receive_page_call(const std::shared_ptr<MainQueue>& queue, std::string window,
                                          JSCValue* message, WebKitScriptMessageReply* reply) {
  ReadMessage read;
  // A message that is not a string leaves read.message null, which is answered as invalid.
  if (jsc_value_is_string(message)) {
    GCharPtr text(jsc_value_to_string(message));
    read = read_message(text.get());
  }
  Json& parsed = read.message;
  if (!parsed.is_object() || !parsed.contains("command") || !parsed["command"].is_string()) {
    answer_now(message, reply, "invalid page call: expected {\"command\", \"args\"}");
    return std::nullopt;
  }
  // The command is taken before the depth check so the depth error can name it.
  std::string command = std::move(parsed["command"].get_ref<std::string&>());
  if (read.too_deep) {
    answer_now(message, reply,
               read.argument.empty()
                   ? "invalid page call: " + depth_error()
                   : "invalid args `" + read.argument + "` for command `" + command + "`: " + depth_error());
    return std::nullopt;
  }
  // A missing or non-object "args" becomes an empty object.
  Json args = parsed.contains("args") && parsed["args"].is_object() ? std::move(parsed["args"]) : Json::object();

  auto courier = std::make_shared<Courier>(
      queue, std::make_shared<PendingReply>(jsc_value_get_context(message), reply), command);
  // Every copy of the Reply shares this courier, so its destructor runs once the last copy is
  // gone.
  Reply answer([courier](bool ok, const Json& value_or_error) { courier->deliver(ok, value_or_error); });
  return PageCall{std::move(command), std::move(args), std::move(window), std::move(answer)};
}

std::string event_script(std::string_view event, const Json& payload) {
  const std::string message = to_json_text(Json{{"event", std::string(event)}, {"payload", payload}});
  // The message is serialised, then quoted again as a JSON string literal, so the listener
  // receives one string. The && skips the call while no listener is installed.
  return "globalThis.__mirlEvent && globalThis.__mirlEvent(" + to_json_text(Json(message)) + ");";
}

// Compact output; invalid UTF-8 is replaced instead of throwing.
std::string to_json_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace mirl::shell
