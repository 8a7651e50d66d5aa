/*
 * Starts the three threads behind the app shell (store reader, shell, timer), hands the shell its
 * ports, and later brings the threads down within a deadline. The threads share one state block,
 * one reader queue and a set of join slots guarded by a lock. Startup runs in a fixed order, and a
 * failure at any step closes the mailbox and queue, joins what was started and releases the ports.
 * Shutdown has two halves: a request yields a ticket, and awaiting the ticket takes the
 * acknowledgement first and the thread joins second, both against the ticket's one deadline.
 */
#include "nomvel/app/actor/workers.hpp"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include "nomvel/app/actor/requests.hpp"
#include "nomvel/app/actor/shared_state.hpp"
#include "nomvel/app/actor/store_reader.hpp"
#include "nomvel/app/actor/timer.hpp"
#include "nomvel/app/ports/app_store_port.hpp"
#include "nomvel/app/ports/content_policy_service.hpp"
#include "nomvel/app/ports/desktop_host_port.hpp"
#include "nomvel/app/ports/engine_port.hpp"
#include "nomvel/app/ports/lifecycle_callback.hpp"
#include "nomvel/app/ports/shell_event_sink.hpp"
#include "nomvel/base/log_line.hpp"

namespace nomvel::app {

namespace {

using time_point = platform::Clock::time_point;

constexpr auto kRollbackWindow = std::chrono::seconds(1);

// A refused shutdown message acknowledges the reason: 0 when it was not taken (full or draining), 2 when closed.
constexpr std::uint8_t kNotTaken = 0;
constexpr std::uint8_t kClosed = 2;

// Indexed by the numeric value of AppWorkerStartError::Variant, as is kVariantNames below, so the
// entries of both tables must stay in the order of the enumerators.
constexpr const char* kPrefixes[] = {
    "could not start shell actor: ",
    "could not hand the shell to its actor: ",
    "could not start shell timer: ",
    "could not start shell storage reader: ",
};
constexpr const char* kVariantNames[] = {"Shell", "HandOff", "Timer", "StoreReader"};

// The enumerator's value is the array index, so AppWorker may only hold values from 0 to 2.
base::Thread& slot(std::array<base::Thread, 3>& slots, AppWorker worker) {
  return slots[static_cast<std::size_t>(worker)];
}

// Under the worker-set lock.
bool join_slot(platform::Clock& clock, base::Thread& thread, time_point deadline) {
  // A slot that was never filled, or was joined earlier, counts as proven. This lets a rollback
  // run after only some of the workers were started, and lets a join be repeated.
  if (!thread.joinable()) return true;
  // Once the deadline has passed, a thread that is still joinable is reported as unproven without
  // a join attempt, even if it has already ended.
  if (clock.now() >= deadline) return false;
  // A thread that ended by an exception is joined all the same; its join is not proven.
  return thread.join_until(deadline).has_value();
}

}  // namespace

CompositionPorts::CompositionPorts() = default;
CompositionPorts::CompositionPorts(std::shared_ptr<EnginePort> engine_port, std::shared_ptr<AppStorePort> store_port,
                                   std::shared_ptr<ContentPolicyService> policy,
                                   std::shared_ptr<LifecycleCallback> callback,
                                   std::shared_ptr<DesktopHostPort> host, std::shared_ptr<ShellEventSink> sink)
    : engine(std::move(engine_port)),
      store(std::move(store_port)),
      content_policy(std::move(policy)),
      lifecycle(std::move(callback)),
      desktop_host(std::move(host)),
      events(std::move(sink)) {}
CompositionPorts::CompositionPorts(CompositionPorts&&) noexcept = default;
CompositionPorts& CompositionPorts::operator=(CompositionPorts&&) noexcept = default;
CompositionPorts::~CompositionPorts() = default;

// Takes the ports by value, so the caller's set is given up whatever happens here. Null ports are
// skipped, which matters for a set that was only partly filled.
void release_composition_ports(CompositionPorts ports) {
  auto release = [](auto& port) {
    if (!port) return;
    try {
      port->release();
    } catch (...) {
      // The exception stops here so that one failing port does not keep the ones after it from
      // being released.
      base::write_log_line("startup: a composition port panicked while its handoff was rolled back");
    }
    port.reset();
  };
  release(ports.engine);
  release(ports.store);
  release(ports.content_policy);
  release(ports.lifecycle);
  release(ports.desktop_host);
  release(ports.events);
}

AppWorkerSet::AppWorkerSet(platform::Clock& c) : clock(c) {}
AppWorkerSet::~AppWorkerSet() = default;

// Takes one place among the commands in flight, or returns false when all are taken. A failed
// exchange reloads in_flight, so the limit is checked again before each retry: if two threads
// compete for the last place, the loser reads the full count and is refused.
bool admit_work_command(std::atomic<std::uint64_t>& admission) {
  std::uint64_t in_flight = admission.load();
  while (in_flight < kWorkCommandsInFlight) {
    if (admission.compare_exchange_weak(in_flight, in_flight + 1)) return true;
  }
  return false;
}

// Gives one place back. Zero is left alone because the unsigned count would wrap round to its
// maximum, and the closed marker is left alone because subtracting from it would turn it into an
// ordinary count.
void release_work_command_admission(std::atomic<std::uint64_t>& admission) {
  std::uint64_t in_flight = admission.load();
  while (in_flight != 0 && in_flight != kWorkAdmissionClosed) {
    if (admission.compare_exchange_weak(in_flight, in_flight - 1)) return;
  }
}

// The join runs inside recover, so the lock is held for as long as the wait lasts, up to the
// deadline.
bool join_app_worker_by(AppWorkerSet& workers, AppWorker worker, time_point deadline) {
  return workers.joins.recover(
      [&](std::array<base::Thread, 3>& slots, bool) { return join_slot(workers.clock, slot(slots, worker), deadline); });
}

bool join_app_workers_by(AppWorkerSet& workers, time_point deadline) {
  return workers.joins.recover([&](std::array<base::Thread, 3>& slots, bool) {
    // Always all three: a slot that is not proven does not keep the others from being joined.
    bool proven = true;
    for (AppWorker worker : {AppWorker::Shell, AppWorker::Timer, AppWorker::StoreReader}) {
      // join_slot must stay on the left of &&; on the right it would be skipped after the first
      // unproven slot. The slots share one deadline, so time spent waiting for the shell is no
      // longer there for the timer and the store reader.
      proven = join_slot(workers.clock, slot(slots, worker), deadline) && proven;
    }
    return proven;
  });
}

std::string AppWorkerStartError::display() const { return kPrefixes[static_cast<std::size_t>(variant)] + text; }

std::string debug_text(const SpawnFailure& failure) {
  const auto& e = failure.error;
  return std::string("SpawnFailure { error: ") + kVariantNames[static_cast<std::size_t>(e.variant)] + "(" +
         std::to_string(e.code) + ", \"" + e.text + "\"), worker_cleanup_proven: " +
         (failure.worker_cleanup_proven ? "true" : "false") + " }";
}

// Mailbox and queue are closed before the joins, since the workers are to end within the window.
// The deadline is taken first, so the time spent answering queued requests counts against the one
// second as well.
bool roll_back_app_workers(ShellSharedState& shared, StoreReaderQueue& queue, AppWorkerSet& workers) {
  const time_point deadline = workers.clock.now() + kRollbackWindow;
  // Every queued request is answered, so that no requester waits on a shell that will not come.
  for (ShellMessage& message : close_shell_mailbox(shared)) fail_shell_request(std::move(message), kClosed);
  close_store_reader_queue(queue);
  const bool proven = join_app_workers_by(workers, deadline);
  if (!proven) base::write_log_line("startup: app helper-worker cleanup was not proven after construction failed");
  return proven;
}

// Returns the owning handle once all three threads run and the ports are in the channel. The ports
// are sent last, so a thread that cannot be created finds them still in this function, ready to be
// released.
std::expected<ShellActorHandle, SpawnFailure> start_app_workers(CompositionPorts ports, AppWorkerRuntime runtime) {
  platform::Clock& clock = *runtime.clock;
  auto shared = std::make_shared<ShellSharedState>(clock);
  auto workers = std::make_shared<AppWorkerSet>(clock);
  auto gate = std::make_shared<ShellStartGate>(clock);
  ShellActorHandle owner = ShellActorHandle::owner(shared, workers, gate);
  auto queue = std::make_shared<StoreReaderQueue>(clock);

  auto [hand_over, hand_over_receiver] = base::make_channel<CompositionPorts>(1, clock);
  // Held in an optional so that the sender can be dropped at a chosen moment, in the failure path
  // as well as on success.
  std::optional<base::Sender<CompositionPorts>> sender(std::move(hand_over));

  // Every failure drops the hand-over sender first, so that a shell already started sees its hand-over closed and
  // ends, then rolls back and releases the ports that the shell never took.
  auto fail = [&](AppWorkerStartError::Variant variant, int code, std::string text, CompositionPorts left) {
    sender.reset();
    const bool proven = roll_back_app_workers(*shared, *queue, *workers);
    release_composition_ports(std::move(left));
    return std::unexpected(SpawnFailure{AppWorkerStartError{variant, code, std::move(text)}, proven});
  };
  // Starts one worker into its join slot; false when the thread could not be created.
  std::optional<base::ThreadStartError> refused;
  auto start = [&](AppWorker worker, const char* name, base::Thread::Body body) {
    auto thread = runtime.start_thread(name, std::move(body), clock);
    if (!thread) {
      // Set just before start returns false, so the callers below may read refused without a check
      // in that branch only.
      refused = std::move(thread.error());
      return false;
    }
    workers->joins.recover([&](std::array<base::Thread, 3>& slots, bool) { slot(slots, worker) = std::move(*thread); });
    return true;
  };

  // The reader gets its own copy of the store pointer, because ports.store must still travel to
  // the shell. It holds the shared state weakly and so does not keep it alive, whereas the shell
  // and timer closures own a share.
  if (!start(AppWorker::StoreReader, "nomvel-store-reader",
             [store = ports.store, queue, weak = std::weak_ptr<ShellSharedState>(shared)]() mutable {
               run_store_reader_thread(std::move(store), std::move(queue), std::move(weak));
             })) {
    return fail(AppWorkerStartError::Variant::StoreReader, refused->code, refused->text, std::move(ports));
  }
  if (!start(AppWorker::Shell, "nomvel-shell",
             [body = std::move(runtime.shell), receiver = std::move(hand_over_receiver), shared, queue,
              gate]() mutable {
               if (body) body(std::move(receiver), std::move(shared), std::move(queue), std::move(gate));
             })) {
    return fail(AppWorkerStartError::Variant::Shell, refused->code, refused->text, std::move(ports));
  }
  if (!start(AppWorker::Timer, "nomvel-timer", [shared]() mutable { run_timer_worker(std::move(shared)); })) {
    return fail(AppWorkerStartError::Variant::Timer, refused->code, refused->text, std::move(ports));
  }

  // Capacity 1: the ports wait in the channel until the shell takes them, so this only fails when the shell is gone.
  if (auto sent = sender->try_send(std::move(ports)); !sent) {
    // A failed send gives the ports back inside the error. They are taken from there, as the local
    // variable has been moved from.
    return fail(AppWorkerStartError::Variant::HandOff, EPIPE, kHandOffText, std::move(sent.error().message));
  }
  sender.reset();
  return owner;
}

// Caps the wait at kShellShutdownWindow from now, even for a later deadline; time_point::max()
// therefore means the full window. The message and the ticket carry the same instant, so the shell
// and the waiter work to one deadline.
ShutdownTicket request_shell_shutdown_by(const ShellActorHandle& handle, time_point deadline) {
  ShellSharedState& shared = handle.shared();
  auto [sender, receiver] = base::make_reply<std::uint8_t>(shared.clock);
  const time_point effective = std::min(deadline, shared.clock.now() + kShellShutdownWindow);
  stop_shell_start_gate(handle.gate());

  ShellMessage message(kShellShutdown);
  message.set_instant(8, 16, effective);
  message.attach(24, std::move(sender));
  // A refusal is not returned as an error. The message is answered on the spot, so the caller
  // still gets a ticket and learns the outcome by awaiting it.
  if (auto sent = send_to_shell_actor(handle, std::move(message)); !sent) {
    const PushOutcome outcome = sent.error().outcome;
    fail_shell_request(std::move(sent.error().message), outcome == PushOutcome::Closed ? kClosed : kNotTaken);
  }
  return ShutdownTicket{std::move(receiver), effective, handle.workers()};
}

ShutdownTicket request_shell_shutdown(const ShellActorHandle& handle) {
  return request_shell_shutdown_by(handle, time_point::max());
}

// Consumes the ticket. When no acknowledgement arrives, the function returns before any join is
// tried, and the threads stay in their slots.
std::expected<std::uint8_t, ShutdownWaitError> await_shell_shutdown(ShutdownTicket ticket) {
  auto acknowledgement = ticket.acknowledgement.recv_until(ticket.deadline);
  if (!acknowledgement) {
    return std::unexpected(acknowledgement.error() == base::ReplyError::Timeout ? ShutdownWaitError::TimedOut
                                                                                : ShutdownWaitError::Disconnected);
  }
  return await_app_worker_joins(*acknowledgement, *ticket.workers, ticket.deadline);
}

// An acknowledgement of 0 returns at once, because a shell that did not take the request has no
// reason to end. Otherwise the value passes through when all joins are proven and becomes 2 when
// they are not, so a result of 2 alone does not tell a closed mailbox from an unproven join.
std::uint8_t await_app_worker_joins(std::uint8_t acknowledgement, AppWorkerSet& workers, time_point deadline) {
  if (acknowledgement == kNotTaken) return kNotTaken;
  if (join_app_workers_by(workers, deadline)) return acknowledgement;
  base::write_log_line("shutdown: shell, timer and storage-reader worker joins were not proven before the shared deadline");
  return kClosed;
}

}  // namespace nomvel::app
