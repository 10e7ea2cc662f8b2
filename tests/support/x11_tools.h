// What a user does and sees on the X display, for black-box tests: key
// presses, the active window, window close buttons, screenshots.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace mirl::test {

struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

class XDisplay {
 public:
  XDisplay();  // the display of DISPLAY; throws std::runtime_error without one
  ~XDisplay();
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;

  // Presses (true) or releases (false) a key given by its keysym name
  // ("Shift_L", "Alt_L", "d") through XTest, as the user's keyboard would.
  void key(const std::string& keysym_name, bool press);
  // The top-level window whose title is `title`, if any is mapped.
  std::optional<unsigned long> find_window(const std::string& title);
  // A mapped window that stands for `owner` (its WM_TRANSIENT_FOR), such as
  // a dialog of it, if any.
  std::optional<unsigned long> find_transient_for(unsigned long owner);
  // The title (_NET_WM_NAME) of a window.
  std::string title(unsigned long window);
  // _NET_ACTIVE_WINDOW as the window manager reports it (0 when none).
  unsigned long active_window();
  // Moves the pointer to a place on the screen, as the user's mouse would.
  void move_pointer(int x, int y);
  // A left click at a point of a window's own area, as the user's mouse makes it.
  void click(unsigned long window, int x, int y);
  // Asks the window to close as its close button would (WM_DELETE_WINDOW).
  void close_window(unsigned long window);
  // The screen content of a rectangle, as composited on screen.
  Image screenshot(int x, int y, int width, int height);
  // The screen content of a top-level window's own area, frame excluded.
  Image screenshot_window(unsigned long window);
  // Takes the selection `name` with a window of its own and holds it while
  // this connection lives, as a system tray holds _NET_SYSTEM_TRAY_S0.
  void own_selection(const std::string& name);

 private:
  void* display_;  // Display*
};

// PNG files through GdkPixbuf.
Image read_png(const std::filesystem::path& path);
void write_png(const std::filesystem::path& path, const Image& image);

// Share of pixels whose channels differ by more than `channel_tolerance`.
double differing_pixels(const Image& a, const Image& b, int channel_tolerance);

// Share of pixels of `shot` that differ (by more than a small tolerance) from
// the committed picture tests/blackbox/reference/<name>.png. With
// MIRL_UPDATE_REFERENCES=1 in the environment it first writes `shot` there:
// the way to take new pictures after a deliberate change of look.
double difference_from_reference(const Image& shot, const std::string& name);

}  // namespace mirl::test
