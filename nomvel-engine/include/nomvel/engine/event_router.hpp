#pragma once
// The one filter every engine event about a view or profile passes before it reaches the browser shell. It drops
// what the caller no longer knows or may no longer hear of, by the view registry, keeps the registry in step with
// the view-ended events that pass, and counts itself as a reader of the caller sink while it delivers, so that an
// exclusive turn never overlaps a delivery. It may be called on any thread, and re-entrantly: an event emitted while
// another is delivered on the same thread passes without waiting.

#include <functional>
#include <optional>

#include "nomvel/engine/caller_sink.hpp"
#include "nomvel/engine/engine_event.hpp"

namespace nomvel::engine {

// The desktop's sink: posts each event into the shell's mailbox.
using DesktopEventSink = std::function<void(EngineEvent)>;
// The host's sink: one event with the live flag of the registration that emitted it (none for a profile's or the
// engine's own events).
using EngineEventSink = std::function<void(EngineEvent, std::optional<ViewLiveFlag>)>;

EngineEventSink new_engine_event_router(DesktopEventSink desktop, SharedCallerSink sink, SharedViewRegistry registry);

// What a view registered as another's sibling emits through: the router with the view's own live flag.
struct ViewEventSink {
  EngineEventSink router;
  ViewKey view;
  ViewLiveFlag live_flag;
  void emit(EngineEvent event) const { router(std::move(event), live_flag); }
};
ViewEventSink make_view_event_sink(EngineEventSink router, ViewKey view, ViewLiveFlag live_flag);

}  // namespace nomvel::engine
