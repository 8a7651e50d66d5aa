#pragma once
// The command note_call: the front-end's call to the person's notes. Before a valid call runs, the calling web view
// is recorded with the unsaved-changes guard, so that a later quit or relaunch asks that page whether it still holds
// changes. The call then goes to the shell, which hands it to the notes of the profile it serves. Once its arguments
// are read the command always answers a note reply; every refusal is its error.
//
// Only the command files and their tests include this header: it brings in Asio's coroutine support.

#include <expected>
#include <string>
#include <string_view>

#include "nomvel/core/note_records.hpp"
#include "nomvel/core/notes.hpp"
#include "nomvel/desktop/command_future.hpp"
#include "nomvel/desktop/data_call_commands.hpp"

namespace nomvel::desktop {

// The reply of a call refused before the notes answered: no profile, the error kind.
core::notes::NoteReply note_call_refusal(core::notes::NoteError error);

// The process-wide permits of note calls: one is held from the send until the command ends.
CallGate& note_call_gate();

// A call ready for the shell: the kind-42 message with the call, its reply handle and the profile; the permit the
// call holds until the command ends.
struct PreparedNoteCall {
  app::ShellActorHandle shell;
  app::ShellMessage message;
  base::ReplyReceiver<std::string> reply;  // the note reply's JSON text
  CallGate::Permit permit;
};

// Everything before the send: the caller (main, the panel, the browser windows), commands still open, the call's
// bounds, the guard's registration, the canonical profile and a free permit. A call that ends there has its answer.
std::expected<PreparedNoteCall, CommandAnswer> prepare_note_call(const CommandCall& call, platform::Clock& clock);

// The whole body; the timer type is a parameter for the tests' manual clock. A shell that takes no message answers
// "unavailable"; no reply within the command's limit, or a reply handle dropped unanswered, is "outcome_unknown".
template <class Timer = asio::steady_timer>
asio::awaitable<CommandAnswer> run_note_call(const CommandCall& call, platform::Clock& clock = platform::real_clock()) {
  using core::notes::NoteError;
  auto prepared = prepare_note_call(call, clock);
  if (!prepared) co_return std::move(prepared).error();
  if (!app::try_send_to_shell_actor(prepared->shell, std::move(prepared->message))) {
    co_return answer_value(note_call_refusal(NoteError::Unavailable));
  }
  auto reply = co_await app::wait_for_reply_within<std::string, Timer>(prepared->reply,
                                                                       *shell_reply_limit(call.command.name));
  if (!reply) co_return answer_value(note_call_refusal(NoteError::OutcomeUnknown));
  co_return answer_json(std::move(*reply));
}

asio::awaitable<CommandAnswer> note_call_command_body(const CommandCall& call);

// The body of note_call, or none for any other name.
AsyncCommandBody note_call_body(std::string_view name);

}  // namespace nomvel::desktop
