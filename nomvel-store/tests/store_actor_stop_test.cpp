// Stopping the storage actor, the lifecycle lock during a stop, and the stop with writes that keep failing.

#include <atomic>
#include <thread>

#include "actor_fixture.hpp"

namespace nomvel::store::test_support {
namespace store_actor_stop_test {

const core::ids::ProfileId kProfile = core::ids::ProfileId::generate();

TEST_F(ActorTest, AShutdownThatCannotWriteEverythingIsRefusedAndTheClientOpensAgain) {
  hub->with([](FakeHubState& s) { return s.session_failure = store_error_text("locked"), 0; });
  client->queue_session_snapshot(core::BoundedSessionState{});
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(client->stop_storage_actor(clock.now() + 8s), StopOutcome::refused);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "store: save failed: Invalid parameter name: locked\n");
  EXPECT_TRUE(client->is_store_open());
  EXPECT_TRUE(client->send(StoreCommandKind::query_time, {}));

  hub->with([](FakeHubState& s) { return s.session_failure.reset(), 0; });
  EXPECT_EQ(client->stop_storage_actor(clock.now() + 8s), StopOutcome::stopped);
  EXPECT_EQ(hub->with([](FakeHubState& s) { return s.sessions; }), 1u);
  EXPECT_TRUE(hub->with([](FakeHubState& s) { return s.closed; }));
  // Closed: the lifecycle kinds refuse as closed, the others find the actor gone; a further stop answers at once.
  EXPECT_FALSE(client->is_store_open());
  EXPECT_EQ(client->send(StoreCommandKind::query_time, {}).error(), RequestFailure::closed);
  EXPECT_EQ(client->send(StoreCommandKind::list_chats, {}).error(), RequestFailure::disconnected);
  EXPECT_FALSE(client->write_application_setting("ui.theme", "dark"));
  EXPECT_EQ(client->stop_storage_actor(clock.now()), StopOutcome::stopped);
}

TEST_F(ActorTest, AStopWhoseDeadlinePassesStaysStoppingAndTheNextStopOnlyWaitsForTheEnd) {
  auto& gate = block_actor();
  StopOutcome first{};
  std::thread stopper([&, deadline = clock.now() + 1s] { first = client->stop_storage_actor(deadline); });
  ASSERT_TRUE(clock.await_waiters(1));
  clock.advance(1s);
  stopper.join();
  EXPECT_EQ(first, StopOutcome::not_stopped);
  EXPECT_FALSE(client->is_store_open());  // still stopping
  EXPECT_EQ(client->send(StoreCommandKind::query_focus, {}).error(), RequestFailure::closed);
  gate.release();
  ASSERT_TRUE(hub->await("close"));
  // The shutdown delivered by the first stop ended the actor; this stop sends nothing and joins.
  EXPECT_EQ(client->stop_storage_actor(clock.now() + 1s), StopOutcome::stopped);
}

TEST_F(ActorTest, AStopThatFindsTheChannelFullUntilItsDeadlineIsRefused) {
  auto& gate = block_actor();
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(client->send(StoreCommandKind::save_favicon, {}));
  const auto start = clock.now();
  EXPECT_EQ(client->stop_storage_actor(start + 5ms), StopOutcome::refused);
  EXPECT_EQ(clock.now(), start + 5ms);
  EXPECT_TRUE(client->is_store_open());
  gate.release();
}

// While a stop holds the lifecycle lock, the fail-fast kinds answer unavailable at once and the wait kinds wait for
// the stop and then refuse as closed.
TEST_F(ActorTest, DuringAStopFailFastKindsAreUnavailableAndWaitKindsWaitThenRefuse) {
  auto& gate = block_actor();
  StopOutcome stopped{};
  std::thread stopper([&, deadline = clock.now() + 10s] { stopped = client->stop_storage_actor(deadline); });
  ASSERT_TRUE(clock.await_waiters(1));  // the stop waits for the shutdown's answer, holding the lock

  for (const auto kind : all_store_command_kinds()) {
    if (store_command_info(kind).lifecycle != Lifecycle::fail_fast) continue;
    SCOPED_TRACE(store_command_info(kind).name);
    EXPECT_EQ(client->send(kind, {}).error(), RequestFailure::unavailable);
  }
  EXPECT_EQ(client->submit_agent_work(StoreCommandKind::agent_work_operation, {}), SubmissionAnswer::unavailable);
  EXPECT_EQ(client->agent_audit_append({}), AuditAnswer::unavailable);
  EXPECT_FALSE(client->submit_activity_batch(ClearTimeBatch{kProfile, std::nullopt}));

  std::vector<StoreCommandKind> wait_kinds;
  for (const auto kind : all_store_command_kinds()) {
    if (store_command_info(kind).lifecycle == Lifecycle::wait) wait_kinds.push_back(kind);
  }
  ASSERT_EQ(wait_kinds.size(), 13u);
  std::atomic<int> answered = 0;
  std::vector<std::expected<void, RequestFailure>> answers(wait_kinds.size());
  std::vector<std::thread> waiters;
  for (std::size_t i = 0; i < wait_kinds.size(); ++i) {
    waiters.emplace_back([&, i] {
      answers[i] = client->send(wait_kinds[i], {});
      ++answered;
    });
  }
  bool open = true;
  waiters.emplace_back([&] {
    open = client->is_store_open();
    ++answered;
  });
  std::this_thread::sleep_for(50ms);  // real time: none of them may pass the stop's lock
  EXPECT_EQ(answered.load(), 0);
  gate.release();
  stopper.join();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(stopped, StopOutcome::stopped);
  EXPECT_FALSE(open);
  for (std::size_t i = 0; i < wait_kinds.size(); ++i) {
    SCOPED_TRACE(store_command_info(wait_kinds[i]).name);
    EXPECT_EQ(answers[i].error(), RequestFailure::closed);
  }
}

// Writes that can never succeed do not hold the stop back; failures that may pass still refuse it.
struct ShutdownRow {
  const char* name;
  DeferredWrite setting;
  DeferredWrite visit;
  std::optional<ActivityWrite> activity;
  StopOutcome outcome;
  const char* log;
};
const ShutdownRow kShutdownRows[] = {
    {"all written", DeferredWrite::written, DeferredWrite::written, std::nullopt, StopOutcome::stopped, ""},
    {"setting held", DeferredWrite::held, DeferredWrite::written, std::nullopt, StopOutcome::stopped,
     "store: shutting down with setting writes or visits that cannot be written\n"},
    {"visit held", DeferredWrite::written, DeferredWrite::held, std::nullopt, StopOutcome::stopped,
     "store: shutting down with setting writes or visits that cannot be written\n"},
    {"setting dropped", DeferredWrite::dropped, DeferredWrite::written, std::nullopt, StopOutcome::stopped, ""},
    {"setting failing", DeferredWrite::retry, DeferredWrite::written, std::nullopt, StopOutcome::refused, ""},
    {"visit failing", DeferredWrite::written, DeferredWrite::retry, std::nullopt, StopOutcome::refused, ""},
    {"activity permanent", DeferredWrite::written, DeferredWrite::written, ActivityWrite::permanent,
     StopOutcome::stopped,
     "store: an activity write failed and is held until the next flush\n"
     "store: shutting down with time or focus records that keep failing\n"},
    {"activity failing", DeferredWrite::written, DeferredWrite::written, ActivityWrite::retry, StopOutcome::refused,
     ""},
};

TEST_F(ActorTest, WritesThatCanNeverSucceedDoNotHoldTheStopBack) {
  for (const auto& row : kShutdownRows) {
    SCOPED_TRACE(row.name);
    platform::ManualClock row_clock;
    auto fake = std::make_shared<FakeHubState>();
    fake->setting_outcomes["ui.theme"] = row.setting;
    fake->visit_outcomes["https://example.com/"] = row.visit;
    if (row.activity) fake->activity_script.assign(8, *row.activity);
    auto started = start_storage_actor(std::make_unique<FakeStoreHub>(fake), row_clock);
    ASSERT_TRUE(started);
    Gate gate;
    // The writes and the shutdown queue behind a gate, so that the log of the whole run is captured.
    ASSERT_TRUE(started->send(StoreCommandKind::list_chats, gate.hold()));
    ASSERT_TRUE(gate.await_entered());
    ASSERT_TRUE(started->write_application_setting("ui.theme", "dark"));
    started->record_history_visit(kProfile, "https://example.com/", "Example");
    if (row.activity) {
      ASSERT_TRUE(started->submit_activity_batch(FocusBatch{}));
    }
    std::string log;
    StopOutcome outcome{};
    ::testing::internal::CaptureStderr();
    std::thread stopper([&] { outcome = started->stop_storage_actor(row_clock.now() + 8s); });
    gate.release();
    stopper.join();
    log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(outcome, row.outcome);
    if (row.outcome == StopOutcome::stopped) {
      EXPECT_EQ(log, row.log);
    } else {
      EXPECT_TRUE(started->is_store_open());
      fake->with([](FakeHubState& s) {
        s.setting_outcomes.clear();
        s.visit_outcomes.clear();
        s.activity_script.clear();
        return 0;
      });
      EXPECT_EQ(started->stop_storage_actor(row_clock.now() + 8s), StopOutcome::stopped);
    }
  }
}

TEST_F(ActorTest, AFlushWithAWriteThatKeepsFailingAnswersFalseAndKeepsTheWrite) {
  hub->with([](FakeHubState& s) { return s.setting_outcomes["ui.theme"] = DeferredWrite::retry, 0; });
  ASSERT_TRUE(client->write_application_setting("ui.theme", "dark"));
  EXPECT_FALSE(client->flush_store());
  EXPECT_FALSE(client->flush_store());
  hub->with([](FakeHubState& s) { return s.setting_outcomes.clear(), 0; });
  EXPECT_TRUE(client->flush_store());
  EXPECT_EQ(hub->with([](FakeHubState& s) { return s.settings; }),
            (std::map<std::string, std::string>{{"ui.theme", "dark"}}));
}

}  // namespace store_actor_stop_test
}  // namespace nomvel::store::test_support
