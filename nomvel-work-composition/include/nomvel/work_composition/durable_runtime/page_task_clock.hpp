#pragma once
// The clock a page task runs by, and the stamp each of its events carries: the engine's millisecond clock, so that
// an event's time compares with the engine's deadlines, and a time-ordered identifier from the system time, so that
// events sort across restarts. An unreadable engine clock is a broken contract of the engine, never a time of 0.

#include <cstdint>
#include <expected>
#include <utility>
#include <variant>

#include "nomvel/agentic/provider_transport/work_handle_release.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/work_composition/seams/engine.hpp"

namespace nomvel::work_composition {

// The failure kind of a clock reading that cannot be had.
inline constexpr std::uint8_t kPageTaskClockUnreadable = 1;

class PageTaskClock {
 public:
  explicit PageTaskClock(seams::Engine& engine) : engine_(&engine) {}
  std::expected<std::uint64_t, std::uint8_t> now_ms() const {
    const auto reading = engine_->engine_clock_now_ms();
    if (!reading) return std::unexpected(kPageTaskClockUnreadable);
    return *reading;
  }

 private:
  seams::Engine* engine_;
};

inline PageTaskClock page_task_clock(seams::Engine& engine) { return PageTaskClock(engine); }

template <class Context, class Body>
struct StampedPageEvent {
  Context context;
  Body body;
  core::Ulid id;
  std::uint64_t engine_ms = 0;
};

struct PageEventFault {
  agentic::provider_transport::ControllerFaultKind kind = agentic::provider_transport::ControllerFaultKind::Contract;
};

// Alternative 0 is tag 1 (stamped), alternative 1 tag 2 (the fault).
template <class Context, class Body>
using PageEventStamp = std::variant<StampedPageEvent<Context, Body>, PageEventFault>;

template <class Context, class Body>
PageEventStamp<Context, Body> stamp_page_event(const PageTaskClock& clock, Context context, Body body) {
  const auto now = clock.now_ms();
  if (!now) return PageEventFault{};
  return StampedPageEvent<Context, Body>{std::move(context), std::move(body), core::new_ulid(), *now};
}

}  // namespace nomvel::work_composition
