/*
 * Records a page task's steps in an audit ledger and packs the ledger's deliveries into records of
 * a fixed layout that can be read back. A page step passes through a wrapper that writes a begin
 * record, runs the real step and then writes how it ended; a step whose begin is refused does not
 * run. Begin and end of one slot share a ledger entry and a step number, so an end must follow its
 * own begin before the slot is begun again. No new delivery is prepared while one is pending.
 */
#include "nomvel/desktop/work_agent_task/page_side_audit.hpp"

#include <algorithm>
#include <utility>

#include "nomvel/agent_controller/seams/work_ledgers.hpp"

namespace nomvel::desktop::work_agent_task {

namespace ac = agent_controller;

namespace {

constexpr std::uint8_t kDeliveryRecordVersion = 1;
// The digest follows two single bytes and three eight-byte numbers: 2 + 3 * 8 = 26. The assertion
// below stops the build if the digest would run past the record's body.
constexpr std::size_t kDigestAt = 26;
static_assert(kDigestAt + sizeof(agent_audit::AuditDigest) <= ac::kAuditRecordBytes);

std::unexpected<ac::ControllerFaultKind> audit_fault() {
  return std::unexpected(ac::ControllerFaultKind::of(ac::FaultKind::Audit));
}

template <std::size_t N>
void put_be(std::array<std::uint8_t, N>& bytes, std::size_t at, std::uint64_t value) {
  // Writes the highest byte first: 0x0102 becomes six zero bytes, then 1, then 2. Eight bytes are
  // always written with no bounds check, so at + 8 must not exceed N.
  for (std::size_t i = 0; i < 8; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (56 - 8 * i));
}

template <std::size_t N>
std::uint64_t get_be(const std::array<std::uint8_t, N>& bytes, std::size_t at) {
  std::uint64_t value = 0;
  // Undoes put_be: each round shifts the bytes read so far up by eight bits and adds the next one,
  // under the same bound on at.
  for (std::size_t i = 0; i < 8; ++i) value = (value << 8) | bytes[at + i];
  return value;
}

agent_audit::EntryKey slot_key(AuditedSlot slot) {
  agent_audit::EntryKey key{};
  // The slot sits in the last byte with the rest zero, so each slot has one fixed key and a new
  // state replaces the slot's earlier one.
  key.back() = static_cast<std::uint8_t>(slot);
  return key;
}

}  // namespace

std::shared_ptr<TaskAuditLedger> TaskAuditLedger::open(const agent_audit::AuditLedgerSettings& settings) {
  agent_audit::AuditContextState context;
  context.generation = kTaskContextGeneration;
  context.identity = settings.identity;
  context.audit_key = settings.key;
  auto ledger = agent_audit::open_audit_ledger(settings, context);
  if (!ledger) return nullptr;
  return std::shared_ptr<TaskAuditLedger>(new TaskAuditLedger(std::move(*ledger), std::move(context)));
}

ac::ControllerResult<void> TaskAuditLedger::record(AuditedSlot slot, const agent_audit::AuditEventRecord& state,
                                                   std::uint64_t time_ms) {
  const auto key = slot_key(slot);
  // The entry is put into the context first, because the ledger is then asked to record the event
  // from that context by key.
  context_.entries[key] = agent_audit::AuditContextEntry{context_.identity, state};
  const auto recorded = agent_audit::record_audit_event(ledger_, context_, key, ledger_.last_sequence + 1, time_ms);
  // An unchanged state is not a failure here; other refusals become an audit fault.
  if (!recorded && recorded.error() != agent_audit::AuditRefusal::Unchanged) return audit_fault();
  return {};
}

void TaskAuditLedger::seal() { agent_audit::seal_audit_ledger(ledger_); }

std::expected<std::uint8_t, std::uint8_t> TaskAuditLedger::query(std::uint8_t) {
  // The answer is taken out before it is used, so it settles at most one query. Asking again
  // without a new answer reports that there is nothing to settle, even if the acknowledgement
  // failed.
  auto answered = std::exchange(answered_, std::nullopt);
  if (!answered) return std::unexpected(kAuditNothingToSettle);
  const auto settled = agent_audit::acknowledge_audit_delivery(ledger_, *answered);
  if (!settled) return std::unexpected(static_cast<std::uint8_t>(settled.error()));
  return *settled == agent_audit::AuditAckOutcome::Stored ? ac::kAuditAnswerAccepted : kAuditDeliveryKept;
}

bool TaskAuditLedger::check_audit_bounds() const { return agent_audit::check_audit_bounds(ledger_).has_value(); }

std::optional<ac::AuditRecord> TaskAuditLedger::take_next_record(std::optional<std::uint64_t> after,
                                                                 std::size_t limit) {
  // A pending delivery is reused as it stands, so the limit has an effect only when a new one is
  // prepared. That one is numbered after the last delivery and capped by both the caller's limit
  // and the fixed one.
  if (!ledger_.pending) {
    const std::size_t largest = std::min<std::size_t>(limit, ac::kAuditTakeLimit);
    if (!agent_audit::prepare_audit_delivery(ledger_, ledger_.last_delivery + 1, largest)) return std::nullopt;
  }
  // A delivery already taken and not yet settled is not taken twice.
  if (ledger_.pending->last_sequence <= after.value_or(0)) return std::nullopt;
  return audit_delivery_record(*ledger_.pending, ledger_.generation);
}

ac::ControllerResult<void> TaskStepAudit::put(AuditedSlot slot, const agent_audit::AuditEventRecord& state) {
  // A missing clock, a clock without a reading and a missing ledger all end as an audit fault, so
  // the caller learns that the step went unrecorded.
  const auto now = now_ ? now_() : std::nullopt;
  if (!ledger_ || !now) return audit_fault();
  return ledger_->record(slot, state, *now);
}

ac::ControllerResult<void> TaskStepAudit::began(AuditedSlot slot, std::uint64_t subject) {
  agent_audit::AuditEventRecord state;
  // Beginning advances the slot's own step number; ended reads it without advancing, which is what
  // pairs the two records.
  state.values = {++steps_[static_cast<std::size_t>(slot)], subject, 0, 0, 0};
  return put(slot, state);
}

ac::ControllerResult<void> TaskStepAudit::ended(AuditedSlot slot, std::uint64_t subject,
                                                const ac::ControllerResult<void>& how) {
  agent_audit::AuditEventRecord state;
  const auto fault = how ? std::uint8_t{0} : static_cast<std::uint8_t>(how.error().kind);
  state.values = {steps_[static_cast<std::size_t>(slot)], subject, fault, 0, 0};
  if (how) {
    state.outcome = {agentic::provider_transport::AuditOutcomeKind::Succeeded, 0};
    state.state = {agentic::provider_transport::AuditStateKind::Settled, 0};
  } else {
    // The outcome's code is capped at 254 while the state keeps the full fault: a kind of 255 is
    // written as 254 in the outcome and 255 in the state.
    state.outcome = {agentic::provider_transport::AuditOutcomeKind::Failed, std::min<std::uint8_t>(fault, 254)};
    state.state = {agentic::provider_transport::AuditStateKind::Faulted, fault};
  }
  return put(slot, state);
}

asio::awaitable<ac::ControllerResult<void>> TaskStepAudit::catch_up() {
  if (!catch_up_) co_return audit_fault();
  co_return co_await catch_up_();
}

asio::awaitable<ac::ControllerResult<void>> AuditedPageSteps::navigate(std::string address) {
  // The subject tells the two navigations apart in their shared slot: 0 for an address, 1 for
  // going back.
  co_return co_await audited_navigation(0, steps_.navigate(std::move(address)));
}

asio::awaitable<ac::ControllerResult<void>> AuditedPageSteps::go_back() {
  co_return co_await audited_navigation(1, steps_.go_back());
}

ac::ControllerResult<ac::LoopDispatch> AuditedPageSteps::dispatch_action(const ac::LoopPreparedAction& action,
                                                                         const PageNodeKey& target) {
  const std::uint64_t number = ++actions_;
  if (auto began = audit_.began(AuditedSlot::Action, number); !began) return std::unexpected(began.error());
  auto dispatched = steps_.dispatch_action(action, target);
  // A dispatched action is left open here; action_carried_out writes its end. Only a failed
  // dispatch is closed at once, and if that record fails too, the audit fault is returned in place
  // of the dispatch fault.
  if (dispatched) return dispatched;
  if (auto recorded = audit_.ended(AuditedSlot::Action, number, std::unexpected(dispatched.error())); !recorded) {
    return std::unexpected(recorded.error());
  }
  return dispatched;
}

asio::awaitable<ac::ControllerResult<void>> AuditedPageSteps::action_carried_out(const ac::LoopDispatch& dispatch) {
  auto carried = co_await steps_.action_carried_out(dispatch);
  // Uses the number of the latest dispatch, so an action has to be carried out before the next one
  // is dispatched.
  co_return ended(AuditedSlot::Action, actions_, std::move(carried));
}

asio::awaitable<bool> AuditedPageSteps::show_page_to_person(std::string host, std::function<void()> closed) {
  if (!audit_.began(AuditedSlot::HandOver, 0)) co_return false;
  const bool shown = co_await steps_.show_page_to_person(std::move(host), std::move(closed));
  if (!shown) {
    (void)audit_.ended(AuditedSlot::HandOver, 0, std::unexpected(ac::ControllerFaultKind::of(ac::FaultKind::Shutdown)));
    co_return false;
  }
  // Set only once the page is really shown, so withdraw_page knows there is an open hand-over
  // record to end.
  handed_over_ = true;
  co_return true;
}

void AuditedPageSteps::withdraw_page() {
  steps_.withdraw_page();
  // The flag is cleared as it is read, so withdrawing twice, or withdrawing a page that was not
  // shown, writes no extra end.
  if (std::exchange(handed_over_, false)) (void)audit_.ended(AuditedSlot::HandOver, 0, {});
}

asio::awaitable<ac::ControllerResult<void>> AuditedPageSteps::audited_navigation(
    std::uint64_t back, asio::awaitable<ac::ControllerResult<void>> step) {
  // The step arrives as an awaitable, and asio starts its coroutine only when it is awaited, so
  // returning here leaves the navigation unstarted.
  if (auto began = audit_.began(AuditedSlot::Navigation, back); !began) co_return began;
  auto landed = co_await std::move(step);
  co_return ended(AuditedSlot::Navigation, back, std::move(landed));
}

ac::ControllerResult<void> AuditedPageSteps::ended(AuditedSlot slot, std::uint64_t subject,
                                                   ac::ControllerResult<void> how) {
  auto recorded = audit_.ended(slot, subject, how);
  // The step's own fault wins over a recording fault, but a step that succeeded is reported as
  // failed if its end could not be recorded.
  if (!how) return how;
  return recorded;
}

agent_audit::AuditLedgerSettings task_audit_settings(const agent_audit::ContextIdentity& identity, std::uint64_t task,
                                                     std::uint64_t window_start_ms, std::uint64_t window_end_ms) {
  agent_audit::AuditLedgerSettings settings;
  settings.identity = identity;
  // The key is laid out as the identity from byte 0, the task at 16 to 23 and the window's start
  // at 24 to 31. The identity is copied first, and the numbers must stay clear of it.
  std::copy(identity.begin(), identity.end(), settings.key.begin());
  put_be(settings.key, 16, task);
  put_be(settings.key, 24, window_start_ms);
  settings.window_start_ms = window_start_ms;
  settings.window_end_ms = window_end_ms;
  return settings;
}

ac::AuditRecord audit_delivery_record(const agent_audit::PendingAuditDelivery& delivery, std::uint64_t generation) {
  ac::AuditRecord record;
  // The record bears the delivery's last sequence, the same number take_next_record compares with
  // the caller's after.
  record.sequence = delivery.last_sequence;
  record.body[0] = kDeliveryRecordVersion;
  record.body[1] = delivery.count;
  put_be(record.body, 2, delivery.first_sequence);
  put_be(record.body, 10, delivery.last_sequence);
  put_be(record.body, 18, generation);
  std::copy(delivery.digest.begin(), delivery.digest.end(), record.body.begin() + kDigestAt);
  return record;
}

std::optional<AuditDeliveryNote> read_audit_delivery_record(const ac::AuditRecord& record) {
  const auto& body = record.body;
  // The count is checked before anything is read from the body: zero, or more events than a
  // delivery may hold, makes the record unreadable, as does another version. The offsets below
  // must match those written by audit_delivery_record.
  if (body[0] != kDeliveryRecordVersion || body[1] < 1 ||
      body[1] > agentic::provider_transport::kMaxAuditDeliveryEvents) {
    return std::nullopt;
  }
  AuditDeliveryNote note;
  note.delivery.count = body[1];
  note.delivery.first_sequence = get_be(body, 2);
  note.delivery.last_sequence = get_be(body, 10);
  note.generation = get_be(body, 18);
  std::copy(body.begin() + kDigestAt, body.begin() + kDigestAt + note.delivery.digest.size(),
            note.delivery.digest.begin());
  return note;
}

}  // namespace nomvel::desktop::work_agent_task
