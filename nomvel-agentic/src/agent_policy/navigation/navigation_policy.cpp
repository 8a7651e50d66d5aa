/*
 * Decides whether a leased context may go to an address and keeps the trail of its navigations in
 * the RunBudgetLedger. A navigation passes through three calls: admit_navigation puts a record in
 * pending_navigation, start_navigation binds the observation it leads to, and complete_navigation
 * moves it into committed_navigations and updates the address stack. The ledger holds one pending
 * navigation at a time, and its slots, counters and digests must agree with each other, since each
 * new admission checks them again. check_navigation_request and navigation_chain reread the whole
 * trail and refuse it if a link is broken. The remaining functions answer questions about scope
 * and address, or build and pass on progress values.
 */
#include "nomvel/agentic/agent_policy/navigation/navigation_policy.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <limits>

#include "agent_policy/policy_tags.hpp"
#include "agent_policy/source_digest.hpp"
#include "nomvel/agentic/observation/citable_url.hpp"
#include "nomvel/agentic/observation/url_rules.hpp"
#include "nomvel/agentic/policy/image_policy.hpp"
#include "nomvel/core/work/record_media.hpp"
#include "observation/digest_writer.hpp"

namespace nomvel::agentic::agent_policy {

namespace {

using enum PolicyRefusal;

// Resolves a context to its grant in two steps, lease first and then the grant behind it. The
// refusal argument is written only on failure, so callers set it to Admitted first and read it
// only after a null result.
const ContextGrant* leased_grant(const RunBudgetLedger& ledger, unsigned __int128 context_id, PolicyRefusal& refusal) {
  const ContextLease* lease = find_lease(ledger, context_id);
  if (lease == nullptr) {
    refusal = LeaseSet;
    return nullptr;
  }
  const ContextGrant* grant = lease_grant(ledger, *lease);
  if (grant == nullptr) refusal = GrantMissing;
  return grant;
}

// An address on the loopback or a private network is no public web address, whatever its form: a scope of "any
// public address", or none, must not let an agent reach the machine or its network.
bool reaches_local_network(const url::Url& url) {
  // The text check on the whole href runs first, because it can catch local endpoints before the
  // host is looked at by kind.
  if (core::work::is_local_endpoint_url_text(url.href())) return true;
  std::string host(url.host());
  if (url.host_kind() == url::HostKind::Ipv4) {
    Ipv4Bytes bytes{};
    // An address that inet_pton cannot read counts as local, so a parsing failure leads to a
    // refusal and not to an admission.
    return inet_pton(AF_INET, host.c_str(), bytes.data()) != 1 || !agentic::is_public_address(bytes);
  }
  if (url.host_kind() == url::HostKind::Ipv6) {
    // An IPv6 host carries its brackets in a URL, and inet_pton does not accept them: "[::1]"
    // becomes "::1".
    host = host.substr(1, host.size() - 2);
    Ipv6Bytes bytes{};
    return inet_pton(AF_INET6, host.c_str(), bytes.data()) != 1 || !agentic::is_public_address(bytes);
  }
  // A host that is neither an IPv4 nor an IPv6 literal is judged by the text check alone; no name
  // is resolved here.
  return false;
}

// The grant's rule between the requested and the final address; a text that does not parse matches nothing.
bool final_matches_target(std::uint8_t rule, std::string_view requested, std::string_view landed) {
  const auto a = url::parse(requested);
  const auto b = url::parse(landed);
  return a && b && observation::urls_match_by_rule(rule, *a, *b);
}

// The address the context stands on: the last final address, else the start page, else the scope's root.
std::string current_address(const RunBudgetLedger& ledger, const NavigationScope& scope) {
  if (ledger.navigations_admitted > 0) {
    // The count is one ahead of the last slot: with 3 navigations admitted, the last final address
    // is in slot 2. That slot is filled only for a scoped navigation that reached its target,
    // hence the fallbacks below.
    const std::uint64_t last = ledger.navigations_admitted - 1;
    if (last < kCommittedNavigationSlots && ledger.final_urls[last]) return *ledger.final_urls[last];
  }
  if (ledger.start_page) return ledger.start_page->url;
  return std::string(scope.start.href());
}

// Counts committed requests for exactly this target, whatever their outcome. A pending navigation
// is not counted, because its target digest is set only when it completes.
std::size_t times_requested(const RunBudgetLedger& ledger, const PolicyDigest& target) {
  return static_cast<std::size_t>(std::count_if(
      ledger.committed_navigations.begin(), ledger.committed_navigations.end(),
      [&](const std::optional<NavigationRecord>& record) { return record && record->target_digest == target; }));
}

// Between navigations this equals navigations_admitted. While one is pending it is one lower,
// because admission raises the counter before the slot is filled.
std::size_t committed_count(const RunBudgetLedger& ledger) {
  return static_cast<std::size_t>(std::count_if(ledger.committed_navigations.begin(),
                                                ledger.committed_navigations.end(),
                                                [](const auto& record) { return record.has_value(); }));
}

// The next navigation must leave from where the last one arrived: same context, same source key,
// and an observation made no earlier than the commit. A last navigation that did not reach its
// target therefore blocks any further one.
bool origin_matches(const NavigationRecord& last, const NavigationRequest& request) {
  return last.outcome == kNavigationReachedTarget && last.context_id == request.context_id &&
         last.destination == request.observation && last.request_head == request.source_key &&
         last.time_ms <= request.observed_at_ms;
}

}  // namespace

// A scope's own limit wins over the route count, and a grant with neither gets a single
// navigation. Three routes without a scope give 3. The cap keeps every admitted index inside the
// ledger's fixed slots.
std::uint64_t navigation_limit(const ContextGrant& grant) {
  std::uint64_t limit = 1;
  if (grant.scope) {
    limit = grant.scope->navigation_limit;
  } else if (grant.routes) {
    limit = grant.routes->size();
  }
  return std::min<std::uint64_t>(limit, kCommittedNavigationSlots);
}

// Runs all its checks before the first write, so a refusal leaves the ledger as it was. On success
// the returned record is also held as pending, and the caller must pass that same record on to
// start_navigation.
std::expected<NavigationRecord, PolicyRefusal> admit_navigation(RunBudgetLedger& ledger,
                                                                const NavigationRequest& request,
                                                                const ObservationSources& observation,
                                                                std::string_view target, bool history, bool reload) {
  if (ledger.closed) return std::unexpected(Lease);
  // Nothing else may be in flight: an open navigation, model call or effect has to be settled
  // before the context moves to another page.
  if (ledger.pending_navigation) return std::unexpected(NavigationState);
  if (!ledger.pending_calls.empty()) return std::unexpected(ModelCallPending);
  if (!ledger.pending_effects.empty()) return std::unexpected(EffectPending);
  PolicyRefusal refusal = Admitted;
  const ContextGrant* grant = leased_grant(ledger, request.context_id, refusal);
  if (grant == nullptr) return std::unexpected(refusal);
  const std::optional<NavigationScope>& scope = grant->scope;
  const std::uint64_t admitted = ledger.navigations_admitted;
  if (admitted >= navigation_limit(*grant)) return std::unexpected(NavigationState);
  // A reload needs a scope of kind 3. It is also the one case that may ask for the address the
  // context already stands on, see the comparison with current_address below.
  if (reload && (!scope || scope->kind != 3)) return std::unexpected(NavigationState);
  // A gap between the two counts means that an admitted navigation was never committed, so the
  // slot before this one cannot be relied on as the origin.
  if (committed_count(ledger) != admitted) return std::unexpected(NavigationState);
  if (history) {
    if (!scope || scope->kind == 0) return std::unexpected(NavigationState);
  } else if (grant->routes) {
    // Planned routes are followed strictly in order: with 2 navigations admitted, only the address
    // at plan index 2 is accepted. A plan that has run out yields nothing equal to the target and
    // is refused too.
    if (plan_address(*grant, admitted) != target) return std::unexpected(NavigationState);
  }
  const PolicyDigest target_digest = exact_target_digest(target);
  const auto parsed_target = observation::parse_web_url(target);
  if (scope) {
    if (!parsed_target || !scope_admits_url(*scope, *parsed_target) ||
        times_requested(ledger, target_digest) >= scope->revisit_limit) {
      return std::unexpected(NavigationState);
    }
  }
  // The first navigation has no predecessor to compare with. Later ones must also run under the
  // same grant as the one before, so a trail cannot change grants midway.
  if (admitted > 0) {
    const auto& last = ledger.committed_navigations[admitted - 1];
    if (!last || last->grant_key != grant_key_of(*grant) || !origin_matches(*last, request)) {
      return std::unexpected(NavigationState);
    }
  }
  if (auto window = check_time_window(ledger.config, *grant, request.now_ms, request.observed_at_ms);
      window != Admitted) {
    return std::unexpected(window);
  }
  // Ties the request to the observation that was handed in, because the page checks below read the
  // observation's items and not the request.
  if (request.observation != observation.identity || request.ack_digest != observation.ack_digest) {
    return std::unexpected(NavigationState);
  }
  // The acknowledgement is the observation builder's own digest, compared above; one delivered observation has
  // its page as the first item.
  if (!context_automatable(request.state) || observation.items.empty()) return std::unexpected(NavigationState);
  const url::Url& current_page = observation.items.front().url;
  // Without a scope, a target with a fragment is refused.
  if (!scope && parsed_target && parsed_target->fragment()) return std::unexpected(NavigationState);
  const auto site_root = observation::web_origin_root(target);
  if (target.size() > kMaxScopedUrlBytes || !parsed_target || !site_root) return std::unexpected(NavigationState);
  // Only a missing scope or one of kind 2 is tested for local addresses; for other kinds,
  // scope_admits_url has already decided on the target above.
  if ((!scope || scope->kind == 2) && reaches_local_network(*parsed_target)) return std::unexpected(NavigationState);
  if (scope) {
    // The scope has to admit the page being left and the target's origin root as well as the
    // target itself.
    if (!scope_admits_url(*scope, current_page) || !scope_admits_url(*scope, *site_root)) {
      return std::unexpected(NavigationState);
    }
    if (!reload && target == current_address(ledger, *scope)) return std::unexpected(NavigationState);
  } else if (current_page.href() != site_root->href()) {
    return std::unexpected(NavigationState);
  }
  const SourceRequest sources{
      .observation = request.observation, .source_key = request.source_key, .now_ms = request.now_ms};
  auto records = observation_sources(observation, sources);
  if (!records) return std::unexpected(records.error());
  if (auto checked = check_call_sources(ledger.config, *grant, observation.identity, sources, *records, {});
      checked != Admitted) {
    return std::unexpected(checked);
  }
  // The page must already be among the sources recorded for this run, with the same observation,
  // source key and address. A well-formed observation that the run has not recorded is not enough.
  const bool seen = std::any_of(ledger.run_sources.begin(), ledger.run_sources.end(), [&](const SourceRecord& held) {
    return held.identity == request.observation && held.source_key == request.source_key &&
           held.url.href() == current_page.href();
  });
  if (!seen) return std::unexpected(ModelSourceMissing);
  // Both budgets must still hold: first that of the whole run, then that of this context under its
  // grant's limits.
  if (check_budget(ledger.config.limits, sum_run_usage(ledger), 0, 0) != Admitted) return std::unexpected(BudgetSpent);
  const ContextUsage usage = context_usage(ledger, request.context_id);
  if (!usage.found) return std::unexpected(LeaseSet);
  if (check_budget(grant_limits(*grant), usage.usage, 0, 0) != Admitted) return std::unexpected(BudgetSpent);

  // Destination, outcome and the two digests are still open here. start_navigation supplies the
  // destination and complete_navigation the rest. Without a scope the matching rule is 0.
  NavigationRecord record{.request_head = request.source_key,
                          .origin = request.observation,
                          .run = ledger.config.run,
                          .context_id = request.context_id,
                          .grant_key = grant_key_of(*grant),
                          .target = std::string(target),
                          .time_ms = request.now_ms,
                          .index = admitted,
                          .history = history,
                          .rule = scope ? scope->rule : std::uint8_t{0}};
  ledger.pending_navigation = record;
  // The record keeps the old count as its index, so the first navigation has index 0 and will be
  // committed to slot 0.
  ledger.navigations_admitted = admitted + 1;
  return record;
}

// Turns "back" into an ordinary admission whose target is the entry below the current one: at
// index 2 it asks for url_stack[1]. At index 0, the start page, there is nothing to go back to.
// The stack index itself moves only when the navigation completes.
std::expected<NavigationRecord, PolicyRefusal> admit_back_navigation(RunBudgetLedger& ledger,
                                                                     const NavigationRequest& request,
                                                                     const ObservationSources& observation) {
  const std::uint64_t index = ledger.current_stack_index;
  if (!ledger.start_page_set || index < 1 || index >= kUrlStackSlots || !ledger.url_stack[index - 1]) {
    return std::unexpected(NavigationState);
  }
  const std::string previous = *ledger.url_stack[index - 1];
  return admit_navigation(ledger, request, observation, previous, true, false);
}

// Binds the pending navigation to the observation it leads to. The returned record differs from
// the one passed in, and complete_navigation compares against the updated one, so the caller must
// carry on with the returned record.
std::expected<NavigationRecord, PolicyRefusal> start_navigation(RunBudgetLedger& ledger,
                                                                const NavigationRecord& pending,
                                                                const std::optional<ObservationIdentity>& destination,
                                                                std::uint64_t now_ms, std::uint64_t observed_at_ms) {
  if (ledger.closed) return std::unexpected(Lease);
  if (pending.run != ledger.config.run || ledger.pending_navigation != pending || !destination ||
      !navigation_continues(pending.origin, *destination)) {
    // A record that is not the pending one, or a destination that does not directly follow its
    // origin, means the trail can no longer be trusted. The whole ledger is closed, not just this
    // navigation refused.
    ledger.closed = true;
    return std::unexpected(NavigationState);
  }
  const ContextGrant* grant = find_grant(ledger.config, pending.grant_key);
  if (grant == nullptr) return std::unexpected(GrantMissing);
  if (auto window = check_time_window(ledger.config, *grant, now_ms, observed_at_ms); window != Admitted) {
    // A missed time window drops the pending navigation but leaves the ledger open. The admitted
    // count is not lowered, so it stays ahead of the committed count, and admit_navigation refuses
    // while the two differ.
    ledger.pending_navigation.reset();
    return std::unexpected(window);
  }
  ledger.pending_navigation->destination = destination;
  // The start time replaces the admission time and becomes the lower bound for completed_at_ms.
  ledger.pending_navigation->time_ms = now_ms;
  return *ledger.pending_navigation;
}

// Commits the pending navigation. Contradictory input closes the ledger, while the later refusals
// return before any write and keep the navigation pending. The pending argument is still read
// after the ledger's own slot is reset, so it must be the caller's copy and not a reference into
// the ledger.
PolicyRefusal complete_navigation(RunBudgetLedger& ledger, const NavigationRecord& pending,
                                  const NavigationResult& result) {
  const auto close = [&] {
    ledger.closed = true;
    return NavigationState;
  };
  if (!pending.destination || result.destination != *pending.destination) return close();
  std::uint8_t outcome = result.outcome;
  // A final address that matches the target under the record's rule sets the outcome to reached,
  // whatever the result reported. One that does not match closes the ledger.
  if (result.final_url) {
    if (!final_matches_target(pending.rule, pending.target, *result.final_url)) return close();
    outcome = kNavigationReachedTarget;
  } else if (outcome == kNavigationReachedTarget) {
    // Reaching the target is proven by the address it ended at, never claimed.
    return close();
  }
  if (pending.run != ledger.config.run || ledger.pending_navigation != pending ||
      result.completed_at_ms < pending.time_ms) {
    return close();
  }
  const ContextLease* lease = find_lease(ledger, pending.context_id);
  const ContextGrant* grant = lease == nullptr ? nullptr : lease_grant(ledger, *lease);
  const std::uint64_t index = pending.index;
  // The slot has to be empty in both arrays, so a navigation cannot be committed twice or
  // overwrite an earlier one.
  if (grant == nullptr || index >= kCommittedNavigationSlots || ledger.committed_navigations[index] ||
      ledger.requested_urls[index]) {
    return GrantMissing;
  }
  const bool reached = outcome == kNavigationReachedTarget;
  if (reached && pending.history) {
    if (!ledger.start_page_set) return GrantMissing;
    const std::uint64_t at = ledger.current_stack_index;
    // Going back must land exactly on the stack entry below. This is stricter than the rule match
    // above, which may accept differing addresses.
    if (at < 1 || at >= kUrlStackSlots || ledger.url_stack[at - 1] != result.final_url) return NavigationState;
  } else if (reached && ledger.start_page_set && ledger.current_stack_index >= kCommittedNavigationSlots) {
    return GrantMissing;
  }
  constexpr auto kMaxOperations = std::numeric_limits<std::uint32_t>::max();
  // Both counters are tested before either is raised, so neither wraps and they cannot drift
  // apart. The lease is not null here, because a grant was found through it.
  if (ledger.operations_settled == kMaxOperations || lease->operations_settled == kMaxOperations) return GrantMissing;

  ledger.operations_settled += 1;
  for (ContextLease& held : ledger.leases) {
    if (held.context_id == pending.context_id) held.operations_settled += 1;
  }
  // The committed record keeps digests in place of the target text. Without a final address its
  // final digest is all zero.
  NavigationRecord committed = pending;
  committed.target_digest = exact_target_digest(pending.target);
  committed.final_digest = result.final_url ? exact_target_digest(*result.final_url) : PolicyDigest{};
  committed.target.clear();
  committed.time_ms = result.completed_at_ms;
  committed.outcome = outcome;
  ledger.committed_navigations[index] = std::move(committed);
  ledger.pending_navigation.reset();
  // The address texts are kept only for scoped grants that reached their target.
  // committed_record_intact later compares them with the digests, and current_address reads the
  // final one.
  if (reached && grant->scope) {
    ledger.requested_urls[index] = pending.target;
    ledger.final_urls[index] = result.final_url;
  }
  if (reached && ledger.start_page_set) {
    if (pending.history) {
      // Going back only lowers the index; the entries above stay until the next forward move.
      ledger.current_stack_index -= 1;
    } else {
      // A forward move drops everything above the current page before pushing. With the stack S,
      // A, B and the index back at 1, going to C leaves S, A, C and index 2.
      for (std::size_t k = ledger.current_stack_index + 1; k < kUrlStackSlots; ++k) ledger.url_stack[k].reset();
      ledger.current_stack_index += 1;
      ledger.url_stack[ledger.current_stack_index] = result.final_url;
    }
  }
  return Admitted;
}

// Sets the bottom of the address stack, once per run and before any model call or navigation. The
// requested and the final address must both equal the start of a leased grant's scope exactly, so
// a start page that ended elsewhere is refused.
PolicyRefusal record_start_page(RunBudgetLedger& ledger, const ObservationIdentity& start,
                                const StartPageReport& report) {
  if (ledger.closed || !ledger.pending_calls.empty() || ledger.navigations_admitted != 0 ||
      ledger.last_call_sequence != 0 || ledger.start_page_set || owner_of(start) != ledger.config.owner_id ||
      !report.valid || !final_matches_target(report.rule, report.first, report.second)) {
    return NavigationState;
  }
  const bool accepted = std::any_of(ledger.leases.begin(), ledger.leases.end(), [&](const ContextLease& lease) {
    const ContextGrant* grant = lease_grant(ledger, lease);
    return grant != nullptr && grant_lists_profile(*grant, profile_of(start)) && grant->scope &&
           grant->scope->start.href() == report.first && grant->scope->start.href() == report.second;
  });
  if (!accepted) return NavigationState;
  ledger.start_page = StartPageRecord{.identity = start, .url = report.first};
  ledger.url_stack[0] = report.first;
  ledger.start_page_set = true;
  ledger.current_stack_index = 0;
  return Admitted;
}

// Returns a code for a proposed address: 0 when the navigation limit is spent, 1 when the context
// already stands there, 3 when an earlier request for it ended at the current address, 2 when its
// revisit limit is reached, and 4 otherwise or without a scope. The order matters: if /a led to /b
// and the context is on /b, asking for /a gives 3 even when its revisits are also used up.
std::uint8_t classify_navigation_url(const RunBudgetLedger& ledger, unsigned __int128 context_id,
                                     std::string_view url) {
  PolicyRefusal refusal = Admitted;
  const ContextGrant* grant = leased_grant(ledger, context_id, refusal);
  if (grant == nullptr || !grant->scope) return 4;
  if (ledger.navigations_admitted >= navigation_limit(*grant)) return 0;
  const std::string current = current_address(ledger, *grant->scope);
  if (url == current) return 1;
  const PolicyDigest digest = exact_target_digest(url);
  const PolicyDigest here = exact_target_digest(current);
  const bool came_back = std::any_of(
      ledger.committed_navigations.begin(), ledger.committed_navigations.end(),
      [&](const auto& record) { return record && record->target_digest == digest && record->final_digest == here; });
  if (came_back) return 3;
  if (times_requested(ledger, digest) >= grant->scope->revisit_limit) return 2;
  return 4;
}

// Admitted means that the grant has no planned routes; a grant with routes gives NavigationState.
PolicyRefusal context_has_plan(const RunBudgetLedger& ledger, unsigned __int128 context_id) {
  PolicyRefusal refusal = Admitted;
  const ContextGrant* grant = leased_grant(ledger, context_id, refusal);
  if (grant == nullptr) return refusal;
  return grant->routes ? NavigationState : Admitted;
}

PolicyRefusal tab_navigation_status(const RunBudgetLedger& ledger, unsigned __int128 context_id) {
  PolicyRefusal refusal = Admitted;
  if (leased_grant(ledger, context_id, refusal) == nullptr) return refusal;
  // A pending navigation of another context does not count against this one.
  const bool pending = ledger.pending_navigation && ledger.pending_navigation->context_id == context_id;
  return pending ? NavigationState : Admitted;
}

// Judges a move between two documents without changing the ledger or looking at limits, time or
// budget. Both ends must belong to the run's owner and share one profile that the grant lists.
bool navigation_policy_allows(const RunBudgetLedger& ledger, unsigned __int128 context_id, const NavigationEnd& from,
                              const NavigationEnd& to) {
  PolicyRefusal refusal = Admitted;
  const ContextGrant* grant = ledger.closed ? nullptr : leased_grant(ledger, context_id, refusal);
  if (grant == nullptr) return false;
  const Id128& owner = ledger.config.owner_id;
  if (owner_of(from.document) != owner || owner_of(to.document) != owner ||
      profile_of(from.document) != profile_of(to.document) || !grant_lists_profile(*grant, profile_of(to.document))) {
    return false;
  }
  if (to.url.size() > kMaxScopedUrlBytes) return false;
  const auto target = observation::parse_web_url(to.url);
  if (!target) return false;
  const std::optional<NavigationScope>& scope = grant->scope;
  if ((!scope || scope->kind == 2) && reaches_local_network(*target)) return false;
  // A scope decides on the target alone. Without one, the two ends must share an origin root, so
  // the address being left matters only in that case.
  if (scope) return scope_admits_url(*scope, *target);
  const auto from_root = observation::web_origin_root(from.url);
  const auto to_root = observation::web_origin_root(to.url);
  return from_root && to_root && from_root->href() == to_root->href();
}

// Takes a snapshot of the grant's scope and expiry that navigation_scope_current can later compare
// with a fresh one. A closed ledger yields none.
std::optional<RecordedNavigationScope> record_navigation_scope(const RunBudgetLedger& ledger,
                                                               unsigned __int128 context_id) {
  PolicyRefusal refusal = Admitted;
  const ContextGrant* grant = ledger.closed ? nullptr : leased_grant(ledger, context_id, refusal);
  if (grant == nullptr) return std::nullopt;
  return RecordedNavigationScope{.context_id = context_id,
                                 .grant_key = grant_key_of(*grant),
                                 .scope = grant->scope,
                                 .expires_at_ms = grant->expiry_ms};
}

bool navigation_scope_current(const RecordedNavigationScope& recorded, const RecordedNavigationScope& current,
                              std::uint64_t now_ms) {
  // The expiry is exclusive: with expires_at_ms at 1000, a snapshot still holds at 999 and no
  // longer at 1000.
  return recorded == current && now_ms < recorded.expires_at_ms;
}

namespace {

NavigationProgress progress_of(const RunBudgetLedger& ledger, const NavigationRecord& record) {
  const std::size_t k = record.index;
  // The target text is empty for navigations without a scope, since no address text was stored for
  // them.
  return {.identity_keys = {record.target_digest, record.final_digest},
          .target = k < kCommittedNavigationSlots ? ledger.requested_urls[k].value_or(std::string()) : std::string(),
          .ids = {record.context_id, record.grant_key},
          .counter = record.index,
          .head = record.destination.value_or(ObservationIdentity{}),
          .final_counter = record.time_ms};
}

// Record k holds together: this run's, context's and grant's, reached its target, committed in time, and its
// addresses still match what the grant allows.
bool committed_record_intact(const RunBudgetLedger& ledger, const ContextGrant& grant, const NavigationRequest& request,
                             std::size_t k) {
  // The time test uses the request's observation, so every commit in the trail must be no later
  // than the page now being presented.
  const auto& record = ledger.committed_navigations[k];
  if (!record || record->index != k || record->run != ledger.config.run || record->context_id != request.context_id ||
      record->grant_key != grant_key_of(grant) || record->outcome != kNavigationReachedTarget ||
      record->time_ms > request.observed_at_ms) {
    return false;
  }
  if (grant.routes) {
    const auto planned = plan_address(grant, k);
    if (!planned || record->target_digest != exact_target_digest(*planned)) return false;
  }
  if (grant.scope) {
    const auto& requested = ledger.requested_urls[k];
    const auto& landed = ledger.final_urls[k];
    // The stored texts are hashed again and compared with the record's digests, so text and record
    // must still agree. Scope and rule are then applied afresh and not taken from the admission.
    if (!requested || !landed) return false;
    const auto parsed = observation::parse_web_url(*requested);
    if (!parsed || !scope_admits_url(*grant.scope, *parsed) ||
        exact_target_digest(*requested) != record->target_digest ||
        exact_target_digest(*landed) != record->final_digest ||
        !final_matches_target(grant.scope->rule, *requested, *landed)) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Proves that the ledger's navigations form one unbroken path from the first origin to the
// observation in the request, and returns a summary of it. It changes nothing in the ledger.
std::expected<NavigationProof, PolicyRefusal> check_navigation_request(const RunBudgetLedger& ledger,
                                                                       const NavigationRequest& request) {
  PolicyRefusal refusal = Admitted;
  const ContextGrant* grant = leased_grant(ledger, request.context_id, refusal);
  if (grant == nullptr) return std::unexpected(refusal);
  // A grant with neither routes nor scope gets its own kind of proof here, before the trail is
  // examined.
  if (!grant->routes && !grant->scope) return NoNavigationAuthority{};
  const std::uint64_t admitted = ledger.navigations_admitted;
  if (ledger.start_page_set) {
    // The path has to begin at the recorded start page. Before the first commit the request's own
    // observation must be that page.
    const ObservationIdentity& expected =
        ledger.committed_navigations[0] ? ledger.committed_navigations[0]->origin : request.observation;
    if (!ledger.start_page || ledger.start_page->identity != expected) return std::unexpected(NavigationState);
  }
  // An admitted count equal to the limit is still valid, since a used-up allowance does not spoil
  // the trail. This bound also keeps the loops below within the slots.
  if (ledger.pending_navigation || admitted > navigation_limit(*grant) || committed_count(ledger) != admitted) {
    return std::unexpected(NavigationState);
  }
  if (auto window = check_time_window(ledger.config, *grant, request.now_ms, request.observed_at_ms);
      window != Admitted) {
    return std::unexpected(window);
  }
  for (std::size_t k = 0; k < admitted; ++k) {
    if (!committed_record_intact(ledger, *grant, request, k)) return std::unexpected(NavigationState);
    const auto& record = *ledger.committed_navigations[k];
    // Each navigation must leave from the observation where the one before arrived: with O0 to O1
    // in slot 0, slot 1 must start at O1.
    if (k > 0 && ledger.committed_navigations[k - 1]->destination != record.origin) {
      return std::unexpected(NavigationState);
    }
  }
  if (admitted > 0 && ledger.committed_navigations[admitted - 1]->destination != request.observation) {
    return std::unexpected(NavigationState);
  }
  // Slots past the admitted count must be empty, so stray records or addresses cannot hide behind
  // a trail that is otherwise whole.
  for (std::size_t k = admitted; k < kCommittedNavigationSlots; ++k) {
    if (ledger.committed_navigations[k] || (grant->scope && (ledger.requested_urls[k] || ledger.final_urls[k]))) {
      return std::unexpected(NavigationState);
    }
  }
  NavigationSummary summary{.request_head = request.source_key,
                            .observation = request.observation,
                            .run = ledger.config.run,
                            .context_id = request.context_id,
                            .grant_key = grant_key_of(*grant),
                            .requested_urls = ledger.requested_urls,
                            .final_urls = ledger.final_urls,
                            .navigations = admitted,
                            .navigation_limit = navigation_limit(*grant),
                            .scope = grant->scope,
                            .scoped = grant->scope.has_value(),
                            .scope_kind_not_zero = grant->scope && grant->scope->kind != 0};
  for (std::size_t k = 0; k < admitted; ++k) {
    summary.progress[k] = progress_authority_digest(progress_of(ledger, *ledger.committed_navigations[k]));
  }
  if (ledger.start_page) {
    summary.start_page_digest = exact_target_digest(ledger.start_page->url);
    summary.start_page_url = ledger.start_page->url;
  }
  if (const auto next = plan_address(*grant, admitted)) summary.next_plan_address = std::string(*next);
  return summary;
}

// Lists the observations behind the current one, newest first: for a path O0, O1, O2 with the
// request at O2 it returns O1, O0. A proof without a scope gives an empty list, not a refusal.
std::expected<std::vector<ObservationIdentity>, PolicyRefusal> navigation_chain(const RunBudgetLedger& ledger,
                                                                                const NavigationRequest& request) {
  auto proof = check_navigation_request(ledger, request);
  if (!proof) return std::unexpected(proof.error());
  std::vector<ObservationIdentity> chain;
  const auto* summary = std::get_if<NavigationSummary>(&*proof);
  if (summary == nullptr || !summary->scoped) return chain;
  const ContextGrant* grant = find_grant(ledger.config, summary->grant_key);
  ObservationIdentity expected = request.observation;
  // The decrement inside the condition lets an unsigned index run down to 0 and stop without
  // wrapping: 3 navigations visit 2, 1, 0.
  for (std::size_t k = summary->navigations; k-- > 0;) {
    if (grant == nullptr || !committed_record_intact(ledger, *grant, request, k) ||
        ledger.committed_navigations[k]->destination != expected) {
      return std::unexpected(NavigationState);
    }
    expected = ledger.committed_navigations[k]->origin;
    chain.push_back(expected);
  }
  return chain;
}

// The order and width of the writes define the digest, so any change here yields different values
// for the same progress. The domain tag comes first to keep these digests apart from others over
// similar data.
PolicyDigest progress_authority_digest(const NavigationProgress& progress) {
  const auto raw = [](observation::DigestWriter& out, const PolicyDigest& digest) {
    out.raw({reinterpret_cast<const char*>(digest.data()), digest.size()});
  };
  const auto digest = observation::digest_of([&](observation::DigestWriter& out) {
    out.domain_tag(kProgressAuthorityTag);
    raw(out, progress.identity_keys[0]);
    raw(out, progress.identity_keys[1]);
    // The target goes in as a digest, so text of any length takes a fixed number of bytes and
    // cannot run into the next field.
    raw(out, exact_target_digest(progress.target));
    for (unsigned __int128 id : progress.ids) {
      // Each 128-bit id is written as two 64-bit halves, high half first.
      out.u64(static_cast<std::uint64_t>(id >> 64));
      out.u64(static_cast<std::uint64_t>(id));
    }
    out.u64(progress.counter);
    write_observation_identity(out, progress.head);
    out.u64(progress.final_counter);
  });
  PolicyDigest out{};
  std::copy(digest.begin(), digest.end(), out.begin());
  return out;
}

std::expected<NavigationTarget, std::uint8_t> make_navigation_target(const std::optional<ObservationIdentity>& head,
                                                                     const std::optional<std::string>& url,
                                                                     std::uint8_t rule,
                                                                     const observation::PageUrlRules& rules) {
  // A head without an address has no target either; what else a caller could want from it is not settled.
  if (!head || !url) return std::unexpected(std::uint8_t{0});
  const auto parsed = url::parse(*url);
  // Rule 1 is refused for every address. The code 4 also covers an address that does not parse or
  // does not meet the rule's scheme requirement, while 0 above means an input is absent.
  if (rule == 1 || !parsed || !rules.url_meets_scheme_rule(rule, *parsed)) return std::unexpected(std::uint8_t{4});
  return NavigationTarget{.head = *head, .url = *url, .rule = rule};
}

// The bound target holds only a digest, so the record's address text is hashed for the comparison.
// The identity must match as well, or another navigation to the same address would pass.
bool navigation_reached_target(const BoundNavigationTarget& target, const NavigationProgressRecord& record) {
  return target.identity == record.identity && record.state == kNavigationReachedTarget && record.target &&
         exact_target_digest(*record.target) == target.target_digest;
}

// The reason for a refused target is dropped here; callers see only that there is no progress
// state.
std::optional<NavigationProgressState> progress_from_navigation(const NavigationProgressRecord& record,
                                                                const observation::PageUrlRules& rules) {
  if (record.closed) return std::nullopt;
  auto target = make_navigation_target(record.head, record.target, record.rule, rules);
  if (!target) return std::nullopt;
  return NavigationProgressState{.identity = record.identity,
                                 .navigation_counter = record.navigation_counter,
                                 .commit_counter = record.commit_counter,
                                 .target = std::move(*target)};
}

// Moves the progress from one party to the other, so that only one of them holds it afterwards.
// The owner must be receiving and the holder must not be. A refusal marks the holder and leaves
// the progress where it was.
PolicyRefusal hand_over_progress(ProgressParty& holder, ProgressParty& owner) {
  if (holder.identity != owner.identity || holder.state == owner.state || owner.state != kProgressReceiving ||
      !holder.progress) {
    holder.refused = true;
    return NavigationState;
  }
  owner.progress = std::move(holder.progress);
  // A moved-from optional still counts as holding a value, so without this reset the holder could
  // hand its progress over a second time.
  holder.progress.reset();
  return Admitted;
}

// True when next is the direct successor of previous: same ids and kind, first three counters
// unchanged, last two each up by exactly one. Counters 7, 1, 2, 4, 9 are followed by 7, 1, 2, 5,
// 10. The test against the maximum stops a wrap to 0 from passing as a step.
bool navigation_continues(const ObservationIdentity& previous, const ObservationIdentity& next) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  const auto& a = previous.counters;
  const auto& b = next.counters;
  return previous.ids == next.ids && previous.kind == next.kind && a[0] == b[0] && a[1] == b[1] && a[2] == b[2] &&
         a[3] != kMax && a[4] != kMax && b[3] == a[3] + 1 && b[4] == a[4] + 1;
}

}  // namespace nomvel::agentic::agent_policy
