/*
 * Takes a click on an extension's toolbar action from the front-end to the engine.
 * toolbar_action_message and read_toolbar_action_message pack and unpack it at the same offsets;
 * invoke_toolbar_action then checks it against the actions last shown for the focused window's
 * tab, takes a call id and hands the call to the engine. Calls that the engine queued are noted as
 * pending, and refusals are both reported and logged.
 */
#include "nomvel/app/shell/toolbar_actions.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <string>

#include "nomvel/app/actor/message.hpp"
#include "nomvel/app/ports/engine_port.hpp"
#include "nomvel/app/shell/engine_intake.hpp"
#include "nomvel/app/shell/extension_toolbar.hpp"
#include "nomvel/app/shell/projections.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/base/log_line.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/ipc/lib.hpp"

namespace nomvel::app {

using ipc::OperationOutcome;
using ipc::OperationReason;

namespace {

// Logs the reason and answers for it; the caller reports it to the front-end.
OperationAnswer refusal_answer(ActionRejection reason) {
  base::write_log_line(std::string(kToolbarRejectedLine) + std::string(action_rejection_name(reason)));
  if (reason == ActionRejection::NativeAdmissionFailed) {
    return answers::kNativeRefused;
  }
  if (reason == ActionRejection::UnsupportedPlatform) {
    return answers::kUnsupported;
  }
  // The remaining reasons share one answer; the log line and the report keep them apart.
  return answers::kInvalidScope;
}

// The next call id, none once they ran out or when it is still waiting for the engine.
std::optional<std::uint64_t> take_toolbar_call_id(ToolbarCallState& calls, bool waiting) {
  const std::uint64_t call_id = calls.next_call_id;
  // An id that is still waiting is not used up, so the next click tries the same one again.
  if (!calls.ids_left || waiting) return std::nullopt;
  // The highest id is still given out once, and ids_left then blocks the rest, so the counter does
  // not wrap round to ids used before.
  if (call_id == std::numeric_limits<std::uint64_t>::max()) {
    calls.ids_left = false;
  } else {
    ++calls.next_call_id;
  }
  return call_id;
}

// Meant for bytes other than kEngineQueued; whatever is not kEngineNotAdmitted counts as
// unsupported.
ActionRejection engine_refusal(std::uint8_t byte) {
  return byte == kEngineNotAdmitted ? ActionRejection::NativeAdmissionFailed : ActionRejection::UnsupportedPlatform;
}

// Kind 101's fields: the profile at 16-31 and the installation at 32-47 (high word first), the runtime generation
// at 48 and the action revision at 56, the anchor's x, y, width and height at 64, 72, 80 and 88 (64-bit floats),
// the mode last, in byte 96.
constexpr std::size_t kClickProfileAt = 16;
constexpr std::size_t kClickInstallAt = 32;
constexpr std::size_t kClickGenerationAt = 48;
constexpr std::size_t kClickRevisionAt = 56;
constexpr std::size_t kClickAnchorAt = 64;
constexpr std::size_t kClickModeAt = 96;

// Why the click may not run, or the action it names among those shown on the window's tab in front.
std::optional<ActionRejection> check_toolbar_click(const ShellState& state, const ToolbarActionClick& click,
                                                   const ShellWindowRecord* window) {
  // The click names the profile it was made in, so one that arrives after the window changed
  // profile is refused.
  if (window == nullptr || window->profile != click.profile || !window->active_item) {
    return ActionRejection::TabUnavailable;
  }
  const auto surface = state.extension_runtimes.surfaces.find(click.profile);
  if (surface == state.extension_runtimes.surfaces.end() || surface->second.runtime == nullptr ||
      !surface->second.runtime->live) {
    return ActionRejection::RuntimeUnavailable;
  }
  const auto shown = state.projections.toolbar_action_records.find(click.profile);
  if (shown == state.projections.toolbar_action_records.end()) return ActionRejection::ActionUnavailable;
  // The shown actions carry their ids as text, so the click's ids are formatted once, before the
  // loops.
  const std::string install = core::format_ulid(click.install);
  const std::string generation = ipc::operation_id_text(click.runtime_generation);
  const std::string revision = ipc::operation_id_text(click.action_revision);
  // Holds the best explanation so far if no action matches. A click for generation 7 when the tab
  // shows the same install at generation 8 ends as RuntimeSuperseded; an unknown install, or the
  // right generation with another revision, leaves ActionUnavailable.
  std::optional<ActionRejection> best = ActionRejection::ActionUnavailable;
  for (const ToolbarActionRecord& record : shown->second) {
    if (record.window != window->number || record.tab != window->active_item) continue;
    for (const ipc::ExtensionActionView& action : record.actions) {
      if (action.runtime.install_id != install) continue;
      // The extension's runtime was replaced since the chrome was shown this action.
      if (action.runtime.generation != generation) {
        best = ActionRejection::RuntimeSuperseded;
        // The search goes on, since a later entry may match the click exactly.
        continue;
      }
      if (action.revision != revision) continue;
      // An empty result means that the click may run.
      return action.enabled ? std::nullopt : std::optional(ActionRejection::ActionDisabled);
    }
  }
  return best;
}

// The failure is reported for the tab in front now, or for no tab when no window has the focus.
OperationAnswer refuse_toolbar_click(ShellState& state, const ToolbarActionClick& click, ActionRejection reason) {
  const ShellWindowRecord* window = focused_window_record(state);
  report_action_failure(state, click.profile, window ? window->active_item : std::nullopt, reason);
  return refusal_answer(reason);
}

}  // namespace

ShellMessage toolbar_action_message(const ToolbarActionClick& click) {
  ShellMessage message(kToolbarActionCallKind);
  message.set_word(kClickProfileAt, click.profile.value().hi).set_word(kClickProfileAt + 8, click.profile.value().lo);
  message.set_word(kClickInstallAt, click.install.hi).set_word(kClickInstallAt + 8, click.install.lo);
  message.set_word(kClickGenerationAt, click.runtime_generation).set_word(kClickRevisionAt, click.action_revision);
  const double anchor[] = {click.anchor.x, click.anchor.y, click.anchor.width, click.anchor.height};
  for (std::size_t i = 0; i < std::size(anchor); ++i) {
    // The bits of the double are copied unchanged, so reading gives back exactly the same number.
    // The width, at i = 2, lands at 64 + 16 = 80.
    message.set_word(kClickAnchorAt + 8 * i, std::bit_cast<std::uint64_t>(anchor[i]));
  }
  message.set_byte(kClickModeAt, static_cast<std::uint8_t>(click.mode));
  return message;
}

std::optional<ToolbarActionClick> read_toolbar_action_message(const ShellMessage& message) {
  const std::uint8_t mode = message.byte(kClickModeAt);
  // The range is checked before the cast below, which relies on Menu having the highest value in
  // ToolbarActionMode.
  if (message.kind() != kToolbarActionCallKind || mode > static_cast<std::uint8_t>(ToolbarActionMode::Menu)) {
    return std::nullopt;
  }
  const auto float_at = [&](std::size_t at) { return std::bit_cast<double>(message.word(at)); };
  ToolbarActionClick click;
  click.profile = core::ids::ProfileId(core::Ulid{message.word(kClickProfileAt), message.word(kClickProfileAt + 8)});
  click.install = core::Ulid{message.word(kClickInstallAt), message.word(kClickInstallAt + 8)};
  click.runtime_generation = message.word(kClickGenerationAt);
  click.action_revision = message.word(kClickRevisionAt);
  click.anchor = {float_at(kClickAnchorAt), float_at(kClickAnchorAt + 8), float_at(kClickAnchorAt + 16),
                  float_at(kClickAnchorAt + 24)};
  click.mode = static_cast<ToolbarActionMode>(mode);
  return click;
}

OperationAnswer invoke_toolbar_action(ShellState& state, const ToolbarActionClick& click) {
  const ShellWindowRecord* window = focused_window_record(state);
  // Past this check the window exists and has an active item, and the profile has a live runtime;
  // the dereferences and the at() below depend on that.
  if (const auto reason = check_toolbar_click(state, click, window)) return refuse_toolbar_click(state, click, *reason);
  auto& pending = state.extension_runtimes.pending_invocations;
  // Refused before an id is taken, so a full table does not use up ids.
  if (pending.size() >= kMaxPendingToolbarCalls) {
    return refuse_toolbar_click(state, click, ActionRejection::CapacityExceeded);
  }
  auto& calls = state.toolbar_calls;
  const auto invocation = take_toolbar_call_id(calls, pending.contains(calls.next_call_id));
  if (!invocation) return refuse_toolbar_click(state, click, ActionRejection::NativeAdmissionFailed);
  const ExtensionSurfaceRuntime& runtime = *state.extension_runtimes.surfaces.at(click.profile).runtime;
  const ToolbarActionInvocation sent{*invocation, *window->active_item, runtime.identity, runtime.handle, click};
  // Without an engine the call takes the same path as an unsupported one.
  const std::uint8_t byte = state.ports.engine ? state.ports.engine->invoke_toolbar_action(sent) : kEngineUnsupported;
  if (byte != kEngineQueued) return refuse_toolbar_click(state, click, engine_refusal(byte));
  // Noted only once the engine has queued the call, so a refused one leaves no pending entry. Its
  // id stays used: if call 7 is refused, the next click gets 8.
  note_action_invocation(state, click.profile, *invocation);
  return answers::kNativePending;
}

}  // namespace nomvel::app
