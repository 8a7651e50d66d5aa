/*
 * Decides whether a bound target may still be used and lets one caller at a time claim it,
 * spending one permit. The claim flag is taken first and the permit second, so two callers cannot
 * both spend a permit on the same claim.
 */
#include "nomvel/agentic/agent_protocol/bound_target.hpp"

namespace nomvel::agentic::agent_protocol {

namespace {

bool bound_target_before_expiry(WallTime now, WallTime expiry) {
  if (now.seconds != expiry.seconds) return now.seconds < expiry.seconds;
  return now.nanoseconds < expiry.nanoseconds;
}

}  // namespace

bool bound_target_still_current(const BoundTarget& target, WallTime now) {
  if (target.state == kBoundTargetDead) return false;
  if (target.bound_identity != target.live_identity || target.admission_identity != target.live_identity) {
    return false;
  }
  if (!bound_target_before_expiry(now, target.expiry)) return false;
  // A claimed target stays current with no permits left, since its claim may have spent the last
  // one.
  return target.claimed.load(std::memory_order_acquire) != 0 || target.permits.load(std::memory_order_acquire) != 0;
}

bool claim_bound_target(BoundTarget& target, WallTime now) {
  if (!bound_target_still_current(target, now) || target.state == kBoundTargetDead) return false;
  std::uint8_t unclaimed = 0;
  if (!target.claimed.compare_exchange_strong(unclaimed, 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
    return false;
  }
  std::uint8_t permits = target.permits.load(std::memory_order_acquire);
  while (permits > 0) {
    if (target.permits.compare_exchange_weak(permits, static_cast<std::uint8_t>(permits - 1),
                                             std::memory_order_acq_rel, std::memory_order_acquire)) {
      return true;
    }
  }
  // No permit was left to take, so the flag is given back.
  target.claimed.store(0, std::memory_order_release);
  return false;
}

}  // namespace nomvel::agentic::agent_protocol
