#pragma once
// The widget and sticky-note windows: their specs, bringing an open one forward or opening it at
// the top right of the main window, and the four commands that open them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "host/host.hpp"
#include "host/labels.hpp"
#include "ipc/dispatcher.hpp"
#include "store/error.hpp"

namespace orvix {

struct WidgetWindowSpec {
    std::string label;
    std::string url;
    std::string title;
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
};

WidgetWindowSpec tasks_widget_spec();
WidgetWindowSpec timer_widget_spec();
WidgetWindowSpec habits_widget_spec();
WidgetWindowSpec sticky_spec(std::string_view note_id);

// The sticky spec's label is host::sticky_window_label of the id; its address carries the id
// percent-encoded (host/labels.hpp).
using host::percent_encode;

// Where a new widget goes: its right edge 40 pixels inside the main window's, 60 pixels below
// its top, moved onto the main window's monitor when one is known.
host::WindowPosition widget_position(const host::Rect& main,
                                     const std::optional<host::Rect>& monitor, int widget_width,
                                     int widget_height);

// Brings the window of that label forward (unminimized, shown, focused), or opens it hidden,
// placed, and then shows it without taking the focus. Fails only when a new window cannot be
// made; the host's text.
host::Status ensure_widget_window(host::Host& host, const WidgetWindowSpec& spec);

StoreResult<void> open_tasks_widget_window(host::Host& host);
StoreResult<void> open_timer_widget_window(host::Host& host);
StoreResult<void> open_habits_widget_window(host::Host& host);

// Unminimizes, shows and focuses the main window, ignoring each step's failure.
void show_main_window(host::Host& host);

// Registers open_tasks_widget, open_timer_widget, open_habits_widget and open_sticky.
void add_window_commands(ipc::Dispatcher& dispatcher);

}  // namespace orvix
