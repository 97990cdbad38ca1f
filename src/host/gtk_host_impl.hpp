#pragma once
// The inside of GtkHost, shared by its source files. Everything here lives on the UI thread
// unless it says otherwise.

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/fatal.hpp"
#include "core/log.hpp"
#include "host/gtk_host.hpp"
#include "host/gtk_host_util.hpp"

namespace orvix::host {

inline constexpr std::string_view kGtkTarget = "orvix_lib::host::gtk";

// Runs `body`, logging and reporting whatever it throws (a crash file, and the program goes on):
// the guard of every callback that GLib, GTK or WebKit calls, so that no exception crosses their
// C frames.
template <class F>
void guarded(std::string_view what, F&& body) noexcept {
    try {
        body();
    } catch (const std::exception& e) {
        try {
            report_caught("a callback failed in " + std::string(what) + ": " + e.what());
            log::error(kGtkTarget, "a callback failed",
                       {{"in", std::string(what)}, {"error", e.what()}});
        } catch (...) {
        }
    } catch (...) {
        try {
            report_caught("a callback failed in " + std::string(what));
            log::error(kGtkTarget, "a callback failed", {{"in", std::string(what)}});
        } catch (...) {
        }
    }
}

// What queued work and late answers of the host hold on to: once the host has stopped,
// their tasks are dropped instead of run. Thread-safe.
struct UiLink {
    std::mutex mutex;
    bool stopped = false;
    std::thread::id ui_thread;

    bool on_ui_thread() const { return std::this_thread::get_id() == ui_thread; }
};

// Queues `task` on the UI thread's main context, after everything queued before it (tasks of
// any thread run in the order they were queued). False, with `task` left as it was, when the
// host has stopped.
bool post_to_ui(const std::shared_ptr<UiLink>& link, std::function<void()>&& task);

// Shows the window in front of the others and gives it the keyboard.
void bring_forward(GtkWindow* window);

struct ScriptReplyUnref {
    void operator()(WebKitScriptMessageReply* reply) const noexcept {
        if (reply) webkit_script_message_reply_unref(reply);
    }
};
using ScriptReplyPtr = std::unique_ptr<WebKitScriptMessageReply, ScriptReplyUnref>;

// A request of a page whose answer has not been sent yet.
struct PendingReply {
    std::string label;
    ScriptReplyPtr reply;
    gtk::GObjectPtr<JSCContext> context;
};

// One window with its web view.
struct PageWindow {
    struct Press {
        double x_root = 0;
        double y_root = 0;
        guint button = 0;
        guint32 time = 0;
    };

    GtkHost::Impl* impl = nullptr;
    std::string label;
    gtk::GObjectPtr<GtkWidget> window;
    gtk::GObjectPtr<GtkWidget> view;
    gtk::GObjectPtr<WebKitUserContentManager> content;
    bool decorated = true;
    bool always_on_top = false;
    // The page asked to hear close requests ("window:close-requested") instead of closing.
    bool intercept_close = false;
    std::function<void()> close_handler;
    std::optional<Press> last_press;
    std::optional<GdkWindowEdge> cursor_edge;
    // Inside the handler of a message of this page: the window is not destroyed under WebKit's
    // feet then, but just after.
    int in_message = 0;

    PageWindow() = default;
    PageWindow(const PageWindow&) = delete;
    PageWindow& operator=(const PageWindow&) = delete;
    ~PageWindow();

    GtkWindow* gtk_window() const { return GTK_WINDOW(window.get()); }
    // Shows the window, or brings it in front with the keyboard; either way a pinned one comes
    // back above the others.
    void show();
    void come_forward();
    WebKitWebView* web_view() const { return WEBKIT_WEB_VIEW(view.get()); }
    // Whether the web view shows a document of the program's own.
    bool shows_app_page() const;
};

// A request to the pages to flush their pending edits.
struct FlushRound {
    std::uint64_t id = 0;
    std::set<std::string, std::less<>> waiting;  // labels whose page has not answered yet
    std::function<void()> then;
    guint timer = 0;
};

// The last update the feed announced (any thread).
struct UpdateState {
    std::mutex mutex;
    std::optional<UpdateInfo> found;
};

struct GtkHost::Impl {
    Impl(GtkHost& owner, GtkHostOptions given);
    ~Impl();

    GtkHost& host;
    GtkHostOptions options;
    std::string identifier;
    std::shared_ptr<UiLink> link = std::make_shared<UiLink>();

    gtk::GObjectPtr<WebKitWebsiteDataManager> data_manager;
    gtk::GObjectPtr<WebKitWebContext> context;
    std::unique_ptr<PageBridge> bridge;

    std::map<std::string, std::unique_ptr<PageWindow>, std::less<>> windows;
    std::map<std::uint64_t, PendingReply> replies;
    std::uint64_t next_reply = 1;
    std::vector<std::unique_ptr<FlushRound>> flushes;
    std::uint64_t next_flush = 1;

    bool exiting = false;       // exit() or restart() is under way
    bool quit_pending = false;  // the loop was asked to end before it started
    bool in_main = false;       // run() is inside gtk_main()
    bool tearing_down = false;  // the destructor is closing the windows
    int exit_code = 0;
    std::atomic<bool> restart_wanted{false};

    // The desktop.
    std::string icon_path;
    gtk::GObjectPtr<GdkPixbuf> icon;
    gtk::GObjectPtr<AppIndicator> indicator;
    gtk::GObjectPtr<GtkWidget> tray_menu;
    std::function<void(std::string_view)> tray_handler;
    bool notify_ready = false;
    std::shared_ptr<Updater> updater;
    std::shared_ptr<UpdateState> update_state = std::make_shared<UpdateState>();

    // ---- gtk_host.cpp: windows and pages
    void start_web_context();
    Status create(const WindowSpec& spec, bool centre);
    PageWindow* find(std::string_view label) const;
    Expected<PageWindow*, std::string> require(std::string_view label) const;
    void forget(PageWindow& window);
    // Ends the window (at once, or just after the page message being handled).
    void destroy(PageWindow& window);
    // A close request: the native handler, else the page when it intercepts, else `close`.
    // True when the window is to close.
    bool close_requested(PageWindow& window);
    bool receive(PageWindow& window, JSCValue* value, WebKitScriptMessageReply* reply);
    void answer(std::uint64_t id, const std::string& message);
    void drop_reply(std::uint64_t id);
    void deliver(PageWindow& window, const std::string& message);
    void deliver_all(const std::string& message);
    void on_button_press(PageWindow& window, GdkEventButton* event, gboolean& handled);
    void on_motion(PageWindow& window, GdkEventMotion* event, gboolean& handled);
    void open_link(std::string_view uri);

    // ---- gtk_host.cpp: the process
    void start_flush(std::chrono::milliseconds limit, std::function<void()> then);
    void page_flushed(std::string_view label);
    void finish_flush(std::uint64_t id);
    void request_exit(int code, bool restart);
    // A stop signal: as exit(0), or `at_once` without waiting for the pages.
    void stop_on_signal(bool at_once);
    void quit();
    // Runs `body` on the UI thread and hands back its result; `stopped` when the host has
    // stopped before it could run.
    template <class R, class F>
    R on_ui(R stopped, F body);

    // ---- gtk_host_ops.cpp: the host's operations for the pages
    void host_op(std::string_view op, const Json& args, std::string_view label,
                 ipc::Resolver resolver);
    void updater_check(ipc::Resolver resolver);
    void updater_install(ipc::Resolver resolver);

    // ---- gtk_host_desktop.cpp
    void prepare_icon();
    Status open_in_browser(std::string_view url);
    bool tray_available();
    Status set_tray_menu(const std::vector<TrayMenuItem>& items,
                         std::function<void(std::string_view id)> on_item);
    void show_notification(const std::string& title, const std::string& body);
};

// Whether the session's message bus can be reached without starting one.
bool session_bus_present();

template <class R, class F>
R GtkHost::Impl::on_ui(R stopped, F body) {
    if (link->on_ui_thread()) return body();
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    std::function<void()> task = [promise, body = std::move(body)]() mutable {
        try {
            promise->set_value(body());
        } catch (...) {
            promise->set_exception(std::current_exception());
        }
    };
    if (!post_to_ui(link, std::move(task))) return stopped;
    try {
        return future.get();
    } catch (const std::exception& e) {
        // The task was dropped (the host stopped) or failed.
        log::warn(kGtkTarget, "a window operation did not run", {{"error", e.what()}});
        return stopped;
    }
}

}  // namespace orvix::host
