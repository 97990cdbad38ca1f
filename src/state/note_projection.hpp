#pragma once
// One summary per note for the note list, rebuilt from "note.saved" and "note.deleted"; the bodies
// stay in the database. A plain structure: the holder of its lock calls every operation.

#include <string>
#include <unordered_map>
#include <vector>

#include "core/record_map.hpp"
#include "core/records.hpp"

namespace orvix {

class NoteProjection {
  public:
    using Map = RecordMap<NoteSummary>;

    // Applies "note.saved" and "note.deleted"; every other kind is ignored.
    // Takes an Event, or an EventView during the replay at start.
    template <class E>
    void apply_note_event(const E& event);

    // Every note once, by updated_ms descending, then by id.
    std::vector<NoteSummary> note_list() const;

    const Map& notes() const { return notes_; }

  private:
    Map notes_;
};

}  // namespace orvix
