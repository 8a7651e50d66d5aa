/*
 * Turns a page's note command into a shell message and a receiver for its answer.
 * prepare_note_call decodes the arguments, then checks the caller, the call and the free capacity
 * before it builds anything. Arguments that do not decode return their own error, while later
 * refusals are encoded as a NoteReply, the same shape a real answer has.
 */
#include "nomvel/desktop/note_call.hpp"

#include <functional>
#include <string>
#include <utility>

#include "nomvel/app/shell/dispatch_state.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/desktop/resource_close.hpp"

namespace nomvel::desktop {

namespace {

// The number of permits the shared gate starts with; when none can be taken, a call is answered
// with Capacity.
constexpr std::uint32_t kNoteCallPermits = 8;

}  // namespace

core::notes::NoteReply note_call_refusal(core::notes::NoteError error) {
  return core::notes::NoteReply{std::nullopt, core::notes::response::Error{error}};
}

CallGate& note_call_gate() {
  // Built on first use and shared by the whole process, so the limit counts calls from every
  // window together.
  static CallGate gate(kNoteCallPermits);
  return gate;
}

std::expected<PreparedNoteCall, CommandAnswer> prepare_note_call(const CommandCall& call, platform::Clock& clock) {
  using core::notes::NoteError;
  auto expected = future_argument<std::string>(call, 0);
  if (!expected) return std::unexpected(std::move(expected).error());
  auto record = future_argument<core::notes::NoteCall>(call, 1);
  if (!record) return std::unexpected(std::move(record).error());
  const auto refuse = [](NoteError error) { return std::unexpected(answer_value(note_call_refusal(error))); };
  if (!future_admits_caller(call, InvokeCallerSet::PanelOrBrowserWindows)) return refuse(NoteError::Unavailable);
  if (commands_closed(call.context)) return refuse(NoteError::Unavailable);
  if (!core::notes::note_call_is_valid(*record)) return refuse(NoteError::Invalid);
  // From here on a quit or relaunch asks this page first; the registration lasts for the process's life.
  const auto manager = call.context.app().manager;
  // Placed after the caller, closing and validity checks, so a call they refuse registers no
  // holder.
  if (!manager || !register_resource_holder(manager->state, call.context.label())) {
    return refuse(NoteError::Unavailable);
  }
  const auto profile = core::parse_canonical_ulid(*expected);
  if (!profile) return refuse(NoteError::Invalid);
  auto permit = note_call_gate().try_take();
  if (!permit) return refuse(NoteError::Capacity);
  const auto services = manager->state.try_state<AppServices>();
  if (!services) return refuse(NoteError::Unavailable);

  // The two ends part here: the message carries the sender inside its reply callback, and the
  // caller keeps the receiver. The permit moves into the result too, so it is held for as long as
  // the prepared call is.
  auto ends = base::make_reply<std::string>(clock);
  app::NoteCallReply reply([sender = std::move(ends.sender)](core::notes::NoteReply answer) mutable {
    sender.send(json::write(answer));
  });
  return PreparedNoteCall{services->shell,
                          app::note_call_message(core::ids::ProfileId(*profile), std::move(*record), std::move(reply)),
                          std::move(ends.receiver), std::move(*permit)};
}

asio::awaitable<CommandAnswer> note_call_command_body(const CommandCall& call) { return run_note_call(call); }

AsyncCommandBody note_call_body(std::string_view name) {
  return name == "note_call" ? &note_call_command_body : nullptr;
}

}  // namespace nomvel::desktop
