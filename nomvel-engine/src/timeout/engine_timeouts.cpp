#include "nomvel/engine/engine_timeouts.hpp"

namespace nomvel::engine {

std::optional<NativeTimerHandle> arm_engine_timeout(EngineTimeout timeout, std::chrono::nanoseconds delay,
                                                    NativeTimerCallback task) {
  const EngineTimeoutInstance& instance = kEngineTimeouts[static_cast<std::size_t>(timeout)];
  // A fixed delay is whole seconds: its elapse is exactly those milliseconds and its deadline those seconds ahead,
  // which is what the table makes of the same delay.
  const std::chrono::nanoseconds armed = instance.fixed_delay ? *instance.fixed_delay : delay;
  return arm_boxed_native_timeout(instance.pool, armed, std::move(task));
}

}  // namespace nomvel::engine
