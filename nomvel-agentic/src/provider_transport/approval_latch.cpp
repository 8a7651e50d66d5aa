/*
 * Holds one approval decision that can be asked for again and again. Each ask raises a generation
 * number and hands it out as a ticket, and an answer counts just for the current ticket.
 */
#include "nomvel/agentic/provider_transport/approval_latch.hpp"

#include <limits>

namespace nomvel::agentic::provider_transport {

std::shared_ptr<ApprovalLatch> new_approval_latch(ApprovalDecision initial) {
  return std::make_shared<ApprovalLatch>(ApprovalLatch::Made{}, initial);
}

std::optional<std::uint64_t> ask_approval(ApprovalLatch& latch) {
  const auto ticket = latch.state_.with([](ApprovalLatch::State& state) -> std::optional<std::uint64_t> {
    state.decision = ApprovalDecision::Asked;
    // At the highest number the latch closes instead of wrapping, so an old ticket can never
    // become valid again. The decision is already back to Asked, so an earlier approval is gone
    // too.
    if (state.generation == std::numeric_limits<std::uint64_t>::max()) state.closed = true;
    if (state.closed) return std::nullopt;
    return ++state.generation;
  });
  latch.changed_.notify_all();
  return ticket.value_or(std::nullopt);
}

bool answer_approval(ApprovalLatch& latch, std::uint64_t ticket, ApprovalDecision decision) {
  const auto taken = latch.state_.with([&](ApprovalLatch::State& state) {
    // The first answer wins: it moves the decision away from Asked, so a second one for the same
    // ticket is refused. After tickets 4 and 5 were handed out, an answer for 4 is refused.
    if (state.closed || state.generation != ticket || state.decision != ApprovalDecision::Asked) return false;
    if (decision == ApprovalDecision::Asked) return false;
    state.decision = decision;
    return true;
  });
  latch.changed_.notify_all();
  return taken.value_or(false);
}

bool is_approved(ApprovalLatch& latch) {
  return latch.state_.with([](const ApprovalLatch::State& state) { return state.decision == ApprovalDecision::Approved; })
      .value_or(false);
}

std::shared_ptr<const ApprovalGrant> approval_grant(ApprovalLatch& latch) {
  const auto generation = latch.state_.with([](const ApprovalLatch::State& state) -> std::optional<std::uint64_t> {
    if (state.decision != ApprovalDecision::Approved) return std::nullopt;
    return state.generation;
  });
  // Empty outside means the lock failed, empty inside means not approved; both give no grant.
  if (!generation || !*generation) return nullptr;
  return std::make_shared<const ApprovalGrant>(ApprovalGrant{latch.shared_from_this(), **generation});
}

}  // namespace nomvel::agentic::provider_transport
