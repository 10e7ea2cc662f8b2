#include "shell/shell_commands.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

namespace mirl::shell {

namespace {

// Reads a finite number argument.
std::optional<double> number_arg(const Json& args, const char* key) {
  const auto found = args.find(key);
  if (found == args.end() || !found->is_number()) return std::nullopt;
  const double value = found->get<double>();
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

// Clamped before rounding, so the conversion never leaves the int range; NaN
// counts as 0.
int clamped(double value, double low, double high) {
  return static_cast<int>(std::lround(std::clamp(std::isnan(value) ? 0.0 : value, low, high)));
}

void event_listen(Window&, PageCall& call) {
  const auto event = call.args.find("event");
  if (event == call.args.end() || !event->is_string()) {
    call.reply.error("invalid args for " + call.command + ": `event` must be a string");
    return;
  }
  // The page keeps its own list of listeners; every event goes to every page.
  call.reply.ok(nullptr);
}

// The monitor the window is on (the first one before the window is shown):
// a larger window shows nothing more, and its drawing surfaces alone would
// take memory by the gigabyte.
GdkRectangle monitor_area(Window& window) {
  GtkWidget* widget = GTK_WIDGET(window.gtk_window());
  GdkDisplay* display = gtk_widget_get_display(widget);
  GdkWindow* surface = gtk_widget_get_window(widget);
  GdkMonitor* monitor = surface != nullptr ? gdk_display_get_monitor_at_window(display, surface) : nullptr;
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  GdkRectangle area{0, 0, kMaxWindowExtent, kMaxWindowExtent};
  if (monitor != nullptr) gdk_monitor_get_geometry(monitor, &area);
  return area;
}

void window_set_size(Window& window, PageCall& call) {
  const auto width = number_arg(call.args, "width");
  const auto height = number_arg(call.args, "height");
  if (!width || !height || *width < 1 || *height < 1) {
    call.reply.error("invalid args for " + call.command + ": `width` and `height` must be positive numbers");
    return;
  }
  const GdkRectangle monitor = monitor_area(window);
  window.set_size(std::clamp(window_size(*width), 1, std::max(monitor.width, 1)),
                  std::clamp(window_size(*height), 1, std::max(monitor.height, 1)));
  call.reply.ok(nullptr);
}

void window_set_position(Window& window, PageCall& call) {
  const auto x = number_arg(call.args, "x");
  const auto y = number_arg(call.args, "y");
  if (!x || !y) {
    call.reply.error("invalid args for " + call.command + ": `x` and `y` must be numbers");
    return;
  }
  window.move_to(window_position(*x), window_position(*y));
  call.reply.ok(nullptr);
}

// The largest dot the shell draws for a page; the indicator's is 5 points.
constexpr double kMaxDotSize = 64;

// A dot's place from a page: finite numbers, a size above 0 and at most
// kMaxDotSize, the centre clamped as window positions are.
std::optional<DotPlace> dot_place(const Json& dot) {
  if (!dot.is_object()) return std::nullopt;
  const auto x = number_arg(dot, "x");
  const auto y = number_arg(dot, "y");
  const auto size = number_arg(dot, "size");
  if (!x || !y || !size || *size <= 0 || *size > kMaxDotSize) return std::nullopt;
  const auto within = [](double v) { return std::clamp(v, -1.0 * kMaxWindowExtent, 1.0 * kMaxWindowExtent); };
  return DotPlace{within(*x), within(*y), *size};
}

void window_set_breathing_dot(Window& window, PageCall& call) {
  const auto dot = call.args.find("dot");
  const bool none = dot != call.args.end() && dot->is_null();
  const auto place = dot != call.args.end() ? dot_place(*dot) : std::nullopt;
  if (!none && !place) {
    call.reply.error("invalid args for " + call.command +
                     ": `dot` must be null or have numbers `x`, `y` and `size` (above 0, at most 64)");
    return;
  }
  window.set_breathing_dot(place);
  call.reply.ok(nullptr);
}

// A command that acts on the window and answers null.
template <void (*Act)(Window&)>
void window_action(Window& window, PageCall& call) {
  Act(window);
  call.reply.ok(nullptr);
}

void show_window(Window& w) { w.show(true); }
void hide_window(Window& w) { w.hide(); }
void close_window(Window& w) { w.request_close(); }
void drag_window(Window& w) { w.start_dragging(); }

struct Command {
  std::string_view name;
  void (*run)(Window&, PageCall&);
};

constexpr Command kCommands[] = {
    {"plugin:event|listen", event_listen},
    {"plugin:window|close", window_action<close_window>},
    {"plugin:window|hide", window_action<hide_window>},
    {"plugin:window|set_breathing_dot", window_set_breathing_dot},
    {"plugin:window|set_position", window_set_position},
    {"plugin:window|set_size", window_set_size},
    {"plugin:window|show", window_action<show_window>},
    {"plugin:window|start_dragging", window_action<drag_window>},
};

}  // namespace

int window_size(double points) { return clamped(points, 1, kMaxWindowExtent); }

int window_position(double points) { return clamped(points, -kMaxWindowExtent, kMaxWindowExtent); }

void run_shell_command(const PermissionSet& permissions, Window& caller, PageCall& call) {
  if (!permissions.allows(call.command, caller.label())) {
    call.reply.error(call.command + " not allowed on window `" + caller.label() + "`");
    return;
  }
  for (const Command& command : kCommands) {
    if (command.name == call.command) {
      command.run(caller, call);
      return;
    }
  }
  call.reply.error("Command " + call.command + " not found");
}

}  // namespace mirl::shell
