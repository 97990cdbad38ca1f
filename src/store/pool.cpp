/*
 * Keeps up to max_size connections behind one mutex: workers open them into idle_, checkout()
 * takes one out, and the PooledConnection's destructor puts it back. open_ counts idle and
 * checked-out connections, opening_ the opens in progress, and a worker opens another only while
 * their sum is below max_size. Opening, testing and closing connections happen with the mutex
 * released. close() drains the pool and, when it succeeds, leaves it shut until reopen(). A
 * PooledConnection holds a plain pointer to its pool, so it must be destroyed first.
 */
#include "store/pool.hpp"

namespace orvix {

PooledConnection::PooledConnection(PooledConnection&& other) noexcept
    : pool_(other.pool_), conn_(std::move(other.conn_)), created_(other.created_) {
    // The moved-from object has no pool any more, so its destructor gives nothing back.
    other.pool_ = nullptr;
}

PooledConnection::~PooledConnection() {
    if (pool_) pool_->give_back(std::move(conn_), created_);
}

Pool::Pool(PoolConfig config, Opener opener)
    : config_(config),
      opener_(std::move(opener)),
      next_sweep_(Clock::now() + config.sweep_interval) {
    // At least one worker runs even when the setting is 0, since only workers open connections.
    const std::size_t n = config_.worker_threads == 0 ? 1 : config_.worker_threads;
    workers_.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        workers_.emplace_back([this] { worker(); });
}

Pool::~Pool() {
    {
        // Set under the mutex, so that a worker between testing stopping_ and going to sleep
        // cannot miss the notification.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    work_.notify_all();
    available_.notify_all();
    for (auto& t : workers_)
        t.join();
    // Idle connections close with the deque.
}

std::size_t Pool::size() const {
    std::lock_guard lock(mutex_);
    return open_;
}

void Pool::worker() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        const auto now = Clock::now();
        if (now >= next_sweep_) {
            std::vector<Connection> doomed;
            sweep_locked(now, doomed);
            if (!doomed.empty()) {
                lock.unlock();
                doomed.clear();  // close outside the lock
                lock.lock();
                // The lock was released meanwhile, so stopping_, closed_ and the counts are read
                // afresh.
                continue;
            }
        }
        if (!closed_ && open_ + opening_ < config_.max_size) {
            // Reserves the slot before unlocking: with max_size 8, six open and two opening, a
            // third worker sees 8 and opens nothing.
            ++opening_;
            lock.unlock();
            auto conn = opener_();
            lock.lock();
            --opening_;
            if (conn) {
                idle_.push_back({std::move(*conn), Clock::now(), Clock::now()});
                ++open_;
                // The file opens again: an earlier failure no longer explains a timeout.
                last_error_.clear();
                available_.notify_all();
            } else {
                last_error_ = std::move(conn).error();
                // Let the other waiters see the failure text, then pause before the next try.
                available_.notify_all();
                work_.wait_for(lock, config_.retry_delay, [this] { return stopping_; });
            }
            continue;
        }
        work_.wait_until(lock, next_sweep_, [this] {
            return stopping_ || (!closed_ && open_ + opening_ < config_.max_size) ||
                   Clock::now() >= next_sweep_;
        });
    }
}

// The caller holds mutex_ and destroys `doomed` after releasing it. next_sweep_ moves on first, so
// other workers do not repeat the sweep. By default a connection unused for 600 s goes at the next
// sweep, and the lower open_ lets a worker open its replacement.
void Pool::sweep_locked(Clock::time_point now, std::vector<Connection>& doomed) {
    next_sweep_ = now + config_.sweep_interval;
    for (auto it = idle_.begin(); it != idle_.end();) {
        if (now - it->last_used >= config_.idle_timeout ||
            now - it->created >= config_.max_lifetime) {
            doomed.push_back(std::move(it->conn));
            it = idle_.erase(it);
            --open_;
        } else {
            ++it;
        }
    }
}

bool Pool::wait_until_full(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return available_.wait_for(lock, timeout, [this] { return open_ >= config_.max_size; });
}

std::string Pool::timeout_message_locked() const {
    std::string msg = "timed out waiting for connection";
    if (!last_error_.empty()) {
        msg += ": ";
        msg += last_error_;
    }
    return msg;
}

std::string Pool::timeout_message() const {
    std::lock_guard lock(mutex_);
    return timeout_message_locked();
}

Expected<PooledConnection, std::string> Pool::checkout() {
    // One deadline covers the whole call: finding a broken connection does not restart the wait.
    const auto deadline = Clock::now() + config_.checkout_timeout;
    std::unique_lock lock(mutex_);
    for (;;) {
        if (!available_.wait_until(lock, deadline,
                                   [this] { return !idle_.empty() || stopping_ || closed_; }) ||
            stopping_) {
            return Unexpected(timeout_message_locked());
        }
        if (closed_) return Unexpected(std::string(closed_message));
        // Connections are returned to the back and taken from the back, so surplus ones rest at
        // the front until the idle timeout reaches them.
        Idle entry = std::move(idle_.back());
        idle_.pop_back();
        lock.unlock();
        // The test on checkout: an empty batch must run.
        if (entry.conn.exec("")) {
            return PooledConnection(this, std::move(entry.conn), entry.created);
        }
        entry.conn = Connection();  // close the broken one outside the lock
        lock.lock();
        --open_;
        work_.notify_one();
        available_.notify_all();  // a close() waiting for this connection counts one fewer
    }
}

Expected<void, std::string> Pool::close(std::chrono::milliseconds timeout, const LastStep& last) {
    std::unique_lock lock(mutex_);
    if (closed_) return Unexpected(std::string(closed_message));
    closed_ = true;
    available_.notify_all();  // waiting checkouts give up now
    // An open that was under way when closed_ was set still adds its connection, hence the wait
    // for opening_ to reach 0. After that, idle_.size() == open_ means that none is checked out.
    const bool drained = available_.wait_for(
        lock, timeout, [this] { return stopping_ || (opening_ == 0 && idle_.size() == open_); });
    if (!drained || stopping_) {
        lock.unlock();
        reopen();
        return Unexpected(std::string(drained ? "the database is shutting down"
                                              : "the database is still in use"));
    }
    // The pool stays closed here too, and `last` is not run.
    if (idle_.empty()) return {};  // nothing was open
    // Nobody else can check out now: the last step runs without the lock.
    Idle entry = std::move(idle_.back());
    idle_.pop_back();
    lock.unlock();
    auto done = last(entry.conn);
    lock.lock();
    // Put back before the result is looked at, so that open_ matches idle_ whether the pool
    // reopens or closes everything.
    idle_.push_back(std::move(entry));
    if (!done) {
        lock.unlock();
        reopen();
        return Unexpected(std::move(done).error());
    }
    std::deque<Idle> doomed;
    doomed.swap(idle_);
    open_ -= doomed.size();
    lock.unlock();
    doomed.clear();  // the connections close here, outside the lock
    return {};
}

void Pool::reopen() {
    {
        std::lock_guard lock(mutex_);
        closed_ = false;
    }
    // Without this the workers would sleep on until the next sweep before opening anything.
    work_.notify_all();
}

bool Pool::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

// Keeps the original creation time, so that max_lifetime counts from the opening, and renews only
// the last use. A closed pool takes connections back as well: close() is waiting for them.
void Pool::give_back(Connection conn, Clock::time_point created) {
    {
        std::lock_guard lock(mutex_);
        idle_.push_back({std::move(conn), created, Clock::now()});
    }
    // Checkouts and wait_until_full share the condition: wake them all so none misses it.
    available_.notify_all();
}

}  // namespace orvix
