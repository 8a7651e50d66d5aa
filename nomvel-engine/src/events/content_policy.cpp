/*
 * Brings new filter sets to a profile's views and reports how a revision ended.
 * apply_content_rule_policy takes in a revision, answers stale ones at once and leaves the newest
 * in the profile's `in_flight` slot, from which replace_profile_content_policy works in two
 * phases: it prepares a new registration for each view of the profile, then swaps them in and
 * retires the old ones. settle then refreshes rules, styles and scriptlets; when scriptlets are
 * still on their way, the report is held until report_rules_settled. A registration that cannot be
 * retired becomes cleanup debt and goes to the failure callback.
 */
#include "nomvel/engine/content_policy.hpp"

#include <algorithm>
#include <utility>

#include "nomvel/base/log_line.hpp"
#include "nomvel/engine/filter_registration.hpp"

namespace nomvel::engine {

namespace {

using Kind = EngineEventKind;

// A null set equals nothing, not even another null, so a profile without a policy takes the full
// replacement path.
bool same_filter_set(const SharedFilterSet& a, const SharedFilterSet& b) {
  return a && b && a->digest == b->digest;
}

void send_report(ContentPolicyHost& host, ViewKey profile, std::uint64_t generation, bool had_policy,
                 std::uint8_t outcome, std::optional<std::uint64_t> previous_generation) {
  ContentPolicyReport record{had_policy ? kHadPolicyBefore : kHadNoPolicyBefore, outcome, previous_generation};
  ProfileReport report;
  report.profile = core::ids::ProfileId(core::Ulid{profile.high, profile.low});
  report.serial = generation;
  report.flags = {record.had_policy, outcome, 0};
  report.record = EngineRecord::of(record);
  host.native->emit_event(nullptr, EngineEvent::of<Kind::ContentPolicySettled>(std::move(report)));
}

// Points into one of the host's lists, so the result must be used before a view is listed or
// unlisted.
FilteredView* find_filtered(ContentPolicyHost& host, ViewKey view) {
  for (auto& entry : host.views) {
    if (entry.view == view) return &entry;
  }
  if (host.special_view && host.special_view->view == view) return &*host.special_view;
  for (auto& popup : host.popups) {
    if (popup.filtered.view == view) return &popup.filtered;
  }
  for (auto& work : host.work_resources) {
    if (work.filtered.view == view) return &work.filtered;
  }
  return nullptr;
}

// Puts the new registration into the view's slot and retires the one it replaces; false (debt recorded) when the
// view vanished or the retirement did not answer 6.
bool swap_in(ContentPolicyHost& host, NativeFilterRegistration fresh) {
  auto* entry = find_filtered(host, fresh.view);
  if (entry == nullptr) {
    report_registration_retirement_failure(host);
    return false;
  }
  // The new registration is stored before the old one is removed, so a failed removal still leaves
  // the slot naming the filters of the new policy.
  auto previous = std::exchange(entry->registration, fresh);
  if (previous && host.native->remove_view_filters(*previous) != kFiltersRemoved) {
    report_registration_retirement_failure(host);
    return false;
  }
  return true;
}

// Steps 6 and 8.4: the rules, styles and scriptlets of the profile follow, then the report.
ReplacementEnd settle(ContentPolicyHost& host, ViewKey profile, std::uint64_t generation, bool had_policy,
                      std::optional<std::uint64_t> previous_generation) {
  host.native->rebind_content_rules(profile);
  host.native->refresh_content_styles(profile);
  // Remembered first: the program may settle at once, inside the refresh. The entry is looked up each time rather
  // than made: one that went meanwhile stays gone.
  const auto entry = [&]() -> ProfileContentPolicy* {
    const auto found = host.profiles.find(profile);
    return found == host.profiles.end() ? nullptr : &found->second;
  };
  if (auto* state = entry()) {
    state->awaiting_scriptlets = AwaitedPolicyReport{generation, had_policy, previous_generation};
  }
  // True means the views still have to take the scriptlets: the report stays stored until
  // report_rules_settled collects it. Otherwise the stored copy is dropped and the report goes out
  // now.
  if (host.native->refresh_scriptlets(profile, generation)) return ReplacementEnd::AwaitsScripts;
  if (auto* state = entry()) state->awaiting_scriptlets.reset();
  send_report(host, profile, generation, had_policy, kPolicyOutcomeDone, previous_generation);
  return ReplacementEnd::Finished;
}

// The policy waits as the profile's pending rule replacement (state 2) for the settlement in progress, which commits
// it when it ends; a replacement that was waiting already is displaced, and answered as not newer.
void park_rule_replacement(ContentPolicyHost& host, ViewKey profile, ProfileContentPolicy& state,
                           InFlightReplacement request) {
  NativeProfileState& native = host.native_profiles[profile];
  if (native.state == kRulesReplacementPending && native.pending) {
    send_report(host, profile, native.pending_generation, state.current != nullptr, kPolicyOutcomeNotNewer,
                state.generation);
  }
  native.pending = std::make_shared<const PendingRuleReplacement>(
      PendingRuleReplacement{kRuleReplacementRules, std::move(request.filters), {}});
  native.pending_generation = request.generation;
  native.state = kRulesReplacementPending;
}

// An idle entry's pending policy goes to the replacement now, unless an earlier revision's scriptlet program is
// still reaching the views: then it waits for that settlement, so that one revision settles at a time.
void apply_pending_policy(ContentPolicyHost& host, ViewKey profile, ProfileContentPolicy& state) {
  if (!state.in_flight) return;
  const std::uint64_t revision = state.in_flight->generation;
  // Outlives the emptied slot: if revision 5 is the first and its installation fails, there is
  // still no current policy, and a second revision 5 or a lower one is answered as not newer
  // because of this value.
  state.applying = revision;
  // A frozen profile is not parked; the replacement below puts its request back into the slot and
  // answers Kept.
  if (state.awaiting_scriptlets && state.in_flight->kind == kReplacementApply && state.in_flight->filters &&
      !host.frozen_profiles.contains(profile)) {
    park_rule_replacement(host, profile, state, *std::exchange(state.in_flight, std::nullopt));
    return;
  }
  static_cast<void>(replace_profile_content_policy(host, profile, revision));
}

}  // namespace

void report_registration_retirement_failure(ContentPolicyHost& host) {
  host.cleanup_debt = true;
  base::write_engine_diagnostic(kRetirementFailedLine);
  if (host.failure) host.failure(kRetirementFailedText);
}

std::uint8_t retire_filter_registration(const NativeFilterRegistration& registration) {
  if (!registration.filters) return kFiltersRemoved;
  return remove_view_filters(*registration.filters) == FilterRetirement::AllRemoved ? kFiltersRemoved : std::uint8_t{0};
}

void list_policy_view(ContentPolicyHost& host, FilteredView view) {
  // An older listing of the same key goes first, with its registration, so that lookups by key do
  // not find a stale entry.
  static_cast<void>(unlist_policy_view(host, view.view));
  host.views.push_back(std::move(view));
}

void list_special_policy_view(ContentPolicyHost& host, FilteredView view) {
  // There is one special slot, so both its present holder and a listing of the new key elsewhere
  // are retired before it is filled.
  if (host.special_view) static_cast<void>(unlist_policy_view(host, host.special_view->view));
  static_cast<void>(unlist_policy_view(host, view.view));
  host.special_view = std::move(view);
}

void list_work_resource_view(ContentPolicyHost& host, FilteredView view) {
  static_cast<void>(unlist_policy_view(host, view.view));
  host.work_resources.push_back(WorkResourceView{std::move(view), true});
}

bool unlist_policy_view(ContentPolicyHost& host, ViewKey view, const ViewLiveFlag& owner) {
  std::optional<NativeFilterRegistration> registration;
  const auto names = [&](const FilteredView& filtered) {
    // An `owner` limits the match to the listing made with that flag, so a late call for an
    // earlier view leaves a newer one under the same key; a null `owner` matches by key alone.
    return filtered.view == view && (!owner || filtered.event_target == owner);
  };
  const auto take = [&](auto& list, auto filtered_of) {
    const auto found = std::ranges::find_if(list, [&](auto& entry) { return names(filtered_of(entry)); });
    if (found == list.end()) return;
    registration = std::move(filtered_of(*found).registration);
    list.erase(found);
  };
  take(host.views, [](auto& entry) -> FilteredView& { return entry; });
  take(host.popups, [](auto& entry) -> FilteredView& { return entry.filtered; });
  take(host.work_resources, [](auto& entry) -> FilteredView& { return entry.filtered; });
  if (host.special_view && names(*host.special_view)) {
    registration = std::move(host.special_view->registration);
    host.special_view.reset();
  }
  // Retired through the registration itself: the native side that filled the slot may have gone already, as it
  // has while the host retires its last views.
  if (!registration || retire_filter_registration(*registration) == kFiltersRemoved) return true;
  report_registration_retirement_failure(host);
  return false;
}

bool retire_native_registrations(ContentPolicyHost& host, std::vector<NativeFilterRegistration> prepared,
                                 std::optional<NativeFilterRegistration> further) {
  if (further) prepared.push_back(*further);
  bool all_removed = true;
  for (auto& registration : prepared) {
    // The removal stands left of the `&&`, so it runs for the remaining registrations even after
    // one has failed.
    all_removed = host.native->remove_view_filters(registration) == kFiltersRemoved && all_removed;
    for (const auto& entry : host.views) {
      if (entry.view == registration.view && entry.content_protection_bound) {
        host.native->rebind_content_protection_listener(entry.view);
      }
    }
  }
  // Rebound whichever registrations were retired, even none, unlike the views above, which are
  // rebound when one of theirs was in the list.
  if (host.special_view && host.special_view->content_protection_bound) {
    host.native->rebind_content_protection_listener(host.special_view->view);
  }
  if (!all_removed) report_registration_retirement_failure(host);
  return all_removed;
}

bool retire_superseded_filter_sets(ContentPolicyHost& host, std::vector<NativeFilterRegistration> superseded) {
  for (const auto& registration : superseded) {
    if (host.native->remove_view_filters(registration) != kFiltersRemoved) {
      report_registration_retirement_failure(host);
      return false;
    }
  }
  return true;
}

ReplacementEnd replace_profile_content_policy(ContentPolicyHost& host, ViewKey profile, std::uint64_t generation) {
  const auto state_it = host.profiles.find(profile);
  if (state_it == host.profiles.end()) return ReplacementEnd::Nothing;
  auto& state = state_it->second;
  auto request = std::exchange(state.in_flight, std::nullopt);
  if (!request) return ReplacementEnd::Nothing;
  // The request goes back into the slot unchanged: a frozen profile's policy waits there, and a
  // caller naming another revision must not use up this one.
  if (request->generation != generation || host.frozen_profiles.contains(profile)) {
    state.in_flight = std::move(request);
    return ReplacementEnd::Kept;
  }
  if (request->kind != kReplacementApply) return ReplacementEnd::Finished;
  const bool had_policy = state.current != nullptr;
  // Copied now because `generation` is overwritten before the report: going from revision 4 to 5,
  // the report must still name 4.
  const auto previous_generation = state.generation;
  if (!request->filters) {
    send_report(host, profile, generation, had_policy, request->outcome, previous_generation);
    return ReplacementEnd::Finished;
  }
  if (same_filter_set(request->filters, state.current)) {
    // Same digest, so the views keep their registrations and the revision alone moves on; the
    // rules, styles and scriptlets are refreshed all the same.
    state.generation = generation;
    return settle(host, profile, generation, had_policy, previous_generation);
  }

  // Preparation: nothing in force changes until every view has its new registration.
  const ContentFilterSet& filters = *request->filters;
  std::vector<NativeFilterRegistration> prepared;
  const auto fail_preparation = [&](std::uint8_t code) {
    // No special registration is passed because `special` is still empty at both places that call
    // this.
    const bool retired = retire_native_registrations(host, std::move(prepared), std::nullopt);
    // An unknown native state goes to the failure callback in place of a report; after a failed
    // retirement, which has gone to that callback already, the code is reported.
    if (retired && code == kPolicyOutcomeUnknownNativeState) {
      report_registration_retirement_failure(host);
    } else {
      send_report(host, profile, generation, had_policy, code, previous_generation);
    }
    return ReplacementEnd::Finished;
  };
  for (const auto& entry : host.views) {
    if (entry.profile != profile) continue;
    auto registration = host.native->install_view_content_filter(entry.view, filters);
    if (!registration) return fail_preparation(registration.error());
    prepared.push_back(*registration);
  }
  std::optional<NativeFilterRegistration> special;
  if (host.special_view && host.special_view->profile == profile) {
    auto registration = host.native->install_view_content_filter(host.special_view->view, filters);
    if (!registration) return fail_preparation(registration.error());
    special = *registration;
  }
  std::vector<NativeFilterRegistration> side_views;  // popups, then work-resource views
  std::uint8_t outcome = kPolicyOutcomeDone;
  const auto prepare_side = [&](const FilteredView& view, bool ready) {
    if (!ready) {
      // A view that is not ready fails the whole replacement instead of being passed over, since
      // it would otherwise keep the old filters under the new revision.
      outcome = kPolicyOutcomeViewNotReady;
      return;
    }
    auto registration = host.native->create_view_content_filter(view.view, filters);
    if (registration) {
      side_views.push_back(*registration);
    } else {
      outcome = registration.error();
    }
  };
  for (const auto& popup : host.popups) {
    if (outcome != kPolicyOutcomeDone) break;
    if (popup.filtered.profile != profile) continue;
    prepare_side(popup.filtered, !popup.closing && popup.construction_finished && popup.page_ready &&
                                     popup.presentation_ready);
  }
  for (const auto& work : host.work_resources) {
    if (outcome != kPolicyOutcomeDone) break;
    if (work.filtered.profile != profile) continue;
    prepare_side(work.filtered, work.active);
  }

  if (outcome != kPolicyOutcomeDone) {
    // Nothing was swapped in yet, so nothing was superseded: every view keeps its registration.
    const bool superseded_retired = retire_superseded_filter_sets(host, {});
    // The side registrations join the rest so that one call undoes the whole preparation, the
    // special view's included.
    prepared.insert(prepared.end(), side_views.begin(), side_views.end());
    if (!superseded_retired) return ReplacementEnd::Finished;
    if (!retire_native_registrations(host, std::move(prepared), special)) return ReplacementEnd::Finished;
    if (outcome == kPolicyOutcomeUnknownNativeState) {
      report_registration_retirement_failure(host);
    } else {
      send_report(host, profile, generation, had_policy, outcome, previous_generation);
    }
    return ReplacementEnd::Finished;
  }

  // Commit.
  for (const auto& registration : prepared) {
    // From here nothing is rolled back: a swap that fails ends the replacement with the earlier
    // views on the new filters, `current` and `generation` unchanged, and the failure callback
    // told instead of a report.
    if (!swap_in(host, registration)) return ReplacementEnd::Finished;
  }
  if (special && !swap_in(host, *special)) return ReplacementEnd::Finished;
  for (const auto& registration : side_views) {
    if (!swap_in(host, registration)) return ReplacementEnd::Finished;
  }
  state.current = request->filters;
  state.generation = generation;
  return settle(host, profile, generation, had_policy, previous_generation);
}

void apply_content_rule_policy(ContentPolicyHost& host, ViewKey profile, std::uint64_t revision,
                               SharedFilterSet policy) {
  // An erased profile stays silent: no entry is made again and no report is sent.
  if (host.tombstoned_profiles.contains(profile)) return;
  const auto existing = host.profiles.find(profile);
  if (existing == host.profiles.end()) {
    if (host.profiles.size() >= kMaxContentPolicyProfiles) {
      send_report(host, profile, revision, false, kPolicyOutcomeNoProfileRoom, std::nullopt);
      return;
    }
  } else {
    const ProfileContentPolicy& state = existing->second;
    // The newest revision known decides: the one in the slot, else the one in force on an idle
    // profile, else the one last handed to the replacement.
    std::optional<std::uint64_t> compared = state.applying;
    if (state.in_flight) {
      compared = state.in_flight->generation;
    } else if (state.application == kPolicyApplicationIdle && state.current) {
      compared = state.generation;
    }
    // A replacement waiting for the settlement in progress is newer than what is applied.
    if (const auto native = host.native_profiles.find(profile);
        native != host.native_profiles.end() && native->second.state == kRulesReplacementPending &&
        native->second.pending && (!compared || *compared < native->second.pending_generation)) {
      compared = native->second.pending_generation;
    }
    // With revision 5 in force and 7 parked, `compared` is 7: revision 6 is turned away, and so is
    // a repeated 7, while 8 goes on. The report carries 5, the revision in force, not the one
    // refused.
    if (compared && revision <= *compared) {
      send_report(host, profile, state.generation.value_or(0), state.current != nullptr, kPolicyOutcomeNotNewer,
                  state.generation);
      return;
    }
  }
  ProfileContentPolicy& state = host.profiles[profile];
  const bool had_policy = state.current != nullptr;
  // The slot holds one request, so a newer revision takes the place of one not yet applied: with 8
  // in the slot and 9 arriving, 8 is answered as not newer and will not be installed.
  const auto displaced = std::exchange(
      state.in_flight, InFlightReplacement{kReplacementApply, std::move(policy), revision, kPolicyOutcomeDone});
  if (displaced) {
    send_report(host, profile, displaced->generation, had_policy, kPolicyOutcomeNotNewer, state.generation);
  }
  if (state.application == kPolicyApplicationNew) {
    // A new profile's first policy is held in the slot until release_waiting_content_policy, and
    // newer revisions arriving meanwhile replace it there.
    state.application = kPolicyApplicationWaiting;
    send_report(host, profile, state.generation.value_or(0), had_policy, kPolicyOutcomeNotNewer, state.generation);
    return;
  }
  if (state.application != kPolicyApplicationIdle) return;
  apply_pending_policy(host, profile, state);
}

void forget_erased_content_policy(ContentPolicyHost& host, ViewKey profile) {
  // The tombstone makes apply_content_rule_policy ignore later revisions, which would otherwise
  // build the erased profile's entries anew.
  host.tombstoned_profiles.insert(profile);
  host.profiles.erase(profile);
  host.frozen_profiles.erase(profile);
  host.native_profiles.erase(profile);
  host.rule_records.erase(profile);
}

void release_waiting_content_policy(ContentPolicyHost& host, ViewKey profile) {
  const auto found = host.profiles.find(profile);
  if (found == host.profiles.end() || found->second.application != kPolicyApplicationWaiting) return;
  found->second.application = kPolicyApplicationIdle;
  apply_pending_policy(host, profile, found->second);
}

void reinstall_view_content_filter(ContentPolicyHost& host, ViewKey view, bool lookup_profile) {
  PopupView* popup = nullptr;
  for (auto& candidate : host.popups) {
    if (candidate.filtered.view == view) popup = &candidate;
  }
  if (popup == nullptr) return;
  if (lookup_profile) {
    const auto policy = host.profiles.find(popup->filtered.profile);
    if (policy != host.profiles.end() && policy->second.current) {
      // An installation that fails falls through to the retirement below, as does a profile with
      // no current policy.
      if (auto registration = host.native->install_view_content_filter(view, *policy->second.current)) {
        auto previous = std::exchange(popup->filtered.registration, *registration);
        if (previous && host.native->remove_view_filters(*previous) != kFiltersRemoved) report_registration_retirement_failure(host);
        return;
      }
    }
  }
  // A popup cannot run unfiltered.
  const ViewLiveFlag target = popup->filtered.event_target;
  // The target was copied first, because this call may take the popup out of the host's list and
  // leave `popup` dangling.
  host.native->retire_closing_view(view);
  if (flag_reads_live(target)) {
    ViewReport report;
    report.view = core::ids::ItemId(core::Ulid{view.high, view.low});
    host.native->emit_event(&target, EngineEvent::of<Kind::ViewCreationFailed>(std::move(report)));
  }
}

void report_rules_settled(ContentPolicyHost& host, ViewKey profile, std::uint64_t generation) {
  // Stands as it is when the profile's entry has gone: the revision is then reported with no
  // earlier policy.
  AwaitedPolicyReport report{generation, false, std::nullopt};
  if (const auto state = host.profiles.find(profile); state != host.profiles.end()) {
    // Only this revision's own held-back report is taken: a newer one may be waiting behind it.
    auto& awaited = state->second.awaiting_scriptlets;
    if (awaited && awaited->generation == generation) {
      report = *std::exchange(awaited, std::nullopt);
    } else {
      report.had_policy = state->second.current != nullptr;
      report.previous_generation = state->second.generation;
    }
  }
  send_report(host, profile, generation, report.had_policy, kPolicyOutcomeDone, report.previous_generation);
  // Comes after the report, so that with 7 settling and 8 parked, 7 is answered before 8 starts to
  // replace it.
  static_cast<void>(commit_pending_rules(host, profile));
}

}  // namespace nomvel::engine
