#pragma once
// The time a task's page is with the person, which the task's own time limit does not count. While the page is handed
// over the task's deadline is held off by the longest a hand-over may last; once it is handed back the deadline is
// the old one moved later by the time it was with the person. The step loop sets the extension on the task's runtime
// thread; the task's finisher, which stops a runtime still running past the task's deadline, reads it from its own.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace nomvel::desktop::work_agent_task {

class HandedOverTime {
 public:
  // How much later than its limit the task's deadline now is.
  std::chrono::nanoseconds extension() const { return std::chrono::nanoseconds(ns_.load(std::memory_order_acquire)); }
  void set_extension(std::chrono::nanoseconds extension) { ns_.store(extension.count(), std::memory_order_release); }

 private:
  std::atomic<std::int64_t> ns_{0};
};

}  // namespace nomvel::desktop::work_agent_task
