#pragma once
// The records handed to the pages, read from the event log or sent to the model server, with
// their enums and JSON forms. Every record is written with its keys in a fixed order and every key
// present; absent optionals are null.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.hpp"
#include "core/json.hpp"
#include "core/json_view.hpp"
#include "core/json_writer.hpp"

namespace orvix {

// ---- enums ---------------------------------------------------------------------------------

enum class TaskStatus : std::uint8_t { Todo, Done };
enum class TaskPriority : std::uint8_t { High, Med, Low };
enum class TimerStatus : std::uint8_t { Idle, Running, Paused, Completed, Cancelled };
enum class HabitKind : std::uint8_t { Bool, Count, Amount };
enum class CompletionSound : std::uint8_t { Classic, Chime, Bell, Beep, Soft };
enum class AmbientKind : std::uint8_t { White, Pink, Brown };

std::string_view name_of(TaskStatus v);
std::string_view name_of(TaskPriority v);
std::string_view name_of(TimerStatus v);
std::string_view name_of(HabitKind v);
std::string_view name_of(CompletionSound v);
std::string_view name_of(AmbientKind v);

// Exact, case-sensitive lookups by variant name.
std::optional<TaskPriority> task_priority_from_name(std::string_view name);
std::optional<CompletionSound> completion_sound_from_name(std::string_view name);
std::optional<AmbientKind> ambient_kind_from_name(std::string_view name);

// How a JSON value is named inside a decoding message: null, boolean `true`, integer `3`,
// floating point `1.5`, string "x", sequence, map.
std::string describe_json_value(const Json& value);

// Reading an enum from a page argument: a string naming a variant, or an object whose only member
// has a variant's name as key and null as value. The error is the message the page receives.
Expected<TaskPriority, std::string> read_task_priority(const Json& value);
Expected<CompletionSound, std::string> read_completion_sound(const Json& value);
// JSON null reads as none.
Expected<std::optional<AmbientKind>, std::string> read_ambient_kind(const Json& value);

// ---- records -------------------------------------------------------------------------------

struct Workspace {
    std::string id;
    std::string name;
    std::string color;
    std::int64_t created_ms = 0;
};

struct Task {
    std::string id;
    std::optional<std::string> workspace_id;
    std::string title;
    TaskStatus status = TaskStatus::Todo;
    std::int64_t created_ms = 0;
    std::optional<std::int64_t> completed_ms;
    TaskPriority priority = TaskPriority::Med;
    std::optional<std::int64_t> due_ms;
};

struct Note {
    std::string id;
    std::string workspace_id;  // "" when the note has none
    std::string title;
    std::string body;
    std::int64_t updated_ms = 0;
};

struct NoteSummary {
    std::string id;
    std::optional<std::string> workspace_id;
    std::string title;
    std::int64_t updated_ms = 0;
};

struct SearchHit {
    std::string id;
    std::string workspace_id;  // "" when the note has none
    std::string title;
    std::string snippet;
    double rank = 0.0;
};

struct SemanticHit {
    std::string id;
    std::string title;
    std::optional<std::string> workspace_id;
    float score = 0.0f;
};

struct Timer {
    std::string id;
    std::string name;
    std::string color;
    std::int64_t duration_ms = 0;
    TimerStatus status = TimerStatus::Idle;
    std::optional<std::int64_t> started_at_ms;
    std::int64_t paused_total_ms = 0;
    std::optional<std::int64_t> paused_at_ms;
    std::optional<std::string> workspace_id;
    std::optional<std::string> parent_id;
    std::optional<std::string> group_id;
    std::optional<std::string> task_id;
    std::int64_t remaining_ms = 0;
};

struct TickResult {
    std::vector<std::string> completed;
    std::vector<Timer> timers;
};

struct Habit {
    std::string id;
    std::optional<std::string> workspace_id;
    std::string name;
    HabitKind kind = HabitKind::Bool;
    std::optional<double> target;
    std::optional<std::string> unit;
    std::string color;
    std::int64_t created_ms = 0;
    bool archived = false;
};

struct HabitEntry {
    std::string habit_id;
    std::string day;
    double value = 0.0;
    bool skipped = false;
    std::int64_t updated_ms = 0;
};

struct HabitStats {
    std::string habit_id;
    std::uint32_t current_streak = 0;
    std::uint32_t best_streak = 0;
    double completion_30d = 0.0;
    double completion_all = 0.0;
    std::uint32_t total_completions = 0;
    std::array<double, 7> weekday_rate{};
    std::vector<double> sparkline_30d;
};

struct DayStat {
    std::string date;
    std::int64_t start_ms = 0;
    std::int64_t completed_timers = 0;
    std::int64_t completed_tasks = 0;
    std::int64_t focus_ms = 0;
};

// One row of the event log. `payload` is the stored object, or null when its text is not JSON.
struct Event {
    std::int64_t id = 0;
    std::int64_t ts_ms = 0;
    std::string kind;
    Json payload;
};

// An event as the replay at start reads it: the same fields, referring to the row being read.
// Valid only during the call that receives it.
struct EventView {
    std::int64_t id = 0;
    std::int64_t ts_ms = 0;
    std::string_view kind;
    JsonView payload;
};

struct RuntimeInfo {
    std::string version;
    std::string data_dir;
    std::int64_t event_count = 0;
};

struct CrashEntry {
    std::string name;
    std::int64_t ts_ms = 0;
    std::uint64_t size_bytes = 0;
    std::string snippet;
};

struct AiSettings {
    std::string endpoint;
    std::string model;
};

struct AiHealth {
    bool available = false;
    std::string endpoint;
    std::string model;
    std::vector<std::string> installed_models;
    std::optional<std::string> error;
};

struct SettingsView {
    std::string ai_endpoint;
    std::string ai_model;
    std::vector<std::string> installed_models;
    std::vector<std::uint32_t> timer_presets_min;
    float audio_volume = 0.0f;
    bool audio_muted = false;
    std::optional<bool> focus_dnd;
    bool focus_dnd_supported = false;
};

struct AskResult {
    std::string request_id;
    std::string text;
};

struct AiChunk {
    std::string request_id;
    std::string delta;
};

struct AiDone {
    std::string request_id;
    std::string text;
    bool cancelled = false;
    std::string model;
};

struct AiExchange {
    std::string id;
    std::int64_t ts_ms = 0;
    std::string prompt;
    std::string response;
    std::string model;
};

struct ChatMessage {
    std::string role;
    std::string content;
};

struct AudioState {
    float volume = 0.55f;
    bool muted = false;
    bool available = true;
    std::optional<AmbientKind> ambient;
    float ambient_volume = 0.25f;
    CompletionSound sound = CompletionSound::Classic;
};

struct FocusState {
    std::optional<bool> dnd;
    bool supported = false;
};

// ---- JSON forms ----------------------------------------------------------------------------

void write_json(JsonWriter& w, const Workspace& r);
void write_json(JsonWriter& w, const Task& r);
void write_json(JsonWriter& w, const Note& r);
void write_json(JsonWriter& w, const NoteSummary& r);
void write_json(JsonWriter& w, const SearchHit& r);
void write_json(JsonWriter& w, const SemanticHit& r);
void write_json(JsonWriter& w, const Timer& r);
void write_json(JsonWriter& w, const TickResult& r);
void write_json(JsonWriter& w, const Habit& r);
void write_json(JsonWriter& w, const HabitEntry& r);
void write_json(JsonWriter& w, const HabitStats& r);
void write_json(JsonWriter& w, const DayStat& r);
void write_json(JsonWriter& w, const Event& r);
void write_json(JsonWriter& w, const RuntimeInfo& r);
void write_json(JsonWriter& w, const CrashEntry& r);
void write_json(JsonWriter& w, const AiSettings& r);
void write_json(JsonWriter& w, const AiHealth& r);
void write_json(JsonWriter& w, const SettingsView& r);
void write_json(JsonWriter& w, const AskResult& r);
void write_json(JsonWriter& w, const AiChunk& r);
void write_json(JsonWriter& w, const AiDone& r);
void write_json(JsonWriter& w, const AiExchange& r);
void write_json(JsonWriter& w, const AudioState& r);
void write_json(JsonWriter& w, const FocusState& r);
// A chat message goes into a request body as a JSON value, so its keys come out sorted.
Json to_json_value(const ChatMessage& r);

template <class T>
void write_json(JsonWriter& w, const std::vector<T>& list) {
    w.begin_array();
    for (const auto& item : list)
        write_json(w, item);
    w.end_array();
}

template <class T>
void write_json(JsonWriter& w, const std::optional<T>& value) {
    if (value)
        write_json(w, *value);
    else
        w.null();
}

template <class T>
std::string to_json(const T& value) {
    std::string out;
    JsonWriter w(out);
    write_json(w, value);
    return out;
}

}  // namespace orvix
