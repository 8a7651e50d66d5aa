#include "nomvel/agentic/policy/work_browser_human.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "nomvel/agentic/observation/page_registry.hpp"

namespace nomvel::agentic::policy {

namespace {

constexpr std::array<std::uint8_t, 7> kHoldOutcomeOfReason{kHoldEnded, kHoldEnded,   kHoldReleased, kHoldOwnerChanged,
                                                           kHoldExpired, kHoldEnded, kHoldCancelled};

}  // namespace

std::shared_ptr<PageHold> new_page_hold(const observation::Id128& page_id, const observation::Id128& scope_id,
                                        std::string_view url_text, const observation::Id128& owner_token,
                                        HoldInstant now, std::chrono::nanoseconds span) {
  auto hold = std::make_shared<PageHold>();
  hold->page_id = page_id;
  hold->scope_id = scope_id;
  hold->url_text = std::string(url_text);
  hold->owner_token = owner_token;
  hold->deadline = now + std::clamp<std::chrono::nanoseconds>(span, std::chrono::nanoseconds::zero(), kPageHoldSpan);
  return hold;
}

std::uint8_t page_hold_outcome(const PageHold& hold) { return hold.outcome.load(std::memory_order_acquire); }

bool advance_page_record_state(PageHold& hold, std::uint8_t reason) {
  const std::uint8_t settled = reason < kHoldOutcomeOfReason.size() ? kHoldOutcomeOfReason[reason] : kHoldEnded;
  std::uint8_t seen = hold.outcome.load(std::memory_order_acquire);
  while (seen <= kHoldClaimed) {
    if (hold.outcome.compare_exchange_weak(seen, settled, std::memory_order_acq_rel, std::memory_order_acquire)) {
      std::vector<std::function<void()>> woken;
      {
        const std::scoped_lock lock(hold.waiters_mutex);
        woken.swap(hold.waiters);
      }
      for (auto& wake : woken) wake();
      return true;
    }
  }
  return false;
}

bool claim_page_hold(std::optional<std::string_view> start_url, PageHold& hold, const observation::Id128& caller_page_id,
                     const observation::Id128& scope_id, HoldInstant now) {
  if (!start_url || hold.page_id != caller_page_id || hold.scope_id != scope_id || hold.url_text != *start_url) {
    return false;
  }
  if (now >= hold.deadline) {
    advance_page_record_state(hold, kSettleExpired);
    return false;
  }
  std::uint8_t expected = kHoldOpen;
  return hold.outcome.compare_exchange_strong(expected, kHoldClaimed, std::memory_order_acq_rel);
}

bool check_page_hold_owner(PageHold& hold, const observation::Id128& lease_token, HoldInstant now) {
  if (hold.owner_token != lease_token) advance_page_record_state(hold, kSettleOwnerChanged);
  if (now >= hold.deadline) advance_page_record_state(hold, kSettleExpired);
  return page_hold_outcome(hold) == kHoldClaimed;
}

bool add_page_hold_waiter(PageHold& hold, std::function<void()> wake) {
  const std::scoped_lock lock(hold.waiters_mutex);
  // Read under the list lock: a settle that wins after this reading empties the list only after it is released, so
  // a waiter added here is always woken.
  if (page_hold_outcome(hold) > kHoldClaimed || hold.waiters.size() >= kPageHoldWaiterLimit) return false;
  hold.waiters.push_back(std::move(wake));
  return true;
}

std::uint8_t mark_page_record_clock(observation::SharedPageRecord& record, HoldInstant now) {
  if (now < record.clock_mark) {
    observation::end_page_record(record, observation::PageRecordEndReason::ClockWentBack);
    return static_cast<std::uint8_t>(observation::PageRecordRefusal::Ended);
  }
  record.clock_mark = now;
  return observation::kPageRecordSuccess;
}

}  // namespace nomvel::agentic::policy
