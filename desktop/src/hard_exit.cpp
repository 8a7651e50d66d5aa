#include "nomvel/desktop/hard_exit.hpp"

#include <utility>

#include "nomvel/base/thread.hpp"

namespace nomvel::desktop {

std::shared_ptr<HardExitWatchdog> HardExitWatchdog::create(platform::Clock& clock, Exit exit) {
  return std::shared_ptr<HardExitWatchdog>(new HardExitWatchdog(clock, std::move(exit)));
}

std::expected<void, std::string> HardExitWatchdog::prepare() {
  {
    std::lock_guard lock(mutex_);
    if (prepared_) return {};
    prepared_ = true;
  }
  // The thread keeps the watchdog alive: nothing cancels it, and it only ends by ending the process.
  auto started = base::Thread::start(kHardExitThreadName, [self = shared_from_this()] { self->run(); }, clock_);
  if (!started) {
    std::lock_guard lock(mutex_);
    prepared_ = false;
    return std::unexpected(started.error().text);
  }
  return {};
}

bool HardExitWatchdog::arm() {
  std::lock_guard lock(mutex_);
  if (!prepared_) return false;
  if (!deadline_) {
    deadline_ = clock_.now() + kHardExitWindow;
    wake_.notify_all();
  }
  return true;
}

bool HardExitWatchdog::prepared() const {
  std::lock_guard lock(mutex_);
  return prepared_;
}

std::optional<platform::Clock::time_point> HardExitWatchdog::deadline() const {
  std::lock_guard lock(mutex_);
  return deadline_;
}

void HardExitWatchdog::run() {
  std::unique_lock lock(mutex_);
  (void)clock_.wait_until(lock, wake_, platform::Clock::time_point::max(), [this] { return deadline_.has_value(); });
  const auto deadline = *deadline_;
  while (clock_.now() < deadline) (void)clock_.wait_until(lock, wake_, deadline, [] { return false; });
  lock.unlock();
  exit_(1);
}

}  // namespace nomvel::desktop
