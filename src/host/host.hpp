#pragma once
// The host: everything the command bodies and the shell reach of windows, pages, the process and
// the desktop. The desktop (GTK/WebKitGTK), the loopback web host and the tests' fake implement
// it; nothing above this interface touches a toolkit.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.hpp"

namespace orvix::host {

struct WindowPosition {
    int x = 0;
    int y = 0;
};

struct WindowSpec {
    std::string label;
    std::string url;  // relative to the embedded front end, e.g. "index.html?widget=tasks"
    std::string title;
    int width = 800;
    int height = 600;
    int min_width = 0;
    int min_height = 0;
    bool decorations = true;
    bool focus = true;
    bool always_on_top = false;
    bool visible = true;  // false: created hidden, shown later with show_window
    std::optional<WindowPosition> position;
};

struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

struct OsInfo {
    std::string platform;  // "linux"
    std::string version;
    std::string arch;
};

using Status = Expected<void, std::string>;

// One entry of the tray menu; an empty id makes a separator.
struct TrayMenuItem {
    std::string id;
    std::string text;
};

class Host {
  public:
    virtual ~Host() = default;

    // Windows, by label. Errors are the host's own texts.
    virtual Status create_window(const WindowSpec& spec) = 0;
    virtual bool has_window(std::string_view label) = 0;
    virtual Status show_window(std::string_view label) = 0;
    virtual Status hide_window(std::string_view label) = 0;
    virtual Status unminimize_window(std::string_view label) = 0;
    virtual Status focus_window(std::string_view label) = 0;
    // Asks the window to close (its page and close handlers may intervene).
    virtual Status close_window(std::string_view label) = 0;
    virtual Status destroy_window(std::string_view label) = 0;
    virtual Expected<bool, std::string> always_on_top(std::string_view label) = 0;
    virtual Status set_always_on_top(std::string_view label, bool on) = 0;
    virtual std::optional<Rect> outer_geometry(std::string_view label) = 0;
    virtual std::optional<Rect> monitor_rect(std::string_view label) = 0;
    // Whether the window is shown now; none when the host cannot tell.
    virtual std::optional<bool> window_visible(std::string_view) { return std::nullopt; }

    // A named event with a JSON payload (its text) to every page, the sender's included.
    virtual void emit(std::string_view event, std::string payload_json) = 0;

    // Asks every page to save the edits it still holds (a note being typed, say) and runs `then`
    // once all of them have done so, or when `limit` has passed. The pages' saves arrive as
    // ordinary commands meanwhile, so the caller must not block the thread that delivers them.
    // `then` runs exactly once, on any thread, perhaps before this returns.
    virtual void flush_pages(std::chrono::milliseconds limit, std::function<void()> then) = 0;

    // While a handler is set for a window, a request to close it (its frame's button, the
    // desktop's shortcut, close_window) does not close it: the handler runs instead, on the UI
    // thread. An empty handler restores the plain close.
    virtual void set_close_handler(std::string_view label, std::function<void()> handler) = 0;

    // The tray: the menu of the program's icon, and the handler of its items (called with the
    // item's id, on the UI thread). Fails with the host's text when the desktop shows no tray.
    virtual bool tray_available() = 0;
    virtual Status set_tray_menu(const std::vector<TrayMenuItem>& items,
                                 std::function<void(std::string_view id)> on_item) = 0;

    // Runs `task` on the UI thread, after the calls already queued there.
    virtual void post(std::function<void()> task) = 0;

    // The process. exit() and restart() first ask the pages to save their pending edits (a
    // second at most), then end the event loop; restart() starts the program again.
    virtual void exit(int code) = 0;
    virtual void restart() = 0;
    virtual Expected<std::filesystem::path, std::string> data_dir() = 0;
    virtual Expected<std::filesystem::path, std::string> crash_dir() = 0;

    // The desktop.
    // Opens the folder in the desktop's file manager without waiting on the desktop: `done`
    // gets the outcome, on the UI thread, later or before this returns.
    virtual void open_folder(const std::filesystem::path& path,
                             std::function<void(Status)> done) = 0;
    virtual Status open_url(std::string_view url) = 0;
    virtual void notify(std::string_view title, std::string_view body) = 0;
    virtual OsInfo os_info() = 0;

    // Runs `task` on the shared asynchronous runtime (a pool of worker threads created on first
    // use). Nobody waits for it.
    virtual void spawn(std::function<void()> task) = 0;
    // The same once `delay` has passed.
    virtual void spawn_after(std::chrono::milliseconds delay, std::function<void()> task) = 0;
};

}  // namespace orvix::host
