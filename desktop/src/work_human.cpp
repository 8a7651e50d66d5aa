/*
 * Maps the hand-over command names to coroutine bodies, admits browser windows as callers and
 * checks in two halves whether a person is done with a page. begin_human_check starts a probe and
 * poll_human_check later reads its answer. Both find the entry anew through visit and test the
 * hold again, because it can lapse or change generation between the two calls.
 */
#include "nomvel/desktop/work_human.hpp"

#include <type_traits>
#include <utility>

#include "nomvel/desktop/async_command_group.hpp"
#include "nomvel/desktop/caller_admission.hpp"
#include "nomvel/desktop/command_frame.hpp"
#include "nomvel/desktop/startup.hpp"

namespace nomvel::desktop {

namespace {

using ipc::work::WorkFailureV1;
using Outcome = human::WorkHumanCheckOutcomeV1;

// A hold for another reason has nothing to probe, and begin_human_check answers Unavailable for
// it.
bool human_check_kind(human::WorkHumanReasonV1 kind) {
  return kind == human::WorkHumanReasonV1::SignIn || kind == human::WorkHumanReasonV1::Challenge;
}

template <class Operation>
asio::awaitable<CommandAnswer> hand_over_operation_body(const CommandCall& call) {
  return work_human_operation_command<Operation>(call);
}
asio::awaitable<CommandAnswer> hand_over_check_body(const CommandCall& call) { return work_human_check_command(call); }

}  // namespace

bool admits_hand_over_caller(const CommandCall& call) {
  return admit_invoke_caller(command_policy(call), call.context, InvokeCallerSet::BrowserWindows,
                             command_admission_name(call.command.name));
}

// The deadline itself is already too late, and a hold without a deadline does not stand. A
// differing generation means the caller's page id belongs to another hold on the same step.
bool human_hold_stands(const HandOverPage& entry, const HumanHold& hold, const human::WorkHumanPageIdV1& page,
                       platform::Clock::time_point now) {
  return hold.deadline && hold.generation == page.generation && now < *hold.deadline && !entry.released() &&
         !entry.resource_ended();
}

std::expected<std::shared_ptr<HumanProbe>, Outcome> begin_human_check(HandOverPages& registry,
                                                                      const human::WorkHumanPageIdV1& page,
                                                                      platform::Clock::time_point now) {
  // Stays Unavailable unless the callback replaces it, so a missing page, a lapsed hold, an
  // unsuitable reason and a null probe all read alike.
  std::expected<std::shared_ptr<HumanProbe>, Outcome> out = std::unexpected(Outcome::Unavailable);
  static_cast<void>(registry.visit(page, [&](HandOverPage& entry) {
    const HumanHold hold = entry.read_hold();
    if (!human_hold_stands(entry, hold, page, now) || !human_check_kind(hold.kind)) return;
    // Not yet in front of the person: there is nothing on the page to check.
    if (hold.phase == HumanHoldPhase::WaitingForPerson || hold.phase == HumanHoldPhase::Presenting) {
      out = std::unexpected(Outcome::OpenPage);
      return;
    }
    // Only the two phases before presentation are turned back above; the poll is stricter and
    // accepts Presented alone.
    if (auto probe = entry.start_probe(page.generation)) out = std::move(probe);
  }));
  return out;
}

// nullopt means the probe has not answered yet and may be polled again. Waiting, by contrast, is
// an answer: the probe ran and the page still needs the person.
std::optional<Outcome> poll_human_check(HandOverPages& registry, const human::WorkHumanPageIdV1& page,
                                        const HumanProbe& probe, platform::Clock::time_point now) {
  std::optional<Outcome> out = Outcome::Unavailable;
  static_cast<void>(registry.visit(page, [&](HandOverPage& entry) {
    const HumanHold hold = entry.read_hold();
    if (!human_hold_stands(entry, hold, page, now) || hold.phase != HumanHoldPhase::Presented) return;
    switch (entry.poll_probe(page.generation, probe)) {
      case kHumanProbeNoAnswer: out = std::nullopt; return;
      case kHumanProbeWaiting: out = Outcome::Waiting; return;
      case kHumanProbeClear: out = Outcome::Clear; return;
      // An unknown probe code leaves the result at Unavailable.
      default: return;
    }
  }));
  return out;
}

std::shared_ptr<HandOverPages> program_hand_over_pages(const CommandCall& call) {
  return installed_state<HandOverPages>(call);
}

AsyncCommandBody work_human_body(std::string_view name) {
  namespace op = human_operation;
  if (name == "work_human_pages") return &hand_over_operation_body<op::List>;
  if (name == "work_human_present") return &hand_over_operation_body<op::Present>;
  if (name == "work_human_continue") return &hand_over_operation_body<op::Continue>;
  if (name == "work_human_release") return &hand_over_operation_body<op::Release>;
  if (name == "work_human_extend") return &hand_over_operation_body<op::Extend>;
  if (name == "work_human_check") return &hand_over_check_body;
  // A null body means the name is not a hand-over command.
  return nullptr;
}

}  // namespace nomvel::desktop
