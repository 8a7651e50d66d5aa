/*
 * Turns a page's resource command into a message for the shell. The arguments, the caller and the
 * closing state are checked in a fixed order, the first failure becomes the answer, and a call
 * that passes is bundled with the shell handle, the profile and a reply deadline. A permit travels
 * inside the message built from that bundle.
 */
#include "nomvel/desktop/resource_call.hpp"

#include <string>
#include <utility>

#include "nomvel/app/shell/dispatch_state.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/desktop/resource_close.hpp"

namespace nomvel::desktop {

core::resources::ResourceReply resource_call_refusal(core::resources::ResourceError error) {
  return core::resources::ResourceReply{std::nullopt, core::resources::response::Error{error}};
}

// Built on the first call and shared from then on, so the permit limit counts for the whole
// process and not per window.
CallGate& resource_call_gate() {
  static CallGate gate(kResourceCallPermits);
  return gate;
}

std::expected<PreparedResourceCall, CommandAnswer> prepare_resource_call(const CommandCall& call,
                                                                          platform::Clock& clock) {
  using core::resources::ResourceError;
  // An argument that cannot be read answers with the reader's own error; later refusals are reply
  // values that carry a ResourceError.
  auto expected = future_argument<std::string>(call, 0);
  if (!expected) return std::unexpected(std::move(expected).error());
  auto record = future_argument<core::resources::ResourceCall>(call, 1);
  if (!record) return std::unexpected(std::move(record).error());
  const auto refuse = [](ResourceError error) { return std::unexpected(answer_value(resource_call_refusal(error))); };
  if (!future_admits_caller(call, InvokeCallerSet::PanelOrBrowserWindows)) return refuse(ResourceError::Unavailable);
  if (commands_closed(call.context)) return refuse(ResourceError::Unavailable);
  if (!core::resources::resource_call_is_valid(*record)) return refuse(ResourceError::Invalid);
  // Measured only: the shell takes the record itself.
  if (json::write(*record).size() > kResourceCallMaxJsonBytes) return refuse(ResourceError::Invalid);
  // From here on a quit or relaunch asks this page first; the registration lasts for the process's life.
  const auto manager = call.context.app().manager;
  // Registration fails without a close guard, after a close was approved or once shutdown was
  // requested. It follows the caller and record checks, so a call refused there does not make its
  // page a holder that a quit must ask.
  if (!manager || !register_resource_holder(manager->state, call.context.label())) {
    return refuse(ResourceError::Unavailable);
  }
  const auto profile = core::parse_canonical_ulid(*expected);
  if (!profile) return refuse(ResourceError::Invalid);
  const auto services = manager->state.try_state<AppServices>();
  if (!services) return refuse(ResourceError::Unavailable);
  // The deadline is fixed here, so time spent between preparation and the shell's answer counts
  // against the limit.
  return PreparedResourceCall{services->shell, std::move(*record), core::ids::ProfileId(*profile),
                              clock.now() + kResourceCallReplyLimit};
}

app::ShellMessage resource_call_message(PreparedResourceCall prepared, app::ResourceCallReply reply,
                                        CallGate::Permit permit) {
  app::ShellMessage message = app::resource_call_message(prepared.profile, std::move(prepared.call), std::move(reply));
  // The permit moves into the message, so it is not given back when this function returns.
  message.attach(kResourceCallPermitAt, std::move(permit));
  return message;
}

asio::awaitable<CommandAnswer> resource_call_command_body(const CommandCall& call) {
  return run_resource_call(call);
}

AsyncCommandBody resource_call_body(std::string_view name) {
  return name == "resource_call" ? &resource_call_command_body : nullptr;
}

}  // namespace nomvel::desktop
