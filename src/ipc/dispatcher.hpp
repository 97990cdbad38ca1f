#pragma once
// The dispatcher: every page call enters through invoke(). It recognises the command, takes each
// key out of the argument object in the command's order, runs the body (on the calling thread,
// or as a task on the host's runtime) and answers the call exactly once: the result's JSON text,
// or an error text. Commands whose body is not part of the program answer as unknown.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/json_writer.hpp"
#include "core/records.hpp"
#include "host/host.hpp"
#include "ipc/args.hpp"
#include "ipc/command_table.hpp"
#include "ipc/invocation.hpp"
#include "ipc/value_readers.hpp"
#include "state/app_state.hpp"
#include "store/error.hpp"

namespace orvix::ipc {

// The text a host answers for a name that is not handled.
std::string not_found_text(std::string_view command);

// What a command's keys are taken from.
struct CallContext {
    host::Host& host;
    const std::shared_ptr<AppState>& state;
    const Invocation& call;
};

// ---- the kinds of keys --------------------------------------------------------------------

struct StateKey {
    static constexpr std::string_view name = "state";
};
struct AppKey {
    static constexpr std::string_view name = "app";
};
struct WindowKey {
    static constexpr std::string_view name = "window";
};
// What a "window" key gives: the invoking window's label and the host that shows it.
struct InvokingWindow {
    std::string label;
    host::Host* host;
};
struct TextKey {
    std::string_view name;
};
struct OptionalIntKey {
    std::string_view name;
};
struct FlagKey {
    std::string_view name;
};
struct F32Key {
    std::string_view name;
};
struct SoundKey {
    std::string_view name;
};
template <class Record>
struct ArgsKey {
    static constexpr std::string_view name = "args";
    Expected<Record, std::string> (*decode)(const Json&);
};

using KeyResult = std::string;  // the error text a failed key answers with

Expected<std::shared_ptr<AppState>, KeyResult> take(const StateKey&, const CallContext&);
Expected<std::reference_wrapper<host::Host>, KeyResult> take(const AppKey&, const CallContext&);
Expected<InvokingWindow, KeyResult> take(const WindowKey&, const CallContext&);
Expected<std::string, KeyResult> take(const TextKey&, const CallContext&);
Expected<std::optional<std::int64_t>, KeyResult> take(const OptionalIntKey&, const CallContext&);
Expected<bool, KeyResult> take(const FlagKey&, const CallContext&);
Expected<float, KeyResult> take(const F32Key&, const CallContext&);
Expected<CompletionSound, KeyResult> take(const SoundKey&, const CallContext&);

// The member of a required key, or the failure text: missing key, or a bytes payload.
Expected<const Json*, KeyResult> required_member(std::string_view key, const CallContext& ctx);
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);

template <class Record>
Expected<Record, KeyResult> take(const ArgsKey<Record>& key, const CallContext& ctx) {
    auto member = required_member(key.name, ctx);
    if (!member) return Unexpected(std::move(member).error());
    auto record = key.decode(**member);
    if (!record) return Unexpected(invalid_args(key.name, ctx.call.command, record.error()));
    return std::move(*record);
}

// The `args` key of a command whose argument record is R.
template <class Record>
ArgsKey<Record> args_key() {
    return ArgsKey<Record>{&decode_args<Record>};
}

template <class K>
std::string_view key_name(const K& key) {
    return key.name;
}

// ---- answers ------------------------------------------------------------------------------

template <class T>
struct is_store_result : std::false_type {};
template <class T>
struct is_store_result<Expected<T, StoreError>> : std::true_type {};

template <class T>
std::string answer_json(const T& value) {
    std::string out;
    // A list grows its text in one step or two rather than a dozen, each a copy of all before it.
    if constexpr (requires { value.size(); } && !std::is_same_v<T, std::string>) {
        out.reserve(64 + value.size() * 96);
    }
    JsonWriter w(out);
    if constexpr (std::is_same_v<T, std::string>) {
        w.string(value);
    } else if constexpr (std::is_same_v<T, bool>) {
        w.boolean(value);
    } else if constexpr (std::is_same_v<T, Json>) {
        w.value(value);
    } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
        w.u64(value);
    } else if constexpr (std::is_integral_v<T>) {
        w.i64(value);
    } else if constexpr (std::is_same_v<T, std::vector<std::uint32_t>>) {
        w.begin_array();
        for (const auto n : value)
            w.u32(n);
        w.end_array();
    } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
        if (value)
            w.string(*value);
        else
            w.null();
    } else {
        write_json(w, value);
    }
    return out;
}

// A body's outcome, sent through the resolver.
template <class R>
void answer(Resolver& resolver, R&& outcome) {
    using T = std::decay_t<R>;
    if constexpr (is_store_result<T>::value) {
        if (!outcome) {
            resolver.reject(outcome.error().display());
        } else if constexpr (std::is_void_v<decltype(outcome.value())>) {
            resolver.resolve("null");
        } else {
            resolver.resolve(answer_json(*outcome));
        }
    } else {
        resolver.resolve(answer_json(outcome));
    }
}

// ---- the dispatcher -----------------------------------------------------------------------

class Dispatcher {
  public:
    using Handler = std::function<void(const CallContext&, Resolver&)>;

    explicit Dispatcher(host::Host& host);

    // Adds the body of a command of the table. The keys must be the table's, in its order (a
    // mismatch is a programming error and throws std::logic_error). The body receives the taken
    // values in the same order and returns its result, a StoreResult, or nothing.
    template <class Body, class... Keys>
    void add(std::string_view name, Body body, Keys... keys) {
        check_keys(name, {std::string_view(key_name(keys))...});
        handlers_[std::string(name)] = [body = std::move(body), keys...](const CallContext& ctx,
                                                                         Resolver& resolver) {
            run_with_keys(ctx, resolver, body, keys...);
        };
    }

    // Adds the body of a command that answers the call itself, at once or later from any thread:
    // it receives the call's resolver, then the taken values. Keys as for add().
    template <class Body, class... Keys>
    void add_answering(std::string_view name, Body body, Keys... keys) {
        check_keys(name, {std::string_view(key_name(keys))...});
        handlers_[std::string(name)] = [body = std::move(body), keys...](const CallContext& ctx,
                                                                         Resolver& resolver) {
            std::string failure;
            auto values = take_all(ctx, failure, keys...);
            if (!failure.empty()) {
                resolver.reject(failure);
                return;
            }
            std::apply([&](auto&... taken) { body(std::move(resolver), std::move(*taken)...); },
                       values);
        };
    }

    // Hands over the application state that every "state" key takes.
    void register_state(std::shared_ptr<AppState> state);
    // Start-up has finished: calls that arrived meanwhile run now, in their order, and later
    // calls run at once.
    void open();

    // False when the command is unknown (or its body is not part of the program): nothing has
    // been answered and the host answers not_found_text. True otherwise: a synchronous command
    // has answered, a task command will.
    bool invoke(Invocation call);

    bool has_body(std::string_view name) const;
    host::Host& host() const { return host_; }

  private:
    // Every key's value in order; after the first failure (its text in `failure`) nothing more
    // is taken.
    template <class... Keys>
    static auto take_all(const CallContext& ctx, std::string& failure, const Keys&... keys) {
        // A braced list is evaluated left to right: the keys are taken in their order.
        return std::tuple<decltype(take_or_fail(keys, ctx, failure))...>{
            take_or_fail(keys, ctx, failure)...};
    }

    template <class Body, class... Keys>
    static void run_with_keys(const CallContext& ctx, Resolver& resolver, const Body& body,
                              const Keys&... keys) {
        std::string failure;
        auto values = take_all(ctx, failure, keys...);
        if (!failure.empty()) {
            resolver.reject(failure);
            return;
        }
        std::apply(
            [&](auto&... taken) {
                using Result = decltype(body(std::move(*taken)...));
                if constexpr (std::is_void_v<Result>) {
                    body(std::move(*taken)...);
                    resolver.resolve("null");
                } else {
                    answer(resolver, body(std::move(*taken)...));
                }
            },
            values);
    }

    template <class K>
    static auto take_or_fail(const K& key, const CallContext& ctx, std::string& failure) {
        using Taken = decltype(take(key, ctx));
        using Value = std::decay_t<decltype(*std::declval<Taken&>())>;
        std::optional<Value> value;
        if (!failure.empty()) return value;
        auto taken = take(key, ctx);
        if (!taken) {
            failure = std::move(taken).error();
            return value;
        }
        value.emplace(std::move(*taken));
        return value;
    }

    void check_keys(std::string_view name, std::initializer_list<std::string_view> keys) const;
    void run(const CommandSpec& spec, Invocation call);

    host::Host& host_;
    std::map<std::string, Handler, std::less<>> handlers_;
    std::shared_ptr<AppState> state_;

    std::mutex mutex_;
    bool open_ = false;
    std::deque<Invocation> waiting_;
};

// Adds the dispatcher's own bodies (ping).
void add_dispatch_commands(Dispatcher& dispatcher);

}  // namespace orvix::ipc
