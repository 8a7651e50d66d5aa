// Deleting a profile: who may go, what the store's answers do to the deletion, how retries, deadlines and late job
// reports are told apart, and that the front-end hears exactly once. The shell runs with the program's dispatch on
// the test's thread; its timer deadlines and the messages its completions post are the real shared state's, driven
// with the manual clock. The store is scripted, since its faults are what is tested here.

#include "nomvel/app/shell/profile_deletion.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "fake_engine.hpp"
#include "nomvel/app/actor/mailbox.hpp"
#include "nomvel/app/actor/message.hpp"
#include "nomvel/app/actor/shared_state.hpp"
#include "nomvel/app/actor/timer.hpp"
#include "nomvel/app/ports/app_store_port.hpp"
#include "nomvel/app/ports/lifecycle_callback.hpp"
#include "nomvel/app/ports/stored_session.hpp"
#include "nomvel/app/shell/blocked_tallies.hpp"
#include "nomvel/app/shell/browser_shell.hpp"
#include "nomvel/app/shell/chrome_command_messages.hpp"
#include "nomvel/app/shell/content_policy.hpp"
#include "nomvel/app/shell/dispatch_state.hpp"
#include "nomvel/app/shell/preference_messages.hpp"
#include "nomvel/app/shell/profile_purge.hpp"
#include "nomvel/app/shell/session_save.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/app/shell/work_data_erasure.hpp"
#include "nomvel/core/session.hpp"
#include "nomvel/platform/fakes.hpp"
#include "page_requests_stand_in.hpp"
#include "shell_areas_stand_in.hpp"
#include "shell_fixture.hpp"

namespace nomvel::app {
namespace {
namespace profile_deletion_test {

using namespace std::chrono_literals;
using core::ids::ProfileId;
using core::ids::SpaceId;
using ipc::OperationOutcome;
using ipc::OperationReason;
using test_support::item_id;
using test_support::kProfileA;
using test_support::kSpaceA;

const ProfileId kProfileB(core::Ulid{1, 2});
const ProfileId kProfileC(core::Ulid{1, 3});
const SpaceId kSpaceB(core::Ulid{2, 2});
const SpaceId kSpaceC(core::Ulid{2, 3});

// The store as scripted: each commit and completion takes the next code (the last one repeats); a commit that
// committed (0, 1, or 6 when `unknown_commits`) writes the journal record, a completion of 0 removes it.
struct DeletionStore : AppStorePort {
  std::optional<std::vector<DeletionJournalRecord>> load_deletion_journal() override {
    ++loads;
    if (failing_loads > 0) {
      --failing_loads;
      return std::nullopt;
    }
    return journal;
  }
  std::uint8_t commit_profile_deletion(ProfileId profile, core::BoundedSessionState session,
                                       platform::Clock::time_point deadline) override {
    commits.push_back(std::move(session));
    deadlines.push_back(deadline);
    const std::uint8_t code = next(commit_codes);
    if (code == 0 || code == 1 || (code == 6 && unknown_commits)) journal.push_back({profile, 0});
    return code;
  }
  std::uint8_t complete_profile_deletion(ProfileId profile, platform::Clock::time_point) override {
    ++completions;
    if (slow_completions != nullptr) slow_completions->advance(3s);
    const std::uint8_t code = next(completion_codes);
    if (code == 0 || late_completions) std::erase_if(journal, [&](const auto& r) { return r.profile == profile; });
    return code;
  }
  StoredSessionLoad load_authoritative_session() override {
    return StoredSessionLoad{StoredSessionKind::session, core::bound_session(session), std::nullopt, {},
                             blocker_preferences};
  }
  // A blocker preference write is taken and its completion kept, never answered unless the test does.
  bool write_blocker_preference(ProfileId profile, std::uint64_t, bool, BlockerPreferenceCompletion completion) override {
    blocker_writes.emplace_back(profile, std::move(completion));
    return true;
  }
  void save_session_snapshot(const core::BoundedSessionState& saved_session) override {
    saved.push_back(core::bound_session(saved_session));
  }

  static std::uint8_t next(std::deque<std::uint8_t>& codes) {
    const std::uint8_t code = codes.front();
    if (codes.size() > 1) codes.pop_front();
    return code;
  }

  core::BoundedSessionState session;
  std::optional<std::vector<StoredBlockerPreference>> blocker_preferences;
  std::vector<std::pair<ProfileId, BlockerPreferenceCompletion>> blocker_writes;
  std::vector<DeletionJournalRecord> journal;
  std::deque<std::uint8_t> commit_codes{0};
  std::deque<std::uint8_t> completion_codes{0};
  bool unknown_commits = false;   // an unknown outcome that did commit
  bool late_completions = false;  // a completion that did complete whatever it answered
  platform::ManualClock* slow_completions = nullptr;  // each completion takes 3 s of this clock
  int failing_loads = 0;
  int loads = 0;
  int completions = 0;
  std::vector<core::BoundedSessionState> commits;
  std::vector<platform::Clock::time_point> deadlines;
  std::vector<core::BoundedSessionState> saved;
};

struct RecordingLifecycle : LifecycleCallback {
  void shell_ended(std::uint8_t outcome) override { outcomes.push_back(outcome); }
  std::vector<std::uint8_t> outcomes;
};

// Runs every purge job the test lets go; refuses them while `refusing`.
struct HeldExecutor : PurgeExecutor {
  bool admit(ProfileId, std::move_only_function<void()> job) override {
    if (refusing) return false;
    jobs.push_back(std::move(job));
    return true;
  }
  bool refusing = false;
  std::vector<std::move_only_function<void()>> jobs;
};
// Keeps each purge's completion for the test to call late or never.
struct HeldPurge : PurgeService {
  void purge_profile(ProfileId profile, std::move_only_function<void()> completion) override {
    purged.push_back(profile);
    completions.push_back(std::move(completion));
  }
  std::vector<ProfileId> purged;
  std::vector<std::move_only_function<void()>> completions;
};

core::BoundedItem web_tab(std::uint64_t n) {
  return core::BoundedItem{item_id(n), std::nullopt, core::BoundedSpaceSection{kSpaceA, core::ItemSection::Today},
                           core::BoundedTab{"https://t" + std::to_string(n) + ".test/", "T", 1.0, std::nullopt}};
}

// A (Default, the window's, two tabs), B and C (Named, a space each and nothing in it).
core::BoundedSessionState three_profile_session() {
  core::BoundedSessionState session;
  session.profiles = {core::BoundedProfile{kProfileA, "A", core::ProfileKind::Default},
                      core::BoundedProfile{kProfileB, "B", core::ProfileKind::Named},
                      core::BoundedProfile{kProfileC, "C", core::ProfileKind::Named}};
  session.spaces = {core::BoundedSpace{kSpaceA, kProfileA, "Space", {}},
                    core::BoundedSpace{kSpaceB, kProfileB, "Space", {}},
                    core::BoundedSpace{kSpaceC, kProfileC, "Space", {}}};
  session.items = {web_tab(1), web_tab(2)};
  session.active_space = kSpaceA;
  session.active_item = item_id(2);
  return session;
}

ShellMessage operation_of(ShellMessage command, std::string token) {
  ShellMessage operation(kShellOperation);
  operation.attach(8, std::move(command));
  operation.attach(16, std::move(token));
  return operation;
}

ShellMessage delete_operation(ProfileId profile, std::string token) {
  return operation_of(profile_command_message(chrome_kind::kProfilesDelete, profile), std::move(token));
}

struct Shell {
  explicit Shell(std::shared_ptr<DeletionStore> with_store = nullptr) {
    if (with_store) store = std::move(with_store);
    clock.advance(std::chrono::hours(1));
    if (store->session.profiles.empty()) store->session = three_profile_session();
    state.ports.engine = engine;
    engine->items = &state.tables.items;
    state.ports.events = sink;
    state.ports.store = store;
    state.ports.lifecycle = lifecycle;
    state.actor_core = shared;
  }
  void send(ShellMessage message) { dispatch->handle_shell_message(state, std::move(message)); }
  void bootstrap() { send(ShellMessage(shell_kind::kBootstrap)); }
  // Hands the shell every message its completions posted.
  void deliver_posted() {
    auto posted = shared->mailbox.with([](ShellMailbox& mailbox) { return mailbox.main.take_all(); });
    if (!posted) return;
    for (ShellMessage& message : *posted) send(std::move(message));
  }
  // The deletion deadline armed for the profile: when it is due and its generation.
  std::optional<std::pair<platform::Clock::time_point, std::uint64_t>> armed(ProfileId profile) {
    auto found = shared->timer.with([&](TimerDeadlines& deadlines) {
      std::optional<std::pair<platform::Clock::time_point, std::uint64_t>> entry;
      const auto at = deadlines.table5.find(timer_key_of(profile.value()));
      if (at != deadlines.table5.end()) entry = std::pair(at->second.deadline, at->second.word);
      return entry;
    });
    return found ? *found : std::nullopt;
  }
  // Moves the clock to the profile's armed deadline and delivers the timer's message for it.
  bool fire(ProfileId profile) {
    const auto entry = armed(profile);
    if (!entry) return false;
    if (entry->first > clock.now()) clock.advance(entry->first - clock.now());
    auto firing = shared->timer.with([&](TimerDeadlines& deadlines) {
      std::optional<ShellMessage> message;
      const auto key = timer_key_of(profile.value());
      const auto at = deadlines.table5.find(key);
      if (at == deadlines.table5.end()) return message;
      TimerFiring fired;
      fired.source = TimerSource::table5;
      fired.key = key;
      fired.value = at->second.word;
      fired.deadline = at->second.deadline;
      deadlines.table5.erase(at);
      message = timer_message(fired);
      return message;
    });
    if (!firing || !*firing) return false;
    send(std::move(**firing));
    return true;
  }
  const ProfileDeletion* entry(ProfileId profile) const {
    const auto found = state.deletion.table.find(profile);
    return found == state.deletion.table.end() ? nullptr : &found->second;
  }
  DeletionStage stage(ProfileId profile) const {
    const ProfileDeletion* found = entry(profile);
    return found ? found->phase.stage : DeletionStage::FailedClosed;
  }
  // Purge machinery whose jobs and completions the test runs.
  std::pair<std::shared_ptr<HeldExecutor>, std::shared_ptr<HeldPurge>> hold_purges() {
    auto executor = std::make_shared<HeldExecutor>();
    auto purge = std::make_shared<HeldPurge>();
    state.deletion.purge_executor = executor;
    state.deletion.purge_service = purge;
    return {executor, purge};
  }
  // Answers the latest engine erasure of the profile.
  void answer_erasure(std::uint8_t outcome) {
    ASSERT_FALSE(engine->profile_erasures.empty());
    auto done = std::move(engine->profile_erasures.back().second);
    engine->profile_erasures.pop_back();
    done(outcome);
  }
  std::vector<ipc::OperationDisposition> answers_for(const std::string& token) const {
    std::vector<ipc::OperationDisposition> found;
    for (const auto& operation : sink->operations) {
      if (operation.operation_id == token) found.push_back(operation);
    }
    return found;
  }

  platform::ManualClock clock;
  std::shared_ptr<ShellSharedState> shared = std::make_shared<ShellSharedState>(clock);
  std::shared_ptr<test_support::FakeEngine> engine = std::make_shared<test_support::FakeEngine>();
  std::shared_ptr<test_support::TabViewSink> sink = std::make_shared<test_support::TabViewSink>();
  std::shared_ptr<DeletionStore> store = std::make_shared<DeletionStore>();
  std::shared_ptr<RecordingLifecycle> lifecycle = std::make_shared<RecordingLifecycle>();
  std::shared_ptr<ShellDispatch> dispatch = make_browser_shell_dispatch(std::make_unique<test_support::ClosedOpener>());
  ShellState state;
};

bool session_names(const core::BoundedSessionState& session, ProfileId profile) {
  return std::ranges::any_of(session.profiles, [&](const auto& p) { return p.id == profile; }) ||
         std::ranges::any_of(session.spaces, [&](const auto& s) { return s.profile == profile; });
}

TEST(ProfileDeletion, ProfilesThatMayNotGoAreRejectedByPolicyAndNothingIsCommitted) {
  struct Case {
    const char* name;
    ProfileId profile;
    void (*arrange)(ShellState&);
  };
  const Case cases[] = {
      {"the Default profile", kProfileA, [](ShellState&) {}},
      {"an Incognito profile", ProfileId(core::Ulid{1, 9}),
       [](ShellState& state) {
         ASSERT_TRUE(core::profiles_insert(state.tables.profiles, {ProfileId(core::Ulid{1, 9}), "Private",
                                                                   core::ProfileKind::Incognito}));
       }},
      {"a profile with an open window", kProfileB,
       [](ShellState& state) {
         ShellWindowRecord second;
         second.profile = kProfileB;
         second.active_space = kSpaceB;
         second.number = 2;
         state.tables.windows.records[2] = std::move(second);
       }},
      {"a profile that owns an item", kProfileB,
       [](ShellState& state) {
         ASSERT_TRUE(core::items_insert_tab(state.tables.items, item_id(40),
                                            core::ItemPlacement::in_space(kSpaceB, core::ItemSection::Today)));
       }},
      {"the last non-Incognito profile", kProfileB,
       [](ShellState& state) {
         // Only B is left beside a private profile, which the window shows.
         const ProfileId secret(core::Ulid{1, 9});
         ASSERT_TRUE(core::profiles_insert(state.tables.profiles, {secret, "Private", core::ProfileKind::Incognito}));
         static_cast<void>(core::profiles_remove(state.tables.profiles, kProfileC));
         static_cast<void>(core::profiles_remove(state.tables.profiles, kProfileA));
         focused_window_record(state)->profile = secret;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Shell shell;
    shell.bootstrap();
    ASSERT_TRUE(shell.state.dispatch.bootstrapped);
    c.arrange(shell.state);
    shell.send(delete_operation(c.profile, "del"));
    const auto answers = shell.answers_for("del");
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].outcome, OperationOutcome::Rejected);
    EXPECT_EQ(answers[0].reason, OperationReason::ProfileDeletionPolicyRejected);
    EXPECT_TRUE(shell.state.deletion.table.empty());
    EXPECT_TRUE(shell.store->commits.empty());
  }
}

TEST(ProfileDeletion, ASecondDeletionWhileOneRunsIsRejectedEvenForTheSameProfile) {
  Shell shell;
  shell.store->commit_codes = {7};  // not committed for now: the first deletion waits on its backoff
  shell.bootstrap();
  shell.send(delete_operation(kProfileB, "first"));
  EXPECT_TRUE(shell.answers_for("first").empty());
  ASSERT_EQ(shell.stage(kProfileB), DeletionStage::Committing);
  for (const ProfileId profile : {kProfileB, kProfileC}) {
    SCOPED_TRACE(profile.to_string());
    const std::string token = "again-" + profile.to_string();
    shell.send(delete_operation(profile, token));
    const auto answers = shell.answers_for(token);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].reason, OperationReason::ProfileDeletionInProgress);
  }
  EXPECT_EQ(shell.store->commits.size(), 1u);
  EXPECT_EQ(shell.state.deletion.table.size(), 1u);
  // Until its commit the profile stays in the saved session: storage refuses a save that drops it unauthorised.
  save_session_now(shell.state);
  ASSERT_FALSE(shell.store->saved.empty());
  EXPECT_TRUE(session_names(shell.store->saved.back(), kProfileB));
}

// Commit, engine erasure, completion: one answer, after both store steps, and the profile gone from the shell. The
// purge from the shell may run again without changing anything.
TEST(ProfileDeletion, ACompletedDeletionAnswersOnceAfterBothStoreStepsAndLeavesNothingOfTheProfile) {
  Shell shell;
  shell.bootstrap();
  shell.send(delete_operation(kProfileB, "del"));
  ASSERT_EQ(shell.store->commits.size(), 1u);
  EXPECT_FALSE(session_names(shell.store->commits[0], kProfileB));
  EXPECT_TRUE(session_names(shell.store->commits[0], kProfileC));
  EXPECT_EQ(shell.store->deadlines[0], shell.clock.now() + kDeletionStepWindow);
  // Quarantined: out of the registry and the spaces, asked of the engine, not yet answered.
  EXPECT_EQ(core::profiles_get(shell.state.tables.profiles, kProfileB), nullptr);
  EXPECT_TRUE(core::space_list_of_profile(shell.state.tables.spaces, kProfileB).empty());
  EXPECT_EQ(shell.stage(kProfileB), DeletionStage::EngineErasing);
  // Released after the commit and again once the journal confirmed it: each purge from the shell asks.
  ASSERT_FALSE(shell.engine->released_profiles.empty());
  EXPECT_TRUE(std::ranges::all_of(shell.engine->released_profiles, [](ProfileId p) { return p == kProfileB; }));
  ASSERT_EQ(shell.engine->profile_erasures.size(), 1u);
  EXPECT_TRUE(shell.answers_for("del").empty());
  EXPECT_EQ(shell.store->completions, 0);

  shell.answer_erasure(kDeletionEngineErased);
  EXPECT_EQ(shell.store->completions, 0);  // nothing happens off the shell thread
  shell.deliver_posted();
  EXPECT_EQ(shell.store->completions, 1);
  const auto answers = shell.answers_for("del");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].outcome, OperationOutcome::Applied);
  EXPECT_EQ(answers[0].reason, OperationReason::ProfileDeletionCompleted);
  EXPECT_TRUE(shell.state.deletion.table.empty());
  EXPECT_FALSE(shell.armed(kProfileB));
  EXPECT_TRUE(shell.store->journal.empty());
  save_session_now(shell.state);
  ASSERT_FALSE(shell.store->saved.empty());
  EXPECT_FALSE(session_names(shell.store->saved.back(), kProfileB));

  // Again, over a shell that no longer holds the profile.
  const auto spaces = shell.state.tables.spaces.order();
  const auto profiles = shell.state.tables.profiles.order;
  BrowserShellModel model(std::make_unique<test_support::ClosedOpener>());
  ProfileContext context{model, model, model};
  purge_profile_from_shell(shell.state, context, kProfileB);
  purge_profile_from_shell(shell.state, context, kProfileB);
  EXPECT_EQ(shell.state.tables.spaces.order(), spaces);
  EXPECT_EQ(shell.state.tables.profiles.order, profiles);
  // A later deletion of another profile is admitted as usual.
  shell.send(delete_operation(kProfileC, "next"));
  EXPECT_EQ(shell.stage(kProfileC), DeletionStage::EngineErasing);
  EXPECT_EQ(shell.store->commits.size(), 2u);
  EXPECT_EQ(shell.answers_for("del").size(), 1u);
}


// What other areas keep of a profile: the profile that goes loses all of it when its deletion is admitted and
// committed, the one that stays keeps its own.
struct ProfileTraces {
  explicit ProfileTraces(ProfileId p) : profile(p) {}
  void seed(Shell& shell) const {
    auto& runtimes = shell.state.extension_runtimes;
    runtimes.runtime_tables[profile][extension] = ExtensionRuntimeRecord{extension, "1.0", "{}", 0, {}, {}};
    runtimes.start_states[{profile, extension}] = ExtensionStartState{};
    runtimes.pending_sets[profile] = PendingExtensionSet{};
    runtimes.profile_extras[profile] = {};
    EXPECT_TRUE(core::extensions::add_active_extension_profile(runtimes.running, profile));
    EXPECT_TRUE(core::extensions::add_active_extension_profile(runtimes.retry, profile));
    runtimes.surfaces[profile] = ExtensionSurfaceRecord{};
    runtimes.host_registrations[profile] = ExtensionActionState{};
    runtimes.pending_invocations[invocation] = profile;
    shell.state.intake.user_content_settlements.entries[profile] = UserContentEntry{3, true};
    const TimerKey key = timer_key_of(profile.value());
    arm_timer_kind_157(*shell.shared, key, shell.clock.now() + 10s, 1);
    arm_timer_kind_158(*shell.shared, key, shell.clock.now() + 1s, 2);
    ensure_blocked_tally(shell.state, profile);
  }
  // How many of the thirteen traces (ten records, a blocked-request tally still counting, two deadlines) the shell
  // still holds.
  int held(Shell& shell) const {
    const auto& runtimes = shell.state.extension_runtimes;
    const TimerKey key = timer_key_of(profile.value());
    const auto timers = shell.shared->timer.with([&](TimerDeadlines& deadlines) {
      return static_cast<int>(deadlines.table6.contains(key)) + static_cast<int>(deadlines.table7.contains(key));
    });
    return static_cast<int>(runtimes.runtime_tables.contains(profile)) +
           static_cast<int>(runtimes.start_states.contains({profile, extension})) +
           static_cast<int>(runtimes.pending_sets.contains(profile)) +
           static_cast<int>(runtimes.profile_extras.contains(profile)) +
           static_cast<int>(core::extensions::has_active_extension_profile(runtimes.running, profile)) +
           static_cast<int>(core::extensions::has_active_extension_profile(runtimes.retry, profile)) +
           static_cast<int>(runtimes.surfaces.contains(profile)) +
           static_cast<int>(runtimes.host_registrations.contains(profile)) +
           static_cast<int>(runtimes.pending_invocations.contains(invocation)) +
           static_cast<int>(shell.state.intake.user_content_settlements.entries.contains(profile)) +
           static_cast<int>(tally_counting(shell)) + timers.value_or(0);
  }
  bool tally_counting(Shell& shell) const {
    const auto found = shell.state.blocked_tallies.find(profile);
    if (found == shell.state.blocked_tallies.end()) return false;
    std::lock_guard lock(found->second.tally->mutex);
    return !found->second.tally->state.retired;
  }
  ProfileId profile;
  core::Ulid extension = core::new_ulid();
  std::uint64_t invocation = profile.value().lo;
};

TEST(ProfileDeletion, TheProfilesRecordsInEveryAreaGoWithItAndTheSaveDeadlineIsCancelled) {
  Shell shell;
  shell.bootstrap();
  const ProfileTraces gone(kProfileB);
  const ProfileTraces kept(kProfileC);
  gone.seed(shell);
  kept.seed(shell);
  shell.state.projections.degraded_user_content_scopes = 2;
  ASSERT_EQ(gone.held(shell), 13);
  mark_session_dirty(shell.state);
  ASSERT_TRUE(shell.shared->timer.with([](TimerDeadlines& deadlines) { return deadlines.slot1.has_value(); }).value());
  shell.sink->statuses.clear();

  shell.send(delete_operation(kProfileB, "del"));
  ASSERT_EQ(shell.stage(kProfileB), DeletionStage::EngineErasing);
  EXPECT_EQ(gone.held(shell), 0);
  EXPECT_EQ(kept.held(shell), 13);
  // The degraded scope that went is no longer counted, and the front-end is told so.
  ASSERT_FALSE(shell.sink->statuses.empty());
  EXPECT_EQ(shell.sink->statuses.front().user_content_degraded_scope_count, 1u);
  // The save the timer held was of a session with the profile.
  EXPECT_FALSE(shell.shared->timer.with([](TimerDeadlines& deadlines) { return deadlines.slot1.has_value(); }).value());
  EXPECT_FALSE(shell.state.session_save.first_unsaved);
}

// An unknown outcome is never taken as applied: the journal decides, and only a second negative look commits again.
// A blocker switch of the profile still waiting for the store when the profile's deletion is admitted is answered as
// ended by the deletion, once; the store's late reply changes nothing and answers nothing more.
TEST(ProfileDeletion, AnAdmittedDeletionEndsTheProfilesWaitingBlockerSwitch) {
  Shell shell;
  shell.store->blocker_preferences = std::vector<StoredBlockerPreference>{
      {kProfileA, 1, false}, {kProfileB, 3, true}, {kProfileC, 1, false}};
  shell.bootstrap();
  ASSERT_TRUE(shell.state.dispatch.bootstrapped);
  // The window showed B while blocking was switched off for it (a profile switch would have left a tab of B behind,
  // which no deletion admits), and shows A again before B is deleted.
  ShellWindowRecord& window = *focused_window_record(shell.state);
  window.profile = kProfileB;
  ShellMessage off(preference_kind::kBlockerEnabled);
  off.set_byte(kCommandFlagAt, 0);
  shell.send(operation_of(std::move(off), "off"));
  ASSERT_EQ(shell.store->blocker_writes.size(), 1u);
  EXPECT_EQ(shell.store->blocker_writes[0].first, kProfileB);
  EXPECT_TRUE(shell.answers_for("off").empty());
  window.profile = kProfileA;

  shell.send(delete_operation(kProfileB, "del"));
  ASSERT_NE(shell.entry(kProfileB), nullptr) << "the deletion was admitted";
  const auto ended = shell.answers_for("off");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].outcome, OperationOutcome::Rejected);
  EXPECT_EQ(ended[0].reason, OperationReason::ProfileDeletionInProgress);

  // The store answers the write after all.
  auto late = std::move(shell.store->blocker_writes[0].second);
  late(BlockerPreferenceReply{blocker_preference_reply::kWritten, kProfileB, 4, 0});
  shell.deliver_posted();
  EXPECT_EQ(shell.answers_for("off").size(), 1u);
  EXPECT_EQ(profile_policy(shell.state, kProfileB), nullptr);
  const auto waiting = shell.state.blocker.policy.completions->store_replies.with([](auto& r) { return r.size(); });
  EXPECT_EQ(waiting, 0u) << "the late reply was taken, not left waiting";
}

TEST(ProfileDeletion, ACommitOfUnknownOutcomeIsSettledByTheJournal) {
  struct Case {
    const char* name;
    bool committed;  // whether the unknown commit did write the record
    std::size_t commits;
  };
  const Case cases[] = {{"record found", true, 1}, {"no record on two looks", false, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Shell shell;
    shell.store->commit_codes = {6, 0};
    shell.store->unknown_commits = c.committed;
    shell.bootstrap();
    shell.send(delete_operation(kProfileB, "del"));
    if (!c.committed) {
      // The first look found nothing: a second one after the backoff.
      EXPECT_EQ(shell.stage(kProfileB), DeletionStage::CommitUnknown);
      EXPECT_EQ(shell.store->commits.size(), 1u);
      ASSERT_TRUE(shell.fire(kProfileB));
    }
    EXPECT_EQ(shell.store->commits.size(), c.commits);
    EXPECT_EQ(shell.stage(kProfileB), DeletionStage::EngineErasing);
    shell.answer_erasure(kDeletionEngineErased);
    shell.deliver_posted();
    const auto answers = shell.answers_for("del");
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].reason, OperationReason::ProfileDeletionCompleted);
  }
}

// Transient answers back off 0.25, 0.5, 1, 2, 4, 8, 16, 30, 30 s; a deadline of an older generation does nothing.
TEST(ProfileDeletion, RetriesBackOffToTheirCeilingAndStaleDeadlinesAreIgnored) {
  Shell shell;
  shell.store->commit_codes = {5, 7, 7, 7, 7, 7, 7, 7, 7, 0};
  shell.bootstrap();
  shell.send(delete_operation(kProfileB, "del"));
  const std::chrono::milliseconds expected[] = {250ms, 500ms, 1s, 2s, 4s, 8s, 16s, 30s, 30s};
  std::uint64_t previous_generation = 0;
  for (const auto delay : expected) {
    SCOPED_TRACE(delay.count());
    const auto armed = shell.armed(kProfileB);
    ASSERT_TRUE(armed);
    EXPECT_EQ(armed->first - shell.clock.now(), delay);
    EXPECT_NE(armed->second, previous_generation);
    const std::size_t commits = shell.store->commits.size();
    // The deadline of the generation before this one changes nothing.
    ShellMessage stale(kDeletionDeadlineKind);
    stale.set_word(8, previous_generation);
    stale.set_bytes(kCommandProfileAt, timer_key_of(kProfileB.value()));
    shell.send(std::move(stale));
    EXPECT_EQ(shell.store->commits.size(), commits);
    previous_generation = armed->second;
    ASSERT_TRUE(shell.fire(kProfileB));
    EXPECT_EQ(shell.store->commits.size(), commits + 1);
  }
  EXPECT_EQ(shell.stage(kProfileB), DeletionStage::EngineErasing);
  EXPECT_TRUE(shell.answers_for("del").empty());
}

TEST(ProfileDeletion, CountersWrapPastTheirMaximumToOne) {
  EXPECT_EQ(next_deletion_counter(0), 1u);
  EXPECT_EQ(next_deletion_counter(41), 42u);
  EXPECT_EQ(next_deletion_counter(std::numeric_limits<std::uint64_t>::max()), 1u);
}

// A purge that answers after its deadline moved the deletion back is dropped; the retried purge has a new
// sequence, so the late answer cannot be taken for it either.
TEST(ProfileDeletion, ALatePurgeCompletionIsDroppedAndTheRetryUsesANewSequence) {
  Shell shell;
  auto [executor, purge] = shell.hold_purges();
  shell.bootstrap();
  shell.send(delete_operation(kProfileB, "del"));
  ASSERT_EQ(shell.stage(kProfileB), DeletionStage::Purging);
  const std::uint64_t first = shell.entry(kProfileB)->phase.job;
  ASSERT_EQ(executor->jobs.size(), 1u);
  executor->jobs[0]();
  ASSERT_EQ(purge->completions.size(), 1u);

  // The purge deadline passes: back to Quarantined, to be retried after the backoff.
  ASSERT_TRUE(shell.fire(kProfileB));
  EXPECT_EQ(shell.stage(kProfileB), DeletionStage::Quarantined);
  purge->completions[0]();
  shell.deliver_posted();
  EXPECT_EQ(shell.stage(kProfileB), DeletionStage::Quarantined);

  ASSERT_TRUE(shell.fire(kProfileB));
  ASSERT_EQ(shell.stage(kProfileB), DeletionStage::Purging);
  const std::uint64_t second = shell.entry(kProfileB)->phase.job;
  EXPECT_NE(second, first);
  // The first job's answer arriving once more is still not the second job's.
  EXPECT_TRUE(shell.state.deletion.results->record(kProfileB, first, kDeletionPurgeCompleted));
  shell.send(ShellMessage(kMaintenanceTickKind));
  EXPECT_EQ(shell.stage(kProfileB), DeletionStage::Purging);
  ASSERT_EQ(executor->jobs.size(), 2u);
  executor->jobs[1]();
  purge->completions[1]();
  shell.deliver_posted();
  EXPECT_EQ(shell.stage(kProfileB), DeletionStage::EngineErasing);
  EXPECT_EQ(purge->purged, (std::vector<ProfileId>{kProfileB, kProfileB}));
}

TEST(ProfileDeletion, WithSixtyFourOtherResultsPendingACompletionIsDroppedAndThePurgeRecoversByItsDeadline) {
  Shell shell;
  auto [executor, purge] = shell.hold_purges();
  shell.bootstrap();
  for (std::uint64_t n = 0; n < kDeletionResultProfiles; ++n) {
    ASSERT_TRUE(shell.state.deletion.results->record(ProfileId(core::Ulid{7, n + 1}), 1, kDeletionPurgeCompleted));
  }
  shell.send(delete_operation(kProfileB, "del"));
  ASSERT_EQ(shell.stage(kProfileB), DeletionStage::Purging);
  executor->jobs[0]();
  purge->completions[0]();
  shell.deliver_posted();
  EXPECT_EQ(shell.stage(kProfileB), DeletionStage::Purging);
  EXPECT_EQ(shell.state.deletion.results->size(), kDeletionResultProfiles);
  // The tick takes the other profiles' results (no deletion of theirs runs), which frees the table.
  shell.send(ShellMessage(kMaintenanceTickKind));
  EXPECT_EQ(shell.state.deletion.results->size(), 0u);
  ASSERT_TRUE(shell.fire(kProfileB));  // the purge deadline
  EXPECT_EQ(shell.stage(kProfileB), DeletionStage::Quarantined);
  ASSERT_TRUE(shell.fire(kProfileB));  // the backoff
  ASSERT_EQ(executor->jobs.size(), 2u);
  executor->jobs[1]();
  purge->completions[1]();
  shell.deliver_posted();
  EXPECT_EQ(shell.stage(kProfileB), DeletionStage::EngineErasing);
}

TEST(ProfileDeletion, ARefusedPurgeJobAndAFailedErasureAreRetried) {
  Shell shell;
  auto executor = std::make_shared<HeldExecutor>();
  executor->refusing = true;
  shell.state.deletion.purge_executor = executor;
  shell.state.deletion.purge_service = std::make_shared<HeldPurge>();
  shell.bootstrap();
  shell.send(delete_operation(kProfileB, "del"));
  EXPECT_EQ(shell.stage(kProfileB), DeletionStage::Quarantined);
  ASSERT_TRUE(shell.armed(kProfileB));
  // Without purge machinery the deletion goes straight to the engine; a failed erasure asks again.
  shell.state.deletion.purge_executor.reset();
  ASSERT_TRUE(shell.fire(kProfileB));
  EXPECT_EQ(shell.stage(kProfileB), DeletionStage::EngineErasing);
  shell.answer_erasure(2);
  shell.deliver_posted();
  EXPECT_EQ(shell.stage(kProfileB), DeletionStage::EraseEngineData);
  ASSERT_TRUE(shell.fire(kProfileB));
  EXPECT_EQ(shell.stage(kProfileB), DeletionStage::EngineErasing);
  shell.answer_erasure(kDeletionEngineErased);
  shell.deliver_posted();
  EXPECT_EQ(shell.answers_for("del").size(), 1u);
}

// The Work side as the deletion meets it: it keeps each erasure's completion for the test to call, or refuses.
struct HeldWorkSide : WorkResourceObserver, WorkDataEraser {
  void focus_released() override {}
  void shell_stopped() override {}
  bool erase_profile_data(ProfileId profile, std::move_only_function<void()> done) override {
    if (refusing) return false;
    erased.push_back(profile);
    completions.push_back(std::move(done));
    return true;
  }
  bool refusing = false;
  std::vector<ProfileId> erased;
  std::vector<std::move_only_function<void()>> completions;
};

// What the Work side keeps of a deleted profile (its password vault, apart from the profile's folder) is erased with
// the purge, and the engine is asked only once both the folder and that are gone; a Work side that cannot take the
// request now is asked again after the backoff.
TEST(ProfileDeletion, TheWorkSidesDataOfTheProfileGoesWithItsPurge) {
  const struct {
    const char* name;
    bool folder_purge;
    bool refused_first;
  } cases[] = {
      {"with the folder purge", true, false},
      {"without purge machinery", false, false},
      {"refused at first", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Shell shell;
    std::shared_ptr<HeldExecutor> executor;
    std::shared_ptr<HeldPurge> purge;
    if (c.folder_purge) std::tie(executor, purge) = shell.hold_purges();
    auto work = std::make_shared<HeldWorkSide>();
    work->refusing = c.refused_first;
    shell.state.focus.observer = work;
    shell.bootstrap();
    shell.send(delete_operation(kProfileB, "del"));
    if (c.refused_first) {
      EXPECT_EQ(shell.stage(kProfileB), DeletionStage::Quarantined);
      EXPECT_TRUE(executor->jobs.empty());
      work->refusing = false;
      ASSERT_TRUE(shell.fire(kProfileB));
    }
    ASSERT_EQ(shell.stage(kProfileB), DeletionStage::Purging);
    ASSERT_EQ(work->erased, std::vector<ProfileId>{kProfileB});
    if (c.folder_purge) {
      ASSERT_EQ(executor->jobs.size(), 1u);
      executor->jobs[0]();
      purge->completions.at(0)();
      shell.deliver_posted();
      EXPECT_EQ(shell.stage(kProfileB), DeletionStage::Purging);  // the vault is not gone yet
    }
    EXPECT_TRUE(shell.engine->profile_erasures.empty());
    work->completions.at(0)();
    shell.deliver_posted();
    EXPECT_EQ(shell.stage(kProfileB), DeletionStage::EngineErasing);
    shell.answer_erasure(kDeletionEngineErased);
    shell.deliver_posted();
    EXPECT_EQ(shell.answers_for("del").size(), 1u);
  }
}

// Store answers outside the expected sets fail closed: the line once, the callback once with 0, the token answered
// once as refused, the profile's data kept, and every later deletion refused.
TEST(ProfileDeletion, AnInvariantFailureFailsClosedOnceAndRefusesLaterDeletions) {
  struct Case {
    const char* name;
    std::deque<std::uint8_t> commits;
    std::deque<std::uint8_t> completions;
  };
  const Case cases[] = {
      {"commit answered unknown profile", {2}, {0}},
      {"commit answered a session mismatch", {3}, {0}},
      {"completion answered above 4", {0}, {5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Shell shell;
    shell.store->commit_codes = c.commits;
    shell.store->completion_codes = c.completions;
    shell.bootstrap();
    ::testing::internal::CaptureStderr();
    shell.send(delete_operation(kProfileB, "del"));
    if (!shell.engine->profile_erasures.empty()) {
      shell.answer_erasure(kDeletionEngineErased);
      shell.deliver_posted();
    }
    shell.send(delete_operation(kProfileC, "later"));
    shell.send(ShellMessage(kMaintenanceTickKind));
    const std::string log = ::testing::internal::GetCapturedStderr();
    const std::string line = std::string(kDeletionFailedClosedLine) + "\n";
    EXPECT_NE(log.find(line), std::string::npos);
    EXPECT_EQ(log.find(line), log.rfind(line));
    EXPECT_EQ(shell.lifecycle->outcomes, std::vector<std::uint8_t>{kProfileDeletionInvariantViolated});
    EXPECT_TRUE(shell.state.deletion.failed_closed);
    EXPECT_EQ(shell.stage(kProfileB), DeletionStage::FailedClosed);
    for (const char* token : {"del", "later"}) {
      const auto answers = shell.answers_for(token);
      ASSERT_EQ(answers.size(), 1u) << token;
      EXPECT_EQ(answers[0].outcome, OperationOutcome::Rejected);
      EXPECT_EQ(answers[0].reason, OperationReason::StoreAdmissionRejected);
    }
    EXPECT_EQ(shell.entry(kProfileC), nullptr);
  }
}

// A completion retried after a first one that succeeded late meets "nothing to complete": the journal shows the
// record gone, and the deletion finishes rather than failing closed.
TEST(ProfileDeletion, ALateSuccessfulCompletionIsSettledByTheJournal) {
  Shell shell;
  shell.store->completion_codes = {3, 1};
  shell.store->late_completions = true;
  shell.bootstrap();
  shell.send(delete_operation(kProfileB, "del"));
  shell.answer_erasure(kDeletionEngineErased);
  shell.deliver_posted();
  EXPECT_EQ(shell.store->completions, 1);
  const auto answers = shell.answers_for("del");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].reason, OperationReason::ProfileDeletionCompleted);
  EXPECT_FALSE(shell.state.deletion.failed_closed);
}

// A run stopped in any phase leaves the journal record (or none, before the commit); the next run resumes from it
// within its recovery deadline and reaches the same end, without an answer to the first run's token.
TEST(ProfileDeletion, ARunStoppedInEachPhaseIsResumedAtTheNextBootstrap) {
  struct Case {
    const char* name;
    std::uint8_t native_erased;
    bool journaled;
  };
  const Case cases[] = {
      {"stopped before the commit: nothing to resume", 0, false},
      {"stopped while the engine erased", 0, true},
      {"stopped before the completion", 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = std::make_shared<DeletionStore>();
    store->session = three_profile_session();
    if (c.journaled) {
      std::erase_if(store->session.profiles, [](const auto& p) { return p.id == kProfileB; });
      std::erase_if(store->session.spaces, [](const auto& s) { return s.profile == kProfileB; });
      store->journal.push_back({kProfileB, c.native_erased});
    }
    Shell second(store);
    second.bootstrap();
    ASSERT_TRUE(second.state.dispatch.bootstrapped);
    EXPECT_EQ(core::profiles_get(second.state.tables.profiles, kProfileB) != nullptr, !c.journaled);
    if (c.journaled && c.native_erased == 0) {
      EXPECT_EQ(second.stage(kProfileB), DeletionStage::EngineErasing);
      second.answer_erasure(kDeletionEngineErased);
      second.deliver_posted();
    }
    EXPECT_TRUE(second.state.deletion.table.empty());
    EXPECT_TRUE(store->journal.empty());
    EXPECT_FALSE(second.state.deletion.batch_deadline);
    EXPECT_TRUE(second.sink->operations.empty());
    EXPECT_EQ(store->completions, c.journaled ? 1 : 0);
  }
}

// Resumed deletions advance while the two-second recovery deadline lies ahead; one whose turn comes after it is
// deferred to its backoff timer, and finishes from there.
TEST(ProfileDeletion, ResumedDeletionsPastTheRecoveryDeadlineGoOnByTheirBackoff) {
  auto store = std::make_shared<DeletionStore>();
  store->session = three_profile_session();
  std::erase_if(store->session.profiles, [](const auto& p) { return p.id != kProfileA; });
  std::erase_if(store->session.spaces, [](const auto& s) { return s.profile != kProfileA; });
  store->journal = {{kProfileB, 1}, {kProfileC, 1}};
  Shell shell(store);
  store->slow_completions = &shell.clock;
  shell.bootstrap();
  ASSERT_TRUE(shell.state.dispatch.bootstrapped);
  EXPECT_EQ(store->completions, 1);
  ASSERT_EQ(shell.state.deletion.table.size(), 1u);
  const ProfileId deferred = shell.state.deletion.table.begin()->first;
  EXPECT_EQ(shell.stage(deferred), DeletionStage::Quarantined);  // not advanced, only armed
  EXPECT_FALSE(shell.state.deletion.batch_deadline);
  const auto armed = shell.armed(deferred);
  ASSERT_TRUE(armed);
  EXPECT_EQ(armed->first - shell.clock.now(), kDeletionFirstRetry);
  ASSERT_TRUE(shell.fire(deferred));
  EXPECT_EQ(store->completions, 2);
  EXPECT_TRUE(shell.state.deletion.table.empty());
  EXPECT_TRUE(store->journal.empty());
  EXPECT_TRUE(shell.sink->operations.empty());
}

// A temporary root with a folder outside it that links point to.
struct PurgeRoot {
  PurgeRoot() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    base = std::filesystem::temp_directory_path() /
           ("nomvel-profile-purge-" + std::to_string(::getpid()) + "-" + info->name());
    std::filesystem::remove_all(base);
    std::filesystem::create_directories(root());
    std::filesystem::create_directories(outside());
    write(outside() / "keep.txt");
  }
  ~PurgeRoot() { std::filesystem::remove_all(base); }
  std::filesystem::path root() const { return base / "profiles"; }
  std::filesystem::path outside() const { return base / "outside"; }
  std::filesystem::path of(ProfileId profile) const { return root() / profile.to_string(); }
  static void write(const std::filesystem::path& path) { std::ofstream(path) << "data"; }
  std::filesystem::path base;
};

TEST(ProfilePurge, TheProfilesFolderGoesWithoutFollowingAnyLink) {
  struct Case {
    const char* name;
    void (*arrange)(const PurgeRoot&);
  };
  const Case cases[] = {
      {"a folder with files, a subfolder and links out",
       [](const PurgeRoot& r) {
         std::filesystem::create_directories(r.of(kProfileB) / "Cache");
         PurgeRoot::write(r.of(kProfileB) / "Cookies");
         PurgeRoot::write(r.of(kProfileB) / "Cache" / "entry");
         std::filesystem::create_directory_symlink(r.outside(), r.of(kProfileB) / "linked");
         std::filesystem::create_symlink(r.outside() / "keep.txt", r.of(kProfileB) / "Cache" / "file-link");
       }},
      {"nothing there", [](const PurgeRoot&) {}},
      {"a link in the folder's place", [](const PurgeRoot& r) {
         std::filesystem::create_directory_symlink(r.outside(), r.of(kProfileB));
       }},
      {"a file in the folder's place", [](const PurgeRoot& r) { PurgeRoot::write(r.of(kProfileB)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PurgeRoot root;
    c.arrange(root);
    PurgeRoot::write(root.root() / "other-profile");
    FolderPurgeService service(root.root().string());
    int completions = 0;
    service.purge_profile(kProfileB, [&] { ++completions; });
    EXPECT_EQ(completions, 1);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(root.of(kProfileB))));
    EXPECT_TRUE(std::filesystem::exists(root.outside() / "keep.txt"));
    EXPECT_TRUE(std::filesystem::exists(root.root() / "other-profile"));
  }
}

// The real service on the real worker thread: the purge's completion reaches the shell as its progress message.
TEST(ProfilePurge, ADeletionPurgesTheFolderOnTheWorkerAndGoesOnToTheEngine) {
  PurgeRoot root;
  std::filesystem::create_directories(root.of(kProfileB));
  PurgeRoot::write(root.of(kProfileB) / "Preferences");
  Shell shell;
  shell.state.deletion.purge_service = std::make_shared<FolderPurgeService>(root.root().string());
  std::shared_ptr<ThreadPurgeExecutor> executor = ThreadPurgeExecutor::start();
  ASSERT_TRUE(executor);
  shell.state.deletion.purge_executor = executor;
  shell.bootstrap();
  shell.send(delete_operation(kProfileB, "del"));
  ASSERT_EQ(shell.stage(kProfileB), DeletionStage::Purging);
  ShellMessage progress = recv_shell_message(*shell.shared);
  EXPECT_EQ(progress.kind(), kDeletionProgressKind);
  shell.send(std::move(progress));
  EXPECT_EQ(shell.stage(kProfileB), DeletionStage::EngineErasing);
  EXPECT_FALSE(std::filesystem::exists(root.of(kProfileB)));
  shell.state.deletion.purge_executor.reset();
  executor.reset();  // joins the worker
}
}  // namespace profile_deletion_test
}  // namespace
}  // namespace nomvel::app
