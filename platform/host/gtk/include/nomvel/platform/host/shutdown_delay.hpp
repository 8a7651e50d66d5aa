#pragma once
// The login manager's "delay" lock on the system's shutdown: held while the program runs, so that a shutdown is
// announced (PrepareForShutdown) before it goes on, and released once the session is saved. The login manager waits
// for its delay locks at most its InhibitDelayMaxUSec (5 s unless the administrator raised it); after that the
// shutdown goes on and the session's processes receive SIGTERM.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace nomvel::platform::host {

class ShutdownDelayLock {
 public:
  // Asks the login manager on the bus at `bus_address` (empty: the system bus) for a "delay" lock on "shutdown" as
  // `who`, with `why` as the reason the system shows, and watches its PrepareForShutdown signal on a thread of its
  // own: the first announcement that the shutdown starts calls `preparing` on that thread. The same thread passes on
  // each PrepareForSleep to `sleeping` (true: the system is going to sleep; false: it woke). The error is the bus's
  // own text.
  static std::expected<std::unique_ptr<ShutdownDelayLock>, std::string> take(
      const std::string& who, const std::string& why, std::function<void()> preparing,
      const std::string& bus_address = {}, std::function<void(bool)> sleeping = {});
  ShutdownDelayLock(const ShutdownDelayLock&) = delete;
  ShutdownDelayLock& operator=(const ShutdownDelayLock&) = delete;
  // Stops watching and releases the lock.
  ~ShutdownDelayLock();

  // Lets a shutdown that waits for the lock go on; later calls do nothing.
  void release();
  // How long the login manager waits for delay locks, as it answered when the lock was taken; none when unknown.
  std::optional<std::chrono::microseconds> longest_delay() const;

  struct State;

 private:
  explicit ShutdownDelayLock(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace nomvel::platform::host
