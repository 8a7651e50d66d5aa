#include "nomvel/app/shell/toolbar_actions.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "nomvel/app/ports/engine_port.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/base/log_line.hpp"

namespace nomvel::app {

using ipc::OperationOutcome;
using ipc::OperationReason;

ToolbarCallState::ToolbarCallState() = default;
ToolbarCallState::~ToolbarCallState() = default;

namespace {

// The action the call names, or why it may not run.
std::optional<ActionRejection> check_toolbar_call(const ShellState& state, ToolbarActionHooks& hooks,
                                                  const ToolbarActionCall& call) {
  const auto runtime = hooks.extension_runtime(state, call.runtime_id);
  if (!runtime || !runtime->running || !runtime->has_toolbar_action) return ActionRejection::TabUnavailable;
  const auto& calls = state.toolbar_calls;
  const auto registration = calls.registrations.find(call.runtime_id);
  if (registration == calls.registrations.end() || registration->second.action_state != runtime->action_state ||
      registration->second.generation != runtime->generation || registration->second.actions.empty()) {
    return ActionRejection::ActionUnavailable;
  }
  const auto& actions = registration->second.actions;
  const auto action = std::ranges::find(actions, call.action, &RegisteredToolbarAction::key);
  if (action == actions.end()) return ActionRejection::ActionUnavailable;
  if (action->token != call.token) return ActionRejection::RuntimeSuperseded;
  if (!call.user_gesture && !action->without_gesture) return ActionRejection::ActionDisabled;
  if (calls.pending.size() >= kMaxPendingToolbarCalls) return ActionRejection::CapacityExceeded;
  return std::nullopt;
}

OperationAnswer refuse_toolbar_call(ShellState& state, ToolbarActionHooks& hooks, const ToolbarActionCall& call,
                                    ActionRejection reason) {
  base::write_log_line(std::string(kToolbarRejectedLine) + std::string(action_rejection_name(reason)));
  hooks.report_action_failure(state, call.runtime_id, reason);
  if (reason == ActionRejection::NativeAdmissionFailed) {
    return answers::kNativeRefused;
  }
  if (reason == ActionRejection::UnsupportedPlatform) {
    return answers::kUnsupported;
  }
  return answers::kInvalidScope;
}

}  // namespace

OperationAnswer admit_toolbar_action_call(ShellState& state, ToolbarActionHooks& hooks, const ToolbarActionCall& call) {
  if (const auto reason = check_toolbar_call(state, hooks, call)) return refuse_toolbar_call(state, hooks, call, *reason);
  auto& calls = state.toolbar_calls;
  const std::uint64_t call_id = calls.next_call_id;
  if (!calls.ids_left || calls.pending.contains(call_id)) {
    return refuse_toolbar_call(state, hooks, call, ActionRejection::NativeAdmissionFailed);
  }
  if (call_id == std::numeric_limits<std::uint64_t>::max()) {
    calls.ids_left = false;
  } else {
    ++calls.next_call_id;
  }
  calls.pending.insert(call_id);
  const ToolbarRegistration& registration = calls.registrations.at(call.runtime_id);
  ToolbarActionCallRecord record;
  record.call_id = call_id;
  record.runtime_id = call.runtime_id;
  record.action = call.action;
  record.extra = call.extra;
  record.payload = call.payload;
  record.token = call.token;
  record.user_gesture = call.user_gesture;
  record.action_state = registration.action_state;
  record.registration_generation = registration.generation;
  const std::uint8_t byte = state.ports.engine ? state.ports.engine->run_toolbar_action(record) : kEngineUnsupported;
  if (byte == kEngineQueued) return answers::kNativePending;
  calls.pending.erase(call_id);
  return refuse_toolbar_call(state, hooks, call,
                             byte == kEngineNotAdmitted ? ActionRejection::NativeAdmissionFailed
                                                        : ActionRejection::UnsupportedPlatform);
}

bool settle_toolbar_action_call(ShellState& state, std::uint64_t call_id) {
  return state.toolbar_calls.pending.erase(call_id) > 0;
}

}  // namespace nomvel::app
