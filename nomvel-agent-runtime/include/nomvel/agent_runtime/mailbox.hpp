#pragma once
// An agent context's mailbox: the bounded channel through which page-side operations, on whatever thread completes
// them, report back to the agent task, its only receiver. A send never blocks and never fails visibly: a full
// mailbox drops the message and raises `Overflowed` (the runtime then stops the context with a grace second), and a
// mailbox closed to senders discards it. Closing waits until no send is in flight, so the final discard sees every
// message that got in.
//
// The sender gate counts the sends in flight in its lower 63 bits; bit 63 closes it to new senders. A send costs one
// compare-and-swap on the gate, one queue push, one decrement and one notification, and allocates nothing.

#include <array>
#include <asio/awaitable.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "nomvel/agent_runtime/async_notification.hpp"
#include "nomvel/base/bounded_mpmc_queue.hpp"

namespace nomvel::agent_runtime {

// The three terminal reports that are sent, one per sink kind. Their payloads belong to the operations that produce
// them; here each is an opaque fixed-size record, copied whole into its queue slot.
struct ActionTerminalReport {
  std::array<std::uint8_t, 32> bytes{};
  friend bool operator==(const ActionTerminalReport&, const ActionTerminalReport&) = default;
};
struct RequestTerminalReport {
  std::array<std::uint8_t, 32> bytes{};
  friend bool operator==(const RequestTerminalReport&, const RequestTerminalReport&) = default;
};
struct TaskPortTerminalReport {
  std::array<std::uint8_t, 32> bytes{};
  friend bool operator==(const TaskPortTerminalReport&, const TaskPortTerminalReport&) = default;
};

// The kind is the alternative's index.
enum class TerminalMessageKind : std::uint8_t { Action, Request, TaskPort };
using TerminalMessage = std::variant<ActionTerminalReport, RequestTerminalReport, TaskPortTerminalReport>;

inline TerminalMessageKind terminal_message_kind(const TerminalMessage& message) {
  return static_cast<TerminalMessageKind>(message.index());
}

// Flag bits; flags are only ever added.
using MailboxFlags = std::uint8_t;
inline constexpr MailboxFlags kMailboxClosed = 1;      // shut before its context finished
inline constexpr MailboxFlags kMailboxOverflowed = 2;  // a message was dropped for lack of room

// What a flag wait answers; `Overflowed` wins when both flags are up.
enum class MailboxSignal : std::uint8_t { Overflowed, Closed };

inline constexpr std::uint64_t kMailboxGateClosed = std::uint64_t{1} << 63;
inline constexpr std::uint64_t kMailboxGateMaxInFlight = kMailboxGateClosed - 1;

struct AgentMailbox {
  // A zero capacity is the programming fault "capacity must be non-zero".
  explicit AgentMailbox(std::size_t capacity) : queue(capacity) {}

  base::BoundedMpmcQueue<TerminalMessage> queue;
  AsyncNotification received;  // after every send attempt, and when closed with `Closed`
  AsyncNotification drained;   // when the last send in flight left a gate closed to senders
  std::atomic<std::uint64_t> gate{0};
  std::atomic<MailboxFlags> flags{0};
  // A test holds a sender here, between its gate increment and its decrement.
  void (*in_flight_hook)(void* data) = nullptr;
  void* in_flight_hook_data = nullptr;
};

std::shared_ptr<AgentMailbox> create_agent_mailbox(std::size_t capacity);

// Pushes `message`; answers the flags after the attempt, or nothing when the mailbox was closed to senders (the
// message was discarded, no flag changed, nobody was woken).
std::optional<MailboxFlags> push_agent_message(AgentMailbox& mailbox, TerminalMessage message);
// The next message; for the receiver only.
std::optional<TerminalMessage> pop_agent_message(AgentMailbox& mailbox);

// `Overflowed` or `Closed` when a flag is up (`Overflowed` first).
std::optional<MailboxSignal> mailbox_signal(const AgentMailbox& mailbox);

// Sets bit 63 of the sender gate and fires the drained notification.
void close_mailbox_to_senders(AgentMailbox& mailbox);
// Closed to senders with none in flight: the gate reads bit 63 alone.
bool mailbox_senders_drained(const AgentMailbox& mailbox);
// Closes to senders; unless the context has finished, also raises `Closed` and wakes the receiver.
void close_mailbox(AgentMailbox& mailbox, bool context_finished);

// The waits arm on their notification before they check, so a change between the check and the wait is never lost;
// a wait dropped before it is ready leaves nothing behind. They run on a single-threaded executor.
asio::awaitable<void> wait_mailbox_nonempty(std::shared_ptr<AgentMailbox> mailbox);
asio::awaitable<MailboxSignal> wait_mailbox_signal(std::shared_ptr<AgentMailbox> mailbox);
// A queued message's kind before any flag.
using MailboxReadiness = std::variant<TerminalMessageKind, MailboxSignal>;
asio::awaitable<MailboxReadiness> wait_mailbox_ready(std::shared_ptr<AgentMailbox> mailbox);
asio::awaitable<void> wait_mailbox_senders_drained(std::shared_ptr<AgentMailbox> mailbox);

// Closes the mailbox as `close_mailbox` does, waits until no send is in flight, then drops every message left.
asio::awaitable<void> shut_mailbox(std::shared_ptr<AgentMailbox> mailbox, bool context_finished);

// A sink bound to one mailbox, handed along with an operation so that whoever completes it reports back. Each kind
// wraps its own payload into its own message kind. Dropping the sink runs its drop operation once, releasing its
// mailbox reference; a sink that outlives its runtime sends into a closed mailbox and its message is discarded.
class AgentMessageSink {
 public:
  struct Operations {
    TerminalMessageKind kind;
    void (*drop)(AgentMessageSink& sink);
  };

  AgentMessageSink(const Operations& operations, std::shared_ptr<AgentMailbox> mailbox);
  AgentMessageSink(AgentMessageSink&& other) noexcept;
  AgentMessageSink& operator=(AgentMessageSink&& other) noexcept;
  ~AgentMessageSink();

  TerminalMessageKind kind() const { return operations_->kind; }

  // Sends a payload of this sink's kind; false (nothing sent) for a payload of another kind or a dropped sink.
  bool send(const ActionTerminalReport& payload);
  bool send(const RequestTerminalReport& payload);
  bool send(const TaskPortTerminalReport& payload);

 private:
  friend void drop_agent_message_sink(AgentMessageSink& sink);
  bool send_message(TerminalMessageKind kind, TerminalMessage message);

  const Operations* operations_;
  std::shared_ptr<AgentMailbox> mailbox_;
};

AgentMessageSink make_action_sink(std::shared_ptr<AgentMailbox> mailbox);
AgentMessageSink make_request_sink(std::shared_ptr<AgentMailbox> mailbox);
AgentMessageSink make_task_port_sink(std::shared_ptr<AgentMailbox> mailbox);

}  // namespace nomvel::agent_runtime
