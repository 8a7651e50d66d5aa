/*
 * Runs the shell's thread body on a real thread with recording ports and checks how it starts,
 * takes messages and ends. `ShellRig` hands the ports over through a channel, the body waits at
 * the start gate, and once released it feeds mailbox messages to `Dispatch` until a shutdown, a
 * stop mark or a closed mailbox ends the loop. Two clocks are at work: the tests bound their own
 * waiting by real time, while the shell's deadlines run on a manual clock that moves when a test
 * advances it. Settings on the ports have to be made before `start`, as the shell thread reads
 * them from then on.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "actor_support.hpp"
#include "nomvel/app/actor/handle.hpp"
#include "nomvel/app/actor/mailbox.hpp"
#include "nomvel/app/actor/store_reader.hpp"
#include "nomvel/app/ports/content_policy_service.hpp"
#include "nomvel/app/ports/desktop_host_port.hpp"
#include "nomvel/app/ports/engine_port.hpp"
#include "nomvel/app/ports/lifecycle_callback.hpp"
#include "nomvel/app/ports/shell_event_sink.hpp"
#include "nomvel/app/shell/content_policy.hpp"
#include "nomvel/app/shell/shell_thread.hpp"

namespace shell_thread_test {

using namespace nomvel::app;
using namespace nomvel::app::test_support;
using namespace std::chrono_literals;
namespace base = nomvel::base;
namespace platform = nomvel::platform;

// A real-time limit for the progress of another thread, so a shell that hangs fails a test after
// ten seconds instead of blocking it. It has nothing to do with the rig's manual clock.
std::chrono::steady_clock::time_point soon() { return std::chrono::steady_clock::now() + 10s; }

// Settings from a map; the storage actor's stop is confirmed at once, or never (the wait then runs to its deadline).
class StorePort final : public AppStorePort {
 public:
  explicit StorePort(platform::Clock& clock) : clock_(clock) {}
  std::optional<std::string> read_application_setting(std::string_view key) override {
    // The one setting with a value; the others read as absent. The text "125" has to arrive in the
    // shell's settings as the number 125.
    if (key == "zoom.default") return zoom;
    return std::nullopt;
  }
  bool stop_storage_actor(platform::Clock::time_point deadline) override {
    // Set before either outcome, so a test can see that the cleanup has come as far as the storage
    // stop.
    stopping = true;
    if (confirms) return true;
    // Nobody else knows this mutex and condition, and the predicate stays false, so nothing but
    // the deadline on the given clock can end the wait, and the stop then counts as unconfirmed.
    std::mutex mutex;
    std::condition_variable never;
    std::unique_lock lock(mutex);
    return clock_.wait_until(lock, never, deadline, [] { return false; });
  }
  // The storage's own answer to its termination, when the test gives one; else the stop above.
  std::uint8_t terminate_storage(platform::Clock::time_point deadline) override {
    // The qualified call runs the base class's version; an unqualified one would call this
    // override again without end.
    return termination ? *termination : AppStorePort::terminate_storage(deadline);
  }
  std::string zoom = "125";
  bool confirms = true;
  std::optional<std::uint8_t> termination;
  // Atomic because the shell thread sets it while the test thread polls it.
  std::atomic<bool> stopping{false};

 private:
  platform::Clock& clock_;
};

// Collects the outcomes the desktop is told. An empty list after the join means the shell ended in
// an orderly way or never began.
class Lifecycle final : public LifecycleCallback {
 public:
  void shell_ended(std::uint8_t outcome) override { calls.push_back(outcome); }
  std::vector<std::uint8_t> calls;  // read after the shell thread was joined
};

inline constexpr std::uint64_t kStopMarker = 99;
// A plain message so marked hands the shell what it then waits for: an envelope out at the observation port and an
// extension data request at the store reader.
inline constexpr std::uint64_t kHandOnMarker = 98;

// Records the extension answers; the engine's other calls keep their defaults.
class AnsweringEngine final : public EnginePort {
 public:
  std::uint8_t answer_extension_data(nomvel::core::ids::ProfileId, std::uint64_t reply_target,
                                     const ExtensionDataAnswer& answer) override {
    answers.emplace_back(reply_target, answer);
    return 0;
  }
  std::vector<std::pair<std::uint64_t, ExtensionDataAnswer>> answers;  // read after the shell thread was joined
};

// Counts what its requester is told, from any thread.
struct WorkAnswers {
  std::mutex mutex;
  std::vector<std::uint8_t> refusals;
  std::vector<std::uint8_t> taken() {
    // Returns a copy made under the lock, so the caller can compare it while refusals may still
    // arrive.
    std::lock_guard lock(mutex);
    return refusals;
  }
};
// Several requesters can share one `WorkAnswers`, so a test reads the total of refusals over all
// of them. Observations are ignored, as the tests here look for refusals alone.
class CountingRequester final : public WorkStoreRequester {
 public:
  explicit CountingRequester(std::shared_ptr<WorkAnswers> answers) : answers_(std::move(answers)) {}
  void refuse(std::uint8_t code) override {
    std::lock_guard lock(answers_->mutex);
    answers_->refusals.push_back(code);
  }
  void observed(nomvel::core::ids::ProfileId, const nomvel::core::work::store::WorkStoreRequest&,
                std::shared_ptr<const WorkObservation>) override {}

 private:
  std::shared_ptr<WorkAnswers> answers_;
};
// Each envelope gets a requester of its own that reports to the shared `answers`: two envelopes
// refused once each leave two entries.
std::shared_ptr<WorkStoreEnvelope> work_envelope(const std::shared_ptr<WorkAnswers>& answers) {
  namespace work = nomvel::core::work;
  WorkStorePayload payload{
      work::store::WorkStoreRequest(work::store::WorkModelOrigin::RunLoop,
                                    work::store::request::ReadWork{work::ids::WorkId::generate()}),
      std::nullopt, true, true, nullptr, std::make_unique<CountingRequester>(answers), nullptr};
  return std::make_shared<WorkStoreEnvelope>(WorkRequestSender::WorkRuntime, std::move(payload));
}

// A coordinator whose workers never leave.
struct StayingWorkers final : WorkerCoordinator {
  // Claims that there are workers to wait for and then reports at once that they did not leave,
  // without using up the deadline, so the cleanup can't be proven.
  bool tracks_other_workers() override { return true; }
  bool reset_and_wait(platform::Clock::time_point) override { return false; }
  void release() override {}
};

// Records what the shell hands it; a shutdown message stores outcome 0 and is acknowledged with it, a plain message
// marked 99 asks the loop to stop.
class Dispatch final : public ShellDispatch {
 public:
  void begin(ShellState& state) override {
    std::lock_guard lock(mutex);
    begun = true;
    // Copied at this moment to show that the start settings were read before the dispatch began.
    zoom_at_begin = state.settings.default_zoom;
    // Installed here because this is where the test's dispatch first gets the state; by default
    // the state keeps the coordinator it has.
    if (!workers_leave) state.shutdown.coordinator = std::make_shared<StayingWorkers>();
  }
  void handle_shell_message(ShellState& state, ShellMessage message) override {
    {
      // Held just for the list. The block ends before the message is acted on, so the reply is not
      // sent under the lock.
      std::lock_guard lock(mutex);
      handled.push_back(message.kind());
    }
    if (message.kind() == kPlain && message.word(112) == kStopMarker) state.stop_requested = true;
    if (message.kind() == kPlain && message.word(112) == kHandOnMarker) {
      // The test must have set `at_port` before the marked message is handled, as the pointer is
      // pushed as it stands.
      state.held_work_envelopes.envelopes.push_back(at_port);
      // The reply target 77 is what the test later looks for in the engine's recorded answer.
      state.extension_data.pending[1] = PendingExtensionRequest{nomvel::core::ids::ProfileId::generate(), 77};
    }
    if (message.kind() == kShellShutdown) {
      state.phase = 0;
      // Takes the reply sender from slot 24, where `push_shutdown` attached it. Both places have
      // to name the same slot and type.
      message.detach<base::ReplySender<std::uint8_t>>(24)->send(0);
    }
  }
  // The one cleanup step a test can make fail through this dispatch; the two below always report
  // success.
  bool stop_agent_contexts(ShellState&, platform::Clock::time_point) override { return agents; }
  bool stop_content_policy_compiler(ShellState&, platform::Clock::time_point) override { return true; }
  bool clean_up_native_engine(ShellState&, platform::Clock::time_point) override { return true; }

  std::vector<std::uint8_t> kinds() {
    // The test thread polls this while the shell thread appends, hence the lock and the returned
    // copy.
    std::lock_guard lock(mutex);
    return handled;
  }
  bool agents = true;
  bool workers_leave = true;
  std::shared_ptr<WorkStoreEnvelope> at_port;  // held by the test as the observation port would
  std::mutex mutex;
  bool begun = false;
  std::uint16_t zoom_at_begin = 0;
  std::vector<std::uint8_t> handled;
};

// Everything one shell thread needs, kept apart from the test fixture so that a test can also
// build several rigs in a loop.
struct ShellRig {
  ShellRig() {
    store = std::make_shared<StorePort>(clock);
    lifecycle = std::make_shared<Lifecycle>();
  }
  ~ShellRig() {
    // Catches a test that left early on a failed assertion: the thread is joined before the
    // members it uses go away. After a successful `joined()` there is nothing left to join.
    if (thread.joinable()) {
      EXPECT_TRUE(thread.join_until(soon()));
    }
  }

  void start(bool hand_over = true) {
    // Room for one value, so the ports can be put in before the thread that receives them exists.
    // Without the hand-over the sender goes away unused when `start` returns, and the receiver
    // finds the channel closed.
    auto [sender, receiver] = base::make_channel<CompositionPorts>(1, clock);
    if (hand_over) {
      // The ports are copied from the members now, so a test that wants another policy or store
      // has to replace the member before `start`.
      ASSERT_TRUE(sender.try_send(CompositionPorts(engine, store, policy, lifecycle,
                                                   std::make_shared<DesktopHostPort>(),
                                                   std::make_shared<ShellEventSink>())));
    }
    auto body = make_shell_thread_body(dispatch);
    // The thread gets its own shared pointers to the mailbox, lanes and gate. The lambda is
    // mutable because the receiver is moved out of its capture.
    thread = *base::Thread::start("nomvel-shell", [body = std::move(body), receiver = std::move(receiver),
                                                   shared = shared, lanes = lanes, gate = gate]() mutable {
      body(std::move(receiver), shared, lanes, gate);
    });
  }
  std::uint8_t gate_state() { return gate->state.recover([](std::uint8_t& s, bool) { return s; }); }
  // Polls every millisecond of real time. The state must still hold when it is looked at, so this
  // suits states the shell rests in, as 1 while it waits and 3 while it runs.
  bool await_gate(std::uint8_t state) {
    for (auto deadline = soon(); std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(1ms)) {
      if (gate_state() == state) return true;
    }
    return false;
  }
  std::vector<std::uint8_t> await_handled(std::size_t count) {
    for (auto deadline = soon(); std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(1ms)) {
      // Stops early once enough messages were handled. At the limit it returns what there is, so
      // the caller's comparison fails and shows the actual list.
      if (dispatch->kinds().size() >= count) break;
    }
    return dispatch->kinds();
  }
  base::ReplyReceiver<std::uint8_t> push_shutdown() {
    auto [sender, receiver] = base::make_reply<std::uint8_t>(clock);
    ShellMessage m(kShellShutdown);
    m.attach(24, std::move(sender));
    EXPECT_EQ(push(*shared, std::move(m)), PushOutcome::Accepted);
    // The caller keeps the receiving end and can tell an acknowledgement from a reply that was
    // dropped.
    return std::move(receiver);
  }
  Request push_request() {
    Request r = request(kKeyedRequest, clock);
    // Moves the message alone out of the request; its reply end stays in `r`, for the test to see
    // whether it was closed.
    EXPECT_EQ(push(*shared, std::move(r.message)), PushOutcome::Accepted);
    return r;
  }
  bool joined() { return thread.join_until(soon()).has_value(); }

  platform::ManualClock clock;
  std::shared_ptr<ShellSharedState> shared = std::make_shared<ShellSharedState>(clock);
  std::shared_ptr<StoreReaderQueue> lanes = std::make_shared<StoreReaderQueue>(clock);
  std::shared_ptr<ShellStartGate> gate = std::make_shared<ShellStartGate>(clock);
  std::shared_ptr<Dispatch> dispatch = std::make_shared<Dispatch>();
  std::shared_ptr<StorePort> store;
  std::shared_ptr<Lifecycle> lifecycle;
  std::shared_ptr<AnsweringEngine> engine = std::make_shared<AnsweringEngine>();
  std::shared_ptr<ContentPolicyService> policy = std::make_shared<ContentPolicyService>();
  // Declared last and so destroyed first, while the clock, mailbox and ports are still there.
  base::Thread thread;
};

struct ShellThread : ::testing::Test, ShellRig {};

TEST_F(ShellThread, WaitsAtTheGateThenRunsUntilAnOrderlyShutdown) {
  testing::internal::CaptureStderr();
  start();
  ASSERT_TRUE(await_gate(1));  // built, waiting
  // The gate holds back the beginning too, not just the messages.
  EXPECT_FALSE(dispatch->begun);
  ASSERT_TRUE(release_shell_start_gate(*gate));
  ASSERT_TRUE(await_gate(3));
  EXPECT_EQ(push(*shared, message(kPlain)), PushOutcome::Accepted);
  EXPECT_EQ(await_handled(1), std::vector<std::uint8_t>{kPlain});

  auto acknowledgement = push_shutdown();
  ASSERT_TRUE(joined());
  // A deadline in the past means no waiting: the thread is joined, so the acknowledgement must
  // already be there.
  EXPECT_EQ(acknowledgement.recv_until(platform::Clock::time_point::min()), 0);
  EXPECT_EQ(dispatch->kinds(), (std::vector<std::uint8_t>{kPlain, kShellShutdown}));
  EXPECT_TRUE(dispatch->begun);
  EXPECT_EQ(dispatch->zoom_at_begin, 125);  // the start settings were read
  // An orderly shutdown is answered through its reply, so the lifecycle callback stays silent.
  EXPECT_TRUE(lifecycle->calls.empty());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // After the end both ways in are closed: the mailbox refuses a push and the store lanes refuse a
  // job.
  EXPECT_EQ(push(*shared, message(kUrgent)), PushOutcome::Closed);
  EXPECT_FALSE(queue_store_read_job(*lanes, StoreReadKind::search, [](AppStorePort&) { return StoreReadOutput{}; }));
}

// Keeps the status listener the shell registers, for the test to call as the service would.
class ListenedPolicy final : public ContentPolicyService {
 public:
  void listen_content_policy_status(std::function<void()> given) override {
    // The shell thread registers the listener while the test thread polls for it.
    std::lock_guard lock(mutex);
    notice = std::move(given);
  }
  std::function<void()> listener() {
    std::lock_guard lock(mutex);
    return notice;
  }

 private:
  std::mutex mutex;
  std::function<void()> notice;
};

// The shell registers a listener once it runs; each status change the service reports is one message of kind 160,
// and once the shell has ended a report is dropped.
TEST_F(ShellThread, TheContentPolicyServicesStatusChangesReachTheShellAsTheirOwnMessage) {
  // Two pointers to one service: `policy` is what `start` hands to the shell, `listened` keeps
  // access to the recorded listener.
  auto listened = std::make_shared<ListenedPolicy>();
  policy = listened;
  start();
  ASSERT_TRUE(release_shell_start_gate(*gate));
  ASSERT_TRUE(await_gate(3));
  std::function<void()> notice;
  // Gate state 3 does not yet prove that the listener is registered, so the test waits for it
  // separately.
  for (auto deadline = soon(); !notice && std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(1ms)) {
    notice = listened->listener();
  }
  ASSERT_TRUE(notice);
  notice();
  EXPECT_EQ(await_handled(1), std::vector<std::uint8_t>{kPolicySupplyChangedKind});
  auto acknowledgement = push_shutdown();
  ASSERT_TRUE(joined());
  EXPECT_EQ(acknowledgement.recv_until(platform::Clock::time_point::min()), 0);
  EXPECT_EQ(dispatch->kinds(), (std::vector<std::uint8_t>{kPolicySupplyChangedKind, kShellShutdown}));
  notice();
  EXPECT_EQ(recv_shell_message(*shared).kind(), 167);  // the closed mailbox took nothing
}

TEST_F(ShellThread, ARequestQueuedBehindTheMessageThatEndedTheLoopIsRefused) {
  // Both messages are queued before the thread starts, so their order is certain: the stop mark is
  // handled first and the request is still waiting when the loop ends.
  EXPECT_EQ(push(*shared, message(kPlain, kStopMarker)), PushOutcome::Accepted);
  Request behind = push_request();
  start();
  ASSERT_TRUE(release_shell_start_gate(*gate));
  ASSERT_TRUE(joined());
  EXPECT_TRUE(reply_closed(behind.reply));
  // The request never reached the dispatch; its reply was closed without an answer.
  EXPECT_EQ(dispatch->kinds(), std::vector<std::uint8_t>{kPlain});
  EXPECT_EQ(lifecycle->calls, std::vector<std::uint8_t>{1});  // no orderly shutdown: the desktop is told
}

// Every requester is answered once when the shell ends: a Work store envelope still queued, one still out at the
// observation port, and an extension data request still waiting for the store reader.
TEST_F(ShellThread, WhatWaitsForTheShellIsAnsweredWhenItEnds) {
  const auto answers = std::make_shared<WorkAnswers>();
  dispatch->at_port = work_envelope(answers);
  const auto queued = work_envelope(answers);
  // The order matters: the first message puts one envelope and one data request into the shell's
  // state, the second ends the loop, and the Work command behind it is never handled.
  EXPECT_EQ(push(*shared, message(kPlain, kHandOnMarker)), PushOutcome::Accepted);
  EXPECT_EQ(push(*shared, message(kPlain, kStopMarker)), PushOutcome::Accepted);
  ShellMessage work(kShellWorkCommand);
  work.attach(8, std::shared_ptr<PreparedWorkCommand>(queued));
  EXPECT_EQ(push(*shared, std::move(work)), PushOutcome::Accepted);
  start();
  ASSERT_TRUE(release_shell_start_gate(*gate));
  ASSERT_TRUE(joined());
  // One refusal with code 5 for each of the two envelopes, the queued one and the one out at the
  // port.
  EXPECT_EQ(answers->taken(), (std::vector<std::uint8_t>{5, 5}));
  ASSERT_EQ(engine->answers.size(), 1u);
  EXPECT_EQ(engine->answers[0].first, 77u);
  EXPECT_EQ(engine->answers[0].second, ExtensionDataAnswer(extension_answer::Refused{}));
  // The port sends its envelope back to a shell that is gone: nobody is answered twice.
  submit_work_store_request(ShellActorHandle::owner(shared, std::make_shared<AppWorkerSet>(clock), gate),
                            dispatch->at_port);
  EXPECT_EQ(answers->taken().size(), 2u);
}

TEST_F(ShellThread, AnAbortedStartRefusesRequestsButHandlesAQueuedShutdown) {
  Request first = push_request();
  auto acknowledgement = push_shutdown();
  start();
  ASSERT_TRUE(await_gate(1));
  // Stops the gate instead of releasing it, so the body never begins. Of the two messages queued
  // before, the shutdown is still handled and acknowledged, while the request is refused.
  stop_shell_start_gate(*gate);
  ASSERT_TRUE(joined());
  EXPECT_TRUE(reply_closed(first.reply));
  EXPECT_EQ(acknowledgement.recv_until(platform::Clock::time_point::min()), 0);
  EXPECT_EQ(dispatch->kinds(), std::vector<std::uint8_t>{kShellShutdown});
  EXPECT_FALSE(dispatch->begun);
  // The shutdown was acknowledged, so there is nothing left to tell the desktop.
  EXPECT_TRUE(lifecycle->calls.empty());
}

TEST_F(ShellThread, WithoutTheHandOverNothingIsBuilt) {
  Request waiting = push_request();
  start(/*hand_over=*/false);
  ASSERT_TRUE(joined());
  EXPECT_TRUE(reply_closed(waiting.reply));
  // The gate never left its first state, as the body ended before it built anything. The waiting
  // request is refused all the same, and mailbox and lanes are closed.
  EXPECT_EQ(gate_state(), 0);
  EXPECT_TRUE(dispatch->kinds().empty());
  EXPECT_EQ(push(*shared, message(kPlain)), PushOutcome::Closed);
  EXPECT_FALSE(queue_store_read_job(*lanes, StoreReadKind::search, [](AppStorePort&) { return StoreReadOutput{}; }));
}

TEST_F(ShellThread, AClosedMailboxWithoutShutdownTellsTheDesktopAndCleansUp) {
  const struct {
    const char* name;
    bool storage_confirms;
    bool agents_stop;
    std::string lines;
    // Rows that leave out the last two fields use the store's default termination and workers that
    // leave.
    std::optional<std::uint8_t> termination = std::nullopt;
    bool workers_leave = true;
  } cases[] = {
      {"all proven", true, true, ""},
      {"agents not stopped", true, false, std::string(kCleanupNotProven) + "\n"},
      {"teardown refused", true, true, std::string(kStorageCleanupNotProven) + "\n" + kCleanupNotProven + "\n",
       kStorageTerminationRefused},
      {"workers stay", true, true, std::string(kCleanupNotProven) + "\n", std::nullopt, false},
  };
  for (const auto& c : cases) {
    // A rig of its own for each case, since a thread and its mailbox serve one run. The fixture's
    // own rig stays unstarted.
    ShellRig fresh;
    fresh.store->confirms = c.storage_confirms;
    fresh.store->termination = c.termination;
    fresh.dispatch->agents = c.agents_stop;
    fresh.dispatch->workers_leave = c.workers_leave;
    testing::internal::CaptureStderr();
    fresh.start();
    ASSERT_TRUE(release_shell_start_gate(*fresh.gate));
    ASSERT_TRUE(fresh.await_gate(3));
    // With one owner registered and released the count falls back to zero, which closes the
    // mailbox without any shutdown message.
    ASSERT_TRUE(register_shell_owner(*fresh.shared));
    ASSERT_TRUE(release_shell_owner(*fresh.shared));  // the last owner closes the mailbox
    ASSERT_TRUE(fresh.joined());
    // A refused storage teardown prints two lines, its own first and then the general one; the
    // other failures print just the general line.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.lines) << c.name;
    EXPECT_EQ(fresh.lifecycle->calls, std::vector<std::uint8_t>{1}) << c.name;
  }
}

TEST_F(ShellThread, AStorageStopNeverConfirmedIsReportedAfterTheCommonDeadline) {
  store->confirms = false;
  testing::internal::CaptureStderr();
  start();
  ASSERT_TRUE(release_shell_start_gate(*gate));
  ASSERT_TRUE(await_gate(3));
  ASSERT_TRUE(register_shell_owner(*shared));
  ASSERT_TRUE(release_shell_owner(*shared));
  // The cleanup reached the storage stop, which now waits for its deadline.
  for (auto deadline = soon(); !store->stopping && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(1ms);
  }
  // Waits until the storage stop is really waiting on the manual clock; time advanced earlier
  // could pass before the wait had begun.
  ASSERT_TRUE(clock.await_waiters(1));
  // The common deadline is 24 seconds after the cleanup began. One millisecond short of it the
  // thread must still be waiting, and the last millisecond below lets it end.
  clock.advance(24s - 1ms);
  EXPECT_FALSE(thread.ended());
  clock.advance(1ms);
  ASSERT_TRUE(joined());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            std::string(kStorageCleanupNotProven) + "\n" + kCleanupNotProven + "\n");
  // The desktop is told even though the storage stop ran out of time.
  EXPECT_EQ(lifecycle->calls, std::vector<std::uint8_t>{1});
}

}  // namespace shell_thread_test
