#pragma once
// The observers every content view is registered with when it is built: the page's fullscreen element, its icon, its
// sound and its navigation. They are closures over one shared record of the view, which names no owner while the
// view is built (a spare is built before any tab owns it); the tab that takes the view, the one built for it or an
// adopted spare, fills in where their reports go. Until then no one could show what they tell, so their events are
// dropped. UI thread only.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include "nomvel/engine/event_router.hpp"
#include "nomvel/engine/view_key.hpp"
#include "nomvel/platform/webview2/hr.hpp"

namespace nomvel::engine {

struct AudioRegistration;
struct ConstructedView;
class FaviconRegistration;
struct NavigationObserver;

struct ViewObserverTargets {
  // The owner's route of the page's sound and icon reports.
  std::optional<ViewEventSink> route;
  // Follows a change of the page's fullscreen element for the owner.
  std::function<void()> fullscreen_changed;
  // Told the committed document's epoch when the view's source or its history changed.
  std::function<void(std::uint64_t epoch)> navigation_state_changed;
  // The owner's document life, which the view's navigation events drive once the owner gave it its cell: without
  // one it drops every event.
  std::shared_ptr<NavigationObserver> navigation;
};
using SharedViewObserverTargets = std::shared_ptr<ViewObserverTargets>;

// A route that reports through the owner's route once it is filled in, and drops its reports before. `own` is the
// view's own live flag, which the observers check before they report at all.
ViewEventSink owner_route(SharedViewObserverTargets targets, ViewKey view, ViewLiveFlag own);

// Registers, in this order, the fullscreen observer, the icon observer, the sound observers (their results are not
// checked: a view goes on without them) and the navigation observer (its document life, then its source and
// history). A refused fullscreen or navigation observer answers its error, with the registrations before it kept in
// the view (dropping the view removes them).
enum class RequiredObserver : std::uint8_t { Fullscreen, Navigation };
struct ObserverRefusal {
  RequiredObserver observer;
  platform::webview2::Hr error;
};
std::expected<void, ObserverRefusal> register_owner_observers(ConstructedView& view);

}  // namespace nomvel::engine
