/*
 * Reads the fixed byte layout of a prepared approval and supplies the records through which page
 * actions and probes hand back their answers. A performer stores an answer and wakes the session;
 * the session later takes it, which empties the record again.
 */
#include "nomvel/app/work/page_agent.hpp"

#include <algorithm>
#include <utility>

#include "nomvel/agentic/agent_work_journal/journal.hpp"

namespace nomvel::app::work_page {

std::uint8_t approval_kind(const PreparedApproval& approval) { return approval[1]; }
bool approval_has_effect(const PreparedApproval& approval) { return approval[2] != 0; }

// Copies the document from offset 16; the key follows at offset 32.
PageDocumentId approval_document(const PreparedApproval& approval) {
  PageDocumentId document{};
  std::copy_n(approval.begin() + 16, document.size(), document.begin());
  return document;
}

ApprovalKey approval_key(const PreparedApproval& approval) {
  ApprovalKey key{};
  std::copy_n(approval.begin() + 32, key.size(), key.begin());
  return key;
}

// Kinds 1 to 5 count even with a zero effect byte; other kinds, such as 6, need it non-zero.
bool approval_bears_effect(const PreparedApproval& approval) {
  const auto kind = approval_kind(approval);
  return (kind >= 1 && kind <= 5) || approval_has_effect(approval);
}

bool record_approval_journal_entry(std::vector<PreparedApproval>& journal, const PreparedApproval& approval) {
  namespace journal_rules = agentic::agent_work_journal;
  const auto facts = [](const PreparedApproval& a) {
    return journal_rules::JournalEntryFacts{approval_kind(a), approval_has_effect(a), approval_key(a)};
  };
  return journal_rules::append_journal_entry(journal, approval, facts) == journal_rules::JournalAppend::accepted;
}

PageWaker::PageWaker(std::function<void()> wake)
    : wake_(std::make_shared<const std::function<void()>>(std::move(wake))) {}

void PageWaker::wake() const {
  if (wake_ && *wake_) (*wake_)();
}

void PageActionCompletion::store(PageActionState state) {
  {
    std::lock_guard lock(mutex_);
    state_ = std::move(state);
  }
  cv_.notify_all();
}

// Leaves the record pending, so a second take without a new store yields PageActionPending.
PageActionState PageActionCompletion::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(state_, PageActionPending{});
}

bool PageActionCompletion::pending() const {
  std::lock_guard lock(mutex_);
  return std::holds_alternative<PageActionPending>(state_);
}

bool PageActionCompletion::wait_until(Clock& clock, Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  return clock.wait_until(lock, cv_, deadline, [&] { return !std::holds_alternative<PageActionPending>(state_); });
}

void store_completion_record(PageActionCompletion& record, PageActionState state, const PageWaker& waker) {
  // Stored before waking, or the woken session could still find the record pending.
  record.store(std::move(state));
  waker.wake();
}

void ProbeCompletion::store(ProbeAnswer answer) {
  std::lock_guard lock(mutex_);
  answer_ = answer;
}

std::optional<ProbeAnswer> ProbeCompletion::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(answer_, std::nullopt);
}

const PreparedApproval& PageRequest::approval() const {
  // For a target request the shared target takes precedence over the inline one. The result refers
  // into the request or that shared target, so it must not outlive them.
  if (variant == page_request_variant::kTarget) return target_by_reference ? *target_by_reference : target;
  return effect.approval;
}

void cancel_agent_context(AgentContext& context, std::uint8_t reason) { context.cancel(reason); }

}  // namespace nomvel::app::work_page
