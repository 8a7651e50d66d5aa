// The runtime thread with its start handshake and loop, the owner's handle and lease, admission and the reapers.
#include "nomvel/agent_runtime/runtime.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdio>
#include <exception>
#include <future>

#include "clock_rounds.hpp"
#include "runtime_hooks.hpp"

namespace nomvel::agent_runtime {

using State = AgentContextState;

// ---- Admission --------------------------------------------------------------------------------------------------

namespace {

// The process-wide root claim and the runtime threads that could not be handed to a reaper.
std::atomic<bool> g_runtime_root_claimed{false};
std::mutex g_runtime_pending_mutex;
std::vector<RuntimeReapEntry>& runtime_pending_reaps() {
  static auto* list = new std::vector<RuntimeReapEntry>();  // never destroyed: reapers may outlive main
  return *list;
}

}  // namespace

// A ticket with a slot gives back one child place; one without holds the root claim. The slot owns
// a root ticket, so the root stays claimed while any child ticket still refers to the slot.
AgentAdmissionTicket::~AgentAdmissionTicket() {
  if (slot) {
    slot->active.fetch_sub(1, std::memory_order_acq_rel);
    return;
  }
  // Release: whatever the claimant did happens-before the next claim's acquire.
  g_runtime_root_claimed.store(false, std::memory_order_release);
}

std::expected<std::shared_ptr<AgentAdmissionTicket>, std::uint8_t> claim_root_admission() {
  // Finding leftover runtimes refuses this call with 1 even if their reapers start now, as those
  // threads may still run; the caller has to try again.
  if (reap_pending_runtimes()) return std::unexpected(std::uint8_t{1});
  bool free = false;
  if (!g_runtime_root_claimed.compare_exchange_strong(free, true, std::memory_order_acq_rel)) {
    return std::unexpected(std::uint8_t{1});
  }
  return std::make_shared<AgentAdmissionTicket>(nullptr);
}

std::expected<std::shared_ptr<AgentAdmissionSlot>, std::uint8_t> create_agent_admission_slot(
    const std::array<std::uint8_t, 16>& identity, std::uint8_t max) {
  // Tested before the claim, so a bad max answers 0 and leaves the root claim untouched.
  if (max < 1 || max > 3) return std::unexpected(std::uint8_t{0});
  auto root = claim_root_admission();
  if (!root) return std::unexpected(root.error());
  auto slot = std::make_shared<AgentAdmissionSlot>();
  slot->admission_identity = identity;
  slot->root = std::move(*root);
  slot->max_children = max;
  return slot;
}

namespace {

std::expected<std::shared_ptr<AgentAdmissionTicket>, std::uint8_t> runtime_admit(
    const AgentJobSettings& settings, const std::shared_ptr<AgentAdmissionSlot>& slot) {
  if (!slot) return claim_root_admission();
  if (!settings.job_object || settings.admission_identity != slot->admission_identity) {
    return std::unexpected(std::uint8_t{0});
  }
  if (reap_pending_runtimes()) return std::unexpected(std::uint8_t{1});
  std::uint8_t active = slot->active.load(std::memory_order_acquire);
  for (;;) {
    // A failed exchange reloads active, so the bound is tested against the current count. With
    // max_children 2 and active 1, two racing starts both try 1 to 2: one wins, the other reloads
    // 2 and is refused with 0.
    if (active >= slot->max_children) return std::unexpected(std::uint8_t{0});
    if (slot->active.compare_exchange_weak(active, static_cast<std::uint8_t>(active + 1), std::memory_order_acq_rel)) {
      break;
    }
  }
  return std::make_shared<AgentAdmissionTicket>(slot);
}

}  // namespace

// ---- Reaping ----------------------------------------------------------------------------------------------------

void join_runtime_thread(RuntimeReapEntry entry) {
  const auto joined = entry.thread.join_until(Clock::time_point::max());
  // The joined thread's own copy of the ticket is gone, so this gives the admission back. It comes
  // before the latch changes, so a waiter that sees Joined finds the place already free.
  entry.ticket.reset();
  const std::lock_guard lock(entry.latch->mutex);
  entry.latch->state = joined ? RuntimeJoinState::Joined : RuntimeJoinState::Panicked;
  entry.latch->changed.notify_all();
}

void spawn_runtime_reaper(RuntimeReapEntry entry) {
  // Shared between this call and the reaper's closure, so that the entry survives a thread that
  // could not start. Both sides take it by exchange under the mutex, so just one of them gets it.
  struct Cell {
    std::mutex mutex;
    std::optional<RuntimeReapEntry> entry;
  };
  auto cell = std::make_shared<Cell>();
  cell->entry = std::move(entry);
  auto reaper = runtime_hooks::take_injected_failure(runtime_hooks::failing_reaper_starts)
                    ? std::unexpected(base::ThreadStartError{11, "injected"})
                    : base::Thread::start(kAgentReaperThreadName, [cell] {
                        std::optional<RuntimeReapEntry> taken;
                        {
                          const std::lock_guard lock(cell->mutex);
                          taken = std::exchange(cell->entry, std::nullopt);
                        }
                        if (taken) join_runtime_thread(std::move(*taken));
                      });
  if (reaper) return;  // dropped running: nobody joins a reaper
  std::optional<RuntimeReapEntry> back;
  {
    const std::lock_guard lock(cell->mutex);
    back = std::exchange(cell->entry, std::nullopt);
  }
  if (!back) return;
  const std::lock_guard lock(g_runtime_pending_mutex);
  runtime_pending_reaps().push_back(std::move(*back));
}

bool reap_pending_runtimes() {
  std::vector<RuntimeReapEntry> pending;
  {
    // The list is swapped out and the lock released before any reaper is started, because a reaper
    // that fails to start locks the same mutex to put its entry back.
    const std::lock_guard lock(g_runtime_pending_mutex);
    pending.swap(runtime_pending_reaps());
  }
  const bool found = !pending.empty();
  for (auto& entry : pending) spawn_runtime_reaper(std::move(entry));
  return found;
}

// ---- The runtime thread -----------------------------------------------------------------------------------------

void close_task_slot(AgentTaskSlot& slot) {
  {
    const std::lock_guard lock(slot.mutex);
    // Replacing the value also drops the slot's reference to a job it still held; a loop waiting
    // for a job wakes and ends with NoTask.
    slot.value = AgentTaskSlot::Closed{};
  }
  slot.changed.notify_all();
}

namespace {

// The locks nest as stopped_mutex, then stop_waker_mutex; taking them the other way round
// elsewhere could deadlock. The waker is moved out so that it runs at most once and with neither
// lock held.
void runtime_mark_stopped(AgentContextHandle& context) {
  std::optional<RuntimeStopWaker> waker;
  {
    const std::lock_guard lock(context.stopped_mutex);
    context.stopped = true;
    const std::lock_guard waker_lock(context.stop_waker_mutex);
    waker = std::exchange(context.stop_waker, std::nullopt);
  }
  context.stopped_changed.notify_all();
  if (waker && *waker) (*waker)();
}

// NoTask covers the ends before a task was spawned, TaskEnded a task that finished by return or
// exception, and TaskDropped one still running when the context's deadline came.
enum class RuntimeLoopEnd : std::uint8_t { NoTask, TaskEnded, TaskDropped };

// The completion handler writes it and the loop reads it on the same runtime thread, so ended and
// fault need no lock. Shared ownership lets the thread read fault after the io_context is gone.
struct RuntimeTaskState {
  bool ended = false;
  std::exception_ptr fault;
  AsyncNotification ended_changed;
};

asio::awaitable<RuntimeLoopEnd> run_agent_runtime_loop(AgentContextRef context, std::shared_ptr<AgentTaskSlot> slot,
                                                       std::optional<AgentJobFactory> factory,
                                                       std::shared_ptr<RuntimeTaskState> task_state) {
  const auto executor = co_await asio::this_coro::executor;
  AgentTaskSlot::Job job;
  for (;;) {
    NotificationWait wait(executor);
    wait.arm(context->state_changed);
    wait.arm(slot->changed);
    if (context->expired.load(std::memory_order_acquire)) co_return RuntimeLoopEnd::NoTask;
    if (context->cancel_requested.load(std::memory_order_acquire)) {
      close_agent_context(*context);
      co_return RuntimeLoopEnd::NoTask;
    }
    bool closed = false;
    bool have_job = false;
    {
      const std::lock_guard lock(slot->mutex);
      if (std::holds_alternative<AgentTaskSlot::Closed>(slot->value)) {
        closed = true;
      } else if (const auto* held = std::get_if<AgentTaskSlot::Job>(&slot->value)) {
        job = *held;  // the job stays in the slot; the loop holds its own reference
        have_job = true;
      }
    }
    if (closed) co_return RuntimeLoopEnd::NoTask;
    if (have_job) break;
    co_await wait.wait();
  }
  if (!factory || !factory->build) co_return RuntimeLoopEnd::NoTask;
  // Factory and job must agree: a WithJobObject factory with a plain job, or the reverse, ends the
  // loop without building a task.
  const bool fits = (factory->kind == AgentJobFactoryKind::WithJobObject) == (job.job_object != nullptr);
  if (!fits) co_return RuntimeLoopEnd::NoTask;
  auto build = std::move(factory->build);
  std::optional<AgentTask> task = build(context, job.job_object, job.argument);
  if (!task) co_return RuntimeLoopEnd::NoTask;

  asio::co_spawn(executor, std::move(*task), [task_state](std::exception_ptr fault) {
    task_state->ended = true;
    task_state->fault = std::move(fault);
    task_state->ended_changed.notify_all();
  });
  for (;;) {
    NotificationWait wait(executor);
    wait.arm(context->state_changed);
    wait.arm(task_state->ended_changed);
    if (mailbox_signal(*context->mailbox)) {
      stop_agent_context_with_grace(*context);  // and the mailbox is not watched this round
    } else {
      wait.arm(context->mailbox->received);
    }
    // Tested before the deadline, so a task found finished in the very round that reaches the
    // deadline counts as TaskEnded and keeps its results.
    if (task_state->ended) co_return RuntimeLoopEnd::TaskEnded;
    const auto deadline = context_deadline(*context);
    if (!deadline) {
      co_await wait.wait();
      continue;
    }
    // A wait can end early, so the clock is compared again each round. With a deadline at 10 s, a
    // round at 9.9 s waits on and one at 10 s drops the task.
    if (context->clock.now() >= *deadline) co_return RuntimeLoopEnd::TaskDropped;
    co_await wait.wait(runtime_round_until(context->clock, *deadline));
  }
}

// Runs `task` on its own io_context to its end; used for the mailbox shut after the task's io_context is gone.
void runtime_run_to_end(asio::awaitable<void> task) {
  asio::io_context io(1);
  asio::co_spawn(io, std::move(task), [](const std::exception_ptr&) {});
  io.run();
}

// What the thread owns while it runs. If this is destroyed with started unset, the starter's
// future throws future_error instead of blocking, and the ticket keeps the admission taken until
// the thread is done.
struct RuntimeThreadParts {
  std::promise<bool> started;
  std::optional<AgentJobFactory> factory;
  AgentContextRef context;
  std::shared_ptr<AgentTaskSlot> slot;
  std::shared_ptr<AgentAdmissionTicket> ticket;
};

void run_agent_runtime_thread(RuntimeThreadParts parts) {
  AgentContextRef context = std::move(parts.context);
  std::shared_ptr<AgentTaskSlot> slot = std::move(parts.slot);
  auto exit = [&] {
    close_task_slot(*slot);
    runtime_mark_stopped(*context);
  };
  std::optional<asio::io_context> io;
  if (!runtime_hooks::take_injected_failure(runtime_hooks::failing_async_runtimes)) io.emplace(1);
  if (!io) {
    parts.started.set_value(false);
    exit();
    return;
  }
  parts.started.set_value(true);
  auto task_state = std::make_shared<RuntimeTaskState>();
  std::optional<RuntimeLoopEnd> end;
  asio::co_spawn(*io, run_agent_runtime_loop(context, slot, std::move(parts.factory), task_state),
                 [&end](const std::exception_ptr&, RuntimeLoopEnd how) { end = how; });
  // Stops as soon as the loop reports its end. A plain run() would go on while a task past its
  // deadline is still parked, so the deadline could not drop it.
  while (!end && io->run_one() != 0) {
  }
  // Shutting the io_context down destroys a task still parked in it without polling it again: that is the drop.
  io.reset();
  const RuntimeLoopEnd how = end.value_or(RuntimeLoopEnd::NoTask);
  if (how != RuntimeLoopEnd::NoTask) {
    const bool completed = how == RuntimeLoopEnd::TaskEnded;
    // The task's coroutine is already destroyed, so it cannot refill the report or outcome cleared
    // below. A task that threw also counts as completed here; its failed join is what refuses the
    // run.
    context->job_completed.store(completed, std::memory_order_release);
    if (!completed) {
      {
        const std::lock_guard lock(context->report_mutex);
        context->report.reset();
      }
      const std::lock_guard lock(context->outcome_mutex);
      context->outcome.reset();
    }
  }
  runtime_run_to_end(shut_agent_mailbox(context));
  // Comes after the results are settled and the mailbox is shut, because an owner woken by stopped
  // goes on to read them.
  exit();
  // A task that ended by an exception ends the thread by it, so its join reports the fault.
  if (task_state->fault) std::rethrow_exception(task_state->fault);
}

}  // namespace

// Errors 0 and 1 come from admission; 2 means that the thread or its io_context could not be set
// up. start.clock must not be null.
std::expected<AgentRuntimeHandle, std::uint8_t> start_agent_runtime(AgentRuntimeStart start) {
  auto ticket = runtime_admit(start.settings, start.slot);
  if (!ticket) return std::unexpected(ticket.error());
  auto context = std::make_shared<AgentContextHandle>(start.message_capacity, start.control_capacity,
                                                      std::move(start.settings), *start.clock);
  auto slot = std::make_shared<AgentTaskSlot>();
  // The thread gets its own reference to the ticket beside the one kept here. The future has to be
  // fetched before the parts move into the closure.
  RuntimeThreadParts parts{{}, std::move(start.factory), context, slot, *ticket};
  auto started = parts.started.get_future();
  auto thread = runtime_hooks::take_injected_failure(runtime_hooks::failing_runtime_thread_starts)
                    ? std::unexpected(base::ThreadStartError{11, "injected"})
                    : base::Thread::start(
                          kAgentRuntimeThreadName,
                          [parts = std::move(parts)]() mutable { run_agent_runtime_thread(std::move(parts)); },
                          base::ThreadOptions{kAgentRuntimeStackBytes});
  if (!thread) return std::unexpected(std::uint8_t{2});
  bool reported = false;
  try {
    reported = started.get();
  } catch (const std::future_error&) {
    reported = false;  // the thread vanished before it reported
  }
  if (!reported) {
    close_task_slot(*slot);
    // Joined here rather than by a reaper, so the admission is given back before the error is
    // returned.
    join_runtime_thread(RuntimeReapEntry{std::move(*thread), std::move(*ticket), context->latch});
    return std::unexpected(std::uint8_t{2});
  }
  return AgentRuntimeHandle(context, std::move(slot), std::move(*thread), std::move(*ticket), context->latch);
}

AgentRuntimeHandle::AgentRuntimeHandle(AgentContextRef context, std::shared_ptr<AgentTaskSlot> slot,
                                       base::Thread thread, std::shared_ptr<AgentAdmissionTicket> ticket,
                                       std::shared_ptr<RuntimeJoinLatch> latch)
    : context_(std::move(context)),
      slot_(std::move(slot)),
      thread_(std::move(thread)),
      ticket_(std::move(ticket)),
      latch_(std::move(latch)) {}

// A moved-from handle owns no thread, so its destructor joins nothing.
AgentRuntimeHandle::AgentRuntimeHandle(AgentRuntimeHandle&& other) noexcept
    : context_(std::move(other.context_)),
      slot_(std::move(other.slot_)),
      thread_(std::exchange(other.thread_, std::nullopt)),
      ticket_(std::move(other.ticket_)),
      latch_(std::move(other.latch_)) {}

// A handle that was not submitted blocks here until its thread has ended; closing the slot makes a
// loop still waiting for a job leave.
AgentRuntimeHandle::~AgentRuntimeHandle() {
  if (!thread_) return;  // submitted, or moved from
  close_task_slot(*slot_);
  close_agent_context(*context_);
  join_runtime_thread(RuntimeReapEntry{std::move(*thread_), std::move(ticket_), latch_});
}

AgentRunLease AgentRuntimeHandle::submit(AgentTaskSlot::Job job) {
  {
    // Declared outside the lock so that a replaced job is destroyed after the mutex is released.
    std::variant<AgentTaskSlot::Empty, AgentTaskSlot::Job, AgentTaskSlot::Closed> old;
    {
      const std::lock_guard lock(slot_->mutex);
      old = std::exchange(slot_->value, std::move(job));
    }
  }
  slot_->changed.notify_all();
  RuntimeReapEntry entry{std::move(*thread_), std::move(ticket_), latch_};
  // A moved-from optional still holds a value; without this reset the handle's destructor would
  // close the slot under the submitted job and try to join.
  thread_.reset();
  return AgentRunLease{context_, std::make_unique<AgentRunOwner>(context_, std::move(entry))};
}

AgentRunLease submit_agent_job(AgentRuntimeHandle handle, std::shared_ptr<const AgentJobObject> job_object,
                               std::uint64_t argument) {
  return handle.submit(AgentTaskSlot::Job{std::move(job_object), argument});
}

AgentRunLease submit_plain_agent_job(AgentRuntimeHandle handle) { return handle.submit(AgentTaskSlot::Job{}); }

AgentRunOwner::AgentRunOwner(AgentContextRef context, RuntimeReapEntry entry)
    : context_(std::move(context)), entry_(std::move(entry)) {}

// An owner dropped with its entry still inside abandons the run: the context is expired as of now
// and a reaper does the join, so this destructor does not wait for the thread.
AgentRunOwner::~AgentRunOwner() {
  if (!entry_) return;
  expire_agent_context(*context_, context_->clock.now());
  spawn_runtime_reaper(std::move(*entry_));
}

// ---- Finish by the owner ----------------------------------------------------------------------------------------

bool wait_agent_runtime_stopped(AgentContextHandle& context, std::optional<RuntimeReapEntry> entry,
                                Clock::time_point deadline) {
  expire_agent_context(context, deadline);
  bool stopped = false;
  {
    std::unique_lock lock(context.stopped_mutex);
    stopped = context.clock.wait_until(lock, context.stopped_changed, deadline, [&] { return context.stopped; });
  }
  // Started even after a timeout, since the thread still has to be joined; after a seen stop, the
  // latch wait below depends on it.
  if (entry) spawn_runtime_reaper(std::move(*entry));
  if (!stopped) return false;
  // The thread reports stopped before it rethrows a task's exception, so the join is what tells a
  // faulted end from a normal one.
  RuntimeJoinState joined = RuntimeJoinState::Running;
  {
    std::unique_lock lock(context.latch->mutex);
    context.clock.wait_until(lock, context.latch->changed, deadline,
                             [&] { return context.latch->state != RuntimeJoinState::Running; });
    joined = context.latch->state;
  }
  if (joined != RuntimeJoinState::Joined) return false;
  // The deadline itself is too late: with a deadline at 5 s, a join seen at 5 s is refused and one
  // at 4.9 s goes on to the remaining checks.
  if (context.clock.now() >= deadline) return false;
  if (!context.job_completed.load(std::memory_order_acquire)) return false;
  if (context.state.load(std::memory_order_acquire) != State::Completed) return false;
  return context.mailbox->flags.load(std::memory_order_acquire) == 0;
}

std::optional<AgentJobReport> finish_agent_run(std::unique_ptr<AgentRunOwner> owner, Clock::time_point deadline) {
  AgentContextRef context = owner->context();
  const bool clean = wait_agent_runtime_stopped(*context, owner->take_entry(), deadline);
  owner.reset();
  // A run with a job object answers nullopt here even when it ended well, and its report stays in
  // the context.
  if (!clean || context->settings.job_object) return std::nullopt;
  const std::lock_guard lock(context->report_mutex);
  return std::exchange(context->report, std::nullopt);
}

std::optional<AgentOutcomeTaken> take_agent_outcome(std::unique_ptr<AgentRunOwner> owner,
                                                    Clock::time_point deadline) {
  AgentContextRef context = owner->context();
  const bool clean = wait_agent_runtime_stopped(*context, owner->take_entry(), deadline);
  owner.reset();
  if (!clean) return std::nullopt;
  std::optional<AgentKeyedOutcome> outcome;
  {
    const std::lock_guard lock(context->outcome_mutex);
    // Moved out before the epoch is tested, so an outcome whose epoch is 0 is discarded, not left
    // for a second try.
    outcome = std::exchange(context->outcome, std::nullopt);
  }
  const std::uint64_t epoch = context->current_epoch.load(std::memory_order_acquire);
  if (!outcome || epoch == 0) return std::nullopt;
  return AgentOutcomeTaken{context, epoch, std::move(*outcome)};
}

// Inspects the outcome without taking it. nullopt can mean that the context, compared by address,
// is not the owner's, or that no outcome is there. The check runs with outcome_mutex held, so it
// must not lock it again.
std::optional<std::uint8_t> check_lease_outcome(const AgentRunOwner& owner, const AgentContextHandle& context,
                                                const AgentOutcomeExpectation& expectation) {
  if (owner.context().get() != &context) return std::nullopt;
  const std::lock_guard lock(owner.context()->outcome_mutex);
  if (!owner.context()->outcome) return std::nullopt;
  return expectation.check(*owner.context()->outcome);
}

}  // namespace nomvel::agent_runtime
