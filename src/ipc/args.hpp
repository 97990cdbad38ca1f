#pragma once
// The argument records of the commands that take one structured argument, sent by the page under
// the invoke key `args`, and their decoding.
//
// Decoding checks only the shape of the value and the JSON type of each field; rules on content
// (non-empty texts, positive durations, day formats, defaults) belong to the command bodies. A
// record is read from an array, whose elements are its fields in declaration order, or from an
// object, whose members are matched to fields by exact key. Both flags default to false; every
// other field that is not optional is required. All records go through one decoder driven by a
// table of field descriptors per record (args.cpp).

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.hpp"
#include "core/json.hpp"
#include "core/records.hpp"

namespace orvix {

struct SaveNoteArgs {
    std::optional<std::string> id;
    std::string title;
    std::string body;
    std::optional<std::string> workspace_id;
    bool operator==(const SaveNoteArgs&) const = default;
};

struct SemanticSearchArgs {
    std::string query;
    std::optional<std::int64_t> limit;
    bool operator==(const SemanticSearchArgs&) const = default;
};

struct CreateWorkspaceArgs {
    std::string name;
    std::optional<std::string> color;
    bool operator==(const CreateWorkspaceArgs&) const = default;
};

struct CreateTaskArgs {
    std::string title;
    std::optional<std::string> workspace_id;
    bool operator==(const CreateTaskArgs&) const = default;
};

struct RenameTaskArgs {
    std::string id;
    std::string title;
    bool operator==(const RenameTaskArgs&) const = default;
};

struct CreateTimerArgs {
    std::string name;
    std::int64_t duration_ms = 0;
    std::optional<std::string> color;
    std::optional<std::string> workspace_id;
    std::optional<std::string> task_id;
    bool operator==(const CreateTimerArgs&) const = default;
};

struct SetTaskPriorityArgs {
    std::string id;
    TaskPriority priority = TaskPriority::Med;
    bool operator==(const SetTaskPriorityArgs&) const = default;
};

struct SetTaskDueArgs {
    std::string id;
    std::optional<std::int64_t> due_ms;
    bool operator==(const SetTaskDueArgs&) const = default;
};

struct ReorderTasksArgs {
    std::vector<std::string> ordered_ids;
    std::optional<std::string> workspace_id;
    bool operator==(const ReorderTasksArgs&) const = default;
};

struct AmbientArgs {
    std::optional<AmbientKind> kind;
    bool operator==(const AmbientArgs&) const = default;
};

struct AskArgs {
    std::string request_id;
    std::string prompt;
    bool include_context = false;
    bool operator==(const AskArgs&) const = default;
};

struct TimerPresetsArgs {
    std::vector<std::uint32_t> presets_min;
    bool operator==(const TimerPresetsArgs&) const = default;
};

struct CrashReadArgs {
    std::string name;
    bool operator==(const CrashReadArgs&) const = default;
};

struct CreateHabitArgs {
    std::string name;
    std::string kind;  // mapped to a HabitKind by the command body
    std::optional<double> target;
    std::optional<std::string> unit;
    std::optional<std::string> color;
    std::optional<std::string> workspace_id;
    bool operator==(const CreateHabitArgs&) const = default;
};

struct UpdateHabitArgs {
    std::string id;
    std::optional<std::string> name;
    std::optional<std::string> color;
    std::optional<double> target;
    std::optional<std::string> unit;
    bool operator==(const UpdateHabitArgs&) const = default;
};

struct LogHabitArgs {
    std::string habit_id;
    std::string day;
    double value = 0.0;
    bool skipped = false;
    bool operator==(const LogHabitArgs&) const = default;
};

struct ClearHabitArgs {
    std::string habit_id;
    std::string day;
    bool operator==(const ClearHabitArgs&) const = default;
};

struct EntriesRangeArgs {
    std::string habit_id;
    std::string from_day;
    std::string to_day;
    bool operator==(const EntriesRangeArgs&) const = default;
};

struct StatsArgs {
    std::string habit_id;
    std::string today;
    bool operator==(const StatsArgs&) const = default;
};

template <class R>
concept ArgsRecord = std::same_as<R, SaveNoteArgs> || std::same_as<R, SemanticSearchArgs> ||
    std::same_as<R, CreateWorkspaceArgs> || std::same_as<R, CreateTaskArgs> ||
    std::same_as<R, RenameTaskArgs> || std::same_as<R, CreateTimerArgs> ||
    std::same_as<R, SetTaskPriorityArgs> || std::same_as<R, SetTaskDueArgs> ||
    std::same_as<R, ReorderTasksArgs> || std::same_as<R, AmbientArgs> || std::same_as<R, AskArgs> ||
    std::same_as<R, TimerPresetsArgs> || std::same_as<R, CrashReadArgs> ||
    std::same_as<R, CreateHabitArgs> || std::same_as<R, UpdateHabitArgs> ||
    std::same_as<R, LogHabitArgs> || std::same_as<R, ClearHabitArgs> ||
    std::same_as<R, EntriesRangeArgs> || std::same_as<R, StatsArgs>;

// Decodes the value found under `args`. The error is the first failure met, as the message the
// dispatcher wraps into its invalid-arguments reply ("missing field `name`", "invalid length 1,
// expected struct CreateTimerArgs with 5 elements", ...); no part of the record survives it.
template <ArgsRecord R>
Expected<R, std::string> decode_args(const Json& value);

// One member of an object: its key and its value, which must outlive the call.
struct ArgsMember {
    std::string_view key;
    const Json* value = nullptr;
};

// The object form over a list of members, walked in the order given (a parsed object presents
// its members in ascending byte order of their keys, and decode_args walks them so). Unlike a
// parsed object the list may repeat a key, which fails with "duplicate field `{}`".
template <ArgsRecord R>
Expected<R, std::string> decode_args_members(std::span<const ArgsMember> members);

}  // namespace orvix
