#pragma once
// How the application core tells the desktop about its own lifecycle.

#include <cstdint>

#include "nomvel/app/ports/composition_port.hpp"

namespace nomvel::app {

// The shell's terminal failure: the desktop treats it as the end of the application and bounds its exit.
inline constexpr std::uint8_t kShellEndedUnexpectedly = 1;

class LifecycleCallback : public CompositionPort {
 public:
  // The shell ended; called at most once.
  virtual void shell_ended(std::uint8_t outcome) { static_cast<void>(outcome); }
};

}  // namespace nomvel::app
