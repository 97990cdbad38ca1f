#pragma once
// One call of a page: a command name, its argument value and the one answer it waits for.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace orvix::ipc {

// The way back to the waiting call. It takes exactly one answer, from any thread; a resolver
// dropped without an answer answers the call with an error itself, so no page waits forever.
class Resolver {
  public:
    // `ok` with the result's JSON text, or not `ok` with the failure value's JSON text (always a
    // JSON string here).
    using Sink = std::function<void(bool ok, std::string json)>;

    Resolver(std::string command, Sink sink);
    Resolver(Resolver&&) noexcept;
    Resolver& operator=(Resolver&&) noexcept;
    Resolver(const Resolver&) = delete;
    Resolver& operator=(const Resolver&) = delete;
    ~Resolver();

    void resolve(std::string json_text);
    void reject(std::string_view message);
    bool answered() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

struct Invocation {
    std::string command;
    Json args;                   // as a rule an object whose members are the invoke keys
    bool bytes_payload = false;  // the call carried raw bytes instead of JSON
    std::string window;          // label of the invoking window
    Resolver resolver;
};

}  // namespace orvix::ipc
