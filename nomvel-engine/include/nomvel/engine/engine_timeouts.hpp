#pragma once
// The engine's one-shot timeouts on the thread's native timer table: one arming routine, instantiated per task with
// its delay (fixed, or the caller's) and its pool. Each gives the handle of the arming, or none when the timeout was
// not armed, in which case the task was dropped unrun and the caller decides what a missing timeout means.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "nomvel/engine/native_timer.hpp"

namespace nomvel::engine {

enum class EngineTimeout : std::uint8_t {
  NavigationWatch,
  Navigation,
  CookieTask,
  AgentRecovery,
  AgentNavigation,
  MediaSettle,
  TaskA,
  SemanticCapture,
  HostOperation,
  TaskB,
};

struct EngineTimeoutInstance {
  EngineTimeout timeout;
  std::string_view name;
  // Absent: the caller gives the delay.
  std::optional<std::chrono::seconds> fixed_delay;
  NativeTimerPool pool;
};

inline constexpr std::array<EngineTimeoutInstance, 10> kEngineTimeouts{{
    {EngineTimeout::NavigationWatch, "arm_navigation_watch_timeout", std::chrono::seconds(15), NativeTimerPool::Reserved},
    {EngineTimeout::Navigation, "arm_navigation_timeout", std::nullopt, NativeTimerPool::Reserved},
    {EngineTimeout::CookieTask, "arm_cookie_task_timeout", std::nullopt, NativeTimerPool::Reserved},
    {EngineTimeout::AgentRecovery, "arm_agent_recovery_timeout", std::chrono::seconds(30), NativeTimerPool::Reserved},
    {EngineTimeout::AgentNavigation, "arm_agent_navigation_timeout", std::chrono::seconds(30),
     NativeTimerPool::Reserved},
    {EngineTimeout::MediaSettle, "arm_media_settle_timeout", std::nullopt, NativeTimerPool::Reserved},
    {EngineTimeout::TaskA, "arm_task_timeout_a", std::nullopt, NativeTimerPool::Reserved},
    {EngineTimeout::SemanticCapture, "arm_semantic_capture_timeout", std::nullopt, NativeTimerPool::Reserved},
    {EngineTimeout::HostOperation, "arm_host_operation_timeout", std::chrono::seconds(10), NativeTimerPool::Reserved},
    {EngineTimeout::TaskB, "arm_task_timeout_b", std::nullopt, NativeTimerPool::Reserved},
}};

// The one arming routine. A fixed instance ignores `delay` and arms its own; a variable one arms `delay` (zero,
// negative or an elapse past 32 bits arms nothing). Refusals of the table (destroyed, busy, full pool, sequence or
// clock overflow, SetTimer failing, the slot not stored) give none as well.
std::optional<NativeTimerHandle> arm_engine_timeout(EngineTimeout timeout, std::chrono::nanoseconds delay,
                                                    NativeTimerCallback task);

// The instances by name.
inline std::optional<NativeTimerHandle> arm_navigation_watch_timeout(NativeTimerCallback task) {
  return arm_engine_timeout(EngineTimeout::NavigationWatch, {}, std::move(task));
}
inline std::optional<NativeTimerHandle> arm_agent_recovery_timeout(NativeTimerCallback task) {
  return arm_engine_timeout(EngineTimeout::AgentRecovery, {}, std::move(task));
}
inline std::optional<NativeTimerHandle> arm_agent_navigation_timeout(NativeTimerCallback task) {
  return arm_engine_timeout(EngineTimeout::AgentNavigation, {}, std::move(task));
}
inline std::optional<NativeTimerHandle> arm_host_operation_timeout(NativeTimerCallback task) {
  return arm_engine_timeout(EngineTimeout::HostOperation, {}, std::move(task));
}
inline std::optional<NativeTimerHandle> arm_navigation_timeout(std::chrono::nanoseconds delay, NativeTimerCallback task) {
  return arm_engine_timeout(EngineTimeout::Navigation, delay, std::move(task));
}
inline std::optional<NativeTimerHandle> arm_cookie_task_timeout(std::chrono::nanoseconds delay, NativeTimerCallback task) {
  return arm_engine_timeout(EngineTimeout::CookieTask, delay, std::move(task));
}
inline std::optional<NativeTimerHandle> arm_media_settle_timeout(std::chrono::nanoseconds delay, NativeTimerCallback task) {
  return arm_engine_timeout(EngineTimeout::MediaSettle, delay, std::move(task));
}
inline std::optional<NativeTimerHandle> arm_task_timeout_a(std::chrono::nanoseconds delay, NativeTimerCallback task) {
  return arm_engine_timeout(EngineTimeout::TaskA, delay, std::move(task));
}
inline std::optional<NativeTimerHandle> arm_semantic_capture_timeout(std::chrono::nanoseconds delay, NativeTimerCallback task) {
  return arm_engine_timeout(EngineTimeout::SemanticCapture, delay, std::move(task));
}
inline std::optional<NativeTimerHandle> arm_task_timeout_b(std::chrono::nanoseconds delay, NativeTimerCallback task) {
  return arm_engine_timeout(EngineTimeout::TaskB, delay, std::move(task));
}

}  // namespace nomvel::engine
