// The agent task's job on the runtime thread: the context as the run's mailbox, the context's clock as its timer.
#include "nomvel/agent_runtime/agent_task.hpp"

#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <utility>
#include <variant>

#include "clock_rounds.hpp"

namespace nomvel::agent_runtime {

namespace ac = agent_controller;

namespace {

AgentTask run_agent_task_job(AgentContextRef context, std::unique_ptr<AgentTaskWorld> world,
                             std::shared_ptr<AgentTaskEnd> end) {
  world->begin(co_await asio::this_coro::executor);
  AgentTaskParts parts = world->parts();
  RuntimeContextMailbox mailbox(context);
  RuntimeRunTimer timer(context);
  ac::AgentRunEvents events(parts.run, mailbox, parts.supervisor, timer);
  ac::StepWaitContext waits{parts.state, parts.run, events, parts.page, parts.journal};
  ac::AgentTaskRun task{parts.run, mailbox,    parts.supervisor, parts.work,      parts.journal,
                        waits,     parts.loop, parts.ports,      parts.accounting};
  ac::ControllerResult<void> ended;
  if (parts.prepared) {
    ended = co_await ac::run_prepared_work_task(task, parts.body);
  } else {
    ended = co_await ac::run_work_task(task, parts.body);
  }
  // The owner reads the end after the runtime stopped; a writer that failed before must not hide it.
  end->recover([&](std::optional<ac::ControllerResult<void>>& slot, bool) { slot = std::move(ended); });
}

}  // namespace

ac::AgentRuntimeEvent runtime_event_of(const ContextEvent& event) {
  if (std::holds_alternative<ContextExpired>(event)) return {ac::RuntimeShutdown{}};
  if (std::holds_alternative<ContextCancelled>(event)) return {ac::RuntimeCancellation{}};
  const auto& message = std::get<TerminalMessage>(event);
  switch (terminal_message_kind(message)) {
    case TerminalMessageKind::Action:
      return {ac::RuntimeData<2>{std::get<ActionTerminalReport>(message).bytes}};
    case TerminalMessageKind::Request:
      return {ac::RuntimeData<3>{std::get<RequestTerminalReport>(message).bytes}};
    case TerminalMessageKind::TaskPort:
      break;
  }
  return {ac::RuntimeData<4>{std::get<TaskPortTerminalReport>(message).bytes}};
}

bool RuntimeContextMailbox::stop_instant_reached() {
  const auto deadline = agent_runtime::context_deadline(*context_);
  return deadline && context_->clock.now() >= *deadline;
}

asio::awaitable<std::optional<ac::AgentRuntimeEvent>> RuntimeContextMailbox::take_context_message(
    std::optional<Clock::time_point> until) {
  // A wait raced against an operation starts before it can hear that the operation won. One turn of the executor
  // lets the race's cancellation arrive first, and a cancelled wait takes nothing: the event stays for the next.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  for (;;) {
    const asio::cancellation_state cancelled = co_await asio::this_coro::cancellation_state;
    if (cancelled.cancelled() != asio::cancellation_type::none) {
      throw asio::system_error(asio::error::operation_aborted);
    }
    NotificationWait wait(co_await asio::this_coro::executor);
    wait.arm(context_->state_changed);
    wait.arm(context_->mailbox->received);
    if (until && context_->clock.now() >= *until) co_return std::nullopt;
    // A context stopped before its task began ends the task by that stop, not by the start it no longer lives for.
    if (auto stop = poll_context_stop(*context_, receiver_)) {
      // An expiry whose instant has come is the run's bound, answered as such.
      if (std::holds_alternative<ContextExpired>(*stop) && stop_instant_reached()) co_return std::nullopt;
      co_return runtime_event_of(*stop);
    }
    if (!started_) {
      started_ = true;
      co_return ac::AgentRuntimeEvent{ac::RuntimeStart{}};
    }
    if (auto message = agent_runtime::take_context_message(*context_)) co_return runtime_event_of(*message);
    if (receiver_.expiry_delivered && stop_instant_reached()) co_return std::nullopt;
    if (until) {
      co_await wait.wait(runtime_round_until(context_->clock, *until));
    } else {
      co_await wait.wait();
    }
  }
}

std::optional<ac::AgentRuntimeEvent> RuntimeContextMailbox::read_context_mailbox() {
  auto message = agent_runtime::take_context_message(*context_);
  if (!message) return std::nullopt;
  return runtime_event_of(*message);
}

std::optional<Clock::time_point> RuntimeContextMailbox::context_deadline() {
  return agent_runtime::context_deadline(*context_);
}

std::uint8_t RuntimeContextMailbox::first_cancellation_reason() {
  const auto cause = context_cancel_reason(*context_);
  return cause ? static_cast<std::uint8_t>(static_cast<std::uint8_t>(*cause) + 1) : std::uint8_t{0};
}

bool RuntimeContextMailbox::context_live() { return agent_context_status(*context_).live; }

asio::awaitable<void> RuntimeRunTimer::sleep_for(std::chrono::milliseconds duration) {
  const auto now = context_->clock.now();
  const auto until = duration < Clock::time_point::max() - now ? now + duration : Clock::time_point::max();
  while (context_->clock.now() < until) {
    NotificationWait wait(co_await asio::this_coro::executor);
    co_await wait.wait(runtime_round_until(context_->clock, until));
  }
}

std::optional<ac::ControllerResult<void>> read_agent_task_end(AgentTaskEnd& end) {
  return end.recover([](std::optional<ac::ControllerResult<void>>& slot, bool) { return slot; });
}

AgentJobFactory agent_task_job_factory(AgentTaskWorldBuilder build, std::shared_ptr<AgentTaskEnd> end) {
  return AgentJobFactory{
      AgentJobFactoryKind::Plain,
      [build = std::move(build), end = std::move(end)](AgentContextRef context, std::shared_ptr<const AgentJobObject>,
                                                       std::uint64_t) mutable -> std::optional<AgentTask> {
        if (!build || !end) return std::nullopt;
        std::unique_ptr<AgentTaskWorld> world = build(context);
        if (!world) return std::nullopt;
        return run_agent_task_job(std::move(context), std::move(world), std::move(end));
      }};
}

std::expected<AgentRunLease, AgentTaskLaunchRefusal> launch_agent_task(AgentTaskLaunch launch) {
  AgentRuntimeStart start;
  start.message_capacity = launch.message_capacity;
  start.control_capacity = launch.control_capacity;
  start.factory = agent_task_job_factory(std::move(launch.build), std::move(launch.end));
  start.settings = std::move(launch.settings);
  start.slot = std::move(launch.slot);
  start.clock = launch.clock;
  auto handle = start_agent_runtime(std::move(start));
  if (!handle) return std::unexpected(AgentTaskLaunchRefusal{false, handle.error()});
  // The task's own events are told apart from its start only in an open context; dropping the handle stops the
  // runtime that would otherwise wait for a job.
  if (auto opened = open_agent_context(*handle->context()); !opened) {
    return std::unexpected(AgentTaskLaunchRefusal{true, opened.error()});
  }
  return submit_plain_agent_job(std::move(*handle));
}

}  // namespace nomvel::agent_runtime
