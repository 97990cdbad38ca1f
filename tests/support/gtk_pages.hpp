#pragma once
// Driving the desktop host's pages from a test: iterating GTK's loop until a condition holds,
// running script in a web view, and a test program's main that needs a display. Without one, the
// program starts an X server of its own (its tests skip when Xvfb is not installed), with every
// XDG directory pointed at a fresh one of the run.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "xserver.hpp"

namespace orvix::test_support {

inline bool display_available() {
    static const bool available = gtk_init_check(nullptr, nullptr);
    return available;
}

// Iterates the main loop until `done` holds; gives up (false) only after a minute, a limit no
// healthy run comes near. The answer is the last look's: `done` is not asked once more, so a
// condition seen to hold is never reported as failed because a later look saw otherwise.
inline bool pump_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    const guint wake = g_timeout_add(
        20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    bool held = done();
    while (!held && std::chrono::steady_clock::now() < deadline) {
        g_main_context_iteration(nullptr, TRUE);
        held = done();
    }
    g_source_remove(wake);
    return held;
}

namespace detail {

struct Evaluation {
    bool done = false;
    std::string result;  // the JSON text of the value, "undefined" when there is none
    std::string error;
};

inline void on_evaluated(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::shared_ptr<Evaluation>> held(
        static_cast<std::shared_ptr<Evaluation>*>(data));
    Evaluation& out = **held;
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                            result, &error);
    try {
        if (!value) {
            out.error = error && error->message ? error->message : "the script failed";
        } else if (jsc_value_is_undefined(value)) {
            out.result = "undefined";
        } else {
            char* json = jsc_value_to_json(value, 0);
            out.result = json ? json : "null";
            g_free(json);
        }
    } catch (...) {
        out.error = "the result could not be read";
    }
    if (error) g_error_free(error);
    if (value) g_object_unref(value);
    out.done = true;
}

}  // namespace detail

// Runs `body` as an async function in the page (string arguments by name) and hands back the
// JSON text of what it returns, or "error: " and the exception.
inline std::string page_eval(WebKitWebView* view, const std::string& body,
                             const std::map<std::string, std::string>& args = {}) {
    if (!view) return "error: no web view";
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    for (const auto& [name, value] : args)
        g_variant_dict_insert(&dict, name.c_str(), "s", value.c_str());
    auto evaluation = std::make_shared<detail::Evaluation>();
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), -1, g_variant_dict_end(&dict), nullptr, nullptr, nullptr,
        &detail::on_evaluated,
        std::make_unique<std::shared_ptr<detail::Evaluation>>(evaluation).release());
    if (!pump_until([&] { return evaluation->done; })) return "error: no result";
    return evaluation->error.empty() ? evaluation->result : "error: " + evaluation->error;
}

// Adds a script that runs in the view's top frame at the start of each later document of the
// program's own pages.
inline void add_start_script(WebKitWebView* view, const char* source) {
    const gchar* allow[] = {"orvix://localhost/*", nullptr};
    WebKitUserScript* script =
        webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), script);
    webkit_user_script_unref(script);
}

// An event of the first button (a press or a release) or a motion at (x, y) of `widget`'s window,
// as the pointer gives it at `time`. The caller delivers it and frees it.
inline GdkEvent* pointer_event(GtkWidget* widget, GdkEventType type, double x, double y,
                               guint32 time) {
    GdkWindow* window = gtk_widget_get_window(widget);
    gint origin_x = 0;
    gint origin_y = 0;
    gdk_window_get_origin(window, &origin_x, &origin_y);
    GdkEvent* event = gdk_event_new(type);
    const auto place = [&](auto& at) {
        at.window = GDK_WINDOW(g_object_ref(window));
        at.send_event = TRUE;
        at.time = time;
        at.x = x;
        at.y = y;
        at.x_root = origin_x + x;
        at.y_root = origin_y + y;
    };
    if (type == GDK_MOTION_NOTIFY) {
        place(event->motion);
    } else {
        place(event->button);
        event->button.button = 1;
        event->button.state = type == GDK_BUTTON_RELEASE ? GDK_BUTTON1_MASK : 0;
    }
    gdk_event_set_device(
        event, gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(widget))));
    return event;
}

namespace detail {

inline bool listing_only(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]).starts_with("--gtest_list_tests")) return true;
    return false;
}

}  // namespace detail

// The whole main of a test program whose tests show windows.
inline int run_gtk_tests(int argc, char** argv) {
    if (detail::listing_only(argc, argv)) {
        testing::InitGoogleTest(&argc, argv);
        return RUN_ALL_TESTS();
    }
    // X11 even inside a Wayland session: positions and always-on-top need it.
    ::setenv("GDK_BACKEND", "x11", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);

    // Every directory the host writes to is a fresh one of this run.
    std::string scratch =
        (std::filesystem::temp_directory_path() / "orvix-gtk-test-XXXXXX").string();
    const bool have_scratch = ::mkdtemp(scratch.data()) != nullptr;
    if (have_scratch) {
        for (const char* name : {"data", "cache", "config", "run"})
            std::filesystem::create_directories(std::filesystem::path(scratch) / name);
        std::filesystem::permissions(std::filesystem::path(scratch) / "run",
                                     std::filesystem::perms::owner_all);
        ::setenv("XDG_DATA_HOME", (scratch + "/data").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (scratch + "/cache").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (scratch + "/config").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (scratch + "/run").c_str(), 1);
    }
    auto remove_scratch = [&] {
        std::error_code ignored;
        if (have_scratch) std::filesystem::remove_all(scratch, ignored);
    };

    // Without a display, one of the program's own (its tests skip when Xvfb is not installed).
    OwnXServer xserver;
    const char* display = std::getenv("DISPLAY");
    if ((!display || !*display) && have_scratch) {
        const std::string auth = scratch + "/Xauthority";
        switch (xserver.start(auth)) {
            case OwnXServer::Start::Started:
                ::setenv("DISPLAY", xserver.display().c_str(), 1);
                ::setenv("XAUTHORITY", auth.c_str(), 1);
                break;
            case OwnXServer::Start::NotInstalled:
                break;
            case OwnXServer::Start::Failed:
                std::fprintf(stderr, "Xvfb did not start\n");
                remove_scratch();
                return 1;
        }
    }

    testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    xserver.stop();
    remove_scratch();
    return status;
}

}  // namespace orvix::test_support
