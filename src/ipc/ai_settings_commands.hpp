#pragma once
// The bodies of the assistant's settings and health commands, and of settings_get, the one call
// that gathers what the settings screen shows.

#include "ipc/dispatcher.hpp"

namespace orvix::ipc {

// Registers settings_get, ai_health, ai_settings_get, ai_set_endpoint and ai_set_model.
void add_ai_settings_commands(Dispatcher& dispatcher);

}  // namespace orvix::ipc
