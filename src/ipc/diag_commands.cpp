/*
 * Binds the crash-file commands to the diag functions, asking for the crash directory anew on each
 * call; no state key is taken, so they work without a registered state.
 */
#include "ipc/diag_commands.hpp"

#include "diag/crash.hpp"
#include "ipc/args.hpp"

namespace orvix::ipc {

void add_diag_commands(Dispatcher& dispatcher) {
    dispatcher.add("diag_list_crashes", [] { return diag::list_crashes(diag::crash_dir()); });
    dispatcher.add(
        "diag_read_crash",
        [](CrashReadArgs args) { return diag::read_crash(diag::crash_dir(), args.name); },
        args_key<CrashReadArgs>());
    dispatcher.add("diag_clear_crashes", [] { return diag::clear_crashes(diag::crash_dir()); });
}

}  // namespace orvix::ipc
