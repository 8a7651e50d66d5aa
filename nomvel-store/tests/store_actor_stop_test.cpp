// Stopping the storage actor, the lifecycle lock during a stop, and the stop with writes that keep failing.

#include <future>
#include <stdexcept>
#include <thread>

#include "actor/client_state.hpp"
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

// A stop holds the lifecycle lock only while it changes the flags: while it waits for the actor, every kind that
// consults the lock is refused as closed at once, and nothing waits for the stop.
TEST_F(ActorTest, DuringAStopTheLifecycleKindsAreRefusedAsClosedAtOnce) {
  auto& gate = block_actor();
  StopOutcome stopped{};
  std::thread stopper([&, deadline = clock.now() + 10s] { stopped = client->stop_storage_actor(deadline); });
  ASSERT_TRUE(clock.await_waiters(1));  // the stop waits for the shutdown's answer

  for (const auto kind : all_store_command_kinds()) {
    const auto lifecycle = store_command_info(kind).lifecycle;
    if (lifecycle != Lifecycle::fail_fast && lifecycle != Lifecycle::wait) continue;
    SCOPED_TRACE(store_command_info(kind).name);
    EXPECT_EQ(client->send(kind, {}).error(), RequestFailure::closed);
  }
  EXPECT_EQ(client->submit_agent_work(StoreCommandKind::agent_work_operation, {}), SubmissionAnswer::closed);
  EXPECT_EQ(client->agent_audit_append({}), AuditAnswer::closed);
  EXPECT_FALSE(client->submit_activity_batch(ClearTimeBatch{kProfile, std::nullopt}));
  std::optional<CommandWork> serve = CommandWork([](StoreHub&) {});
  EXPECT_EQ(client->submit_work_document(9, serve), WorkDocumentAdmission::Closed);
  EXPECT_TRUE(serve.has_value()) << "a refused command stays the caller's";
  EXPECT_FALSE(client->is_store_open());
  gate.release();
  stopper.join();
  EXPECT_EQ(stopped, StopOutcome::stopped);
}

// Reply callbacks run on the actor's thread. One that asks whether the store is open, or sends a request that
// consults the lifecycle, while a stop waits for the actor must get its answer and let the actor reach the shutdown.
TEST_F(ActorTest, ACallbackThatAsksTheLifecycleDuringAStopLetsTheStopFinish) {
  auto& gate = block_actor();
  std::promise<bool> open;
  std::promise<std::expected<void, RequestFailure>> sent;
  StoreCommandKind wait_kind{};
  for (const auto kind : all_store_command_kinds()) {
    if (store_command_info(kind).lifecycle == Lifecycle::wait) wait_kind = kind;
  }
  ASSERT_TRUE(client->send(StoreCommandKind::list_chats, [&](StoreHub&) { open.set_value(client->is_store_open()); }));
  ASSERT_TRUE(
      client->send(StoreCommandKind::list_chats, [&](StoreHub&) { sent.set_value(client->send(wait_kind, {})); }));
  StopOutcome stopped{};
  const auto deadline = clock.now() + 10s;
  std::thread stopper([&] { stopped = client->stop_storage_actor(deadline); });
  ASSERT_TRUE(clock.await_waiters(1));
  gate.release();
  auto open_answer = open.get_future();
  auto sent_answer = sent.get_future();
  // A real-time bound only so that a blocked actor fails the test instead of hanging it: the stop is then let
  // reach its deadline, which releases the callbacks.
  const bool answered = sent_answer.wait_for(20s) == std::future_status::ready;
  if (!answered) clock.advance(10s);
  stopper.join();
  EXPECT_TRUE(answered);
  EXPECT_EQ(stopped, StopOutcome::stopped);
  EXPECT_FALSE(open_answer.get());
  EXPECT_EQ(sent_answer.get().error(), RequestFailure::closed);
}

// A holder that failed inside the lifecycle lock leaves it poisoned: nothing about the client can be told, so the
// kinds that consult it answer unavailable (the Work document admission's 5) without sending; a stop still ends the
// actor.
TEST_F(ActorTest, APoisonedLifecycleLockAnswersUnavailableAndAStopStillEnds) {
  auto& lifecycle = client_state(*client).lifecycle;
  EXPECT_THROW((void)lifecycle.with([](LifecycleFlags&) -> int { throw std::runtime_error("holder failed"); }),
               std::runtime_error);
  ASSERT_TRUE(lifecycle.poisoned());

  std::optional<CommandWork> serve = CommandWork([](StoreHub&) {});
  const auto admission = client->submit_work_document(9, serve);
  EXPECT_EQ(admission, WorkDocumentAdmission::Unavailable);
  EXPECT_EQ(static_cast<int>(admission), 5);
  EXPECT_TRUE(serve.has_value());
  for (const auto kind : all_store_command_kinds()) {
    const auto consults = store_command_info(kind).lifecycle;
    if (consults != Lifecycle::fail_fast && consults != Lifecycle::wait) continue;
    SCOPED_TRACE(store_command_info(kind).name);
    EXPECT_EQ(client->send(kind, {}).error(), RequestFailure::unavailable);
  }
  EXPECT_EQ(client->submit_agent_work(StoreCommandKind::agent_work_operation, {}), SubmissionAnswer::unavailable);
  EXPECT_EQ(client->agent_audit_append({}), AuditAnswer::unavailable);
  EXPECT_FALSE(client->submit_activity_batch(ClearTimeBatch{kProfile, std::nullopt}));
  EXPECT_FALSE(client->is_store_open());
  // Kinds that do not consult the lifecycle still reach the actor.
  EXPECT_TRUE(client->send(StoreCommandKind::save_favicon, {}));

  EXPECT_EQ(client->stop_storage_actor(clock.now() + 10s), StopOutcome::stopped);
  EXPECT_FALSE(lifecycle.poisoned()) << "the stop took the flags over";
  EXPECT_FALSE(client->is_store_open());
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
