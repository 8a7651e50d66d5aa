#pragma once
// The answer of one shell request, carried back exactly once whichever producer comes first: the shell dispatch
// refusing at once, the port the shell handed the request to answering on its own thread, or the shutdown. The slot
// holds only the requester's callback, never an answer: the first completion takes the callback out under the lock
// and calls it after the unlock, so a callback may lock the requester's channel or cell, post to the shell or
// complete another slot with no lock order to respect. Every later completion finds the slot spent and drops its
// answer. A slot whose last reference goes while still armed frees the callback uncalled: for a channel callback
// that drops the sender, so the requester sees its channel closed instead of waiting for an answer that cannot come.

#include <concepts>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "nomvel/base/one_shot.hpp"
#include "nomvel/platform/clock.hpp"

namespace nomvel::app {

// The slot is the base's one-shot slot: its receiver is the requester's callback, taken under the lock and called
// after it.
template <class T>
using ShellReplySlot = base::OneShotSlot<T>;

// One reference to a slot: the message, the shell's table of pending requests and each producer hold their own.
template <class T>
using ShellReplyRef = std::shared_ptr<ShellReplySlot<T>>;

template <class T>
ShellReplyRef<T> new_shell_reply_slot(typename ShellReplySlot<T>::Receiver callback) {
  return std::make_shared<ShellReplySlot<T>>(std::move(callback));
}

// Consumes the caller's reference and the answer. The answer reaches the callback when this is the first completion,
// and is dropped (with all it owns) otherwise; the reference is released last.
template <class T>
void complete_shell_reply(ShellReplyRef<T> slot, T answer) {
  if (slot) static_cast<void>(slot->deliver(std::move(answer)));
  slot.reset();
}

// The channel callback: the answer goes into the requester's reply channel; a requester that stopped waiting makes
// the send discard it.
template <class T>
typename ShellReplySlot<T>::Receiver shell_channel_reply(base::ReplySender<T> sender) {
  return [sender = std::move(sender)](T answer) mutable { static_cast<void>(sender.send(std::move(answer))); };
}

// The answer cell of a synchronous request: the requester waits on the cell's condition with a deadline. Storing
// replaces what the cell held; a slot dropped unanswered leaves the cell empty, and the requester's deadline ends
// its wait.
template <class T>
struct ShellAnswerCell {
  explicit ShellAnswerCell(platform::Clock& clock = platform::real_clock()) : clock(clock) {}
  platform::Clock& clock;
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<T> answer;
};

// Replaces the cell's answer under its lock, wakes its waiters and releases the caller's reference. The earlier
// answer is destroyed after the unlock.
template <class T>
void store_shell_answer(std::shared_ptr<ShellAnswerCell<T>> cell, T answer) {
  if (!cell) return;
  std::optional<T> earlier;
  {
    std::lock_guard lock(cell->mutex);
    earlier = std::exchange(cell->answer, std::optional<T>(std::move(answer)));
  }
  cell->cv.notify_all();
  cell.reset();
}

// Takes the answer, waiting for it until `deadline`; none when the deadline passed first.
template <class T>
std::optional<T> wait_shell_answer(ShellAnswerCell<T>& cell, platform::Clock::time_point deadline) {
  std::unique_lock lock(cell.mutex);
  cell.clock.wait_until(lock, cell.cv, deadline, [&] { return cell.answer.has_value(); });
  return std::exchange(cell.answer, std::nullopt);
}

template <class T>
typename ShellReplySlot<T>::Receiver shell_cell_reply(std::shared_ptr<ShellAnswerCell<T>> cell) {
  return [cell = std::move(cell)](T answer) mutable { store_shell_answer(std::move(cell), std::move(answer)); };
}

// The outcome of a fanned-out request and of each of its parts: success (with the flag a part may set), or failure
// with a one-byte code.
struct ShellRequestOutcome {
  std::optional<std::uint8_t> failure;
  bool flag = false;
  bool ok() const { return !failure; }
  friend bool operator==(const ShellRequestOutcome&, const ShellRequestOutcome&) = default;
};

// The part-answer codes a join counts.
inline constexpr std::uint8_t kShellPartSucceeded = 5;
inline constexpr std::uint8_t kShellPartFailed = 3;
inline constexpr std::uint8_t kShellPartFlagged = 6;  // a success that sets the request's flag

// One fanned-out shell request: the request's own slot is completed once, when the last part is in.
struct ShellRequestJoin {
  ShellRequestJoin(std::size_t parts, ShellReplyRef<ShellRequestOutcome> reply)
      : remaining(parts), reply(std::move(reply)) {}
  std::mutex mutex;
  std::size_t remaining;
  std::optional<std::uint8_t> failure;  // the first failure code in
  bool flag = false;
  ShellReplyRef<ShellRequestOutcome> reply;
};

// Counts one part in: 5 success, 6 success with the flag, any other code a failure with that code (the first kept).
// The last part completes the request with success carrying the flag, or with the kept failure code; parts beyond
// the count change nothing.
void join_shell_sub_answer(ShellRequestJoin& join, std::uint8_t code);

// The join callback of one part's slot: its success counts as 5, its failure as 3; the part-answer is dropped.
ShellReplySlot<ShellRequestOutcome>::Receiver shell_join_reply(std::shared_ptr<ShellRequestJoin> join);

// A copyable reference to a slot, as a message and the shell's port completions carry it: calling it completes the
// slot (the first call reaches the callback, later ones are dropped). Made from a callable, it makes the slot.
template <class T>
class ShellReplyHandle {
 public:
  ShellReplyHandle() = default;
  explicit ShellReplyHandle(ShellReplyRef<T> slot) : slot_(std::move(slot)) {}
  template <class F>
  requires(!std::same_as<std::remove_cvref_t<F>, ShellReplyHandle> && std::invocable<F&, T>)
      ShellReplyHandle(F callback)  // NOLINT: a callback converts, as the message builders write it
      : slot_(new_shell_reply_slot<T>(std::move(callback))) {}

  void operator()(T answer) const { complete_shell_reply(slot_, std::move(answer)); }
  explicit operator bool() const { return slot_ != nullptr; }
  const ShellReplyRef<T>& slot() const { return slot_; }

 private:
  ShellReplyRef<T> slot_;
};

}  // namespace nomvel::app
