#pragma once
// The command note_call: the front-end's call to the person's notes. Before a valid call runs, the calling web view
// is recorded with the unsaved-changes guard, so that a later quit or relaunch asks that page whether it still holds
// changes. Once its arguments are read the command always answers a note reply; every refusal is its error.
//
// Only the command files and their tests include this header: it brings in Asio's coroutine support.

#include <string_view>

#include "nomvel/core/note_records.hpp"
#include "nomvel/core/notes.hpp"
#include "nomvel/desktop/command_future.hpp"

namespace nomvel::desktop {

// The reply of a call refused before the notes answered: no profile, the error kind.
core::notes::NoteReply note_call_refusal(core::notes::NoteError error);

// The command's body: the caller (main, the panel, the browser windows), commands still open, the call's bounds,
// the guard's registration, the canonical profile.
asio::awaitable<CommandAnswer> note_call_command_body(const CommandCall& call);

// The body of note_call, or none for any other name.
AsyncCommandBody note_call_body(std::string_view name);

}  // namespace nomvel::desktop
