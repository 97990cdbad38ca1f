/*
 * Plays the host in memory: windows, geometry, handlers, tray state and the exit code are fields
 * guarded by one mutex, and no real desktop is touched. Most operations lock, pass through
 * enter(), which logs the call and looks up an injected error, and then read or change that state.
 * Callbacks handed in by tests or by the code under test are copied or moved out under the lock
 * and run after it is released, because they may call back into the host and the mutex is not
 * recursive. The changes passed to on_window() are the exception and run locked. Background tasks
 * go to the shared runtime, while posted tasks and flushes run at once on the calling thread.
 */
#include "support/fake_host.hpp"

#include <utility>

namespace orvix::host {

FakeHost::FakeHost(std::filesystem::path data_dir, std::filesystem::path crash_dir)
    : data_dir_(std::move(data_dir)), crash_dir_(std::move(crash_dir)) {}

// A second failure for the same operation replaces the first text. The key is the bare operation
// name, so the failure applies whatever label or detail a call has.
void FakeHost::fail(std::string operation, std::string error) {
    std::lock_guard lock(mutex_);
    failures_[std::move(operation)] = std::move(error);
}

void FakeHost::clear_failures() {
    std::lock_guard lock(mutex_);
    failures_.clear();
}

std::vector<std::string> FakeHost::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<FakeHost::EmittedEvent> FakeHost::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::optional<FakeHost::Window> FakeHost::window(std::string_view label) const {
    std::lock_guard lock(mutex_);
    const auto it = windows_.find(label);
    if (it == windows_.end()) return std::nullopt;
    return it->second;
}

std::optional<int> FakeHost::exit_code() const {
    std::lock_guard lock(mutex_);
    return exit_code_;
}

int FakeHost::restarts() const {
    std::lock_guard lock(mutex_);
    return restarts_;
}

// The caller must hold mutex_. The call is logged before the failure lookup, so a call that is
// made to fail still shows up in calls(). With a detail the entry reads "show_window main",
// without one just "restart". The error is copied and stays set for later calls.
std::optional<std::string> FakeHost::enter(std::string_view operation, std::string_view detail) {
    std::string call(operation);
    if (!detail.empty()) {
        call += ' ';
        call += detail;
    }
    calls_.push_back(std::move(call));
    const auto it = failures_.find(operation);
    if (it == failures_.end()) return std::nullopt;
    return it->second;
}

// Shared path of the operations that alter one existing window. An injected error wins over a
// missing label, and in both cases `change` does not run. It runs with mutex_ held, so it must
// touch nothing but the window it is given.
Status FakeHost::on_window(std::string_view operation, std::string_view label,
                           const std::function<void(Window&)>& change) {
    std::lock_guard lock(mutex_);
    if (auto error = enter(operation, label)) return Unexpected(std::move(*error));
    const auto it = windows_.find(label);
    if (it == windows_.end()) return Unexpected("no window with label " + std::string(label));
    change(it->second);
    return {};
}

void FakeHost::before_next_create(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    create_hook_ = std::move(hook);
}

// The hook runs before this call is logged or the label is checked, so a window it creates makes
// this call fail as a duplicate.
Status FakeHost::create_window(const WindowSpec& spec) {
    std::function<void()> hook;
    {
        std::lock_guard lock(mutex_);
        // Taking the hook out before running it makes it fire once, and lets it call create_window
        // itself without starting over.
        hook = std::exchange(create_hook_, nullptr);
    }
    if (hook) hook();
    std::lock_guard lock(mutex_);
    if (auto error = enter("create_window", spec.label)) return Unexpected(std::move(*error));
    if (windows_.find(spec.label) != windows_.end()) {
        return Unexpected("a window with label " + spec.label + " already exists");
    }
    // The live flags start from the spec and change on their own afterwards; the stored spec keeps
    // what was asked for at creation.
    Window w;
    w.spec = spec;
    w.visible = spec.visible;
    w.focused = spec.focus;
    w.always_on_top = spec.always_on_top;
    windows_.emplace(spec.label, std::move(w));
    return {};
}

// The result of enter() is dropped, since a bool has no room for an error: a failure set for this
// operation is logged as a call but does not change the answer.
bool FakeHost::has_window(std::string_view label) {
    std::lock_guard lock(mutex_);
    enter("has_window", label);
    return windows_.find(label) != windows_.end();
}

Status FakeHost::show_window(std::string_view label) {
    return on_window("show_window", label, [](Window& w) { w.visible = true; });
}

Status FakeHost::hide_window(std::string_view label) {
    return on_window("hide_window", label, [](Window& w) { w.visible = false; });
}

Status FakeHost::unminimize_window(std::string_view label) {
    return on_window("unminimize_window", label, [](Window& w) { w.minimized = false; });
}

Status FakeHost::focus_window(std::string_view label) {
    return on_window("focus_window", label, [](Window& w) { w.focused = true; });
}

// Shared by close_window and destroy_window, which differ here just in the name that is logged and
// can be made to fail. The close handler and any set geometry are kept by label and are not
// removed with the window.
Status FakeHost::remove_window(std::string_view operation, std::string_view label) {
    std::lock_guard lock(mutex_);
    if (auto error = enter(operation, label)) return Unexpected(std::move(*error));
    const auto it = windows_.find(label);
    if (it == windows_.end()) return Unexpected("no window with label " + std::string(label));
    windows_.erase(it);
    return {};
}

// With a close handler the window stays in the registry unless the handler removes it, for
// instance through destroy_window. Without one the window is removed here.
Status FakeHost::close_window(std::string_view label) {
    std::function<void()> handler;
    {
        std::lock_guard lock(mutex_);
        if (const auto it = close_handlers_.find(label); it != close_handlers_.end()) {
            // Logged in this branch alone, because remove_window() makes its own entry on the
            // other path; logging before the branch would count one close twice.
            if (auto error = enter("close_window", label)) return Unexpected(std::move(*error));
            handler = it->second;
        }
    }
    if (handler) {
        // Runs unlocked, so the handler can hide or destroy the window through this same host.
        handler();
        return {};
    }
    return remove_window("close_window", label);
}

// Unlike close_window, this reports nothing: an injected failure is ignored and an unknown label
// without a handler is a no-op.
void FakeHost::request_close(std::string_view label) {
    std::function<void()> handler;
    {
        std::lock_guard lock(mutex_);
        enter("request_close", label);
        if (const auto it = close_handlers_.find(label); it != close_handlers_.end()) {
            handler = it->second;
        } else {
            windows_.erase(std::string(label));
        }
    }
    if (handler) handler();
}

// An empty function removes the handler, after which a close takes the window away directly again.
void FakeHost::set_close_handler(std::string_view label, std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    enter("set_close_handler", label);
    if (handler) {
        close_handlers_.insert_or_assign(std::string(label), std::move(handler));
    } else {
        close_handlers_.erase(std::string(label));
    }
}

bool FakeHost::tray_available() {
    std::lock_guard lock(mutex_);
    return tray_available_;
}

void FakeHost::set_tray_available(bool available) {
    std::lock_guard lock(mutex_);
    tray_available_ = available;
}

// When this fails, by injection or for lack of a tray, the earlier menu and handler stay in place.
Status FakeHost::set_tray_menu(const std::vector<TrayMenuItem>& items,
                               std::function<void(std::string_view id)> on_item) {
    std::lock_guard lock(mutex_);
    if (auto error = enter("set_tray_menu", "")) return Unexpected(std::move(*error));
    if (!tray_available_) return Unexpected(std::string("no tray on this desktop"));
    tray_menu_ = items;
    tray_handler_ = std::move(on_item);
    return {};
}

std::vector<TrayMenuItem> FakeHost::tray_menu() const {
    std::lock_guard lock(mutex_);
    return tray_menu_;
}

// The id goes to the handler as given, without a check against the current menu. Before a menu has
// been set there is no handler and the click does nothing.
void FakeHost::click_tray_item(std::string_view id) {
    std::function<void(std::string_view)> handler;
    {
        std::lock_guard lock(mutex_);
        handler = tray_handler_;
    }
    if (handler) handler(id);
}

// The task has finished by the time this returns, so a caller must not hold a lock that the task
// needs.
void FakeHost::post(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        enter("post", "");
    }
    task();
}

Status FakeHost::destroy_window(std::string_view label) {
    return remove_window("destroy_window", label);
}

Expected<bool, std::string> FakeHost::always_on_top(std::string_view label) {
    std::lock_guard lock(mutex_);
    if (auto error = enter("always_on_top", label)) return Unexpected(std::move(*error));
    const auto it = windows_.find(label);
    if (it == windows_.end()) return Unexpected("no window with label " + std::string(label));
    return it->second.always_on_top;
}

Status FakeHost::set_always_on_top(std::string_view label, bool on) {
    return on_window("set_always_on_top", label, [on](Window& w) { w.always_on_top = on; });
}

// A geometry set by a test wins over the window's spec, even when the set value is none, which
// lets a test imitate a window whose geometry can't be read. It also answers for a label that has
// no window. Otherwise the answer comes from the spec: with no position and a size of 800 by 600
// it is the default WindowPosition with 800 and 600.
std::optional<Rect> FakeHost::outer_geometry(std::string_view label) {
    std::lock_guard lock(mutex_);
    enter("outer_geometry", label);
    if (const auto set = geometry_.find(label); set != geometry_.end()) return set->second.first;
    const auto it = windows_.find(label);
    if (it == windows_.end()) return std::nullopt;
    const auto& s = it->second.spec;
    const auto pos = s.position.value_or(WindowPosition{});
    return Rect{pos.x, pos.y, s.width, s.height};
}

// Without a set geometry every label, known or not, gets a 1920 by 1080 monitor at the origin.
std::optional<Rect> FakeHost::monitor_rect(std::string_view label) {
    std::lock_guard lock(mutex_);
    enter("monitor_rect", label);
    if (const auto set = geometry_.find(label); set != geometry_.end()) return set->second.second;
    return Rect{0, 0, 1920, 1080};
}

// Stores both values together, so passing none for one of them makes that query answer none
// instead of falling back to its default.
void FakeHost::set_geometry(std::string_view label, std::optional<Rect> outer,
                            std::optional<Rect> monitor) {
    std::lock_guard lock(mutex_);
    geometry_.insert_or_assign(std::string(label), std::make_pair(outer, monitor));
}

std::optional<bool> FakeHost::window_visible(std::string_view label) {
    std::lock_guard lock(mutex_);
    const auto it = windows_.find(label);
    if (it == windows_.end()) return std::nullopt;
    return it->second.visible;
}

// The call log gets the event name alone; the payload is found in events(), in order of emission.
void FakeHost::emit(std::string_view event, std::string payload_json) {
    std::lock_guard lock(mutex_);
    enter("emit", event);
    events_.push_back({std::string(event), std::move(payload_json)});
}

// Only records the code, so the test process goes on; a later call overwrites an earlier code.
void FakeHost::exit(int code) {
    std::lock_guard lock(mutex_);
    enter("exit", std::to_string(code));
    exit_code_ = code;
}

void FakeHost::on_flush(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    flush_hook_ = std::move(hook);
}

// The time limit is not used. The hook is copied, not taken, so it runs on each flush, and it has
// returned before `then` starts.
void FakeHost::flush_pages(std::chrono::milliseconds, std::function<void()> then) {
    std::function<void()> hook;
    {
        std::lock_guard lock(mutex_);
        enter("flush_pages", "");
        hook = flush_hook_;
    }
    if (hook) hook();
    then();
}

void FakeHost::restart() {
    std::lock_guard lock(mutex_);
    enter("restart", "");
    ++restarts_;
}

Expected<std::filesystem::path, std::string> FakeHost::data_dir() {
    std::lock_guard lock(mutex_);
    if (auto error = enter("data_dir", "")) return Unexpected(std::move(*error));
    return data_dir_;
}

Expected<std::filesystem::path, std::string> FakeHost::crash_dir() {
    std::lock_guard lock(mutex_);
    if (auto error = enter("crash_dir", "")) return Unexpected(std::move(*error));
    return crash_dir_;
}

// `done` is called once on success and on failure alike, before this returns and with the lock
// released.
void FakeHost::open_folder(const std::filesystem::path& path, std::function<void(Status)> done) {
    // A default Status means success, so only an injected error has to be stored.
    Status outcome;
    {
        std::lock_guard lock(mutex_);
        if (auto error = enter("open_folder", path.string()))
            outcome = Unexpected(std::move(*error));
    }
    done(std::move(outcome));
}

Status FakeHost::open_url(std::string_view url) {
    std::lock_guard lock(mutex_);
    if (auto error = enter("open_url", url)) return Unexpected(std::move(*error));
    return {};
}

void FakeHost::notify(std::string_view title, std::string_view body) {
    std::lock_guard lock(mutex_);
    enter("notify", std::string(title) + ": " + std::string(body));
}

OsInfo FakeHost::os_info() {
    std::lock_guard lock(mutex_);
    enter("os_info", "");
    return {"linux", "test", "x86_64"};
}

// The lock covers the log entry and is released before the hand-over, so the task is free to use
// this host from the runtime.
void FakeHost::spawn(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        enter("spawn", "");
    }
    shared_runtime().spawn(std::move(task));
}

void FakeHost::spawn_after(std::chrono::milliseconds delay, std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        // The delay is logged in milliseconds, so a delay of two seconds reads "spawn_after 2000".
        enter("spawn_after", std::to_string(delay.count()));
    }
    shared_runtime().spawn_after(delay, std::move(task));
}

}  // namespace orvix::host
