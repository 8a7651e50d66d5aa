#include "nomvel/agent_controller/action_outcome.hpp"

#include <algorithm>
#include <utility>

namespace nomvel::agent_controller {

namespace {

// The look's entry for the pending action's target, when the action is not too near its deadline to wait on it.
const TargetEntry* target_in_look(const PendingActionWork& work, const std::vector<TargetEntry>& look,
                                  platform::Clock::time_point now, std::chrono::milliseconds margin) {
  if (!work.pending || work.model == nullptr) return nullptr;
  if (work.pending->deadline - now <= margin) return nullptr;
  const auto found = std::find(look.begin(), look.end(), work.pending->target);
  return found == look.end() ? nullptr : &*found;
}

ControllerFaultKind account_fault(AccountFault fault) {
  return ControllerFaultKind::browser(BrowserFaultKind::with(BrowserFault::Account, fault));
}

}  // namespace

bool target_may_change(const PendingActionWork& work, const std::vector<TargetEntry>& look,
                       platform::Clock::time_point now) {
  const auto* entry = target_in_look(work, look, now, kTargetChangeMargin);
  if (entry == nullptr || work.pending->relay_state != 0) return false;
  return !work.model->target_unchanged(work.pending->target, *entry);
}

bool target_still_present(const PendingActionWork& work, const std::vector<TargetEntry>& look,
                          platform::Clock::time_point now) {
  const auto* entry = target_in_look(work, look, now, kTargetPresenceMargin);
  if (entry == nullptr) return false;
  const auto state = work.pending->relay_state;
  if (state != 0 && state != 2 && state != 3) return false;
  return work.model->target_unchanged(work.pending->target, *entry);
}

ControllerResult<std::variant<platform::Clock::time_point, ActionSettled>> next_action_due_time(
    PendingActionWork& work, platform::Clock::time_point now) {
  if (!work.pending) return std::unexpected(ControllerFaultKind::browser(BrowserFault::ActionPending));
  const auto no_due_time = std::unexpected(ControllerFaultKind::browser(
      BrowserFaultKind::with(BrowserFault::Action, ActionFaultDetail{ActionFault::SettlementPending})));
  auto due = std::exchange(work.pending->due, std::nullopt);
  if (!due || work.model == nullptr) return no_due_time;
  auto answer = work.model->schedule(*due, now);
  if (const auto* next = std::get_if<ActionSettlementModel::NextDue>(&answer)) {
    work.pending->due = due;
    return next->at;
  }
  if (auto* settled = std::get_if<ActionSettlementModel::Settled>(&answer)) {
    work.outcome = settled->outcome;
    return ActionSettled{};
  }
  work.pending->due = due;
  return no_due_time;
}

bool AccountKeyList::contains(const AccountKey& key) const {
  return std::find(keys_.begin(), keys_.end(), key) != keys_.end();
}

ControllerResult<void> check_page_account(PageAccountWork& work, const PageAccount& next, const PageAccount& current) {
  if (work.call_in_flight || work.action_pending || work.settlement_pending || work.unsettled_run_usage) {
    return std::unexpected(account_fault(AccountFault::Pending));
  }
  if (next.generations != current.generations || next.ids != current.ids) {
    return std::unexpected(account_fault(AccountFault::ContextChanged));
  }
  if (next.account_generation != current.account_generation ||
      (next.second_generation && current.second_generation && *next.second_generation != *current.second_generation)) {
    return std::unexpected(account_fault(AccountFault::AccountChanged));
  }
  const auto now = read_work_clock(*work.context);
  if (!now) return std::unexpected(now.error());
  if (next.captured_ms > *now || next.captured_ms < current.captured_ms) {
    return std::unexpected(account_fault(AccountFault::Clock));
  }
  if (*now - next.captured_ms > kAccountMaxAgeMs) return std::unexpected(account_fault(AccountFault::Stale));
  // The current account again: its key is listed already, and keeping it adds nothing.
  if (next == current) return {};
  if (next.key == current.key) return std::unexpected(account_fault(AccountFault::Rewritten));
  if (work.keys.contains(next.key)) return std::unexpected(account_fault(AccountFault::Replayed));
  if (work.keys.full()) return std::unexpected(account_fault(AccountFault::Limit));
  return {};
}

ControllerResult<void> commit_page_account(PageAccountWork& work, const PageAccount& next) {
  if (auto stop = check_work_liveness(*work.context)) return std::unexpected(ControllerFaultKind::browser(*stop));
  const auto current = work.current;
  if (auto checked = check_page_account(work, next, current); !checked) {
    if (checked.error().is(BrowserFault::Account)) work.context->sticky_fault = *checked.error().browser_detail();
    return checked;
  }
  if (next == current) return {};
  work.current = next;
  work.keys.append(next.key);
  return {};
}

}  // namespace nomvel::agent_controller
