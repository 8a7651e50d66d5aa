/*
 * Feeds the display's power state into the activity tracker: an X11 reader asks the DPMS
 * extension, and a self-rearming timer on the loop turns each answer into setting or clearing the
 * DisplayOff reason. The reader gives no value when it can't tell, and the watch then leaves the
 * reason as it was.
 */
#include "nomvel/desktop/display_power.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/dpms.h>

namespace nomvel::desktop {

DisplayOffReader x11_display_off_reader() {
  // Opened once and shared by copies of the reader; the last copy to go closes it.
  struct Connection {
    ::Display* display = ::XOpenDisplay(nullptr);
    ~Connection() {
      if (display != nullptr) ::XCloseDisplay(display);
    }
  };
  auto connection = std::make_shared<Connection>();
  return [connection]() -> std::optional<bool> {
    ::Display* display = connection->display;
    int event_base = 0;
    int error_base = 0;
    if (display == nullptr || !::DPMSQueryExtension(display, &event_base, &error_base)) return std::nullopt;
    CARD16 level = 0;
    BOOL enabled = False;
    if (!::DPMSInfo(display, &level, &enabled)) return std::nullopt;
    // Standby and suspend levels count as on, as does any level while DPMS is disabled.
    return enabled && level == DPMSModeOff;
  };
}

void DisplayPowerWatch::start() {
  // A second start would otherwise begin a second chain of timers.
  if (running_) return;
  running_ = true;
  read_and_rearm();
}

void DisplayPowerWatch::read_and_rearm() {
  if (!running_) return;
  if (const auto off = reader_ ? reader_() : std::nullopt) {
    if (*off) {
      activity_.set_reason(InactivityReason::DisplayOff);
    } else {
      activity_.clear_reason(InactivityReason::DisplayOff);
    }
  }
  (void)loop_.start_timer(kDisplayPowerPollInterval, [weak = weak_from_this()] {
    // The timer holds a weak pointer, so a destroyed watch ends the chain.
    if (const auto watch = weak.lock()) watch->read_and_rearm();
  });
}

}  // namespace nomvel::desktop
