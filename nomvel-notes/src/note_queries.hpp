#pragma once
// The read-only calls: they answer from the index alone and never mark the change record.

#include "nomvel/notes/note_calls.hpp"

namespace nomvel::notes {

// An index error as the failure of a call.
std::unexpected<NoteCallFailure> note_index_failed(const store::StoreError& error);

NoteCallResult list_notes(NotesIndexPlace place, const core::notes::call::List& call);
NoteCallResult resolve_notes(NotesIndexPlace place, const core::notes::call::Resolve& call);
NoteCallResult note_backlinks(NotesIndexPlace place, const core::notes::call::Backlinks& call);

}  // namespace nomvel::notes
