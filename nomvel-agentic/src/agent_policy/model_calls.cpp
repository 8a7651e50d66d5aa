/*
 * Admits model calls against the run's budget and source rules, and accounts for them when they
 * end. admit_model_call stores a pending entry and returns a ticket; take_call_sources then moves
 * the call's records into the run's sources, and a settle function charges the usage and drops the
 * entry. cancel_model_call drops it without charge, but only before the sources are taken. In
 * taking, cancelling and settling, a ticket that does not fit closes the ledger, which ends
 * further admission.
 */
#include "nomvel/agentic/agent_policy/model_calls.hpp"

#include <algorithm>
#include <limits>

#include "agent_policy/policy_tags.hpp"
#include "agent_policy/source_digest.hpp"
#include "nomvel/agentic/agent_policy/navigation/navigation_policy.hpp"

namespace nomvel::agentic::agent_policy {

namespace {

// Kinds as they are hashed: extraction calls sit apart from the others.
constexpr std::array<std::uint8_t, kCallKinds> kHashedKinds{1, 2, 3, 6, 4, 5};

bool declassified_match(const SourceRecord& record, const SourceRecord& declassified) {
  // Every field but the sensitivity, the one field declassifying lowers.
  return record.source_key == declassified.source_key && record.identity == declassified.identity &&
         record.ack_digest == declassified.ack_digest && record.url == declassified.url &&
         record.references == declassified.references && record.locator == declassified.locator &&
         record.captured_at_ms == declassified.captured_at_ms && record.captured == declassified.captured;
}

// Lowers a record to public when a live delivery holds its declassified twin. Without a binding,
// without a delivery or after expiry, the records keep their levels.
void declassify(const RunBudgetLedger& ledger, SourceRecordSet& records) {
  if (!ledger.binding || ledger.binding->delivery == nullptr || ledger.binding->delivery->expired()) return;
  for (SourceRecord& record : records) {
    // Only a record at exactly kSensitiveSource and without references can be lowered; others pass
    // through unchanged.
    if (record.sensitivity != kSensitiveSource || !record.references.empty()) continue;
    for (const DeclassifiedRecords& delivery : ledger.binding->declassified) {
      // A record that differs in any compared field, say one captured a millisecond later, finds
      // no match and stays sensitive.
      if (std::any_of(delivery.records.begin(), delivery.records.end(),
                      [&](const SourceRecord& held) { return declassified_match(record, held); })) {
        record.sensitivity = kPublicSource;
        break;
      }
    }
  }
}

}  // namespace

// Ties together the run, the context, the payload, the reservations and the sources of one call.
// The writes are order dependent, so a change in their order or width gives other digests for the
// same call.
PolicyDigest model_call_admission_digest(const ModelCallPreRecord& call) {
  return observation::digest_of([&](observation::DigestWriter& out) {
    auto u128 = [&](unsigned __int128 value) {
      out.u64(static_cast<std::uint64_t>(value >> 64));
      out.u64(static_cast<std::uint64_t>(value));
    };
    out.domain_tag(kModelCallAdmissionTag);
    u128(call.run.ids[0]);
    u128(call.run.ids[1]);
    out.u64(call.sequence);
    u128(call.context_id);
    u128(call.grant_key);
    // The table is indexed by kind, so a kind of 3 is hashed as 6. Its entries start at 1, which
    // leaves 0 for a kind out of range and keeps the index within bounds.
    out.u8(call.kind < kCallKinds ? kHashedKinds[call.kind] : 0);
    write_observation_identity(out, call.observation);
    out.raw({reinterpret_cast<const char*>(call.payload_digest.data()), call.payload_digest.size()});
    out.u64(call.reserved_input);
    out.u64(call.reserved_output);
    out.u64(call.reserved_cost);
    write_source_records(out, call.records);
  });
}

// This function writes to the ledger only at its end. Unlike in admit_effect, a refused call
// therefore does not use up its sequence number.
std::expected<ModelCallAdmission, PolicyRefusal> admit_model_call(
    RunBudgetLedger& ledger, const ModelCallRequest& request, const ObservationIdentity& observation, std::uint8_t kind,
    const PolicyDigest& payload_digest, SourceRecordSet records, std::uint64_t input_estimate) {
  if (ledger.closed) return std::unexpected(PolicyRefusal::Lease);
  if (!ledger.pending_effects.empty()) return std::unexpected(PolicyRefusal::EffectPending);
  if (ledger.pending_navigation) return std::unexpected(PolicyRefusal::NavigationState);
  if (ledger.pending_calls.size() >= kMaxPendingCalls) return std::unexpected(PolicyRefusal::PendingCallLimit);
  // There is no exception for a last sequence of 0 as there is for effects: while it is 0, a
  // request numbered 0 is refused and 1 passes.
  if (request.sequence <= ledger.last_call_sequence) return std::unexpected(PolicyRefusal::CallReplay);
  const ContextLease* lease = find_lease(ledger, request.context_id);
  if (lease == nullptr) return std::unexpected(PolicyRefusal::LeaseSet);
  const ContextGrant* grant = lease_grant(ledger, *lease);
  if (grant == nullptr || kind >= kCallKinds) return std::unexpected(PolicyRefusal::GrantMissing);
  const RunLedgerConfig& config = ledger.config;
  if (auto window = check_time_window(config, *grant, request.now_ms, request.observed_at_ms);
      window != PolicyRefusal::Admitted) {
    return std::unexpected(window);
  }
  std::vector<ObservationIdentity> behind;
  // Only an extraction call has to prove the navigation that led to its page; for other kinds the
  // list of earlier observations stays empty.
  if (kind == kExtractionCall) {
    auto proven = navigation_chain(ledger, NavigationRequest{.context_id = request.context_id,
                                                             .now_ms = request.now_ms,
                                                             .observed_at_ms = request.observed_at_ms,
                                                             .observation = request.observation,
                                                             .source_key = request.source_key});
    if (!proven) return std::unexpected(proven.error());
    behind = std::move(*proven);
  }
  // Has to come before the source check, which would otherwise judge the records by their old
  // sensitivity. The lowered records are also the ones hashed and stored below.
  declassify(ledger, records);
  const SourceRequest sources{
      .observation = request.observation, .source_key = request.source_key, .now_ms = request.now_ms};
  if (auto checked = check_call_sources(config, *grant, observation, sources, records, behind);
      checked != PolicyRefusal::Admitted) {
    return std::unexpected(checked);
  }
  const std::uint64_t reserved_output = request.reserved_output;
  // Tested by subtraction because the sum itself could wrap: with 100 reserved for output, an
  // estimate above 2^64 - 101 is refused.
  if (input_estimate > std::numeric_limits<std::uint64_t>::max() - reserved_output) {
    return std::unexpected(PolicyRefusal::BudgetSpent);
  }
  // Input and output count as one figure against the budget, so an estimate of 3000 with 500
  // reserved asks for 3500.
  const std::uint64_t tokens = input_estimate + reserved_output;
  if (check_budget(config.limits, sum_run_usage(ledger), tokens, request.reserved_cost) != PolicyRefusal::Admitted) {
    return std::unexpected(PolicyRefusal::BudgetSpent);
  }
  // The same amounts must also fit the limits of this context's grant, so room in the run as a
  // whole is not enough.
  const ContextUsage context = context_usage(ledger, request.context_id);
  if (!context.found) return std::unexpected(PolicyRefusal::GrantMissing);
  if (check_budget(grant_limits(*grant), context.usage, tokens, request.reserved_cost) != PolicyRefusal::Admitted) {
    return std::unexpected(PolicyRefusal::BudgetSpent);
  }
  // Records of other pending calls are not among the run's sources until take_call_sources moves
  // them there, so they are counted separately here along with the new ones.
  std::vector<SourceRecordSet> pending;
  pending.reserve(ledger.pending_calls.size());
  for (const PendingModelCall& call : ledger.pending_calls) pending.push_back(call.records);
  auto in_play = count_sources_in_play(ledger.run_sources, pending, records);
  if (!in_play) return std::unexpected(in_play.error());
  // Both limits are inclusive: exactly kMaxSourcesInPlay records still pass.
  if (in_play->records > kMaxSourcesInPlay) return std::unexpected(PolicyRefusal::TaintLimit);
  if (in_play->references > kMaxReferencesInPlay) return std::unexpected(PolicyRefusal::TaintReferenceLimit);

  // Takes a copy of the records for hashing, since the originals are moved into the pending entry
  // further down.
  const ModelCallPreRecord pre{.observation = observation,
                               .records = records,
                               .run = config.run,
                               .context_id = request.context_id,
                               .grant_key = grant_key_of(*grant),
                               .payload_digest = payload_digest,
                               .sequence = request.sequence,
                               .reserved_input = input_estimate,
                               .reserved_output = reserved_output,
                               .reserved_cost = request.reserved_cost,
                               .kind = kind};
  const PolicyDigest digest = model_call_admission_digest(pre);
  // Repeats what the pending entry stores, so that ticket_matches can later compare the two field
  // by field.
  ModelCallAdmission ticket{.run = config.run,
                            .context_id = request.context_id,
                            .grant_key = grant_key_of(*grant),
                            .admission_digest = digest,
                            .sequence = request.sequence,
                            .reserved_input = input_estimate,
                            .reserved_output = reserved_output,
                            .reserved_cost = request.reserved_cost,
                            .kind = kind};
  ledger.pending_calls.push_back(PendingModelCall{.payload_digest = payload_digest,
                                                  .admission_digest = digest,
                                                  .context_id = request.context_id,
                                                  .grant_key = grant_key_of(*grant),
                                                  .reserved_input = input_estimate,
                                                  .reserved_output = reserved_output,
                                                  .reserved_cost = request.reserved_cost,
                                                  .sequence = request.sequence,
                                                  .records = std::move(records),
                                                  .kind = kind});
  ledger.last_call_sequence = request.sequence;
  return ticket;
}

// Admits the decision call that belongs to a checkpoint. The checkpoint's ticket must name this
// request, this run and the grant the context's lease holds now; a mismatch is refused without
// closing the ledger.
std::expected<ModelCallAdmission, PolicyRefusal> admit_checkpoint_decision(
    RunBudgetLedger& ledger, const ModelCallRequest& request, const CheckpointTicket& ticket,
    const ObservationSources& observation, CheckpointChecker& checker, std::uint64_t input_estimate) {
  const ContextLease* lease = find_lease(ledger, request.context_id);
  // The null test stands before the read of the lease's grant key and guards it.
  if (request.sequence != ticket.sequence || request.context_id != ticket.context_id ||
      ticket.run != ledger.config.run || lease == nullptr || lease->grant_key != ticket.grant_key) {
    return std::unexpected(PolicyRefusal::IdentityMismatch);
  }
  // The checker must accept the observation before any sources are built from it.
  if (!checker.accepts(observation)) return std::unexpected(PolicyRefusal::PayloadMismatch);
  auto built = observation_sources(
      observation, {.observation = request.observation, .source_key = request.source_key, .now_ms = request.now_ms});
  if (!built) return std::unexpected(built.error());
  // The kind is fixed, and the observation's ack digest stands as the payload digest, so
  // take_call_sources must later be given that same digest.
  return admit_model_call(ledger, request, observation.identity, kDecisionCall, observation.ack_digest,
                          std::move(*built), input_estimate);
}

namespace {

// Gives an iterator that can be changed or erased, and end() when no call has this sequence.
std::vector<PendingModelCall>::iterator find_call(RunBudgetLedger& ledger, std::uint64_t sequence) {
  return std::find_if(ledger.pending_calls.begin(), ledger.pending_calls.end(),
                      [&](const PendingModelCall& call) { return call.sequence == sequence; });
}

// Compares every field admit_model_call puts in a ticket, so one with, for example, a raised
// reservation does not match even if its digest is right.
bool ticket_matches(const RunBudgetLedger& ledger, const PendingModelCall& call, const ModelCallAdmission& ticket) {
  return ticket.run == ledger.config.run && ticket.sequence == call.sequence && ticket.context_id == call.context_id &&
         ticket.grant_key == call.grant_key && ticket.reserved_input == call.reserved_input &&
         ticket.reserved_output == call.reserved_output && ticket.reserved_cost == call.reserved_cost &&
         ticket.admission_digest == call.admission_digest && ticket.kind == call.kind;
}

PolicyRefusal closing(RunBudgetLedger& ledger, PolicyRefusal refusal) {
  ledger.closed = true;
  return refusal;
}

}  // namespace

// The pointer leads into the pending list, so it must not be kept across an admission, a
// cancellation or a settlement.
const PendingModelCall* find_pending_call(const RunBudgetLedger& ledger, std::uint64_t sequence) {
  auto at = std::find_if(ledger.pending_calls.begin(), ledger.pending_calls.end(),
                         [&](const PendingModelCall& call) { return call.sequence == sequence; });
  return at == ledger.pending_calls.end() ? nullptr : &*at;
}

// Works once per call: a second try finds sources_taken set and closes the ledger. The payload
// digest has to be the one admitted, so a ticket cannot be used for a different payload.
std::expected<CallSourcesReceipt, PolicyRefusal> take_call_sources(RunBudgetLedger& ledger,
                                                                   const ModelCallAdmission& ticket, std::uint8_t kind,
                                                                   const PolicyDigest& payload_digest) {
  auto call = find_call(ledger, ticket.sequence);
  if (call == ledger.pending_calls.end()) return std::unexpected(closing(ledger, PolicyRefusal::CallMissing));
  if (call->sources_taken || kind != call->kind || payload_digest != call->payload_digest ||
      !ticket_matches(ledger, *call, ticket)) {
    return std::unexpected(closing(ledger, PolicyRefusal::BudgetAdmissionMismatch));
  }
  SourceRecordSet taken = std::move(call->records);
  // A moved-from container may still hold something, and leftovers would be counted as pending
  // sources at the next admission.
  call->records.clear();
  // From here on the sources belong to the run, however the call ends, and later effects are
  // judged against them.
  for (SourceRecord& record : taken) merge_source_record(ledger.run_sources, std::move(record));
  call->sources_taken = true;
  return CallSourcesReceipt{.run = ledger.config.run,
                            .context_id = ticket.context_id,
                            .grant_key = ticket.grant_key,
                            .admission_digest = ticket.admission_digest,
                            .sequence = ticket.sequence};
}

// Leaves the usage counters alone. Once the sources are taken the call can no longer be cancelled,
// and trying to do so closes the ledger.
PolicyRefusal cancel_model_call(RunBudgetLedger& ledger, const ModelCallAdmission& ticket) {
  auto call = find_call(ledger, ticket.sequence);
  if (call == ledger.pending_calls.end()) return closing(ledger, PolicyRefusal::CallMissing);
  if (call->sources_taken || !ticket_matches(ledger, *call, ticket)) {
    return closing(ledger, PolicyRefusal::BudgetAdmissionMismatch);
  }
  ledger.pending_calls.erase(call);
  return PolicyRefusal::Admitted;
}

namespace {

// Finds the entry to settle and insists that its sources were taken first. Reservations and kind
// are not compared one by one, as the admission digest is computed over them. It returns an index,
// the form apply_call_usage expects.
std::expected<std::size_t, PolicyRefusal> settling_call(RunBudgetLedger& ledger, const ModelCallAdmission& ticket) {
  auto call = find_call(ledger, ticket.sequence);
  if (call == ledger.pending_calls.end()) return std::unexpected(closing(ledger, PolicyRefusal::CallMissing));
  if (!call->sources_taken || ticket.run != ledger.config.run || ticket.context_id != call->context_id ||
      ticket.grant_key != call->grant_key || ticket.admission_digest != call->admission_digest) {
    return std::unexpected(closing(ledger, PolicyRefusal::BudgetAdmissionMismatch));
  }
  return static_cast<std::size_t>(call - ledger.pending_calls.begin());
}

// Tells whether a + b fits in T without computing the sum. For an unsigned T whose maximum is 255,
// 250 and 5 fit and 250 and 6 do not.
template <typename T>
bool fits_sum(T a, T b) {
  return b <= std::numeric_limits<T>::max() - a;
}

}  // namespace

std::expected<ModelCallSettlement, PolicyRefusal> settle_model_call(RunBudgetLedger& ledger,
                                                                    const ModelCallAdmission& ticket,
                                                                    std::uint8_t value, std::uint64_t input_tokens,
                                                                    std::uint64_t output_tokens, std::uint64_t cost) {
  auto index = settling_call(ledger, ticket);
  if (!index) return std::unexpected(index.error());
  return apply_call_usage(ledger, *index, value,
                          {.input_tokens = input_tokens, .output_tokens = output_tokens, .cost = cost});
}

// Charges the full reservation in place of reported usage. The amounts equal what was reserved, so
// this path cannot end in ProviderUsageExceeded. The value is stored one higher than given: 2
// settles as 3.
std::expected<ModelCallSettlement, PolicyRefusal> settle_model_call_at_reservation(RunBudgetLedger& ledger,
                                                                                   const ModelCallAdmission& ticket,
                                                                                   std::uint8_t value) {
  auto index = settling_call(ledger, ticket);
  if (!index) return std::unexpected(index.error());
  const PendingModelCall& call = ledger.pending_calls[*index];
  return apply_call_usage(ledger, *index, static_cast<std::uint8_t>(value + 1),
                          {.input_tokens = call.reserved_input,
                           .output_tokens = call.reserved_output,
                           .cost = call.reserved_cost,
                           .source = kReservedUsage});
}

// Charges one call to both the run and its context, then removes it. All counters are tested
// before the first one moves, so a failure here changes none of them and closes the ledger.
std::expected<ModelCallSettlement, PolicyRefusal> apply_call_usage(RunBudgetLedger& ledger, std::size_t call_index,
                                                                   std::uint8_t value, const ModelCallUsage& usage) {
  if (call_index >= ledger.pending_calls.size()) return std::unexpected(closing(ledger, PolicyRefusal::GrantMissing));
  const PendingModelCall& call = ledger.pending_calls[call_index];
  auto lease = std::find_if(ledger.leases.begin(), ledger.leases.end(),
                            [&](const ContextLease& held) { return held.context_id == call.context_id; });
  // Details must be present exactly when the usage was measured: measured usage without them is
  // rejected, and so is any other usage that brings them.
  const bool details_agree = usage.details.has_value() == (usage.source == kMeasuredUsage);
  const bool applies = details_agree && usage.source <= kReservedUsage &&
                       fits_sum(usage.input_tokens, usage.output_tokens) && lease != ledger.leases.end();
  // Added only after fits_sum has passed, so the sum cannot wrap.
  const std::uint64_t tokens = applies ? usage.input_tokens + usage.output_tokens : 0;
  // The test of applies stands first, so the lease is not read when none was found.
  if (!applies || !fits_sum(ledger.operations_settled, std::uint32_t{1}) || !fits_sum(ledger.tokens_used, tokens) ||
      !fits_sum(ledger.cost_used, usage.cost) || !fits_sum(lease->operations_settled, std::uint32_t{1}) ||
      !fits_sum(lease->tokens_used, tokens) || !fits_sum(lease->cost_used, usage.cost)) {
    return std::unexpected(closing(ledger, PolicyRefusal::GrantMissing));
  }
  ++ledger.operations_settled;
  ledger.tokens_used += tokens;
  ledger.cost_used += usage.cost;
  ++lease->operations_settled;
  lease->tokens_used += tokens;
  lease->cost_used += usage.cost;
  // Each figure is held to its own reservation. With 1000 and 200 reserved, using 900 and 201
  // counts as exceeded, although the total is below 1200.
  const bool exceeded = usage.input_tokens > call.reserved_input || usage.output_tokens > call.reserved_output ||
                        usage.cost > call.reserved_cost;
  // Rebuilt from the pending entry, not from the caller's ticket, and before the erase that leaves
  // call dangling.
  ModelCallSettlement settlement{.admission = {.run = ledger.config.run,
                                               .context_id = call.context_id,
                                               .grant_key = call.grant_key,
                                               .admission_digest = call.admission_digest,
                                               .sequence = call.sequence,
                                               .reserved_input = call.reserved_input,
                                               .reserved_output = call.reserved_output,
                                               .reserved_cost = call.reserved_cost,
                                               .kind = call.kind},
                                 .usage = usage,
                                 .value = value};
  ledger.pending_calls.erase(ledger.pending_calls.begin() + static_cast<std::ptrdiff_t>(call_index));
  // Usage above the reservation has already been charged in full at this point; the caller gets
  // the refusal instead of a settlement, and the ledger closes.
  if (exceeded) return std::unexpected(closing(ledger, PolicyRefusal::ProviderUsageExceeded));
  return settlement;
}

// Passes only between taking the sources and settling, while the ledger is open. It changes
// nothing, so a ticket that does not fit is refused here without closing the ledger.
PolicyRefusal verify_model_call(const RunBudgetLedger& ledger, const ModelCallAdmission& ticket) {
  if (ledger.closed) return PolicyRefusal::Lease;
  const PendingModelCall* call = find_pending_call(ledger, ticket.sequence);
  if (call == nullptr) return PolicyRefusal::CallMissing;
  if (!call->sources_taken || call->admission_digest != ticket.admission_digest) {
    return PolicyRefusal::BudgetAdmissionMismatch;
  }
  return PolicyRefusal::Admitted;
}

}  // namespace nomvel::agentic::agent_policy
