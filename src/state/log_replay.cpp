#include "state/log_replay.hpp"

#include <pthread.h>

#include <array>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/json_view.hpp"
#include "store/events.hpp"

namespace orvix {

namespace {

using Batch = std::shared_ptr<const LogRows>;

// The batches waiting for one worker, oldest first. The reading thread waits while it is full;
// a worker that stopped on an exception takes no more, and its batches are dropped.
class BatchQueue {
  public:
    explicit BatchQueue(std::size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {}

    void push(Batch batch) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stopped_ || batches_.size() < capacity_; });
        if (stopped_) return;
        batches_.push_back(std::move(batch));
        changed_.notify_all();
    }

    // No more batches will come.
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        changed_.notify_all();
    }

    // The worker takes no more.
    void stop() {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        batches_.clear();
        changed_.notify_all();
    }

    // The next batch; null once the queue is closed and empty.
    Batch pop() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return closed_ || !batches_.empty(); });
        if (batches_.empty()) return nullptr;
        Batch batch = std::move(batches_.front());
        batches_.pop_front();
        changed_.notify_all();
        return batch;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Batch> batches_;
    std::size_t capacity_;
    bool closed_ = false;
    bool stopped_ = false;
};

// Batches done with by both workers, kept for the reading thread to fill again.
class SpareBatches {
  public:
    std::unique_ptr<LogRows> take() {
        std::lock_guard lock(mutex_);
        if (spare_.empty()) return std::make_unique<LogRows>();
        auto rows = std::move(spare_.back());
        spare_.pop_back();
        rows->clear();
        return rows;
    }
    // Called as the last holder lets a batch go, on either worker's thread or this one.
    void give(LogRows* rows) noexcept {
        std::unique_ptr<LogRows> owned(rows);
        try {
            std::lock_guard lock(mutex_);
            spare_.push_back(std::move(owned));
        } catch (...) {
            // Not kept: freed with `owned`.
        }
    }

  private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<LogRows>> spare_;
};

// The parsed events a worker holds before applying them; the documents keep their room from one
// batch to the next.
struct HeldEvents {
    static constexpr std::size_t kDepth = 3;
    std::array<JsonDocument, kDepth> docs;
    std::array<EventView, kDepth> views;
};

// One worker's pass over a batch: the rows its part takes are parsed and each is shown to
// `look_ahead` two rows of its part before it is applied, and once more one row before (as
// read_log shows events to a look-ahead), so that the record it changes is fetched meanwhile.
// Every event of the batch is applied before it returns.
template <class Takes, class LookAhead, class Apply>
void apply_batch(const LogRows& rows, HeldEvents& events, const Takes& takes,
                 const LookAhead& look_ahead, const Apply& apply) {
    constexpr std::size_t kDepth = HeldEvents::kDepth;
    auto& docs = events.docs;
    auto& held = events.views;
    std::size_t first = 0;
    std::size_t count = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::string_view kind = rows.kind(i);
        if (!takes(kind)) continue;
        const std::size_t slot = (first + count) % kDepth;
        // The row is valid UTF-8: a payload that does not parse reads as null.
        docs[slot].parse(rows.payload(i));
        held[slot] = EventView{rows.id(i), rows.ts_ms(i), kind, docs[slot].root()};
        ++count;
        look_ahead(held[slot], 2);
        if (count >= 2) look_ahead(held[(first + count - 2) % kDepth], 1);
        if (count == kDepth) {
            apply(held[first]);
            first = (first + 1) % kDepth;
            --count;
        }
    }
    for (; count > 0; --count, first = (first + 1) % kDepth)
        apply(held[first]);
}

bool is_task_kind(std::string_view kind) {
    return kind.starts_with("task.");
}

// A worker's loop: every batch until the queue is closed. An exception stops the worker, is kept
// for the caller, and lets the reading thread go on without it.
template <class Part>
void run_worker(const char* name, BatchQueue& queue, std::exception_ptr& failure,
                const Part& part) {
    // Named for a profiler or a debugger; a name that cannot be set changes nothing.
    (void)pthread_setname_np(pthread_self(), name);
    try {
        HeldEvents events;
        while (Batch batch = queue.pop())
            part(*batch, events);
    } catch (...) {
        failure = std::current_exception();
        queue.stop();
    }
}

}  // namespace

StoreResult<void> replay_log(Store& store, ProjectionSet& projections, LogSummary& summary,
                             ReplayOptions options) {
    // Declared first, gone last: a batch let go anywhere below comes back to it.
    SpareBatches spare;
    BatchQueue task_queue(options.queued_batches);
    BatchQueue other_queue(options.queued_batches);
    LogSummary task_summary;
    LogSummary other_summary;
    std::exception_ptr task_failure;
    std::exception_ptr other_failure;

    // However this call ends, the queues are closed and the workers waited for before anything
    // they use goes.
    struct Workers {
        BatchQueue& tasks_queue;
        BatchQueue& other_queue;
        std::thread tasks;
        std::thread other;
        void join() {
            tasks_queue.close();
            other_queue.close();
            if (tasks.joinable()) tasks.join();
            if (other.joinable()) other.join();
        }
        ~Workers() { join(); }
    } workers{task_queue, other_queue, {}, {}};

    try {
        // The tasks' worker touches only the task projection and its own summary.
        workers.tasks = std::thread([&] {
            run_worker("replay-tasks", task_queue, task_failure,
                       [&](const LogRows& rows, HeldEvents& events) {
                           apply_batch(
                               rows, events, is_task_kind,
                               [&](const EventView& ev, std::size_t ahead) {
                                   if (const auto id = text_field(ev.payload, "id"))
                                       projections.tasks.tasks().prefetch(*id, ahead);
                               },
                               [&](const EventView& ev) {
                                   projections.tasks.apply_task_event(ev);
                                   task_summary.add(ev);
                               });
                       });
        });
        // The other worker touches every other projection and a summary of its own.
        workers.other = std::thread([&] {
            run_worker("replay-others", other_queue, other_failure,
                       [&](const LogRows& rows, HeldEvents& events) {
                           apply_batch(
                               rows, events,
                               [](std::string_view kind) { return !is_task_kind(kind); },
                               [&](const EventView& ev, std::size_t ahead) {
                                   projections.look_ahead(ev, ahead);
                               },
                               [&](const EventView& ev) {
                                   projections.apply(ev);
                                   other_summary.add(ev);
                               });
                       });
        });
    } catch (const std::system_error&) {
        // No thread to be had: the events are applied here, one by one, as they are read.
        workers.join();
        // No batch was read yet, so neither worker has applied anything.
        return read_log(
            store, summary.cursor(), &ProjectionSet::takes,
            [&](const EventView& ev, std::size_t ahead) { projections.look_ahead(ev, ahead); },
            [&](const EventView& ev) {
                projections.apply(ev);
                summary.add(ev);
            });
    }

    // The workers are let go and waited for however the reading ends.
    StoreResult<void> read;
    std::exception_ptr read_failure;
    try {
        read = read_log_rows(
            store, summary.cursor(), &ProjectionSet::takes, options.batch_rows,
            [&] { return spare.take(); },
            [&](std::unique_ptr<LogRows> rows) {
                // Back among the spares once both workers are done with it.
                const Batch batch(rows.release(), [&spare](const LogRows* done) {
                    spare.give(const_cast<LogRows*>(done));
                });
                task_queue.push(batch);
                other_queue.push(batch);
            });
    } catch (...) {
        read_failure = std::current_exception();
    }
    workers.join();
    if (read_failure) std::rethrow_exception(read_failure);
    if (task_failure) std::rethrow_exception(task_failure);
    if (other_failure) std::rethrow_exception(other_failure);

    summary.merge(std::move(other_summary));
    summary.merge(std::move(task_summary));
    return read;
}

}  // namespace orvix
