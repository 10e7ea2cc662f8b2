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
  PendingReply(JSCContext* context, WebKitScriptMessageReply* reply)
      : context_(ref_object(context)), reply_(webkit_script_message_reply_ref(reply)) {}
  ~PendingReply() { webkit_script_message_reply_unref(reply_); }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  void send(const std::string& envelope) {
    GObjectPtr<JSCValue> value(jsc_value_new_string(context_.get(), envelope.c_str()));
    webkit_script_message_reply_return_value(reply_, value.get());
  }

 private:
  GObjectPtr<JSCContext> context_;
  WebKitScriptMessageReply* reply_;
};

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
    if (pending_) deliver(false, Json("Command " + command_ + " ended without an answer"));
  }
  Courier(const Courier&) = delete;
  Courier& operator=(const Courier&) = delete;

  // The Reply calls its sink at most once; the destructor covers "never".
  void deliver(bool ok, const Json& value_or_error) {
    auto pending = std::move(pending_);
    queue_->post([pending, text = envelope(ok, value_or_error)] { pending->send(text); });
  }

 private:
  std::shared_ptr<MainQueue> queue_;
  std::shared_ptr<PendingReply> pending_;
  std::string command_;
};

void answer_now(JSCValue* message, WebKitScriptMessageReply* reply, const std::string& error) {
  PendingReply(jsc_value_get_context(message), reply).send(envelope(false, Json(error)));
}

}  // namespace

void install_script_api(WebKitUserContentManager* manager) {
  const std::string source(script_api_source());
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kCallChannel, nullptr);
}

std::optional<PageCall> receive_page_call(const std::shared_ptr<MainQueue>& queue, std::string window,
                                          JSCValue* message, WebKitScriptMessageReply* reply) {
  Json parsed;
  if (jsc_value_is_string(message)) {
    GCharPtr text(jsc_value_to_string(message));
    parsed = Json::parse(text.get(), nullptr, /*allow_exceptions=*/false);
  }
  if (!parsed.is_object() || !parsed.contains("command") || !parsed["command"].is_string()) {
    answer_now(message, reply, "invalid page call: expected {\"command\", \"args\"}");
    return std::nullopt;
  }
  std::string command = parsed["command"].get<std::string>();
  Json args = parsed.value("args", Json::object());
  if (!args.is_object()) args = Json::object();

  auto courier = std::make_shared<Courier>(
      queue, std::make_shared<PendingReply>(jsc_value_get_context(message), reply), command);
  Reply answer([courier](bool ok, const Json& value_or_error) { courier->deliver(ok, value_or_error); });
  return PageCall{std::move(command), std::move(args), std::move(window), std::move(answer)};
}

std::string event_script(std::string_view event, const Json& payload) {
  return "window.mirl && window.mirl.__dispatch(" + to_json_text(Json(std::string(event))) + ", " +
         to_json_text(payload) + ");";
}

std::string to_json_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace mirl::shell
