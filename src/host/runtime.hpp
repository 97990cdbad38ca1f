#pragma once
// The shared asynchronous runtime: a pool of worker threads, created on first use, that runs the
// asynchronous commands and the background tasks. A task that throws is caught and logged; the
// exception never leaves the worker.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace boost::asio {
class thread_pool;
}

namespace orvix::host {

class AsyncRuntime {
  public:
    explicit AsyncRuntime(std::size_t threads = 4);
    // Waits for every task and every hold, the tasks they spawn meanwhile included, then stops the
    // workers. A task spawned once the workers are stopping is dropped, with an error logged.
    ~AsyncRuntime();
    AsyncRuntime(const AsyncRuntime&) = delete;
    AsyncRuntime& operator=(const AsyncRuntime&) = delete;

    void spawn(std::function<void()> task);
    // The same once `delay` has passed; no worker is held while it waits.
    void spawn_after(std::chrono::milliseconds delay, std::function<void()> task);
    // Counts as a task under way until the token is dropped: work that waits elsewhere (an
    // exchange on the model-server client's transfer thread) and then goes on here.
    std::shared_ptr<void> hold();
    // Waits until every task spawned so far, and every hold, has finished (tests).
    void wait_idle();

  private:
    struct Counter;
    // The workers, started by the first call; none once the destructor has begun to stop them.
    // The caller's share keeps them alive while it posts.
    std::shared_ptr<boost::asio::thread_pool> pool();
    std::size_t threads_;
    std::mutex mutex_;
    std::shared_ptr<boost::asio::thread_pool> pool_;
    bool stopping_ = false;
    std::shared_ptr<Counter> counter_;
};

// A last handler for work that finishes on another thread (an exchange on the model-server
// client's transfer thread): `then` runs with its outcome as a task of `runtime`, which counts as
// busy from now until `then` has run.
template <class T>
std::function<void(T)> continue_on(AsyncRuntime& runtime, std::function<void(T)> then) {
    return [hold = runtime.hold(), &runtime, then = std::move(then)](T outcome) {
        runtime.spawn(
            [hold, then, outcome = std::move(outcome)]() mutable { then(std::move(outcome)); });
    };
}

// The runtime shared by the whole process: the asynchronous commands, the background tasks (note
// embeddings, the start-up backfill) and the hosts' own tasks. It lives until the process ends;
// tasks still running then end with it.
AsyncRuntime& shared_runtime();

}  // namespace orvix::host
