/*
 * Fills one dispatcher with the command groups of the ipc modules and the window commands, so that
 * a new group needs just one more call here.
 */
#include "app/commands.hpp"

#include "app/windows.hpp"
#include "ipc/ai_ask.hpp"
#include "ipc/ai_settings_commands.hpp"
#include "ipc/audio_focus_commands.hpp"
#include "ipc/data_reset.hpp"
#include "ipc/diag_commands.hpp"
#include "ipc/history_window_commands.hpp"
#include "ipc/note_embeddings.hpp"
#include "ipc/timer_habit_commands.hpp"
#include "ipc/workspace_note_task_commands.hpp"

namespace orvix {

// run() calls this once the dispatcher is built and before host.attach() receives it, so the host
// gets a dispatcher that already has its commands.
void add_all_commands(ipc::Dispatcher& dispatcher) {
    ipc::add_dispatch_commands(dispatcher);
    ipc::add_workspace_note_task_commands(dispatcher);
    ipc::add_timer_habit_commands(dispatcher);
    ipc::add_semantic_search_command(dispatcher);
    ipc::add_history_window_commands(dispatcher);
    ipc::add_audio_focus_commands(dispatcher);
    ipc::add_ai_settings_commands(dispatcher);
    ipc::add_ai_ask_commands(dispatcher);
    ipc::add_data_reset_command(dispatcher);
    add_window_commands(dispatcher);
    ipc::add_diag_commands(dispatcher);
}

}  // namespace orvix
