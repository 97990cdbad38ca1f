/*
 * Every answering path, the destructor's included, first swaps one atomic flag, so the first to
 * arrive reaches the sink and later ones do nothing.
 */
#include "ipc/invocation.hpp"

#include <atomic>

#include "core/json_writer.hpp"

namespace orvix::ipc {

struct Resolver::State {
    std::string command;
    Sink sink;
    std::atomic<bool> answered{false};
};

Resolver::Resolver(std::string command, Sink sink) : state_(std::make_unique<State>()) {
    state_->command = std::move(command);
    state_->sink = std::move(sink);
}

// The source is left with a null state, which its destructor tests for, so only the new owner
// answers.
Resolver::Resolver(Resolver&&) noexcept = default;

Resolver& Resolver::operator=(Resolver&& other) noexcept {
    if (this != &other) {
        Resolver dropped(std::move(*this));  // an unanswered call being replaced still answers
        state_ = std::move(other.state_);
    }
    return *this;
}

Resolver::~Resolver() {
    if (state_ && !state_->answered.exchange(true)) {
        std::string message;
        append_json_string(message, "command " + state_->command + " ended without an answer");
        if (state_->sink) state_->sink(false, std::move(message));
    }
}

void Resolver::resolve(std::string json_text) {
    // The text goes out unescaped, so it must already be JSON; a second answer is dropped
    // silently.
    if (!state_ || state_->answered.exchange(true)) return;
    if (state_->sink) state_->sink(true, std::move(json_text));
}

void Resolver::reject(std::string_view message) {
    if (!state_ || state_->answered.exchange(true)) return;
    std::string json;
    append_json_string(json, message);
    if (state_->sink) state_->sink(false, std::move(json));
}

bool Resolver::answered() const {
    // A moved-from resolver reports false, even once its call has been answered through the new
    // owner.
    return state_ && state_->answered.load();
}

}  // namespace orvix::ipc
