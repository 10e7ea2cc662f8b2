// The application's static configuration: identity, the four windows, the
// default icon, the page permission set and the stored pages. Fixed when the
// program is built; read by the shell when it builds the application.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirl {

struct PageAssets;

struct WindowDefinition {
  std::string label;
  std::string page;  // page file: a key of the stored pages without its leading "/"
  std::string title;
  double width = 0;
  double height = 0;
  std::optional<double> min_width, min_height;
  std::optional<double> x, y;  // logical points from the top-left corner of the main display
  bool centered = false;
  bool visible = true;
  bool focus = true;  // takes the keyboard focus when shown
  bool resizable = true;
  bool decorations = true;  // title bar, border, window buttons
  bool transparent = false;
  bool shadow = true;
  bool always_on_top = false;
  bool visible_on_all_workspaces = false;
  bool closable = true;
  bool minimizable = true;
  bool maximizable = true;
};

// 32 × 32 pixels, RGBA with 8 bits per channel, rows from top to bottom.
struct Icon {
  static constexpr int kSize = 32;
  std::array<std::uint8_t, kSize * kSize * 4> rgba{};
};

// Shell commands ("plugin:window|hide") that pages may call, per window label.
// Application commands are not in it: every page may call each of them.
struct PermissionSet {
  std::vector<std::string> windows;
  std::vector<std::string> granted;  // full command names
  bool allows(std::string_view command, std::string_view window) const;
};

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string description;
  std::vector<WindowDefinition> windows;
  Icon default_icon;
  PermissionSet permissions;
  const PageAssets* assets = nullptr;

  const WindowDefinition* window(std::string_view label) const;
};

// Assembles the configuration (on the start-up thread with the large stack).
AppContext app_context();

// The default icon: an off-white rounded square with a dark-green sound wave.
Icon default_icon();

// The 113 shell commands granted to the four windows.
PermissionSet page_permission_set();

}  // namespace mirl
