#pragma once
// Performance keys the shell reads at start only and never offers to the person (the settings' checks refuse them).
// The heavy-idle key: the idle time, in whole seconds, after which a heavy hidden tab may sleep, in place of the
// memory choice's; a later change of "performance.memory" applies that choice's own time again. The memory-sweep
// key: the least time, in whole seconds from 1, between two asks of the engine for the hidden tabs' memory, in place
// of the half minute. The program's real-browser cases set them, so that a case about the engine's measure of a
// heavy page need not sit out the choice's minute and the next sweep on the real clock; the default times are the
// view lifecycle's and the tab sleep's unit cases.

#include <string_view>

namespace nomvel::app::performance_key {

inline constexpr std::string_view kHeavyIdleSeconds = "performance.heavy-idle-seconds";
inline constexpr std::string_view kMemorySweepSeconds = "performance.memory-sweep-seconds";

}  // namespace nomvel::app::performance_key
