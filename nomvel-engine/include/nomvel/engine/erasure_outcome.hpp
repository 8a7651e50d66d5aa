#pragma once
// The end of a profile erasure: the watchdog that answers it as unproven when it has no outcome after 8 seconds,
// the completion of the profile's browsing-data clear, and the deferred start of the worker that deletes the
// released user-data folder. Every path gives the erasure exactly one outcome (`ProfileErasure::complete`).

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "nomvel/base/thread.hpp"
#include "nomvel/engine/engine_port.hpp"
#include "nomvel/engine/shutdown_workers.hpp"

namespace nomvel::engine {

class EngineHost;

inline constexpr std::string_view kErasureWatchdogName = "nomvel-erasure-watchdog";
inline constexpr std::chrono::seconds kErasureWatchdogLimit{8};
inline constexpr std::string_view kErasureWatchdogNotStarted = "privacy: cannot start profile-erasure watchdog: ";
inline constexpr std::string_view kProfileClearFailed =
    "privacy: WebView2 profile clear failed; deleting the released UDF";

// One thread per erasure waits, on `clock`, until the erasure has an outcome, is stopped, or 8 seconds have passed;
// then it gives the erasure outcome 2. A thread that cannot start writes why and gives 2 at once. Dropping the
// watchdog stops and joins its threads.
class ThreadErasureWatchdog final : public ErasureWatchdog {
 public:
  explicit ThreadErasureWatchdog(platform::Clock& clock = platform::real_clock()) : clock_(clock) {}
  ~ThreadErasureWatchdog() override;
  ThreadErasureWatchdog(const ThreadErasureWatchdog&) = delete;
  ThreadErasureWatchdog& operator=(const ThreadErasureWatchdog&) = delete;

  void start(const SharedProfileErasure& erasure) override;
  void stop(const SharedProfileErasure& erasure) override;
  // Waits for the erasure's thread to end; true when it had none or it ended before `deadline`.
  bool join(const SharedProfileErasure& erasure, platform::Clock::time_point deadline);

  struct Wait;

 private:
  struct Watch {
    std::shared_ptr<Wait> wait;
    base::Thread thread;
  };
  platform::Clock& clock_;
  std::mutex mutex_;
  std::unordered_map<const ProfileErasure*, Watch> watches_;
};

// The completion of a WebView2 profile clear: a failure is written, and the deletion of the released folder goes on
// either way (`continue_deletion`, armed by the clear).
void finish_profile_clear(bool failed, std::move_only_function<void()> continue_deletion);

// The deferred start of the erasure worker: a worker that cannot start gives the erasure outcome 1.
std::optional<base::Thread> start_erasure_worker_task(ProfileDataClear clear, const SharedProfileErasure& erasure);

// The completion of the privacy clear's browsing-data clear: on success the erasure's next step is posted to the
// engine host (class 6); a failed clear or a refused post gives the erasure outcome 1. True when the step was posted.
using ErasureStep = std::move_only_function<void(EngineHost&, ViewKey profile, SharedProfileErasure)>;
bool profile_clear_completed(bool succeeded, ViewKey profile, SharedProfileErasure erasure, ErasureStep next);

}  // namespace nomvel::engine
