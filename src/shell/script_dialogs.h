// The pages' alert() and confirm() as the desktop's own message dialogs,
// modal over the page's window, in place of WebKit's in-page box (which is
// headed with "JavaScript" and the page's address).
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace mirl::shell {

// From now on, alerts and confirmations of `view` show over `parent`. Other
// dialogs (prompts, leaving the page) keep WebKit's own handling.
void show_script_dialogs_over(WebKitWebView* view, GtkWindow* parent);

}  // namespace mirl::shell
