/*
 * Carries a page's call from its command name to a registered body and makes sure a throwing body
 * still gets an answer. invoke looks the command up and either queues the call, while the
 * dispatcher is not yet open, or passes it to run, which executes the handler in place or through
 * the host. The take overloads turn one key each into a typed value or an error text. mutex_
 * guards state_, open_ and waiting_; handlers_ is read without it, so bodies have to be registered
 * before calls arrive.
 */
#include "ipc/dispatcher.hpp"

#include <cmath>
#include <exception>
#include <limits>
#include <stdexcept>

#include "core/fatal.hpp"
#include "core/fields.hpp"
#include "core/log.hpp"

namespace orvix::ipc {

namespace {

constexpr std::string_view kTarget = "orvix_lib::ipc";

// The nearest 32-bit float; beyond its range, an infinity of the same sign (a plain conversion
// of such a value is undefined).
float to_f32(double v) {
    constexpr double max = std::numeric_limits<float>::max();  // 0x1.fffffep127
    // Halfway between the largest float and the next power of two rounds up (to even).
    constexpr double rounds_to_max = 0x1.ffffffp127;
    // For example 3.4028235e38 lies just above the largest float but below the halfway point and
    // gives the largest float, while 1e39 gives infinity.
    if (v > max)
        return v < rounds_to_max ? std::numeric_limits<float>::max()
                                 : std::numeric_limits<float>::infinity();
    // Mirrors the positive case; -v is positive, so this recurses once at most. A NaN fails both
    // comparisons and reaches the cast.
    if (v < -max) return -to_f32(-v);
    return static_cast<float>(v);
}

}  // namespace

// The result points into the constant table, so it stays valid after the call that supplied the
// name is gone.
const CommandSpec* find_command(std::string_view name) {
    for (const auto& spec : kCommands) {
        if (spec.name.size() == name.size() && spec.name == name) return &spec;
    }
    return nullptr;
}

std::string not_found_text(std::string_view command) {
    return "Command " + std::string(command) + " not found";
}

// With key "volume" and command "audio_set_volume" the text starts "invalid args `volume` for
// command `audio_set_volume`: ", followed by the reason.
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
    std::string out = "invalid args `";
    out += key;
    out += "` for command `";
    out += command;
    out += "`: ";
    out += reason;
    return out;
}

// The pointer refers into the call's own arguments and must not be kept longer than the call. The
// payload kind is tested first, so a bytes call is told about its payload and not about a missing
// key.
Expected<const Json*, KeyResult> required_member(std::string_view key, const CallContext& ctx) {
    const std::string& command = ctx.call.command;
    if (ctx.call.bytes_payload) {
        return Unexpected(invalid_args(key, command,
                                       "command " + command + " expected a value for key " +
                                           std::string(key) +
                                           " but the IPC call used a bytes payload"));
    }
    const Json* member = orvix::member(ctx.call.args, key);
    if (!member) {
        return Unexpected(invalid_args(
            key, command, "command " + command + " missing required key " + std::string(key)));
    }
    return member;
}

// The state is null when run found none registered; bodies taking this key can therefore use the
// pointer without a check.
Expected<std::shared_ptr<AppState>, KeyResult> take(const StateKey&, const CallContext& ctx) {
    if (!ctx.state) {
        return Unexpected("state not registered for key `state` of command `" + ctx.call.command +
                          "`");
    }
    return ctx.state;
}

Expected<std::reference_wrapper<host::Host>, KeyResult> take(const AppKey&,
                                                             const CallContext& ctx) {
    return std::ref(ctx.host);
}

Expected<InvokingWindow, KeyResult> take(const WindowKey&, const CallContext& ctx) {
    return InvokingWindow{ctx.call.window, &ctx.host};
}

// Fails in two stages, each with its own text: the key is missing, or its value is not accepted by
// read_text. The flag, number and sound keys follow the same pattern.
Expected<std::string, KeyResult> take(const TextKey& key, const CallContext& ctx) {
    auto member = required_member(key.name, ctx);
    if (!member) return Unexpected(std::move(member).error());
    auto text = read_text(**member);
    if (!text) return Unexpected(invalid_args(key.name, ctx.call.command, text.error()));
    return std::move(*text);
}

Expected<std::optional<std::int64_t>, KeyResult> take(const OptionalIntKey& key,
                                                      const CallContext& ctx) {
    // An optional key may be absent, but a bytes payload is still an error. required_member is
    // called only for its text; it tests the same flag first, so it is certain to hold an error
    // here.
    if (ctx.call.bytes_payload) {
        auto member = required_member(key.name, ctx);
        return Unexpected(std::move(member).error());
    }
    const Json* member = orvix::member(ctx.call.args, key.name);
    if (!member) return std::optional<std::int64_t>{};
    auto value = read_optional_i64(*member);
    if (!value) return Unexpected(invalid_args(key.name, ctx.call.command, value.error()));
    return *value;
}

Expected<bool, KeyResult> take(const FlagKey& key, const CallContext& ctx) {
    auto member = required_member(key.name, ctx);
    if (!member) return Unexpected(std::move(member).error());
    auto value = read_flag(**member);
    if (!value) return Unexpected(invalid_args(key.name, ctx.call.command, value.error()));
    return *value;
}

Expected<float, KeyResult> take(const F32Key& key, const CallContext& ctx) {
    auto member = required_member(key.name, ctx);
    if (!member) return Unexpected(std::move(member).error());
    const auto number = as_f64(**member);
    if (!number) {
        return Unexpected(
            invalid_args(key.name, ctx.call.command,
                         "invalid type: " + describe_json_value(**member) + ", expected f32"));
    }
    // Out-of-range numbers are not refused: 1e39 arrives as infinity, which clamp_volume then
    // turns into 1.
    return to_f32(*number);
}

Expected<CompletionSound, KeyResult> take(const SoundKey& key, const CallContext& ctx) {
    auto member = required_member(key.name, ctx);
    if (!member) return Unexpected(std::move(member).error());
    auto sound = read_completion_sound(**member);
    if (!sound) return Unexpected(invalid_args(key.name, ctx.call.command, sound.error()));
    return *sound;
}

Dispatcher::Dispatcher(host::Host& host) : host_(host) {}

// Throws when a registration disagrees with the command table, so the mistake shows at
// registration and not at a page's call. Keys "state" and "volume" join to "state,volume"; an
// empty list joins to "", which matches a command without keys.
void Dispatcher::check_keys(std::string_view name,
                            std::initializer_list<std::string_view> keys) const {
    const CommandSpec* spec = find_command(name);
    if (!spec) throw std::logic_error("no command named " + std::string(name));
    std::string joined;
    for (const auto key : keys) {
        if (!joined.empty()) joined += ',';
        joined += key;
    }
    if (joined != spec->keys) {
        throw std::logic_error("command " + std::string(name) + " takes " +
                               std::string(spec->keys) + ", not " + joined);
    }
}

bool Dispatcher::has_body(std::string_view name) const {
    return handlers_.find(name) != handlers_.end();
}

// Calls already running keep the pointer they copied in run; later ones get the new state. It has
// to come before open, or the waiting calls run without a state.
void Dispatcher::register_state(std::shared_ptr<AppState> state) {
    std::lock_guard lock(mutex_);
    state_ = std::move(state);
}

void Dispatcher::open() {
    std::deque<Invocation> waiting;
    {
        // Setting the flag and emptying the queue under one lock leaves no gap in which a call
        // could be queued and never run. The calls run after the lock is released, because run
        // takes mutex_ itself.
        std::lock_guard lock(mutex_);
        open_ = true;
        waiting.swap(waiting_);
    }
    for (auto& call : waiting) {
        // Cannot be null: invoke queues a call only after finding its command and body.
        const CommandSpec* spec = find_command(call.command);
        run(*spec, std::move(call));
    }
}

// False means the name is unknown or has no body, and nothing was run or queued. True means only
// that the call was accepted; its outcome goes through the resolver.
bool Dispatcher::invoke(Invocation call) {
    const CommandSpec* spec = find_command(call.command);
    if (!spec || !has_body(spec->name)) return false;
    {
        std::lock_guard lock(mutex_);
        if (!open_) {
            // Start-up has not finished: the call waits, so it never sees a half-built state.
            waiting_.push_back(std::move(call));
            return true;
        }
    }
    run(*spec, std::move(call));
    return true;
}

// The caller must have checked has_body, since the lookup result is used without a test.
void Dispatcher::run(const CommandSpec& spec, Invocation call) {
    const Handler& handler = handlers_.find(spec.name)->second;
    std::shared_ptr<AppState> state;
    {
        std::lock_guard lock(mutex_);
        // A copy, so the state lives until the call is done even if another one is registered
        // meanwhile.
        state = state_;
    }
    // For a Task this closure outlives run. `handler` refers to the entry in handlers_, not to a
    // local, so the dispatcher and that entry must still exist when the task runs.
    auto execute = [this, &handler](const std::shared_ptr<AppState>& st, Invocation& c) {
        const CallContext ctx{host_, st, c};
        try {
            handler(ctx, c.resolver);
        } catch (const std::exception& e) {
            const std::string text = "command " + c.command + " failed: " + e.what();
            // A fault of the body: it leaves a crash file, and the program goes on.
            report_caught(text);
            log::error(kTarget, "command failed", {{"command", c.command}, {"error", e.what()}});
            c.resolver.reject(text);
        } catch (...) {
            const std::string text = "command " + c.command + " failed";
            report_caught(text);
            log::error(kTarget, "command failed", {{"command", c.command}});
            c.resolver.reject(text);
        }
    };
    if (spec.runs == Runs::Sync) {
        execute(state, call);
        return;
    }
    // The call moves to the heap because the local one ends with run. Shared ownership lets the
    // task closure be copied, and still gives execute the non-const Invocation it needs.
    auto owned = std::make_shared<Invocation>(std::move(call));
    host_.spawn([execute, state, owned]() { execute(state, *owned); });
}

// ping takes no keys, so it answers even without a registered state, though before open it waits
// like other calls.
void add_dispatch_commands(Dispatcher& dispatcher) {
    dispatcher.add("ping", []() { return std::string("pong"); });
}

}  // namespace orvix::ipc
