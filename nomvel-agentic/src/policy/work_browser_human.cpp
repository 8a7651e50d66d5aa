#include "nomvel/agentic/policy/work_browser_human.hpp"

#include <algorithm>
#include <utility>

#include "nomvel/agentic/observation/page_registry.hpp"

namespace nomvel::agentic::policy {

std::uint64_t monotonic_ms(GuardInstant instant) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(instant.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::array<std::uint64_t, 2> id_words(const observation::Id128& id) {
  std::array<std::uint64_t, 2> words{};
  for (std::size_t i = 0; i < id.size(); ++i) words[i / 8] = (words[i / 8] << 8) | id[i];
  return words;
}

std::shared_ptr<PageRecordGuard> new_page_record_guard(const GuardIdentity& identity, std::string_view url_text,
                                                       platform::Clock& clock, std::chrono::nanoseconds span) {
  auto guard = std::make_shared<PageRecordGuard>();
  guard->first = identity.first;
  guard->second = identity.second;
  guard->third = identity.third;
  guard->sequence = identity.sequence;
  guard->url_text = std::string(url_text);
  guard->clock = &clock;
  guard->deadline =
      clock.now() + std::clamp<std::chrono::nanoseconds>(span, std::chrono::nanoseconds::zero(), kPageRecordGuardSpan);
  guard->deadline_ms = monotonic_ms(guard->deadline);
  return guard;
}

bool advance_page_record_state(PageRecordGuard& guard, std::uint8_t reason) {
  const std::uint8_t ended = reason < kGuardStateOfReason.size() ? kGuardStateOfReason[reason] : kGuardFailed;
  std::uint8_t seen = guard.state.load(std::memory_order_acquire);
  do {
    if (seen > kGuardLive) return false;
  } while (!guard.state.compare_exchange_weak(seen, ended, std::memory_order_acq_rel, std::memory_order_acquire));
  // Only the winning end gets here. The list is emptied under its lock, and each waiter's lock is taken after it is
  // released, one at a time; the wakers run with no lock held, so a woken task may ask the guard again at once.
  std::vector<std::weak_ptr<GuardWaiter>> taken;
  guard.waiters.recover([&](std::vector<std::weak_ptr<GuardWaiter>>& list, bool) { taken.swap(list); });
  for (const auto& weak : taken) {
    const auto waiter = weak.lock();
    if (!waiter) continue;
    std::optional<TaskWaker> waker;
    waiter->waker.recover([&](std::optional<TaskWaker>& held, bool) { waker = std::exchange(held, std::nullopt); });
    if (waker) waker->wake();
  }
  return true;
}

std::uint8_t guard_state(PageRecordGuard& guard, std::uint64_t now_ms) {
  if (now_ms >= guard.deadline_ms || guard.clock->now() >= guard.deadline) {
    advance_page_record_state(guard, kGuardEndExpired);
  }
  const std::uint8_t state = guard.state.load(std::memory_order_acquire);
  return state > kGuardCancelled ? kGuardIssued : state;
}

bool guard_matches(PageRecordGuard& guard, std::uint64_t second_high, std::uint64_t second_low, std::uint64_t now_ms) {
  if (id_words(guard.second) != std::array<std::uint64_t, 2>{second_high, second_low}) {
    advance_page_record_state(guard, kGuardEndIdentityChanged);
  }
  return guard_state(guard, now_ms) == kGuardLive;
}

bool guard_identity_live(PageRecordGuard& guard, const observation::Id128& first, const observation::Id128& second,
                         const observation::Id128& third, std::uint64_t sequence, std::uint64_t now_ms) {
  if (guard.first != first || guard.second != second || guard.third != third || guard.sequence != sequence) {
    return false;
  }
  return guard_state(guard, now_ms) == kGuardLive;
}

GuardTimeLeft guard_time_left(PageRecordGuard& guard, std::uint64_t now_ms, std::uint64_t limit_ms) {
  const GuardTimeLeft refused{false, limit_ms};
  if (guard_state(guard, now_ms) != kGuardLive) return refused;
  // The instant deadline may pass between the state's reading and this one: no time is left then.
  const std::chrono::nanoseconds left = guard.deadline - guard.clock->now();
  if (left < std::chrono::nanoseconds::zero()) return refused;
  const auto seconds = static_cast<std::uint64_t>(left.count() / 1'000'000'000);
  const auto nanos = static_cast<std::uint64_t>(left.count() % 1'000'000'000);
  std::uint64_t ms = 0;
  std::uint64_t until = 0;
  if (__builtin_mul_overflow(seconds, std::uint64_t{1'000}, &ms) ||
      __builtin_add_overflow(ms, nanos / 1'000'000, &ms) || __builtin_add_overflow(now_ms, ms, &until)) {
    return refused;
  }
  const std::uint64_t bound = std::min({until, guard.deadline_ms, limit_ms});
  return GuardTimeLeft{now_ms < bound, bound};
}

std::optional<GuardWait> add_guard_waiter(const std::shared_ptr<PageRecordGuard>& guard, std::uint64_t now_ms) {
  if (!guard || guard_state(*guard, now_ms) != kGuardLive) return std::nullopt;
  auto waiter = std::make_shared<GuardWaiter>();
  const auto added = guard->waiters.with([&](std::vector<std::weak_ptr<GuardWaiter>>& list) {
    std::erase_if(list, [](const std::weak_ptr<GuardWaiter>& entry) { return entry.expired(); });
    if (list.size() >= kGuardWaiterLimit) return false;
    list.push_back(waiter);
    return true;
  });
  // Ended after the list lock is released: the end takes that lock itself.
  if (!added.value_or(false)) {
    advance_page_record_state(*guard, kGuardEndRecordFailed);
    return std::nullopt;
  }
  return GuardWait{guard, std::move(waiter)};
}

bool poll_guard_waiter(PageRecordGuard& guard, GuardWaiter& waiter, std::uint64_t now_ms, const TaskWaker& waker) {
  if (guard_state(guard, now_ms) != kGuardLive) return false;
  if (guard.poll_probe) guard.poll_probe(guard);
  std::optional<TaskWaker> replaced;
  const auto stored = waiter.waker.with([&](std::optional<TaskWaker>& held) {
    if (!held || !held->wakes_same_task(waker)) replaced = std::exchange(held, waker);
  });
  replaced.reset();
  if (!stored) {
    advance_page_record_state(guard, kGuardEndRecordFailed);
    return false;
  }
  // Read again after the registration: an end that came between the first reading and it may have visited this
  // waiter before its waker was stored.
  return guard_state(guard, now_ms) == kGuardLive;
}

bool claim_page_record_guard(PageRecordGuard& guard, const observation::Id128& first, const observation::Id128& third,
                             std::string_view url_text, std::uint64_t now_ms) {
  if (guard.first != first || guard.third != third || guard.url_text != url_text) return false;
  if (guard_state(guard, now_ms) != kGuardIssued) return false;
  std::uint8_t expected = kGuardIssued;
  return guard.state.compare_exchange_strong(expected, kGuardLive, std::memory_order_acq_rel);
}

std::uint8_t mark_page_record_clock(observation::SharedPageRecord& record, GuardInstant now) {
  if (now < record.clock_mark) {
    observation::end_page_record(record, observation::PageRecordEndReason::ClockWentBack);
    return static_cast<std::uint8_t>(observation::PageRecordRefusal::Ended);
  }
  record.clock_mark = now;
  return observation::kPageRecordSuccess;
}

}  // namespace nomvel::agentic::policy
