/*
 * Opens the widget and sticky windows, from the tray or from dispatcher commands, and brings the
 * main window forward. Each opening builds a spec and passes it through open_as to
 * ensure_widget_window, which reuses the window with that label or creates one placed relative to
 * the main window. The label is thus what keeps a widget to a single window.
 */
#include "app/windows.hpp"

#include <algorithm>
#include <limits>

#include "host/labels.hpp"

namespace orvix {

namespace {

constexpr std::int64_t kRightInset = 40;
constexpr std::int64_t kTopOffset = 60;

// Saturates instead of wrapping: without a monitor to bound it, a main window near the limit of
// int could push the sum past it.
int to_int(std::int64_t value) {
    return static_cast<int>(std::clamp<std::int64_t>(value, std::numeric_limits<int>::min(),
                                                     std::numeric_limits<int>::max()));
}

// The failure text is a prefix that already ends in a colon and a space; the host's error is
// appended to it as it stands.
StoreResult<void> open_as(host::Host& host, const WidgetWindowSpec& spec,
                          std::string_view failure) {
    if (auto opened = ensure_widget_window(host, spec); !opened) {
        return fail(StoreError::invalid(std::string(failure) + opened.error()));
    }
    return {};
}

}  // namespace

WidgetWindowSpec tasks_widget_spec() {
    return {"tasks-widget", "index.html?widget=tasks", "Orvix Tasks", 320, 460, 260, 300};
}
WidgetWindowSpec timer_widget_spec() {
    return {"timer-widget", "index.html?widget=timer", "Orvix Timer", 280, 160, 220, 130};
}
WidgetWindowSpec habits_widget_spec() {
    return {"habits-widget", "index.html?widget=habits", "Orvix Habits", 320, 420, 260, 280};
}
// The label comes from the note id, so opening the same note again finds its window. The id is
// percent-encoded in the URL so that characters such as & or # cannot cut the query value short.
WidgetWindowSpec sticky_spec(std::string_view note_id) {
    return {host::sticky_window_label(note_id),
            "index.html?sticky=" + host::percent_encode(note_id),
            "Orvix Sticky",
            360,
            420,
            240,
            240};
}

// Places the widget inside the main window's top right corner, then keeps it on the monitor. With
// the main window at (100, 50), 1200 wide, a 320 by 460 widget gets x = 100 + (1200 - 360) = 940
// and y = 110. On a 1024 by 768 monitor at (0, 0), x is then cut to 1024 - 320 = 704 and y stays
// 110.
host::WindowPosition widget_position(const host::Rect& main,
                                     const std::optional<host::Rect>& monitor, int widget_width,
                                     int widget_height) {
    // 64-bit arithmetic: no sum of 32-bit coordinates and sizes can overflow it.
    std::int64_t x =
        std::int64_t{main.x} + (std::int64_t{main.width} - (widget_width + kRightInset));
    std::int64_t y = std::int64_t{main.y} + kTopOffset;
    if (monitor) {
        // Lower bound first, upper bound second: a widget wider than the monitor ends with its
        // right edge on the monitor's.
        x = std::min(std::max(x, std::int64_t{monitor->x}),
                     std::int64_t{monitor->x} + monitor->width - widget_width);
        // The same order applies vertically: on a monitor 400 high at y 0, a widget 460 high gets
        // y = -60, its top edge above the monitor.
        y = std::min(std::max(y, std::int64_t{monitor->y}),
                     std::int64_t{monitor->y} + monitor->height - widget_height);
    }
    return {to_int(x), to_int(y)};
}

namespace {

// Failures of these steps leave the window as it is and are not the caller's to report.
host::Status bring_forward(host::Host& host, std::string_view label) {
    (void)host.unminimize_window(label);
    (void)host.show_window(label);
    (void)host.focus_window(label);
    return {};
}

}  // namespace

host::Status ensure_widget_window(host::Host& host, const WidgetWindowSpec& spec) {
    // An open window keeps its size and place; only the label of the spec matters here.
    if (host.has_window(spec.label)) return bring_forward(host, spec.label);
    host::WindowSpec window;
    window.label = spec.label;
    window.url = spec.url;
    window.title = spec.title;
    window.width = spec.width;
    window.height = spec.height;
    window.min_width = spec.min_width;
    window.min_height = spec.min_height;
    window.decorations = false;
    window.focus = false;
    window.always_on_top = false;
    // Created hidden and shown by a separate call once creation has succeeded.
    window.visible = false;
    // The position stays unset when there is no main window or its geometry cannot be read; the
    // widget is still created.
    if (host.has_window("main")) {
        if (const auto main = host.outer_geometry("main")) {
            window.position =
                widget_position(*main, host.monitor_rect("main"), spec.width, spec.height);
        }
    }
    if (auto created = host.create_window(window); !created) {
        // Another opening of the same window (a double click, the tray) made it between the look
        // above and this creation: that one comes forward.
        if (host.has_window(spec.label)) return bring_forward(host, spec.label);
        return created;
    }
    (void)host.show_window(spec.label);
    return {};
}

StoreResult<void> open_tasks_widget_window(host::Host& host) {
    return open_as(host, tasks_widget_spec(), "open tasks widget: ");
}
StoreResult<void> open_timer_widget_window(host::Host& host) {
    return open_as(host, timer_widget_spec(), "open timer widget: ");
}
StoreResult<void> open_habits_widget_window(host::Host& host) {
    return open_as(host, habits_widget_spec(), "open habits widget: ");
}

// A main window that is gone is not created again, and failures of the three steps are dropped.
void show_main_window(host::Host& host) {
    if (!host.has_window("main")) return;
    (void)host.unminimize_window("main");
    (void)host.show_window("main");
    (void)host.focus_window("main");
}

// The widget commands call the same functions as the tray menu, so both reach the same windows,
// but here a failure is returned as the command's result.
void add_window_commands(ipc::Dispatcher& dispatcher) {
    using HostRef = std::reference_wrapper<host::Host>;
    const ipc::AppKey app;
    dispatcher.add(
        "open_tasks_widget", [](HostRef h) { return open_tasks_widget_window(h); }, app);
    dispatcher.add(
        "open_timer_widget", [](HostRef h) { return open_timer_widget_window(h); }, app);
    dispatcher.add(
        "open_habits_widget", [](HostRef h) { return open_habits_widget_window(h); }, app);
    dispatcher.add(
        "open_sticky",
        [](HostRef h, const std::string& note_id) {
            return open_as(h, sticky_spec(note_id), "open sticky: ");
        },
        app, ipc::TextKey{"noteId"});
}

}  // namespace orvix
