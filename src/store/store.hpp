#pragma once
// The shared handle of the database: it owns the connection pool and nothing else.

#include <memory>
#include <string>

#include "store/error.hpp"
#include "store/pool.hpp"

namespace orvix {

inline constexpr const char* kDatabaseFileName = "orvix.db";

class Store {
  public:
    Store(PoolConfig config, std::string path);

    // One connection for the length of an operation; a checkout that times out is a pool error.
    StoreResult<PooledConnection> connection();
    const std::string& path() const { return path_; }
    Pool& pool() { return pool_; }

  private:
    std::string path_;
    Pool pool_;
};

// A statement prepared on a connection checked out for it; both are released together, the
// statement first.
struct Query {
    PooledConnection conn;
    Statement stmt;
};
StoreResult<Query> query(Store& store, std::string_view sql);

// Sets up a freshly opened connection: busy timeout first (so that concurrent openers of a new
// file wait for each other's locks instead of failing), then WAL journal, NORMAL sync and foreign
// keys.
StoreResult<void> configure_connection(Connection& conn);

// Builds the pool over the file and returns once it holds all its connections.
StoreResult<std::shared_ptr<Store>> open_store(const std::string& path, PoolConfig config = {});

// Creates every table, index, trigger and the full-text table when missing, and repairs the
// full-text index when its row count differs from the notes table's.
StoreResult<void> migrate(Store& store);

}  // namespace orvix
