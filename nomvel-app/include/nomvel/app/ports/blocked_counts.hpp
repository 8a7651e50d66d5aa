#pragma once
// What the shell, the page engine and storage share about a profile's blocked requests: the counter the engine's
// request filters add to, the seven daily counts storage keeps and the ticket of a save in flight.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "nomvel/platform/clock.hpp"

namespace nomvel::app {

// Blocked requests not yet folded into the profile's daily counts. The engine adds from its filter threads; the shell
// only swaps the count with 0.
struct BlockedRequestCounter {
  std::atomic<std::uint64_t> count{0};
  // The engine keeps counts of its own that it must hand over before the count is read.
  std::atomic<bool> engine_holds{false};
  std::atomic<bool> counting{true};
};

// Blocked requests per local day, the last entry for `day` (days since the epoch, local time).
struct BlockedTallyDays {
  std::int64_t day = 0;
  std::array<std::uint64_t, 7> days{};
  friend bool operator==(const BlockedTallyDays&, const BlockedTallyDays&) = default;
};

inline constexpr std::uint8_t kBlockedSaveRunning = 0;
inline constexpr std::uint8_t kBlockedSaveStored = 1;
inline constexpr std::uint8_t kBlockedSaveFailed = 2;

// The status of one save: running until storage finishes it, then stored or failed. The shell reads it on its ticks
// and waits on it at shutdown.
class BlockedSaveTicket {
 public:
  std::uint8_t status() const {
    std::lock_guard lock(mutex_);
    return status_;
  }
  void finish(bool stored) {
    {
      std::lock_guard lock(mutex_);
      status_ = stored ? kBlockedSaveStored : kBlockedSaveFailed;
    }
    finished_.notify_all();
  }
  // The status once storage finished the save or `deadline` passed on `clock`.
  std::uint8_t wait_until(platform::Clock& clock, platform::Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    clock.wait_until(lock, finished_, deadline, [&] { return status_ != kBlockedSaveRunning; });
    return status_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable finished_;
  std::uint8_t status_ = kBlockedSaveRunning;
};

}  // namespace nomvel::app
