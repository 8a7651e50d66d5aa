#include "nomvel/app/actor/mailbox.hpp"

#include <limits>
#include <utility>

#include "nomvel/app/actor/shared_state.hpp"
#include "nomvel/app/actor/timer.hpp"

namespace nomvel::app {

namespace {

// Kinds that must reach the shell or be refused: their requesters wait for an answer, so they never merge and never
// push another message out. Looked up below every envelope.
bool never_merges(std::uint8_t innermost_kind) {
  return innermost_kind == 134 || (innermost_kind >= 138 && innermost_kind <= 141);
}

constexpr std::uint8_t kWakeOnly = 46;    // an empty wake-up: one queued is as good as many
constexpr std::uint8_t kNewestOnly = 34;  // only the newest one matters, and it goes to the back

std::size_t limit_for(const ShellQueueEntry& entry) {
  if (entry.message.kind() == kShellShutdown) return kShellMailboxShutdownLimit;
  return entry.priority ? kShellMailboxPriorityLimit : kShellMailboxLimit;
}

// Whether more envelopes than the bound wrap the message; it stops counting past the bound.
bool nested_too_deep(const ShellMessage& message) {
  std::size_t depth = 0;
  for (const ShellMessage* inner = message.envelope_inner(); inner; inner = inner->envelope_inner()) {
    if (++depth > kShellMaxEnvelopeDepth) return true;
  }
  return false;
}

// The oldest queued message that `pick` chooses.
template <class Pick>
std::optional<std::size_t> oldest(const ShellQueue& queue, Pick pick) {
  for (std::size_t i = 0; i < queue.size(); ++i) {
    if (pick(queue.at(i))) return i;
  }
  return std::nullopt;
}

}  // namespace

ShellQueueEntry describe_shell_message(ShellMessage message) {
  ShellQueueEntry entry;
  entry.priority = is_priority_shell_message(message);
  entry.mailbox_class = shell_mailbox_message_class(message);
  entry.key = shell_mailbox_coalescing_key(message);
  entry.message = std::move(message);
  return entry;
}

void ShellQueue::push_back(ShellQueueEntry entry) {
  if (count_ == slots_.size()) {
    // Full below the caller's limit: the only time the buffer grows.
    std::vector<ShellQueueEntry> grown(slots_.empty() ? 16 : slots_.size() * 2);
    for (std::size_t i = 0; i < count_; ++i) grown[i] = std::move(slot(i));
    slots_ = std::move(grown);
    head_ = 0;
  }
  ++kinds_[entry.message.kind()];
  slot(count_) = std::move(entry);
  ++count_;
}

ShellMessage ShellQueue::pop_front() { return remove(0); }

ShellMessage ShellQueue::remove(std::size_t index) {
  ShellMessage message = std::move(slot(index).message);
  --kinds_[message.kind()];
  // Close the gap from the nearer end.
  if (index < count_ / 2) {
    for (std::size_t i = index; i > 0; --i) slot(i) = std::move(slot(i - 1));
    slot(0) = ShellQueueEntry{};
    head_ = (head_ + 1) % slots_.size();
  } else {
    for (std::size_t i = index; i + 1 < count_; ++i) slot(i) = std::move(slot(i + 1));
    slot(count_ - 1) = ShellQueueEntry{};
  }
  --count_;
  return message;
}

std::vector<ShellMessage> ShellQueue::take_all() {
  std::vector<ShellMessage> messages;
  messages.reserve(count_);
  for (std::size_t i = 0; i < count_; ++i) {
    messages.push_back(std::move(slot(i).message));
    slot(i) = ShellQueueEntry{};
  }
  head_ = 0;
  count_ = 0;
  kinds_ = {};
  return messages;
}

std::expected<void, ShellPushRefused> shell_mailbox_push(ShellSharedState& state, ShellMessage message) {
  if (nested_too_deep(message)) return std::unexpected(ShellPushRefused{PushOutcome::Full, std::move(message)});
  ShellQueueEntry entry = describe_shell_message(std::move(message));
  // Whatever the push removes is destroyed after the lock is released, on the way out of this function.
  std::optional<ShellMessage> dropped;

  // A poisoned lock is taken over: every step below leaves the mailbox whole at each point where it could fail.
  const PushOutcome outcome = state.mailbox.recover([&](ShellMailbox& box, bool) {
    if (box.closed) return PushOutcome::Closed;
    if (box.draining) {
      if (!entry.priority) return PushOutcome::Draining;
      // Kept aside for the shell's drain; the producer still hears that the mailbox is draining.
      ShellQueueEntry copy = describe_shell_message(entry.message.clone());
      if (copy.mailbox_class) {
        for (std::size_t i = box.side.size(); i-- > 0;) {
          const auto& queued = box.side.at(i).mailbox_class;
          if (queued && same_mailbox_class(*queued, *copy.mailbox_class)) {
            dropped = box.side.remove(i);
            break;
          }
        }
      }
      if (box.side.size() < kShellSideQueueLimit) box.side.push_back(std::move(copy));
      return PushOutcome::Draining;
    }

    ShellQueue& queue = box.main;
    const std::size_t limit = limit_for(entry);
    if (never_merges(entry.message.innermost().kind()) && queue.size() >= limit) return PushOutcome::Full;

    auto accept = [&] {
      if (entry.message.kind() == kShellShutdown) box.draining = true;
      return PushOutcome::Accepted;
    };
    auto replace = [&](std::size_t index) {
      dropped = queue.remove(index);
      queue.push_back(std::move(entry));
      return accept();
    };

    if (entry.message.kind() == kWakeOnly && queue.count_of_kind(kWakeOnly) > 0) {
      dropped = std::move(entry.message);
      return accept();
    }
    if (entry.message.kind() == kNewestOnly && queue.count_of_kind(kNewestOnly) > 0) {
      return replace(*oldest(queue, [](const ShellQueueEntry& e) { return e.message.kind() == kNewestOnly; }));
    }
    if (entry.key) {
      // Only an update newer than the last unkeyed message (the barrier) may be replaced, so that no message moves
      // ahead of one it was queued behind.
      for (std::size_t i = queue.size(); i-- > 0;) {
        const auto& queued = queue.at(i).key;
        if (!queued) break;
        if (coalescing_keys_match(*queued, *entry.key)) return replace(i);
      }
    }
    if (queue.size() < limit) {
      queue.push_back(std::move(entry));
      return accept();
    }
    if (entry.priority && entry.mailbox_class) {
      const auto same = oldest(queue, [&](const ShellQueueEntry& e) {
        return e.mailbox_class && same_mailbox_class(*e.mailbox_class, *entry.mailbox_class);
      });
      if (same) return replace(*same);
    }
    const auto evictable = oldest(queue, [](const ShellQueueEntry& e) { return !e.priority && e.key; });
    if (evictable) return replace(*evictable);
    return PushOutcome::Full;
  });

  if (outcome != PushOutcome::Accepted) return std::unexpected(ShellPushRefused{outcome, std::move(entry.message)});
  state.shell_wake.wake();
  return {};
}

ShellMessage recv_shell_message(ShellSharedState& state) {
  for (;;) {
    const auto seen = state.shell_wake.load();
    auto next = state.mailbox.recover([](ShellMailbox& box, bool) -> std::optional<ShellMessage> {
      if (!box.main.empty()) return box.main.pop_front();
      if (box.closed) return ShellMessage(kShellNoMoreMessages);
      return std::nullopt;
    });
    if (next) return std::move(*next);
    state.shell_wake.wait_until(seen, Clock::time_point::max());
  }
}

std::vector<ShellMessage> close_shell_mailbox(ShellSharedState& state) {
  std::vector<ShellMessage> aside;
  auto queued = state.mailbox.recover([&](ShellMailbox& box, bool) {
    box.closed = true;
    aside = box.side.take_all();
    return box.main.take_all();
  });
  state.shell_wake.wake();
  aside.clear();
  reset_timer_deadlines(state);
  return queued;
}

bool register_shell_owner(ShellSharedState& state) {
  enum class Registration : std::uint8_t { registered, closed, overflowed };
  std::vector<ShellMessage> aside;
  const auto registration = state.mailbox.recover([&](ShellMailbox& box, bool) {
    if (box.closed) return Registration::closed;
    if (box.owners == std::numeric_limits<std::uint64_t>::max()) {
      // A count that wrapped would let the last release close a mailbox that still has owners.
      box.closed = true;
      aside = box.side.take_all();
      return Registration::overflowed;
    }
    ++box.owners;
    return Registration::registered;
  });
  if (registration == Registration::registered) return true;
  if (registration == Registration::overflowed) state.shell_wake.wake();
  aside.clear();
  reset_timer_deadlines(state);
  return false;
}

bool release_shell_owner(ShellSharedState& state) {
  std::vector<ShellMessage> aside;
  const bool closing = state.mailbox.recover([&](ShellMailbox& box, bool) {
    if (box.owners > 1) {
      --box.owners;
      return false;
    }
    if (box.owners == 1) {
      --box.owners;
      if (box.closed) return false;
    }
    // The last owner is gone: nothing new can come, and what is queued is still delivered.
    box.closed = true;
    aside = box.side.take_all();
    return true;
  });
  if (!closing) return false;
  state.shell_wake.wake();
  aside.clear();
  reset_timer_deadlines(state);
  return true;
}

}  // namespace nomvel::app
