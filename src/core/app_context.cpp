/*
 * Builds the static AppContext that the shell reads. It holds four window definitions, an icon
 * painted pixel by pixel into an RGBA array, a permission set of plugin commands for the window
 * labels, identity strings and a pointer to the stored pages. app_context() assembles all of it
 * from the helpers below. AppContext::window looks a definition up by label, and
 * PermissionSet::allows checks a command and window pair against the two lists.
 */
#include "core/app_context.h"

#include <algorithm>
#include <cstdlib>

#include "core/page_assets.h"
#include "mirl/build_config.h"

namespace mirl {

namespace {

// Starts hidden; app::setup shows it while the onboarding marker file is absent.
WindowDefinition onboarding_window() {
  WindowDefinition w;
  w.label = "onboarding";
  w.page = "onboarding.html";
  w.title = "Mirl Setup";
  w.width = 420;
  w.height = 500;
  w.centered = true;
  w.visible = false;
  w.resizable = false;
  return w;
}

// The only window visible from the start: borderless, transparent and on top of other windows.
// focus is false, so showing it leaves the keyboard where it was; on_tray_event toggles it with
// focus false as well.
WindowDefinition indicator_window() {
  WindowDefinition w;
  w.label = "indicator";
  w.page = "indicator.html";
  w.title = "Mirl";
  w.width = 100;
  w.height = 32;
  w.x = 200;
  w.y = 200;
  w.visible = true;
  w.focus = false;
  w.resizable = false;
  w.decorations = false;
  w.transparent = true;
  w.shadow = false;
  w.always_on_top = true;
  w.visible_on_all_workspaces = true;
  return w;
}

// The one window that stays resizable, but not below 640 × 480; it stays hidden until the tray
// menu's Meeting Mode item shows it.
WindowDefinition meeting_window() {
  WindowDefinition w;
  w.label = "meeting";
  w.page = "meeting.html";
  w.title = "Meeting Transcription";
  w.width = 900;
  w.height = 700;
  w.min_width = 640;
  w.min_height = 480;
  w.visible = false;
  w.visible_on_all_workspaces = true;
  return w;
}

WindowDefinition settings_window() {
  WindowDefinition w;
  w.label = "settings";
  w.page = "settings.html";
  w.title = "Mirl Settings";
  w.width = 420;
  w.height = 500;
  w.centered = true;
  w.visible = false;
  w.resizable = false;
  return w;
}

// Writes one opaque pixel at byte offset (y * 32 + x) * 4; for x = 2, y = 1 that is 136. There is
// no bounds check, so callers must keep x and y within 0..31.
void put(Icon& icon, int x, int y, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  auto* px = &icon.rgba[static_cast<std::size_t>((y * Icon::kSize + x) * 4)];
  px[0] = r;
  px[1] = g;
  px[2] = b;
  px[3] = 255;
}

// Pixels cut from each corner of the square, row by row from the corner:
// a rounding over five pixels that is the same read across or down.
constexpr int kCornerCut[] = {5, 3, 2, 1, 1};

// Rows past the end of the table are cut by 0, so every row from the sixth inward is full width.
int corner_cut(int row_from_edge) {
  return row_from_edge < static_cast<int>(std::size(kCornerCut)) ? kCornerCut[row_from_edge] : 0;
}

}  // namespace

Icon default_icon() {
  Icon icon;  // all transparent
  // The off-white square: 31 × 31 from (1, 1), corners rounded.
  constexpr int kFirst = 1, kLast = Icon::kSize - 1;
  for (int y = kFirst; y <= kLast; ++y) {
    // The distance to the nearer edge makes the top and bottom corners match. For y = 1 the
    // distance is 0 and the cut is 5, so x runs from 6 to 26; y = 31 gives the same. Row and
    // column 0 stay transparent.
    const int cut = corner_cut(std::min(y - kFirst, kLast - y));
    for (int x = kFirst + cut; x <= kLast - cut; ++x) put(icon, x, y, 0xF7, 0xF4, 0xEF);
  }
  // The sound wave: five 4-pixel bars, no gaps, centred; the end rows of
  // each bar narrowed to its middle two pixels.
  constexpr int kHeights[] = {6, 12, 16, 12, 6};
  // The five bars span 20 pixels, so kLeft = (32 - 20) / 2 = 6 and the bars cover x = 6..25.
  constexpr int kLeft = (Icon::kSize - 20) / 2;
  for (int bar = 0; bar < 5; ++bar) {
    const int h = kHeights[bar];
    // A bar of height 16 gets top 8 and rows 8..23; a bar of height 6 gets top 13 and rows 13..18.
    const int top = (Icon::kSize - h) / 2;
    for (int row = 0; row < h; ++row) {
      const bool end_row = row == 0 || row == h - 1;
      // End rows paint only x = left + 1..left + 2; every other row paints all four pixels,
      // left..left + 3.
      const int x0 = kLeft + bar * 4 + (end_row ? 1 : 0);
      const int x1 = kLeft + bar * 4 + (end_row ? 2 : 3);
      for (int x = x0; x <= x1; ++x) put(icon, x, top + row, 0x2D, 0x6A, 0x4F);
    }
  }
  return icon;
}

// Every listed window gets every command, because nothing ties a command to a particular window.
PermissionSet page_permission_set() {
  PermissionSet set;
  set.windows = {"indicator", "meeting", "onboarding", "settings"};
  const std::pair<const char*, std::vector<const char*>> services[] = {
      {"app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "shell_version", "version"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"global-shortcut", {"is_registered", "register", "unregister"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
                "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
                "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
                "set_text", "text"}},
      {"notification", {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
                        "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
                        "register_action_types", "register_listener", "remove_active", "request_permission",
                        "show"}},
      {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
      {"resources", {"close"}},
      {"tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
                "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window", {"available_monitors", "current_monitor", "cursor_position", "get_all_windows", "inner_position",
                  "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated",
                  "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable",
                  "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position",
                  "outer_size", "primary_monitor", "scale_factor", "theme", "title", "close", "hide",
                  "set_breathing_dot", "set_position", "set_size", "show", "start_dragging"}},
  };
  for (const auto& [service, commands] : services) {
    // Full names have the form "plugin:" + service + "|" + command, for example
    // "plugin:window|hide".
    for (const char* command : commands) set.granted.push_back(std::string("plugin:") + service + "|" + command);
  }
  return set;
}

// Two independent linear searches: true only when the window is listed and the command is granted.
bool PermissionSet::allows(std::string_view command, std::string_view window) const {
  return std::find(windows.begin(), windows.end(), window) != windows.end() &&
         std::find(granted.begin(), granted.end(), command) != granted.end();
}

// The returned pointer points into windows and is valid while this context and its vector stay
// unchanged; an unknown label gives nullptr.
const WindowDefinition* AppContext::window(std::string_view label) const {
  for (const auto& w : windows) {
    if (w.label == label) return &w;
  }
  return nullptr;
}

AppContext app_context() {
  AppContext ctx;
  ctx.product_name = "Mirl";
  ctx.version = std::string(build_config::kVersion);
  ctx.identifier = "com.mirl.app";
  ctx.description = "Local-first voice dictation and meeting transcription for Linux";
  ctx.windows = {onboarding_window(), indicator_window(), meeting_window(), settings_window()};
  ctx.default_icon = default_icon();
  ctx.permissions = page_permission_set();
  // Only a pointer is kept, so whatever page_assets() returns must outlive the context.
  ctx.assets = &page_assets();
  return ctx;
}

}  // namespace mirl
