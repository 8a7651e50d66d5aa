#pragma once
// The system's memory level watched on a "memory-pressure" thread of its own and told to the browser shell whenever
// it changes, so the shell can let tabs sleep while memory is scarce. The system offers no notification of its own,
// so the thread reads the level again every second; the stop wakes it at once.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "nomvel/base/thread.hpp"
#include "nomvel/platform/clock.hpp"

namespace nomvel::desktop {

inline constexpr std::string_view kMemoryPressureThreadName = "memory-pressure";
// Without notifications only a new read can see a change, at every level; that also keeps the re-check of low
// memory (level 2) well within its 10 seconds.
inline constexpr std::chrono::milliseconds kMemoryRecheckInterval{1'000};

// The level now (0 plenty, 1 normal, 2 low); none when it cannot be read, which ends the watch.
using MemoryLevelRead = std::function<std::optional<std::uint8_t>()>;
// Hands a level to the shell; false when its mailbox refused it (the level is then dropped, not retried).
using MemoryLevelSend = std::function<bool(std::uint8_t level)>;

// What the monitor sends after a read: the first read sends any level but plenty; a later one sends a level that
// differs from the last read's (plenty included).
class MemoryLevelFollower {
 public:
  std::optional<std::uint8_t> follow(std::uint8_t level);

 private:
  std::optional<std::uint8_t> last_;
};

class MemoryPressureMonitor {
 public:
  // Starts the thread; none when it cannot start (the program then goes without memory levels, silently).
  static std::unique_ptr<MemoryPressureMonitor> start(MemoryLevelRead read, MemoryLevelSend send,
                                                      platform::Clock& clock = platform::real_clock());
  // Stops the watch and joins the thread, once.
  ~MemoryPressureMonitor();
  MemoryPressureMonitor(const MemoryPressureMonitor&) = delete;
  MemoryPressureMonitor& operator=(const MemoryPressureMonitor&) = delete;

  // Signals the stop, which stays signalled: a stop before the thread's next wait is not lost.
  void signal_stop();
  // Signals the stop and joins the thread unless that was done already. Safe to call again.
  void stop();
  // Whether the thread's body returned (a failed read ends it early).
  bool ended() const { return thread_.ended(); }

  struct Shared {
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
  };

 private:
  MemoryPressureMonitor() = default;
  std::shared_ptr<Shared> shared_;
  base::Thread thread_;
  bool joined_ = false;
};

}  // namespace nomvel::desktop
