#pragma once
// The bodies of the commands that read the whole log (momentum statistics, the assistant history,
// runtime information), the newest events, and the window and data-folder commands.

#include "ipc/dispatcher.hpp"

namespace orvix::ipc {

// Registers momentum_snapshot, events_recent, ai_history, get_runtime_info, reveal_data_dir,
// window_close, window_hide and window_set_always_on_top.
void add_history_window_commands(Dispatcher& dispatcher);

}  // namespace orvix::ipc
