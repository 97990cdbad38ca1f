#pragma once
// A fixed-size pool of SQLite connections. Worker threads open connections until the pool holds
// its full size, keep trying (and remember the failure) when opening fails, and sweep out
// connections that sat idle or lived too long, opening replacements. A checkout waits a bounded
// time for a free connection and tests it before handing it out.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "store/sqlite.hpp"

namespace orvix {

struct PoolConfig {
    std::size_t max_size = 8;
    std::chrono::milliseconds checkout_timeout{30'000};
    std::chrono::milliseconds idle_timeout{600'000};
    std::chrono::milliseconds max_lifetime{1'800'000};
    std::chrono::milliseconds sweep_interval{30'000};
    std::size_t worker_threads = 3;
    // Pause before a worker tries again after a failed open.
    std::chrono::milliseconds retry_delay{200};
};

class Pool;

// A checked-out connection; goes back to the pool when destroyed.
class PooledConnection {
  public:
    PooledConnection(PooledConnection&& other) noexcept;
    PooledConnection& operator=(PooledConnection&&) = delete;
    PooledConnection(const PooledConnection&) = delete;
    PooledConnection& operator=(const PooledConnection&) = delete;
    ~PooledConnection();

    Connection& operator*() { return conn_; }
    Connection* operator->() { return &conn_; }

  private:
    friend class Pool;
    using Clock = std::chrono::steady_clock;
    PooledConnection(Pool* pool, Connection conn, Clock::time_point created)
        : pool_(pool), conn_(std::move(conn)), created_(created) {}

    Pool* pool_;
    Connection conn_;
    Clock::time_point created_;
};

class Pool {
  public:
    // Opens one configured connection, or gives the failure's text.
    using Opener = std::function<Expected<Connection, std::string>()>;

    Pool(PoolConfig config, Opener opener);
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // Waits until the pool holds all its connections; false when `timeout` ran out first.
    bool wait_until_full(std::chrono::milliseconds timeout);

    // The error text is "timed out waiting for connection", followed by ": " and the latest
    // opening failure when there was one.
    Expected<PooledConnection, std::string> checkout();

    std::string timeout_message() const;
    const PoolConfig& config() const { return config_; }

    // Closes the pool for a while, so that the database files can be moved: from now on
    // checkouts fail at once with closed_message() and nothing is opened. Waits up to `timeout`
    // for every checked-out connection to come back, runs `last` on one of them (a checkpoint,
    // say) and closes them all. When a connection stays out or `last` fails, the pool opens
    // again and the error is returned.
    using LastStep = std::function<Expected<void, std::string>(Connection&)>;
    Expected<void, std::string> close(std::chrono::milliseconds timeout, const LastStep& last);
    // Ends a close(): connections are opened again and checkouts wait for them as usual.
    void reopen();
    bool closed() const;
    static constexpr const char* closed_message = "the database is closed for a data reset";
    // Connections open now, idle or checked out.
    std::size_t size() const;

  private:
    friend class PooledConnection;
    using Clock = std::chrono::steady_clock;
    struct Idle {
        Connection conn;
        Clock::time_point created;
        Clock::time_point last_used;
    };

    void worker();
    void sweep_locked(Clock::time_point now, std::vector<Connection>& doomed);
    void give_back(Connection conn, Clock::time_point created);
    std::string timeout_message_locked() const;

    const PoolConfig config_;
    const Opener opener_;

    mutable std::mutex mutex_;
    std::condition_variable available_;  // a connection went idle, or the pool grew
    std::condition_variable work_;       // workers: something to open, a sweep due, or stop
    std::deque<Idle> idle_;
    std::size_t open_ = 0;     // idle + checked out
    std::size_t opening_ = 0;  // opens in progress
    std::string last_error_;
    Clock::time_point next_sweep_;
    bool stopping_ = false;
    bool closed_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace orvix
