// The browser host's windows: a registry of its own (what is shown, hidden, focused or pinned),
// and the browser windows that show it. A browser shows the program's windows as windows of its
// own: the host asks a page to open a window's page by the window's label, and a window's pages
// to close when it is hidden or goes.

#include "app_config.hpp"
#include "host/web_host_impl.hpp"

namespace orvix::host {

using namespace web;

namespace {

constexpr std::string_view kOpenWindowEvent = "browser:open-window";
constexpr std::string_view kCloseRequestedEvent = "window:close-requested";

// The page on whose behalf a worker thread runs a task (0: none), so that a window the task opens
// is opened by the page that asked for it.
thread_local std::uint64_t t_asking_page = 0;

// Sets the asking page for the length of a scope and puts the earlier value back at its end, also
// when the task throws. Without that, a later task on the same worker thread would seem to come
// from this page. Restoring the previous value rather than 0 lets scopes nest.
class AskingPageScope {
  public:
    explicit AskingPageScope(std::uint64_t page) : previous_(t_asking_page) {
        t_asking_page = page;
    }
    ~AskingPageScope() { t_asking_page = previous_; }
    AskingPageScope(const AskingPageScope&) = delete;
    AskingPageScope& operator=(const AskingPageScope&) = delete;

  private:
    std::uint64_t previous_;
};

}  // namespace

// On the UI thread the answer is the page whose message page_message is handing to the bridge, and
// 0 outside such a call. Other threads must not read current_page, so they use their own
// thread-local value, set by AskingPageScope.
std::uint64_t WebHost::Impl::asking_page() const {
    return on_ui() ? current_page : t_asking_page;
}

// ---- windows ------------------------------------------------------------------------------

Status WebHost::Impl::window_change(std::string_view label,
                                    const std::function<void(Window&)>& change) {
    std::lock_guard lock(windows_mutex);
    const auto it = windows.find(label);
    if (it == windows.end()) return Unexpected("no window with label " + std::string(label));
    // The change runs with windows_mutex held, so it should do no more than edit the window;
    // posting to the UI thread is left to the callers, after this returns.
    change(it->second);
    return {};
}

Status WebHost::Impl::remove_window(std::string_view label) {
    {
        std::lock_guard lock(windows_mutex);
        const auto it = windows.find(label);
        if (it == windows.end()) return Unexpected("no window with label " + std::string(label));
        windows.erase(it);
        // Remembering the label lets page_opened tell a reloaded page of this window to close,
        // instead of registering the window again.
        ended_windows.insert(std::string(label));
        if (const auto handler = close_handlers.find(label); handler != close_handlers.end()) {
            close_handlers.erase(handler);
        }
    }
    // The label is copied because the view may point to text that is gone by the time the task
    // runs.
    on_ui_thread([this, label = std::string(label)] { close_browser_window(label); });
    return {};
}

// ---- browser windows ----------------------------------------------------------------------

std::function<void()> WebHost::Impl::on_behalf_of_asker(std::function<void()> task) const {
    // Read now, on the thread that hands the task over: the worker that later runs it has no page
    // of its own. With no asker the task goes back unwrapped.
    const std::uint64_t page = asking_page();
    if (page == 0) return task;
    return [page, task = std::move(task)] {
        const AskingPageScope scope(page);
        task();
    };
}

// Must run on the UI thread, because pages, closing_pages and openers are used here without a
// lock. The callers post it there.
void WebHost::Impl::open_browser_window(const std::string& label, std::uint64_t asker) {
    if (label == config::kMainWindow.label) return;
    WindowSpec spec;
    {
        std::lock_guard lock(windows_mutex);
        const auto it = windows.find(label);
        // The window may have been hidden or removed between the request and this task, so its
        // state is looked up again. The spec is copied to let the lock go before anything is sent.
        if (it == windows.end() || !it->second.visible) return;
        spec = it->second.spec;
    }
    std::shared_ptr<PageSession> target;
    std::shared_ptr<PageSession> latest_main;
    for (const auto& [id, page] : pages) {
        // A page told to close counts neither as the open window nor as one that can open another,
        // so a window hidden and shown again quickly still gets a new page.
        if (closing_pages.contains(id)) continue;
        if (page->label() == label) return;  // it is open already
        if (id == asker) target = page;
        if (page->label() == config::kMainWindow.label) latest_main = page;
    }
    // The page that asked is preferred. If page 7 asked but has since disconnected, or nobody
    // asked, a main page opens the window instead.
    if (!target) target = latest_main;
    if (!target) {
        log::debug(kTarget, "no page to open a window in", {{"label", label}});
        return;
    }
    std::string payload;
    JsonWriter w(payload);
    w.begin_object();
    w.field("label", spec.label);
    w.field("url", spec.url);
    w.field("title", spec.title);
    w.field("width", static_cast<std::int64_t>(spec.width));
    w.field("height", static_cast<std::int64_t>(spec.height));
    w.end_object();
    // Kept so that close_browser_window can also tell the page that opened the window, not just
    // the window's own pages.
    openers.insert_or_assign(label, target->id());
    target->send(event_message(kOpenWindowEvent, payload));
}

// Sends the close message to each page with this label and to the page that opened it, so the
// opener hears of it even when no page of the window is connected. The opener entry is used up
// here, and a later opening records a new one.
void WebHost::Impl::close_browser_window(const std::string& label) {
    if (label == config::kMainWindow.label) return;
    std::uint64_t opener = 0;
    if (const auto it = openers.find(label); it != openers.end()) {
        opener = it->second;
        openers.erase(it);
    }
    const std::string message =
        event_message(kCloseWindowEvent, "{\"label\":" + json_string(label) + "}");
    const auto targets = pages;  // a page dropped for not reading leaves the map meanwhile
    for (const auto& [id, page] : targets) {
        if (page->label() == label) {
            // Marked before sending: send() may drop the page, and page_closed then clears the
            // mark. Marking afterwards would leave the id of a page that is gone.
            closing_pages.insert(id);
            page->send(message);
        } else if (id == opener) {
            page->send(message);
        }
    }
}

// Asks the window's pages to decide about closing, and leaves the window registered meanwhile.
// Pages already told to close are not asked again.
void WebHost::Impl::request_page_close(const std::string& label) {
    bool asked = false;
    const auto targets = pages;
    for (const auto& [id, page] : targets) {
        if (page->label() != label || closing_pages.contains(id)) continue;
        page->send(event_message(kCloseRequestedEvent, "{}"));
        asked = true;
    }
    // With no page left to decide, the window is removed at once; otherwise the close request
    // would have no effect.
    if (!asked) (void)remove_window(label);
}

// ---- the windows of the public class -----------------------------------------------------

Status WebHost::create_window(const WindowSpec& spec) {
    std::lock_guard lock(impl_->windows_mutex);
    if (impl_->windows.find(spec.label) != impl_->windows.end()) {
        return Unexpected("a window with label " + spec.label + " already exists");
    }
    Window w;
    w.spec = spec;
    w.visible = spec.visible;
    // A window created hidden never takes the focus: visible false with focus true gives focused
    // false, and the other windows keep theirs.
    w.focused = spec.visible && spec.focus;
    w.always_on_top = spec.always_on_top;
    if (w.focused) {
        for (auto& [label, other] : impl_->windows)
            other.focused = false;
    }
    impl_->windows.emplace(spec.label, std::move(w));
    // The label is in use again, so it must not stay among the ended ones; a label is in one of
    // the two sets at most.
    if (const auto ended = impl_->ended_windows.find(spec.label);
        ended != impl_->ended_windows.end()) {
        impl_->ended_windows.erase(ended);
    }
    if (spec.visible) {
        Impl* impl = impl_.get();
        // The asker is captured here, on the calling thread, since asking_page() could give
        // another answer once the task runs.
        impl_->on_ui_thread([impl, label = spec.label, asker = impl_->asking_page()] {
            impl->open_browser_window(label, asker);
        });
    }
    return {};
}

bool WebHost::has_window(std::string_view label) {
    std::lock_guard lock(impl_->windows_mutex);
    return impl_->windows.find(label) != impl_->windows.end();
}

// Showing a window that already has an open page sends nothing, because open_browser_window stops
// when it finds that page. Focus is left as it was.
Status WebHost::show_window(std::string_view label) {
    auto shown = impl_->window_change(label, [](Window& w) { w.visible = true; });
    if (shown) {
        Impl* impl = impl_.get();
        impl_->on_ui_thread([impl, label = std::string(label), asker = impl_->asking_page()] {
            impl->open_browser_window(label, asker);
        });
    }
    return shown;
}

// The window stays in the registry and does not count as ended, so show_window can bring it back
// with the same spec.
Status WebHost::hide_window(std::string_view label) {
    auto hidden = impl_->window_change(label, [](Window& w) {
        w.visible = false;
        w.focused = false;
    });
    if (hidden) {
        Impl* impl = impl_.get();
        impl_->on_ui_thread(
            [impl, label = std::string(label)] { impl->close_browser_window(label); });
    }
    return hidden;
}

Status WebHost::unminimize_window(std::string_view label) {
    return impl_->window_change(label, [](Window& w) { w.minimized = false; });
}

Status WebHost::focus_window(std::string_view label) {
    std::lock_guard lock(impl_->windows_mutex);
    const auto it = impl_->windows.find(label);
    // Checked before any focus is cleared, so an unknown label leaves the focused window as it is.
    if (it == impl_->windows.end()) return Unexpected("no window with label " + std::string(label));
    for (auto& [name, w] : impl_->windows)
        w.focused = false;
    it->second.focused = true;
    return {};
}

// Tries three ways in order: a registered close handler, then the window's page if closing is
// intercepted, then plain removal. Success in the first two means only that the request was passed
// on; the window remains until the handler or the page acts.
Status WebHost::close_window(std::string_view label) {
    std::function<void()> handler;
    {
        std::lock_guard lock(impl_->windows_mutex);
        if (const auto it = impl_->close_handlers.find(label); it != impl_->close_handlers.end()) {
            // Copied so that it can run without the lock. A handler that calls back into the host,
            // for example destroy_window, needs windows_mutex itself.
            handler = it->second;
        }
    }
    if (handler) {
        impl_->on_ui_thread(std::move(handler));
        return {};
    }
    bool intercepted = false;
    {
        std::lock_guard lock(impl_->windows_mutex);
        const auto it = impl_->windows.find(label);
        if (it == impl_->windows.end()) {
            return Unexpected("no window with label " + std::string(label));
        }
        intercepted = it->second.intercept_close;
    }
    // The lock above has been released by now, as remove_window takes the same mutex.
    if (!intercepted) return impl_->remove_window(label);
    // Its page decides, as the desktop's pages do.
    Impl* impl = impl_.get();
    impl_->on_ui_thread([impl, label = std::string(label)] { impl->request_page_close(label); });
    return {};
}

Status WebHost::destroy_window(std::string_view label) {
    return impl_->remove_window(label);
}

Expected<bool, std::string> WebHost::always_on_top(std::string_view label) {
    std::lock_guard lock(impl_->windows_mutex);
    const auto it = impl_->windows.find(label);
    if (it == impl_->windows.end()) return Unexpected("no window with label " + std::string(label));
    return it->second.always_on_top;
}

Status WebHost::set_always_on_top(std::string_view label, bool on) {
    return impl_->window_change(label, [on](Window& w) { w.always_on_top = on; });
}

std::optional<Rect> WebHost::outer_geometry(std::string_view) {
    return std::nullopt;
}

std::optional<Rect> WebHost::monitor_rect(std::string_view) {
    return std::nullopt;
}

// An unknown label gives no value, which callers must tell apart from false, a window that exists
// but is hidden.
std::optional<bool> WebHost::window_visible(std::string_view label) {
    std::lock_guard lock(impl_->windows_mutex);
    const auto it = impl_->windows.find(label);
    if (it == impl_->windows.end()) return std::nullopt;
    return it->second.visible;
}

// An empty handler removes the one set before. The label need not name an existing window, but
// remove_window drops the handler along with the window, so a window created again needs it set
// anew.
void WebHost::set_close_handler(std::string_view label, std::function<void()> handler) {
    std::lock_guard lock(impl_->windows_mutex);
    if (handler) {
        impl_->close_handlers.insert_or_assign(std::string(label), std::move(handler));
    } else if (const auto it = impl_->close_handlers.find(label);
               it != impl_->close_handlers.end()) {
        impl_->close_handlers.erase(it);
    }
}

}  // namespace orvix::host
