#pragma once
// The tray icon's menu: show the main window, open the three widgets, quit.

#include "host/host.hpp"

namespace orvix {

// Builds the menu and wires its items; the host's error when the desktop has no tray.
host::Status build_tray_menu(host::Host& host);

// What choosing the item `id` does (ids of other menus are ignored).
void on_tray_menu_item(host::Host& host, std::string_view id);

}  // namespace orvix
