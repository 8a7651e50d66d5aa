#pragma once
// One yes-or-no decision of the person that work may depend on (may Work take screenshots, say). A question is
// asked and gets a ticket; only the answer that carries the ticket of the question still open settles it, so an
// answer to a question overtaken by a newer one is ignored. Tasks that wait for the decision are woken on every
// question and every answer, taken or not, after the latch's lock is let go.

#include <cstdint>
#include <memory>
#include <optional>

#include "nomvel/agentic/provider_transport/wake_all.hpp"
#include "nomvel/base/lock.hpp"

namespace nomvel::agentic::provider_transport {

enum class ApprovalDecision : std::uint8_t { Refused = 0, Approved = 1, Asked = 2 };

class ApprovalLatch;

// Proof that the latch was approved, and at which question.
struct ApprovalGrant {
  std::shared_ptr<ApprovalLatch> latch;
  std::uint64_t generation = 0;
};

class ApprovalLatch : public std::enable_shared_from_this<ApprovalLatch> {
  struct Made {
    explicit Made() = default;
  };

 public:
  ApprovalLatch(Made, ApprovalDecision initial) : state_(State{.decision = initial}) {}
  ApprovalLatch(const ApprovalLatch&) = delete;
  ApprovalLatch& operator=(const ApprovalLatch&) = delete;

  // Raised after each question and each answer.
  WakeAllNotification& changed() { return changed_; }

 private:
  friend std::shared_ptr<ApprovalLatch> new_approval_latch(ApprovalDecision initial);
  friend std::optional<std::uint64_t> ask_approval(ApprovalLatch& latch);
  friend bool answer_approval(ApprovalLatch& latch, std::uint64_t ticket, ApprovalDecision decision);
  friend bool is_approved(ApprovalLatch& latch);
  friend std::shared_ptr<const ApprovalGrant> approval_grant(ApprovalLatch& latch);
  friend struct ApprovalLatchTesting;

  struct State {
    std::uint64_t generation = 1;
    ApprovalDecision decision = ApprovalDecision::Refused;
    // Once the generations ran out: no question can be told from an earlier one any more.
    bool closed = false;
  };
  base::PoisonableLock<State> state_;
  WakeAllNotification changed_;
};

// Generation 1, open.
std::shared_ptr<ApprovalLatch> new_approval_latch(ApprovalDecision initial);
// Marks the decision asked and answers the question's ticket; none once the latch is closed (the question after
// the last generation closes it) or its lock is poisoned.
std::optional<std::uint64_t> ask_approval(ApprovalLatch& latch);
// Taken only for the open question's ticket, while the decision is still asked, and only as a refusal or an
// approval.
bool answer_approval(ApprovalLatch& latch, std::uint64_t ticket, ApprovalDecision decision);
bool is_approved(ApprovalLatch& latch);
// Null unless approved.
std::shared_ptr<const ApprovalGrant> approval_grant(ApprovalLatch& latch);

}  // namespace nomvel::agentic::provider_transport
