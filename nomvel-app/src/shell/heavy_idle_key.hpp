#pragma once
// A performance key the shell reads at start only and never offers to the person (the settings' checks refuse it):
// the idle time, in whole seconds, after which a heavy hidden tab may sleep, in place of the memory choice's. The
// program's real-browser cases set it, so that a case about the engine's measure of a heavy page need not sit out the
// choice's minute on the real clock; the choices' own times are the view lifecycle's unit cases. A later change of
// "performance.memory" applies that choice's own time again.

#include <string_view>

namespace nomvel::app::performance_key {

inline constexpr std::string_view kHeavyIdleSeconds = "performance.heavy-idle-seconds";

}  // namespace nomvel::app::performance_key
