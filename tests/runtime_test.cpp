// The asynchronous runtime's end: destroying it waits for the work under way, whether that work is
// a task that spawns a follow-up as the workers are being stopped, or a hold whose owner, on a
// thread of its own, hands its continuation over only after the destructor has begun.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "host/runtime.hpp"

using namespace orvix::host;
using namespace std::chrono_literals;

namespace {

TEST(AsyncRuntimeEnd, WaitsForWorkThatArrivesWhileItIsBeingDestroyed) {
    struct Case {
        const char* name;
        // Starts work on `runtime` that sets `done` late, once the destructor is under way.
        void (*start)(AsyncRuntime& runtime, std::atomic<bool>& done, std::thread& other);
    };
    const Case cases[] = {
        {"a task spawns its follow-up as the workers are stopped",
         [](AsyncRuntime& runtime, std::atomic<bool>& done, std::thread&) {
             runtime.spawn([&runtime, &done] {
                 std::this_thread::sleep_for(100ms);
                 runtime.spawn([&done] { done = true; });
             });
         }},
        {"a delayed follow-up",
         [](AsyncRuntime& runtime, std::atomic<bool>& done, std::thread&) {
             runtime.spawn([&runtime, &done] {
                 std::this_thread::sleep_for(50ms);
                 runtime.spawn_after(50ms, [&done] { done = true; });
             });
         }},
        {"a hold's owner hands its continuation over late",
         [](AsyncRuntime& runtime, std::atomic<bool>& done, std::thread& other) {
             auto then = continue_on<int>(runtime, [&done](int) { done = true; });
             other = std::thread([then = std::move(then)]() mutable {
                 std::this_thread::sleep_for(100ms);
                 then(1);
                 then = nullptr;
             });
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> done = false;
        std::thread other;
        auto runtime = std::make_unique<AsyncRuntime>(2);
        c.start(*runtime, done, other);
        runtime.reset();
        EXPECT_TRUE(done);
        if (other.joinable()) other.join();
    }
}

}  // namespace
