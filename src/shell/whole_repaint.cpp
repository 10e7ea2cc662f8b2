#include "shell/whole_repaint.h"

#include <initializer_list>

namespace mirl::shell {
namespace {

// The GdkWindow's invalidate handler takes no user data: it finds us here.
constexpr char kKey[] = "mirl-whole-repaint";

}  // namespace

WholeRepaint::WholeRepaint(GtkWindow* window, GtkWidget* view) : window_(window), view_(view) {
  realize_handler_ = g_signal_connect_after(view_, "realize", G_CALLBACK(on_view_realize), this);
  unrealize_handler_ = g_signal_connect(view_, "unrealize", G_CALLBACK(on_view_unrealize), this);
  allocate_handler_ = g_signal_connect_after(window_, "size-allocate", G_CALLBACK(on_window_allocated), this);
  if (gtk_widget_get_realized(view_)) watch(gtk_widget_get_window(view_));
}

WholeRepaint::~WholeRepaint() {
  watch(nullptr);
  for (gulong handler : {realize_handler_, unrealize_handler_}) g_signal_handler_disconnect(view_, handler);
  g_signal_handler_disconnect(window_, allocate_handler_);
  if (due_ != 0) g_source_remove(due_);
}

void WholeRepaint::watch(GdkWindow* window) {
  if (watched_ != nullptr) {
    gdk_window_set_invalidate_handler(watched_, nullptr);
    g_object_set_data(G_OBJECT(watched_), kKey, nullptr);
  }
  watched_ = window;
  if (watched_ != nullptr) {
    g_object_set_data(G_OBJECT(watched_), kKey, this);
    gdk_window_set_invalidate_handler(watched_, on_invalidate);
  }
}

void WholeRepaint::on_view_realize(GtkWidget* view, gpointer self) {
  static_cast<WholeRepaint*>(self)->watch(gtk_widget_get_window(view));
}

void WholeRepaint::on_view_unrealize(GtkWidget*, gpointer self) { static_cast<WholeRepaint*>(self)->watch(nullptr); }

void WholeRepaint::on_invalidate(GdkWindow* window, cairo_region_t* region) {
  auto* self = static_cast<WholeRepaint*>(g_object_get_data(G_OBJECT(window), kKey));
  if (self != nullptr) self->invalidated(region);
}

// What the view invalidates is either an update from the page, laid over the
// old picture, or the whole new picture that a renewal asked for: that one
// needs no renewal of its own, or each renewal would ask for the next.
void WholeRepaint::invalidated(const cairo_region_t* region) {
  if (resizing_) return;
  cairo_rectangle_int_t extents;
  cairo_region_get_extents(region, &extents);
  GtkAllocation view;
  gtk_widget_get_allocation(view_, &view);
  const bool whole = extents.x == 0 && extents.y == 0 && extents.width == view.width && extents.height == view.height;
  if (awaiting_ && whole) {
    awaiting_ = false;
    return;
  }
  // Runs before the next paint, which then waits for the whole new picture:
  // the update laid over the old one is never shown.
  if (due_ == 0) due_ = g_idle_add_full(G_PRIORITY_HIGH_IDLE, on_due, this, nullptr);
}

gboolean WholeRepaint::on_due(gpointer data) {
  auto* self = static_cast<WholeRepaint*>(data);
  self->due_ = 0;
  self->renew();
  return G_SOURCE_REMOVE;
}

void WholeRepaint::renew() {
  taller_ = !taller_;
  awaiting_ = true;
  allocate_view();
}

// GTK gives the view the window's height whenever it lays the window out.
// From the taller height that is a renewal of its own: giving the pixel back
// at once would ask for a second whole picture while the first is on its way.
void WholeRepaint::on_window_allocated(GtkWidget*, GdkRectangle*, gpointer self) {
  auto* repaint = static_cast<WholeRepaint*>(self);
  if (!repaint->taller_) return;
  repaint->taller_ = false;
  repaint->awaiting_ = true;
}

void WholeRepaint::allocate_view() {
  GtkAllocation window;
  gtk_widget_get_allocation(GTK_WIDGET(window_), &window);
  GtkAllocation view;
  gtk_widget_get_allocation(view_, &view);
  view.height = window.height - view.y + (taller_ ? 1 : 0);
  // GTK wants a widget measured before it is given a size.
  int minimum = 0;
  gtk_widget_get_preferred_height(view_, &minimum, nullptr);
  resizing_ = true;  // GDK invalidates the view's window as it resizes it
  gtk_widget_size_allocate(view_, &view);
  resizing_ = false;
}

}  // namespace mirl::shell
