#pragma once
// The display's power state as one of the reasons the machine is not in use: the X server's power management is read
// on the UI loop's timer, since it announces nothing, and its "off" keeps the display-off reason set.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "nomvel/desktop/system_activity.hpp"
#include "nomvel/platform/ui_loop.hpp"

namespace nomvel::desktop {

// Whether the display is off (standby and suspend only dim it); none when it cannot be told.
using DisplayOffReader = std::function<std::optional<bool>()>;

// Over a connection of its own to the session's X server; none from every read without one or without DPMS.
DisplayOffReader x11_display_off_reader();

inline constexpr std::chrono::milliseconds kDisplayPowerPollInterval{2000};

class DisplayPowerWatch : public std::enable_shared_from_this<DisplayPowerWatch> {
 public:
  DisplayPowerWatch(platform::UiLoop& loop, DisplayOffReader reader, SystemActivity& activity)
      : loop_(loop), reader_(std::move(reader)), activity_(activity) {}
  // Reads at once, then every interval until stopped. An unreadable state leaves the reason as it was.
  void start();
  void stop() { running_ = false; }

 private:
  void read_and_rearm();
  platform::UiLoop& loop_;
  DisplayOffReader reader_;
  SystemActivity& activity_;
  bool running_ = false;
};

}  // namespace nomvel::desktop
