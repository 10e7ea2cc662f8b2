/*
 * Serves black-box tests over a Unix socket. Each accepted client becomes a Connection held in the
 * hook's list, which reads one line, parses it as JSON, picks the work by "op", writes one answer
 * line and only then reads again, so each client has at most one request in flight and gets its
 * answers in order. Script runs go through WebKit asynchronously and answer from their callback. A
 * connection that ends, breaks or cannot be written to is dropped from the list, which destroys
 * it; its cancellable then stops its pending read or script, and both callbacks check for
 * cancellation before they touch the freed object.
 */
#include "shell/test_hook.h"

#include <gio/gunixsocketaddress.h>
#include <glib/gstdio.h>

#include <cstdio>
#include <functional>
#include <utility>

#include "core/json.h"
#include "shell/bridge.h"

namespace mirl::shell {

namespace {

Json failure(const std::string& error) { return Json{{"ok", false}, {"error", error}}; }
Json success(Json value) { return Json{{"ok", true}, {"value", std::move(value)}}; }

bool cancelled(const GError* error) { return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED); }

// An absent dot becomes JSON null, so "breathing_dot" is always present in each window's entry.
Json dot_json(const std::optional<DotPlace>& dot) {
  if (!dot) return nullptr;
  return Json{{"x", dot->x}, {"y", dot->y}, {"size", dot->size}};
}

Json window_list(const WindowSet& windows) {
  Json list = Json::array();
  // Position and size come from GTK at the moment of the request, in whatever state the window is,
  // shown or hidden.
  windows.for_each([&](Window& window) {
    GtkWindow* gtk_window = window.gtk_window();
    int x = 0, y = 0, width = 0, height = 0;
    gtk_window_get_position(gtk_window, &x, &y);
    gtk_window_get_size(gtk_window, &width, &height);
    list.push_back(Json{{"label", window.label()},
                        {"visible", window.visible()},
                        {"x", x},
                        {"y", y},
                        {"width", width},
                        {"height", height},
                        {"focused", gtk_window_is_active(gtk_window) != FALSE},
                        {"breathing_dot", dot_json(window.breathing_dot())}});
  });
  return list;
}

Json loaded_list(const WindowSet& windows) {
  Json list = Json::array();
  windows.for_each([&](Window& window) {
    if (window.page_loaded()) list.push_back(window.label());
  });
  return list;
}

// The value a script returned, as JSON; undefined and values JSON cannot
// express (functions, ...) become null.
Json script_value(JSCValue* value) {
  if (jsc_value_is_undefined(value)) return nullptr;
  GCharPtr text(jsc_value_to_json(value, 0));
  if (!text) return nullptr;
  // Parsing without exceptions yields a discarded value on bad text, which is turned into null
  // rather than failing the request.
  Json parsed = Json::parse(text.get(), nullptr, /*allow_exceptions=*/false);
  return parsed.is_discarded() ? Json(nullptr) : parsed;
}

}  // namespace

// One client: reads a request, answers it, then reads the next.
class TestHook::Connection {
 public:
  Connection(TestHook& hook, GSocketConnection* connection)
      : hook_(hook),
        connection_(ref_object(connection)),
        input_(g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(connection)))),
        cancellable_(g_cancellable_new()) {}
  ~Connection() {
    // Pending reads and scripts finish with "cancelled" and leave this alone.
    g_cancellable_cancel(cancellable_.get());
    g_io_stream_close(G_IO_STREAM(connection_.get()), nullptr, nullptr);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void read_next() {
    g_data_input_stream_read_line_async(input_.get(), G_PRIORITY_DEFAULT, cancellable_.get(), &Connection::on_line,
                                        this);
  }

 private:
  // The cancellation check must come before `data` is used: on cancellation the Connection has
  // already been destroyed.
  static void on_line(GObject* source, GAsyncResult* result, gpointer data) {
    GError* raw_error = nullptr;
    GCharPtr line(g_data_input_stream_read_line_finish_utf8(G_DATA_INPUT_STREAM(source), result, nullptr, &raw_error));
    GErrorPtr error(raw_error);
    if (cancelled(error.get())) return;
    auto* self = static_cast<Connection*>(data);
    // drop() destroys this Connection, so nothing may touch `self` after it.
    if (!line) {
      self->hook_.drop(self);  // end of input or a broken connection
      return;
    }
    // A line that is not valid JSON parses to a discarded value, which is not an object; handle()
    // then sees an empty op and answers with the usage failure.
    self->handle(Json::parse(line.get(), nullptr, /*allow_exceptions=*/false));
  }

  void handle(const Json& request) {
    const std::string op = request.is_object() ? request.value("op", "") : "";
    if (op == "eval") {
      eval(request);
    } else if (op == "windows") {
      answer(success(window_list(hook_.windows_)));
    } else if (op == "loaded") {
      answer(success(loaded_list(hook_.windows_)));
    } else if (op == "hold") {
      hold(request);
    } else {
      answer(failure("unknown request; expected {\"op\": \"eval\" | \"windows\" | \"loaded\" | \"hold\", ...}"));
    }
  }

  void hold(const Json& request) {
    const std::string label = request.value("window", "");
    Window* window = hook_.windows_.find(label);
    if (window == nullptr) {
      answer(failure("no window `" + label + "`"));
      return;
    }
    window->hold_animations();
    answer(success(nullptr));
  }

  void eval(const Json& request) {
    const std::string label = request.value("window", "");
    const std::string script = request.value("script", "");
    Window* window = hook_.windows_.find(label);
    if (window == nullptr) {
      answer(failure("no window `" + label + "`"));
      return;
    }
    // Run as the body of an async function, so the script may await and its
    // promise is settled before the answer goes out.
    webkit_web_view_call_async_javascript_function(window->view(), script.c_str(),
                                                   static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
                                                   cancellable_.get(), &Connection::on_evaluated, this);
  }

  static void on_evaluated(GObject* source, GAsyncResult* result, gpointer data) {
    GError* raw_error = nullptr;
    GObjectPtr<JSCValue> value(
        webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &raw_error));
    GErrorPtr error(raw_error);
    if (cancelled(error.get())) return;
    auto* self = static_cast<Connection*>(data);
    // A null value means the call failed, and the GError's text becomes the failure message.
    self->answer(value ? success(script_value(value.get())) : failure(error_text(error.get())));
  }

  // The write is synchronous; a failed write drops the Connection, destroying it, so the early
  // return must come before anything else uses `this`.
  void answer(const Json& reply) {
    const std::string text = to_json_text(reply) + "\n";
    GOutputStream* output = g_io_stream_get_output_stream(G_IO_STREAM(connection_.get()));
    if (!g_output_stream_write_all(output, text.data(), text.size(), nullptr, cancellable_.get(), nullptr)) {
      hook_.drop(this);
      return;
    }
    // Reading resumes only here, after the answer is out, which keeps requests and answers paired
    // one to one.
    read_next();
  }

  TestHook& hook_;
  GObjectPtr<GSocketConnection> connection_;
  GObjectPtr<GDataInputStream> input_;
  GObjectPtr<GCancellable> cancellable_;
};

std::unique_ptr<TestHook> TestHook::start(const std::string& path, const WindowSet& windows) {
  // A socket file left from an earlier run would make binding fail, so it is removed first.
  g_unlink(path.c_str());
  GObjectPtr<GSocketAddress> address(g_unix_socket_address_new(path.c_str()));
  GSocketService* service = g_socket_service_new();
  GError* raw_error = nullptr;
  if (!g_socket_listener_add_address(G_SOCKET_LISTENER(service), address.get(), G_SOCKET_TYPE_STREAM,
                                     G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, &raw_error)) {
    GErrorPtr error(raw_error);
    std::fprintf(stderr, "test hook: cannot listen at %s: %s\n", path.c_str(), error_text(error.get()).c_str());
    // The service is not yet owned by the hook, so it is released here on failure.
    g_object_unref(service);
    return nullptr;
  }
  // The constructor is private, which rules out make_unique.
  return std::unique_ptr<TestHook>(new TestHook(path, windows, service));
}

TestHook::TestHook(std::string path, const WindowSet& windows, GSocketService* service)
    : path_(std::move(path)), windows_(windows), service_(service) {
  g_signal_connect(service, "incoming", G_CALLBACK(on_incoming), this);
  g_socket_service_start(service);
}

TestHook::~TestHook() {
  // Disconnecting first keeps new clients from arriving while the connections are torn down.
  g_signal_handlers_disconnect_by_data(service_.get(), this);
  g_socket_service_stop(service_.get());
  g_socket_listener_close(G_SOCKET_LISTENER(service_.get()));
  // Each Connection's destructor cancels its pending work and closes its stream.
  connections_.clear();
  g_unlink(path_.c_str());
}

gboolean TestHook::on_incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer data) {
  auto* self = static_cast<TestHook*>(data);
  self->connections_.push_back(std::make_unique<Connection>(*self, connection));
  self->connections_.back()->read_next();
  // TRUE marks the connection as handled, so no other "incoming" handler runs for it.
  return TRUE;
}

void TestHook::drop(Connection* connection) {
  // Matching by pointer identity removes exactly this client; the unique_ptr's destruction ends
  // it.
  connections_.remove_if([connection](const auto& c) { return c.get() == connection; });
}

}  // namespace mirl::shell
