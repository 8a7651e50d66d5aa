#pragma once
// The browser shell's mailbox: every thread reaches the shell by pushing a ShellMessage here, and the push answers at
// once. The queue stays useful under pressure: messages that only carry the newest state replace their older copy,
// priority messages may use a far larger limit than ordinary ones, and a full queue evicts a mergeable message before
// it refuses. A refused message goes back to its producer with the reason. After the shutdown message the mailbox
// drains: it refuses new work while the shell empties the queue.
//
// Locks: the mailbox lock is a leaf. Messages that a push or a close removes are destroyed after it is released (a
// message may own a reply slot, which has a lock of its own), and the timer reset that follows a close runs after it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "nomvel/app/actor/message.hpp"

namespace nomvel::app {

struct ShellSharedState;

// Limits of the main queue by the pushed message, counting the main queue only.
inline constexpr std::size_t kShellMailboxLimit = 960;
inline constexpr std::size_t kShellMailboxPriorityLimit = 12'735;
inline constexpr std::size_t kShellMailboxShutdownLimit = 12'736;  // kind 166: room for shutdown after everything
inline constexpr std::size_t kShellSideQueueLimit = 11'775;
// Window envelopes one message may sit in. The rules below look through every envelope, and the shell opens them one
// by one: a message nested deeper is refused with `Full` before any of that, and handed back.
inline constexpr std::size_t kShellMaxEnvelopeDepth = 8;

enum class PushOutcome : std::uint8_t { Full = 0, Draining = 1, Closed = 2, Accepted = 3 };

// A refusal: Full, Draining or Closed, with the pushed message handed back unchanged.
struct ShellPushRefused {
  PushOutcome outcome;
  ShellMessage message;
};

// A class lets a priority message replace a queued one of the same class when the queue is full. Class numbers are
// 0-20; the words are payload fields read from the message (at most four).
struct MailboxClass {
  std::uint8_t number = 0;
  std::array<std::uint64_t, 4> words{};
};

// A key lets a message replace its older copy: its scope (a window, or global), a key kind 0-59 and up to five
// payload words w1-w5 (words[0] is w1).
struct CoalescingKey {
  std::optional<std::uint64_t> window;
  std::uint8_t kind = 0;
  std::array<std::uint64_t, 5> words{};
};

bool is_priority_shell_message(const ShellMessage& message);
// Computed on the outer message only: an envelope has no class.
std::optional<MailboxClass> shell_mailbox_message_class(const ShellMessage& message);
// An envelope's key is its inner message's key scoped by the envelope's window.
std::optional<CoalescingKey> shell_mailbox_coalescing_key(const ShellMessage& message);
bool same_mailbox_class(const MailboxClass& a, const MailboxClass& b);
bool coalescing_keys_match(const CoalescingKey& a, const CoalescingKey& b);

// A queued message with the rule answers the push scans look at, worked out once when it is pushed.
struct ShellQueueEntry {
  ShellMessage message;
  bool priority = false;
  std::optional<MailboxClass> mailbox_class;
  std::optional<CoalescingKey> key;
};

ShellQueueEntry describe_shell_message(ShellMessage message);

// A ring of queued messages, oldest first. It keeps its buffer and grows only when it is full.
class ShellQueue {
 public:
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // 0 is the oldest.
  const ShellQueueEntry& at(std::size_t index) const { return slots_[position(index)]; }
  std::size_t count_of_kind(std::uint8_t kind) const { return kinds_[kind]; }

  void push_back(ShellQueueEntry entry);
  ShellMessage pop_front();
  ShellMessage remove(std::size_t index);
  // Every message, oldest first; the buffer stays.
  std::vector<ShellMessage> take_all();

 private:
  ShellQueueEntry& slot(std::size_t index) { return slots_[position(index)]; }
  // Scans call this for every entry: a wrap by subtraction, not a division.
  std::size_t position(std::size_t index) const {
    const std::size_t p = head_ + index;
    return p >= slots_.size() ? p - slots_.size() : p;
  }

  std::vector<ShellQueueEntry> slots_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::array<std::uint32_t, 256> kinds_{};  // queued messages by outer kind
};

// Guarded by the mailbox lock of the ShellSharedState.
struct ShellMailbox {
  ShellQueue main;
  ShellQueue side;  // priority copies taken while draining, at most kShellSideQueueLimit
  std::uint64_t owners = 0;
  bool closed = false;
  bool draining = false;
};

// Never blocks. Accepted covers a message that was queued, one that replaced a queued message and one that was
// dropped because an equal message was already queued.
std::expected<void, ShellPushRefused> shell_mailbox_push(ShellSharedState& state, ShellMessage message);
// The next message, waiting for one; kind 167 once the mailbox is closed and empty. Only the shell thread calls it.
ShellMessage recv_shell_message(ShellSharedState& state);
// Closes the mailbox and answers every message that was queued, oldest first.
std::vector<ShellMessage> close_shell_mailbox(ShellSharedState& state);
// Whether a new owner was registered: false once closed, and when the count would overflow (which closes).
bool register_shell_owner(ShellSharedState& state);
// Releases one owner. True when this release closed the mailbox, so that the owner's handle stops the shell's start
// gate; the messages already queued are still delivered.
bool release_shell_owner(ShellSharedState& state);

}  // namespace nomvel::app
