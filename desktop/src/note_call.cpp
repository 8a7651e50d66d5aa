#include "nomvel/desktop/note_call.hpp"

#include <string>

#include "nomvel/core/ulid.hpp"
#include "nomvel/desktop/resource_close.hpp"

namespace nomvel::desktop {

core::notes::NoteReply note_call_refusal(core::notes::NoteError error) {
  return core::notes::NoteReply{std::nullopt, core::notes::response::Error{error}};
}

asio::awaitable<CommandAnswer> note_call_command_body(const CommandCall& call) {
  using core::notes::NoteError;
  const auto expected = future_argument<std::string>(call, 0);
  if (!expected) co_return expected.error();
  const auto record = future_argument<core::notes::NoteCall>(call, 1);
  if (!record) co_return record.error();
  const auto refuse = [](NoteError error) { return answer_value(note_call_refusal(error)); };
  if (!future_admits_caller(call, InvokeCallerSet::PanelOrBrowserWindows)) co_return refuse(NoteError::Unavailable);
  if (commands_closed(call.context)) co_return refuse(NoteError::Unavailable);
  if (!core::notes::note_call_is_valid(*record)) co_return refuse(NoteError::Invalid);
  // From here on a quit or relaunch asks this page first; the registration lasts for the process's life.
  const auto manager = call.context.app().manager;
  if (!manager || !register_resource_holder(manager->state, call.context.label())) {
    co_return refuse(NoteError::Unavailable);
  }
  if (!core::parse_canonical_ulid(*expected)) co_return refuse(NoteError::Invalid);
  // No notes service is started in this program, so the shell has nobody to hand the call to: its answer for a
  // profile without notes is "unavailable".
  co_return refuse(NoteError::Unavailable);
}

AsyncCommandBody note_call_body(std::string_view name) {
  return name == "note_call" ? &note_call_command_body : nullptr;
}

}  // namespace nomvel::desktop
