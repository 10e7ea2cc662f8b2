// Keeps the picture of a transparent web view true.
//
// WebKit draws a view without GPU compositing from a picture it keeps in our
// process, and lays each update from the page over that picture. Where the
// page is transparent this is wrong wherever a pixel becomes more
// transparent (a pill that narrows, an edge that moves by half a pixel, an
// antialiased edge painted again): the old pixel shows through. The engine
// starts a new, empty picture, and has the page paint all of it, whenever the
// view's size changes. So after each update from the page, before it is
// shown, the view is given the other of two heights: the window's, and one
// pixel more, which the window cuts off. The page keeps its layout to the
// window's height. At rest the page sends no updates and this costs nothing.
// Main thread only.
#pragma once

#include <gtk/gtk.h>

namespace mirl::shell {

class WholeRepaint {
 public:
  WholeRepaint(GtkWindow* window, GtkWidget* view);
  ~WholeRepaint();
  WholeRepaint(const WholeRepaint&) = delete;
  WholeRepaint& operator=(const WholeRepaint&) = delete;

 private:
  static void on_view_realize(GtkWidget* view, gpointer self);
  static void on_view_unrealize(GtkWidget* view, gpointer self);
  static void on_window_allocated(GtkWidget* window, GdkRectangle* allocation, gpointer self);
  static void on_invalidate(GdkWindow* window, cairo_region_t* region);
  static gboolean on_due(gpointer self);

  void watch(GdkWindow* window);
  void invalidated(const cairo_region_t* region);
  void renew();
  void allocate_view();

  GtkWindow* window_;
  GtkWidget* view_;
  GdkWindow* watched_ = nullptr;
  gulong realize_handler_ = 0;
  gulong unrealize_handler_ = 0;
  gulong allocate_handler_ = 0;
  guint due_ = 0;           // a renewal to run before the next paint
  bool resizing_ = false;   // the view's window is being resized (it invalidates itself)
  bool awaiting_ = false;   // the page's whole picture at the new size is still to come
  bool taller_ = false;     // the view is a pixel taller than the window
};

}  // namespace mirl::shell
