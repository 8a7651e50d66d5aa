// The storage actor's loop on a real thread over the in-memory hub, every wait on the manual clock.

#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "actor_fixture.hpp"
#include "nomvel/base/thread.hpp"
#include "nomvel/platform/process_budget.hpp"

namespace nomvel::store::test_support {
namespace store_actor_test {

using Events = std::vector<std::string>;
const core::ids::ProfileId kProfile = core::ids::ProfileId::generate();

TimeBatch time_batch(std::size_t items = 1, std::size_t site_bytes = 10) {
  TimeBatch batch{core::new_ulid(), kProfile, {}};
  for (std::size_t i = 0; i < items; ++i) batch.items.push_back({0, std::string(site_bytes, 'a'), 1, 1});
  return batch;
}

// What the hub sees between the command before a kind and the marker command after it, when a setting write, a
// visit and a due activity batch wait: the flush (settings, visits, activity) goes before every kind but the
// exempt ones; the control kinds write in their own order; the kinds the loop serves itself run no work.
Events expected_events(StoreCommandKind kind) {
  const auto& info = store_command_info(kind);
  const std::string name(info.name);
  if (kind == StoreCommandKind::flush_pending_writes) return {"settings", "activity", "visits", "end"};
  if (info.flush_exempt) return {name, "settings", "visits", "activity", "end"};
  switch (kind) {
    case StoreCommandKind::queue_session_snapshot:
    case StoreCommandKind::record_history_visit:
    case StoreCommandKind::write_application_setting:
    case StoreCommandKind::record_activity_batch:
      return {"settings", "visits", "activity", "end"};
    default:
      return {"settings", "visits", "activity", name, "end"};
  }
}

TEST_F(ActorTest, EveryKindButTheExemptOnesIsPrecededByTheSettingVisitActivityFlush) {
  for (const auto kind : all_store_command_kinds()) {
    if (kind == StoreCommandKind::shutdown_store) continue;  // ends the actor: the stop tests serve it
    SCOPED_TRACE(store_command_info(kind).name);
    // An activity batch that failed once waits out its first backoff (1 s).
    hub->with([](FakeHubState& s) { return s.activity_script.assign({ActivityWrite::retry}), 0; });
    ASSERT_TRUE(client->submit_activity_batch(time_batch()));
    ASSERT_TRUE(hub->await("activity"));
    auto& gate = block_actor();
    hub->take_events();
    // The kind goes first into the channel; the wake-ups of the buffered writes queue behind it.
    ASSERT_TRUE(client->send(kind, note(std::string(store_command_info(kind).name))));
    ASSERT_TRUE(client->write_application_setting("ui.theme", "dark"));
    client->record_history_visit(kProfile, "https://example.com/", "Example");
    ASSERT_TRUE(client->send(StoreCommandKind::list_zoom_levels, note("end")));
    clock.advance(1s);
    gate.release();
    ASSERT_TRUE(hub->await("end"));
    EXPECT_EQ(hub->take_events(), expected_events(kind));
  }
}

TEST_F(ActorTest, CommandsAreServedInArrivalOrderAndAnsweredOnce) {
  auto& gate = block_actor();
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(client->send(StoreCommandKind::read_chat, note("c" + std::to_string(i))));
  }
  auto answer = [&] {
    return client->request<int>(StoreCommandKind::list_chats, [](StoreHub&) { return 7; });
  };
  gate.release();
  EXPECT_EQ(answer().value(), 7);
  EXPECT_EQ(hub->take_events(), (Events{"c0", "c1", "c2", "c3", "c4", "c5", "c6", "c7"}));
}

TEST_F(ActorTest, AFullChannelFailsARequestAtOnceWhileAFlushRetriesEveryMillisecondUntilItsDeadline) {
  auto& gate = block_actor();
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(client->send(StoreCommandKind::save_favicon, {}));
  const auto start = clock.now();
  auto refused = client->request<int>(StoreCommandKind::list_chats, [](StoreHub&) { return 1; });
  EXPECT_EQ(refused.error(), RequestFailure::full);
  EXPECT_EQ(client->send(StoreCommandKind::save_favicon, {}).error(), RequestFailure::full);
  EXPECT_EQ(clock.now(), start);  // nothing waited

  EXPECT_FALSE(client->flush_store_until(start + 30ms));
  EXPECT_EQ(clock.now(), start + 30ms);
  const auto sleeps = clock.sleeps();
  ASSERT_EQ(sleeps.size(), 30u);
  for (const auto s : sleeps) EXPECT_EQ(s, 1ms);

  EXPECT_FALSE(client->flush_store());  // 8 seconds of 1 ms retries
  EXPECT_EQ(clock.now(), start + 30ms + 8s);
  gate.release();
  EXPECT_TRUE(client->flush_store());
}

TEST_F(ActorTest, AFlushRetriesAFailedCommitWithBackoffUntilItSucceedsOrItsDeadlineComes) {
  // The database is held for three commits, then free: the flush answers true and the session is saved.
  hub->with([](FakeHubState& s) {
    s.session_failure = store_error_text("database is locked");
    return s.session_failures_left = 3, 0;
  });
  ::testing::internal::CaptureStderr();
  client->queue_session_snapshot(core::BoundedSessionState{});
  const auto start = clock.now();
  EXPECT_TRUE(client->flush_store_until(start + 23s));
  EXPECT_EQ(hub->with([](FakeHubState& s) { return s.sessions; }), 1u);
  EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::milliseconds>{50ms, 100ms, 200ms}));

  // Held for good: false once the next backoff would pass the deadline, never sleeping past it.
  hub->with([](FakeHubState& s) { return s.session_failure = store_error_text("database is locked"), 0; });
  client->queue_session_snapshot(core::BoundedSessionState{});
  const auto second = clock.now();
  EXPECT_FALSE(client->flush_store_until(second + 2s));
  EXPECT_EQ(clock.now(), second + 1550ms);
  EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::milliseconds>{50ms, 100ms, 200ms, 50ms, 100ms, 200ms, 400ms, 800ms}));
  EXPECT_EQ(hub->with([](FakeHubState& s) { return s.sessions; }), 1u);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("store: save failed:"), std::string::npos);
}

TEST_F(ActorTest, ARequesterThatGaveUpDoesNotDisturbTheNextCommand) {
  auto& gate = block_actor();
  std::expected<int, RequestFailure> late;
  std::thread requester([&] {
    late = client->request<int>(StoreCommandKind::list_chats, [h = hub](StoreHub&) {
      h->record("late");
      return 1;
    });
  });
  ASSERT_TRUE(clock.await_waiters(1));
  clock.advance(1999ms);
  EXPECT_EQ(clock.waiters(), 1u);  // still waiting
  clock.advance(1ms);
  requester.join();
  EXPECT_EQ(late.error(), RequestFailure::timed_out);

  ::testing::internal::CaptureStderr();
  gate.release();
  auto next = client->request<int>(StoreCommandKind::read_chat, [](StoreHub&) { return 2; });
  EXPECT_EQ(next.value(), 2);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(hub->take_events(), Events{"late"});  // the late command was served, its answer discarded
}

// The wait of each reply kind that waits a fixed time; the others wait to a deadline of their caller or not at all.
struct WaitRow {
  StoreCommandKind kind;
  bool import;
  std::optional<std::chrono::seconds> wait;
};
constexpr WaitRow kWaits[] = {
    {StoreCommandKind::list_chats, false, 2s},
    {StoreCommandKind::read_application_setting, false, 2s},
    {StoreCommandKind::reconcile_deletion_journal, false, 2s},
    {StoreCommandKind::import_history, false, 60s},
    {StoreCommandKind::import_favicons, false, 60s},
    {StoreCommandKind::bookmark_command, true, 60s},
    {StoreCommandKind::bookmark_command, false, 2s},
    {StoreCommandKind::bookmark_change_command, true, 60s},
    {StoreCommandKind::bookmark_change_command, false, 2s},
    {StoreCommandKind::authorize_profile_deletion, false, std::nullopt},
    {StoreCommandKind::finalize_profile_deletion, false, std::nullopt},
    {StoreCommandKind::query_time, false, std::nullopt},
};

TEST(StoreReplyWait, EachReplyKindWaitsItsOwnTime) {
  for (const auto& row : kWaits) {
    SCOPED_TRACE(store_command_info(row.kind).name);
    EXPECT_EQ(reply_wait(row.kind, row.import), row.wait);
  }
}

// Sends a reply request on its own thread and tells when it answered, on the manual clock's time.
struct Pending {
  std::expected<int, RequestFailure> answer;
  std::thread thread;
};

TEST_F(ActorTest, ARequestQueuedBehindASixtySecondImportTimesOutAfterTwoSeconds) {
  Gate import_gate;
  Pending import;
  import.thread = std::thread([&] {
    import.answer = client->request<int>(StoreCommandKind::import_history, [&](StoreHub& h) {
      import_gate.hold()(h);
      return 5;
    });
  });
  ASSERT_TRUE(import_gate.await_entered());
  Pending chat;
  chat.thread = std::thread(
      [&] { chat.answer = client->request<int>(StoreCommandKind::list_chats, [](StoreHub&) { return 1; }); });
  ASSERT_TRUE(clock.await_waiters(2));
  clock.advance(2s);
  chat.thread.join();
  EXPECT_EQ(chat.answer.error(), RequestFailure::timed_out);
  clock.advance(57s);
  EXPECT_EQ(clock.waiters(), 1u);  // the import still waits
  import_gate.release();
  import.thread.join();
  EXPECT_EQ(import.answer.value(), 5);
}

TEST_F(ActorTest, AProfileDeletionWaitsToItsCallersDeadline) {
  auto& gate = block_actor();
  Pending deletion;
  deletion.thread = std::thread([&, deadline = clock.now() + 5s] {
    deletion.answer =
        client->request_until<int>(StoreCommandKind::authorize_profile_deletion, [](StoreHub&) { return 0; }, deadline);
  });
  ASSERT_TRUE(clock.await_waiters(1));
  clock.advance(4s);
  EXPECT_EQ(clock.waiters(), 1u);
  clock.advance(1s);
  deletion.thread.join();
  EXPECT_EQ(deletion.answer.error(), RequestFailure::timed_out);
  gate.release();
}

TEST_F(ActorTest, PermitsBoundEachGroupAndComeBackWhenTheCommandIsServed) {
  struct Row {
    StoreCommandKind kind;
    std::uint32_t limit;
  };
  static constexpr Row kRows[] = {
      {StoreCommandKind::work_store_call, 4},      {StoreCommandKind::resource_request, 4},
      {StoreCommandKind::agent_work_operation, 4}, {StoreCommandKind::agent_audit_append, 8},
      {StoreCommandKind::mutate_page_permissions, 16},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(store_command_info(row.kind).name);
    auto& gate = block_actor();
    for (std::uint32_t i = 0; i < row.limit; ++i) ASSERT_TRUE(client->send(row.kind, {}));
    EXPECT_EQ(client->send(row.kind, {}).error(), RequestFailure::no_permit);
    gate.release();
    ASSERT_TRUE(client->flush_store());
    EXPECT_TRUE(client->send(row.kind, {}));
  }
  // The two Work resource kinds share one counter; the multiplexer has its own.
  auto& gate = block_actor();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(client->send(StoreCommandKind::import_media_resource, {}));
  EXPECT_EQ(client->send(StoreCommandKind::resource_request, {}).error(), RequestFailure::no_permit);
  EXPECT_TRUE(client->send(StoreCommandKind::work_store_call, {}));
  EXPECT_EQ(client->submit_agent_work(StoreCommandKind::agent_work_result, {}), SubmissionAnswer::sent);
  gate.release();
}

TEST_F(ActorTest, APendingSessionCommitsFourHundredMillisecondsAfterItsLatestChange) {
  client->queue_session_snapshot(core::BoundedSessionState{});
  // Served after the wake-up: the actor holds the snapshot, first changed now.
  ASSERT_TRUE(client->request<int>(StoreCommandKind::read_chat, [](StoreHub&) { return 0; }));
  hub->take_events();
  hub->with([](FakeHubState& s) { return s.session_failure = store_error_text("disk full"), 0; });
  ::testing::internal::CaptureStderr();
  clock.advance(400ms);
  ASSERT_TRUE(hub->await("session"));
  ASSERT_TRUE(clock.await_waiters(1));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "store: save failed: Invalid parameter name: disk full\n");
  hub->with([](FakeHubState& s) { return s.session_failure.reset(), 0; });
  hub->take_events();
  clock.advance(999ms);  // the first retry is 1 s later
  ASSERT_TRUE(clock.await_waiters(1));
  EXPECT_EQ(hub->with([](FakeHubState& s) { return s.sessions; }), 0u);
  clock.advance(1ms);
  ASSERT_TRUE(hub->await("session"));
  EXPECT_EQ(hub->with([](FakeHubState& s) { return s.sessions; }), 1u);
}

TEST_F(ActorTest, TheSessionBackupExpiresWhenItsCheckTimeComesAndAFailureIsLogged) {
  hub->with([&](FakeHubState& s) {
    s.backup_check = clock.now() + 5s;
    return s.backup_failure = store_error_text("expired session backup was not removed"), 0;
  });
  // A command lets the actor see the check time and wait for it.
  ASSERT_TRUE(client->request<int>(StoreCommandKind::list_chats, [](StoreHub&) { return 0; }));
  ASSERT_TRUE(clock.await_waiters(1));
  hub->take_events();
  ::testing::internal::CaptureStderr();
  clock.advance(5s);
  ASSERT_TRUE(hub->await("expire"));
  ASSERT_TRUE(clock.await_waiters(1));
  hub->with([](FakeHubState& s) { return s.backup_failure.reset(), 0; });
  clock.advance(30s);
  ASSERT_TRUE(hub->await("expire", 2));
  ASSERT_TRUE(client->request<int>(StoreCommandKind::list_chats, [](StoreHub&) { return 0; }));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "store: session backup expiration failed: Invalid parameter name: expired session backup was not "
            "removed\n");
  EXPECT_EQ(hub->take_events(), (Events{"expire", "expire"}));
}

// When every sender is gone the actor writes what is buffered once more, in this order, then closes the hub; the
// visits go only after a session commit that succeeded.
TEST_F(ActorTest, DroppingTheLastSenderWritesEverythingOnceMoreThenClosesTheHub) {
  struct Row {
    bool session_fails;
    Events events;
  };
  static const Row kRows[] = {
      {false, {"settings", "activity", "session", "visits", "close"}},
      {true, {"settings", "activity", "session", "close"}},
  };
  for (const auto& row : kRows) {
    auto fake = std::make_shared<FakeHubState>();
    if (row.session_fails) fake->session_failure = store_error_text("locked");
    auto started = start_storage_actor(std::make_unique<FakeStoreHub>(fake), clock);
    ASSERT_TRUE(started);
    Gate gate;
    {
      StoreClient doomed = std::move(*started);
      // Everything below fails once and waits out its backoff, so that only the end writes it.
      fake->with([](FakeHubState& s) {
        s.setting_outcomes["ui.theme"] = DeferredWrite::retry;
        s.visit_outcomes["https://example.com/"] = DeferredWrite::retry;
        return s.activity_script.assign({ActivityWrite::retry}), 0;
      });
      ::testing::internal::CaptureStderr();
      ASSERT_TRUE(doomed.write_application_setting("ui.theme", "dark"));
      doomed.record_history_visit(kProfile, "https://example.com/", "Example");
      doomed.queue_session_snapshot(core::BoundedSessionState{});
      ASSERT_TRUE(doomed.submit_activity_batch(time_batch()));
      ASSERT_TRUE(doomed.send(StoreCommandKind::list_chats, gate.hold()));
      ASSERT_TRUE(gate.await_entered());
      // Still queued when the client is gone: its permit goes back into the shared counter.
      ASSERT_TRUE(doomed.send(StoreCommandKind::work_store_call, {}));
      fake->with([](FakeHubState& s) {
        s.setting_outcomes.clear();
        s.visit_outcomes.clear();
        return 0;
      });
      fake->take_events();
    }
    gate.release();
    ASSERT_TRUE(fake->await("close"));
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_EQ(fake->take_events(), row.events);
    EXPECT_EQ(fake->with([](FakeHubState& s) { return s.settings.size(); }), 1u);
    EXPECT_EQ(fake->with([](FakeHubState& s) { return s.visits.size(); }), row.session_fails ? 0u : 1u);
    EXPECT_EQ(fake->with([](FakeHubState& s) { return s.activity_applied; }), 1u);
  }
}

TEST(StartStorageActor, ARegistryThatCannotBeLoadedIsReturnedAndTheHubClosed) {
  platform::ManualClock clock;
  auto fake = std::make_shared<FakeHubState>();
  fake->registry_failure = store_error_text("application-setting registry exceeds persistence limit");
  auto started = start_storage_actor(std::make_unique<FakeStoreHub>(fake), clock);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), *fake->registry_failure);
  EXPECT_TRUE(fake->with([](FakeHubState& s) { return s.closed; }));
}

TEST_F(ActorTest, TheActorRunsOnItsNamedThread) {
  auto names = client->request<std::pair<std::string, std::string>>(StoreCommandKind::list_chats, [](StoreHub&) {
    char system[16] = {};
    pthread_getname_np(pthread_self(), system, sizeof system);
    return std::pair{base::current_thread_name(), std::string(system)};
  });
  ASSERT_TRUE(names);
  EXPECT_EQ(names->first, "nomvel-store");
  EXPECT_EQ(names->second, "nomvel-store");
}

TEST(StartStorageActor, AThreadThatCannotStartGivesTheSystemsText) {
  EXPECT_TRUE(platform::holds_without_process_budget([] {
    platform::ManualClock clock;
    auto fake = std::make_shared<FakeHubState>();
    auto started = start_storage_actor(std::make_unique<FakeStoreHub>(fake), clock);
    const auto* message = started ? nullptr : started.error().get<store_error::Message>();
    return message && message->text == "cannot start the storage actor: Resource temporarily unavailable";
  }));
}

}  // namespace store_actor_test
}  // namespace nomvel::store::test_support
