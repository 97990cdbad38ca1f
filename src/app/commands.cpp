#include "app/commands.hpp"

#include "ipc/note_embeddings.hpp"
#include "ipc/timer_habit_commands.hpp"
#include "ipc/workspace_note_task_commands.hpp"

namespace orvix {

void add_all_commands(ipc::Dispatcher& dispatcher) {
    ipc::add_dispatch_commands(dispatcher);
    ipc::add_workspace_note_task_commands(dispatcher);
    ipc::add_timer_habit_commands(dispatcher);
    ipc::add_semantic_search_command(dispatcher);
}

}  // namespace orvix
