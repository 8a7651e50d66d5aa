/*
 * Takes in snapshots of the content policy sources, keeps them from moving backwards, and turns
 * them together with the focused profile's policy into the blocker status. sync_policy_supply
 * checks a snapshot against the last one and the highest identities accepted, then restarts
 * policies that can use new sources. A snapshot that breaks the rules closes the supply through
 * fail_policy_supply. The status view is built from the stored state, and is either published on
 * change or answered on request. maintain_content_policies picks up finished work that was left in
 * shared tables.
 */
#include "nomvel/app/shell/policy_supply.hpp"

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "nomvel/app/actor/message.hpp"
#include "nomvel/app/actor/requests.hpp"
#include "nomvel/app/actor/shared_state.hpp"
#include "nomvel/app/actor/timer.hpp"
#include "nomvel/app/ports/shell_event_sink.hpp"
#include "nomvel/app/shell/blocker_enable.hpp"
#include "nomvel/app/shell/blocker_sites.hpp"
#include "nomvel/app/shell/profile_deletion.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/core/routines.hpp"
#include "nomvel/json/json.hpp"

namespace nomvel::app {

namespace policy_supply_rules {

using core::ids::ProfileId;
using ipc::BlockerProtection;
namespace st = source_state;

enum class Shape : std::uint8_t { Absent, Complete, Invalid };

// An identity has all six fields or none. With a revision and a digest alone the sum is 2, which
// is Invalid, not a partial identity to be completed later.
Shape shape_of(const SourceIdentity& id) {
  const int set = int{id.revision.has_value()} + int{id.digest.has_value()} + int{id.created_unix.has_value()} +
                  int{id.expires_unix.has_value()} + int{id.bytes.has_value()} + int{id.count.has_value()};
  if (set == 0) return Shape::Absent;
  if (set != 6) return Shape::Invalid;
  // Equal creation and expiry times pass; a zero revision, size or count does not.
  const bool sound = *id.revision != 0 && *id.expires_unix >= *id.created_unix && *id.bytes != 0 && *id.count != 0 &&
                     id.provenance <= static_cast<std::uint8_t>(ipc::BlockerSourceProvenance::OfficialHttps);
  return sound ? Shape::Complete : Shape::Invalid;
}

// `a` is newer than `b` (both valid): present over absent, a higher revision, or the same revision with other
// content (which is no order at all, and counts as newer so that neither side accepts it).
bool newer_than(const SourceIdentity& a, const SourceIdentity& b) {
  if (!a.revision) return false;
  if (!b.revision) return true;
  return *a.revision > *b.revision || (*a.revision == *b.revision && a != b);
}

// An identity older than the highest one accepted: a lower revision, or the same revision with other content. An
// identity that is absent now moves nothing backwards.
bool older_than_highest(const SourceIdentity& now, const SourceIdentity& highest) {
  if (!now.revision || !highest.revision) return false;
  return *now.revision < *highest.revision || (*now.revision == *highest.revision && now != highest);
}

bool state_among(std::uint8_t state, std::initializer_list<std::uint8_t> states) {
  return std::ranges::find(states, state) != states.end();
}

// Refuses flags that cannot hold together. A material repair is either pending or waiting for a
// retry and needs a usable source without no_enable, while repair_retry_pending needs the supply
// in kFailed with an activation pending.
bool flags_consistent(const SupplySnapshot& s) {
  if (s.state > st::kShutDown) return false;
  if (s.state == st::kInactive && s.state_detail > 3) return false;
  if (s.state == st::kFailed && s.state_detail > static_cast<std::uint8_t>(ipc::BlockerSourceFailure::Internal)) {
    return false;
  }
  if (s.material_repair_pending && s.material_repair_retry_pending) return false;
  const bool repairable = s.usable.present && !s.no_enable;
  // kRefreshing is allowed for a repair that is pending, but not for one waiting for its retry
  // below.
  if (s.material_repair_pending &&
      !(repairable && state_among(s.state, {st::kFresh, st::kStale, st::kRefreshing, st::kFailed}))) {
    return false;
  }
  if (s.material_repair_retry_pending && !(repairable && state_among(s.state, {st::kFresh, st::kStale, st::kFailed}))) {
    return false;
  }
  return !s.repair_retry_pending || (s.activation_pending && s.state == st::kFailed);
}

// The usable source may lag behind the installed identity but not pass it. With installed revision
// 7, a usable 5 is accepted and 8 is refused; 7 is accepted only if digest and provenance agree,
// since one revision must not stand for two contents.
bool usable_consistent(const SupplySnapshot& s) {
  const UsableSource& u = s.usable;
  if (!u.present) return u.kind == kSupplyKindNone && !u.usable;
  if (u.kind == kSupplyKindNone || !u.usable || u.installed_revision == 0 || !s.installed.revision) return false;
  if (u.installed_revision > *s.installed.revision) return false;
  return u.installed_revision != *s.installed.revision ||
         (s.installed.digest == u.digest && s.installed.provenance == u.kind);
}

void decimal(std::optional<std::string>& field, std::optional<std::uint64_t> value) {
  if (value) field = std::to_string(*value);
}

std::string digest_text(const std::array<std::uint8_t, 32>& digest) { return core::hex_lower(digest); }

std::optional<std::string> digest_of(const SourceIdentity& id) {
  if (!id.digest) return std::nullopt;
  return digest_text(*id.digest);
}

bool package_matches_installed(const SupplySnapshot& s) {
  return s.package.revision && s.usable.present && *s.package.revision == s.usable.installed_revision;
}

// The enabled value of the policy in force, if one is.
std::optional<std::uint8_t> enabled_in_force(const ProfilePolicy& policy) {
  // A policy that failed or is being rebuilt still counts when it retains an earlier generation,
  // so the phase alone does not say whether one is in force.
  const bool in_force = policy.applied_coverage && policy.applied_enabled != kNoEnabled &&
                        (policy.status.phase == PolicyPhase::Ready || policy.status.retained_generation);
  if (!in_force) return std::nullopt;
  return policy.applied_enabled;
}

// While protection_carry is set, the stored value speaks for the profile, not the requested one.
std::uint8_t desired_of(const ProfilePolicy& policy) {
  return policy.protection_carry != 0 ? (policy.stored_enabled ? 1 : 0) : policy.requested_enabled;
}

// The order of the tests matters: an unsettled enable write outranks the phase, then a policy in
// force with value 0 is handled, then none in force. What is left is a policy in force and
// enabled, which ends as Active or Degraded.
BlockerProtection protection_of(const ProfilePolicy& policy, const SupplySnapshot& supply, bool drift) {
  using P = PolicyPhase;
  const P phase = policy.status.phase;
  const EnableWriteState write = policy.enable_write;
  if (write == EnableWriteState::InFlight || write == EnableWriteState::Backoff || write == EnableWriteState::Failed) {
    return BlockerProtection::Unavailable;
  }
  if (phase == P::Uninitialized) return BlockerProtection::Pending;
  if (phase == P::Retired) return BlockerProtection::Unavailable;
  const auto in_force = enabled_in_force(policy);
  // An empty optional does not equal 0, so a profile with no policy in force goes on to the next
  // test and is not taken for disabled.
  if (in_force == 0) {
    if (desired_of(policy) == 0) return BlockerProtection::Disabled;
    return phase == P::Failed ? BlockerProtection::Unavailable : BlockerProtection::Pending;
  }
  if (!in_force) {
    return phase == P::Compiling || phase == P::Installing ? BlockerProtection::Pending
                                                           : BlockerProtection::Unavailable;
  }
  if (phase == P::Failed) return BlockerProtection::Degraded;
  // Active needs one revision throughout: package, usable source and applied policy. With the
  // package at 9 but source and policy at 8 the result is Degraded, and so it is for a stale
  // supply or a drifted view.
  const bool active = !supply.activation_pending && package_matches_installed(supply) &&
                      policy.applied_supply == supply.usable.installed_revision &&
                      (supply.state == st::kFresh || supply.state == st::kRefreshing);
  return active && !drift ? BlockerProtection::Active : BlockerProtection::Degraded;
}

ipc::BlockerPreferenceState preference_of(const ProfilePolicy& policy) {
  using S = ipc::BlockerPreferenceState;
  // An operation still under way wins over the write state, so the view says Updating even after
  // an earlier write has failed.
  if (policy.enable_operation) return S::Updating;
  switch (policy.enable_write) {
    case EnableWriteState::Idle:
      return S::Authoritative;
    case EnableWriteState::Submitted:
      return S::Updating;
    case EnableWriteState::InFlight:
    case EnableWriteState::Backoff:
      return S::Reconciling;
    case EnableWriteState::Failed:
      break;
  }
  return S::Unavailable;
}

void fill_profile(ipc::BlockerStatusView& view, const ProfilePolicy& policy, const SupplySnapshot& supply, bool drift) {
  using P = PolicyPhase;
  const PolicyStatus& status = policy.status;
  view.phase = blocker_phase_of(status.phase);
  view.protection = protection_of(policy, supply, drift);
  view.preference = preference_of(policy);
  view.config_revision = std::to_string(policy.stored_revision);
  view.desired_enabled = desired_of(policy) == 1;
  if (policy.applied_enabled != kNoEnabled) view.applied_enabled = policy.applied_enabled == 1;
  if (status.phase != P::Uninitialized && status.phase != P::Retired) {
    view.desired_generation = std::to_string(status.ticket);
  }
  // In Ready the generation shown is the policy's own ticket; in other phases it is the one kept
  // from before, if there is one.
  decimal(view.retained_generation,
          status.phase == P::Ready ? std::optional<std::uint64_t>(status.ticket) : status.retained_generation);
  if (status.phase == P::Failed) {
    view.failure = blocker_failure_of(status.failure, status.failure_detail);
    // This compile failure is worth a retry only once the sources have been updated, so retryable
    // also asks for retained_install_matches.
    const bool waits_for_sources = status.failure == policy_failure::kCompileError && status.failure_detail == 0;
    view.retryable = policy_failure_retryable(status.failure, status.failure_detail) && status.retry_budget > 0 &&
                     (!waits_for_sources || retained_install_matches(policy, supply));
  }
  view.retries_remaining = status.retry_budget;
  if (enabled_in_force(policy)) view.applied_coverage = ipc::blocker_rule_coverage(policy.applied_coverage);
}

void fill_supply(ipc::BlockerStatusView& view, const SupplySnapshot& s) {
  using Phase = ipc::BlockerSourcePhase;
  if (s.state == st::kInactive) {
    // For an inactive supply the detail byte itself is the phase; it is capped at 3.
    view.source_phase = static_cast<Phase>(std::min<std::uint8_t>(s.state_detail, 3));
  } else {
    static constexpr Phase kPhases[] = {Phase::Idle,       Phase::Fresh,  Phase::Stale,
                                        Phase::Refreshing, Phase::Failed, Phase::Shutdown};
    // The table is indexed by state minus one, so its order must follow the state values: state 2
    // reads index 1, Fresh.
    view.source_phase = kPhases[std::min<std::uint8_t>(s.state, st::kShutDown) - 1];
  }
  if (view.source_phase == Phase::Failed) view.source_failure = static_cast<ipc::BlockerSourceFailure>(s.state_detail);
  decimal(view.source_package_revision, s.package.revision);
  if (s.usable.present) view.source_installed_revision = std::to_string(s.usable.installed_revision);
  if (s.package.revision) {
    view.source_package_provenance = static_cast<ipc::BlockerSourceProvenance>(s.package_provenance);
    view.source_package_stale = s.package_stale;
  }
  if (s.installed.revision) {
    view.source_installed_provenance = static_cast<ipc::BlockerSourceProvenance>(s.installed_provenance);
  }
  ipc::BlockerSourceIdentities identities;
  identities.package_manifest_sha256 = digest_of(s.package);
  // Names shift here: the snapshot's installed identity becomes the view's candidate, and the
  // usable source below becomes the view's installed one.
  decimal(identities.candidate_revision, s.installed.revision);
  identities.candidate_manifest_sha256 = digest_of(s.installed);
  if (s.usable.present) identities.installed_manifest_sha256 = digest_text(s.usable.digest);
  view.source_identities = ipc::blocker_source_identities(std::move(identities));
  if (s.package.created_unix) view.source_package_created_unix = std::to_string(*s.package.created_unix);
  if (s.package.expires_unix) view.source_package_expires_unix = std::to_string(*s.package.expires_unix);
  view.source_refresh_due = s.refresh_due;
  view.source_activation_pending = s.activation_pending;
  view.source_material_repair_pending = s.material_repair_pending;
  view.source_material_repair_retry_pending = s.material_repair_retry_pending;
  view.source_repair_retry_pending = s.repair_retry_pending;
  view.source_count = s.source_count;
  view.source_bytes = ipc::blocker_source_bytes(s.source_bytes);
  if (s.last_refresh_attempt_unix) view.source_last_refresh_attempt_unix = std::to_string(*s.last_refresh_attempt_unix);
  decimal(view.source_refresh_operation, s.refresh_operation);
  view.can_enable = supply_can_enable(s);
  // A pending activation blocks a refresh unless its repair is waiting for a retry.
  view.can_refresh_sources = state_among(s.state, {st::kIdle, st::kFresh, st::kStale, st::kFailed}) &&
                             s.refresh_supported && !s.no_enable && !(s.activation_pending && !s.repair_retry_pending);
}

const ProfilePolicy* focused_policy(const ShellState& state) {
  const ShellWindowRecord* window = focused_window_record(state);
  return window ? profile_policy(state, window->profile) : nullptr;
}

// The view without its projection revision.
ipc::BlockerStatusView status_of(const ShellState& state, const std::optional<ipc::BlockerSiteView>& site,
                                 bool drift) {
  // Without a focused window or a policy the profile fields keep the values of the empty status,
  // while the source fields are still filled.
  ipc::BlockerStatusView view = ipc::empty_blocker_status();
  const SupplySnapshot& supply = state.blocker.policy.supply;
  if (const ProfilePolicy* policy = focused_policy(state)) fill_profile(view, *policy, supply, drift);
  fill_supply(view, supply);
  view.site = site;
  return view;
}

// The runtime matcher's counters of the focused profile's policy in force, when its artifacts carry a matcher that
// reports counters which hold together.
std::shared_ptr<const ipc::BlockerRuntimeDiagnostics> runtime_diagnostics_of(ShellState& state) {
  const ProfilePolicy* policy = focused_policy(state);
  if (policy == nullptr || !state.ports.content_policy || !enabled_in_force(*policy) ||
      std::ranges::none_of(policy->kept_artifacts, [](const PolicyArtifact& kept) { return kept != nullptr; })) {
    return nullptr;
  }
  const auto counters = state.ports.content_policy->policy_runtime_diagnostics(policy->kept_artifacts);
  if (!counters || !ipc::blocker_runtime_diagnostics_consistent(*counters)) return nullptr;
  return std::make_shared<const ipc::BlockerRuntimeDiagnostics>(*counters);
}

}  // namespace policy_supply_rules

namespace supply_rules = policy_supply_rules;
using core::ids::ProfileId;

// Looks at one snapshot alone; sync_policy_supply compares it with earlier ones. An installed
// identity newer than the package is refused, which through newer_than includes the same revision
// with other content.
bool supply_snapshot_consistent(const SupplySnapshot& s) {
  if (s.generation == 0) return false;
  if (supply_rules::shape_of(s.package) == supply_rules::Shape::Invalid || supply_rules::shape_of(s.installed) == supply_rules::Shape::Invalid) return false;
  if (supply_rules::newer_than(s.installed, s.package)) return false;
  return supply_rules::usable_consistent(s) && supply_rules::flags_consistent(s);
}

// Enabling is allowed in kStale and kFailed too, as long as the usable source is still the
// package's revision and no material repair is open.
bool supply_can_enable(const SupplySnapshot& s) {
  return supply_rules::state_among(s.state, {source_state::kFresh, source_state::kStale, source_state::kRefreshing, source_state::kFailed}) &&
         supply_rules::package_matches_installed(s) && !s.material_repair_pending && !s.material_repair_retry_pending &&
         !s.no_enable;
}

// Tells whether a policy that failed to compile can be tried again with the same install. The
// marks must belong to the current ticket and name the source still in use by revision, kind and
// digest, and source_updates must have grown: marks at 4 and a snapshot at 4 give false, a
// snapshot at 5 gives true.
bool retained_install_matches(const ProfilePolicy& policy, const SupplySnapshot& s) {
  const SupplyMarks& marks = policy.supply_marks;
  return policy.status.phase == PolicyPhase::Failed && policy.status.failure == policy_failure::kCompileError &&
         policy.status.failure_detail == 0 && policy.requested_enabled == 1 && !s.material_repair_pending &&
         !s.material_repair_retry_pending && marks.kind != kSupplyKindNone && marks.ticket == policy.status.ticket &&
         s.usable.present && s.usable.installed_revision == marks.installed_revision &&
         s.usable.kind == marks.kind && s.usable.digest == marks.digest && s.source_updates > marks.source_updates;
}

// Closes the supply. supply_failure makes later sync_policy_supply calls return early, so a better
// snapshot does not reopen it. Policies are retired, and open enable operations and a running
// refresh are ended here, because no later sync would settle them.
void fail_policy_supply(ShellState& state, ContentPolicyHooks& hooks, ipc::BlockerSourceFailure code) {
  auto& content = state.blocker.policy;
  content.supply.state = source_state::kFailed;
  content.supply.state_detail = static_cast<std::uint8_t>(code);
  content.supply_failure = code;
  if (state.actor_core) cancel_timer_kind_159(*state.actor_core, 0);
  content.supply_poll = {};
  retire_profile_policies(state);
  fail_enable_operations(state);
  if (content.refresh) {
    finish_source_refresh(state, {ipc::OperationOutcome::Rejected, ipc::OperationReason::ContentPolicySourceRefreshFailed});
  }
  // Comes last so the status shows the retired policies and ended operations and not a state
  // halfway.
  hooks.status().refresh_blocker_status(state);
}

void sync_policy_supply(ShellState& state, ContentPolicyHooks& hooks) {
  auto& content = state.blocker.policy;
  // A closed supply stays closed: its failure is what every status shows from now on.
  if (content.supply_failure || !state.ports.content_policy) return;
  const SupplySnapshot next = state.ports.content_policy->policy_service_status();
  const SupplySnapshot& old = content.supply;
  if (next.generation < old.generation) return fail_policy_supply(state, hooks, ipc::BlockerSourceFailure::Internal);
  // The same generation promises the same content, so a difference is a failure. An unchanged
  // snapshot still goes through the refresh check and arms the polls.
  if (next.generation == old.generation) {
    if (next != old) return fail_policy_supply(state, hooks, ipc::BlockerSourceFailure::Internal);
    check_source_refresh(state);
    arm_refresh_poll(state);
    arm_supply_poll(state);
    return;
  }
  if (!supply_snapshot_consistent(next)) return fail_policy_supply(state, hooks, ipc::BlockerSourceFailure::Internal);
  // Compared with the highest identities accepted and not just the last snapshot. If the package
  // was at revision 6, then absent, then at 5, the middle step passes but 5 is still caught as
  // Rollback. Once set, no_enable must not be cleared either.
  if (next.source_updates < old.source_updates || (old.no_enable && !next.no_enable) ||
      supply_rules::older_than_highest(next.package, content.highest_package) ||
      supply_rules::older_than_highest(next.installed, content.highest_installed)) {
    return fail_policy_supply(state, hooks, ipc::BlockerSourceFailure::Rollback);
  }
  // Raised only after the checks have passed, so a refused snapshot leaves the marks as they were.
  if (supply_rules::newer_than(next.package, content.highest_package)) content.highest_package = next.package;
  if (supply_rules::newer_than(next.installed, content.highest_installed)) content.highest_installed = next.installed;
  // old refers to content.supply, so both comparisons have to be made before next is stored over
  // it.
  const bool installed_moved =
      next.usable.present && (!old.usable.present || next.usable.installed_revision != old.usable.installed_revision);
  const bool updates_grew = next.source_updates > old.source_updates;
  content.supply = next;
  content.supply_poll.polls = 0;

  // Profiles are collected first and advanced after the loop, so advance_profile_policy does not
  // run while runtimes is being walked. A profile that meets both conditions is advanced once.
  std::vector<ProfileId> collected;
  const auto collect = [&](ProfileId profile) {
    if (std::ranges::find(collected, profile) == collected.end()) collected.push_back(profile);
  };
  for (auto& [profile, runtime] : state.blocker.runtimes) {
    if (!runtime.policy) continue;
    ProfilePolicy& policy = *runtime.policy;
    const PolicyPhase phase = policy.status.phase;
    const bool built = phase != PolicyPhase::Uninitialized && phase != PolicyPhase::Retired;
    // Rebuilds an enabled policy that was applied from an older install: applied at 4 with 5 now
    // usable qualifies, applied at 5 does not. Without an applied supply it qualifies as well.
    if (installed_moved && policy.requested_enabled == 1 && built &&
        (!policy.applied_supply || *policy.applied_supply < next.usable.installed_revision)) {
      // Keeps a higher revision that is already waiting to be built.
      policy.supply_rebuild = std::max(policy.supply_rebuild.value_or(0), next.usable.installed_revision);
      policy.wanted_enabled = 1;
      collect(profile);
    }
    if (updates_grew && retained_install_matches(policy, next)) {
      policy.wanted_enabled = policy.requested_enabled;
      collect(profile);
    }
  }
  for (const ProfileId profile : collected) advance_profile_policy(state, hooks, profile);
  check_source_refresh(state);
  arm_refresh_poll(state);
  arm_supply_poll(state);
  hooks.status().refresh_blocker_status(state);
}

// Drift counts just for the active item of the focused window with its view open; other drifted
// views do not lower the status.
bool focused_view_degraded(const ShellState& state) {
  const ShellWindowRecord* window = focused_window_record(state);
  if (window == nullptr || !window->active_item) return false;
  const core::Item* item = core::items_get(state.tables.items, *window->active_item);
  const auto* tab = item ? std::get_if<core::Tab>(&item->kind) : nullptr;
  return tab != nullptr && tab->view_open && state.blocker.policy.drifted_views.contains(*window->active_item);
}

ipc::BlockerStatusView build_blocker_status(ShellState& state) {
  ipc::BlockerStatusView view = supply_rules::status_of(state, build_blocker_site_view(state), focused_view_degraded(state));
  view.runtime_diagnostics = supply_rules::runtime_diagnostics_of(state);
  view.projection_revision = state.projections.revisions.next();
  return view;
}

// Publishes on change only. The comparison is made before the projection revision is taken,
// because a new number each time would make equal views look different.
void publish_blocker_status(ShellState& state) {
  auto& content = state.blocker.policy;
  const auto site = build_blocker_site_view(state);
  const bool drift = focused_view_degraded(state);
  ipc::BlockerStatusView view = supply_rules::status_of(state, site, drift);
  if (content.published && content.published->view == view && content.published->site == site &&
      content.published->drift == drift) {
    return;
  }
  content.published = ContentPolicyState::Published{view, site, drift};
  // Stops at the largest value and does not wrap to zero.
  if (content.publishes != ~std::uint64_t{0}) ++content.publishes;
  // The counters move with every decision, so they are read for a publication but never start one.
  view.runtime_diagnostics = supply_rules::runtime_diagnostics_of(state);
  view.projection_revision = state.projections.revisions.next();
  if (state.ports.events) state.ports.events->blocker_status(shell_event_window(state), view);
}

ipc::BlockerStatusView answer_blocker_status(ShellState& state) { return build_blocker_status(state); }

void answer_blocker_status_request(ShellState& state, ContentPolicyHooks& hooks, ShellMessage& message) {
  auto reply = message.detach<base::ReplySender<ShellKind140Reply>>(kBlockerStatusReplyAt);
  if (!reply) return;
  // Synced before the view is built, so the reply reflects the service's present snapshot and not
  // the last one polled.
  sync_policy_supply(state, hooks);
  const ipc::BlockerStatusView view = answer_blocker_status(state);
  const std::string text = json::write(view);
  static_cast<void>(reply->send(ShellKind140Reply{view.projection_revision, ShellBytes(text.begin(), text.end()), {}}));
}

// Empty when the profile has no policy, which answer_blocker_entry_request turns into kNoEntry.
std::optional<BlockerEntrySnapshot> blocker_entry_snapshot(const ShellState& state, ProfileId profile) {
  const ProfilePolicy* policy = profile_policy(state, profile);
  if (policy == nullptr) return std::nullopt;
  return BlockerEntrySnapshot{profile,
                              policy->applied_coverage,
                              policy->status,
                              policy->stored_revision,
                              supply_rules::desired_of(*policy),
                              policy->applied_enabled};
}

base::ReplyReceiver<ShellKind138Reply> request_blocker_entry_snapshot(const ShellActorHandle& handle,
                                                                      ProfileId profile) {
  auto [sender, receiver] = base::make_reply<ShellKind138Reply>(handle.shared().clock);
  ShellMessage message(kBlockerEntryRequestKind);
  message.set_bytes(kBlockerEntryProfileAt, timer_key_of(profile.value()));
  message.attach(kBlockerEntryReplyAt, std::move(sender));
  // On a failed send the message comes back in the error; failing the request through it lets the
  // returned receiver end rather than wait.
  if (auto sent = send_to_shell_actor(handle, std::move(message)); !sent) {
    fail_shell_request(std::move(sent.error().message), kShellGoneReason);
  }
  return std::move(receiver);
}

void answer_blocker_entry_request(const ShellState& state, ShellMessage& message) {
  auto reply = message.detach<base::ReplySender<ShellKind138Reply>>(kBlockerEntryReplyAt);
  if (!reply) return;
  const ProfileId profile(ulid_of_timer_key(message.bytes16(kBlockerEntryProfileAt)));
  ShellKind138Reply answer{ShellKind138Reply::kNoEntry, nullptr};
  if (auto facts = blocker_entry_snapshot(state, profile)) {
    answer = {ShellKind138Reply::kFacts, std::make_shared<const BlockerEntrySnapshot>(std::move(*facts))};
  }
  static_cast<void>(reply->send(std::move(answer)));
}

// The negative answers differ: the default scope means no focused window or a profile that is
// unknown or being deleted, kNoEntry a profile without a policy, and kUnusable a policy in another
// phase or ready without admitting views. The profile is named just for kOnItsWay and kReady.
BlockerScope focused_blocker_scope(const ShellState& state) {
  const ShellWindowRecord* window = focused_window_record(state);
  if (window == nullptr) return {};
  const core::ProfileRecord* record = core::profiles_get(state.tables.profiles, window->profile);
  if (record == nullptr || profile_under_deletion(state, window->profile)) return {};
  const ProfilePolicy* policy = profile_policy(state, window->profile);
  if (policy == nullptr) return {blocker_scope::kNoEntry, std::nullopt, false};
  const bool incognito = record->kind == core::ProfileKind::Incognito;
  switch (policy->status.phase) {
    case PolicyPhase::Uninitialized:
    case PolicyPhase::Compiling:
    case PolicyPhase::Installing:
      return {blocker_scope::kOnItsWay, window->profile, incognito};
    case PolicyPhase::Ready:
      // Ready alone is not enough; when views are not admitted the break leads to kUnusable.
      if (policy_admits_views(state, window->profile)) return {blocker_scope::kReady, window->profile, incognito};
      break;
    default:
      break;
  }
  return {blocker_scope::kUnusable, std::nullopt, false};
}

// Keys are copied inside the with calls and the work is done after they return, so the handlers
// can use the same tables themselves. Entries without a result or outcome are left for a later
// pass. Site changes are settled first, then compilations, then store replies.
void maintain_content_policies(ShellState& state, ContentPolicyHooks& hooks) {
  auto& completions = *state.blocker.policy.completions;
  std::vector<ProfileId> sites;
  std::vector<ProfileId> compiled;
  std::vector<ProfileId> stored;
  static_cast<void>(state.blocker.transactions->with([&](auto& entries) {
    for (const auto& [profile, entry] : entries) {
      if (entry.result) sites.push_back(profile);
    }
  }));
  static_cast<void>(completions.slots.with([&](auto& slots) {
    for (const auto& [profile, slot] : slots) {
      if (slot.outcome) compiled.push_back(profile);
    }
  }));
  static_cast<void>(completions.store_replies.with([&](auto& replies) {
    for (const auto& [profile, reply] : replies) stored.push_back(profile);
  }));
  for (const ProfileId profile : sites) settle_blocker_site_changes(state, hooks.status(), profile);
  for (const ProfileId profile : compiled) take_policy_compilation(state, hooks, profile);
  for (const ProfileId profile : stored) take_enable_write_reply(state, hooks, profile);
}

}  // namespace nomvel::app
