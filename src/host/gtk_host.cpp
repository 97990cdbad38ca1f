/*
 * Runs the program's web pages in GTK windows and carries messages, window changes and exit
 * requests between them and the rest of the program. Work is put on the GTK main loop by
 * post_to_ui; the UiLink it shares holds a mutex and a stopped flag, which turns tasks still
 * queued at tear-down into no-ops. A page message goes from on_script_message through receive to
 * the bridge, and its answer comes back by way of a ReplyTicket to answer, which finds the pending
 * reply by id. An orderly end goes through request_exit, then a flush round in which the pages may
 * save, then quit. The bridge exists only after attach; until then receive tells pages that the
 * program is not ready.
 */
#include "host/gtk_host.hpp"

#include <glib.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <system_error>

#include "app_config.hpp"
#include "core/data_home.hpp"
#include "core/fatal.hpp"
#include "host/assets.hpp"
#include "host/gtk_host_impl.hpp"
#include "host/runtime.hpp"
#include "host/stop_signals.hpp"

namespace orvix::host {

using gtk::ErrorSlot;
using gtk::GObjectPtr;
using gtk::GText;

namespace {

// Delivers one message to the page; the message is an argument, never spliced into the source.
constexpr const char* kDeliverBody = "window.__orvixDeliver && window.__orvixDeliver(m)";
constexpr const char* kCloseRequestedEvent = "window:close-requested";
// Used by both the press and the motion handler, so that the cursor shown and the drag started
// agree on where an edge lies.
constexpr int kResizeBorder = 6;
// The time an orderly exit gives the pages to report back; a page that hangs holds up the end by
// about this long.
constexpr auto kExitFlushLimit = std::chrono::seconds(1);

Status stopped_status() {
    return Unexpected(std::string("the host has stopped"));
}

Status no_window(std::string_view label) {
    return Unexpected("no window with label " + std::string(label));
}

// ---- the UI queue -------------------------------------------------------------------------------

struct UiTask {
    // Shared, since the task may still lie in the main context's queue when the host goes, and
    // run_ui_task needs the mutex and the flag even then.
    std::shared_ptr<UiLink> link;
    std::function<void()> run;
};

// One-shot idle callback. The flag is read under the lock, but the task runs after the lock is
// released, so that it may call post_to_ui itself without blocking on the same mutex.
gboolean run_ui_task(gpointer data) {
    auto* task = static_cast<UiTask*>(data);
    bool stopped = true;
    {
        std::lock_guard lock(task->link->mutex);
        stopped = task->link->stopped;
    }
    if (!stopped) guarded("a queued task", task->run);
    // Ends the source, upon which GLib calls free_ui_task; freeing the task here as well would
    // free it twice.
    return G_SOURCE_REMOVE;
}

// GLib calls this when the source goes, whether or not the task ran. Values the task captured are
// destroyed here, and that can run further code, such as the destructor of a last ReplyTicket.
void free_ui_task(gpointer data) {
    guarded("releasing a queued task",
            [data] { std::unique_ptr<UiTask>(static_cast<UiTask*>(data)); });
}

// ---- answers ------------------------------------------------------------------------------------

// The way back to one request of a page. Its answer goes to the UI thread's queue; a request the
// bridge never answers (a message that is no request) is let go there as well.
struct ReplyTicket {
    std::shared_ptr<UiLink> link;
    // Borrowed. It is followed only inside tasks posted on the link, and those are dropped once
    // the host has stopped.
    GtkHost::Impl* impl;
    // Key into Impl::replies. If the window went in the meantime its entry is gone, and the late
    // answer finds nothing.
    std::uint64_t id;
    std::atomic<bool> sent{false};

    ReplyTicket(std::shared_ptr<UiLink> l, GtkHost::Impl* i, std::uint64_t n)
        : link(std::move(l)), impl(i), id(n) {}
    // A copy would carry a sent flag of its own, and its destructor could let go a request that
    // the other ticket still has to answer.
    ReplyTicket(const ReplyTicket&) = delete;
    ReplyTicket& operator=(const ReplyTicket&) = delete;

    // Touches no WebKit object itself: it queues the text, and the reply is given when answer runs
    // on the UI loop.
    void send(std::string message) {
        // The exchange lets exactly one of several competing calls through, even from different
        // threads.
        if (sent.exchange(true)) {
            log::warn(kGtkTarget, "a request was answered twice; the later answer is dropped");
            return;
        }
        // Captures copies of the pointer and the id, not the ticket, which may be destroyed before
        // the task runs.
        std::function<void()> task = [impl = impl, id = id, message = std::move(message)] {
            impl->answer(id, message);
        };
        post_to_ui(link, std::move(task));
    }

    // Runs when the last copy of the callback handed to the bridge is gone. Without an earlier
    // send, drop_reply settles the page's promise with null, which would otherwise stay pending.
    ~ReplyTicket() {
        if (sent.load()) return;
        guarded("letting a request go", [this] {
            std::function<void()> task = [impl = impl, id = id] { impl->drop_reply(id); };
            post_to_ui(link, std::move(task));
        });
    }
};

// The text reaches the page as a JavaScript string, made in the context the message came from. The
// local reference to the value is given up on return.
void reply_with_text(WebKitScriptMessageReply* reply, JSCContext* context,
                     const std::string& text) {
    GObjectPtr<JSCValue> value(jsc_value_new_string(context, text.c_str()));
    webkit_script_message_reply_return_value(reply, value.get());
}

// Both callers pass the result on as a C string that must be valid UTF-8. Bad bytes become U+FFFD:
// the three bytes 'a', 0xFF, 'b' come out as 'a', U+FFFD, 'b'. An embedded NUL counts as invalid
// too, so it is replaced and does not cut the text short.
std::string valid_utf8(const std::string& text) {
    if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return text;
    GText fixed(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
    return fixed ? std::string(fixed.get()) : std::string();
}

// ---- callbacks ----------------------------------------------------------------------------------

void serve_asset(WebKitURISchemeRequest* request, gpointer) {
    guarded("serving a page file", [request] {
        const char* uri = webkit_uri_scheme_request_get_uri(request);
        const char* path = webkit_uri_scheme_request_get_path(request);
        // An address outside the program's own form is treated like a missing file, so both end in
        // the same 404 answer.
        const EmbeddedAsset* asset =
            uri && gtk::is_app_uri(uri) ? find_asset(path ? path : "") : nullptr;
        static constexpr std::string_view kNotFound = "not found";
        const std::string_view body = asset ? asset->bytes : kNotFound;
        const std::string mime = asset ? std::string(asset->mime) : "text/plain; charset=utf-8";

        // The stream reads the bytes in place, without a copy, and may do so after this function
        // has returned. That is why kNotFound is static, and why an asset's bytes have to outlive
        // the request.
        GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_data(
            body.data(), static_cast<gssize>(body.size()), nullptr));
        GObjectPtr<WebKitURISchemeResponse> response(
            webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(body.size())));
        webkit_uri_scheme_response_set_status(response.get(), asset ? 200 : 404, nullptr);
        webkit_uri_scheme_response_set_content_type(response.get(), mime.c_str());
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Type", mime.c_str());
        // The policy goes out with HTML documents, which it governs; scripts, styles and images
        // are served without it.
        if (mime.starts_with("text/html")) {
            const std::string policy(config::kContentSecurityPolicy);
            soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
        }
        webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes it
        webkit_uri_scheme_request_finish_with_response(request, response.get());
    });
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
    auto* window = static_cast<PageWindow*>(data);
    gboolean handled = FALSE;
    // Marks that WebKit is inside this view's message signal. While the count is above zero,
    // destroy puts off the end of the window.
    ++window->in_message;
    guarded("a page message", [&] { handled = window->impl->receive(*window, value, reply); });
    --window->in_message;
    return handled;
}

// Gets no window pointer, since the window may be gone by the time the delivery completes; the
// view comes from the source object instead. A failed delivery is logged and not tried again.
void on_delivered(GObject* source, GAsyncResult* result, gpointer) {
    guarded("a message delivery", [&] {
        ErrorSlot error;
        GObjectPtr<JSCValue> value(webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, error.slot()));
        if (error)
            log::debug(kGtkTarget, "a page did not take a message", {{"error", error.message()}});
    });
}

// Keeps each view on the program's own pages. TRUE tells WebKit that the decision was made here,
// FALSE leaves it to WebKit's default handling.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
    auto* window = static_cast<PageWindow*>(data);
    gboolean handled = FALSE;
    guarded("a navigation decision", [&] {
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
            // Nothing is downloaded: a response the view cannot show is dropped.
            auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
            if (webkit_response_policy_decision_is_mime_type_supported(response)) {
                webkit_policy_decision_use(decision);
            } else {
                webkit_policy_decision_ignore(decision);
            }
            handled = TRUE;
            return;
        }
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
            type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            // Leaves handled FALSE, so a decision of an unknown type is taken by WebKit.
            return;
        }
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        const char* raw = request ? webkit_uri_request_get_uri(request) : nullptr;
        // A missing address becomes an empty string, which the tests below can take like any
        // other.
        const std::string uri = raw ? raw : "";
        handled = TRUE;
        // Only a navigation of the view itself may go on. A request for a new window is refused
        // even when it names one of the program's own pages.
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && gtk::is_app_uri(uri)) {
            webkit_policy_decision_use(decision);
            return;
        }
        // The view stays where it is in either case below; a web address is then opened outside of
        // it.
        webkit_policy_decision_ignore(decision);
        if (gtk::is_web_url(uri)) {
            window->impl->open_link(uri);
        } else {
            log::info(kGtkTarget, "a navigation was refused",
                      {{"label", window->label}, {"uri", uri}});
        }
    });
    return handled;
}

// A page asks for a new window (window.open): none is made; a web address goes to the browser.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto* window = static_cast<PageWindow*>(data);
    guarded("a new window request", [&] {
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        const char* raw = request ? webkit_uri_request_get_uri(request) : nullptr;
        const std::string uri = raw ? raw : "";
        if (gtk::is_web_url(uri)) {
            window->impl->open_link(uri);
        } else {
            log::info(kGtkTarget, "a new window was refused",
                      {{"label", window->label}, {"uri", uri}});
        }
    });
    // Null tells WebKit that no view was made, so the page's window.open returns null.
    return nullptr;
}

gboolean on_view_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* window = static_cast<PageWindow*>(data);
    gboolean handled = FALSE;
    // When handled comes back TRUE, GTK stops the signal there and the page does not see the
    // press.
    guarded("a button press", [&] { window->impl->on_button_press(*window, event, handled); });
    return handled;
}

gboolean on_view_motion(GtkWidget*, GdkEventMotion* event, gpointer data) {
    auto* window = static_cast<PageWindow*>(data);
    gboolean handled = FALSE;
    guarded("a pointer motion", [&] { window->impl->on_motion(*window, event, handled); });
    return handled;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* window = static_cast<PageWindow*>(data);
    // GTK destroys a window whose delete-event handler returns FALSE. Starting from TRUE keeps the
    // window when the close request cannot be carried through.
    gboolean keep = TRUE;
    guarded("a close request",
            [&] { keep = window->impl->close_requested(*window) ? FALSE : TRUE; });
    return keep;
}

// Reached both from gtk_widget_destroy and from a close that on_delete let through. forget frees
// the PageWindow, so the pointer must not be used after it.
void on_destroy(GtkWidget*, gpointer data) {
    auto* window = static_cast<PageWindow*>(data);
    guarded("a window's end", [window] { window->impl->forget(*window); });
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
    auto* window = static_cast<PageWindow*>(data);
    guarded("a web process's end", [&] {
        // The process was ended on the program's own request, and a reload would start it again.
        if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
        log::error(
            kGtkTarget, "the page's web process ended; the page is loaded again",
            {{"label", window->label},
             {"reason", reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "out of memory"}});
        // The view and its user script stay in place, but what the page held only in memory is
        // lost.
        webkit_web_view_reload(view);
    });
}

// Data of one flush round's timeout source. It names the round by id, so a round that has already
// ended is simply not found.
struct FlushTimer {
    std::shared_ptr<UiLink> link;
    GtkHost::Impl* impl;
    std::uint64_t id;
};

gboolean on_flush_timeout(gpointer data) {
    auto* timer = static_cast<FlushTimer*>(data);
    {
        std::lock_guard lock(timer->link->mutex);
        // Checked before impl is followed, since the host may no longer exist once the link is
        // stopped.
        if (timer->link->stopped) return G_SOURCE_REMOVE;
    }
    guarded("the end of a flush", [timer] {
        for (auto& round : timer->impl->flushes) {
            // With the id left in place, finish_flush would call g_source_remove on the source
            // that is being dispatched. Zero makes it skip that and leaves the removal to the
            // return value.
            if (round->id == timer->id) round->timer = 0;  // this source ends now
        }
        timer->impl->finish_flush(timer->id);
    });
    return G_SOURCE_REMOVE;
}

// Called when the timeout source goes, either after it fired or because finish_flush removed it
// early.
void free_flush_timer(gpointer data) {
    guarded("releasing a flush timer",
            [data] { std::unique_ptr<FlushTimer>(static_cast<FlushTimer*>(data)); });
}

// Two of WebKit's features the pages go without:
//   - a hidden window's page keeps its timers at their pace (a focus timer must end on time while
//     every window is hidden); WebKit stretches them by default;
//   - scrolled areas (the lists, the note, the timer stage) scroll with the page's own drawing
//     instead of on a layer of their own each, which took the compositor some 7 MiB; the page is
//     light, and a long list's rows are drawn in step with the scroll position.
void set_page_features(WebKitSettings* settings) {
    WebKitFeatureList* features = webkit_settings_get_all_features();
    // Features are matched by identifier; one that the installed WebKit does not have is passed
    // over without an error.
    for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
        WebKitFeature* feature = webkit_feature_list_get(features, i);
        const std::string_view id = webkit_feature_get_identifier(feature);
        if (id == "HiddenPageDOMTimerThrottling" || id == "AsyncOverflowScrolling") {
            webkit_settings_set_feature_enabled(settings, feature, FALSE);
        }
    }
    // The list is a reference of our own; the changes are kept in the settings.
    webkit_feature_list_unref(features);
}

// The pages are text, forms and small charts: WebKit paints them on the CPU, and only composites
// the painted layers (and their backdrop blurs) with the GPU. Painting on the GPU as well gives
// every painting thread a GL context of its own with glyph atlases and scratch surfaces, some
// 100 MiB of the web process for no visible difference. Set before GTK starts, while no other
// thread reads the environment; the web processes inherit it. A value the user set stays.
void paint_pages_on_the_cpu() {
    gtk::set_web_process_variable("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1");
}

// The web processes give large freed blocks back to the system. glibc raises its threshold for
// mapping a block on its own each time such a block is freed, and from then on the compositor's
// tile buffers (a megabyte each) stay in its thread's arena when freed, some 10 MiB of the web
// process for good. A fixed threshold (glibc's own first one) keeps them mapped on their own.
// Set, like the painting choice, before GTK starts; a value the user set stays, and programs
// started for the user (a browser, the file manager) go without ours.
void return_freed_buffers() {
    // 131072 bytes are 128 KiB. A tile buffer of one megabyte lies above that, so it gets a
    // mapping of its own, which is unmapped when the buffer is freed.
    gtk::set_web_process_variable("GLIBC_TUNABLES", "glibc.malloc.mmap_threshold=131072");
}

// The data home, or "." where there is none (start-up then fails on the data directory).
std::filesystem::path user_data_dir() {
    auto home = user_data_home();
    return home ? *home : std::filesystem::path(".");
}

}  // namespace

// Can be called from any thread. The flag is tested and the source added under one lock, so
// nothing can be queued after the destructor has set the flag under that same lock. On false the
// task has not been moved from and still belongs to the caller.
bool post_to_ui(const std::shared_ptr<UiLink>& link, std::function<void()>&& task) {
    std::lock_guard lock(link->mutex);
    if (link->stopped) return false;
    auto owned = std::make_unique<UiTask>(UiTask{link, std::move(task)});
    // From release on GLib owns the task and frees it through free_ui_task. The default priority,
    // above that of an ordinary idle source, keeps tasks from waiting behind redraws, and tasks of
    // equal priority run in the order they were posted.
    g_idle_add_full(G_PRIORITY_DEFAULT, &run_ui_task, owned.release(), &free_ui_task);
    return true;
}

// ---- PageWindow ---------------------------------------------------------------------------------

PageWindow::~PageWindow() {
    // The handlers carry this object as their data, and GTK or WebKit may hold the widgets longer
    // than it lives; a later signal would reach freed memory. The tests are needed because create
    // can fail when only the content manager exists.
    if (content) g_signal_handlers_disconnect_by_data(content.get(), this);
    if (view) g_signal_handlers_disconnect_by_data(view.get(), this);
    if (window) g_signal_handlers_disconnect_by_data(window.get(), this);
}

// A hidden window is withdrawn, and the window manager forgets its states with it: the pin is
// asked for again before the window appears.
void PageWindow::show() {
    gtk_window_set_keep_above(gtk_window(), always_on_top);
    gtk_widget_show(window.get());
}

void PageWindow::come_forward() {
    gtk_window_set_keep_above(gtk_window(), always_on_top);
    bring_forward(gtk_window());
}

// Goes by the address the view has now, not the one it was created with; before the first load
// there is none, which counts as no. receive, deliver and close_requested all depend on this test.
bool PageWindow::shows_app_page() const {
    const char* uri = webkit_web_view_get_uri(web_view());
    return uri && gtk::is_app_uri(uri);
}

// ---- Impl: set-up and tear-down -----------------------------------------------------------------

GtkHost::Impl::Impl(GtkHost& owner, GtkHostOptions given) : host(owner), options(std::move(given)) {
    // The constructing thread is taken for the UI thread, so the host has to be built on the
    // thread that later calls run.
    link->ui_thread = std::this_thread::get_id();
    if (options.identity.name.empty()) options.identity.name = std::string(config::kProductName);
    if (options.identity.version.empty()) options.identity.version = std::string(config::kVersion);
    if (options.identity.identifier.empty()) {
        options.identity.identifier = std::string(config::kIdentifier);
    }
    // Taken after the defaults are filled in, because start_web_context builds its directory from
    // it.
    identifier = options.identity.identifier;

    UpdaterConfig update_config;
    // Given updater options replace the built-in ones as a whole; the two are not merged field by
    // field.
    if (options.updater) {
        update_config = *options.updater;
    } else {
        for (const char* endpoint : config::kUpdateEndpoints)
            update_config.endpoints.emplace_back(endpoint);
        update_config.pubkey_base64 = std::string(config::kUpdatePublicKey);
        // Depends on the version default above: a host given no version reports kVersion to the
        // updater.
        update_config.current_version = options.identity.version;
    }
    updater = std::make_shared<Updater>(std::move(update_config));

    prepare_icon();
    start_web_context();
}

void GtkHost::Impl::start_web_context() {
    const auto base = user_data_dir() / identifier / "webview";
    std::error_code ignored;
    // The error_code overload does not throw. A failure here does not stop start-up, and WebKit is
    // given the path all the same.
    std::filesystem::create_directories(base, ignored);
    const std::string data_path = base.string();
    const std::string cache_path = (base / "cache").string();
    data_manager.reset(webkit_website_data_manager_new("base-data-directory", data_path.c_str(),
                                                       "base-cache-directory", cache_path.c_str(),
                                                       nullptr));
    context.reset(webkit_web_context_new_with_website_data_manager(data_manager.get()));
    // The windows show the program's own pages, served from memory, and never go back to a page
    // they left: WebKit's memory and page caches would only hold copies.
    webkit_web_context_set_cache_model(context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    const std::string scheme(gtk::kAppScheme);
    // Has to be done before the first window, since create loads its page from this scheme in this
    // context.
    webkit_web_context_register_uri_scheme(context.get(), scheme.c_str(), &serve_asset, nullptr,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context.get());
    // Keeps WebKit from treating the scheme's content as insecure mixed content.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    // WebKit makes CORS requests only to schemes that are registered for them.
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

GtkHost::Impl::~Impl() {
    // Keeps forget from asking for an exit when the last window goes below.
    tearing_down = true;
    // Whoever waits for a flush hears of its end now.
    while (!flushes.empty())
        finish_flush(flushes.front()->id);
    if (tray_menu) gtk_widget_destroy(tray_menu.get());
    tray_menu.reset();
    indicator.reset();
    while (!windows.empty()) {
        // Copied, because destroying the window normally runs forget, which removes the map entry
        // together with its key.
        const std::string label = windows.begin()->first;
        gtk_widget_destroy(windows.begin()->second->window.get());
        // Normally forget has already removed the entry. If it is still there it is erased here,
        // or the loop would not end.
        if (const auto it = windows.find(label); it != windows.end()) windows.erase(it);
    }
    replies.clear();
    {
        std::lock_guard lock(link->mutex);
        // From here on post_to_ui refuses new tasks, and run_ui_task skips those already queued.
        link->stopped = true;
    }
    // Let the tasks queued so far go (dropped, not run), so that no caller waits for one.
    for (int i = 0; i < 10000 && g_main_context_pending(nullptr); ++i)
        g_main_context_iteration(nullptr, FALSE);
    // Comes after the flag is set: releasing the bridge may drop the last reference to a ticket,
    // whose destructor then finds the link stopped and queues nothing.
    bridge.reset();
}

// ---- Impl: windows ------------------------------------------------------------------------------

PageWindow* GtkHost::Impl::find(std::string_view label) const {
    // The pointer is borrowed and holds good until forget removes the window, so queued tasks keep
    // the label and look it up again.
    const auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
}

Expected<PageWindow*, std::string> GtkHost::Impl::require(std::string_view label) const {
    if (PageWindow* window = find(label)) return window;
    return Unexpected("no window with label " + std::string(label));
}

// Builds the content manager, the view and the toplevel in that order, and enters the window in
// the map only when all of them exist. A return before that destroys the unfinished page, so a
// failure leaves no entry behind.
Status GtkHost::Impl::create(const WindowSpec& spec, bool centre) {
    if (spec.label.empty()) return Unexpected(std::string("a window needs a label"));
    // The label is the key by which tasks, replies and flush rounds find their window, so two
    // windows cannot share one.
    if (find(spec.label))
        return Unexpected("a window with label " + spec.label + " already exists");

    auto page = std::make_unique<PageWindow>();
    page->impl = this;
    page->label = spec.label;
    page->decorated = spec.decorations;
    page->always_on_top = spec.always_on_top;

    page->content.reset(webkit_user_content_manager_new());
    // Limits the bootstrap script to the program's own addresses. It goes into the top frame only,
    // and at document start, so that it is in place before the page's own scripts run.
    const gchar* allow[] = {"orvix://localhost/*", nullptr};
    WebKitUserScript* script = webkit_user_script_new(
        gtk::bootstrap_script(spec.label).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(page->content.get(), script);
    // The content manager holds its own reference to the script.
    webkit_user_script_unref(script);
    // Connected before the handler is registered, so that no message can arrive with nobody
    // listening. The detail after the colons has to match the name registered below.
    g_signal_connect(page->content.get(), "script-message-with-reply-received::orvix",
                     G_CALLBACK(on_script_message), page.get());
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(page->content.get(),
                                                                                "orvix", nullptr)) {
        return Unexpected(std::string("the page bridge could not be set up"));
    }

    // The context and the content manager can be given to a web view only at construction. The new
    // widget's reference is floating, so it is sunk to make it ours.
    page->view = gtk::ref_sink(
        GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(),
                                "user-content-manager", page->content.get(), nullptr)));
    set_page_features(webkit_web_view_get_settings(page->web_view()));
    // GdkRGBA counts from 0 to 1: 0x0f is 15, and 15 / 255 gives about 0.059. The view shows this
    // dark ground until the page has painted.
    const GdkRGBA ground{0x0f / 255.0, 0x11 / 255.0, 0x15 / 255.0, 1.0};
    webkit_web_view_set_background_color(page->web_view(), &ground);
    // The motion mask asks for movement with no button held as well, which on_motion needs to show
    // the resize cursor.
    gtk_widget_add_events(page->view.get(), GDK_BUTTON_PRESS_MASK | GDK_POINTER_MOTION_MASK);
    g_signal_connect(page->view.get(), "decide-policy", G_CALLBACK(on_decide_policy), page.get());
    g_signal_connect(page->view.get(), "button-press-event", G_CALLBACK(on_view_button_press),
                     page.get());
    g_signal_connect(page->view.get(), "motion-notify-event", G_CALLBACK(on_view_motion),
                     page.get());
    g_signal_connect(page->view.get(), "create", G_CALLBACK(on_create), page.get());
    g_signal_connect(page->view.get(), "web-process-terminated",
                     G_CALLBACK(on_web_process_terminated), page.get());

    // GTK itself owns the first reference to a toplevel, so one is added rather than sunk. The
    // window object thus stays valid through its destroy signal, until the PageWindow lets go.
    page->window = gtk::ref(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    GtkWindow* window = page->gtk_window();
    gtk_window_set_title(window, spec.title.c_str());
    // Zero and negative sizes become 1; GTK would take -1 as no default size at all.
    gtk_window_set_default_size(window, std::max(1, spec.width), std::max(1, spec.height));
    // One limit may be given alone: a minimum width of 400 with no minimum height gives a hint of
    // 400 by 0.
    if (spec.min_width > 0 || spec.min_height > 0) {
        GdkGeometry geometry{};
        geometry.min_width = std::max(0, spec.min_width);
        geometry.min_height = std::max(0, spec.min_height);
        gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_decorated(window, spec.decorations);
    // A window made without the focus does not take it when it appears, but takes the keyboard
    // once the user clicks into it or it is brought forward (accept-focus stays on: off, it would
    // never get the keyboard at all).
    gtk_window_set_focus_on_map(window, spec.focus);
    gtk_window_set_keep_above(window, spec.always_on_top);
    // A given position wins over centring; with neither, the window manager places the window.
    if (spec.position) {
        gtk_window_move(window, spec.position->x, spec.position->y);
    } else if (centre) {
        gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    }
    gtk_container_add(GTK_CONTAINER(window), page->view.get());
    g_signal_connect(page->window.get(), "delete-event", G_CALLBACK(on_delete), page.get());
    g_signal_connect(page->window.get(), "destroy", G_CALLBACK(on_destroy), page.get());

    // Taken before page is moved into the map. The object itself stays where it is on the heap, so
    // the reference and the signal data remain valid.
    PageWindow& placed = *page;
    windows.emplace(spec.label, std::move(page));
    gtk_widget_show_all(placed.window.get());
    webkit_web_view_load_uri(placed.web_view(), gtk::app_url(spec.url).c_str());
    return {};
}

void GtkHost::Impl::forget(PageWindow& window) {
    const auto it = windows.find(window.label);
    // The label might by now belong to another window; comparing the pointers keeps that one from
    // being removed by mistake.
    if (it == windows.end() || it->second.get() != &window) return;
    // Takes the window out of the map before anything else happens, so that later lookups miss it,
    // while gone keeps the object and its label alive until this function returns.
    std::unique_ptr<PageWindow> gone = std::move(it->second);
    windows.erase(it);
    // The answers still owed to the page go with it.
    std::erase_if(replies, [&](const auto& entry) { return entry.second.label == gone->label; });
    // Ids are collected first because finish_flush erases from flushes, which would upset the loop
    // over it, and its callback may start another round.
    std::vector<std::uint64_t> done;
    for (const auto& round : flushes) {
        // The count from erase matters: a round that was not waiting for this window is left
        // alone.
        if (round->waiting.erase(gone->label) > 0 && round->waiting.empty()) {
            done.push_back(round->id);
        }
    }
    for (const auto id : done)
        finish_flush(id);
    if (windows.empty() && !tearing_down && !exiting) {
        log::info(kGtkTarget, "the last window closed; the program ends");
        // With no window left, start_flush calls its callback at once, so this leads straight to
        // quit.
        request_exit(0, false);
    }
}

void GtkHost::Impl::destroy(PageWindow& window) {
    // Outside a message of this page nothing further up the stack uses its view, and the window
    // can go at once.
    if (window.in_message == 0) {
        gtk_widget_destroy(window.window.get());
        return;
    }
    // Inside a message WebKit is still working with the view, so the end waits for a later turn of
    // the loop. The window is looked up again by label, as it may have gone by then.
    std::function<void()> task = [this, label = window.label] {
        if (PageWindow* target = find(label)) gtk_widget_destroy(target->window.get());
    };
    post_to_ui(link, std::move(task));
}

// Tells whether the window may end now. A handler set by the program is asked first, then a page
// that wants to intercept the close; in both cases the answer is false, and whoever was told has
// to end the window itself.
bool GtkHost::Impl::close_requested(PageWindow& window) {
    if (window.close_handler) {
        const auto handler = window.close_handler;  // it may replace itself or end the window
        handler();
        return false;
    }
    // deliver skips a page outside the program, so such a page could not hear the event, and its
    // window closes without being asked.
    if (window.intercept_close && window.shows_app_page()) {
        std::function<void()> task = [this, label = window.label] {
            if (PageWindow* target = find(label)) {
                deliver(*target, event_message(kCloseRequestedEvent, "{}"));
            }
        };
        // Posted rather than delivered here, so that the page is told after the close signal has
        // finished.
        post_to_ui(link, std::move(task));
        return false;
    }
    return true;
}

// ---- Impl: the page bridge ----------------------------------------------------------------------

bool GtkHost::Impl::receive(PageWindow& window, JSCValue* value, WebKitScriptMessageReply* reply) {
    JSCContext* js = jsc_value_get_context(value);
    if (!window.shows_app_page()) {
        const char* uri = webkit_web_view_get_uri(window.web_view());
        log::warn(kGtkTarget, "a message from a page outside the program was refused",
                  {{"label", window.label}, {"uri", uri ? uri : ""}});
        // Refused with an answer, so that the page's promise settles. The message has not been
        // read, so there is no request id to give back.
        reply_with_text(reply, js,
                        reply_message(std::nullopt, false,
                                      "\"messages are taken from the program's own pages only\""));
        return true;
    }
    std::string text;
    // A string is taken as it is and anything else is turned into JSON, so an object with a set to
    // 1 arrives as {"a":1}. If no text comes of it, the bridge gets an empty message.
    if (jsc_value_is_string(value)) {
        GText raw(jsc_value_to_string(value));
        if (raw) text = raw.get();
    } else {
        GText raw(jsc_value_to_json(value, 0));
        if (raw) text = raw.get();
    }
    if (!bridge) {
        reply_with_text(reply, js,
                        reply_message(std::nullopt, false, "\"the program is not ready yet\""));
        return true;
    }
    // Counts up and is not reused, so a late answer cannot hit a newer request.
    const std::uint64_t id = next_reply++;
    // The added references keep the reply and its context alive after this signal returns, until
    // answer, drop_reply or the window's end removes the entry.
    replies.emplace(
        id, PendingReply{window.label, ScriptReplyPtr(webkit_script_message_reply_ref(reply)),
                         gtk::ref(js)});
    // std::function needs a callable that can be copied and a ticket cannot be, so the copies
    // share one; its destructor runs when the last of them goes.
    auto ticket = std::make_shared<ReplyTicket>(link, this, id);
    bridge->receive(window.label, text,
                    [ticket](std::string message) { ticket->send(std::move(message)); });
    // TRUE tells WebKit that the message is taken, although the reply may come much later.
    return true;
}

void GtkHost::Impl::answer(std::uint64_t id, const std::string& message) {
    const auto it = replies.find(id);
    if (it == replies.end()) return;  // the page has gone
    const PendingReply pending = std::move(it->second);
    // The entry goes before the reply is given, so a second call with this id finds nothing.
    replies.erase(it);
    reply_with_text(pending.reply.get(), pending.context.get(), valid_utf8(message));
}

// Answers with null a request that the bridge let go, and does nothing if the window took the
// entry with it.
void GtkHost::Impl::drop_reply(std::uint64_t id) {
    const auto it = replies.find(id);
    if (it == replies.end()) return;
    GObjectPtr<JSCValue> nothing(jsc_value_new_null(it->second.context.get()));
    webkit_script_message_reply_return_value(it->second.reply.get(), nothing.get());
    replies.erase(it);
}

void GtkHost::Impl::deliver(PageWindow& window, const std::string& message) {
    if (!window.shows_app_page()) return;
    const std::string text = valid_utf8(message);
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    // The key becomes the name of a variable in the function body, which is why kDeliverBody reads
    // m. The type s demands valid UTF-8, hence the repair above.
    g_variant_dict_insert(&dict, "m", "s", text.c_str());
    // Ending the dictionary gives a floating reference. Sinking it makes it ours, to be released
    // after the call.
    GVariant* args = g_variant_ref_sink(g_variant_dict_end(&dict));
    // The length -1 means that the body ends at its NUL, and the null world name selects the
    // page's own world, where window.__orvixDeliver is looked up. The call returns before the page
    // has run anything.
    webkit_web_view_call_async_javascript_function(window.web_view(), kDeliverBody, -1, args,
                                                   nullptr, nullptr, nullptr, &on_delivered,
                                                   nullptr);
    g_variant_unref(args);
}

// Delivery only starts here and completes later, so the map does not change under this loop.
void GtkHost::Impl::deliver_all(const std::string& message) {
    for (const auto& [label, window] : windows)
        deliver(*window, message);
}

void GtkHost::Impl::open_link(std::string_view uri) {
    if (auto opened = open_in_browser(uri); !opened) {
        log::warn(kGtkTarget, "a link could not be opened",
                  {{"uri", std::string(uri)}, {"error", opened.error()}});
    }
}

void GtkHost::Impl::on_button_press(PageWindow& window, GdkEventButton* event, gboolean& handled) {
    // GDK sends double and triple clicks as further events of other types; they are skipped, so a
    // click is not counted twice.
    if (event->type != GDK_BUTTON_PRESS) return;
    // Recorded before the tests below, so that it is also kept for decorated windows and for
    // presses well inside the page.
    window.last_press = PageWindow::Press{event->x_root, event->y_root, event->button, event->time};
    // A decorated window is resized by its native frame, and a maximized one has no free edge to
    // drag.
    if (window.decorated || event->button != 1 || gtk_window_is_maximized(window.gtk_window())) {
        return;
    }
    GtkAllocation size;
    gtk_widget_get_allocation(window.view.get(), &size);
    const auto edge = gtk::edge_at(event->x, event->y, size.width, size.height, kResizeBorder);
    if (!edge) return;
    // The edge was found in the view's own coordinates, but the drag needs those of the screen,
    // hence x_root and y_root.
    gtk_window_begin_resize_drag(window.gtk_window(), *edge, static_cast<gint>(event->button),
                                 static_cast<gint>(event->x_root), static_cast<gint>(event->y_root),
                                 event->time);
    handled = TRUE;
}

void GtkHost::Impl::on_motion(PageWindow& window, GdkEventMotion* event, gboolean& handled) {
    if (window.decorated) return;
    GtkAllocation size;
    gtk_widget_get_allocation(window.view.get(), &size);
    // Stays empty for a maximized window, so an edge cursor left from before is taken back below.
    std::optional<GdkWindowEdge> edge;
    if (!gtk_window_is_maximized(window.gtk_window())) {
        edge = gtk::edge_at(event->x, event->y, size.width, size.height, kResizeBorder);
    }
    // The cursor is touched only when the edge changes, not for each movement along it.
    if (edge != window.cursor_edge) {
        GdkWindow* surface = gtk_widget_get_window(window.view.get());
        if (surface && edge) {
            GObjectPtr<GdkCursor> cursor(gdk_cursor_new_from_name(gdk_window_get_display(surface),
                                                                  gtk::edge_cursor_name(*edge)));
            gdk_window_set_cursor(surface, cursor.get());
        } else if (surface) {
            gdk_window_set_cursor(surface, nullptr);
        }
        window.cursor_edge = edge;
    }
    // Movement over the border is kept from the page, so that it does not react to it or set a
    // cursor of its own there.
    if (edge) handled = TRUE;
}

// ---- Impl: flushing and exiting -----------------------------------------------------------------

void GtkHost::Impl::start_flush(std::chrono::milliseconds limit, std::function<void()> then) {
    // There is no page to ask: the callback runs within this call, and no round is made.
    if (windows.empty()) {
        guarded("the end of a flush", then);
        return;
    }
    auto round = std::make_unique<FlushRound>();
    round->id = next_flush++;
    // Fixes who is waited for. A window created later does not prolong the round, and one that
    // ends is taken out by forget.
    for (const auto& [label, window] : windows)
        round->waiting.insert(label);
    round->then = std::move(then);
    // GLib takes an unsigned count of milliseconds. A limit of -5 becomes 0 and fires on a coming
    // turn of the loop; a huge one is cut to 2147483647, nearly 25 days.
    const auto ms = static_cast<guint>(std::clamp<std::int64_t>(limit.count(), 0, G_MAXINT));
    auto timer = std::make_unique<FlushTimer>(FlushTimer{link, this, round->id});
    round->timer = g_timeout_add_full(G_PRIORITY_DEFAULT, ms, &on_flush_timeout, timer.release(),
                                      &free_flush_timer);
    flushes.push_back(std::move(round));
    std::function<void()> ask = [this, message = event_message(kFlushEvent, "{}")] {
        deliver_all(message);
    };
    // Asked from the queue, after the round is in the list, so a page's report finds the round
    // waiting for it.
    post_to_ui(link, std::move(ask));
}

// One report counts for all rounds that wait for the page. With round 1 waiting for main and round
// 2 for main and note, a report from main ends round 1 and leaves round 2 waiting for note. A
// report that no round expects changes nothing.
void GtkHost::Impl::page_flushed(std::string_view label) {
    std::vector<std::uint64_t> done;
    for (const auto& round : flushes) {
        if (const auto it = round->waiting.find(label); it != round->waiting.end()) {
            round->waiting.erase(it);
            if (round->waiting.empty()) done.push_back(round->id);
        }
    }
    for (const auto id : done)
        finish_flush(id);
}

// Ends a round at most once, whether the last page, the timer, a closing window or the tear-down
// comes first; an id no longer in the list is ignored.
void GtkHost::Impl::finish_flush(std::uint64_t id) {
    const auto it = std::find_if(flushes.begin(), flushes.end(),
                                 [id](const auto& round) { return round->id == id; });
    if (it == flushes.end()) return;
    std::unique_ptr<FlushRound> round = std::move(*it);
    // Removed before the callback runs, since that may start another flush and change the list.
    flushes.erase(it);
    // The timer is zero when this call comes from the timeout itself; otherwise the source must
    // go, or it would fire for a round that has ended.
    if (round->timer != 0) g_source_remove(round->timer);
    if (round->then) guarded("the end of a flush", round->then);
}

void GtkHost::Impl::request_exit(int code, bool restart) {
    // The first request wins: after exit(3), a later exit(0) or restart changes neither the code
    // nor the restart flag.
    if (exiting) return;
    exiting = true;
    exit_code = code;
    if (restart) restart_wanted = true;
    start_flush(kExitFlushLimit, [this] { quit(); });
}

void GtkHost::Impl::stop_on_signal(bool at_once) {
    // The program ends, and does not start again even when a restart was under way.
    restart_wanted = false;
    // If an exit is already under way this does nothing more, and its flush runs on to its end.
    if (!at_once) return request_exit(0, false);
    // Keeps the code of an exit already under way: a second signal after exit(3) still ends with
    // 3.
    if (!exiting) {
        exiting = true;
        exit_code = 0;
    }
    // Leaves without waiting for the pages to report.
    quit();
}

// Before gtk_main has started there is no loop to end, so the wish is noted and run skips the
// loop.
void GtkHost::Impl::quit() {
    if (in_main) {
        gtk_main_quit();
    } else {
        quit_pending = true;
    }
}

// ---- GtkHost ------------------------------------------------------------------------------------

GtkHost::GtkHost(GtkHostOptions options) {
    paint_pages_on_the_cpu();
    return_freed_buffers();
    // Unlike gtk_init, which ends the process when no display opens, this returns false and lets
    // the caller handle the exception.
    if (!gtk_init_check(nullptr, nullptr)) {
        throw std::runtime_error("GTK could not be started: no display could be opened");
    }
    // The program's windows ask for the dark variant of the desktop's theme: the native frame is
    // dark whatever theme the page shows.
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
    // Comes after GTK is up, because the constructor of Impl already creates the WebKit context.
    impl_ = std::make_unique<Impl>(*this, std::move(options));
}

// Defined here, where Impl is a complete type, as the owning pointer needs in order to delete it.
GtkHost::~GtkHost() = default;

void GtkHost::attach(ipc::Dispatcher& dispatcher) {
    // The callback may hold a plain pointer, because the bridge belongs to the same Impl it points
    // to.
    impl_->bridge = std::make_unique<PageBridge>(
        dispatcher, *this, impl_->options.identity,
        [impl = impl_.get()](std::string_view op, const Json& args, std::string_view label,
                             ipc::Resolver resolver) {
            impl->host_op(op, args, label, std::move(resolver));
        });
}

int GtkHost::run(std::function<Status()> setup) {
    Impl& impl = *impl_;
    // Skipped if a window with the main label was created before run. The window exists before the
    // setup hook runs, so the hook can already address it.
    if (!impl.find(config::kMainWindow.label)) {
        const WindowSpec main = main_window_spec();
        if (auto created = impl.create(main, true); !created) {
            report_fatal("Failed to create the main window: " + created.error());
            return kFatalExitStatus;
        }
    }

    if (!run_setup_hook(setup)) return kFatalExitStatus;

    // Set when something asked to quit before the loop began; entering gtk_main then would leave
    // nobody to end it.
    if (!impl.quit_pending) {
        // While the loop runs, a stop signal ends the program as exit(0) does, once the pages
        // have saved what they hold; a further one ends the loop at once.
        const StopSignalListener signals(
            [link = impl.link, impl = &impl](int) {
                // The handler only posts, and stop_on_signal runs on the UI loop. Its own copy of
                // the link lets post_to_ui refuse once the host has stopped.
                post_to_ui(link, [impl] { impl->stop_on_signal(false); });
            },
            [link = impl.link, impl = &impl](int) {
                post_to_ui(link, [impl] { impl->stop_on_signal(true); });
            });
        // Set before the loop starts, so that a quit from its very first task reaches
        // gtk_main_quit.
        impl.in_main = true;
        gtk_main();
        impl.in_main = false;
    }
    impl.quit_pending = false;
    return impl.exit_code;
}

bool GtkHost::restart_requested() const {
    return impl_->restart_wanted.load();
}

Status GtkHost::create_window(const WindowSpec& spec) {
    // The false leaves a window without a position to the window manager; the main window made by
    // run is the one that is centred.
    return impl_->on_ui(stopped_status(),
                        [impl = impl_.get(), spec] { return impl->create(spec, false); });
}

bool GtkHost::has_window(std::string_view label) {
    return impl_->on_ui(false, [impl = impl_.get(), label = std::string(label)] {
        return impl->find(label) != nullptr;
    });
}

namespace {

// A change of one window, on the UI thread.
template <class Change>
Status change_window(GtkHost::Impl& impl, std::string_view label, Change change) {
    // The lookup happens inside the task, next to the change, so the window cannot go between the
    // two. The label is copied, as the view belongs to the caller.
    return impl.on_ui(stopped_status(), [&impl, label = std::string(label), change]() -> Status {
        PageWindow* window = impl.find(label);
        if (!window) return no_window(label);
        change(*window);
        return {};
    });
}

}  // namespace

Status GtkHost::show_window(std::string_view label) {
    return change_window(*impl_, label, [](PageWindow& w) { w.show(); });
}

Status GtkHost::hide_window(std::string_view label) {
    return change_window(*impl_, label, [](PageWindow& w) { gtk_widget_hide(w.window.get()); });
}

Status GtkHost::unminimize_window(std::string_view label) {
    return change_window(*impl_, label,
                         [](PageWindow& w) { gtk_window_deiconify(w.gtk_window()); });
}

Status GtkHost::focus_window(std::string_view label) {
    return change_window(*impl_, label, [](PageWindow& w) { w.come_forward(); });
}

// Acts like the user's click on the close button: the handler or the page may turn it down, which
// still counts as success here.
Status GtkHost::close_window(std::string_view label) {
    return change_window(*impl_, label, [impl = impl_.get()](PageWindow& w) {
        if (impl->close_requested(w)) impl->destroy(w);
    });
}

// Asks neither the close handler nor the page.
Status GtkHost::destroy_window(std::string_view label) {
    return change_window(*impl_, label, [impl = impl_.get()](PageWindow& w) { impl->destroy(w); });
}

Expected<bool, std::string> GtkHost::always_on_top(std::string_view label) {
    using Result = Expected<bool, std::string>;
    return impl_->on_ui(Result(Unexpected(std::string("the host has stopped"))),
                        [impl = impl_.get(), label = std::string(label)]() -> Result {
                            PageWindow* window = impl->find(label);
                            if (!window) return Unexpected("no window with label " + label);
                            // This is the recorded wish, not a state read back from the window
                            // manager.
                            return window->always_on_top;
                        });
}

std::optional<bool> GtkHost::window_visible(std::string_view label) {
    return impl_->on_ui(std::optional<bool>(),
                        [impl = impl_.get(), label = std::string(label)]() -> std::optional<bool> {
                            PageWindow* window = impl->find(label);
                            if (!window) return std::nullopt;
                            // Looks at the widget's own flag, so a minimized or covered window
                            // still counts as visible.
                            return gtk_widget_get_visible(window->window.get()) != FALSE;
                        });
}

Status GtkHost::set_always_on_top(std::string_view label, bool on) {
    return change_window(*impl_, label, [on](PageWindow& w) {
        gtk_window_set_keep_above(w.gtk_window(), on);
        // Recorded so that show and come_forward can ask for the pin again.
        w.always_on_top = on;
    });
}

std::optional<Rect> GtkHost::outer_geometry(std::string_view label) {
    return impl_->on_ui(std::optional<Rect>(), [impl = impl_.get(), label = std::string(label)] {
        std::optional<Rect> out;
        PageWindow* window = impl->find(label);
        if (!window) return out;
        // With a native window behind it, the frame drawn by the window manager is included.
        // Before that exists, GTK's own position and size are used, which leave the frame out.
        if (GdkWindow* surface = gtk_widget_get_window(window->window.get())) {
            GdkRectangle frame;
            gdk_window_get_frame_extents(surface, &frame);
            out = Rect{frame.x, frame.y, frame.width, frame.height};
        } else {
            Rect r;
            gtk_window_get_position(window->gtk_window(), &r.x, &r.y);
            gtk_window_get_size(window->gtk_window(), &r.width, &r.height);
            out = r;
        }
        return out;
    });
}

std::optional<Rect> GtkHost::monitor_rect(std::string_view label) {
    return impl_->on_ui(std::optional<Rect>(), [impl = impl_.get(), label = std::string(label)] {
        std::optional<Rect> out;
        PageWindow* window = impl->find(label);
        if (!window) return out;
        GdkDisplay* display = gtk_widget_get_display(window->window.get());
        GdkWindow* surface = gtk_widget_get_window(window->window.get());
        // Tries the monitor that holds the window, then the primary one, and below that the first
        // in the list, since a display need not name a primary monitor. Without any monitor the
        // result is empty.
        GdkMonitor* monitor = surface ? gdk_display_get_monitor_at_window(display, surface)
                                      : gdk_display_get_primary_monitor(display);
        if (!monitor && gdk_display_get_n_monitors(display) > 0) {
            monitor = gdk_display_get_monitor(display, 0);
        }
        if (!monitor) return out;
        GdkRectangle area;
        // The whole area of the monitor, including what panels and docks cover.
        gdk_monitor_get_geometry(monitor, &area);
        out = Rect{area.x, area.y, area.width, area.height};
        return out;
    });
}

void GtkHost::emit(std::string_view event, std::string payload_json) {
    std::function<void()> task = [impl = impl_.get(),
                                  message = event_message(event, payload_json)] {
        impl->deliver_all(message);
    };
    post_to_ui(impl_->link, std::move(task));
}

void GtkHost::flush_pages(std::chrono::milliseconds limit, std::function<void()> then) {
    // Shared, so that the callback is still at hand below if the task that also holds it is
    // refused.
    auto once = std::make_shared<std::function<void()>>(std::move(then));
    std::function<void()> task = [impl = impl_.get(), limit, once] {
        impl->start_flush(limit, [once] {
            if (*once) (*once)();
        });
    };
    // After the host has stopped no page can be asked, so the callback runs here, on the caller's
    // thread, and the caller does not wait in vain.
    if (!post_to_ui(impl_->link, std::move(task)) && *once) (*once)();
}

// Replaces any earlier handler. An empty one removes it, after which the page or the default
// decides about a close.
void GtkHost::set_close_handler(std::string_view label, std::function<void()> handler) {
    auto changed = change_window(*impl_, label, [handler = std::move(handler)](PageWindow& w) {
        w.close_handler = handler;
    });
    if (!changed) {
        log::warn(kGtkTarget, "a close handler was not set",
                  {{"label", std::string(label)}, {"error", changed.error()}});
    }
}

bool GtkHost::tray_available() {
    return impl_->tray_available();
}

Status GtkHost::set_tray_menu(const std::vector<TrayMenuItem>& items,
                              std::function<void(std::string_view id)> on_item) {
    return impl_->on_ui(stopped_status(), [impl = impl_.get(), items, on_item] {
        return impl->set_tray_menu(items, on_item);
    });
}

void GtkHost::post(std::function<void()> task) {
    if (!post_to_ui(impl_->link, std::move(task))) {
        log::debug(kGtkTarget, "a task for the UI thread came after the host stopped");
    }
}

// Returns before anything has ended; the loop stops once the pages have reported or the flush
// limit has passed.
void GtkHost::exit(int code) {
    std::function<void()> task = [impl = impl_.get(), code] { impl->request_exit(code, false); };
    post_to_ui(impl_->link, std::move(task));
}

void GtkHost::restart() {
    std::function<void()> task = [impl = impl_.get()] { impl->request_exit(0, true); };
    post_to_ui(impl_->link, std::move(task));
}

Expected<std::filesystem::path, std::string> GtkHost::data_dir() {
    return app_data_dir(impl_->identifier);
}

Expected<std::filesystem::path, std::string> GtkHost::crash_dir() {
    // Does not fail: without a data home the path starts at the current directory. It is built
    // from the package name, not from the identifier that the web data uses.
    return user_data_dir() / std::string(config::kPackageName) / "crashes";
}

Status GtkHost::open_url(std::string_view url) {
    if (!gtk::is_web_url(url)) {
        return Unexpected("only http and https addresses are opened: " + std::string(url));
    }
    return impl_->open_in_browser(url);
}

void GtkHost::notify(std::string_view title, std::string_view body) {
    // Title and body are copied, since the caller's views may be gone when the task runs.
    std::function<void()> task = [impl = impl_.get(), title = std::string(title),
                                  body = std::string(body)] {
        impl->show_notification(title, body);
    };
    post_to_ui(impl_->link, std::move(task));
}

// Handed to the shared runtime and not to the UI queue, so a task that wants to change a window
// has to come back through post or the window methods.
void GtkHost::spawn(std::function<void()> task) {
    shared_runtime().spawn(std::move(task));
}

void GtkHost::spawn_after(std::chrono::milliseconds delay, std::function<void()> task) {
    shared_runtime().spawn_after(delay, std::move(task));
}

// Reads the map directly, without going through the UI queue, so it is for the UI thread. The
// pointer is borrowed, and is null for an unknown label.
GtkWindow* GtkHost::gtk_window(std::string_view label) const {
    PageWindow* window = impl_->find(label);
    return window ? window->gtk_window() : nullptr;
}

// The same holds here as for gtk_window: for the UI thread, borrowed, and null when there is no
// such window.
WebKitWebView* GtkHost::web_view(std::string_view label) const {
    PageWindow* window = impl_->find(label);
    return window ? window->web_view() : nullptr;
}

}  // namespace orvix::host
