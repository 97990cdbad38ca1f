#pragma once
// Calling a dispatcher as a page would, and waiting for the one answer.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "ipc/dispatcher.hpp"

namespace orvix::test_support {

struct Answer {
    bool ok = false;
    std::string json;  // the result's JSON text, or the failure as a JSON string
    int count = 0;     // how many answers arrived (must end up 1)
};

class PendingCall {
  public:
    PendingCall() : shared_(std::make_shared<Shared>()) {}

    ipc::Resolver resolver(std::string command) {
        return ipc::Resolver(std::move(command), [s = shared_](bool ok, std::string json) {
            std::lock_guard lock(s->mutex);
            s->answer.ok = ok;
            s->answer.json = std::move(json);
            ++s->answer.count;
            s->done.notify_all();
        });
    }

    std::optional<Answer> wait(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(shared_->mutex);
        if (!shared_->done.wait_for(lock, timeout, [&] { return shared_->answer.count > 0; })) {
            return std::nullopt;
        }
        return shared_->answer;
    }

    bool answered() {
        std::lock_guard lock(shared_->mutex);
        return shared_->answer.count > 0;
    }

  private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable done;
        Answer answer;
    };
    std::shared_ptr<Shared> shared_;
};

// Invokes `command` with `args`; none when the dispatcher did not handle the name.
inline std::optional<Answer> call(ipc::Dispatcher& dispatcher, const std::string& command,
                                  Json args = Json::object(), bool bytes = false) {
    PendingCall pending;
    ipc::Invocation inv{command, std::move(args), bytes, "main", pending.resolver(command)};
    if (!dispatcher.invoke(std::move(inv))) return std::nullopt;
    return pending.wait();
}

// The failure text of an answer (its JSON string unwrapped).
inline std::string failure_text(const Answer& a) {
    const auto parsed = parse_json(a.json);
    return parsed && parsed->is_string() ? parsed->get<std::string>() : a.json;
}

// The one answer of a call the dispatcher must handle; a failure of the test when it does not, or
// when the call is answered more than once.
inline Answer expect_answer(ipc::Dispatcher& dispatcher, const std::string& command,
                            Json args = Json::object()) {
    auto answer = call(dispatcher, command, std::move(args));
    EXPECT_TRUE(answer) << command << " is not handled";
    if (answer) {
        EXPECT_EQ(answer->count, 1);
    }
    return answer.value_or(Answer{});
}

// The result of a call that must succeed.
inline Json expect_ok(ipc::Dispatcher& dispatcher, const std::string& command,
                      Json args = Json::object()) {
    const auto answer = expect_answer(dispatcher, command, std::move(args));
    EXPECT_TRUE(answer.ok) << command << ": " << answer.json;
    return parse_json(answer.json).value_or(Json("unparsable"));
}

// The failure text of a call that must fail.
inline std::string expect_error(ipc::Dispatcher& dispatcher, const std::string& command,
                                Json args = Json::object()) {
    const auto answer = expect_answer(dispatcher, command, std::move(args));
    EXPECT_FALSE(answer.ok) << command << " succeeded: " << answer.json;
    return failure_text(answer);
}

}  // namespace orvix::test_support
