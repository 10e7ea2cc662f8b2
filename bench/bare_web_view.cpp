// mirl-bare-web-view: the least a program pays on this desktop to show a web
// page: one GTK window holding one WebKit view that draws without GL, as
// mirl's views do, with a one-line page in it. launch_bench measures it the
// way it measures mirl, so that mirl's figures can be read against what
// WebKitGTK and the graphics stack cost by themselves.
//
//   mirl-bare-web-view
//
// Prints the line "LOADED" on standard output once the page has loaded; runs
// until it is killed or its window is closed.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

namespace {

constexpr const char* kPage =
    "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"UTF-8\"></head>"
    "<body style=\"font: 12px monospace\">mirl</body></html>";

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  std::puts("LOADED");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 200, 40);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, nullptr));
  g_object_unref(settings);  // the view holds it; the context lives as long as the process
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);

  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
