/*
 * Fixes at compile time which commands exist, so that registration and dispatch work from one
 * list. A name is looked up with find_command; Dispatcher::check_keys compares the keys given for
 * a body with the entry's text, and Dispatcher::run reads `runs` to choose how the body is
 * executed. An entry alone does not make a command callable: invoke also wants a registered body
 * for it.
 */
#pragma once
// Every command a page can call: its name, where it runs and the keys taken out of its argument
// object, in the order they are taken. "state" is the application state and "app" the
// application handle (neither comes from the page); "window" is the invoking window.

#include <array>
#include <string_view>

namespace orvix::ipc {

// Sync runs the body on the thread that calls invoke, or open for a call that had to wait, and
// that thread is held until the body returns. Task hands the body to the host's spawn, which suits
// work that waits long.
enum class Runs { Sync, Task };

struct CommandSpec {
    std::string_view name;
    Runs runs;
    // Compared as plain text, so spelling, order and the bare comma all count: for "state,id"
    // neither "id,state" nor "state, id" would match, and check_keys would throw.
    std::string_view keys;  // comma-separated, in extraction order
};

// The size has to follow the number of entries: one too many does not compile, while a missing one
// leaves an entry with an empty name at the end, which find_command("") would return.
inline constexpr std::array<CommandSpec, 69> kCommands{{
    {"ping", Runs::Sync, ""},
    {"get_runtime_info", Runs::Sync, "state"},
    {"workspace_create", Runs::Sync, "state,args"},
    {"workspace_list", Runs::Sync, "state"},
    {"workspace_active", Runs::Sync, "state"},
    {"workspace_activate", Runs::Sync, "app,state,id"},
    {"last_note_for_workspace", Runs::Sync, "state,workspaceId"},
    {"note_get", Runs::Sync, "state,id"},
    {"note_save", Runs::Sync, "state,args"},
    {"note_delete", Runs::Sync, "app,state,id"},
    {"note_list", Runs::Sync, "state"},
    {"note_search", Runs::Sync, "state,query,limit"},
    {"note_semantic_search", Runs::Task, "state,args"},
    {"task_create", Runs::Sync, "state,args"},
    {"task_toggle", Runs::Sync, "state,id"},
    {"task_rename", Runs::Sync, "state,args"},
    {"task_delete", Runs::Sync, "state,id"},
    {"task_reorder", Runs::Sync, "state,args"},
    {"task_set_due", Runs::Sync, "state,args"},
    {"task_list", Runs::Sync, "state"},
    {"task_set_priority", Runs::Sync, "state,args"},
    {"timer_create", Runs::Sync, "state,args"},
    {"timer_start", Runs::Sync, "state,id"},
    {"timer_pause", Runs::Sync, "state,id"},
    {"timer_resume", Runs::Sync, "state,id"},
    {"timer_reset", Runs::Sync, "state,id"},
    {"timer_delete", Runs::Sync, "state,id"},
    {"timer_list", Runs::Sync, "state"},
    {"timer_tick", Runs::Sync, "state"},
    {"timer_presets_set", Runs::Sync, "state,args"},
    {"habit_create", Runs::Sync, "state,args"},
    {"habit_update", Runs::Sync, "state,args"},
    {"habit_log", Runs::Sync, "state,args"},
    {"habit_clear", Runs::Sync, "state,args"},
    {"habit_entries", Runs::Sync, "state,args"},
    {"habit_stats", Runs::Sync, "state,args"},
    {"habit_delete", Runs::Sync, "state,id"},
    {"habit_list", Runs::Sync, "state"},
    {"momentum_snapshot", Runs::Sync, "state,days"},
    {"events_recent", Runs::Sync, "state,limit"},
    {"settings_get", Runs::Task, "state"},
    {"ai_ask", Runs::Task, "window,state,args"},
    {"ai_cancel", Runs::Sync, "state,requestId"},
    {"ai_history", Runs::Sync, "state,limit"},
    {"ai_health", Runs::Task, "state"},
    {"ai_settings_get", Runs::Sync, "state"},
    {"ai_set_endpoint", Runs::Sync, "state,endpoint"},
    {"ai_set_model", Runs::Sync, "state,model"},
    {"focus_state", Runs::Sync, ""},
    {"focus_set_dnd", Runs::Sync, "state,enabled"},
    {"ambient_set", Runs::Sync, "state,args"},
    {"ambient_set_volume", Runs::Sync, "state,volume"},
    {"audio_state", Runs::Sync, "state"},
    {"audio_set_volume", Runs::Sync, "state,volume"},
    {"audio_set_muted", Runs::Sync, "state,muted"},
    {"audio_set_sound", Runs::Sync, "state,sound"},
    {"audio_test", Runs::Sync, "state"},
    {"diag_list_crashes", Runs::Sync, ""},
    {"diag_read_crash", Runs::Sync, "args"},
    {"diag_clear_crashes", Runs::Sync, ""},
    {"reset_all_data", Runs::Sync, "state,app"},
    {"reveal_data_dir", Runs::Sync, "state"},
    {"window_close", Runs::Sync, "app,label"},
    {"window_hide", Runs::Sync, "app,label"},
    {"window_set_always_on_top", Runs::Sync, "app,label,on"},
    {"open_tasks_widget", Runs::Task, "app"},
    {"open_habits_widget", Runs::Task, "app"},
    {"open_timer_widget", Runs::Task, "app"},
    {"open_sticky", Runs::Task, "app,noteId"},
}};

// The command of this exact name (case counts, nothing trimmed), or null.
const CommandSpec* find_command(std::string_view name);

}  // namespace orvix::ipc
