#include "shell/windows.h"

#include <cmath>
#include <string>
#include <utility>

#include "core/log.h"
#include "shell/bridge.h"
#include "shell/page_scheme.h"
#include "shell/script_api.h"
#include "shell/script_dialogs.h"

namespace mirl::shell {

namespace {

int points(double value) { return static_cast<int>(std::lround(value)); }

const char* request_uri(WebKitURIRequest* request) {
  return request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
}

// How long a window asked for waits for its page before it is shown anyway:
// a page that fails, or never finishes (a stuck web process), must not leave
// the user's "Settings" showing nothing.
constexpr guint kPageWaitMs = 3000;

}  // namespace

void WindowStates::set(const std::string& label, std::optional<bool> visible) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (visible) {
    visible_[label] = *visible;
  } else {
    visible_.erase(label);
  }
}

std::optional<bool> WindowStates::visible(std::string_view label) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto found = visible_.find(label);
  if (found == visible_.end()) return std::nullopt;
  return found->second;
}

Window::Window(const WindowDefinition& definition, const ViewEnvironment& environment, CallHandler on_call,
               WindowStates& states)
    : definition_(definition), on_call_(std::move(on_call)), states_(states) {
  build_window();
  build_view(environment);
  connect_signals();
  states_.set(label(), false);
}

Window::~Window() {
  stop_page_wait();
  dot_.reset();
  whole_repaint_.reset();
  if (content_) g_signal_handlers_disconnect_by_data(content_.get(), this);
  if (window_ == nullptr) return;
  g_signal_handlers_disconnect_by_data(view_, this);
  g_signal_handlers_disconnect_by_data(window_, this);
  gtk_widget_destroy(GTK_WIDGET(window_));
  states_.set(label(), std::nullopt);
}

void Window::build_window() {
  const WindowDefinition& d = definition_;
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, d.title.c_str());
  gtk_window_set_decorated(window_, d.decorations);
  gtk_window_set_deletable(window_, d.closable);
  gtk_window_set_resizable(window_, d.resizable);
  // A resizable window starts at its default size; a fixed one is exactly as
  // large as its view asks (see build_view).
  if (d.resizable) gtk_window_set_default_size(window_, points(d.width), points(d.height));
  if (d.min_width || d.min_height) {
    GdkGeometry hints{};
    hints.min_width = points(d.min_width.value_or(0));
    hints.min_height = points(d.min_height.value_or(0));
    gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (d.x && d.y) {
    gtk_window_move(window_, points(*d.x), points(*d.y));
  } else if (d.centered) {
    gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  }
  gtk_window_set_keep_above(window_, d.always_on_top);
  if (d.visible_on_all_workspaces) gtk_window_stick(window_);
  if (d.transparent) {
    // Without an RGBA visual (no compositing manager) the window stays opaque.
    GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(window_));
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(GTK_WIDGET(window_), visual);
    gtk_widget_set_app_paintable(GTK_WIDGET(window_), TRUE);
  }
  if (!d.focus) {
    // A floating helper such as the recording indicator: never takes the
    // keyboard focus, not even when the user clicks it, and stays out of the
    // task bar and pager.
    gtk_window_set_accept_focus(window_, FALSE);
    gtk_window_set_focus_on_map(window_, FALSE);
    gtk_window_set_skip_taskbar_hint(window_, TRUE);
    gtk_window_set_skip_pager_hint(window_, TRUE);
    gtk_window_set_type_hint(window_, GDK_WINDOW_TYPE_HINT_UTILITY);
  }
  // The window shadow is the window manager's, drawn for framed windows only;
  // an undecorated window gets none, so `shadow` needs nothing of its own here.
}

void Window::build_view(const ViewEnvironment& environment) {
  content_.reset(webkit_user_content_manager_new());
  install_script_api(content_.get());
  GtkWidget* view = nullptr;
  if (environment.first_view != nullptr) {
    // Related views share the first view's web process.
    view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", environment.first_view,
                                   "user-content-manager", content_.get(), "settings", environment.settings,
                                   nullptr));
  } else {
    view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", environment.context,
                                   "user-content-manager", content_.get(), "settings", environment.settings,
                                   nullptr));
  }
  view_ = WEBKIT_WEB_VIEW(view);
  if (definition_.transparent) {
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
    // Drawn without GPU compositing like the other views (GL rendering cost
    // the web process about 60 MB), the view's picture needs renewing after
    // each update of the transparent page.
    whole_repaint_ = std::make_unique<WholeRepaint>(window_, view);
  }
  if (!definition_.resizable) gtk_widget_set_size_request(view, points(definition_.width), points(definition_.height));
  gtk_container_add(GTK_CONTAINER(window_), view);
  gtk_widget_show(view);
}

void Window::connect_signals() {
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete_event), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_, "show", G_CALLBACK(on_visibility), this);
  g_signal_connect(window_, "hide", G_CALLBACK(on_visibility), this);
  g_signal_connect(window_, "realize", G_CALLBACK(on_realize), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(on_button_press), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(on_load_failed), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  show_script_dialogs_over(view_, window_);
  const std::string signal = std::string("script-message-with-reply-received::") + kCallChannel;
  g_signal_connect(content_.get(), signal.c_str(), G_CALLBACK(on_script_message), this);
}

void Window::load(const std::string& uri) { webkit_web_view_load_uri(view_, uri.c_str()); }

void Window::load_at_first_show(std::string uri) { deferred_page_ = std::move(uri); }

void Window::show(bool focus) {
  if (deferred_page_) {
    // Shown before its page is there, the window would flash empty.
    load(*deferred_page_);
    deferred_page_.reset();
    show_after_load_ = focus;
    page_wait_ = g_timeout_add(kPageWaitMs, on_page_wait_over, this);
    return;
  }
  if (show_after_load_) {
    *show_after_load_ = *show_after_load_ || focus;
    return;
  }
  map(focus);
}

void Window::map(bool focus) {
  if (focus && definition_.focus) {
    gtk_window_present(window_);
    return;
  }
  gtk_window_set_focus_on_map(window_, FALSE);
  gtk_widget_show(GTK_WIDGET(window_));
  gtk_window_set_focus_on_map(window_, definition_.focus);
}

void Window::hide() {
  show_after_load_.reset();
  stop_page_wait();
  gtk_widget_hide(GTK_WIDGET(window_));
}

void Window::show_waiting() {
  stop_page_wait();
  if (const auto focus = std::exchange(show_after_load_, std::nullopt)) map(*focus);
}

void Window::stop_page_wait() {
  if (page_wait_ != 0) g_source_remove(page_wait_);
  page_wait_ = 0;
}

gboolean Window::on_page_wait_over(gpointer data) {
  auto* self = static_cast<Window*>(data);
  self->page_wait_ = 0;
  log_line("Page " + self->definition_.page + " of window `" + self->label() + "` has not finished loading after " +
           std::to_string(kPageWaitMs / 1000) + " s; showing the window anyway");
  self->show_waiting();
  return G_SOURCE_REMOVE;
}

bool Window::visible() const { return gtk_widget_get_visible(GTK_WIDGET(window_)); }

void Window::set_size(int width, int height) {
  if (!definition_.resizable) gtk_widget_set_size_request(GTK_WIDGET(view_), width, height);
  gtk_window_resize(window_, width, height);
}

void Window::move_to(int x, int y) { gtk_window_move(window_, x, y); }

namespace {

void run_bridge_script(WebKitWebView* view, const std::string& script) {
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), kBridgeWorld,
                                      nullptr, nullptr, nullptr, nullptr);
}

// Events for a page that has not loaded yet are not kept without bound; a
// page that loads late (at its first show, or after a long wait) learns most
// from the newest ones.
constexpr std::size_t kMaxPendingEvents = 1000;

}  // namespace

bool Window::shows_own_page() const {
  return view_ != nullptr && is_page_uri_of(webkit_web_view_get_uri(view_), definition_.page);
}

void Window::deliver_event(std::string script) {
  if (loaded_) {
    if (shows_own_page()) run_bridge_script(view_, script);
    return;
  }
  if (pending_events_.size() == kMaxPendingEvents) pending_events_.pop_front();
  pending_events_.push_back(std::move(script));
}

void Window::request_close() { gtk_window_close(window_); }

void Window::start_dragging() {
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window_));
  if (surface == nullptr || press_button_ < 1 || press_button_ > 5) return;
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(window_))));
  GdkModifierType mask{};
  gdk_window_get_device_position(surface, pointer, nullptr, nullptr, &mask);
  // Started after the button went up, the window manager would keep moving
  // the window until the next click.
  if ((mask & (GDK_BUTTON1_MASK << (press_button_ - 1))) == 0) return;
  int x = 0;
  int y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(window_, static_cast<int>(press_button_), x, y, press_time_);
}

void Window::set_breathing_dot(std::optional<DotPlace> place) {
  if (!dot_) {
    if (!place) return;
    dot_ = std::make_unique<BreathingDot>(window_);
    if (animations_held_) dot_->hold();
  }
  dot_->place(place);
}

std::optional<DotPlace> Window::breathing_dot() const { return dot_ ? dot_->place() : std::nullopt; }

void Window::hold_animations() {
  animations_held_ = true;
  if (dot_) dot_->hold();
}

void Window::add_close_handler(std::function<bool()> handler) { close_handlers_.push_back(std::move(handler)); }

gboolean Window::on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<Window*>(data);
  const auto handlers = self->close_handlers_;  // a handler may add another
  bool keep = false;
  for (const auto& handler : handlers) keep = handler() || keep;
  return keep ? TRUE : FALSE;  // FALSE: GTK destroys the window
}

void Window::on_destroy(GtkWidget*, gpointer data) { static_cast<Window*>(data)->on_destroyed(); }

void Window::on_destroyed() {
  stop_page_wait();
  dot_.reset();
  whole_repaint_.reset();
  g_signal_handlers_disconnect_by_data(content_.get(), this);
  window_ = nullptr;
  view_ = nullptr;
  states_.set(label(), std::nullopt);
}

void Window::on_visibility(GtkWidget* widget, gpointer data) {
  auto* self = static_cast<Window*>(data);
  self->states_.set(self->label(), gtk_widget_get_visible(widget) != FALSE);
}

void Window::on_realize(GtkWidget* widget, gpointer data) {
  const WindowDefinition& d = static_cast<Window*>(data)->definition_;
  if (d.minimizable && d.maximizable) return;
  // Window-manager functions are the only way GTK 3 offers to withhold the
  // minimize and maximize buttons.
  int functions = GDK_FUNC_MOVE;
  if (d.resizable) functions |= GDK_FUNC_RESIZE;
  if (d.minimizable) functions |= GDK_FUNC_MINIMIZE;
  if (d.maximizable) functions |= GDK_FUNC_MAXIMIZE;
  if (d.closable) functions |= GDK_FUNC_CLOSE;
  gdk_window_set_functions(gtk_widget_get_window(widget), static_cast<GdkWMFunction>(functions));
}

gboolean Window::on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* self = static_cast<Window*>(data);
  self->press_button_ = event->button;
  self->press_time_ = event->time;
  return FALSE;  // the page gets the click as usual
}

void Window::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<Window*>(data);
  if (event == WEBKIT_LOAD_COMMITTED) {
    self->committed_ = true;
    self->load_failed_ = false;
    self->loaded_ = false;
  } else if (event == WEBKIT_LOAD_FINISHED && self->committed_) {
    self->committed_ = false;
    self->loaded_ = !self->load_failed_;
    if (self->loaded_) {
      for (const auto& script : self->pending_events_) self->deliver_event(script);
      self->pending_events_.clear();
    }
  }
  // A page that failed to load, before or after its commit, still gets its
  // window: the user asked for it.
  if (event == WEBKIT_LOAD_FINISHED) self->show_waiting();
}

gboolean Window::on_load_failed(WebKitWebView*, WebKitLoadEvent event, char* failing_uri, GError* error,
                                gpointer data) {
  auto* self = static_cast<Window*>(data);
  log_line("Page " + std::string(failing_uri != nullptr ? failing_uri : "(none)") + " of window `" + self->label() +
           "` failed to load: " + error_text(error));
  // Before the commit, the page shown stays as it was.
  if (event != WEBKIT_LOAD_STARTED) self->load_failed_ = true;
  return TRUE;  // no error page: a page that is not there shows nothing
}

// A view shows its own page and nothing else: it, and every frame in it, may
// go only to pages of the page scheme, its top frame only to its own page,
// and it opens no other window. The page scheme's policy already keeps other
// origins out of frames; this also holds for the top frame, which no policy
// of the page can protect.
gboolean Window::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer data) {
  auto* self = static_cast<Window*>(data);
  bool allowed = true;
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      allowed = is_page_uri(request_uri(webkit_navigation_action_get_request(action)));
      break;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      allowed = false;
      break;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      allowed = !webkit_response_policy_decision_is_main_frame_main_resource(response) ||
                is_page_uri_of(request_uri(webkit_response_policy_decision_get_request(response)),
                               self->definition_.page);
      break;
    }
    default:
      break;
  }
  if (allowed) return FALSE;  // WebKit's own decision
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

gboolean Window::on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                   gpointer data) {
  auto* self = static_cast<Window*>(data);
  self->on_call_(*self, message, reply);
  return TRUE;
}

Window& WindowSet::add(std::unique_ptr<Window> window) {
  windows_.push_back(std::move(window));
  return *windows_.back();
}

Window* WindowSet::find(std::string_view label) const {
  for (const auto& w : windows_) {
    if (w->alive() && w->label() == label) return w.get();
  }
  return nullptr;
}

}  // namespace mirl::shell
