#pragma once
// How the application core tells the desktop about its own lifecycle.

#include <array>
#include <cstdint>
#include <string_view>

#include "nomvel/app/ports/composition_port.hpp"

namespace nomvel::app {

// The core's terminal failures, one byte each: the desktop treats any of them as the end of the application and
// bounds its exit. 0 and 1 are handled at once; 2 and 3 first tell the person why, with the start-up failure dialog.
inline constexpr std::uint8_t kProfileDeletionInvariantViolated = 0;
inline constexpr std::uint8_t kShellEndedUnexpectedly = 1;
inline constexpr std::uint8_t kSavedSessionUnreadable = 2;
inline constexpr std::uint8_t kSavedSessionFromNewerVersion = 3;
// The log text of each failure, by its value.
inline constexpr std::array<std::string_view, 4> kTerminalFailureTexts = {
    "profile deletion violated a post-retirement invariant",
    "application shell actor exited unexpectedly",
    "the saved session could not be opened",
    "the saved session belongs to a newer Nomvel",
};

class LifecycleCallback : public CompositionPort {
 public:
  // The shell cannot go on; called at most once, from any of the core's threads.
  virtual void shell_ended(std::uint8_t outcome) { static_cast<void>(outcome); }
};

}  // namespace nomvel::app
