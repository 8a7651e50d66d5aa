// A profile deletion stopped part way, over the desktop's storage port on a real store in a fresh folder: the store
// is stopped and opened again as the next start does, a second shell bootstraps over it, resumes the deletion from
// the journal and reaches the same end as an uninterrupted one. The shell runs on the test's thread with the program's
// dispatch; the store's actor and the shell share one manual clock.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "nomvel/app/actor/message.hpp"
#include "nomvel/app/actor/shared_state.hpp"
#include "nomvel/app/actor/timer.hpp"
#include "nomvel/app/ports/engine_port.hpp"
#include "nomvel/app/ports/shell_event_sink.hpp"
#include "nomvel/app/ports/stored_session.hpp"
#include "nomvel/app/shell/browser_shell.hpp"
#include "nomvel/app/shell/chrome_command_messages.hpp"
#include "nomvel/app/shell/dispatch_state.hpp"
#include "nomvel/app/shell/profile_deletion.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/core/session.hpp"
#include "nomvel/desktop/store_port.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/store/connections.hpp"
#include "nomvel/store/store_client.hpp"
#include "nomvel/store/command_catalogue.hpp"
#include "nomvel/store/store_startup.hpp"

namespace nomvel::desktop {
namespace profile_deletion_restart_test {

using namespace std::chrono_literals;
using core::ids::ProfileId;
using core::ids::SpaceId;

const ProfileId kKept(core::Ulid{0x0190'0000'0000'0001, 1});
const ProfileId kDoomed(core::Ulid{0x0190'0000'0000'0002, 2});
const SpaceId kKeptSpace(core::Ulid{0x0190'0000'0000'0003, 3});
const SpaceId kDoomedSpace(core::Ulid{0x0190'0000'0000'0004, 4});

struct NoLinks final : app::ExternalLinkOpener {
  bool open(std::string_view) override { return false; }
};

// The engine keeps each erasure's completion for the test to answer, or never.
struct ErasingEngine final : app::EnginePort {
  void erase_profile_engine_data(ProfileId profile, std::move_only_function<void(std::uint8_t)> done) override {
    erasures.emplace_back(profile, std::move(done));
  }
  std::vector<std::pair<ProfileId, std::move_only_function<void(std::uint8_t)>>> erasures;
};

struct AnswerSink final : app::ShellEventSink {
  void operation_processed(Window, const ipc::OperationDisposition& disposition) override {
    answers.push_back(disposition);
  }
  std::vector<ipc::OperationDisposition> answers;
};

// The desktop's port as the shell sees it, counting the deletion commits it passes on.
struct CountingPort final : app::AppStorePort {
  explicit CountingPort(std::shared_ptr<StoreClientPort> port) : real(std::move(port)) {}
  std::optional<std::vector<app::DeletionJournalRecord>> load_deletion_journal() override {
    return real->load_deletion_journal();
  }
  std::uint8_t commit_profile_deletion(ProfileId profile, core::BoundedSessionState session,
                                       platform::Clock::time_point deadline) override {
    if (before_commit) before_commit();
    const std::uint8_t code = real->commit_profile_deletion(profile, std::move(session), deadline);
    commit_codes.push_back(code);
    if (after_commit) after_commit();
    return code;
  }
  std::uint8_t complete_profile_deletion(ProfileId profile, platform::Clock::time_point deadline) override {
    return real->complete_profile_deletion(profile, deadline);
  }
  app::StoredSessionLoad load_authoritative_session() override { return real->load_authoritative_session(); }
  std::optional<app::StoredSessionLoad> set_session_aside() override { return real->set_session_aside(); }
  void save_session_snapshot(const core::BoundedSessionState& session) override { real->save_session_snapshot(session); }
  std::shared_ptr<StoreClientPort> real;
  std::vector<std::uint8_t> commit_codes;
  std::function<void()> before_commit;
  std::function<void()> after_commit;
};

core::BoundedSessionState two_profile_session() {
  core::BoundedSessionState session;
  session.profiles = {core::BoundedProfile{kKept, "Kept", core::ProfileKind::Default},
                      core::BoundedProfile{kDoomed, "Doomed", core::ProfileKind::Named}};
  session.spaces = {core::BoundedSpace{kKeptSpace, kKept, "Space", {}},
                    core::BoundedSpace{kDoomedSpace, kDoomed, "Space", {}}};
  session.active_space = kKeptSpace;
  return session;
}

// One run of the shell over the port.
struct ShellRun {
  ShellRun(platform::ManualClock& clock, std::shared_ptr<StoreClientPort> port)
      : shared(std::make_shared<app::ShellSharedState>(clock)), store(std::make_shared<CountingPort>(std::move(port))) {
    state.ports.engine = engine;
    state.ports.store = store;
    state.ports.events = sink;
    state.actor_core = shared;
  }
  void send(app::ShellMessage message) { dispatch->handle_shell_message(state, std::move(message)); }
  // Bootstraps from the store; whether the doomed profile is gone from the shell's registry.
  bool bootstrap_without_doomed() {
    send(app::ShellMessage(app::shell_kind::kBootstrap));
    return state.dispatch.bootstrapped && core::profiles_get(state.tables.profiles, kDoomed) == nullptr;
  }
  void deliver_posted() {
    auto posted = shared->mailbox.with([](app::ShellMailbox& mailbox) { return mailbox.main.take_all(); });
    if (!posted) return;
    for (app::ShellMessage& message : *posted) send(std::move(message));
  }
  void answer_erasure(std::uint8_t outcome) {
    ASSERT_FALSE(engine->erasures.empty());
    auto done = std::move(engine->erasures.back().second);
    engine->erasures.pop_back();
    done(outcome);
    deliver_posted();
  }
  std::optional<app::DeletionStage> stage() const {
    const auto found = state.deletion.table.find(kDoomed);
    if (found == state.deletion.table.end()) return std::nullopt;
    return found->second.phase.stage;
  }

  std::shared_ptr<app::ShellSharedState> shared;
  std::shared_ptr<CountingPort> store;
  std::shared_ptr<ErasingEngine> engine = std::make_shared<ErasingEngine>();
  std::shared_ptr<AnswerSink> sink = std::make_shared<AnswerSink>();
  std::shared_ptr<app::ShellDispatch> dispatch = app::make_browser_shell_dispatch(std::make_unique<NoLinks>());
  app::ShellState state;
};

class ProfileDeletionRestart : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_.advance(1h);
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::temp_directory_path() /
           ("nomvel-deletion-restart-" + std::to_string(::getpid()) + "-" + info->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::shared_ptr<StoreClientPort> open_port() { return open_port_at(dir_); }
  std::shared_ptr<StoreClientPort> open_port_at(const std::filesystem::path& dir) {
    auto hub = store::open_store_databases(dir.string(), store::WorkStorageChoice{});
    EXPECT_TRUE(hub) << hub.error().display_text();
    if (!hub) return nullptr;
    auto client = store::start_storage_actor(std::move(*hub), clock_);
    EXPECT_TRUE(client) << client.error().display_text();
    if (!client) return nullptr;
    return std::make_shared<StoreClientPort>(std::move(*client));
  }
  // The process stops: the store writes what it holds and closes; the next start opens it again.
  std::shared_ptr<StoreClientPort> stop_and_reopen(std::shared_ptr<StoreClientPort> port) {
    EXPECT_TRUE(port->stop_storage_actor(clock_.now() + 10s));
    port.reset();
    return open_port();
  }
  // A store holding the two profiles' session, as a run before left it.
  std::shared_ptr<StoreClientPort> seeded_port() {
    auto port = open_port();
    if (!port) return nullptr;
    port->save_session_snapshot(two_profile_session());
    EXPECT_TRUE(port->flush_application_settings(clock_.now() + 10s));
    return port;
  }
  // The end every deletion reaches: no journal record, and a session of the kept profile alone.
  static void expect_deleted(StoreClientPort& port) {
    const auto journal = port.load_deletion_journal();
    ASSERT_TRUE(journal);
    EXPECT_TRUE(journal->empty());
    const app::StoredSessionLoad load = port.load_authoritative_session();
    ASSERT_EQ(load.kind, app::StoredSessionKind::session);
    ASSERT_EQ(load.session.profiles.size(), 1u);
    EXPECT_EQ(load.session.profiles[0].id, kKept);
  }
  bool doomed_files_exist() {
    auto exists = store::any_profile_file_exists(dir_.string(), kDoomed);
    return !exists || *exists;
  }

  platform::ManualClock clock_;
  std::filesystem::path dir_;
};

// The store's actor held inside a command of its own while the shell's first deletion commit waits, so that the
// commit's wait runs out on the clock (answer 6). The actor is inside the held command before the deletion is asked
// for: an actor still waiting for work on the clock would be counted as the commit's wait. Time moves once the
// commit waits, beside whatever else was parked on the clock when it began; the actor is let go only once the commit
// has returned (and `on_return` ran), so that a woken wait never finds the answer already there.
class CommitWaitsOut {
 public:
  CommitWaitsOut(platform::ManualClock& clock, StoreClientPort& port, CountingPort& counting,
                 std::function<void()> on_return = {})
      : clock_(clock), on_return_(std::move(on_return)) {
    std::shared_future<void> released = release_.get_future().share();
    auto held = std::make_shared<std::promise<void>>();
    std::future<void> inside = held->get_future();
    held_ = port.client()
                .send(store::StoreCommandKind::list_chats,
                      [released, held](store::StoreHub&) {
                        held->set_value();
                        released.wait();
                      })
                .has_value();
    if (!held_ || inside.wait_for(10s) != std::future_status::ready) {
      held_ = false;
      return;
    }
    counting.before_commit = [this] {
      if (commits_ == 0) entered_.set_value(clock_.waiters());
    };
    counting.after_commit = [this] {
      if (commits_++ != 0) return;
      if (on_return_) on_return_();
      returned_.set_value();
    };
    expire_ = std::thread([this, commit_entered = entered_.get_future(),
                           commit_returned = returned_.get_future()]() mutable {
      ASSERT_EQ(commit_entered.wait_for(10s), std::future_status::ready);
      EXPECT_TRUE(clock_.await_waiters(commit_entered.get() + 1));
      clock_.advance(3s);
      EXPECT_EQ(commit_returned.wait_for(10s), std::future_status::ready);
      release_.set_value();
      let_go_ = true;
    });
  }
  ~CommitWaitsOut() {
    if (expire_.joinable()) expire_.join();
    // A test that failed on the way still lets the actor go, so that its store can stop.
    if (held_ && !let_go_) release_.set_value();
  }
  bool held() const { return held_; }
  void join() { expire_.join(); }

 private:
  platform::ManualClock& clock_;
  std::function<void()> on_return_;
  std::promise<void> release_;
  std::promise<std::size_t> entered_;
  std::promise<void> returned_;
  int commits_ = 0;
  bool held_ = false;
  bool let_go_ = false;
  std::thread expire_;
};

app::ShellMessage delete_operation(std::string token) {
  app::ShellMessage operation(app::kShellOperation);
  operation.attach(8, app::profile_command_message(app::chrome_kind::kProfilesDelete, kDoomed));
  operation.attach(16, std::move(token));
  return operation;
}

// Where the first run stopped: after the commit while the engine erased, or after the store completed the record.
enum class StoppedAt { EngineErasing, AfterCompletion };

TEST_F(ProfileDeletionRestart, ADeletionStoppedPartWayIsFinishedByTheNextRun) {
  for (const StoppedAt stopped : {StoppedAt::EngineErasing, StoppedAt::AfterCompletion}) {
    SCOPED_TRACE(static_cast<int>(stopped));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    auto port = seeded_port();
    ASSERT_TRUE(port);
    {
      ShellRun first(clock_, port);
      first.send(app::ShellMessage(app::shell_kind::kBootstrap));
      ASSERT_TRUE(first.state.dispatch.bootstrapped);
      ASSERT_NE(core::profiles_get(first.state.tables.profiles, kDoomed), nullptr);
      // A file of the profile, which the deletion must not leave behind.
      const std::filesystem::path database = store::profile_database_path(dir_.string(), kDoomed);
      std::filesystem::create_directories(database.parent_path());
      std::FILE* file = std::fopen(database.c_str(), "w");
      ASSERT_NE(file, nullptr);
      std::fclose(file);
      ASSERT_TRUE(doomed_files_exist());
      first.send(delete_operation("del"));
      ASSERT_EQ(first.stage(), app::DeletionStage::EngineErasing);
      // The commit is durable: the journal names the profile and the session no longer does.
      const auto journal = port->load_deletion_journal();
      ASSERT_TRUE(journal);
      EXPECT_EQ(*journal, (std::vector<app::DeletionJournalRecord>{{kDoomed, 0}}));
      if (stopped == StoppedAt::AfterCompletion) {
        EXPECT_EQ(port->complete_profile_deletion(kDoomed, clock_.now() + 2s), app::deletion_completion::kCompleted);
      }
      EXPECT_TRUE(first.sink->answers.empty());
    }
    port = stop_and_reopen(std::move(port));
    ASSERT_TRUE(port);

    ShellRun second(clock_, port);
    ASSERT_TRUE(second.bootstrap_without_doomed());
    if (stopped == StoppedAt::EngineErasing) {
      // Resumed: quarantined at once, the engine asked again, and the record completed once it answers.
      ASSERT_EQ(second.stage(), app::DeletionStage::EngineErasing);
      second.answer_erasure(app::kDeletionEngineErased);
    }
    EXPECT_FALSE(second.stage());
    EXPECT_FALSE(second.state.deletion.failed_closed);
    EXPECT_TRUE(second.sink->answers.empty());  // the first run's token is gone with it
    expect_deleted(*port);
    EXPECT_FALSE(doomed_files_exist());
    EXPECT_TRUE(port->stop_storage_actor(clock_.now() + 10s));
  }
}

// The store's actor is held while the commit waits, so the commit's answer is unknown (6); the held commit lands
// as the actor goes on, and the journal's look finds its record: the deletion goes on without a second commit. The
// process stops there, and the next run resumes from the same record.
TEST_F(ProfileDeletionRestart, ACommitOfUnknownOutcomeThatLandedGoesOnWithoutASecondCommit) {
  auto port = seeded_port();
  ASSERT_TRUE(port);
  {
    ShellRun first(clock_, port);
    first.send(app::ShellMessage(app::shell_kind::kBootstrap));
    ASSERT_TRUE(first.state.dispatch.bootstrapped);
    CommitWaitsOut waits(clock_, *port, *first.store);
    ASSERT_TRUE(waits.held());
    first.send(delete_operation("del"));
    waits.join();
    EXPECT_EQ(first.store->commit_codes, std::vector<std::uint8_t>{app::deletion_commit::kOutcomeUnknown});
    ASSERT_EQ(first.stage(), app::DeletionStage::EngineErasing);
    EXPECT_TRUE(first.sink->answers.empty());
  }
  port = stop_and_reopen(std::move(port));
  ASSERT_TRUE(port);

  ShellRun second(clock_, port);
  ASSERT_TRUE(second.bootstrap_without_doomed());
  ASSERT_EQ(second.stage(), app::DeletionStage::EngineErasing);
  second.answer_erasure(app::kDeletionEngineErased);
  EXPECT_FALSE(second.stage());
  EXPECT_TRUE(second.store->commit_codes.empty());
  expect_deleted(*port);
  EXPECT_TRUE(port->stop_storage_actor(clock_.now() + 10s));
}

// The store's actor is held while the commit waits (answer 6), and the store process dies right there: what it
// leaves on disk is its files before the held commit ran (copied while the actor is still held), and the store opens
// again over them. The journal has no record at the first look nor at the second, so the deletion commits again, to
// the reopened store, and finishes there.
TEST_F(ProfileDeletionRestart, ACommitOfUnknownOutcomeThatNeverLandedIsCommittedAgainAfterTwoLooks) {
  auto port = seeded_port();
  ASSERT_TRUE(port);
  const std::filesystem::path crashed = dir_.string() + "-crashed";
  std::filesystem::remove_all(crashed);
  std::shared_ptr<StoreClientPort> reopened;
  ShellRun run(clock_, port);
  run.send(app::ShellMessage(app::shell_kind::kBootstrap));
  ASSERT_TRUE(run.state.dispatch.bootstrapped);
  // The crash, once the first commit gave up waiting: the files as they are, the store opened over them.
  CommitWaitsOut waits(clock_, *port, *run.store, [&, this] {
    std::filesystem::copy(dir_, crashed, std::filesystem::copy_options::recursive);
    reopened = open_port_at(crashed);
    if (reopened) run.store->real = reopened;
  });
  ASSERT_TRUE(waits.held());
  run.send(delete_operation("del"));
  waits.join();
  ASSERT_TRUE(reopened);
  // First look: nothing there; the second look is the backoff's.
  EXPECT_EQ(run.store->commit_codes, std::vector<std::uint8_t>{app::deletion_commit::kOutcomeUnknown});
  ASSERT_EQ(run.stage(), app::DeletionStage::CommitUnknown);
  auto deadline = run.shared->timer.with([](app::TimerDeadlines& deadlines) {
    std::optional<app::TimerFiring> fired;
    const auto at = deadlines.table5.find(app::timer_key_of(kDoomed.value()));
    if (at == deadlines.table5.end()) return fired;
    fired = app::TimerFiring{};
    fired->source = app::TimerSource::table5;
    fired->key = at->first;
    fired->value = at->second.word;
    fired->deadline = at->second.deadline;
    deadlines.table5.erase(at);
    return fired;
  });
  ASSERT_TRUE(deadline && *deadline);
  clock_.advance((*deadline)->deadline - clock_.now());
  run.send(app::timer_message(**deadline));
  // Not found again: committed a second time, to the store that came back, and on from there.
  EXPECT_EQ(run.store->commit_codes,
            (std::vector<std::uint8_t>{app::deletion_commit::kOutcomeUnknown, app::deletion_commit::kCommitted}));
  ASSERT_EQ(run.stage(), app::DeletionStage::EngineErasing);
  run.answer_erasure(app::kDeletionEngineErased);
  EXPECT_FALSE(run.stage());
  ASSERT_EQ(run.sink->answers.size(), 1u);
  EXPECT_EQ(run.sink->answers[0].outcome, ipc::OperationOutcome::Applied);
  EXPECT_EQ(run.sink->answers[0].reason, ipc::OperationReason::ProfileDeletionCompleted);
  expect_deleted(*reopened);
  EXPECT_TRUE(reopened->stop_storage_actor(clock_.now() + 10s));
  EXPECT_TRUE(port->stop_storage_actor(clock_.now() + 10s));
  std::filesystem::remove_all(crashed);
}

}  // namespace profile_deletion_restart_test
}  // namespace nomvel::desktop
