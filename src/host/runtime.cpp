/*
 * Runs queued tasks on a Boost.Asio thread pool and keeps one count of the work under way.
 * Spawning raises the count before the task is posted; the end of the task, or the drop of a hold
 * token, lowers it and wakes the waiters at zero. The destructor waits for that zero, then bars a
 * new pool and joins the workers. Two locks split the state: mutex_ guards the pool and the
 * stopping flag, the counter's own mutex guards the count.
 */
#include "host/runtime.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <condition_variable>
#include <exception>

#include "core/fatal.hpp"
#include "core/log.hpp"

namespace orvix::host {

// Shared by the runtime, its tasks and its hold tokens. A waiter may wake and destroy the runtime
// while the last task is still unlocking this mutex, so each of them keeps a share.
struct AsyncRuntime::Counter {
    std::mutex mutex;
    std::condition_variable idle;
    std::size_t running = 0;
};

AsyncRuntime::AsyncRuntime(std::size_t threads)
    : threads_(threads == 0 ? 1 : threads), counter_(std::make_shared<Counter>()) {}

AsyncRuntime::~AsyncRuntime() {
    // Tasks and holds first: a hold's owner may still spawn its last task, which needs workers.
    wait_idle();
    std::shared_ptr<boost::asio::thread_pool> pool;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        pool = std::move(pool_);
    }
    // Joined without mutex_, since a task still running may call pool(), which takes it.
    if (pool) pool->join();
}

std::shared_ptr<boost::asio::thread_pool> AsyncRuntime::pool() {
    std::lock_guard lock(mutex_);
    if (!pool_ && !stopping_) pool_ = std::make_shared<boost::asio::thread_pool>(threads_);
    return pool_;
}

void AsyncRuntime::spawn(std::function<void()> task) {
    spawn_after(std::chrono::milliseconds(0), std::move(task));
}

void AsyncRuntime::spawn_after(std::chrono::milliseconds delay, std::function<void()> task) {
    const std::shared_ptr<boost::asio::thread_pool> workers = pool();
    if (!workers) {
        log::error("orvix_lib", "background task dropped: the runtime is stopping", {});
        return;
    }
    {
        // Counted before posting; a quick task could otherwise lower the count before it was
        // raised.
        std::lock_guard lock(counter_->mutex);
        ++counter_->running;
    }
    auto run = [task = std::move(task), counter = counter_]() noexcept {
        try {
            task();
        } catch (...) {
            const std::string error = caught_text();
            log::error("orvix_lib", "background task failed", {{"error", error}});
            report_caught(error);
        }
        std::lock_guard lock(counter->mutex);
        if (--counter->running == 0) counter->idle.notify_all();
    };
    if (delay <= std::chrono::milliseconds(0)) {
        boost::asio::post(*workers, std::move(run));
        return;
    }
    // The timer waits without holding a worker; it lives until its handler has run.
    auto timer = std::make_shared<boost::asio::steady_timer>(*workers, delay);
    // The error code is ignored so that the task runs, and the count drops, even when the wait
    // ends with an error.
    timer->async_wait(
        [timer, run = std::move(run)](const boost::system::error_code&) mutable { run(); });
}

std::shared_ptr<void> AsyncRuntime::hold() {
    {
        std::lock_guard lock(counter_->mutex);
        ++counter_->running;
    }
    struct Held {
        explicit Held(std::shared_ptr<Counter> c) : counter(std::move(c)) {}
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;
        std::shared_ptr<Counter> counter;
        ~Held() {
            std::lock_guard lock(counter->mutex);
            if (--counter->running == 0) counter->idle.notify_all();
        }
    };
    return std::make_shared<Held>(counter_);
}

void AsyncRuntime::wait_idle() {
    std::unique_lock lock(counter_->mutex);
    counter_->idle.wait(lock, [this] { return counter_->running == 0; });
}

AsyncRuntime& shared_runtime() {
    // Never destroyed: joining its threads at exit could wait on a model server for minutes.
    static AsyncRuntime* const runtime = std::make_unique<AsyncRuntime>(4).release();
    return *runtime;
}

}  // namespace orvix::host
