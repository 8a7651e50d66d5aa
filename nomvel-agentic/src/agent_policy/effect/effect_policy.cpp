/*
 * Decides whether an effect on a page may run, is left to a person or is refused, and follows an
 * admitted effect through the run's ledger. admit_effect checks the request and appends a pending
 * entry, begin_effect_attempt tests the live page and marks that entry with an attempt number, and
 * settle_effect removes it and counts one operation. Those steps must come in that order for a
 * given sequence number. In the last two, a ticket that does not fit the pending entry closes the
 * ledger, and admit_effect then admits nothing more.
 */
#include "nomvel/agentic/agent_policy/effect/effect_policy.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "agent_policy/policy_tags.hpp"
#include "agent_policy/sorted_lists.hpp"
#include "agent_policy/source_digest.hpp"

namespace nomvel::agentic::agent_policy {

// Applied twice to an effect: to the request's state at admission and to the live state when the
// attempt begins, so a context that changed in between loses its pending effect. Element 4 is
// judged by its lowest bit alone, so 6 passes and 7 does not.
bool context_automatable(const ContextState& state) {
  return state[2] != 0 && state[1] == 0 && (state[4] & 1) == 0 && state[5] == 12 && state[6] == 4;
}

std::optional<EffectPermit> prepare_effect_permit(const PreparedApproval& approval, std::string page_url,
                                                  const std::optional<TargetDetails>& details,
                                                  EffectClass effect_class) {
  // Two absent values compare equal, so an approval without a target takes a permit without
  // details, and details on one side only give no permit.
  if (details != approval.target) return std::nullopt;
  return EffectPermit{.identity = approval.target_identity(),
                      .page_url = std::move(page_url),
                      .target = approval.target_reference(),
                      .details = details,
                      .effect_class = effect_class};
}

// Compares neither the page URL nor the effect class; admit_effect tests those two itself.
bool permit_matches_approval(const EffectPermit& permit, const PreparedApproval& approval) {
  return permit.identity == approval.target_identity() && permit.target == approval.target_reference() &&
         permit.details == approval.target;
}

namespace {

// Text that does not parse as a URL is simply not admitted.
bool same_site_scope_admits(const ContextGrant& grant, std::string_view text) {
  if (!grant.scope || grant.scope->kind != 3) return false;
  auto parsed = url::parse(text);
  return parsed && scope_admits_url(*grant.scope, *parsed);
}

}  // namespace

// There are two ways in. A same-site scope on the grant is enough by itself, without a look at the
// run's list; otherwise both the run and the grant must list exactly this URL. The run's list has
// to be sorted, which run_ledger_config_of sees to.
bool url_allowed_for_grant(const RunLedgerConfig& config, const ContextGrant& grant, std::string_view url) {
  if (same_site_scope_admits(grant, url)) return true;
  return in_sorted(config.allowed_urls, url) && grant_lists_url(grant, url);
}

bool effect_within_scope(const RunLedgerConfig& config, const ContextGrant& grant, const EffectRequest& request,
                         const PreparedApproval& approval, const EffectPermit& permit) {
  if (!in_sorted(config.allowed_profiles, approval.profile_id) || !grant_lists_profile(grant, approval.profile_id) ||
      !is_known_source(config, grant, request.head.source_key)) {
    return false;
  }
  // Both pages are tested because the permit's page may differ from the approved one, as
  // admit_effect allows for a read.
  if (!url_allowed_for_grant(config, grant, approval.page_url) ||
      !url_allowed_for_grant(config, grant, permit.page_url)) {
    return false;
  }
  // The class must be set in the run's mask and in the grant's, so a grant cannot widen what the
  // run permits. For a bit of 4, a run mask of 6 and a grant mask of 3 refuse, since 3 & 4 is 0.
  const std::uint8_t bit = effect_bit(permit.effect_class);
  if ((config.permitted_effects & bit) == 0 || (grant.flags & bit) == 0) return false;
  // Forbidden is tested by equality first, so that no ceiling or grant level, however high, lets
  // it through.
  return approval.page_sensitivity != kForbiddenSource && approval.page_sensitivity <= config.sensitivity_ceiling &&
         approval.page_sensitivity <= grant.level;
}

// Ties the approval to something the run has already taken in: one run source must agree with the
// approval's source in identity, locator and URL, and must also hold the target's references. An
// approval without a source fails outright.
bool effect_source_known(std::span<const SourceRecord> run_sources, const PreparedApproval& approval) {
  if (!approval.source) return false;
  const SourceRecord& source = *approval.source;
  return std::any_of(run_sources.begin(), run_sources.end(), [&](const SourceRecord& record) {
    if (record.identity != source.identity || record.locator != source.locator || record.url != source.url) {
      return false;
    }
    if (!approval.target) return true;
    // binary_search needs each record's references in ascending order.
    auto holds = [&](std::uint16_t reference) {
      return std::binary_search(record.references.begin(), record.references.end(), reference);
    };
    // Both references must be in the same record. With references 2, 5 and 9, a target of 5 with a
    // second reference of 9 passes, and one of 5 with 7 does not.
    return holds(approval.target->reference) &&
           (!approval.target->second_reference || holds(*approval.target->second_reference));
  });
}

// Tests everything the run has read against the effect about to happen. The answer is a refusal, a
// reason to leave the effect to a person, or neither.
EffectDataCheck check_effect_data(const RunLedgerConfig& config, const ContextGrant& grant,
                                  std::span<const SourceRecord> run_sources, const PreparedApproval& approval,
                                  const EffectPermit& permit, const SourceKey& permit_key) {
  // This pass covers all records before the next begins, so a forbidden or cross-profile record
  // refuses the effect even when an earlier record would only have left it to a person.
  for (const SourceRecord& record : run_sources) {
    if (profile_of(record.identity) != approval.profile_id) return {.refusal = PolicyRefusal::CrossProfileDataEffect};
    if (record.sensitivity == kForbiddenSource) return {.refusal = PolicyRefusal::GrantMissing};
  }
  for (const SourceRecord& record : run_sources) {
    if (!grant_lists_profile(grant, profile_of(record.identity)) || !grant_lists_source(grant, record.source_key) ||
        !url_allowed_for_grant(config, grant, record.url.href()) || record.sensitivity > grant.level) {
      return {.reason = kLeftOutsideScope};
    }
  }
  // A read skips the data flow test below, but not the two passes above.
  if (permit.effect_class == EffectClass::Read) return {};
  const std::uint8_t bit = effect_bit(permit.effect_class);
  for (const SourceRecord& record : run_sources) {
    // Pages count as the same when the URLs are identical or when the grant's same-site scope
    // admits both. The source key must match as well before a record is excused from needing an
    // allowance.
    const bool same_page = record.url.href() == permit.page_url || (same_site_scope_admits(grant, record.url.href()) &&
                                                                    same_site_scope_admits(grant, permit.page_url));
    if (record.source_key == permit_key && same_page) continue;
    // One allowance has to meet every condition; two that each cover a part do not add up. It also
    // has a direction, from the record's source key to the effect's. A max_sensitivity of 2 covers
    // records at 1 and 2 but not at 3.
    const bool allowed =
        std::any_of(config.data_flows.begin(), config.data_flows.end(), [&](const DataFlowAllowance& a) {
          return a.url == record.url.href() && a.source_key == record.source_key && a.effect_source_key == permit_key &&
                 a.max_sensitivity >= record.sensitivity && (a.effect_classes & bit) != 0;
        });
    if (!allowed) return {.reason = kLeftUnallowedDataFlow};
  }
  return {};
}

// The order and width of the writes are part of the digest, so moving, adding or dropping one
// changes the result for the same permit.
PolicyDigest effect_permit_digest(const RunLedgerConfig& config, const EffectRequest& request,
                                  unsigned __int128 grant_key, const PreparedApproval& approval,
                                  const EffectPermit& permit, std::span<const SourceRecord> run_sources) {
  return observation::digest_of([&](observation::DigestWriter& out) {
    // The high half goes first.
    auto u128 = [&](unsigned __int128 value) {
      out.u64(static_cast<std::uint64_t>(value >> 64));
      out.u64(static_cast<std::uint64_t>(value));
    };
    out.domain_tag(kEffectPermitTag);
    // The run's first two ids stand for it, as in every digest of the run's policy.
    u128(config.run.ids[0]);
    u128(config.run.ids[1]);
    out.u64(request.sequence);
    u128(request.context_id);
    u128(grant_key);
    u128(request.head.head_key);
    // The presence mark keeps an absent source key from reading like the field that follows it.
    out.presence(request.head.source_key.has_value());
    if (request.head.source_key) u128(*request.head.source_key);
    out.u64(request.observed_at_ms);
    write_observation_identity(out, request.head.identities[1]);
    const TargetReference target = approval.target_reference();
    out.raw({reinterpret_cast<const char*>(target.data()), target.size()});
    // The class is hashed one above its enum value, so a value of 0 is written as 1.
    out.u8(static_cast<std::uint8_t>(static_cast<std::uint8_t>(permit.effect_class) + 1));
    if (!permit.details) {
      out.u8(0);
    } else {
      out.u8(1);
      out.bare_id128(permit.details->node_key);
      out.u16(permit.details->reference);
      out.u16(permit.details->second_reference.value_or(0));
    }
    out.text(permit.page_url);
    // Including the run's sources binds the digest to what the run had read at the moment of
    // admission.
    write_source_records(out, run_sources);
  });
}

namespace {

// The ledger is const here: leaving an effect to a person adds no pending entry, although
// admit_effect has used up the sequence number by then.
EffectLeftToPerson left_to_person(const RunBudgetLedger& ledger, const PreparedApproval& approval,
                                  unsigned __int128 grant_key, EffectClass effect_class, std::uint8_t reason) {
  return {.reason = reason,
          .effect_class = effect_class,
          .target_identity = approval.target_identity(),
          .run = ledger.config.run,
          .grant_key = grant_key};
}

}  // namespace

// The order of the tests decides which answer a caller gets when several apply. Apart from the
// sequence number, the ledger changes only at the end, when every test has passed.
EffectAdmission admit_effect(RunBudgetLedger& ledger, const EffectRequest& request, const PreparedApproval& approval,
                             const EffectPermit& permit) {
  if (ledger.pending_navigation) return PolicyRefusal::NavigationState;
  if (ledger.closed) return PolicyRefusal::Lease;
  if (ledger.pending_effects.size() >= kMaxPendingEffects) return PolicyRefusal::PendingEffectLimit;
  // admit_model_call refuses in turn while an effect is pending, so effects and model calls do not
  // overlap.
  if (!ledger.pending_calls.empty()) return PolicyRefusal::ModelCallPending;
  // Once a nonzero sequence has been recorded, numbers must rise, though gaps are fine: after 7,
  // both 5 and 7 are replays and 9 passes.
  if (ledger.last_effect_sequence != 0 && request.sequence <= ledger.last_effect_sequence) {
    return PolicyRefusal::EffectReplay;
  }
  const ContextLease* lease = find_lease(ledger, request.context_id);
  if (lease == nullptr) return PolicyRefusal::LeaseSet;
  // From here on a refusal has used up the sequence number.
  ledger.last_effect_sequence = request.sequence;
  const ContextGrant* grant = lease_grant(ledger, *lease);
  if (grant == nullptr) return PolicyRefusal::GrantMissing;
  const RunLedgerConfig& config = ledger.config;
  if (auto window = check_time_window(config, *grant, request.now_ms, request.observed_at_ms);
      window != PolicyRefusal::Admitted) {
    return window;
  }
  const ObservationIdentity& target = approval.target_identity();
  // Both identities in the head must be the approved target, so a request whose two observations
  // disagree cannot pass.
  if (request.head.identities[0] != target || request.head.identities[1] != target ||
      approval.owner_id != config.owner_id) {
    return PolicyRefusal::IdentityMismatch;
  }
  if (!permit_matches_approval(permit, approval) || permit.effect_class != approval.action.effect) {
    return PolicyRefusal::EffectMismatch;
  }
  const EffectClass effect_class = permit.effect_class;
  auto leave = [&](std::uint8_t reason) {
    return left_to_person(ledger, approval, grant_key_of(*grant), effect_class, reason);
  };
  // A context that cannot be automated is left to a person if one may act there, and is refused
  // otherwise.
  if (!context_automatable(request.state)) {
    if (person_may_act(request.state)) return leave(kLeftNotAutomatable);
    return PolicyRefusal::ContextNotAutomatable;
  }
  if (!effect_source_known(ledger.run_sources, approval)) return PolicyRefusal::ModelSourceMissing;
  if (!effect_within_scope(config, *grant, request, approval, permit)) return leave(kLeftOutsideScope);
  if (effect_class == EffectClass::CapabilityBoundary) return leave(kLeftCapabilityBoundary);
  // effect_within_scope has already accepted both pages; beyond that, only a read may go to a page
  // other than the approved one.
  if (effect_class != EffectClass::Read && permit.page_url != approval.page_url) return leave(kLeftOtherPage);
  const EffectDataCheck data =
      check_effect_data(config, *grant, ledger.run_sources, approval, permit, request.head.source_key);
  if (data.refusal != PolicyRefusal::Admitted) return data.refusal;
  if (data.reason) return leave(*data.reason);
  const TargetReference target_reference = approval.target_reference();
  // A second effect on the same target is refused whatever its class. Two external effects on the
  // same URL are refused even for different targets; if either one is not external, this second
  // test does not apply.
  for (const PendingEffect& pending : ledger.pending_effects) {
    if (pending.binding.target == target_reference) return PolicyRefusal::EffectActionPending;
    if (is_external_effect(effect_class) && is_external_effect(pending.effect_class) &&
        pending.url == permit.page_url) {
      return PolicyRefusal::OriginWritePending;
    }
  }
  // Asks for no tokens and no cost, since an effect reserves neither; it is counted as one
  // operation when it settles. The run's limits come first, then the limits of this context's
  // grant.
  if (check_budget(config.limits, sum_run_usage(ledger), 0, 0) != PolicyRefusal::Admitted) {
    return PolicyRefusal::BudgetSpent;
  }
  const ContextUsage context = context_usage(ledger, request.context_id);
  if (!context.found) return PolicyRefusal::GrantMissing;
  if (check_budget(grant_limits(*grant), context.usage, 0, 0) != PolicyRefusal::Admitted)
    return PolicyRefusal::BudgetSpent;

  // The later steps compare this whole binding, so an attempt or settlement must carry the digest
  // computed here.
  const EffectBinding binding{.context_id = request.context_id,
                              .grant_key = grant_key_of(*grant),
                              .target = target_reference,
                              .permit_digest = effect_permit_digest(config, request, grant_key_of(*grant), approval,
                                                                    permit, ledger.run_sources)};
  ledger.pending_effects.push_back(PendingEffect{.head = request.head,
                                                 .binding = binding,
                                                 .url = permit.page_url,
                                                 .sequence = request.sequence,
                                                 .effect_class = effect_class});
  return EffectAdmitted{.run = config.run,
                        .binding = binding,
                        .sequence = request.sequence,
                        .details = permit.details,
                        .effect_class = effect_class};
}

namespace {

// Returns end() when no effect has this sequence. The iterator is good only until pending_effects
// next changes.
std::vector<PendingEffect>::iterator find_pending_effect(RunBudgetLedger& ledger, std::uint64_t sequence) {
  return std::find_if(ledger.pending_effects.begin(), ledger.pending_effects.end(),
                      [&](const PendingEffect& effect) { return effect.sequence == sequence; });
}

// For callers whose ticket disagrees with the ledger: once closed is set, no further effects or
// model calls are admitted.
PolicyRefusal close_with(RunBudgetLedger& ledger, PolicyRefusal refusal) {
  ledger.closed = true;
  return refusal;
}

}  // namespace

// A ticket that does not fit closes the ledger, whereas a live page that no longer qualifies costs
// only this one effect and leaves the ledger open.
std::expected<EffectAttemptTicket, PolicyRefusal> begin_effect_attempt(RunBudgetLedger& ledger,
                                                                       const EffectAttemptRequest& attempt,
                                                                       const PreparedApproval& approval,
                                                                       const LivePageCheck& live) {
  auto pending = find_pending_effect(ledger, attempt.sequence);
  if (pending == ledger.pending_effects.end()) return std::unexpected(close_with(ledger, PolicyRefusal::EffectMissing));
  // A nonzero attempt means the effect has already begun, so each admitted effect gets a single
  // attempt.
  if (pending->attempt != 0 || pending->head != attempt.head || pending->binding != attempt.binding ||
      pending->effect_class != attempt.effect_class) {
    return std::unexpected(close_with(ledger, PolicyRefusal::SettlementMismatch));
  }
  // Attempt numbers rise across the whole ledger, not per effect: once one effect has used 4, the
  // next needs 5 or more, whichever effect it is for.
  if (ledger.last_attempt_sequence != 0 && live.attempt_sequence <= ledger.last_attempt_sequence) {
    return std::unexpected(close_with(ledger, PolicyRefusal::EffectAttemptReplay));
  }
  // Recorded before the live checks, so an attempt that fails them has still used up its number.
  ledger.last_attempt_sequence = live.attempt_sequence;
  const ContextGrant* grant = find_grant(ledger.config, pending->binding.grant_key);
  if (grant == nullptr) return std::unexpected(PolicyRefusal::GrantMissing);
  PolicyRefusal live_refusal = PolicyRefusal::Admitted;
  const ObservationIdentity& target = approval.target_identity();
  if (live.identities[0] != target || live.identities[1] != target) {
    live_refusal = PolicyRefusal::IdentityMismatch;
  } else if (!context_automatable(live.state)) {
    live_refusal = PolicyRefusal::ContextNotAutomatable;
  } else {
    live_refusal = check_time_window(ledger.config, *grant, live.now_ms, live.observed_at_ms);
  }
  if (live_refusal != PolicyRefusal::Admitted) {
    // The effect cannot be tried again under this sequence; it needs a new admission with a higher
    // one.
    ledger.pending_effects.erase(pending);
    return std::unexpected(live_refusal);
  }
  // settle_effect takes a nonzero attempt as proof that the effect was begun.
  pending->attempt = live.attempt_sequence;
  return EffectAttemptTicket{.run = ledger.config.run,
                             .binding = pending->binding,
                             .sequence = pending->sequence,
                             .attempt_sequence = live.attempt_sequence,
                             .effect_class = pending->effect_class};
}

std::expected<SettledEffect, PolicyRefusal> settle_effect(RunBudgetLedger& ledger, const EffectSettlement& settlement,
                                                          std::uint8_t value, std::uint8_t outcome) {
  auto pending = find_pending_effect(ledger, settlement.sequence);
  if (pending == ledger.pending_effects.end()) return std::unexpected(close_with(ledger, PolicyRefusal::EffectMissing));
  // An effect that was never begun is treated like a foreign ticket and closes the ledger.
  if (pending->head != settlement.head || pending->binding != settlement.binding || pending->attempt == 0 ||
      pending->attempt != settlement.attempt_sequence) {
    return std::unexpected(close_with(ledger, PolicyRefusal::SettlementMismatch));
  }
  auto lease = std::find_if(ledger.leases.begin(), ledger.leases.end(),
                            [&](const ContextLease& held) { return held.context_id == pending->binding.context_id; });
  // Both counters are tested before either moves, so they cannot wrap, and a failure leaves them
  // in step. At 4294967295 the next settlement closes the ledger instead.
  constexpr std::uint32_t kMaxOperations = std::numeric_limits<std::uint32_t>::max();
  if (lease == ledger.leases.end() || ledger.operations_settled == kMaxOperations ||
      lease->operations_settled == kMaxOperations) {
    return std::unexpected(close_with(ledger, PolicyRefusal::GrantMissing));
  }
  ++ledger.operations_settled;
  ++lease->operations_settled;
  // Built before the erase, which invalidates pending.
  SettledEffect settled{.head = pending->head,
                        .binding = pending->binding,
                        .sequence = pending->sequence,
                        .attempt_sequence = pending->attempt,
                        .effect_class = pending->effect_class,
                        .value = value,
                        .outcome = outcome};
  ledger.pending_effects.erase(pending);
  return settled;
}

// Adds a comparison with the approval before the ordinary settlement, which it calls with a value
// of 1. A missing entry is passed over here, because settle_effect reports it and closes the
// ledger.
std::expected<SettledEffect, PolicyRefusal> settle_effect_checked(RunBudgetLedger& ledger,
                                                                  const EffectSettlement& settlement,
                                                                  const PreparedApproval& approval,
                                                                  std::uint8_t outcome) {
  auto pending = find_pending_effect(ledger, settlement.sequence);
  if (pending != ledger.pending_effects.end() &&
      (pending->effect_class != approval.action.effect || settlement.binding.target != approval.target_reference())) {
    return std::unexpected(close_with(ledger, PolicyRefusal::SettlementMismatch));
  }
  return settle_effect(ledger, settlement, 1, outcome);
}

// The same failure number means different things by source. For an action failure, 5 gives 15 and
// 7 gives 16; for the other sources, 7 gives 15 and 5 gives 16. Only an action failure turns 1
// into 1.
std::uint8_t settlement_outcome_for(OutcomeSource source, std::uint8_t failure) {
  if (source == OutcomeSource::ActionFailure) {
    if (failure == 1) return 1;
    return failure == 5 || failure == 6 ? 15 : 16;
  }
  return failure == 7 || failure == 8 ? 15 : 16;
}

// An absent outcome takes 16, the fallback of the overload above.
std::uint8_t settlement_outcome_for(std::optional<std::uint8_t> outcome) { return outcome.value_or(16); }

}  // namespace nomvel::agentic::agent_policy
