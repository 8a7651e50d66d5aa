#pragma once
// A target bound to one observation of a page, as the engine and the agent policy hold it until an action uses it:
// whether it still stands for the page that is live now, and the claim that lets exactly one action use it. The
// claim flag and the permits are shared between threads and change only by compare-and-swap, so two actions racing
// for one target cannot both win it.

#include <atomic>
#include <cstdint>

#include "nomvel/agentic/observation/semantic_wire.hpp"

namespace nomvel::agentic::agent_protocol {

inline constexpr std::uint8_t kBoundTargetDead = 2;

// CLOCK_REALTIME, as the expiry is kept.
struct WallTime {
  std::uint64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
};

struct BoundTarget {
  std::uint8_t state = 0;  // `kBoundTargetDead` once the target may no longer be used
  observation::PageContextKey bound_identity{};
  observation::PageContextKey admission_identity{};
  observation::PageContextKey live_identity{};
  WallTime expiry{};
  std::atomic<std::uint8_t> claimed{0};
  std::atomic<std::uint8_t> permits{0};
};

// Not dead, bound and admitted under the live identity, `now` strictly before the expiry, and either claimed or with
// a permit left.
bool bound_target_still_current(const BoundTarget& target, WallTime now);

// Takes the claim (failing when another holder has it), then one permit; with no permit left the claim is given up
// again and the call fails. A successful claim keeps the flag set, so the target serves one action only.
bool claim_bound_target(BoundTarget& target, WallTime now);

}  // namespace nomvel::agentic::agent_protocol
