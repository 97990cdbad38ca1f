// What the desktop host asks of X11 itself. Apart from the rest: Xlib's headers define names
// (Status among them) that the host's own code uses.

#include "host/gtk_host_impl.hpp"

// Last: nothing after it may use the names Xlib defines.
#include <gdk/gdkx.h>

namespace orvix::host {

void bring_forward(GtkWindow* window) {
    // The request carries the X server's time of now. GTK would send the time of the last input
    // it saw, the click in another window of the program that asked for this; a window manager
    // that keeps windows from stealing the focus may take that for no newer than the input its
    // focused window had, and refuse. This request is the user's own.
    guint32 now = GDK_CURRENT_TIME;
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
    if (surface && GDK_IS_X11_WINDOW(surface)) now = gdk_x11_get_server_time(surface);
    gtk_window_present_with_time(window, now);
}

}  // namespace orvix::host
