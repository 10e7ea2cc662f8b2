// The application's windows: one GtkWindow holding one WebKitWebView per
// window definition, found by label. Main thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_context.h"
#include "core/page_call.h"
#include "shell/breathing_dot.h"
#include "shell/gobject_ptr.h"
#include "shell/whole_repaint.h"

namespace mirl::shell {

class Window;

// Receives the page calls of a window's page.
using CallHandler = std::function<void(Window&, JSCValue* message, WebKitScriptMessageReply* reply)>;

// Visibility and existence of every window as the main thread last saw it,
// for callers on other threads.
class WindowStates {
 public:
  void set(const std::string& label, std::optional<bool> visible);  // nullopt: gone
  std::optional<bool> visible(std::string_view label) const;        // nullopt: no such window

 private:
  mutable std::mutex mutex_;
  std::map<std::string, bool, std::less<>> visible_;
};

// What every window's web view shares: the web context (one web process for
// all views) and the settings.
struct ViewEnvironment {
  WebKitWebContext* context = nullptr;
  WebKitSettings* settings = nullptr;
  WebKitWebView* first_view = nullptr;  // later views are related to it
};

class Window {
 public:
  Window(const WindowDefinition& definition, const ViewEnvironment& environment, CallHandler on_call,
         WindowStates& states);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  const std::string& label() const { return definition_.label; }
  const WindowDefinition& definition() const { return definition_; }
  // Null once the window has been destroyed (closed for good).
  GtkWindow* gtk_window() const { return window_; }
  WebKitWebView* view() const { return view_; }
  bool alive() const { return window_ != nullptr; }

  void load(const std::string& uri);
  // Loads `uri` when the window is first shown; the window appears once the
  // page has loaded or failed, or after a bounded wait for it.
  void load_at_first_show(std::string uri);
  // Runs an event-delivery script in the page's bridge. Until the page has
  // finished loading (and its script has subscribed), events wait in order;
  // a view that does not show its own page gets none.
  void deliver_event(std::string script);
  // True once the page has loaded without error.
  bool page_loaded() const { return loaded_; }
  // True while the view shows the window's own page of the page scheme.
  bool shows_own_page() const;

  void show(bool focus);
  void hide();
  bool visible() const;
  void set_size(int width, int height);
  void move_to(int x, int y);
  // Asks the window to close, as its close button does.
  void request_close();
  // Hands the window to the window manager for a move, as a title-bar drag
  // would, when a mouse button pressed in the page is still held.
  void start_dragging();

  // Draws the page's breathing dot at `place` over the page, or stops
  // drawing it.
  void set_breathing_dot(std::optional<DotPlace> place);
  std::optional<DotPlace> breathing_dot() const;
  // Stops what the shell animates in the window at its start, for pictures.
  void hold_animations();

  // Runs on a close request; a true result keeps the window.
  void add_close_handler(std::function<bool()> handler);

 private:
  void build_window();
  void build_view(const ViewEnvironment& environment);
  void map(bool focus);
  // Maps the window when a show waits for its page.
  void show_waiting();
  void stop_page_wait();
  void connect_signals();
  void on_destroyed();

  static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static void on_visibility(GtkWidget*, gpointer self);
  static void on_realize(GtkWidget*, gpointer self);
  static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent event, char* failing_uri, GError* error,
                                 gpointer self);
  static gboolean on_page_wait_over(gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                    gpointer self);

  WindowDefinition definition_;
  CallHandler on_call_;
  WindowStates& states_;
  GtkWindow* window_ = nullptr;  // owned by GTK's list of toplevels until destroyed
  WebKitWebView* view_ = nullptr;  // owned by window_
  // One per view, so that each call is known to come from this window.
  GObjectPtr<WebKitUserContentManager> content_;
  std::vector<std::function<bool()>> close_handlers_;
  // Load state of the document last committed: a navigation that fails or is
  // refused before it commits leaves the page that is shown as it was.
  bool committed_ = false;  // a document was committed since the last finished load
  bool load_failed_ = false;
  bool loaded_ = false;
  std::optional<std::string> deferred_page_;  // loaded at the first show
  std::optional<bool> show_after_load_;       // a show waiting for the page, with its focus wish
  guint page_wait_ = 0;                       // the bound of that wait (a GLib source)
  std::deque<std::string> pending_events_;
  std::unique_ptr<BreathingDot> dot_;  // made at the page's first wish
  std::unique_ptr<WholeRepaint> whole_repaint_;  // transparent windows only
  bool animations_held_ = false;
  // The last button press in the page, for start_dragging.
  guint press_button_ = 0;
  guint32 press_time_ = 0;
};

// The windows in creation order.
class WindowSet {
 public:
  Window& add(std::unique_ptr<Window> window);
  // The live window with that label, or null.
  Window* find(std::string_view label) const;
  template <typename F>
  void for_each(F&& f) const {
    for (const auto& w : windows_) {
      if (w->alive()) f(*w);
    }
  }
  void clear() { windows_.clear(); }

 private:
  std::vector<std::unique_ptr<Window>> windows_;
};

}  // namespace mirl::shell
