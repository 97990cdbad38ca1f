/*
 * Gives the tray its menu and routes each chosen item by its id. Showing the main window and
 * quitting run directly in the menu callback, while widgets open in a spawned task whose failure
 * is only logged.
 */
#include "app/tray.hpp"

#include "app/windows.hpp"
#include "core/log.hpp"

namespace orvix {

namespace {

constexpr std::string_view kTarget = "orvix_lib";

// Opens a widget in the background; a failure is only logged.
void open_in_background(host::Host& host, StoreResult<void> (*open)(host::Host&),
                        std::string_view warning) {
    // The task keeps a view of the warning, not a copy, so callers must pass text that outlives
    // it, as string literals do.
    host.spawn([&host, open, warning] {
        if (auto opened = open(host); !opened) {
            log::warn(kTarget, warning, {{"err", opened.error().display()}});
        }
    });
}

}  // namespace

host::Status build_tray_menu(host::Host& host) {
    const std::vector<host::TrayMenuItem> items = {
        {"tray_show", "Show Orvix"},
        {"tray_new_timer", "New Timer"},
        {"tray_new_tasks", "New Tasks"},
        {"tray_new_habits", "New Habits"},
        {"", ""},
        {"tray_quit", "Quit Orvix"},
    };
    return host.set_tray_menu(items, [&host](std::string_view id) { on_tray_menu_item(host, id); });
}

// The ids must match those in build_tray_menu: an item whose id has no branch here does nothing
// when chosen.
void on_tray_menu_item(host::Host& host, std::string_view id) {
    if (id == "tray_show") {
        show_main_window(host);
    } else if (id == "tray_quit") {
        host.exit(0);
    } else if (id == "tray_new_timer") {
        open_in_background(host, &open_timer_widget_window, "tray: open timer widget failed");
    } else if (id == "tray_new_tasks") {
        open_in_background(host, &open_tasks_widget_window, "tray: open tasks widget failed");
    } else if (id == "tray_new_habits") {
        open_in_background(host, &open_habits_widget_window, "tray: open habits widget failed");
    }
}

}  // namespace orvix
