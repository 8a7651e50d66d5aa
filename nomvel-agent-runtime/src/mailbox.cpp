/*
 * Passes terminal messages through a bounded queue to coroutines that wait for them, and shuts
 * that queue while senders may still be inside it. A sender enters through the gate word, pushes,
 * leaves the gate and then notifies received; overflow and closing are recorded as bits in flags,
 * not queued. Shutting has a fixed order: close the gate, wait on drained until the senders inside
 * have left, then empty the queue. A sink ties a shared mailbox to one message kind.
 */
#include "nomvel/agent_runtime/mailbox.hpp"

#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <utility>

namespace nomvel::agent_runtime {

std::shared_ptr<AgentMailbox> create_agent_mailbox(std::size_t capacity) {
  return std::make_shared<AgentMailbox>(capacity);
}

// nullopt means the gate was closed and the message was not queued. Nonzero flags may stem from an
// earlier send, so they do not prove that this message was lost.
std::optional<MailboxFlags> push_agent_message(AgentMailbox& mailbox, TerminalMessage message) {
  // Relaxed is enough for the gate's increment: the close is a read-modify-write on this one variable, so a send
  // whose increment comes first in its order is counted by the drain, and one that comes after sees bit 63.
  std::uint64_t gate = mailbox.gate.load(std::memory_order_relaxed);
  for (;;) {
    if ((gate & kMailboxGateClosed) != 0) return std::nullopt;
    // The in-flight count must not carry into the closed bit, so at the ceiling the message is
    // given up unqueued and recorded as an overflow.
    if (gate == kMailboxGateMaxInFlight) {
      mailbox.flags.fetch_or(kMailboxOverflowed, std::memory_order_acq_rel);
      mailbox.received.notify_all();
      return mailbox.flags.load(std::memory_order_acquire);
    }
    if (mailbox.gate.compare_exchange_weak(gate, gate + 1, std::memory_order_relaxed)) break;
  }
  // The caller's reference (a sink's, or the runtime's) keeps the mailbox alive through the whole send.
  if (mailbox.in_flight_hook != nullptr) mailbox.in_flight_hook(mailbox.in_flight_hook_data);
  const bool dropped = mailbox.queue.try_push(std::move(message)).has_value();
  // Release: the push happens-before the drain check that reads this decrement, so the shut's discard sees it.
  const std::uint64_t before = mailbox.gate.fetch_sub(1, std::memory_order_release);
  // The last sender to leave a closed gate wakes the drain. With two inside at the close, the
  // first reads closed + 2 and stays quiet; the second reads closed + 1, leaves the bare closed
  // bit and notifies.
  if (before == kMailboxGateClosed + 1) mailbox.drained.notify_all();
  if (dropped) mailbox.flags.fetch_or(kMailboxOverflowed, std::memory_order_acq_rel);
  mailbox.received.notify_all();
  return mailbox.flags.load(std::memory_order_acquire);
}

std::optional<TerminalMessage> pop_agent_message(AgentMailbox& mailbox) { return mailbox.queue.try_pop(); }

std::optional<MailboxSignal> mailbox_signal(const AgentMailbox& mailbox) {
  const MailboxFlags flags = mailbox.flags.load(std::memory_order_acquire);
  if ((flags & kMailboxOverflowed) != 0) return MailboxSignal::Overflowed;
  if ((flags & kMailboxClosed) != 0) return MailboxSignal::Closed;
  return std::nullopt;
}

void close_mailbox_to_senders(AgentMailbox& mailbox) {
  mailbox.gate.fetch_or(kMailboxGateClosed, std::memory_order_acq_rel);
  // With no sender inside, no later decrement would wake a drain that is already waiting.
  mailbox.drained.notify_all();
}

bool mailbox_senders_drained(const AgentMailbox& mailbox) {
  // Acquire pairs with each sender's release decrement: every push that got in is visible after this reads true.
  return mailbox.gate.load(std::memory_order_acquire) == kMailboxGateClosed;
}

// With context_finished the gate still closes but kMailboxClosed stays unset, because
// wait_agent_runtime_stopped accepts a run only when flags is zero.
void close_mailbox(AgentMailbox& mailbox, bool context_finished) {
  close_mailbox_to_senders(mailbox);
  if (context_finished) return;  // the owner's final check must still pass
  mailbox.flags.fetch_or(kMailboxClosed, std::memory_order_acq_rel);
  mailbox.received.notify_all();
}

asio::awaitable<void> wait_mailbox_nonempty(std::shared_ptr<AgentMailbox> mailbox) {
  for (;;) {
    NotificationWait wait(co_await asio::this_coro::executor);
    // Armed before the look at the queue, so a push in between still ends the wait; the reverse
    // order could sleep through it.
    wait.arm(mailbox->received);
    if (mailbox->queue.has_front()) co_return;
    co_await wait.wait();
  }
}

asio::awaitable<MailboxSignal> wait_mailbox_signal(std::shared_ptr<AgentMailbox> mailbox) {
  for (;;) {
    NotificationWait wait(co_await asio::this_coro::executor);
    wait.arm(mailbox->received);
    if (const auto signal = mailbox_signal(*mailbox)) co_return *signal;
    co_await wait.wait();
  }
}

// A queued message wins over an overflow or close, and peek_front leaves it in the queue for a
// later pop.
asio::awaitable<MailboxReadiness> wait_mailbox_ready(std::shared_ptr<AgentMailbox> mailbox) {
  for (;;) {
    NotificationWait wait(co_await asio::this_coro::executor);
    wait.arm(mailbox->received);
    std::optional<TerminalMessageKind> kind;
    mailbox->queue.peek_front([&kind](const TerminalMessage& message) { kind = terminal_message_kind(message); });
    if (kind) co_return MailboxReadiness(*kind);
    if (const auto signal = mailbox_signal(*mailbox)) co_return MailboxReadiness(*signal);
    co_await wait.wait();
  }
}

asio::awaitable<void> wait_mailbox_senders_drained(std::shared_ptr<AgentMailbox> mailbox) {
  for (;;) {
    NotificationWait wait(co_await asio::this_coro::executor);
    wait.arm(mailbox->drained);
    if (mailbox_senders_drained(*mailbox)) co_return;
    co_await wait.wait();
  }
}

asio::awaitable<void> shut_mailbox(std::shared_ptr<AgentMailbox> mailbox, bool context_finished) {
  close_mailbox(*mailbox, context_finished);
  // Emptying the queue before the drain would let a sender already past the gate push into it
  // afterwards.
  co_await wait_mailbox_senders_drained(mailbox);
  while (mailbox->queue.try_pop()) {
  }
}

namespace {

void mailbox_sink_drop(AgentMessageSink& sink);

constexpr AgentMessageSink::Operations kMailboxActionSinkOperations{TerminalMessageKind::Action, mailbox_sink_drop};
constexpr AgentMessageSink::Operations kMailboxRequestSinkOperations{TerminalMessageKind::Request, mailbox_sink_drop};
constexpr AgentMessageSink::Operations kMailboxTaskPortSinkOperations{TerminalMessageKind::TaskPort,
                                                                      mailbox_sink_drop};

}  // namespace

void drop_agent_message_sink(AgentMessageSink& sink) { sink.mailbox_.reset(); }

namespace {
void mailbox_sink_drop(AgentMessageSink& sink) { drop_agent_message_sink(sink); }
}  // namespace

AgentMessageSink::AgentMessageSink(const Operations& operations, std::shared_ptr<AgentMailbox> mailbox)
    : operations_(&operations), mailbox_(std::move(mailbox)) {}

// The moved-from sink has no mailbox left, so its sends answer false and its destructor skips the
// drop.
AgentMessageSink::AgentMessageSink(AgentMessageSink&& other) noexcept
    : operations_(other.operations_), mailbox_(std::move(other.mailbox_)) {}

AgentMessageSink& AgentMessageSink::operator=(AgentMessageSink&& other) noexcept {
  if (this != &other) {
    // The old mailbox is let go through the old operations, so this precedes both assignments.
    if (mailbox_) operations_->drop(*this);
    operations_ = other.operations_;
    mailbox_ = std::move(other.mailbox_);
  }
  return *this;
}

AgentMessageSink::~AgentMessageSink() {
  if (mailbox_) operations_->drop(*this);
}

// True means that the sink had a mailbox and the kind fitted, not that the message was queued: a
// closed or full mailbox also gives true. An action sink handed a RequestTerminalReport answers
// false.
bool AgentMessageSink::send_message(TerminalMessageKind kind, TerminalMessage message) {
  if (!mailbox_ || kind != operations_->kind) return false;
  (void)push_agent_message(*mailbox_, std::move(message));
  return true;
}

bool AgentMessageSink::send(const ActionTerminalReport& payload) {
  return send_message(TerminalMessageKind::Action, TerminalMessage(payload));
}
bool AgentMessageSink::send(const RequestTerminalReport& payload) {
  return send_message(TerminalMessageKind::Request, TerminalMessage(payload));
}
bool AgentMessageSink::send(const TaskPortTerminalReport& payload) {
  return send_message(TerminalMessageKind::TaskPort, TerminalMessage(payload));
}

AgentMessageSink make_action_sink(std::shared_ptr<AgentMailbox> mailbox) {
  return AgentMessageSink(kMailboxActionSinkOperations, std::move(mailbox));
}
AgentMessageSink make_request_sink(std::shared_ptr<AgentMailbox> mailbox) {
  return AgentMessageSink(kMailboxRequestSinkOperations, std::move(mailbox));
}
AgentMessageSink make_task_port_sink(std::shared_ptr<AgentMailbox> mailbox) {
  return AgentMessageSink(kMailboxTaskPortSinkOperations, std::move(mailbox));
}

}  // namespace nomvel::agent_runtime
