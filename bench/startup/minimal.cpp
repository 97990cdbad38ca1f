// The yardstick for the start-up benchmark: the least a WebKitGTK program does to show a page.
// One GTK window of the main window's size, centred, holding one web view that shows one static
// page whose background is the colour of Orvix's main page, so that the benchmark can tell from
// outside, by the same test, when either program has painted its page.
//
// Usage: startup-minimal   (runs until its window is closed or it is sent a signal)

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app_config.hpp"

namespace {

constexpr const char* kPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Orvix</title>"
    "<style>html,body{margin:0;height:100%;overflow:hidden;background:rgb(10,11,13);"
    "color:rgb(236,240,246);font-family:sans-serif}p{margin:0;padding:24px}</style></head>"
    "<body><p>A static page.</p></body></html>";

}  // namespace

int main(int argc, char** argv) {
    if (!gtk_init_check(&argc, &argv)) {
        g_printerr("startup-minimal: no display could be opened\n");
        return 1;
    }
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Orvix");
    gtk_window_set_default_size(GTK_WINDOW(window), orvix::config::kMainWindow.width,
                                orvix::config::kMainWindow.height);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    gtk_widget_show_all(window);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, nullptr);

    gtk_main();
    return 0;
}
