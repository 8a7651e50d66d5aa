#include "nomvel/desktop/reveal_commands.hpp"

#include <memory>

#include "nomvel/desktop/window_reveal.hpp"

namespace nomvel::desktop {

namespace reveal_commands {

// The reveal's state and the calling window, after the caller was admitted among the browser windows; none when a
// step answered the call itself (a refused caller or a window the host no longer has: false).
struct RevealCall {
  std::shared_ptr<ReadinessGate> gate;
  std::shared_ptr<RevealContext> context;
  std::shared_ptr<PrivilegedWindowView> caller;
};

std::optional<RevealCall> read_reveal_call(const CommandCall& call) {
  if (!read_command_caller(call)) return std::nullopt;
  auto gate = injected_state<ReadinessGate>(call, "gate");
  if (!gate) return std::nullopt;
  auto context = injected_state<RevealContext>(call, "reveal");
  if (!context) return std::nullopt;
  if (!admit_command_caller(call, InvokeCallerSet::BrowserWindows)) return std::nullopt;
  auto caller = context->services->privileged_view(call.context.label());
  if (!caller) {
    answer_command(call, false);
    return std::nullopt;
  }
  return RevealCall{std::move(gate), std::move(context), std::move(caller)};
}

}  // namespace reveal_commands

void ui_ready_command(const CommandCall& call) {
  const auto reveal = reveal_commands::read_reveal_call(call);
  if (!reveal) return;
  const auto manager = call.context.app().manager;
  const auto table = manager ? manager->state.try_state<BrowserGateTable>() : nullptr;
  answer_command(call, ui_ready_body(*reveal->context, *reveal->gate, table.get(), *reveal->caller));
}

void onboarding_finish_command(const CommandCall& call) {
  const auto reveal = reveal_commands::read_reveal_call(call);
  if (!reveal) return;
  answer_command(call, onboarding_finish_body(*reveal->context, *reveal->gate, *reveal->caller));
}

CommandWrapper reveal_command_wrapper(std::string_view name) {
  if (name == "ui_ready") return &ui_ready_command;
  if (name == "onboarding_finish") return &onboarding_finish_command;
  return nullptr;
}

}  // namespace nomvel::desktop
