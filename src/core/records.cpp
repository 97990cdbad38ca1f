/*
 * Turns records and their enums into JSON and reads some of those enums back from it. Name tables
 * at the top tie enum values to their texts: the writers go from value to text through name_of,
 * the readers from text to value by searching the same table, so both directions agree. A reader
 * returns either the value or an error text, in which describe_json_value words input of the wrong
 * type. The write_json overloads here each emit one complete object into the caller's JsonWriter
 * and compute nothing, so a record must be filled in beforehand.
 */
#include "core/records.hpp"

#include <charconv>

#include "core/text.hpp"

namespace orvix {

namespace {

// A name's position is its enum's numeric value: name_of indexes these tables with the value, and
// index_of's result is cast back to the enum. Reordering or inserting a name here without the same
// change to the enum would silently give values other names.
constexpr std::array<std::string_view, 2> kTaskStatus{"todo", "done"};
constexpr std::array<std::string_view, 3> kTaskPriority{"high", "med", "low"};
constexpr std::array<std::string_view, 5> kTimerStatus{"idle", "running", "paused", "completed",
                                                       "cancelled"};
constexpr std::array<std::string_view, 3> kHabitKind{"bool", "count", "amount"};
constexpr std::array<std::string_view, 5> kCompletionSound{"classic", "chime", "bell", "beep",
                                                           "soft"};
constexpr std::array<std::string_view, 3> kAmbientKind{"white", "pink", "brown"};

// Compares whole names exactly, case included, from the front: `low` in kTaskPriority gives 2 and
// `Low` gives nothing. The result fits a byte because the tables are far shorter than 256 names.
template <std::size_t N>
std::optional<std::uint8_t> index_of(const std::array<std::string_view, N>& names,
                                     std::string_view name) {
    for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == name) return static_cast<std::uint8_t>(i);
    }
    return std::nullopt;
}

template <std::size_t N>
std::string one_of(const std::array<std::string_view, N>& names) {
    std::string out = "one of ";
    for (std::size_t i = 0; i < N; ++i) {
        if (i) out += ", ";
        out += '`';
        out += names[i];
        out += '`';
    }
    return out;
}

// The two accepted forms of an enum argument; see read_task_priority.
template <class E, std::size_t N>
Expected<E, std::string> read_enum(const Json& value,
                                   const std::array<std::string_view, N>& names) {
    // Shared by both accepted forms, so a bad name gets the same message either way: `urgent` as a
    // priority yields "unknown variant `urgent`, expected one of `high`, `med`, `low`".
    const auto lookup = [&](std::string_view name) -> Expected<E, std::string> {
        if (const auto i = index_of(names, name)) return static_cast<E>(*i);
        return Unexpected(std::string("unknown variant `") + std::string(name) + "`, expected " +
                          one_of(names));
    };
    if (value.is_string()) return lookup(value.get_ref<const Json::string_t&>());
    if (value.is_object()) {
        const auto& obj = value.get_ref<const Json::object_t&>();
        // An empty object and one with several keys are both refused here, so obj.begin() below
        // has exactly one entry to read.
        if (obj.size() != 1) {
            return Unexpected(std::string("invalid value: map, expected map with a single key"));
        }
        const auto& [key, inner] = *obj.begin();
        auto variant = lookup(key);
        if (!variant) return variant;
        // The object form carries no data, so only null may stand beside the name: {"high": null}
        // reads like "high", while {"high": 1} fails with "invalid type: integer `1`, expected
        // unit".
        if (!inner.is_null()) {
            return Unexpected("invalid type: " + describe_json_value(inner) + ", expected unit");
        }
        return variant;
    }
    return Unexpected("invalid type: " + describe_json_value(value) + ", expected string or map");
}

}  // namespace

// The name_of overloads index without a range check, so the value must be one its table has a name
// for; a number cast to the enum elsewhere has to be checked before it gets here. The view
// returned points at a string literal and stays valid for the whole run of the program.
std::string_view name_of(TaskStatus v) {
    return kTaskStatus[static_cast<std::size_t>(v)];
}
std::string_view name_of(TaskPriority v) {
    return kTaskPriority[static_cast<std::size_t>(v)];
}
std::string_view name_of(TimerStatus v) {
    return kTimerStatus[static_cast<std::size_t>(v)];
}
std::string_view name_of(HabitKind v) {
    return kHabitKind[static_cast<std::size_t>(v)];
}
std::string_view name_of(CompletionSound v) {
    return kCompletionSound[static_cast<std::size_t>(v)];
}
std::string_view name_of(AmbientKind v) {
    return kAmbientKind[static_cast<std::size_t>(v)];
}

std::optional<TaskPriority> task_priority_from_name(std::string_view name) {
    if (const auto i = index_of(kTaskPriority, name)) return static_cast<TaskPriority>(*i);
    return std::nullopt;
}

std::optional<CompletionSound> completion_sound_from_name(std::string_view name) {
    if (const auto i = index_of(kCompletionSound, name)) return static_cast<CompletionSound>(*i);
    return std::nullopt;
}

std::optional<AmbientKind> ambient_kind_from_name(std::string_view name) {
    if (const auto i = index_of(kAmbientKind, name)) return static_cast<AmbientKind>(*i);
    return std::nullopt;
}

// Words a value for the error texts of read_enum. Scalars show their kind and content, as in
// integer `5` or boolean `true`; arrays and objects are named by kind alone, so a large argument
// does not swell the message.
std::string describe_json_value(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded:
            return "null";
        case Json::value_t::boolean:
            return value.get<bool>() ? "boolean `true`" : "boolean `false`";
        case Json::value_t::number_integer:
            return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
        // Signed and unsigned integers are kept apart so that a value above the signed 64-bit
        // range, such as 18446744073709551615, is printed as itself and not as a negative number.
        case Json::value_t::number_unsigned:
            return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
        case Json::value_t::number_float: {
            std::string out = "floating point `";
            append_f64(out, value.get<double>());
            out += '`';
            return out;
        }
        case Json::value_t::string: {
            // Control characters other than the named ones are written as \u{hex}; all of them
            // (C0, DEL and the C1 range U+0080 to U+009F) have at most two hex digits.
            const auto append_escaped = [](std::string& out, char32_t c) {
                static constexpr char hex[] = "0123456789abcdef";
                out += "\\u{";
                if (c >= 0x10) out.push_back(hex[(c >> 4) & 0x0F]);
                out.push_back(hex[c & 0x0F]);
                out += '}';
            };
            const auto& text = value.get_ref<const Json::string_t&>();
            std::string out = "string \"";
            for (std::size_t pos = 0; pos < text.size(); ++pos) {
                const char ch = text[pos];
                const auto c = static_cast<unsigned char>(ch);
                if (c >= 0x80) {
                    // A multi-byte character is kept whole unless it is a C1 control; a stray
                    // byte of a malformed text is kept as it is.
                    const auto decoded = decode_utf8(text, pos);
                    if (!decoded) {
                        out.push_back(ch);
                        continue;
                    }
                    if (decoded->code_point <= 0x9F) {
                        append_escaped(out, decoded->code_point);
                    } else {
                        out.append(text, pos, decoded->length);
                    }
                    // The loop's own ++pos covers the last byte: a three-byte character moves pos
                    // by two here and by one there.
                    pos += decoded->length - 1;
                    continue;
                }
                switch (c) {
                    case '"':
                        out += "\\\"";
                        break;
                    case '\\':
                        out += "\\\\";
                        break;
                    case '\t':
                        out += "\\t";
                        break;
                    case '\r':
                        out += "\\r";
                        break;
                    case '\n':
                        out += "\\n";
                        break;
                    case 0:
                        out += "\\0";
                        break;
                    default:
                        if (c < 0x20 || c == 0x7F) {
                            append_escaped(out, c);
                        } else {
                            out.push_back(ch);
                        }
                }
            }
            out += '"';
            return out;
        }
        case Json::value_t::array:
        case Json::value_t::binary:
            return "sequence";
        case Json::value_t::object:
            return "map";
    }
    return "null";
}

Expected<TaskPriority, std::string> read_task_priority(const Json& value) {
    return read_enum<TaskPriority>(value, kTaskPriority);
}

Expected<CompletionSound, std::string> read_completion_sound(const Json& value) {
    return read_enum<CompletionSound>(value, kCompletionSound);
}

// Null is an accepted answer and yields a successful result holding an empty optional; a refusal
// is a different outcome, carried by the Expected. Callers therefore test the result first and the
// optional after that.
Expected<std::optional<AmbientKind>, std::string> read_ambient_kind(const Json& value) {
    if (value.is_null()) return std::optional<AmbientKind>{};
    auto kind = read_enum<AmbientKind>(value, kAmbientKind);
    if (!kind) return Unexpected(std::move(kind).error());
    return std::optional<AmbientKind>(*kind);
}

// ---- writers -------------------------------------------------------------------------------

void write_json(JsonWriter& w, const Workspace& r) {
    // The key texts are what a consumer sees, so a member can be renamed without changing the
    // output as long as its text here is kept. begin_object and end_object must stay paired, since
    // an object may be nested inside another value.
    w.begin_object();
    w.field("id", r.id);
    w.field("name", r.name);
    w.field("color", r.color);
    w.field("created_ms", r.created_ms);
    w.end_object();
}

void write_json(JsonWriter& w, const Task& r) {
    w.begin_object();
    w.field("id", r.id);
    w.field("workspace_id", r.workspace_id);
    w.field("title", r.title);
    w.field("status", name_of(r.status));
    w.field("created_ms", r.created_ms);
    w.field("completed_ms", r.completed_ms);
    w.field("priority", name_of(r.priority));
    w.field("due_ms", r.due_ms);
    w.end_object();
}

void write_json(JsonWriter& w, const Note& r) {
    w.begin_object();
    w.field("id", r.id);
    w.field("workspace_id", r.workspace_id);
    w.field("title", r.title);
    w.field("body", r.body);
    w.field("updated_ms", r.updated_ms);
    w.end_object();
}

void write_json(JsonWriter& w, const NoteSummary& r) {
    // Writes the same keys as Note except `body`, so a reader that needs the text has to get the
    // full note.
    w.begin_object();
    w.field("id", r.id);
    w.field("workspace_id", r.workspace_id);
    w.field("title", r.title);
    w.field("updated_ms", r.updated_ms);
    w.end_object();
}

void write_json(JsonWriter& w, const SearchHit& r) {
    w.begin_object();
    w.field("id", r.id);
    w.field("workspace_id", r.workspace_id);
    w.field("title", r.title);
    w.field("snippet", r.snippet);
    w.field_f64("rank", r.rank);
    w.end_object();
}

void write_json(JsonWriter& w, const SemanticHit& r) {
    w.begin_object();
    w.field("id", r.id);
    w.field("title", r.title);
    w.field("workspace_id", r.workspace_id);
    w.field_f32("score", r.score);
    w.end_object();
}

void write_json(JsonWriter& w, const Timer& r) {
    w.begin_object();
    w.field("id", r.id);
    w.field("name", r.name);
    w.field("color", r.color);
    w.field("duration_ms", r.duration_ms);
    w.field("status", name_of(r.status));
    w.field("started_at_ms", r.started_at_ms);
    w.field("paused_total_ms", r.paused_total_ms);
    w.field("paused_at_ms", r.paused_at_ms);
    w.field("workspace_id", r.workspace_id);
    w.field("parent_id", r.parent_id);
    w.field("group_id", r.group_id);
    w.field("task_id", r.task_id);
    // Written as found: nothing here derives it from duration_ms, started_at_ms or the pause
    // fields, so whoever fills the Timer must bring it up to date first.
    w.field("remaining_ms", r.remaining_ms);
    w.end_object();
}

void write_json(JsonWriter& w, const TickResult& r) {
    w.begin_object();
    w.field_text_list("completed", r.completed);
    // The key is written alone because its value comes from another write_json overload, which has
    // to follow at once and supply exactly one value.
    w.key("timers");
    write_json(w, r.timers);
    w.end_object();
}

void write_json(JsonWriter& w, const Habit& r) {
    w.begin_object();
    w.field("id", r.id);
    w.field("workspace_id", r.workspace_id);
    w.field("name", r.name);
    w.field("kind", name_of(r.kind));
    w.field_f64("target", r.target);
    w.field("unit", r.unit);
    w.field("color", r.color);
    w.field("created_ms", r.created_ms);
    w.field("archived", r.archived);
    w.end_object();
}

void write_json(JsonWriter& w, const HabitEntry& r) {
    w.begin_object();
    w.field("habit_id", r.habit_id);
    w.field("day", r.day);
    w.field_f64("value", r.value);
    w.field("skipped", r.skipped);
    w.field("updated_ms", r.updated_ms);
    w.end_object();
}

void write_json(JsonWriter& w, const HabitStats& r) {
    w.begin_object();
    w.field("habit_id", r.habit_id);
    w.field("current_streak", r.current_streak);
    w.field("best_streak", r.best_streak);
    w.field_f64("completion_30d", r.completion_30d);
    w.field_f64("completion_all", r.completion_all);
    w.field("total_completions", r.total_completions);
    w.field_f64_list("weekday_rate", r.weekday_rate);
    w.field_f64_list("sparkline_30d", r.sparkline_30d);
    w.end_object();
}

void write_json(JsonWriter& w, const DayStat& r) {
    w.begin_object();
    w.field("date", r.date);
    w.field("start_ms", r.start_ms);
    w.field("completed_timers", r.completed_timers);
    w.field("completed_tasks", r.completed_tasks);
    w.field("focus_ms", r.focus_ms);
    w.end_object();
}

void write_json(JsonWriter& w, const Event& r) {
    w.begin_object();
    w.field("id", r.id);
    w.field("ts_ms", r.ts_ms);
    w.field("kind", r.kind);
    w.key("payload");
    w.value(r.payload);
    w.end_object();
}

void write_json(JsonWriter& w, const RuntimeInfo& r) {
    w.begin_object();
    w.field("version", r.version);
    w.field("data_dir", r.data_dir);
    w.field("event_count", r.event_count);
    w.end_object();
}

void write_json(JsonWriter& w, const CrashEntry& r) {
    w.begin_object();
    w.field("name", r.name);
    w.field("ts_ms", r.ts_ms);
    w.field("size_bytes", r.size_bytes);
    w.field("snippet", r.snippet);
    w.end_object();
}

void write_json(JsonWriter& w, const AiSettings& r) {
    w.begin_object();
    w.field("endpoint", r.endpoint);
    w.field("model", r.model);
    w.end_object();
}

void write_json(JsonWriter& w, const AiHealth& r) {
    w.begin_object();
    w.field("available", r.available);
    w.field("endpoint", r.endpoint);
    w.field("model", r.model);
    w.field_text_list("installed_models", r.installed_models);
    w.field("error", r.error);
    w.end_object();
}

void write_json(JsonWriter& w, const SettingsView& r) {
    w.begin_object();
    // These two keys have an `ai_` prefix that the object written for AiSettings lacks
    // (`endpoint`, `model`), so a reader cannot treat the two objects alike.
    w.field("ai_endpoint", r.ai_endpoint);
    w.field("ai_model", r.ai_model);
    w.field_text_list("installed_models", r.installed_models);
    w.field_u32_list("timer_presets_min", r.timer_presets_min);
    w.field_f32("audio_volume", r.audio_volume);
    w.field("audio_muted", r.audio_muted);
    w.field("focus_dnd", r.focus_dnd);
    w.field("focus_dnd_supported", r.focus_dnd_supported);
    w.end_object();
}

void write_json(JsonWriter& w, const AskResult& r) {
    w.begin_object();
    w.field("request_id", r.request_id);
    w.field("text", r.text);
    w.end_object();
}

void write_json(JsonWriter& w, const AiChunk& r) {
    w.begin_object();
    w.field("request_id", r.request_id);
    w.field("delta", r.delta);
    w.end_object();
}

void write_json(JsonWriter& w, const AiDone& r) {
    // The same `request_id` key appears in AskResult, AiChunk and AiDone, which lets a receiver
    // match them to one request.
    w.begin_object();
    w.field("request_id", r.request_id);
    w.field("text", r.text);
    w.field("cancelled", r.cancelled);
    w.field("model", r.model);
    w.end_object();
}

void write_json(JsonWriter& w, const AiExchange& r) {
    w.begin_object();
    w.field("id", r.id);
    w.field("ts_ms", r.ts_ms);
    w.field("prompt", r.prompt);
    w.field("response", r.response);
    w.field("model", r.model);
    w.end_object();
}

void write_json(JsonWriter& w, const AudioState& r) {
    w.begin_object();
    w.field_f32("volume", r.volume);
    w.field("muted", r.muted);
    w.field("available", r.available);
    w.key("ambient");
    // One of the two branches has to write something, as the key above still needs its value; an
    // unset ambient therefore shows as null and the key is not left out. The test also guards the
    // dereference.
    if (r.ambient)
        w.string(name_of(*r.ambient));
    else
        w.null();
    w.field_f32("ambient_volume", r.ambient_volume);
    w.field("sound", name_of(r.sound));
    w.end_object();
}

void write_json(JsonWriter& w, const FocusState& r) {
    w.begin_object();
    w.field("dnd", r.dnd);
    w.field("supported", r.supported);
    w.end_object();
}

// Builds a Json value in memory instead of streaming to a JsonWriter, so the caller can place it
// inside a larger document. Each inner pair of braces is one key with its value.
Json to_json_value(const ChatMessage& r) {
    return Json::object({{"role", r.role}, {"content", r.content}});
}

}  // namespace orvix
