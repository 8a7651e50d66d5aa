#pragma once
// The page glow request of one tab on the engine host (UI thread): whether the glow may show (the page assistant is
// present in the process, the tab has a page reader and the reader is not in use further up this thread), the
// diagnostic line of every request, and the start, update or stop of the glow on the window the tab's view sits in.

#include <cstdint>
#include <optional>
#include <string_view>

#include "nomvel/engine/page_glow.hpp"
#include "nomvel/engine/view_key.hpp"

namespace nomvel::engine {

class EngineHost;

// Why a glow request is refused, checked in this order; none when it may show.
std::optional<std::string_view> page_glow_refusal(EngineHost& host, ViewKey view);

// The task body for a state index (0 "off", 1 "working", 2 "paused"; any other index does nothing). A gone view is
// refused with "no-view" and its glow forgotten; another refusal of "working" or "paused" is written and stops the
// glow. Otherwise the request is written; "working" and "paused" show the glow on the view controller's parent
// window ("no-window" and a stop when it has none), and "off" stops it.
void page_glow_task(EngineHost& host, ViewKey view, std::uint8_t state, bool reduce_motion);

}  // namespace nomvel::engine
