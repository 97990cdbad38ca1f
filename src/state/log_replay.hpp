#pragma once
// The start-up replay: the projections and the log summary rebuilt from the rows of the log. One
// thread steps the database and copies the rows of the projections' kinds into batches; two
// workers take every batch, each parsing and applying only the events of its own part of the
// state (the tasks; the timers, notes, workspaces and habits), each with a summary of its own
// completions, merged into the caller's once both are done. Every projection sees its events in
// log order, and no part of the state is touched by two threads, so the end state is the one
// applying the events one by one on a single thread gives.

#include <cstddef>

#include "state/log_summary.hpp"
#include "state/projection_set.hpp"
#include "store/store.hpp"

namespace orvix {

struct ReplayOptions {
    // Rows per batch handed from the reading thread to the workers.
    std::size_t batch_rows = 2048;
    // Batches a worker may have waiting before the reading thread waits for it.
    std::size_t queued_batches = 16;
};

// Applies the rows after the summary's cursor to `projections` and `summary`, moving the cursor
// over every row read, as read_log does with a reader that applies each event to both. On a
// failure of the database part way, the events read before it are applied and the error is
// returned. An exception thrown while applying comes out of this call once every thread has
// stopped.
StoreResult<void> replay_log(Store& store, ProjectionSet& projections, LogSummary& summary,
                             ReplayOptions options = {});

}  // namespace orvix
