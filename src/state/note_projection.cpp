#include "state/note_projection.hpp"

#include <algorithm>

#include "core/fields.hpp"

namespace orvix {

template <class E>
void NoteProjection::apply_note_event(const E& event) {
    const auto& payload = event.payload;
    if (event.kind == "note.saved") {
        const auto id = text_field(payload, "id");
        if (!id || id->empty()) return;
        if (const auto it = notes_.find(*id); it != notes_.end()) {
            // A note saved again: its texts are written over the ones it has, so that the replay
            // of a long history does not allocate them anew for every save.
            NoteSummary& note = it->second;
            if (const auto ws = text_field(payload, "workspace_id")) {
                if (note.workspace_id) {
                    note.workspace_id->assign(*ws);
                } else {
                    note.workspace_id.emplace(*ws);
                }
            } else {
                note.workspace_id.reset();
            }
            note.title.assign(text_field(payload, "title").value_or(""));
            note.updated_ms = event.ts_ms;
            return;
        }
        NoteSummary note;
        note.id = std::string(*id);
        if (const auto ws = text_field(payload, "workspace_id")) {
            note.workspace_id = std::string(*ws);
        }
        note.title = std::string(text_field(payload, "title").value_or(""));
        note.updated_ms = event.ts_ms;
        notes_.insert_or_assign(std::move(note));
    } else if (event.kind == "note.deleted") {
        const auto it = notes_.find(text_field(payload, "id").value_or(""));
        if (it != notes_.end()) notes_.erase(it);
    }
}

std::vector<NoteSummary> NoteProjection::note_list() const {
    std::vector<NoteSummary> out;
    out.reserve(notes_.size());
    for (const auto& [id, note] : notes_) {
        out.push_back(note);
    }
    // Notes saved at the same time come in the order of their ids.
    std::sort(out.begin(), out.end(), [](const NoteSummary& a, const NoteSummary& b) {
        if (a.updated_ms != b.updated_ms) return a.updated_ms > b.updated_ms;
        return a.id < b.id;
    });
    return out;
}

template void NoteProjection::apply_note_event<Event>(const Event&);
template void NoteProjection::apply_note_event<EventView>(const EventView&);

}  // namespace orvix
