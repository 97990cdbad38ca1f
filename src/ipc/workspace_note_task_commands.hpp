#pragma once
// The bodies of the workspace, note and task commands.
//
// A changing body validates its arguments, appends one event and applies the stored event (its
// row id and ts_ms) to the live projection, so that the next start rebuilds exactly what the
// page saw. note_save and note_delete also write the notes table and the "last_note:{}" setting;
// the row, the setting and the event of one call are written in one transaction, and the
// projection changes only after it has committed.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ipc/dispatcher.hpp"

namespace orvix::ipc {

// The most bytes a note body may hold.
inline constexpr std::size_t kNoteBodyLimit = 2'097'152;
// The most characters (Unicode scalar values) a workspace name keeps.
inline constexpr std::size_t kWorkspaceNameLimit = 80;
// The hits note_search returns when the page gives no limit.
inline constexpr std::int64_t kDefaultSearchLimit = 20;

// Registers workspace_create ... task_set_priority (eighteen commands).
void add_workspace_note_task_commands(Dispatcher& dispatcher);

// The full-text expression note_search runs for a page's query: each white-space separated token
// of the trimmed query, stripped of double quotes, as a quoted prefix phrase ("tok"*), joined by
// single spaces (the engine ANDs them). Empty for a blank query.
std::string note_search_expression(std::string_view query);

// "Untitled YYYY-MM-DD HH:MM" for a time in milliseconds since the epoch, in UTC.
std::string untitled_note_title(std::int64_t ms);

}  // namespace orvix::ipc
