#pragma once
// The latest short message for each recipient of a page run, with the waiter the page run sleeps on. A recipient's
// new message replaces its old one; the slots are few, so a message for a new recipient takes the place of one that
// was read, and is dropped when every slot still waits to be read. The waiter is woken after the slots' lock is
// released, so a waker that posts again cannot deadlock.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/base/lock.hpp"
#include "nomvel/core/ulid.hpp"

namespace nomvel::app::work_runtime {

inline constexpr std::size_t kTaskMessageSlots = 16;
inline constexpr std::size_t kTaskMessageMaxChars = 2'048;

// What the recipient acknowledges a message through; opaque here.
using TaskMessageAck = std::shared_ptr<void>;

struct TaskMessageSlot {
  std::string text;
  TaskMessageAck ack;
  std::uint8_t unread = 0;
};

// A wake that fires once until it is re-armed by the waiter.
class TaskWaiter {
 public:
  // Replaces the registered waker.
  void register_waker(std::function<void()> waker);
  // Clears the notified flag; the waiter calls it before it looks at the slots again.
  bool take_notified();

 private:
  friend void wake_task_waiter(TaskWaiter& waiter);
  std::atomic<bool> notified_{false};
  std::mutex mutex_;
  std::function<void()> waker_;
};

void wake_task_waiter(TaskWaiter& waiter);

struct TaskMessageSlots {
  base::PoisonableLock<std::map<core::Ulid, TaskMessageSlot>> slots;
  TaskWaiter waiter;
};

void post_task_message(TaskMessageSlots& slots, core::Ulid recipient, std::string_view bytes, TaskMessageAck ack);
void mark_task_message_read(TaskMessageSlots& slots, core::Ulid recipient);
// The recipient's slot as it stands; nothing when it has none or the lock is poisoned.
std::optional<TaskMessageSlot> read_task_message(TaskMessageSlots& slots, core::Ulid recipient);

}  // namespace nomvel::app::work_runtime
