#pragma once
// Small pieces shared by the command bodies.

#include <optional>
#include <string>

#include "state/app_state.hpp"

namespace orvix::ipc {

// The workspace of a new note, task, timer, habit or order: the one given (the empty text
// included), else the active workspace when there is one. The workspace lock is released before
// the caller goes on.
inline std::optional<std::string> workspace_or_active(AppState& state,
                                                      const std::optional<std::string>& given) {
    if (given) return given;
    return state.workspaces->with([](const WorkspaceProjection& w) -> std::optional<std::string> {
        if (auto active = w.active_workspace()) return std::move(active->id);
        return std::nullopt;
    });
}

}  // namespace orvix::ipc
