// Gives a data directory the page storage of a user who has used Orvix before: the quick tour
// seen and the usage-report question answered ("denied"), as a profile built up over a year has
// them. WebKit writes its own storage: this program opens a page at Orvix's own origin, in a web
// context over the same storage directory as the desktop host's, that sets the keys and ends a
// little later, once they are written out; run again with "check", it reads them back from the
// directory in processes of its own.
//
// Usage: startup-seed set|check WEBVIEW_DIR   (the data directory's "webview" folder; needs a
//        display). Exits 0 when the keys were set or read back, 1 otherwise (within 30 s).

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <string>

namespace {

constexpr const char* kScheme = "orvix";

// The storage a returning user's main window finds. Each page reports through its title.
constexpr const char* kSetPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><script>"
    "localStorage.setItem('orvix.tutorial.seen.v1','1');"
    "localStorage.setItem('orvix.telemetry.consent','denied');"
    "document.title='set';"
    "</script></head><body></body></html>";
constexpr const char* kCheckPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><script>"
    "document.title=localStorage.getItem('orvix.tutorial.seen.v1')==='1'&&"
    "localStorage.getItem('orvix.telemetry.consent')==='denied'?'seeded':'missing';"
    "</script></head><body></body></html>";

struct Run {
    int status = 1;
};

void serve(WebKitURISchemeRequest* request, gpointer) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    const char* page = path && std::strcmp(path, "/check") == 0 ? kCheckPage : kSetPage;
    GInputStream* stream = g_memory_input_stream_new_from_data(page, -1, nullptr);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(std::strlen(page)),
                                     "text/html");
    g_object_unref(stream);
}

gboolean quit(gpointer) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
}

void on_title(GObject* object, GParamSpec*, gpointer data) {
    auto* run = static_cast<Run*>(data);
    const char* title = webkit_web_view_get_title(WEBKIT_WEB_VIEW(object));
    if (!title) return;
    const std::string text(title);
    if (text == "set") {
        // The storage process writes the keys out shortly after they are set.
        run->status = 0;
        g_timeout_add(1500, quit, nullptr);
    } else if (text == "seeded" || text == "missing") {
        run->status = text == "seeded" ? 0 : 1;
        gtk_main_quit();
    }
}

gboolean give_up(gpointer) {
    g_printerr("startup-seed: the page storage was not written within 30 s\n");
    gtk_main_quit();
    return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
    const bool check = argc == 3 && std::strcmp(argv[1], "check") == 0;
    if (argc != 3 || (!check && std::strcmp(argv[1], "set") != 0)) {
        g_printerr("usage: startup-seed set|check WEBVIEW_DIR\n");
        return 2;
    }
    if (!gtk_init_check(&argc, &argv)) {
        g_printerr("startup-seed: no display could be opened\n");
        return 1;
    }
    const std::string base = argv[2];
    const std::string cache = base + "/cache";
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", base.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    webkit_web_context_register_uri_scheme(context, kScheme, &serve, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

    Run run;
    WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
    GtkWidget* window = gtk_offscreen_window_new();
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show_all(window);
    g_signal_connect(view, "notify::title", G_CALLBACK(on_title), &run);
    g_timeout_add_seconds(30, give_up, nullptr);
    webkit_web_view_load_uri(view, check ? "orvix://localhost/check" : "orvix://localhost/");
    gtk_main();

    gtk_widget_destroy(window);
    g_object_unref(context);
    g_object_unref(data);
    return run.status;
}
