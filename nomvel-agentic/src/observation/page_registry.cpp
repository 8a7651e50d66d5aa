/*
 * Keeps a table of shared page records and moves each through opening, leasing, releasing,
 * retiring and removal. An operation checks first, then writes the new state into the record and
 * returns an envelope with the command to carry out; the record keeps its own copy of that command
 * as pending or retire. Opening and leasing draw from one rising sequence in the registry.
 * Shutdown has a fixed order: close_page_registry, then every remaining record finished and free
 * of work, then retire_page_registry.
 */
#include "nomvel/agentic/observation/page_registry.hpp"

#include <algorithm>
#include <limits>

#include "page_registry_steps.hpp"

namespace nomvel::agentic::observation {

namespace page_registry_steps {

// Runs the policy clock check, which may rewrite the state. A Retiring or Finished state is put
// back, because removal and draining both insist on Finished and would refuse a record that had
// slipped to another state.
bool record_clock_holds(SharedPageRecord& record, PageInstant now) {
  const PageRecordState before = record.state;
  const bool held = policy::mark_page_record_clock(record, now) == kPageRecordSuccess;
  if (before == PageRecordState::Retiring || before == PageRecordState::Finished) record.state = before;
  return held;
}

bool record_closing(const SharedPageRecord& record) {
  return record.state == PageRecordState::Retiring || record.state == PageRecordState::Finished;
}

bool record_has_request(const SharedPageRecord& record) {
  return record.observation_request || record.action_request || record.hand_over_item;
}

PageCommandEnvelope envelope_of(const SharedPageRecord& record, PageCommand command) {
  PageCommandEnvelope envelope;
  envelope.start_url = record.start_url;
  envelope.command = std::move(command);
  envelope.url_rule = record.url_rule;
  envelope.first_option = record.first_option;
  envelope.second_option = record.second_option;
  return envelope;
}

// Computes the value without storing it; callers write it back once their checks have passed. At
// the maximum it gives none, as adding one would wrap to 0 and repeat old numbers.
std::optional<std::uint64_t> next_sequence(const SharedPageRegistry& registry) {
  if (registry.sequence == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  return registry.sequence + 1;
}

}  // namespace page_registry_steps

using namespace page_registry_steps;

void end_page_record(SharedPageRecord& record, PageRecordEndReason reason) {
  if (record.hold) policy::advance_page_record_state(*record.hold, policy::kGuardEndRecordFailed);
  // The first reason stays: cancelling a record that already ended for another cause does not
  // overwrite it with CancelledByWork.
  if (record.end_reason == PageRecordEndReason::None) record.end_reason = reason;
  record.state = PageRecordState::Ended;
}

SharedPageRegistry new_page_registry(const Id128& first, const Id128& second, const PageUrlRules& rules,
                                     PageHandOverSide& hand_over) {
  SharedPageRegistry registry;
  registry.first = first;
  registry.second = second;
  registry.owner = std::make_shared<const RegistryOwnerToken>();
  // Both are kept as bare pointers, so the rules and the hand-over side must outlive the registry.
  registry.rules = &rules;
  registry.hand_over = &hand_over;
  return registry;
}

// A key match alone is not enough: an entry under the same key with another identity is also
// NotFound. The pointer leads into registry.records and must not be used after that record is
// removed.
std::expected<SharedPageRecord*, PageRecordRefusal> find_page_record(SharedPageRegistry& registry,
                                                                     const PageRecordIdentity& identity) {
  const auto found = registry.records.find(identity.key);
  if (found == registry.records.end() || !(found->second.identity == identity)) {
    return std::unexpected(PageRecordRefusal::NotFound);
  }
  return &found->second;
}

std::optional<PageRecordState> page_record_state(SharedPageRegistry& registry, const PageRecordIdentity& identity) {
  const auto record = find_page_record(registry, identity);
  if (!record) return std::nullopt;
  return (*record)->state;
}

// Nothing in the registry changes until all checks have passed. With registry.sequence at 7, a
// successful opening stores 8 in the registry, the identity and the Open command alike.
std::expected<PageCommandEnvelope, PageRecordRefusal> open_page_record(SharedPageRegistry& registry,
                                                                       PageOpenRequest request) {
  if (registry.closed) return std::unexpected(PageRecordRefusal::Closed);
  if (registry.records.contains(request.key)) return std::unexpected(PageRecordRefusal::Duplicate);
  const bool page_taken = std::ranges::any_of(registry.records, [&](const auto& entry) {
    return entry.second.identity.caller_page == request.caller_page;
  });
  if (page_taken) return std::unexpected(PageRecordRefusal::Duplicate);
  // Finished records count here too until remove_finished_page_record erases them.
  if (registry.records.size() >= kPageRecordLimit) return std::unexpected(PageRecordRefusal::Capacity);
  const auto sequence = next_sequence(registry);
  if (!sequence) return std::unexpected(PageRecordRefusal::Overflow);
  // Claiming the guard comes after the duplicate, capacity and sequence checks, so an opening
  // refused by those leaves the guard unclaimed. The URL is tested first because the claim reads
  // its href.
  if (request.hold) {
    if (!request.start_url ||
        !policy::claim_page_record_guard(*request.hold, request.caller_page, registry.second, request.start_url->href(),
                                         policy::monotonic_ms(request.now))) {
      return std::unexpected(PageRecordRefusal::Refused);
    }
  }
  if (!request.start_url) return std::unexpected(PageRecordRefusal::Refused);
  registry.sequence = *sequence;

  SharedPageRecord record;
  record.identity = PageRecordIdentity{registry.first, request.key, registry.second, request.caller_page, *sequence,
                                       registry.owner};
  // No lease exists yet, hence the empty second field. While this command is pending, leasing and
  // removal both refuse the record.
  record.pending = PageCommand{record.identity, std::nullopt, *sequence, PageCommandKind::Open};
  record.hold = std::move(request.hold);
  record.guard_use = record.hold ? 1 : 0;
  record.clock_mark = request.now;
  record.start_url = request.start_url;
  record.hand_back_url = request.start_url;
  record.url_rule = request.url_rule;
  record.first_option = request.first_option;
  record.second_option = request.second_option;
  const auto [placed, inserted] = registry.records.emplace(request.key, std::move(record));
  return envelope_of(placed->second, *placed->second.pending);
}

// Adds address checks in front of open_page_record: the URL must be there, have a web origin root
// and meet the scheme rule for the request's url_rule. Presence is tested first because the other
// two dereference it.
std::expected<PageCommandEnvelope, PageRecordRefusal> open_page_record_at_url(SharedPageRegistry& registry,
                                                                              PageOpenRequest request) {
  if (!request.start_url || !web_origin_root(request.start_url->href()) ||
      !registry.rules->url_meets_scheme_rule(request.url_rule, *request.start_url)) {
    return std::unexpected(PageRecordRefusal::Refused);
  }
  return open_page_record(registry, std::move(request));
}

std::expected<PageCommandEnvelope, PageRecordRefusal> open_page_record_with_hold(SharedPageRegistry& registry,
                                                                                 PageOpenRequest request,
                                                                                 bool enabled) {
  if (!enabled) return std::unexpected(PageRecordRefusal::Refused);
  return open_page_record_at_url(registry, std::move(request));
}

// Works on a closed registry too, and in every state but Finished. It issues no command; the
// record stays in the table as Ended, where retire_page_record accepts it unless it was retired
// before.
std::expected<void, PageRecordRefusal> cancel_page_record(SharedPageRegistry& registry,
                                                          const PageRecordIdentity& identity) {
  const auto record = find_page_record(registry, identity);
  if (!record) return std::unexpected(record.error());
  if ((*record)->state == PageRecordState::Finished) return std::unexpected(PageRecordRefusal::WrongState);
  end_page_record(**record, PageRecordEndReason::CancelledByWork);
  return {};
}

std::expected<PageCommandEnvelope, PageRecordRefusal> retire_page_record(SharedPageRegistry& registry,
                                                                         const PageRecordIdentity& identity) {
  const auto found = find_page_record(registry, identity);
  if (!found) return std::unexpected(found.error());
  SharedPageRecord& record = **found;
  using enum PageRecordState;
  const bool retirable = record.state == Ready || record.state == HandingOver || record.state == WithPerson ||
                         record.state == TakingBack || record.state == Ended;
  if (record.retired || !retirable) return std::unexpected(PageRecordRefusal::WrongState);
  if (record.hold) policy::advance_page_record_state(*record.hold, policy::kGuardEndRecordFailed);
  record.state = Retiring;
  record.retired = true;
  // Uses the record's own sequence instead of drawing a new one, so retiring still works when the
  // registry's sequence is exhausted. The command has its own slot and leaves a pending command
  // untouched.
  record.retire = PageCommand{record.identity, record.lease, record.identity.sequence, PageCommandKind::Retire};
  return envelope_of(record, *record.retire);
}

// Grants nothing by itself: the record goes to LeaseRequested with a pending Lease command, while
// check_page_lease wants Leased with nothing pending.
std::expected<PageCommandEnvelope, PageRecordRefusal> lease_page_record(SharedPageRegistry& registry,
                                                                        const PageRecordIdentity& identity,
                                                                        const Id128& token, PageInstant now,
                                                                        PageInstant deadline) {
  if (registry.closed) return std::unexpected(PageRecordRefusal::Closed);
  if (deadline <= now) return std::unexpected(PageRecordRefusal::DeadlinePassed);
  // Leases count across the whole registry, including one whose record is Releasing, since
  // release_page_lease does not clear it.
  const auto leased = std::ranges::count_if(registry.records, [](const auto& entry) { return entry.second.lease.has_value(); });
  if (static_cast<std::size_t>(leased) >= kPageLeaseLimit) return std::unexpected(PageRecordRefusal::Capacity);
  const auto sequence = next_sequence(registry);
  if (!sequence) return std::unexpected(PageRecordRefusal::Overflow);
  const auto found = find_page_record(registry, identity);
  if (!found) return std::unexpected(found.error());
  SharedPageRecord& record = **found;
  if (record.end_reason != PageRecordEndReason::None) return std::unexpected(PageRecordRefusal::Ended);
  if (record.state != PageRecordState::Ready || record.pending || record.lease || record_has_request(record)) {
    return std::unexpected(PageRecordRefusal::WrongState);
  }
  // Left until the other checks have passed because it can end the record. The new sequence is
  // stored after it, so a failed clock uses up no number.
  if (!record_clock_holds(record, now)) return std::unexpected(PageRecordRefusal::Ended);
  registry.sequence = *sequence;
  if (record.hold) {
    const auto [high, low] = policy::id_words(token);
    // A failed match does not stop the lease; the result is kept beside the sequence of the lease
    // it belongs to.
    record.hold_claimed_at_lease = policy::guard_matches(*record.hold, high, low, policy::monotonic_ms(now));
    record.hold_claim_sequence = *sequence;
  }
  record.lease = RegistryPageLease{token, record.identity, *sequence, deadline};
  record.observation_delivered = false;
  record.state = PageRecordState::LeaseRequested;
  record.pending = PageCommand{record.identity, record.lease, *sequence, PageCommandKind::Lease};
  return envelope_of(record, *record.pending);
}

namespace page_registry_steps {

std::expected<SharedPageRecord*, PageRecordRefusal> find_leased_record(SharedPageRegistry& registry,
                                                                       const RegistryPageLease& lease) {
  const auto found = find_page_record(registry, lease.record);
  if (!found || !(*found)->lease || !(*(*found)->lease == lease)) return std::unexpected(PageRecordRefusal::NotFound);
  return *found;
}

}  // namespace page_registry_steps

std::expected<void, PageRecordRefusal> check_page_lease(SharedPageRegistry& registry, const RegistryPageLease& lease,
                                                        PageInstant now) {
  if (registry.closed) return std::unexpected(PageRecordRefusal::Closed);
  const auto found = find_leased_record(registry, lease);
  if (!found) return std::unexpected(found.error());
  SharedPageRecord& record = **found;
  if (!record_clock_holds(record, now)) return std::unexpected(PageRecordRefusal::Ended);
  if (record.end_reason != PageRecordEndReason::None) return std::unexpected(PageRecordRefusal::Ended);
  // The deadline itself is already too late: with a deadline of 500, an instant of 499 passes and
  // 500 is refused.
  if (now >= lease.deadline) return std::unexpected(PageRecordRefusal::DeadlinePassed);
  if (record.state != PageRecordState::Leased || record.pending) return std::unexpected(PageRecordRefusal::WrongState);
  return {};
}

// Has no closed check, so leases can still be handed back after close_page_registry; an expired
// lease is released the same way.
std::expected<PageCommandEnvelope, PageRecordRefusal> release_page_lease(SharedPageRegistry& registry,
                                                                         const RegistryPageLease& lease) {
  const auto found = find_leased_record(registry, lease);
  if (!found) return std::unexpected(found.error());
  SharedPageRecord& record = **found;
  const bool releasable = record.state == PageRecordState::Leased || record.state == PageRecordState::LeaseExpired;
  if (!releasable || record.pending) return std::unexpected(PageRecordRefusal::WrongState);
  record.state = PageRecordState::Releasing;
  record.pending = PageCommand{record.identity, record.lease, lease.sequence, PageCommandKind::Release};
  return envelope_of(record, *record.pending);
}

// Busy is reported before WrongState, so a Finished record with a command or request outstanding
// gives Busy. The ids returned are registry first, key, registry second and caller page, in that
// order.
std::expected<std::array<Id128, 4>, PageRecordRefusal> remove_finished_page_record(SharedPageRegistry& registry,
                                                                                   const PageRecordIdentity& identity) {
  const auto found = find_page_record(registry, identity);
  if (!found) return std::unexpected(found.error());
  const SharedPageRecord& record = **found;
  if (record.pending || record.retire || record_has_request(record)) return std::unexpected(PageRecordRefusal::Busy);
  if (record.state != PageRecordState::Finished || record.lease) return std::unexpected(PageRecordRefusal::WrongState);
  const std::array<Id128, 4> ids{identity.registry_first, identity.key, identity.registry_second,
                                 identity.caller_page};
  if (registry.records.erase(identity.key) == 0) return std::unexpected(PageRecordRefusal::NotFound);
  return ids;
}

// Ends the guards but leaves every record's state alone; records still have to reach Finished one
// by one. From here on opening, leasing and lease checks are refused.
void close_page_registry(SharedPageRegistry& registry) {
  for (auto& [key, record] : registry.records) {
    if (record.hold) policy::advance_page_record_state(*record.hold, policy::kGuardEndRecordFailed);
  }
  registry.closed = true;
}

// A closed registry with no records counts as drained. Finished records may still be in the table.
bool page_registry_is_drained(const SharedPageRegistry& registry) {
  return registry.closed && std::ranges::all_of(registry.records, [](const auto& entry) {
           const SharedPageRecord& record = entry.second;
           return record.state == PageRecordState::Finished && !record.pending && !record.retire && !record.lease &&
                  !record_has_request(record);
         });
}

// A second call after success gives Closed; one made too early gives WrongState and may be
// repeated.
std::expected<void, PageRecordRefusal> retire_page_registry(SharedPageRegistry& registry) {
  if (registry.retired) return std::unexpected(PageRecordRefusal::Closed);
  if (!page_registry_is_drained(registry)) return std::unexpected(PageRecordRefusal::WrongState);
  registry.retired = true;
  registry.owner.reset();
  return {};
}

}  // namespace nomvel::agentic::observation
