#include "nomvel/desktop/memory_pressure_monitor.hpp"

#include <utility>

namespace nomvel::desktop {

std::optional<std::uint8_t> MemoryLevelFollower::follow(std::uint8_t level) {
  const bool first = !last_.has_value();
  const bool changed = first ? level != 0 : level != *last_;
  last_ = level;
  if (!changed) return std::nullopt;
  return level;
}

std::unique_ptr<MemoryPressureMonitor> MemoryPressureMonitor::start(MemoryLevelRead read, MemoryLevelSend send,
                                                                    platform::Clock& clock) {
  std::unique_ptr<MemoryPressureMonitor> monitor(new MemoryPressureMonitor());
  monitor->shared_ = std::make_shared<Shared>();
  auto started = base::Thread::start(
      std::string(kMemoryPressureThreadName),
      [shared = monitor->shared_, read = std::move(read), send = std::move(send), &clock] {
        MemoryLevelFollower follower;
        while (true) {
          const auto level = read();
          if (!level) return;
          // A refused level is dropped: the next change is sent again.
          if (const auto told = follower.follow(*level)) static_cast<void>(send(*told));
          std::unique_lock lock(shared->mutex);
          const bool stopped = clock.wait_until(lock, shared->wake, clock.now() + kMemoryRecheckInterval,
                                                [&] { return shared->stopping; });
          if (stopped) return;
        }
      },
      clock);
  if (!started) return nullptr;
  monitor->thread_ = std::move(*started);
  return monitor;
}

void MemoryPressureMonitor::signal_stop() {
  {
    const std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
  }
  shared_->wake.notify_all();
}

void MemoryPressureMonitor::stop() {
  if (joined_) return;
  signal_stop();
  joined_ = true;
  static_cast<void>(thread_.join_until(platform::Clock::time_point::max()));
}

MemoryPressureMonitor::~MemoryPressureMonitor() { stop(); }

}  // namespace nomvel::desktop
