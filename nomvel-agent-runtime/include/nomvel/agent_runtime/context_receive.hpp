#pragma once
// The agent task's receive from its context, and the close of the context's mailbox. Besides its stops and its
// mailbox, a context has two signal channels: notices (the page's and the controller's news) and control items, each a
// bounded queue other threads push into without blocking, with a state word whose bits 0 to 2 tell how the channels
// were closed. The receive takes the next item by a fixed priority or suspends on the context's notifications (it
// never blocks the runtime thread); the close waits for the senders in flight and reports how the mailbox drained.

#include <array>
#include <asio/awaitable.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <variant>

#include "nomvel/agent_runtime/async_notification.hpp"
#include "nomvel/agent_runtime/runtime.hpp"
#include "nomvel/base/bounded_mpmc_queue.hpp"

namespace nomvel::agent_runtime {

// One item of a signal channel: its kind and a fixed-size payload whose layout the kind chooses.
struct ChannelRecord {
  std::uint8_t kind = 0;
  std::array<std::uint8_t, 32> payload{};
  friend bool operator==(const ChannelRecord&, const ChannelRecord&) = default;
};

// The state word's close bits; bit n closes with reason n.
inline constexpr std::uint8_t kChannelsClosedReason0 = 1;
inline constexpr std::uint8_t kChannelsClosedReason1 = 2;
inline constexpr std::uint8_t kChannelsClosedReason2 = 4;

struct AgentSignalChannels {
  // A zero capacity is the programming fault "capacity must be non-zero".
  AgentSignalChannels(std::size_t notice_capacity, std::size_t control_capacity)
      : notice(notice_capacity), control(control_capacity) {}
  base::BoundedMpmcQueue<ChannelRecord> notice;
  base::BoundedMpmcQueue<ChannelRecord> control;
  std::atomic<std::uint8_t> state{0};
  AsyncNotification changed;  // after every push and close
};

// Pushes and wakes the receiver; false when the channel is full (the record is dropped) or the channels are closed.
bool push_notice(AgentSignalChannels& channels, ChannelRecord record);
bool push_control(AgentSignalChannels& channels, ChannelRecord record);
// Sets the close bit of `reason` (0 to 2; any other is the programming fault "close reason out of range") and wakes
// the receiver.
void close_signal_channels(AgentSignalChannels& channels, std::uint8_t reason);
// Non-blocking takes, for the receiver only.
std::optional<ChannelRecord> take_notice(AgentSignalChannels& channels);
std::optional<ChannelRecord> take_control(AgentSignalChannels& channels);

// ---- The receive -----------------------------------------------------------------------------------------------

struct TerminalStop {
  friend bool operator==(const TerminalStop&, const TerminalStop&) = default;
};
struct StopSignal {
  friend bool operator==(const StopSignal&, const StopSignal&) = default;
};
struct ChannelsClosed {
  std::uint8_t reason = 0;
  friend bool operator==(const ChannelsClosed&, const ChannelsClosed&) = default;
};
struct NoticeItem {
  ChannelRecord record;
  friend bool operator==(const NoticeItem&, const NoticeItem&) = default;
};
struct ControlItem {
  ChannelRecord record;
  friend bool operator==(const ControlItem&, const ControlItem&) = default;
};
using ContextItem = std::variant<TerminalStop, StopSignal, TerminalMessage, NoticeItem, ControlItem, ChannelsClosed>;

struct ContextReceiveState {
  bool terminal_delivered = false;
  bool stop_delivered = false;
};

// The next item: the terminal stop (the context's expiry) once; the stop signal (its cancellation) once unless the
// terminal stop came first; while neither is set, a mailbox message; a notice; once the terminal stop was delivered,
// the channels' close (reason 1, 2 or 0, by bit 1, 2 or 0 of the state word); a control item. With nothing ready it
// suspends until the context, its mailbox or its channels change. Channels closed before the terminal stop are passed
// over (so a closed channel never spins the receiver) and their close is answered after it.
asio::awaitable<ContextItem> next_context_message(AgentContextRef context,
                                                  std::shared_ptr<AgentSignalChannels> channels,
                                                  ContextReceiveState& receiver);

// ---- The mailbox close -----------------------------------------------------------------------------------------

// Drain codes.
inline constexpr std::uint8_t kDrainStopping = 1;      // no result: the context now stops
inline constexpr std::uint8_t kDrainMessagesLeft = 5;  // a message was still queued
inline constexpr std::uint8_t kDrainControlsLeft = 7;  // the context's control queue was not empty
inline constexpr std::uint8_t kDrainOverflowed = 8;    // the final check: a message was dropped for lack of room

// Closes the mailbox to senders, waits until none is in flight, then reports: 5 for a message left, 7 for a control
// item left, 8 for an overflowed mailbox; else the context's outcome when it has one; else its state moves from
// `Finishing` or `Finished` to `Stopping` (compare-and-swap), its waiters are woken and the answer is 1.
asio::awaitable<std::expected<AgentKeyedOutcome, std::uint8_t>> close_context_mailbox(AgentContextRef context);

}  // namespace nomvel::agent_runtime
