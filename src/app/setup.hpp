#pragma once
// The setup hook: builds the application state once, before any page command is answered, and
// hands it to the dispatcher.

#include <memory>
#include <string>

#include "core/expected.hpp"
#include "host/host.hpp"
#include "ipc/dispatcher.hpp"
#include "state/app_state.hpp"

namespace orvix {

struct ShellOptions {
    // Complete due timers natively while the main window is hidden (the running program does;
    // tests that wait for the runtime to go idle do not).
    bool tick_while_hidden = false;
};

// Builds the state with init_state and registers it; lets the calls that waited run; gives the
// tray its menu (a failure is logged and start-up goes on) and makes closing the main window hide
// it (or quit, when there is no tray to bring it back); starts the embedding backfill in the
// background. On failure, the state error's display text (start-up ends with it).
Expected<std::shared_ptr<AppState>, std::string> setup_app(host::Host& host,
                                                           ipc::Dispatcher& dispatcher,
                                                           InitOptions options = {},
                                                           ShellOptions shell = {});

}  // namespace orvix
