#pragma once
// Workspaces and which one is active, rebuilt from the "workspace.*" events of the log. A plain
// structure: the holder of its lock calls every operation.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/record_map.hpp"
#include "core/records.hpp"

namespace orvix {

class WorkspaceProjection {
  public:
    using Map = RecordMap<Workspace>;

    // Applies "workspace.created", "workspace.activated" and "workspace.deleted"; every other kind
    // is ignored. Reads the event's kind, payload and ts_ms only.
    // Takes an Event, or an EventView during the replay at start.
    template <class E>
    void apply_workspace_event(const E& event);

    // Every workspace once, by created_ms ascending, then by id.
    std::vector<Workspace> list_workspaces() const;

    // The workspace named by active_id, or none when nothing is active or it does not exist.
    std::optional<Workspace> active_workspace() const;

    // Makes `id` active when such a workspace exists; otherwise nothing changes.
    void set_active(std::string_view id);

    // Inserts a workspace "Default" coloured "#7c9cff" under a new UUID and returns the id. It
    // neither activates the workspace nor appends an event: the caller does both.
    std::string create_default_workspace(std::int64_t created_ms);
    // The same, created now.
    std::string create_default_workspace();

    const std::optional<std::string>& active_id() const { return active_id_; }
    const Map& workspaces() const { return workspaces_; }

  private:
    std::optional<std::string> active_id_;
    Map workspaces_;
};

}  // namespace orvix
