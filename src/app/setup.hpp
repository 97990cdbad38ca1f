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

// Builds the state with init_state and registers it; then lets the calls that waited run and
// starts the embedding backfill in the background. On failure, the state error's display text
// (start-up ends with it).
Expected<std::shared_ptr<AppState>, std::string> setup_app(host::Host& host,
                                                           ipc::Dispatcher& dispatcher,
                                                           InitOptions options = {});

}  // namespace orvix
