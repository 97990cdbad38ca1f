#include "state/note_projection.hpp"

#include <algorithm>

#include "core/fields.hpp"

namespace orvix {

void NoteProjection::apply_note_event(const Event& event) {
    const Json& payload = event.payload;
    if (event.kind == "note.saved") {
        const auto id = text_field(payload, "id");
        if (!id || id->empty()) return;
        NoteSummary note;
        note.id = std::string(*id);
        if (const auto ws = text_field(payload, "workspace_id")) {
            note.workspace_id = std::string(*ws);
        }
        note.title = std::string(text_field(payload, "title").value_or(""));
        note.updated_ms = event.ts_ms;
        notes_.insert_or_assign(note.id, std::move(note));
    } else if (event.kind == "note.deleted") {
        notes_.erase(std::string(text_field(payload, "id").value_or("")));
    }
}

std::vector<NoteSummary> NoteProjection::note_list() const {
    std::vector<NoteSummary> out;
    out.reserve(notes_.size());
    for (const auto& [id, note] : notes_) {
        out.push_back(note);
    }
    std::stable_sort(out.begin(), out.end(), [](const NoteSummary& a, const NoteSummary& b) {
        return a.updated_ms > b.updated_ms;
    });
    return out;
}

}  // namespace orvix
