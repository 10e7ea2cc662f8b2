/*
 * Tests drive and inspect the rig's X server through XDisplay's single Xlib connection. Windows
 * are found by walking the window tree for a viewable match, and input goes through XTest, with
 * XSync after each request so its effect can be checked at once. Screenshots read the root window
 * into RGBA bytes, row by row. gdk-pixbuf reads and writes them as PNG, and they are compared with
 * a reference image by the share of pixels that differ.
 */
#include "support/x11_tools.h"

#include "support/test_support.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdlib>
#include <functional>
#include <stdexcept>

namespace mirl::test {

namespace {

// display_ is kept untyped and cast back to Display* for each Xlib call.
Display* dpy(void* d) { return static_cast<Display*>(d); }

// Reads _NET_WM_NAME as UTF8_STRING, up to 1024 32-bit units; a window without that property gives
// an empty title, and WM_NAME is not consulted.
std::string window_title(Display* d, Window w) {
  Atom net_wm_name = XInternAtom(d, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(d, w, net_wm_name, 0, 1024, False, utf8, &type, &format, &n, &after, &data) == Success &&
      data != nullptr) {
    title.assign(reinterpret_cast<char*>(data), n);
    XFree(data);
  }
  return title;
}

}  // namespace

// Windows come and go while a test looks at them (a dialog closes, a view
// is rebuilt): a request about one that just went fails, and the lookups
// read that as "not there" instead of ending the test process.
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

XDisplay::XDisplay() : display_(XOpenDisplay(nullptr)) {
  if (display_ == nullptr) throw std::runtime_error("no X display");
  // The handler is process-wide, so it applies to every Xlib connection in the process.
  XSetErrorHandler(ignore_x_errors);
}

XDisplay::~XDisplay() { XCloseDisplay(dpy(display_)); }

void XDisplay::own_selection(const std::string& name) {
  Display* d = dpy(display_);
  // The 1×1 owner window is never mapped; it lasts as long as this connection, and closing the
  // connection gives the selection up.
  const Window owner = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  const Atom selection = XInternAtom(d, name.c_str(), False);
  XSetSelectionOwner(d, selection, owner, CurrentTime);
  XSync(d, False);
  // XSync makes the request reach the server before the owner is read back to confirm it.
  if (XGetSelectionOwner(d, selection) != owner) throw std::runtime_error("could not take the selection " + name);
}

void XDisplay::key(const std::string& keysym_name, bool press) {
  Display* d = dpy(display_);
  const KeySym sym = XStringToKeysym(keysym_name.c_str());
  const KeyCode code = XKeysymToKeycode(d, sym);
  // An unknown keysym name, or one with no key in the current keymap, gives code 0.
  if (code == 0) throw std::runtime_error("no key for " + keysym_name);
  // XSync returns once the server has processed the fake event, so a test can look for its effect
  // right away.
  XTestFakeKeyEvent(d, code, press ? True : False, CurrentTime);
  XSync(d, False);
}

namespace {

// The first mapped window below `top`, depth first, that `wanted` accepts.
std::optional<unsigned long> find_mapped(Display* d, const std::function<bool(Window)>& wanted) {
  std::optional<unsigned long> found;
  // Going through std::function lets the lambda call itself. A viewable window that is accepted
  // ends the search without looking at its children; otherwise XQueryTree lists its children
  // bottom of the stacking order first.
  std::function<void(Window)> walk = [&](Window w) {
    if (found) return;
    XWindowAttributes attrs;
    // For a window that just went, XGetWindowAttributes returns 0 under ignore_x_errors, so it is
    // simply not a match.
    if (XGetWindowAttributes(d, w, &attrs) && attrs.map_state == IsViewable && wanted(w)) {
      found = w;
      return;
    }
    Window root, parent;
    Window* children = nullptr;
    unsigned int n = 0;
    if (XQueryTree(d, w, &root, &parent, &children, &n)) {
      for (unsigned int i = 0; i < n && !found; ++i) walk(children[i]);
      if (children) XFree(children);
    }
  };
  walk(DefaultRootWindow(d));
  return found;
}

}  // namespace

std::optional<unsigned long> XDisplay::find_window(const std::string& title) {
  Display* d = dpy(display_);
  // Titles must match exactly; with two such windows, the one met first depth first wins.
  return find_mapped(d, [&](Window w) { return window_title(d, w) == title; });
}

std::optional<unsigned long> XDisplay::find_transient_for(unsigned long owner) {
  Display* d = dpy(display_);
  return find_mapped(d, [&](Window w) {
    Window for_window = None;
    // XGetTransientForHint returns 0 for a window without WM_TRANSIENT_FOR, so those never match.
    return XGetTransientForHint(d, w, &for_window) && for_window == owner;
  });
}

std::string XDisplay::title(unsigned long window) { return window_title(dpy(display_), window); }

unsigned long XDisplay::active_window() {
  Display* d = dpy(display_);
  Atom active = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  unsigned long result = 0;
  // 0 is returned when the root has no _NET_ACTIVE_WINDOW, as when no window manager maintains it.
  if (XGetWindowProperty(d, DefaultRootWindow(d), active, 0, 1, False, XA_WINDOW, &type, &format, &n, &after,
                         &data) == Success &&
      data != nullptr) {
    // Xlib returns format-32 data as an array of long, so reading one unsigned long gets the whole
    // value.
    if (n == 1) result = *reinterpret_cast<unsigned long*>(data);
    XFree(data);
  }
  return result;
}

// Sends WM_DELETE_WINDOW as a window manager's close button does; the client decides whether to
// close, so the window may remain.
void XDisplay::close_window(unsigned long window) {
  Display* d = dpy(display_);
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, window, False, NoEventMask, &ev);
  XSync(d, False);
}

// Reads from the root window, so anything overlapping the region shows. Each pixel is taken as
// 0xRRGGBB, and alpha is set to 255.
Image XDisplay::screenshot(int x, int y, int width, int height) {
  Display* d = dpy(display_);
  XImage* img = XGetImage(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(width),
                          static_cast<unsigned>(height), AllPlanes, ZPixmap);
  if (img == nullptr) throw std::runtime_error("XGetImage failed");
  // Rows are packed with no padding, so pixel (col, row) starts at (row × width + col) × 4; in a
  // 10-wide image (3, 2) starts at 92.
  Image out{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width * height * 4))};
  for (int row = 0; row < height; ++row) {
    for (int col = 0; col < width; ++col) {
      const unsigned long px = XGetPixel(img, col, row);
      auto* o = &out.rgba[static_cast<std::size_t>((row * width + col) * 4)];
      o[0] = static_cast<std::uint8_t>((px >> 16) & 0xFF);
      o[1] = static_cast<std::uint8_t>((px >> 8) & 0xFF);
      o[2] = static_cast<std::uint8_t>(px & 0xFF);
      o[3] = 255;
    }
  }
  XDestroyImage(img);
  return out;
}

void XDisplay::move_pointer(int x, int y) {
  Display* d = dpy(display_);
  // Screen -1 means the current screen; x and y are root coordinates.
  XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
  XSync(d, False);
}

void XDisplay::click(unsigned long window, int x, int y) {
  Display* d = dpy(display_);
  int root_x = 0, root_y = 0;
  Window child;
  // x and y are relative to window and turned into root coordinates; press and release of button 1
  // follow with no pause.
  XTranslateCoordinates(d, window, DefaultRootWindow(d), x, y, &root_x, &root_y, &child);
  move_pointer(root_x, root_y);
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XSync(d, False);
}

Image XDisplay::screenshot_window(unsigned long window) {
  Display* d = dpy(display_);
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(d, window, &attrs)) throw std::runtime_error("no such window");
  int x = 0, y = 0;
  Window child;
  // attrs.width and height exclude the border, and the translated origin is the inside corner, so
  // the shot covers the content area, with anything on top of it.
  XTranslateCoordinates(d, window, DefaultRootWindow(d), 0, 0, &x, &y, &child);
  return screenshot(x, y, attrs.width, attrs.height);
}

Image read_png(const std::filesystem::path& path) {
  GError* error = nullptr;
  GdkPixbuf* pb = gdk_pixbuf_new_from_file(path.c_str(), &error);
  if (pb == nullptr) {
    std::string message = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    throw std::runtime_error("cannot read " + path.string() + ": " + message);
  }
  // add_alpha returns a new four-channel copy, so the original is released at once.
  GdkPixbuf* rgba = gdk_pixbuf_add_alpha(pb, FALSE, 0, 0, 0);
  g_object_unref(pb);
  Image out{gdk_pixbuf_get_width(rgba), gdk_pixbuf_get_height(rgba), {}};
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guchar* pixels = gdk_pixbuf_get_pixels(rgba);
  // Pixbuf rows may be padded to rowstride, so only width × 4 bytes of each row are copied.
  for (int row = 0; row < out.height; ++row) {
    out.rgba.insert(out.rgba.end(), pixels + row * stride, pixels + row * stride + out.width * 4);
  }
  g_object_unref(rgba);
  return out;
}

void write_png(const std::filesystem::path& path, const Image& image) {
  // The pixbuf wraps image's bytes without copying or freeing them, and is released before this
  // returns.
  GdkPixbuf* pb = gdk_pixbuf_new_from_data(image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, image.width,
                                           image.height, image.width * 4, nullptr, nullptr);
  std::filesystem::create_directories(path.parent_path());
  gdk_pixbuf_save(pb, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(pb);
}

double differing_pixels(const Image& a, const Image& b, int channel_tolerance) {
  // Images of different sizes count as wholly different.
  if (a.width != b.width || a.height != b.height) return 1.0;
  std::size_t differing = 0;
  for (std::size_t i = 0; i < a.rgba.size(); i += 4) {
    for (std::size_t c = 0; c < 4; ++c) {
      // Any channel, alpha included, beyond the tolerance marks the pixel: 3 such pixels out of
      // 100 give 0.03.
      if (std::abs(int{a.rgba[i + c]} - int{b.rgba[i + c]}) > channel_tolerance) {
        ++differing;
        break;
      }
    }
  }
  return static_cast<double>(differing) / static_cast<double>(a.rgba.size() / 4);
}

double difference_from_reference(const Image& shot, const std::string& name) {
  const auto reference = test_source("blackbox/reference/" + name + ".png");
  // With MIRL_UPDATE_REFERENCES set, the shot overwrites the reference first, so new references
  // are recorded and the comparison that follows gives 0.
  if (std::getenv("MIRL_UPDATE_REFERENCES") != nullptr) write_png(reference, shot);
  return differing_pixels(shot, read_png(reference), 24);
}

}  // namespace mirl::test
