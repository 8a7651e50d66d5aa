/*
 * Merges a context's stops and mailbox messages with two side channels, notices and controls, into
 * one stream of items for a receiver. Producers push into bounded queues and fire `changed`, which
 * wakes the receiving loop to look at its sources again in a fixed order. Closing sets a bit in a
 * shared state word: later pushes are refused, while queued records can still be taken. The end of
 * a run goes through a separate drain, which shuts the mailbox and answers with the outcome or a
 * code.
 */
#include "nomvel/agent_runtime/context_receive.hpp"

#include <asio/this_coro.hpp>
#include <utility>

#include "nomvel/base/fatal.hpp"

namespace nomvel::agent_runtime {

namespace context_receive {

bool push(AgentSignalChannels& channels, base::BoundedMpmcQueue<ChannelRecord>& queue, ChannelRecord record) {
  if (channels.state.load(std::memory_order_acquire) != 0) return false;
  // `try_push` hands the record back when the queue is full, so a value means failure; the caller
  // gets false, as it does for closed channels.
  const bool pushed = !queue.try_push(std::move(record)).has_value();
  channels.changed.notify_all();
  return pushed;
}

// The close reason the state word names, bit 1 before bit 2 before bit 0.
std::optional<std::uint8_t> close_reason(std::uint8_t state) {
  // With the bits for reasons 0 and 2 both set, the answer is 2; no bit set means the channels are
  // open.
  if ((state & kChannelsClosedReason1) != 0) return 1;
  if ((state & kChannelsClosedReason2) != 0) return 2;
  if ((state & kChannelsClosedReason0) != 0) return 0;
  return std::nullopt;
}

}  // namespace context_receive

bool push_notice(AgentSignalChannels& channels, ChannelRecord record) {
  return context_receive::push(channels, channels.notice, std::move(record));
}

bool push_control(AgentSignalChannels& channels, ChannelRecord record) {
  return context_receive::push(channels, channels.control, std::move(record));
}

void close_signal_channels(AgentSignalChannels& channels, std::uint8_t reason) {
  if (reason > 2) base::fail_fatally("close reason out of range");
  // Reason 2 sets the bit of value 4. Or-ing keeps the bits of earlier closes, so several reasons
  // can stand together.
  channels.state.fetch_or(static_cast<std::uint8_t>(1u << reason), std::memory_order_acq_rel);
  channels.changed.notify_all();
}

std::optional<ChannelRecord> take_notice(AgentSignalChannels& channels) { return channels.notice.try_pop(); }
std::optional<ChannelRecord> take_control(AgentSignalChannels& channels) { return channels.control.try_pop(); }

asio::awaitable<ContextItem> next_context_message(AgentContextRef context,
                                                  std::shared_ptr<AgentSignalChannels> channels,
                                                  ContextReceiveState& receiver) {
  for (;;) {
    // Armed before anything is looked at, so a push between a look and the wait still wakes it.
    NotificationWait wait(co_await asio::this_coro::executor);
    wait.arm(context->state_changed);
    wait.arm(context->mailbox->received);
    wait.arm(channels->changed);
    const bool terminal = context->expired.load(std::memory_order_acquire);
    const bool stop = context->cancel_requested.load(std::memory_order_acquire);
    if (terminal && !receiver.terminal_delivered) {
      receiver.terminal_delivered = true;
      co_return TerminalStop{};
    }
    if (stop && !receiver.stop_delivered && !terminal) {
      receiver.stop_delivered = true;
      co_return StopSignal{};
    }
    // After a stop, messages are no longer handed out here. They stay queued, and
    // `close_context_mailbox` then reports them as left over.
    if (!terminal && !stop) {
      if (auto message = pop_agent_message(*context->mailbox)) co_return std::move(*message);
    }
    if (auto notice = take_notice(*channels)) co_return NoticeItem{std::move(*notice)};
    // The close is told only after the terminal stop was delivered and no notice is left. Nothing
    // marks it as delivered, so later calls repeat it, and controls still queued are not reached.
    if (const auto reason = context_receive::close_reason(channels->state.load(std::memory_order_acquire));
        reason && receiver.terminal_delivered) {
      co_return ChannelsClosed{*reason};
    }
    if (auto control = take_control(*channels)) co_return ControlItem{std::move(*control)};
    co_await wait.wait();
  }
}

asio::awaitable<std::expected<AgentKeyedOutcome, std::uint8_t>> close_context_mailbox(AgentContextRef context) {
  auto& mailbox = *context->mailbox;
  // Senders are shut out and waited for before the queues are looked at, since an empty queue
  // proves nothing while one may still push.
  close_mailbox_to_senders(mailbox);
  mailbox.received.notify_all();
  co_await wait_mailbox_senders_drained(context->mailbox);
  if (mailbox.queue.try_pop()) co_return std::unexpected(kDrainMessagesLeft);
  if (context->control_queue.try_pop()) co_return std::unexpected(kDrainControlsLeft);
  if ((mailbox.flags.load(std::memory_order_acquire) & kMailboxOverflowed) != 0)
    co_return std::unexpected(kDrainOverflowed);
  {
    const std::lock_guard lock(context->outcome_mutex);
    if (context->outcome) co_return *context->outcome;
  }
  // Finishing is tried before Finished, so a commit landing between the two tries is still caught
  // by the second.
  for (const AgentContextState from : {AgentContextState::Finishing, AgentContextState::Finished}) {
    AgentContextState expected = from;
    if (context->state.compare_exchange_strong(expected, AgentContextState::Stopping, std::memory_order_acq_rel)) break;
  }
  context->state_changed.notify_all();
  co_return std::unexpected(kDrainStopping);
}

}  // namespace nomvel::agent_runtime
