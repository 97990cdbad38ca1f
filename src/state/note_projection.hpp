#pragma once
// One summary per note for the note list, rebuilt from "note.saved" and "note.deleted"; the bodies
// stay in the database. A plain structure: the holder of its lock calls every operation.

#include <string>
#include <unordered_map>
#include <vector>

#include "core/records.hpp"

namespace orvix {

class NoteProjection {
  public:
    using Map = std::unordered_map<std::string, NoteSummary>;

    // Applies "note.saved" and "note.deleted"; every other kind is ignored.
    void apply_note_event(const Event& event);

    // Every note once, by updated_ms descending (stable over the map's order).
    std::vector<NoteSummary> note_list() const;

    const Map& notes() const { return notes_; }

  private:
    Map notes_;
};

}  // namespace orvix
