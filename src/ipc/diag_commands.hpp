#pragma once
// The commands through which the pages list, read and clear the crash files.

#include "ipc/dispatcher.hpp"

namespace orvix::ipc {

// Registers diag_list_crashes, diag_read_crash and diag_clear_crashes over diag::crash_dir().
void add_diag_commands(Dispatcher& dispatcher);

}  // namespace orvix::ipc
