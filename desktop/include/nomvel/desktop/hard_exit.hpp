#pragma once
// The hard-exit watchdog: a thread prepared during set-up that sleeps until the first shutdown step arms it, then
// ends the process with exit code 1 once thirty seconds have passed, whatever still hangs (the shell, the engine,
// storage). Its deadline is set once and never moved.

#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "nomvel/platform/clock.hpp"

namespace nomvel::desktop {

inline constexpr std::chrono::seconds kHardExitWindow{30};
inline constexpr const char* kHardExitThreadName = "nomvel-hard-exit";

class HardExitWatchdog : public std::enable_shared_from_this<HardExitWatchdog> {
 public:
  // How the process ends once the deadline passed; the program's is exit_process, which never returns.
  using Exit = std::function<void(int code)>;

  static std::shared_ptr<HardExitWatchdog> create(platform::Clock& clock, Exit exit);

  // Starts the watchdog thread once; a second call answers success. A thread that cannot start leaves the watchdog
  // unprepared and answers the system's text.
  std::expected<void, std::string> prepare();
  // False (nothing set) while unprepared; otherwise the deadline is now + 30 s unless an earlier arming set it.
  bool arm();
  bool prepared() const;
  std::optional<platform::Clock::time_point> deadline() const;

 private:
  HardExitWatchdog(platform::Clock& clock, Exit exit) : clock_(clock), exit_(std::move(exit)) {}
  void run();

  platform::Clock& clock_;
  Exit exit_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::optional<platform::Clock::time_point> deadline_;
  bool prepared_ = false;
};

}  // namespace nomvel::desktop
