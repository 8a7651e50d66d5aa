#include "nomvel/app/work_runtime/task_messages.hpp"

#include <utility>

#include "nomvel/core/utf8.hpp"

namespace nomvel::app::work_runtime {

void TaskWaiter::register_waker(std::function<void()> waker) {
  std::function<void()> old;
  std::lock_guard lock(mutex_);
  old = std::exchange(waker_, std::move(waker));
}

bool TaskWaiter::take_notified() { return notified_.exchange(false); }

void wake_task_waiter(TaskWaiter& waiter) {
  if (waiter.notified_.exchange(true)) return;
  std::function<void()> waker;
  {
    std::lock_guard lock(waiter.mutex_);
    waker = waiter.waker_;
  }
  // Called without the lock: a waker may register again or post a message.
  if (waker) waker();
}

void post_task_message(TaskMessageSlots& slots, core::Ulid recipient, std::string_view bytes, TaskMessageAck ack) {
  std::string text(core::utf8::first_chars(bytes, kTaskMessageMaxChars));
  // A replaced or refused message and handle end after the lock is released.
  TaskMessageSlot dropped;
  const auto wake = slots.slots.with([&](std::map<core::Ulid, TaskMessageSlot>& held) {
    auto found = held.find(recipient);
    if (found == held.end() && held.size() >= kTaskMessageSlots) {
      auto read = held.begin();
      while (read != held.end() && read->second.unread != 0) ++read;
      if (read == held.end()) {
        dropped = TaskMessageSlot{std::move(text), std::move(ack), 0};
        return false;
      }
      dropped = std::move(read->second);
      held.erase(read);
    }
    const bool fresh_handle = ack && (found == held.end() || !found->second.ack);
    TaskMessageSlot next{std::move(text), std::move(ack), 1};
    if (found == held.end()) {
      held.emplace(recipient, std::move(next));
    } else {
      dropped = std::exchange(found->second, std::move(next));
    }
    return fresh_handle;
  });
  if (wake.value_or(false)) wake_task_waiter(slots.waiter);
}

void mark_task_message_read(TaskMessageSlots& slots, core::Ulid recipient) {
  const auto wake = slots.slots.with([&](std::map<core::Ulid, TaskMessageSlot>& held) {
    auto found = held.find(recipient);
    if (found == held.end()) return false;
    return std::exchange(found->second.unread, std::uint8_t{0}) != 0;
  });
  if (wake.value_or(false)) wake_task_waiter(slots.waiter);
}

std::optional<TaskMessageSlot> read_task_message(TaskMessageSlots& slots, core::Ulid recipient) {
  auto slot = slots.slots.with([&](std::map<core::Ulid, TaskMessageSlot>& held) -> std::optional<TaskMessageSlot> {
    auto found = held.find(recipient);
    if (found == held.end()) return std::nullopt;
    return found->second;
  });
  if (!slot) return std::nullopt;
  return std::move(*slot);
}

}  // namespace nomvel::app::work_runtime
