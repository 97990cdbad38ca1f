#include "state/task_projection.hpp"

#include <algorithm>
#include <string_view>

#include "core/fields.hpp"

namespace orvix {

namespace {

// "high" and "low" name themselves; every other text means med.
TaskPriority priority_from_text(std::string_view text) {
    if (text == "high") return TaskPriority::High;
    if (text == "low") return TaskPriority::Low;
    return TaskPriority::Med;
}

template <class P>
std::optional<std::string> optional_text(const P& payload, std::string_view key) {
    const auto text = text_field(payload, key);
    if (!text) return std::nullopt;
    return std::string(*text);
}

// Position of the first occurrence of each id in one order list.
using PositionIndex = std::unordered_map<std::string_view, std::int64_t>;

PositionIndex index_positions(const std::vector<std::string>& ids) {
    PositionIndex index;
    index.reserve(ids.size());
    std::int64_t pos = 0;
    for (const auto& id : ids) {
        index.try_emplace(id, pos++);
    }
    return index;
}

}  // namespace

template <class E>
void TaskProjection::apply_task_event(const E& event) {
    const auto& payload = event.payload;
    const std::string_view kind = event.kind;
    if (!kind.starts_with("task.")) return;

    if (kind == "task.created") {
        const auto id = text_field(payload, "id");
        if (!id || id->empty()) return;
        Task task;
        task.id = std::string(*id);
        task.workspace_id = optional_text(payload, "workspace_id");
        task.title = std::string(text_field(payload, "title").value_or(""));
        task.status = TaskStatus::Todo;
        task.created_ms = event.ts_ms;
        task.completed_ms = std::nullopt;
        task.priority = priority_from_text(text_field(payload, "priority").value_or(""));
        task.due_ms = i64_field(payload, "due_ms");
        tasks_.insert_or_assign(std::move(task));
        return;
    }

    if (kind == "task.reordered") {
        auto key = optional_text(payload, "workspace_id");
        const auto list = member(payload, "ordered_ids");
        const bool is_list = list && list->is_array();
        const auto stored = order_by_workspace_.find(key);
        if (stored == order_by_workspace_.end()) {
            std::vector<std::string> ids;
            if (is_list) {
                ids.reserve(list->size());
                for (const auto& element : *list) {
                    if (const auto text = as_text(element)) ids.emplace_back(*text);
                }
            }
            order_by_workspace_.emplace(std::move(key), std::move(ids));
            return;
        }
        // The workspace's list is written over in place: its strings keep their storage, and
        // ids all have the same length, so a new order of the same tasks allocates nothing.
        std::vector<std::string>& ids = stored->second;
        std::size_t n = 0;
        if (is_list) {
            for (const auto& element : *list) {
                const auto text = as_text(element);
                if (!text) continue;
                if (n < ids.size()) {
                    ids[n].assign(*text);
                } else {
                    ids.emplace_back(*text);
                }
                ++n;
            }
        }
        ids.erase(ids.begin() + static_cast<std::ptrdiff_t>(n), ids.end());
        return;
    }

    if (kind == "task.deleted") {
        const std::string_view id = text_field(payload, "id").value_or("");
        if (const auto it = tasks_.find(id); it != tasks_.end()) tasks_.erase(it);
        // Most stored ids differ from this one in their length or first byte, which are
        // compared before the whole text.
        const auto same = [id](const std::string& s) {
            return s.size() == id.size() && (id.empty() || s.front() == id.front()) && s == id;
        };
        for (auto& [key, ids] : order_by_workspace_) {
            std::erase_if(ids, same);
        }
        return;
    }

    // The remaining kinds change one existing task. An absent id looks up the empty text, which
    // names no task.
    if (kind != "task.renamed" && kind != "task.due_set" && kind != "task.completed" &&
        kind != "task.uncompleted" && kind != "task.priority_set") {
        return;
    }
    const auto it = tasks_.find(text_field(payload, "id").value_or(""));
    if (it == tasks_.end()) return;
    Task& task = it->second;

    if (kind == "task.renamed") {
        if (const auto title = text_field(payload, "title")) task.title.assign(*title);
    } else if (kind == "task.due_set") {
        // The key alone decides: a value that is not an integer (null included) clears the due
        // time.
        if (const auto due = member(payload, "due_ms")) task.due_ms = as_i64(*due);
    } else if (kind == "task.completed") {
        task.status = TaskStatus::Done;
        task.completed_ms = event.ts_ms;
    } else if (kind == "task.uncompleted") {
        task.status = TaskStatus::Todo;
        task.completed_ms = std::nullopt;
    } else if (kind == "task.priority_set") {
        if (const auto priority = text_field(payload, "priority")) {
            task.priority = priority_from_text(*priority);
        }
    }
}

std::int64_t TaskProjection::task_order_index(const Task& task) const {
    if (order_by_workspace_.empty()) return kUnordered;
    const auto list = order_by_workspace_.find(task.workspace_id);
    if (list == order_by_workspace_.end()) return kUnordered;
    const auto& ids = list->second;
    const auto pos = std::find(ids.begin(), ids.end(), task.id);
    if (pos == ids.end()) return kUnordered;
    return static_cast<std::int64_t>(pos - ids.begin());
}

std::vector<Task> TaskProjection::list_tasks() const {
    struct Ranked {
        const Task* task;
        std::int64_t order;
    };
    std::vector<Ranked> open;
    std::vector<const Task*> done;

    // Each order list is indexed once, on first use, so that ranking every task costs one lookup
    // instead of a scan of its list.
    std::unordered_map<const std::vector<std::string>*, PositionIndex> indexes;
    const auto order_of = [&](const Task& task) -> std::int64_t {
        const auto list = order_by_workspace_.find(task.workspace_id);
        if (list == order_by_workspace_.end()) return kUnordered;
        auto [index, fresh] = indexes.try_emplace(&list->second);
        if (fresh) index->second = index_positions(list->second);
        const auto pos = index->second.find(task.id);
        return pos == index->second.end() ? kUnordered : pos->second;
    };

    for (const auto& [id, task] : tasks_) {
        if (task.status == TaskStatus::Done) {
            done.push_back(&task);
        } else {
            open.push_back({&task, order_of(task)});
        }
    }

    // Tasks that tie on every key come in the order of their ids, whatever the map's order.
    std::sort(open.begin(), open.end(), [](const Ranked& a, const Ranked& b) {
        if (a.task->priority != b.task->priority) return a.task->priority < b.task->priority;
        if (a.order != b.order) return a.order < b.order;
        if (a.task->created_ms != b.task->created_ms)
            return a.task->created_ms > b.task->created_ms;
        return a.task->id < b.task->id;
    });
    std::sort(done.begin(), done.end(), [](const Task* a, const Task* b) {
        const auto at = a->completed_ms.value_or(0);
        const auto bt = b->completed_ms.value_or(0);
        if (at != bt) return at > bt;
        return a->id < b->id;
    });

    std::vector<Task> out;
    out.reserve(open.size() + done.size());
    for (const auto& r : open) {
        out.push_back(*r.task);
    }
    for (const Task* t : done) {
        out.push_back(*t);
    }
    return out;
}

template void TaskProjection::apply_task_event<Event>(const Event&);
template void TaskProjection::apply_task_event<EventView>(const EventView&);

}  // namespace orvix
