/*
 * Starts the app's three worker threads for real, but with a scripted shell body, a clock moved by
 * hand and six ports that count their releases, then checks start order, rollback and shutdown.
 * Control runs from the fixture's start through start_app_workers to the script, which reports
 * message kinds back over a channel, so a test can wait for the shell without sleeping. The port
 * log and the clock are shared by the test and the workers, and must outlive the worker bodies.
 * The Shutdown tests mostly skip the real workers and put messages and threads straight into the
 * mailbox and the join slots.
 */
#include "nomvel/app/actor/workers.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "actor_support.hpp"
#include "handle_support.hpp"
#include "nomvel/app/actor/requests.hpp"
#include "nomvel/app/actor/shared_state.hpp"
#include "nomvel/app/actor/store_reader.hpp"
#include "nomvel/app/ports/app_store_port.hpp"
#include "nomvel/app/ports/content_policy_service.hpp"
#include "nomvel/app/ports/desktop_host_port.hpp"
#include "nomvel/app/ports/engine_port.hpp"
#include "nomvel/app/ports/lifecycle_callback.hpp"
#include "nomvel/app/ports/shell_event_sink.hpp"

namespace nomvel::app {
namespace workers_test {

using namespace test_support;
using time_point = platform::Clock::time_point;

// ---- counting ports ----

struct PortLog {
  // Slot i counts the port that counting_ports built with index i. The counters are atomic because
  // a release may run on a worker thread while the test reads.
  std::array<std::atomic<int>, 6> releases{};
  // With -1 no index matches, so no release throws.
  int throwing = -1;  // the port whose release throws
};

template <class Port>
class CountingPort final : public Port {
 public:
  CountingPort(PortLog& log, int index) : log_(log), index_(index) {}
  void release() override {
    // Counted before the throw, so a port whose release fails still shows up as released once.
    ++log_.releases[index_];
    if (log_.throwing == index_) throw std::runtime_error("port failed");
  }

 private:
  // A reference, so the log must outlive the last owner of the port. The fixture waits for its
  // worker bodies before the log goes.
  PortLog& log_;
  int index_;
};

// The indexes follow the argument order, 0 for the engine to 5 for the event sink. A test that
// sets `throwing` relies on them: 3 is the lifecycle callback.
CompositionPorts counting_ports(PortLog& log) {
  return CompositionPorts(
      std::make_shared<CountingPort<EnginePort>>(log, 0), std::make_shared<CountingPort<AppStorePort>>(log, 1),
      std::make_shared<CountingPort<ContentPolicyService>>(log, 2),
      std::make_shared<CountingPort<LifecycleCallback>>(log, 3),
      std::make_shared<CountingPort<DesktopHostPort>>(log, 4), std::make_shared<CountingPort<ShellEventSink>>(log, 5));
}

// Copies the atomics into plain ints, so that a test can compare all six counts at once and gtest
// can print them.
std::vector<int> releases(const PortLog& log) {
  std::vector<int> counts;
  for (const auto& n : log.releases) counts.push_back(n.load());
  return counts;
}

// One entry for each port index. A 2 would mean a double release, a 0 a port that rollback forgot.
const std::vector<int> kEachOnce = {1, 1, 1, 1, 1, 1};
const std::vector<int> kNone = {0, 0, 0, 0, 0, 0};

std::string os_thread_name() {
  // Sixteen bytes hold the longest name Linux keeps for a thread, 15 characters and the
  // terminating zero.
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// ---- the test shell ----

// The test shell: it takes the ports or ends when the hand-over closes, reports each message it takes, serves its
// mailbox until the mailbox ends, and answers the shutdown message with `outcome` after closing its mailbox and the
// store reader's queue. With `hold` set it stays (after its answer, or without ports) until the test lets it go.
struct ShellScript {
  // The shell reports with try_send and ignores the result, so a test that leaves 64 kinds unread
  // would lose the later ones.
  explicit ShellScript(platform::Clock& clock)
      : seen(base::make_channel<std::uint8_t>(64, clock)),
        held(base::make_reply<bool>(clock)),
        gone(base::make_reply<bool>(clock)) {}

  // The shutdown answer on the normal path. Tests tell it from the 0 and 2 that come from
  // elsewhere.
  std::uint8_t outcome = 1;
  bool take_ports = true;
  bool hold = false;

  // Guards the fields below that the shell thread fills in and the test reads: ports, queue, both
  // names and hand_over_closed.
  std::mutex mutex;
  std::optional<CompositionPorts> ports;
  std::shared_ptr<StoreReaderQueue> queue;
  std::string name;
  std::string os_name;
  bool hand_over_closed = false;

  base::ChannelEnds<std::uint8_t> seen;  // every message kind the shell takes, in order
  base::ReplyEnds<bool> held;            // the test sends to let a held shell end
  base::ReplyEnds<bool> gone;            // the shell sends as its last act

  // Blocks until the shell has taken a message. A 0 stands for a channel that ended without
  // another kind.
  std::uint8_t next_seen() { return seen.receiver.recv().value_or(0); }
  void let_go() { held.sender.send(true); }
  // Waits until the shell body has returned.
  bool ended() { return gone.receiver.recv_until(time_point::max()).has_value(); }

  // The body keeps a plain pointer to the script, so a test must see the shell joined or ended()
  // before the script leaves scope.
  ShellThreadBody body() {
    return [this](ShellHandOff hand_over, std::shared_ptr<ShellSharedState> shared,
                  std::shared_ptr<StoreReaderQueue> reader_queue, std::shared_ptr<ShellStartGate>) {
      {
        // Recorded before the hand-over is read, so the names and the queue are there even for a
        // shell that never gets ports.
        std::lock_guard lock(mutex);
        name = base::current_thread_name();
        os_name = os_thread_name();
        queue = reader_queue;
      }
      // The hand-over is moved into run and is gone once run returns. So when ended() answers, the
      // receiving side no longer exists, which the test of a shell that leaves early depends on.
      run(std::move(hand_over), *shared, *reader_queue);
      gone.sender.send(true);
    };
  }

 private:
  void run(ShellHandOff hand_over, ShellSharedState& shared, StoreReaderQueue& reader_queue) {
    if (!take_ports) return;  // the hand-over is dropped unread
    // Comes back empty when the sending side is dropped without ports, as in a rollback.
    auto taken = hand_over.recv();
    if (!taken) {
      {
        std::lock_guard lock(mutex);
        hand_over_closed = true;
      }
      // Waits with no reachable deadline, so moving the manual clock cannot free the shell; only
      // let_go does.
      if (hold) (void)held.receiver.recv_until(time_point::max());
      return;
    }
    {
      std::lock_guard lock(mutex);
      // The script now owns the ports and keeps them after the shell thread has ended, so a normal
      // shutdown shows no releases.
      ports = std::move(*taken);
    }
    // Each kind is reported before it is acted on, so the test also sees the one that ends the
    // loop. Kinds other than the two checked below are only reported and then dropped.
    for (;;) {
      ShellMessage m = recv_shell_message(shared);
      (void)seen.sender.try_send(m.kind());
      if (m.kind() == kShellNoMoreMessages) break;
      if (m.kind() != kShellShutdown) continue;
      // Taken out of the message first, because the answer is sent only after the mailbox and the
      // reader's queue are closed.
      auto acknowledgement = m.detach<base::ReplySender<std::uint8_t>>(24);
      for (ShellMessage& left : close_shell_mailbox(shared)) fail_shell_request(std::move(left), 2);
      close_store_reader_queue(reader_queue);
      // By the time the requester reads this answer, the store reader's queue is closed, so that
      // worker can finish and be joined.
      acknowledgement->send(outcome);
      // Held here, the shell has answered but its thread cannot be joined, which is how a test
      // gets a good answer with a missed join.
      if (hold) (void)held.receiver.recv_until(time_point::max());
      return;
    }
    // Reached only when the mailbox ran out of messages. Nobody asked for a shutdown on this path,
    // so no answer is sent and `hold` has no effect.
    close_store_reader_queue(reader_queue);
  }
};

// ---- the fixture ----

// Counts the worker bodies that are still running. A test whose rollback stays unproven leaves its workers running
// past its last check, and they still use the fixture's clock and port log: the fixture waits for every body, its
// captures released, before those go.
struct RunningBodies {
  std::mutex mutex;
  std::condition_variable cv;
  int running = 0;

  // Counts the body before its thread exists. Counting inside the body would let await_all see 0
  // while a new thread had not yet run its first line.
  base::Thread::Body track(base::Thread::Body body) {
    {
      std::lock_guard lock(mutex);
      ++running;
    }
    return [this, inner = std::move(body)]() mutable {
      inner();
      // Destroys the captures before the count drops. In the other order await_all could return
      // while a captured object still used the log or the clock.
      inner = nullptr;
      std::lock_guard lock(mutex);
      --running;
      // Notifies with the lock held, so the waiter cannot return and destroy the condition
      // variable during this call.
      cv.notify_all();
    };
  }
  // Undoes track for a body whose thread never started and so will never count itself down.
  void forget_one() {
    std::lock_guard lock(mutex);
    --running;
  }
  void await_all() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return running == 0; });
  }
};

class Workers : public ::testing::Test {
 protected:
  // Runs after the test's locals are gone but before the fixture's members are. A held shell must
  // have been let go by then, or this waits forever.
  void TearDown() override { bodies.await_all(); }

  // Starts the workers with the test shell, recording each thread start; `refuse` is not started.
  std::expected<ShellActorHandle, SpawnFailure> start(ShellScript& script, std::string refuse = "") {
    AppWorkerRuntime runtime;
    runtime.clock = &clock;
    runtime.shell = script.body();
    runtime.start_thread = [this, refuse, &script](std::string name, base::Thread::Body body, platform::Clock& c)
        -> std::expected<base::Thread, base::ThreadStartError> {
      // Recorded before the refusal, so a refused worker still appears in `started`, as the
      // timer's rollback test expects.
      started.push_back(name);
      // Returns before the body is tracked, so a refused start leaves the running count untouched.
      if (name == refuse) return std::unexpected(base::ThreadStartError{EAGAIN, "Resource temporarily unavailable"});
      auto thread = base::Thread::start(name, bodies.track(std::move(body)), c);
      if (!thread) bodies.forget_one();
      // A shell that will not take its ports has ended before the hand-over is tried.
      if (name == "nomvel-shell" && !script.take_ports) {
        EXPECT_TRUE(script.ended());
      }
      return thread;
    };
    return start_app_workers(counting_ports(log), std::move(runtime));
  }

  // Runs `f` on a thread named "desktop", whose waits the clock records.
  base::Thread desktop(base::Thread::Body f) { return *base::Thread::start("desktop", std::move(f), clock); }

  // Declared before the watched clock, which refers to it, and so destroyed after it.
  platform::ManualClock manual;
  WatchedClock clock{manual, "desktop"};
  PortLog log;
  std::vector<std::string> started;
  RunningBodies bodies;
};

TEST_F(Workers, StartRunsTheThreeWorkersInOrderAndHandsTheShellItsSixPorts) {
  ShellScript shell(clock);
  auto handle = start(shell);
  ASSERT_TRUE(handle.has_value());
  EXPECT_EQ(started, (std::vector<std::string>{"nomvel-store-reader", "nomvel-shell", "nomvel-timer"}));
  EXPECT_TRUE(handle->registered());
  EXPECT_FALSE(handle->window().has_value());

  ASSERT_TRUE(try_send_to_shell_actor(*handle, ShellMessage(kPlain)));
  // The shell stores its ports and queue before it reports any kind, so this wait also makes both
  // ready for the steps below.
  EXPECT_EQ(shell.next_seen(), kPlain);

  // The store reader runs a read job against its own reference to the store port and posts the result to the shell.
  std::string reader_name;
  std::string reader_os_name;
  AppStorePort* reader_port = nullptr;
  // The job writes the test's locals on the reader thread. They are read only after kind 162 has
  // come back through the shell, so the writes are finished by then.
  ASSERT_TRUE(queue_store_read_job(*shell.queue, StoreReadKind::history, [&](AppStorePort& port) -> std::optional<ShellMessage> {
    reader_name = base::current_thread_name();
    reader_os_name = os_thread_name();
    reader_port = &port;
    return ShellMessage(162);
  }));
  EXPECT_EQ(shell.next_seen(), 162);
  EXPECT_EQ(reader_name, "nomvel-store-reader");
  EXPECT_EQ(reader_os_name, "nomvel-store-re");  // the system keeps 15 bytes

  {
    std::lock_guard lock(shell.mutex);
    ASSERT_TRUE(shell.ports.has_value());
    EXPECT_EQ(reader_port, shell.ports->store.get());
    EXPECT_NE(shell.ports->engine, nullptr);
    EXPECT_NE(shell.ports->events, nullptr);
    EXPECT_EQ(shell.name, "nomvel-shell");
    EXPECT_EQ(shell.os_name, "nomvel-shell");
  }

  EXPECT_EQ(await_shell_shutdown(request_shell_shutdown(*handle)), std::uint8_t{1});
  EXPECT_EQ(shell.next_seen(), kShellShutdown);
  EXPECT_EQ(releases(log), kNone);  // the shell owns the ports now
  // With no time left this succeeds only if the slots are already empty, so it shows that the
  // shutdown itself did the joins.
  EXPECT_TRUE(join_app_workers_by(*handle->workers(), manual.now()));  // all three were joined
}

TEST_F(Workers, ATimerThatCannotStartRollsBackTheShellAndTheStoreReader) {
  ShellScript shell(clock);
  ::testing::internal::CaptureStderr();
  // The timer is last to start, so the store reader and the shell are already running and both
  // have to be taken down again.
  auto result = start(shell, "nomvel-timer");
  const std::string logged = ::testing::internal::GetCapturedStderr();

  ASSERT_FALSE(result.has_value());
  const SpawnFailure& failure = result.error();
  EXPECT_EQ(failure.error.variant, AppWorkerStartError::Variant::Timer);
  EXPECT_EQ(failure.error.code, EAGAIN);
  EXPECT_EQ(failure.error.display(), "could not start shell timer: Resource temporarily unavailable");
  EXPECT_TRUE(failure.worker_cleanup_proven);
  EXPECT_EQ(debug_text(failure),
            "SpawnFailure { error: Timer(11, \"Resource temporarily unavailable\"), worker_cleanup_proven: true }");
  EXPECT_EQ(logged, "");
  EXPECT_EQ(started, (std::vector<std::string>{"nomvel-store-reader", "nomvel-shell", "nomvel-timer"}));
  // Nothing advances the manual clock, so a rollback that had to wait out its deadline would hang
  // here, not pass late.
  EXPECT_EQ(manual.now(), time_point{});  // joined without the clock moving: well within the second
  std::lock_guard lock(shell.mutex);
  EXPECT_TRUE(shell.hand_over_closed);
  EXPECT_FALSE(shell.ports.has_value());
  EXPECT_EQ(releases(log), kEachOnce);
}

struct RefusedStart {
  const char* thread;
  AppWorkerStartError::Variant variant;
  const char* display;
};
const RefusedStart kRefusedStarts[] = {
    {"nomvel-store-reader", AppWorkerStartError::Variant::StoreReader,
     "could not start shell storage reader: Resource temporarily unavailable"},
    {"nomvel-shell", AppWorkerStartError::Variant::Shell,
     "could not start shell actor: Resource temporarily unavailable"},
};

TEST_F(Workers, EachWorkerThatCannotStartIsNamedInTheFailure) {
  for (const RefusedStart& c : kRefusedStarts) {
    SCOPED_TRACE(c.thread);
    ShellScript shell(clock);
    // The log belongs to the fixture and outlives one round; without the reset the second case
    // would count 2 for each port.
    for (auto& n : log.releases) n = 0;
    auto result = start(shell, c.thread);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().error.variant, c.variant);
    EXPECT_EQ(result.error().error.display(), c.display);
    EXPECT_TRUE(result.error().worker_cleanup_proven);
    EXPECT_EQ(releases(log), kEachOnce);
  }
}

TEST_F(Workers, AWorkerThatNeverEndsLeavesTheRollbackUnproven) {
  ShellScript shell(clock);
  shell.hold = true;  // sees its hand-over closed, and stays
  std::optional<std::expected<ShellActorHandle, SpawnFailure>> result;
  std::string logged;
  // The start runs on its own thread because its rollback blocks until the clock moves, and this
  // thread has to move it.
  base::Thread setup = desktop([&] {
    ::testing::internal::CaptureStderr();
    result.emplace(start(shell, "nomvel-timer"));
    logged = ::testing::internal::GetCapturedStderr();
  });
  const time_point deadline = manual.now() + std::chrono::seconds(1);
  // The clock may move only once the wait is in place. Moved earlier, the rollback could take its
  // one second from the later time and never reach its deadline.
  ASSERT_TRUE(clock.await_waits(deadline, 1));  // the rollback waits for the shell
  manual.advance(std::chrono::seconds(1));
  ASSERT_TRUE(setup.join_until(time_point::max()).has_value());

  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().error.variant, AppWorkerStartError::Variant::Timer);
  EXPECT_FALSE(result->error().worker_cleanup_proven);
  EXPECT_EQ(logged, "startup: app helper-worker cleanup was not proven after construction failed\n");
  // The ports are released although the shell still runs, since it never received them.
  EXPECT_EQ(releases(log), kEachOnce);
  shell.let_go();
  EXPECT_TRUE(shell.ended());
}

TEST_F(Workers, AShellGoneBeforeTheHandOverGetsEveryPortReleasedOnceEvenWhenOneThrows) {
  ShellScript shell(clock);
  shell.take_ports = false;
  log.throwing = 3;  // the lifecycle callback
  ::testing::internal::CaptureStderr();
  auto result = start(shell);
  const std::string logged = ::testing::internal::GetCapturedStderr();

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().error.variant, AppWorkerStartError::Variant::HandOff);
  EXPECT_EQ(result.error().error.code, EPIPE);
  EXPECT_EQ(result.error().error.display(),
            "could not hand the shell to its actor: shell actor exited before accepting its unique owner");
  EXPECT_TRUE(result.error().worker_cleanup_proven);
  // Port 3 throws from its release, yet ports 4 and 5 are still released and port 3 is not tried
  // twice.
  EXPECT_EQ(releases(log), kEachOnce);
  EXPECT_EQ(logged, "startup: a composition port panicked while its handoff was rolled back\n");
}

// ---- shutdown ----

class Shutdown : public ::testing::Test, protected ShellFixture {};

struct DeadlineCase {
  std::chrono::seconds given;
  std::chrono::seconds effective;
};
// With the clock at 100 s, a request for 160 s is cut to 124 s, while one for 105 s is kept.
const DeadlineCase kDeadlines[] = {{std::chrono::seconds(60), std::chrono::seconds(24)},
                                   {std::chrono::seconds(24), std::chrono::seconds(24)},
                                   {std::chrono::seconds(5), std::chrono::seconds(5)}};

TEST_F(Shutdown, TheDeadlineIsTheGivenOneButAtMost24SecondsAwayAndTheGateStops) {
  clock.advance(std::chrono::seconds(100));
  for (const DeadlineCase& c : kDeadlines) {
    SCOPED_TRACE(c.given.count());
    // Each case needs its own fixture, because a shutdown stops the gate for good measure of the
    // next check and leaves state behind.
    ShellFixture fresh;
    fresh.clock.advance(std::chrono::seconds(100));
    const time_point now = fresh.clock.now();
    const ShutdownTicket ticket = request_shell_shutdown_by(fresh.owner, now + c.given);
    EXPECT_EQ(ticket.deadline, now + c.effective);
    EXPECT_EQ(ticket.workers, fresh.workers);
    EXPECT_EQ(fresh.gate_state(), kShellGateStopped);
    const ShellMessage queued = recv_shell_message(*fresh.state);
    EXPECT_EQ(queued.kind(), kShellShutdown);
    // The shell is told the shortened deadline, the same one the ticket holds, not the one the
    // caller gave.
    EXPECT_EQ(queued.instant(8, 16), now + c.effective);
  }
  EXPECT_EQ(request_shell_shutdown(owner).deadline, clock.now() + std::chrono::seconds(24));
}

TEST_F(Shutdown, AFullOrDrainingMailboxAcknowledges0AndNothingIsJoined) {
  auto held = base::make_reply<bool>(clock);
  // Puts a thread that cannot end yet into the shell's slot, so that an attempted join would be
  // noticeable.
  workers->joins.recover([&](std::array<base::Thread, 3>& slots, bool) {
    slots[0] = *base::Thread::start("held", [&] { (void)held.receiver.recv_until(time_point::max()); }, clock);
  });
  // Filled to the shutdown limit, the mailbox has no room even for the shutdown message.
  prefill(*state, kPlain, kShellMailboxShutdownLimit);
  EXPECT_EQ(await_shell_shutdown(request_shell_shutdown(owner)), std::uint8_t{0});

  ShellFixture draining;
  draining.accept_shutdown();
  EXPECT_EQ(await_shell_shutdown(request_shell_shutdown(draining.owner)), std::uint8_t{0});

  // The slot still holds its thread, so the answer 0 did not lead to a join.
  EXPECT_TRUE(workers->joins.recover([](std::array<base::Thread, 3>& slots, bool) { return slots[0].joinable(); }));
  held.sender.send(true);
  EXPECT_TRUE(join_app_workers_by(*workers, clock.now() + std::chrono::seconds(1)));
}

TEST_F(Shutdown, AnAcknowledgementThatNeverComesTimesOutAndOneDroppedDisconnects) {
  ShutdownTicket dropped = request_shell_shutdown(owner);
  { ShellMessage taken = recv_shell_message(*state); }  // the shell drops it unanswered
  // The clock has not moved, so this result comes from the dropped sender and not from the
  // deadline.
  EXPECT_EQ(await_shell_shutdown(std::move(dropped)), std::unexpected(ShutdownWaitError::Disconnected));

  ShellFixture late;
  ShutdownTicket unanswered = request_shell_shutdown_by(late.owner, late.clock.now() + std::chrono::seconds(3));
  // The message stays in the mailbox with its sender alive, so the wait ends by time and not by
  // disconnection.
  late.clock.advance(std::chrono::seconds(3));
  EXPECT_EQ(await_shell_shutdown(std::move(unanswered)), std::unexpected(ShutdownWaitError::TimedOut));
}

TEST_F(Workers, AgainstAClosedMailboxTheAcknowledgementIs2AndTheWorkersAreJoined) {
  ShellScript shell(clock);
  auto started_handle = start(shell);
  ASSERT_TRUE(started_handle.has_value());
  ShellActorHandle copy(*started_handle);
  started_handle = std::unexpected(SpawnFailure{});  // the last owner goes: the mailbox closes and the shell ends
  EXPECT_EQ(shell.next_seen(), kShellNoMoreMessages);

  ShutdownTicket ticket = request_shell_shutdown(copy);
  // A deadline in the distant past allows no waiting, so the answer must already be in the slot.
  EXPECT_EQ(ticket.acknowledgement.recv_until(time_point::min()), std::uint8_t{2});  // there at once
  EXPECT_EQ(await_app_worker_joins(2, *ticket.workers, ticket.deadline), 2);
  // A second join after a proven one finds the slots empty, with no time left.
  EXPECT_TRUE(join_app_workers_by(*copy.workers(), manual.now()));

  ShellActorHandle again(copy);
  EXPECT_EQ(await_shell_shutdown(request_shell_shutdown(again)), std::uint8_t{2});
}

TEST_F(Workers, JoinsThatMissTheSharedDeadlineAreLoggedAndGive2) {
  ShellScript shell(clock);
  shell.hold = true;  // answers, then does not end
  auto handle = start(shell);
  ASSERT_TRUE(handle.has_value());
  // Ten seconds is under the 24 second limit, so the ticket keeps this exact deadline and the
  // clock can be watched for it.
  const time_point deadline = manual.now() + std::chrono::seconds(10);
  std::optional<std::expected<std::uint8_t, ShutdownWaitError>> outcome;
  std::string logged;
  base::Thread waiter = desktop([&] {
    ShutdownTicket ticket = request_shell_shutdown_by(*handle, deadline);
    ::testing::internal::CaptureStderr();
    outcome.emplace(await_shell_shutdown(std::move(ticket)));
    logged = ::testing::internal::GetCapturedStderr();
  });
  // Both waits use one deadline; the joins get no fresh time after the answer. Advancing before
  // the second wait could time out the acknowledgement instead.
  ASSERT_TRUE(clock.await_waits(deadline, 2));  // the acknowledgement, then the shell's join
  manual.advance(std::chrono::seconds(10));
  ASSERT_TRUE(waiter.join_until(time_point::max()).has_value());
  ASSERT_TRUE(outcome.has_value());
  // The shell itself answered 1; the missed join turns the result into 2.
  EXPECT_EQ(*outcome, std::uint8_t{2});
  EXPECT_EQ(logged,
            "shutdown: shell, timer and storage-reader worker joins were not proven before the shared deadline\n");

  // The shell's slot keeps its thread; the timer and the store reader were joined.
  shell.let_go();
  // The clock stands still during this call, so it waits as long as the released shell really
  // needs to end.
  EXPECT_TRUE(join_app_workers_by(*handle->workers(), manual.now() + std::chrono::seconds(1)));
}

TEST_F(Shutdown, AJoinWithNoTimeLeftOrOfAWorkerThatThrewIsNotProven) {
  auto body = [](bool throws) {
    return [throws] {
      if (throws) throw std::runtime_error("worker failed");
    };
  };
  auto ended = *base::Thread::start("ended", body(false), clock);
  while (!ended.ended()) std::this_thread::yield();
  workers->joins.recover([&](std::array<base::Thread, 3>& slots, bool) { slots[1] = std::move(ended); });
  // The thread has already ended, but with no time left the join still counts as not proven, and
  // the thread stays in its slot for the later call.
  EXPECT_FALSE(join_app_worker_by(*workers, AppWorker::Timer, clock.now()));
  EXPECT_TRUE(join_app_worker_by(*workers, AppWorker::Shell, clock.now()));  // empty
  EXPECT_TRUE(join_app_worker_by(*workers, AppWorker::Timer, clock.now() + std::chrono::seconds(1)));

  workers->joins.recover([&](std::array<base::Thread, 3>& slots, bool) {
    slots[2] = *base::Thread::start("throws", body(true), clock);
  });
  // The join itself works, but a worker that ended by an exception does not count as proven.
  EXPECT_FALSE(join_app_workers_by(*workers, clock.now() + std::chrono::seconds(1)));
  EXPECT_TRUE(join_app_workers_by(*workers, clock.now()));  // joined all the same: the slot is empty
}

}  // namespace workers_test
}  // namespace nomvel::app
