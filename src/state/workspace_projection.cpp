/*
 * Folds workspace events into a map of workspaces and, apart from it, the id of the active one.
 * The two are not forced to agree: an activation event may name a workspace the map does not hold,
 * so active_workspace() looks the id up on each read. Direct changes through set_active() and
 * create_default_workspace() act on the same state as the events.
 */
#include "state/workspace_projection.hpp"

#include <algorithm>

#include "core/clock.hpp"
#include "core/fields.hpp"
#include "core/uuid.hpp"

namespace orvix {

namespace {

constexpr std::string_view kDefaultName = "Workspace";
constexpr std::string_view kDefaultColor = "#7c9cff";

}  // namespace

template <class E>
void WorkspaceProjection::apply_workspace_event(const E& event) {
    const auto& payload = event.payload;
    if (event.kind == "workspace.created") {
        const auto id = text_field(payload, "id");
        if (!id || id->empty()) return;
        Workspace ws;
        ws.id = std::string(*id);
        ws.name = std::string(text_field(payload, "name").value_or(kDefaultName));
        ws.color = std::string(text_field(payload, "color").value_or(kDefaultColor));
        ws.created_ms = event.ts_ms;
        // A repeated creation replaces name, colour and creation time, and so may move the
        // workspace in the list; the active id is untouched.
        workspaces_.insert_or_assign(std::move(ws));
    } else if (event.kind == "workspace.activated") {
        const auto id = text_field(payload, "id");
        if (!id || id->empty()) return;
        // Stored without a lookup, unlike in set_active(), so an activation takes effect even if
        // the workspace is created by a later event.
        active_id_ = std::string(*id);
    } else if (event.kind == "workspace.deleted") {
        const std::string_view id = text_field(payload, "id").value_or("");
        if (const auto it = workspaces_.find(id); it != workspaces_.end()) workspaces_.erase(it);
        // Runs even when no such workspace was found. An empty active id is never stored, so a
        // deletion without an id clears nothing here.
        if (active_id_ == id) active_id_.reset();
    }
}

std::vector<Workspace> WorkspaceProjection::list_workspaces() const {
    std::vector<Workspace> out;
    out.reserve(workspaces_.size());
    for (const auto& [id, ws] : workspaces_) {
        out.push_back(ws);
    }
    // Workspaces created at the same time come in the order of their ids.
    std::sort(out.begin(), out.end(), [](const Workspace& a, const Workspace& b) {
        if (a.created_ms != b.created_ms) return a.created_ms < b.created_ms;
        return a.id < b.id;
    });
    return out;
}

std::optional<Workspace> WorkspaceProjection::active_workspace() const {
    if (!active_id_) return std::nullopt;
    const auto it = workspaces_.find(*active_id_);
    if (it == workspaces_.end()) return std::nullopt;
    return it->second;
}

void WorkspaceProjection::set_active(std::string_view id) {
    if (workspaces_.find(id) != workspaces_.end()) active_id_ = std::string(id);
}

std::string WorkspaceProjection::create_default_workspace(std::int64_t created_ms) {
    Workspace ws;
    ws.id = new_uuid_v4();
    ws.name = "Default";
    ws.color = std::string(kDefaultColor);
    ws.created_ms = created_ms;
    // Copied before the record is moved into the map, after which ws.id no longer has a dependable
    // value.
    std::string id = ws.id;
    workspaces_.insert_or_assign(std::move(ws));
    return id;
}

std::string WorkspaceProjection::create_default_workspace() {
    return create_default_workspace(now_ms());
}

// The template's body is visible only in this source, so each event type that callers pass needs
// its instantiation here.
template void WorkspaceProjection::apply_workspace_event<Event>(const Event&);
template void WorkspaceProjection::apply_workspace_event<EventView>(const EventView&);

}  // namespace orvix
