/*
 * Drives the content-policy functions against an in-memory engine host and a recording fake of the
 * native side, then compares what was installed, removed and reported with exact lists. A test
 * builds a Host, queues or applies a policy revision, and reads the outcome from two places: the
 * host's own tables and the fake's logs. Those logs are shared by all calls on one Host and only
 * grow, so a test that wants a later step alone clears them first. Order matters in the lists,
 * since they are compared as whole vectors. The last tests cover the record helpers, the per-view
 * report and the admission of a profile for a view.
 */
#include "nomvel/engine/content_policy.hpp"
#include "nomvel/engine/profile_admission.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace content_policy_test {

using namespace nomvel::engine;

// A key is a high and a low half. The views used here differ in their low half (1, 2, 3 and 9),
// which the failing_installs map depends on. kProfile and kTab1 both have low half 1, so a profile
// key must not be put in that map: it would be found for kTab1.
constexpr ViewKey kProfile{5, 1};
constexpr ViewKey kOther{5, 2};
constexpr ViewKey kTab1{1, 1};
constexpr ViewKey kTab2{1, 2};
constexpr ViewKey kPopup{1, 3};

// The native side: registrations are numbered as installed; a test makes chosen installs or removals fail.
class FakeNative final : public ContentPolicyNative {
 public:
  // Installing on an existing view and creating a view with a filter both end in prepare(), so
  // they share one numbering and one failure table. A test can't tell from the logs which of the
  // two was called.
  std::expected<NativeFilterRegistration, std::uint8_t> install_view_content_filter(
      ViewKey view, const ContentFilterSet&) override {
    return prepare(view);
  }
  std::expected<NativeFilterRegistration, std::uint8_t> create_view_content_filter(
      ViewKey view, const ContentFilterSet&) override {
    return prepare(view);
  }
  // The id is logged before the result is chosen, so a removal that fails still appears in
  // removed. A test on failures has to look at the debt flag or the failure texts, not at this
  // list.
  std::uint8_t remove_view_filters(const NativeFilterRegistration& registration) override {
    removed.push_back(registration.id);
    return failing_removals.contains(registration.id) ? 1 : kFiltersRemoved;
  }
  void rebind_content_protection_listener(ViewKey) override {}
  void rebind_content_rules(ViewKey) override { ++rebinds; }
  void refresh_content_styles(ViewKey) override {}
  // True means the scriptlet program reaches the views later, and the caller then holds back its
  // report until report_rules_settled() is called for that revision. The revision is logged in
  // both cases.
  bool refresh_scriptlets(ViewKey, std::uint64_t revision) override {
    scriptlet_revisions.push_back(revision);
    return scriptlets_later;
  }
  void retire_closing_view(ViewKey view) override { closed.push_back(view); }
  // Profile reports are unpacked into plain values because the tests compare them by content. An
  // event of another kind leaves just its kind in views_ended, without the view it was for.
  void emit_event(const ViewLiveFlag*, EngineEvent event) override {
    if (const auto* report = event.as<ProfileReport>()) {
      reports.push_back({report->serial, report->flags[0], report->flags[1]});
    } else {
      views_ended.push_back(event.kind());
    }
  }

  // One profile report, with the event's serial as the generation. The defaulted equality lets a
  // test compare the whole reports vector at once, which also proves the order and that no extra
  // report was sent.
  struct Report {
    std::uint64_t generation;
    std::uint8_t had_policy;
    std::uint8_t outcome;
    friend bool operator==(const Report&, const Report&) = default;
  };
  // Orders keys by their low half alone, so two keys with equal low halves are one entry. Presence
  // makes an install fail, whatever the value: an entry with code 0 would still be a failure.
  std::map<ViewKey, std::uint8_t, decltype([](ViewKey a, ViewKey b) { return a.low < b.low; })> failing_installs;
  std::set<std::uint64_t> failing_removals;
  std::vector<std::uint64_t> installed;
  std::vector<std::uint64_t> removed;
  std::vector<Report> reports;
  std::vector<ViewKey> closed;
  std::vector<EngineEventKind> views_ended;
  std::vector<std::uint64_t> scriptlet_revisions;
  // Counts calls of rebind_content_rules() alone; the listener rebind leaves no trace.
  int rebinds = 0;
  bool scriptlets_later = false;

 private:
  // The failure table is read before a number is taken, so a refused install uses up no id and is
  // absent from installed. With kTab2 refused, kTab1 gets 101 and the next successful install gets
  // 102.
  std::expected<NativeFilterRegistration, std::uint8_t> prepare(ViewKey view) {
    if (const auto it = failing_installs.find(view); it != failing_installs.end()) return std::unexpected(it->second);
    installed.push_back(++next_);
    return NativeFilterRegistration{view, next_};
  }
  // Incremented before use, so the first id is 101. That keeps new registrations apart from the
  // ones Host sets up (1, 2, 3 and 9), and an expected list shows at once which are new.
  std::uint64_t next_ = 100;
};

// Each call makes a new object, even for a digest used before. Two sets with the same text are
// therefore equal by digest but never by pointer.
SharedFilterSet filter_set(std::string digest) { return std::make_shared<ContentFilterSet>(std::move(digest)); }

// A profile on policy "old" (generation 1): two tabs with registrations 1 and 2, a tab of another profile, and a
// popup with registration 3.
struct Host {
  // Declared before host, so it is destroyed after the host that points to it.
  FakeNative native;
  ContentPolicyHost host;
  std::vector<std::string> failures;

  Host() {
    // The host keeps the address of this object's member, and the failure callback captures this.
    // A Host must therefore stay where it was built: a copy would still report into the first one.
    host.native = &native;
    host.failure = [this](std::string_view text) { failures.emplace_back(text); };
    // Application starts as New. Tests that depend on whether a policy waits or is applied at once
    // set Waiting or Idle themselves before calling apply_content_rule_policy().
    host.profiles[kProfile] =
        ProfileContentPolicy{filter_set("old"), 1, std::nullopt, kPolicyApplicationNew, std::nullopt, std::nullopt};
    host.views.push_back(FilteredView{kTab1, kProfile, NativeFilterRegistration{kTab1, 1}, true, {}});
    host.views.push_back(FilteredView{kTab2, kProfile, NativeFilterRegistration{kTab2, 2}, false, {}});
    // This tab belongs to kOther and must keep registration 9 through each replacement for
    // kProfile. It sits between the tabs and the popup in slots(), so a swap that ignores the
    // profile shows up in third place.
    host.views.push_back(FilteredView{ViewKey{1, 9}, kOther, NativeFilterRegistration{ViewKey{1, 9}, 9}, false, {}});
    PopupView popup;
    popup.filtered = FilteredView{kPopup, kProfile, NativeFilterRegistration{kPopup, 3}, false,
                                  std::make_shared<std::atomic<bool>>(true)};
    host.popups.push_back(popup);
  }

  // Puts a request straight into the profile's in-flight slot, overwriting what was there, without
  // the revision checks of apply_content_rule_policy(). The caller then names the generation to
  // replace_profile_content_policy(), and the two have to match for it to run.
  void queue(std::string digest, std::uint64_t generation) {
    host.profiles[kProfile].in_flight = InFlightReplacement{kReplacementApply, filter_set(std::move(digest)),
                                                            generation, kPolicyOutcomeDone};
  }
  // Registration ids in force, tabs in the order they were added and then popups, with 0 for a
  // view that has none. A new Host gives {1, 2, 9, 3}.
  std::vector<std::uint64_t> slots() const {
    std::vector<std::uint64_t> ids;
    for (const auto& view : host.views) ids.push_back(view.registration ? view.registration->id : 0);
    for (const auto& popup : host.popups) ids.push_back(popup.filtered.registration ? popup.filtered.registration->id : 0);
    return ids;
  }
};

// The queued set is another object with the same digest, so this holds only if sets are compared
// by content. The views are left alone, yet the generation still moves from 1 to 2, the report is
// sent and the rules are rebound once.
TEST(ContentPolicy, IdenticalFilterSetInstallsAndRemovesNothing) {
  Host h;
  h.queue("old", 2);
  EXPECT_EQ(replace_profile_content_policy(h.host, kProfile, 2), ReplacementEnd::Finished);
  EXPECT_TRUE(h.native.installed.empty());
  EXPECT_TRUE(h.native.removed.empty());
  EXPECT_EQ(h.host.profiles[kProfile].generation, 2u);
  EXPECT_EQ(h.native.reports, (std::vector<FakeNative::Report>{{2, kHadPolicyBefore, kPolicyOutcomeDone}}));
  EXPECT_EQ(h.native.rebinds, 1);
}

// The slot holds generation 3 and the call names 2, so the request stays queued for its own call
// and nothing is reported. kOther has a view but no policy entry, which gives Nothing instead of
// Kept.
TEST(ContentPolicy, GenerationMismatchKeepsTheRequest) {
  Host h;
  h.queue("new", 3);
  EXPECT_EQ(replace_profile_content_policy(h.host, kProfile, 2), ReplacementEnd::Kept);
  ASSERT_TRUE(h.host.profiles[kProfile].in_flight.has_value());
  EXPECT_EQ(h.host.profiles[kProfile].in_flight->generation, 3u);
  EXPECT_TRUE(h.native.reports.empty());
  EXPECT_TRUE(h.native.installed.empty());
  EXPECT_EQ(replace_profile_content_policy(h.host, kOther, 3), ReplacementEnd::Nothing);
}

// Views get their new registrations in order: 101 and 102 for the tabs, 103 for the popup. The
// removed list names exactly the ids those views held before, 1, 2 and 3, and leaves out 9 of the
// other profile.
TEST(ContentPolicy, ChangedSetSwapsEveryViewAndRetiresItsExactPrevious) {
  Host h;
  h.queue("new", 2);
  EXPECT_EQ(replace_profile_content_policy(h.host, kProfile, 2), ReplacementEnd::Finished);
  EXPECT_EQ(h.slots(), (std::vector<std::uint64_t>{101, 102, 9, 103}));
  EXPECT_EQ(h.native.removed, (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(h.host.profiles[kProfile].current->digest, "new");
  EXPECT_EQ(h.native.reports, (std::vector<FakeNative::Report>{{2, kHadPolicyBefore, kPolicyOutcomeDone}}));
  EXPECT_FALSE(h.host.cleanup_debt);
}

// A replacement is all or nothing: filters are prepared for the views first and put in force only
// when each one succeeded. With kPopup refused, 101 and 102 are already prepared and have to be
// removed again, while 1, 2 and 3 stay. The call still returns Finished, so the result shows in
// the report, not in the return value.
TEST(ContentPolicy, UnpreparedReplacementLeavesEveryViewOnTheOldPolicy) {
  struct Case {
    const char* name;
    bool popup_constructing;
    ViewKey failing_view;  // {} for none
    std::uint8_t failing_code;
    std::uint8_t reported;  // 0: no report
    bool debt;
  };
  // A refusal code from the native side is passed on as the reported outcome, as 9 and 11 show.
  // The unknown-state code is the exception: it sends no report and sets the cleanup debt instead.
  static constexpr std::array<Case, 4> kCases{{
      {"popup still constructing", true, {}, 0, kPolicyOutcomeViewNotReady, false},
      {"second tab refused", false, kTab2, 9, 9, false},
      {"popup filter refused", false, kPopup, 11, 11, false},
      {"native state unknown", false, kTab2, kPolicyOutcomeUnknownNativeState, 0, true},
  }};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Host h;
    h.host.popups[0].construction_finished = !c.popup_constructing;
    // Entered only for a real code, because prepare() fails on the mere presence of a key.
    if (c.failing_code != 0) h.native.failing_installs[c.failing_view] = c.failing_code;
    h.queue("new", 2);
    EXPECT_EQ(replace_profile_content_policy(h.host, kProfile, 2), ReplacementEnd::Finished);
    EXPECT_EQ(h.slots(), (std::vector<std::uint64_t>{1, 2, 9, 3}));
    // Every prepared registration was retired, and no registration in force.
    EXPECT_EQ(h.native.removed, h.native.installed);
    EXPECT_EQ(h.host.profiles[kProfile].current->digest, "old");
    if (c.reported != 0) {
      EXPECT_EQ(h.native.reports, (std::vector<FakeNative::Report>{{2, kHadPolicyBefore, c.reported}}));
    } else {
      EXPECT_TRUE(h.native.reports.empty());
    }
    EXPECT_EQ(h.host.cleanup_debt, c.debt);
  }
}

// Registration 2 is what kTab2 held before the swap. When its removal fails, the debt flag is set,
// the failure callback runs once and the success report is withheld, although the call itself ends
// as Finished.
TEST(ContentPolicy, FailedRemovalAtCommitLeavesCleanupDebtOnce) {
  Host h;
  h.native.failing_removals.insert(2);
  h.queue("new", 2);
  // Capture has to start before the call that prints and ends at GetCapturedStderr(). The text is
  // compared whole, including its final newline.
  testing::internal::CaptureStderr();
  EXPECT_EQ(replace_profile_content_policy(h.host, kProfile, 2), ReplacementEnd::Finished);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "content blocker: exact native registration retirement failed\n");
  EXPECT_TRUE(h.host.cleanup_debt);
  ASSERT_EQ(h.failures.size(), 1u);
  EXPECT_EQ(h.failures[0], "content-policy replacement could not retire its exact previous native registration");
  // The length is pinned as well as the text, so a change of the message has to update both.
  EXPECT_EQ(h.failures[0].size(), 82u);
  EXPECT_TRUE(h.native.reports.empty());
}

// The new set is already current when AwaitsScripts is returned; just the report is outstanding.
// Code that reads the profile between the two calls therefore sees "new" before any report for
// revision 2 exists.
TEST(ContentPolicy, ScriptletRefreshDefersTheReport) {
  Host h;
  h.native.scriptlets_later = true;
  h.queue("new", 2);
  EXPECT_EQ(replace_profile_content_policy(h.host, kProfile, 2), ReplacementEnd::AwaitsScripts);
  EXPECT_TRUE(h.native.reports.empty());
  EXPECT_EQ(h.host.profiles[kProfile].current->digest, "new");
  EXPECT_EQ(h.native.scriptlet_revisions, std::vector<std::uint64_t>{2});
  // The settlement sends the report the replacement held back, with the policy it had before.
  report_rules_settled(h.host, kProfile, 2);
  EXPECT_EQ(h.native.reports, (std::vector<FakeNative::Report>{{2, kHadPolicyBefore, kPolicyOutcomeDone}}));
  // The waiting mark has to be gone after settlement, since it stands for a report that has now
  // been sent.
  EXPECT_FALSE(h.host.profiles[kProfile].awaiting_scriptlets.has_value());
}

// A popup that can't get its filter is closed and announced as a failed creation; it isn't left
// running on registration 3. On success the order of ids shows a plain swap: 101 comes into force
// and 3 is removed.
TEST(ContentPolicy, PopupWhoseFilterCannotBePreparedIsClosed) {
  Host h;
  h.native.failing_installs[kPopup] = 9;
  reinstall_view_content_filter(h.host, kPopup, true);
  EXPECT_EQ(h.native.closed, std::vector<ViewKey>{kPopup});
  EXPECT_EQ(h.native.views_ended, std::vector<EngineEventKind>{EngineEventKind::ViewCreationFailed});

  Host fine;
  reinstall_view_content_filter(fine.host, kPopup, true);
  EXPECT_EQ(fine.slots().back(), 101u);
  EXPECT_EQ(fine.native.removed, std::vector<std::uint64_t>{3});
  EXPECT_TRUE(fine.native.closed.empty());
}

// ---- The content-rule policy task --------------------------------------------------------------------------------

using Report = FakeNative::Report;

// Two refusals that differ in what the caller hears: a tombstoned profile gets no report at all, a
// full table gets one that carries the refused revision 4. Neither may leave an entry behind,
// which is checked with contains() because operator[] would create it.
TEST(ContentRulePolicy, ATombstonedProfileOrOneWithoutRoomIsNotStored) {
  Host h;
  h.host.tombstoned_profiles.insert(kOther);
  apply_content_rule_policy(h.host, kOther, 4, filter_set("x"));
  EXPECT_TRUE(h.native.reports.empty());
  EXPECT_FALSE(h.host.profiles.contains(kOther));

  // 64 profiles: a 65th is answered with 2 and 3 and nothing is stored; one of the 64 still finds its entry.
  for (std::uint64_t n = 1; h.host.profiles.size() < kMaxContentPolicyProfiles; ++n) {
    h.host.profiles[ViewKey{9, n}] = ProfileContentPolicy{};
  }
  constexpr ViewKey kSixtyFifth{5, 3};
  apply_content_rule_policy(h.host, kSixtyFifth, 4, filter_set("x"));
  EXPECT_EQ(h.native.reports, (std::vector<Report>{{4, kHadNoPolicyBefore, kPolicyOutcomeNoProfileRoom}}));
  EXPECT_FALSE(h.host.profiles.contains(kSixtyFifth));
  EXPECT_EQ(h.host.profiles.size(), kMaxContentPolicyProfiles);
  h.native.reports.clear();
  // Waiting makes the accepted policy stay in in_flight, where it can be checked. An idle profile
  // would apply it at once and empty the slot.
  h.host.profiles[kProfile].application = kPolicyApplicationWaiting;
  apply_content_rule_policy(h.host, kProfile, 7, filter_set("new"));
  ASSERT_TRUE(h.host.profiles[kProfile].in_flight);
  EXPECT_EQ(h.host.profiles[kProfile].in_flight->generation, 7u);
}

// A revision that is not above the one it would replace is answered with the applied revision and dropped.
TEST(ContentRulePolicy, ARevisionNotAboveTheComparedOneIsAnsweredAndDropped) {
  struct Case {
    const char* name;
    bool applied;                          // an applied policy (revision 5) exists
    std::uint8_t application;
    std::optional<std::uint64_t> pending;  // a pending policy's revision
    std::optional<std::uint64_t> applying;
    std::uint64_t revision;
    bool dropped;
  };
  const Case cases[] = {
      {"idle, equal to the applied", true, kPolicyApplicationIdle, std::nullopt, std::nullopt, 5, true},
      {"idle, below the applied", true, kPolicyApplicationIdle, std::nullopt, std::nullopt, 4, true},
      {"idle, above the applied", true, kPolicyApplicationIdle, std::nullopt, std::nullopt, 6, false},
      {"waiting, equal to the pending", true, kPolicyApplicationWaiting, 8, std::nullopt, 8, true},
      {"waiting, above the pending", true, kPolicyApplicationWaiting, 8, std::nullopt, 9, false},
      {"pending compared before the applied", true, kPolicyApplicationWaiting, 8, std::nullopt, 6, true},
      {"idle without an applied policy: the applying one", false, kPolicyApplicationIdle, std::nullopt, 3, 3, true},
      {"idle without an applied policy, above the applying", false, kPolicyApplicationIdle, std::nullopt, 3, 4,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Host h;
    // The entry is changed and later read through this reference, so the test relies on the call
    // keeping the entry in place.
    ProfileContentPolicy& state = h.host.profiles[kProfile];
    state.current = c.applied ? filter_set("old") : nullptr;
    state.generation = c.applied ? std::optional<std::uint64_t>(5) : std::nullopt;
    state.application = c.application;
    state.applying = c.applying;
    // Only the cases with a pending revision fill the slot. A drop must then leave that same
    // revision in it, which the checks below confirm.
    if (c.pending) state.in_flight = InFlightReplacement{kReplacementApply, filter_set("p"), *c.pending, 6};
    apply_content_rule_policy(h.host, kProfile, c.revision, filter_set("new"));
    const std::uint8_t had = c.applied ? kHadPolicyBefore : kHadNoPolicyBefore;
    if (c.dropped) {
      EXPECT_EQ(h.native.reports, (std::vector<Report>{{c.applied ? 5u : 0u, had, kPolicyOutcomeNotNewer}}));
      EXPECT_EQ(state.in_flight.has_value(), c.pending.has_value());
      if (c.pending) EXPECT_EQ(state.in_flight->generation, *c.pending);
      EXPECT_TRUE(h.native.installed.empty());
    } else {
      // Kept: pending (waiting) or applied at once (idle); what follows is the next test's.
      const bool pending_now = state.in_flight && state.in_flight->generation == c.revision;
      EXPECT_TRUE(pending_now || state.generation == c.revision);
    }
  }
}

// A kept policy becomes the pending one: a pending policy it displaces is answered with its own revision; a new
// entry starts waiting with one report and applies nothing; an idle entry applies the policy at once.
TEST(ContentRulePolicy, AKeptPolicyDisplacesThePendingOneWaitsOrApplies) {
  Host waiting;
  waiting.host.profiles[kProfile].application = kPolicyApplicationWaiting;
  waiting.queue("pending", 6);
  apply_content_rule_policy(waiting.host, kProfile, 8, filter_set("newer"));
  EXPECT_EQ(waiting.native.reports, (std::vector<Report>{{6, kHadPolicyBefore, kPolicyOutcomeNotNewer}}));
  ASSERT_TRUE(waiting.host.profiles[kProfile].in_flight);
  EXPECT_EQ(waiting.host.profiles[kProfile].in_flight->generation, 8u);
  EXPECT_EQ(waiting.host.profiles[kProfile].in_flight->filters->digest, "newer");
  EXPECT_TRUE(waiting.native.installed.empty());

  Host fresh;
  apply_content_rule_policy(fresh.host, kOther, 2, filter_set("first"));
  EXPECT_EQ(fresh.native.reports, (std::vector<Report>{{0, kHadNoPolicyBefore, kPolicyOutcomeNotNewer}}));
  EXPECT_EQ(fresh.host.profiles[kOther].application, kPolicyApplicationWaiting);
  ASSERT_TRUE(fresh.host.profiles[kOther].in_flight);
  EXPECT_EQ(fresh.host.profiles[kOther].in_flight->generation, 2u);
  EXPECT_TRUE(fresh.native.installed.empty());

  Host idle;
  idle.host.profiles[kProfile].application = kPolicyApplicationIdle;
  apply_content_rule_policy(idle.host, kProfile, 2, filter_set("new"));
  EXPECT_EQ(idle.native.reports, (std::vector<Report>{{2, kHadPolicyBefore, kPolicyOutcomeDone}}));
  EXPECT_EQ(idle.host.profiles[kProfile].current->digest, "new");
  EXPECT_EQ(idle.host.profiles[kProfile].generation, 2u);
  // The applying mark keeps revision 2 after the work is done, while in_flight is emptied. An idle
  // profile with no applied policy is compared against this mark.
  EXPECT_EQ(idle.host.profiles[kProfile].applying, 2u);
  EXPECT_FALSE(idle.host.profiles[kProfile].in_flight);
  EXPECT_EQ(idle.slots(), (std::vector<std::uint64_t>{101, 102, 9, 103}));
}

// ---- The native content-rule records.

std::shared_ptr<const PendingRuleReplacement> replacement(std::uint8_t kind, SharedFilterSet rules = nullptr) {
  return std::make_shared<const PendingRuleReplacement>(PendingRuleReplacement{kind, std::move(rules), {}});
}

// A commit needs three things at once: a native entry, the pending state and a replacement object.
// If one is missing it returns false and changes neither state nor generation. The three installs
// in a commit with a changed set are the two tabs and the popup of kProfile.
TEST(ContentRuleRecords, CommitInstallsOnlyAPendingReplacementAndSettlesItsRules) {
  struct Case {
    const char* name;
    bool entry;
    std::uint8_t state;
    std::uint8_t kind;  // 255: no replacement pending
    bool committed;
    const char* rules_after;  // the profile's current rule set after the commit
    std::size_t installs;
  };
  static constexpr std::array<Case, 6> kCases{{
      {"no native record", false, kRulesReplacementPending, kRuleReplacementRules, false, "old", 0},
      {"state installed", true, kRulesInstalled, kRuleReplacementRules, false, "old", 0},
      {"nothing pending", true, kRulesReplacementPending, 255, false, "old", 0},
      {"no rules: an empty set", true, kRulesReplacementPending, kRuleReplacementNoRules, true, "", 3},
      {"rules", true, kRulesReplacementPending, kRuleReplacementRules, true, "new", 3},
      {"rules unchanged", true, kRulesReplacementPending, 7, true, "old", 0},
  }};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Host h;
    if (c.entry) {
      NativeProfileState entry;
      entry.generation = 1;
      entry.state = c.state;
      // Each kind is given "new" on purpose, so a kind that must not use the carried rules would
      // be caught taking them.
      if (c.kind != 255) entry.pending = replacement(c.kind, filter_set("new"));
      entry.pending_generation = 2;
      h.host.native_profiles[kProfile] = entry;
    }
    EXPECT_EQ(commit_pending_rules(h.host, kProfile), c.committed);
    EXPECT_EQ(h.host.profiles[kProfile].current->digest, c.rules_after);
    EXPECT_EQ(h.native.installed.size(), c.installs);
    if (!c.committed) {
      EXPECT_TRUE(h.native.reports.empty());
      // The guard keeps operator[] from creating an entry in the case that has none and comparing
      // its defaults.
      if (c.entry) {
        EXPECT_EQ(h.host.native_profiles[kProfile].state, c.state);
        EXPECT_EQ(h.host.native_profiles[kProfile].generation, 1u);
      }
      continue;
    }
    const NativeProfileState& entry = h.host.native_profiles[kProfile];
    EXPECT_EQ(entry.state, kRulesInstalled);
    EXPECT_EQ(entry.generation, 2u);
    EXPECT_EQ(entry.current.generation, 2u);
    EXPECT_EQ(entry.pending, nullptr);
    // The entry keeps a rule set only for the rules kind. After the other two kinds it is null,
    // even when the profile itself still runs on "old".
    EXPECT_EQ(entry.current.rules != nullptr, c.kind == kRuleReplacementRules);
    EXPECT_EQ(h.native.reports, (std::vector<FakeNative::Report>{{2, kHadPolicyBefore, kPolicyOutcomeDone}}));
    EXPECT_EQ(h.host.profiles[kProfile].generation, 2u);
  }
}

// Settling revision 2 sends its report first and then commits the pending 3. Scriptlets are not
// delayed here, so 3 settles inside the same call and both reports are there when it returns.
TEST(ContentRuleRecords, ASettledReportCommitsTheReplacementWaitingBehindIt) {
  Host h;
  NativeProfileState entry;
  entry.state = kRulesReplacementPending;
  entry.pending = replacement(kRuleReplacementRules, filter_set("new"));
  entry.pending_generation = 3;
  h.host.native_profiles[kProfile] = entry;
  report_rules_settled(h.host, kProfile, 2);
  // The settled revision first, then the committed one's own settlement.
  EXPECT_EQ(h.native.reports, (std::vector<FakeNative::Report>{{2, kHadPolicyBefore, kPolicyOutcomeDone},
                                                               {3, kHadPolicyBefore, kPolicyOutcomeDone}}));
  EXPECT_EQ(h.host.profiles[kProfile].current->digest, "new");
  EXPECT_EQ(h.host.native_profiles[kProfile].state, kRulesInstalled);
}

// A policy that comes while the previous revision's scriptlet program is still reaching the views waits as the
// profile's pending replacement (state 2); that revision's settlement commits it, so one revision settles at a time.
TEST(ContentRuleRecords, APolicyDuringAnUnsettledRevisionWaitsAsThePendingReplacement) {
  Host h;
  h.native.scriptlets_later = true;
  h.host.profiles[kProfile].application = kPolicyApplicationIdle;
  apply_content_rule_policy(h.host, kProfile, 2, filter_set("second"));
  ASSERT_EQ(h.native.scriptlet_revisions, std::vector<std::uint64_t>{2});
  EXPECT_TRUE(h.native.reports.empty()) << "revision 2 waits for its scriptlet program";
  // Taken after revision 2 reached the views, so a later equal count proves that 3 and 4 installed
  // nothing.
  const std::size_t installs = h.native.installed.size();

  apply_content_rule_policy(h.host, kProfile, 3, filter_set("third"));
  apply_content_rule_policy(h.host, kProfile, 4, filter_set("fourth"));
  // Neither is installed yet; the fourth displaced the third, which is answered as not newer.
  EXPECT_EQ(h.native.installed.size(), installs);
  EXPECT_EQ(h.host.profiles[kProfile].current->digest, "second");
  EXPECT_EQ(h.native.reports, (std::vector<Report>{{3, kHadPolicyBefore, kPolicyOutcomeNotNewer}}));
  const NativeProfileState& waiting = h.host.native_profiles[kProfile];
  EXPECT_EQ(waiting.state, kRulesReplacementPending);
  ASSERT_TRUE(waiting.pending);
  EXPECT_EQ(waiting.pending->rules->digest, "fourth");
  EXPECT_EQ(waiting.pending_generation, 4u);
  // A revision not above the waiting one is still refused.
  apply_content_rule_policy(h.host, kProfile, 4, filter_set("again"));
  // The refused 4 was compared with the waiting 4, but the answer names revision 2, the one
  // applied so far.
  EXPECT_EQ(h.native.reports.back(), (Report{2, kHadPolicyBefore, kPolicyOutcomeNotNewer}));

  // Revision 2 settles: it is reported, and the waiting one goes onto the views.
  h.native.reports.clear();
  report_rules_settled(h.host, kProfile, 2);
  EXPECT_EQ(h.native.reports, (std::vector<Report>{{2, kHadPolicyBefore, kPolicyOutcomeDone}}));
  EXPECT_EQ(h.host.profiles[kProfile].current->digest, "fourth");
  EXPECT_EQ(h.native.scriptlet_revisions, (std::vector<std::uint64_t>{2, 4}));
  EXPECT_GT(h.native.installed.size(), installs);
  // The state is installed as soon as 4 is on the views, before its scriptlets have settled. It
  // therefore doesn't mean that the report for 4 was sent.
  EXPECT_EQ(h.host.native_profiles[kProfile].state, kRulesInstalled);
  report_rules_settled(h.host, kProfile, 4);
  EXPECT_EQ(h.native.reports.back(), (Report{4, kHadPolicyBefore, kPolicyOutcomeDone}));
}

// Two records are the same profile when their two value pairs match; the pointer in the identity
// is not compared. Two records that both lack an identity also match, but a missing record matches
// nothing, not even a record without an identity.
TEST(ContentRuleRecords, SameNativeProfileComparesTheNativeIdentity) {
  const auto record = [](std::optional<NativeProfileIdentity> identity) {
    return std::make_shared<NativeProfileRecord>(NativeProfileRecord{identity});
  };
  // Used for its address alone, to give the identities a pointer that is not null.
  int object = 0;
  const NativeProfileIdentity one{&object, {1, 2}, {3, 4}};
  const NativeProfileIdentity other_object{nullptr, {1, 2}, {3, 4}};
  const NativeProfileIdentity other_value{&object, {1, 2}, {3, 5}};
  struct Case {
    const char* name;
    SharedNativeProfile a;
    SharedNativeProfile b;
    bool same;
  };
  const std::vector<Case> cases{
      {"both without native state", record(std::nullopt), record(std::nullopt), true},
      {"equal values", record(one), record(one), true},
      {"equal values, other pointer", record(one), record(other_object), true},
      {"other second value", record(one), record(other_value), false},
      {"one without native state", record(one), record(std::nullopt), false},
      {"no record", nullptr, record(std::nullopt), false},
      {"no other record", record(std::nullopt), nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = same_native_profile(c.a, c.b);
    EXPECT_EQ(answer != nullptr, c.same);
    if (c.same) EXPECT_EQ(answer, c.a) << "a new reference to the first record";
  }
  Host h;
  EXPECT_EQ(native_profile_of(h.host, kProfile), nullptr);
  h.host.native_profiles[kProfile].record = record(one);
  EXPECT_EQ(native_profile_of(h.host, kProfile), h.host.native_profiles[kProfile].record);
}

// Publishing stores a policy handle and a registration handle and releases the two that were
// there. With first passed as both, its count is 3: the local one and two in the record. It falls
// back to 1 after the next publication.
TEST(ContentRuleRecords, PublishingReplacesBothHandlesUnlessTheRecordIsBorrowed) {
  Host h;
  auto first = std::make_shared<int>(1);
  ASSERT_TRUE(publish_profile_rules(h.host, kProfile, first, first));
  EXPECT_EQ(first.use_count(), 3);
  auto second = std::make_shared<int>(2);
  ASSERT_TRUE(publish_profile_rules(h.host, kProfile, second, nullptr));
  EXPECT_EQ(first.use_count(), 1) << "the previous handles are released";
  auto cell = h.host.rule_records[kProfile];
  {
    // While this borrow lives the record can't be changed, so publishing returns false instead of
    // waiting. The inner block ends the borrow, and the checks after it show that second is still
    // in place.
    auto held = cell->try_borrow();
    EXPECT_FALSE(publish_profile_rules(h.host, kProfile, first, first));
  }
  auto record = cell->try_borrow();
  EXPECT_EQ(record->policy, second);
  EXPECT_EQ(record->registration, nullptr);
  EXPECT_TRUE(record->rule_ids.empty());
}

// The blocked count is limited to 4294967295, the largest 32-bit value. 4294967295 itself passes
// unchanged and 4294967296 becomes 4294967295, where cutting it to 32 bits would give 0. The two
// flags are given different values in some rows, so swapping them would be noticed.
TEST(ContentRuleRecords, EventTwentySevenCarriesBothReadingsAndClampsTheBlockedCount) {
  struct Case {
    ViewContentState state;
    std::uint64_t amount;
  };
  const std::vector<Case> cases{
      {{false, 0, false, 0}, 0},
      {{true, 3, false, 4'294'967'295ULL}, 4'294'967'295ULL},
      {{false, 0, true, 4'294'967'296ULL}, 4'294'967'295ULL},
      {{true, 7, true, ~0ULL}, 4'294'967'295ULL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state.blocked_requests);
    const auto event = view_content_state_event(kTab1, c.state);
    EXPECT_EQ(event.kind(), EngineEventKind::ContentFilterReport);
    const auto* report = event.as<ViewReport>();
    ASSERT_NE(report, nullptr);
    EXPECT_EQ(report->view, nomvel::core::ids::ItemId(nomvel::core::Ulid{kTab1.high, kTab1.low}));
    EXPECT_EQ(report->flags[0], c.state.drift ? 1 : 0);
    EXPECT_EQ(report->number, c.state.stale_filters);
    EXPECT_EQ(report->flags[1], c.state.paused ? 1 : 0);
    EXPECT_EQ(report->amount, c.amount);
  }
}

// Privacy is decided before blocking: a profile that is private and blocked is refused as private.
// A profile recorded earlier as private is refused too, even if its storage now reads as
// persistent, so the first recorded class wins.
TEST(ContentRuleRecords, AProfileIsAdmittedForAViewOnlyPersistentUnblockedAndConsistent) {
  const ProfileStorageKind persistent{1, 0};
  const ProfileStorageKind private_storage{2, 0};
  struct Case {
    const char* name;
    ProfileStorageKind storage;
    bool blocked;
    bool seen_private;  // the profile was first registered as private
    std::optional<std::uint8_t> refusal;
  };
  const std::vector<Case> cases{
      {"persistent", persistent, false, false, std::nullopt},
      {"private", private_storage, false, false, kAdmissionPrivate},
      {"private and blocked", private_storage, true, false, kAdmissionPrivate},
      {"blocked", persistent, true, false, kAdmissionBlocked},
      {"first seen private", persistent, false, true, kAdmissionPrivate},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ViewConstructionTables tables;
    // True in this table means the profile was registered as private; an admitted persistent one
    // is recorded as false.
    if (c.seen_private) tables.persistence.emplace(kProfile, true);
    ViewKeySet blocked;
    if (c.blocked) blocked.insert(kProfile);
    const auto admitted = admit_profile_for_view(c.storage, kProfile, tables, blocked);
    if (c.refusal) {
      ASSERT_FALSE(admitted.has_value());
      EXPECT_EQ(admitted.error(), *c.refusal);
    } else {
      ASSERT_TRUE(admitted.has_value());
      EXPECT_EQ(*admitted, kProfile);
      // Read with at(), which throws when nothing was recorded. operator[] would create a false
      // entry and hide a missing record.
      EXPECT_EQ(tables.persistence.at(kProfile), false) << "its persistence class is recorded";
    }
  }
}

}  // namespace content_policy_test
