#pragma once
// The admission of a content view's page-query channel: at the view's construction the channel registers with a
// fresh supervisor context schedule, and is made only when that schedule admits it. The supervisor lives beside the
// engine, so the program hands the host its schedule as a function.

#include <chrono>
#include <cstdint>
#include <functional>

#include "nomvel/engine/view_key.hpp"

namespace nomvel::engine {

// The schedule's answer when it admitted the view; any other answer refuses the channel.
inline constexpr std::uint8_t kPageChannelScheduled = 23;

// What the channel registers with: its view and the wall clock, read as the registration begins and again as it is
// handed over.
struct PageChannelRegistration {
  ViewKey view;
  std::chrono::system_clock::time_point begun;
  std::chrono::system_clock::time_point handed_over;
};

// Registers the view with a fresh supervisor context schedule and answers the schedule's code.
using PageChannelSchedule = std::function<std::uint8_t(const PageChannelRegistration&)>;

}  // namespace nomvel::engine
