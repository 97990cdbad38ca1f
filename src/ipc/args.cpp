/*
 * Decodes the JSON arguments of a command into a typed record, driven by one table of keys and
 * member pointers per record. Decoder<R> walks that table for an array, an object or a list of
 * ArgsMember; each value goes through std::visit to the read_field overload for its member's type,
 * and from there to a reader in value_readers.hpp. The first error ends the decoding and comes
 * back as text, so a caller gets either a whole record or a message. The tables are constexpr and
 * nothing is kept between calls. The template bodies live here, so the instantiations at the end
 * are what other sources link against.
 */
#include "ipc/args.hpp"

#include <array>
#include <cstddef>
#include <variant>

#include "ipc/value_readers.hpp"

namespace orvix {

namespace {

// ---- field descriptors ---------------------------------------------------------------------

// The member a field fills; its type is the field's type and picks the reader.
template <class R>
using FieldSlot =
    std::variant<std::string R::*, std::optional<std::string> R::*, std::int64_t R::*,
                 std::optional<std::int64_t> R::*, double R::*, std::optional<double> R::*,
                 bool R::*, std::vector<std::string> R::*, std::vector<std::uint32_t> R::*,
                 TaskPriority R::*, std::optional<AmbientKind> R::*>;

// Brace-initializing slot from &R::member selects the variant alternative, so a member whose type
// is not listed in FieldSlot does not compile. A new field type needs an alternative there, a
// read_field overload, and a kPresence specialization if it may be left out.
template <class R>
struct Field {
    std::string_view name;
    FieldSlot<R> slot;
};

// The descriptor of a record: its name and its fields in declaration order, which is also the
// element order of the array form.
template <class R>
struct Descriptor;

// Row order is part of the contract with callers that send arrays: here element 2 is body and
// element 3 is workspace_id. Moving a row changes nothing for the object form but silently shifts
// the array form.
template <>
struct Descriptor<SaveNoteArgs> {
    using R = SaveNoteArgs;
    static constexpr std::string_view name = "SaveNoteArgs";
    // std::to_array takes the length from the rows, so the decoder's field count and the counts in
    // its messages follow when a row is added.
    static constexpr auto fields = std::to_array<Field<R>>({
        {"id", &R::id},
        {"title", &R::title},
        {"body", &R::body},
        {"workspace_id", &R::workspace_id},
    });
};

template <>
struct Descriptor<SemanticSearchArgs> {
    using R = SemanticSearchArgs;
    static constexpr std::string_view name = "SemanticSearchArgs";
    static constexpr auto fields = std::to_array<Field<R>>({
        {"query", &R::query},
        {"limit", &R::limit},
    });
};

template <>
struct Descriptor<CreateWorkspaceArgs> {
    using R = CreateWorkspaceArgs;
    // This is the record's name as error messages print it; the "name" row below is a separate
    // thing, a key that fills R::name.
    static constexpr std::string_view name = "CreateWorkspaceArgs";
    static constexpr auto fields = std::to_array<Field<R>>({
        {"name", &R::name},
        {"color", &R::color},
    });
};

template <>
struct Descriptor<CreateTaskArgs> {
    using R = CreateTaskArgs;
    static constexpr std::string_view name = "CreateTaskArgs";
    static constexpr auto fields = std::to_array<Field<R>>({
        {"title", &R::title},
        {"workspace_id", &R::workspace_id},
    });
};

template <>
struct Descriptor<RenameTaskArgs> {
    using R = RenameTaskArgs;
    static constexpr std::string_view name = "RenameTaskArgs";
    static constexpr auto fields = std::to_array<Field<R>>({
        {"id", &R::id},
        {"title", &R::title},
    });
};

template <>
struct Descriptor<CreateTimerArgs> {
    using R = CreateTimerArgs;
    static constexpr std::string_view name = "CreateTimerArgs";
    static constexpr auto fields = std::to_array<Field<R>>({
        {"name", &R::name},
        {"duration_ms", &R::duration_ms},
        {"color", &R::color},
        {"workspace_id", &R::workspace_id},
        {"task_id", &R::task_id},
    });
};

template <>
struct Descriptor<SetTaskPriorityArgs> {
    using R = SetTaskPriorityArgs;
    static constexpr std::string_view name = "SetTaskPriorityArgs";
    static constexpr auto fields = std::to_array<Field<R>>({
        {"id", &R::id},
        {"priority", &R::priority},
    });
};

template <>
struct Descriptor<SetTaskDueArgs> {
    using R = SetTaskDueArgs;
    static constexpr std::string_view name = "SetTaskDueArgs";
    static constexpr auto fields = std::to_array<Field<R>>({
        {"id", &R::id},
        {"due_ms", &R::due_ms},
    });
};

template <>
struct Descriptor<ReorderTasksArgs> {
    using R = ReorderTasksArgs;
    static constexpr std::string_view name = "ReorderTasksArgs";
    static constexpr auto fields = std::to_array<Field<R>>({
        {"ordered_ids", &R::ordered_ids},
        {"workspace_id", &R::workspace_id},
    });
};

template <>
struct Descriptor<AmbientArgs> {
    using R = AmbientArgs;
    static constexpr std::string_view name = "AmbientArgs";
    static constexpr auto fields = std::to_array<Field<R>>({
        {"kind", &R::kind},
    });
};

// include_context stands last, which matters to the array form: if the member is a bool, an array
// of just request_id and prompt still decodes.
template <>
struct Descriptor<AskArgs> {
    using R = AskArgs;
    static constexpr std::string_view name = "AskArgs";
    static constexpr auto fields = std::to_array<Field<R>>({
        {"request_id", &R::request_id},
        {"prompt", &R::prompt},
        {"include_context", &R::include_context},
    });
};

template <>
struct Descriptor<TimerPresetsArgs> {
    using R = TimerPresetsArgs;
    static constexpr std::string_view name = "TimerPresetsArgs";
    static constexpr auto fields = std::to_array<Field<R>>({
        {"presets_min", &R::presets_min},
    });
};

template <>
struct Descriptor<CrashReadArgs> {
    using R = CrashReadArgs;
    static constexpr std::string_view name = "CrashReadArgs";
    static constexpr auto fields = std::to_array<Field<R>>({
        {"name", &R::name},
    });
};

template <>
struct Descriptor<CreateHabitArgs> {
    using R = CreateHabitArgs;
    static constexpr std::string_view name = "CreateHabitArgs";
    static constexpr auto fields = std::to_array<Field<R>>({
        {"name", &R::name},
        {"kind", &R::kind},
        {"target", &R::target},
        {"unit", &R::unit},
        {"color", &R::color},
        {"workspace_id", &R::workspace_id},
    });
};

// The positions differ from CreateHabitArgs although the names overlap: color is element 2 here
// and element 4 there, target is element 3 here and element 2 there. An array built for one record
// cannot be reused for the other.
template <>
struct Descriptor<UpdateHabitArgs> {
    using R = UpdateHabitArgs;
    static constexpr std::string_view name = "UpdateHabitArgs";
    static constexpr auto fields = std::to_array<Field<R>>({
        {"id", &R::id},
        {"name", &R::name},
        {"color", &R::color},
        {"target", &R::target},
        {"unit", &R::unit},
    });
};

template <>
struct Descriptor<LogHabitArgs> {
    using R = LogHabitArgs;
    static constexpr std::string_view name = "LogHabitArgs";
    static constexpr auto fields = std::to_array<Field<R>>({
        {"habit_id", &R::habit_id},
        {"day", &R::day},
        {"value", &R::value},
        {"skipped", &R::skipped},
    });
};

template <>
struct Descriptor<ClearHabitArgs> {
    using R = ClearHabitArgs;
    static constexpr std::string_view name = "ClearHabitArgs";
    static constexpr auto fields = std::to_array<Field<R>>({
        {"habit_id", &R::habit_id},
        {"day", &R::day},
    });
};

// The fields are decoded one by one and not compared with each other, so the order of from_day and
// to_day is not checked at this stage.
template <>
struct Descriptor<EntriesRangeArgs> {
    using R = EntriesRangeArgs;
    static constexpr std::string_view name = "EntriesRangeArgs";
    static constexpr auto fields = std::to_array<Field<R>>({
        {"habit_id", &R::habit_id},
        {"from_day", &R::from_day},
        {"to_day", &R::to_day},
    });
};

template <>
struct Descriptor<StatsArgs> {
    using R = StatsArgs;
    static constexpr std::string_view name = "StatsArgs";
    static constexpr auto fields = std::to_array<Field<R>>({
        {"habit_id", &R::habit_id},
        {"today", &R::today},
    });
};

// ---- field types ---------------------------------------------------------------------------

// Whether a field may be left out: an optional one is none when its key is absent or null (but
// its array element must be there); a flag is false when its key or its element is absent.
enum class Presence : std::uint8_t { Required, Optional, DefaultFalse };

// Whatever has no specialization below is required, lists and TaskPriority included: an absent
// list is an error, not an empty list.
template <class T>
constexpr Presence kPresence = Presence::Required;
template <class T>
constexpr Presence kPresence<std::optional<T>> = Presence::Optional;
template <>
constexpr Presence kPresence<bool> = Presence::DefaultFalse;

// Moves the value into the record's member, or passes the reader's error on and leaves the member
// untouched. T is deduced from both parameters, so a reader must yield exactly the member's type.
template <class T>
Expected<void, std::string> assign(Expected<T, std::string> read, T& out) {
    if (!read) return Unexpected(std::move(read).error());
    out = std::move(read).value();
    return {};
}

// One reader per field type, chosen by overload on the member filled.
Expected<void, std::string> read_field(const Json& v, std::string& out) {
    return assign(read_text(v), out);
}
Expected<void, std::string> read_field(const Json& v, std::optional<std::string>& out) {
    return assign(read_optional_text(v), out);
}
// The non-const reference keeps the overload choice exact: an std::int64_t member cannot bind to
// double& or bool&, so no member is read by the reader of a neighbouring type.
Expected<void, std::string> read_field(const Json& v, std::int64_t& out) {
    return assign(read_i64(v), out);
}
Expected<void, std::string> read_field(const Json& v, std::optional<std::int64_t>& out) {
    return assign(read_optional_i64(v), out);
}
Expected<void, std::string> read_field(const Json& v, double& out) {
    return assign(read_f64(v), out);
}
Expected<void, std::string> read_field(const Json& v, std::optional<double>& out) {
    return assign(read_optional_f64(v), out);
}
Expected<void, std::string> read_field(const Json& v, bool& out) {
    return assign(read_flag(v), out);
}
Expected<void, std::string> read_field(const Json& v, std::vector<std::string>& out) {
    return assign(read_text_list(v), out);
}
Expected<void, std::string> read_field(const Json& v, std::vector<std::uint32_t>& out) {
    return assign(read_u32_list(v), out);
}
Expected<void, std::string> read_field(const Json& v, TaskPriority& out) {
    return assign(read_task_priority(v), out);
}
// The reader itself has to yield an optional here, since assign does not wrap a plain AmbientKind.
Expected<void, std::string> read_field(const Json& v, std::optional<AmbientKind>& out) {
    return assign(read_ambient_kind(v), out);
}

// Left undefined on purpose of use: only a pointer to member matches the specialization, which
// extracts the type of the field it points to. Anything else stops the build.
template <class P>
struct MemberType;
template <class C, class T>
struct MemberType<T C::*> {
    using type = T;
};

// ---- messages ------------------------------------------------------------------------------

std::string expectation_text(std::string_view record) {
    std::string text = "struct ";
    text += record;
    return text;
}

// For example "struct AskArgs with 3 elements", or "struct TimerPresetsArgs with 1 element" for a
// single field.
std::string length_text(std::string_view record, std::size_t fields) {
    return expectation_text(record) + " with " + std::to_string(fields) +
           (fields == 1 ? " element" : " elements");
}

Unexpected<std::string> invalid_length(std::size_t count, std::string_view expected) {
    std::string text = "invalid length " + std::to_string(count) + ", expected ";
    text += expected;
    return Unexpected(std::move(text));
}

// With "missing" and "title" the text is: missing field `title`.
Unexpected<std::string> field_error(std::string_view what, std::string_view field) {
    std::string text(what);
    text += " field `";
    text += field;
    text += '`';
    return Unexpected(std::move(text));
}

// These overloads let from_members walk a list of ArgsMember and a JSON object with the same loop.
// They return views and references into the member, so nothing is copied before a reader runs.
std::string_view key_of(const ArgsMember& m) {
    return m.key;
}
// The pointer is followed without a check, so it must be set for every member whose key names a
// field. Members with unknown keys are passed over before this is called.
const Json& value_of(const ArgsMember& m) {
    return *m.value;
}
std::string_view key_of(const Json::object_t::value_type& m) {
    return m.first;
}
const Json& value_of(const Json::object_t::value_type& m) {
    return m.second;
}

// ---- the decoder ---------------------------------------------------------------------------

template <class R>
class Decoder {
    using D = Descriptor<R>;
    static constexpr std::size_t kFields = D::fields.size();

    // Compares each pair of names at compile time. Since field_index stops at the first match, a
    // second field with the same name could never be filled from an object.
    static constexpr bool names_are_unique() {
        for (std::size_t i = 0; i < kFields; ++i) {
            for (std::size_t j = i + 1; j < kFields; ++j) {
                if (D::fields[i].name == D::fields[j].name) return false;
            }
        }
        return true;
    }
    static_assert(kFields > 0 && names_are_unique());

  public:
    // Null is refused like a number or a text, even for a record whose fields may all be left out;
    // such a caller has to send an empty object. The type checks come first because get_ref throws
    // on a value of another type.
    static Expected<R, std::string> from_value(const Json& value) {
        if (value.is_array()) return from_array(value.get_ref<const Json::array_t&>());
        if (value.is_object()) return from_members(value.get_ref<const Json::object_t&>());
        return Unexpected("invalid type: " + describe_json_value(value) + ", expected " +
                          expectation_text(D::name));
    }

    // The object form: members in the order given; keys naming no field are passed over without
    // looking at their values; each value is decoded when met, so the first bad member in walk
    // order wins over a missing field.
    template <class Members>
    static Expected<R, std::string> from_members(const Members& members) {
        // Fields that are left out keep what this initialization gives them, as nothing writes to
        // them later.
        R record{};
        std::array<bool, kFields> met{};
        for (const auto& member : members) {
            const auto i = field_index(key_of(member));
            if (i == kFields) continue;
            // Tested before the value is read, so a repeated key is reported as a duplicate even
            // when its second value is also malformed.
            if (met[i]) return field_error("duplicate", D::fields[i].name);
            met[i] = true;
            // The value is written straight into the record; on failure the partly filled record
            // is dropped and only the error leaves.
            if (auto r = read(record, i, value_of(member)); !r) {
                return Unexpected(std::move(r).error());
            }
        }
        // Runs after the walk, because members may come in any order. When several required fields
        // are absent, the one declared first is named.
        for (std::size_t i = 0; i < kFields; ++i) {
            if (!met[i] && presence(i) == Presence::Required) {
                return field_error("missing", D::fields[i].name);
            }
        }
        return record;
    }

  private:
    // The array form: element i is field i; only a flag may be left off the end.
    static Expected<R, std::string> from_array(const Json::array_t& elements) {
        R record{};
        for (std::size_t i = 0; i < kFields; ++i) {
            // Going on rather than stopping matters: a required or optional field after an absent
            // flag must still fail. The length reported is the index of the first field that could
            // not be filled; for a RenameTaskArgs array that lacks a non-flag title, it reads
            // "invalid length 1, expected struct RenameTaskArgs with 2 elements".
            if (i >= elements.size()) {
                if (presence(i) == Presence::DefaultFalse) continue;
                return invalid_length(i, length_text(D::name, kFields));
            }
            if (auto r = read(record, i, elements[i]); !r) return Unexpected(std::move(r).error());
        }
        // Checked after the elements are read, so a bad value among the expected ones is reported
        // before the excess. Three good elements for a record of two fields give "invalid length
        // 3, expected fewer elements in array".
        if (elements.size() > kFields) {
            return invalid_length(elements.size(), "fewer elements in array");
        }
        return record;
    }

    // Names are matched exactly, case included. kFields, one past the last index, means that no
    // field has this key, and callers must test for it before indexing.
    static std::size_t field_index(std::string_view key) {
        for (std::size_t i = 0; i < kFields; ++i) {
            if (D::fields[i].name == key) return i;
        }
        return kFields;
    }

    // The member pointer serves only for its type, which decides the answer at compile time for
    // each alternative. The lambda takes it by value without const, as MemberType would not match
    // a const pointer.
    static Presence presence(std::size_t i) {
        return std::visit(
            [](auto member) { return kPresence<typename MemberType<decltype(member)>::type>; },
            D::fields[i].slot);
    }

    // Applying the member pointer to the record gives a reference of the member's own type, and
    // that picks the overload. std::visit compiles the call for all alternatives, so each type in
    // FieldSlot needs a reader even if no record uses it.
    static Expected<void, std::string> read(R& record, std::size_t i, const Json& value) {
        return std::visit([&](auto member) { return read_field(value, record.*member); },
                          D::fields[i].slot);
    }
};

}  // namespace

template <ArgsRecord R>
Expected<R, std::string> decode_args(const Json& value) {
    return Decoder<R>::from_value(value);
}

// Decodes named members without building a JSON object first. The rules are those of the object
// form, and there is no array form on this path.
template <ArgsRecord R>
Expected<R, std::string> decode_args_members(std::span<const ArgsMember> members) {
    return Decoder<R>::from_members(members);
}

// Instantiates both entry points for one record, which also runs the decoder's compile-time checks
// on its descriptor.
#define ORVIX_ARGS_RECORD(R)                                             \
    template Expected<R, std::string> decode_args<R>(const Json& value); \
    template Expected<R, std::string> decode_args_members<R>(std::span<const ArgsMember> members);

// A new record needs a line here as well as a descriptor; without it, calls from other sources
// compile but fail to link.
ORVIX_ARGS_RECORD(SaveNoteArgs)
ORVIX_ARGS_RECORD(SemanticSearchArgs)
ORVIX_ARGS_RECORD(CreateWorkspaceArgs)
ORVIX_ARGS_RECORD(CreateTaskArgs)
ORVIX_ARGS_RECORD(RenameTaskArgs)
ORVIX_ARGS_RECORD(CreateTimerArgs)
ORVIX_ARGS_RECORD(SetTaskPriorityArgs)
ORVIX_ARGS_RECORD(SetTaskDueArgs)
ORVIX_ARGS_RECORD(ReorderTasksArgs)
ORVIX_ARGS_RECORD(AmbientArgs)
ORVIX_ARGS_RECORD(AskArgs)
ORVIX_ARGS_RECORD(TimerPresetsArgs)
ORVIX_ARGS_RECORD(CrashReadArgs)
ORVIX_ARGS_RECORD(CreateHabitArgs)
ORVIX_ARGS_RECORD(UpdateHabitArgs)
ORVIX_ARGS_RECORD(LogHabitArgs)
ORVIX_ARGS_RECORD(ClearHabitArgs)
ORVIX_ARGS_RECORD(EntriesRangeArgs)
ORVIX_ARGS_RECORD(StatsArgs)

#undef ORVIX_ARGS_RECORD

}  // namespace orvix
