#pragma once
// Tasks and, per workspace, the order the user last gave them, rebuilt from the "task.*" events of
// the log. A plain structure: the holder of its lock calls every operation.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/record_map.hpp"
#include "core/records.hpp"

namespace orvix {

class TaskProjection {
  public:
    using Map = RecordMap<Task>;
    // Keyed by the tasks' workspace id; none (tasks without a workspace) is a key of its own,
    // distinct from the empty text. Lists are kept exactly as the last "task.reordered" gave them.
    using OrderMap = std::unordered_map<std::optional<std::string>, std::vector<std::string>>;

    // Position of a task that no list of its workspace names.
    static constexpr std::int64_t kUnordered = std::numeric_limits<std::int64_t>::max();

    // Applies the "task.*" kinds; every other kind is ignored. Reads kind, payload and ts_ms only.
    // Takes an Event, or an EventView during the replay at start.
    template <class E>
    void apply_task_event(const E& event);

    // Open tasks by priority (high first), then order index, then newest first; followed by done
    // tasks, most recently completed first. Ties on all of these come in the order of the ids.
    std::vector<Task> list_tasks() const;

    // 0-based position of the first occurrence of the task's id in the list stored under its own
    // workspace key, or kUnordered.
    std::int64_t task_order_index(const Task& task) const;

    const Map& tasks() const { return tasks_; }
    const OrderMap& order_by_workspace() const { return order_by_workspace_; }

  private:
    Map tasks_;
    OrderMap order_by_workspace_;
};

}  // namespace orvix
