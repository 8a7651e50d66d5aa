#include "nomvel/engine/event_router.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "nomvel/core/items.hpp"

namespace nomvel::engine {

namespace {

using Kind = EngineEventKind;

enum class RouteRule : std::uint8_t {
  Ready,              // only the first passes, bare
  Always,             // even with the registry closed
  Profile,            // the event's profile may hear
  Title,              // as Profile, its text made a page title
  UserContent,        // with a profile: as Profile; without: while the registry is open
  View,               // the emitting registration is live
  ViewEnded,          // as View; passing removes the registration
  ProfileViewsEnded,  // the profile's views named, reduced to the registered ones
  Split,              // every leaf live
};

constexpr RouteRule rule_of(Kind kind) {
  const auto n = static_cast<std::uint8_t>(kind);
  switch (kind) {
    case Kind::RuntimeRestartRequired: return RouteRule::Ready;
    case Kind::ProfileRestartRequired:
    case Kind::ExtensionBrowserRequest:
    case Kind::ExtensionPageCloseRequest:
    case Kind::WebExtensionAccessRequest:
    case Kind::WebExtensionDesktopRequest:
    case Kind::ExtensionDataRequest:
    case Kind::PagePermissionRequest:
      return RouteRule::Always;
    case Kind::ExtensionPageUpdated: return RouteRule::Title;
    case Kind::UserContentSettled: return RouteRule::UserContent;
    case Kind::ViewCreationFailed:
    case Kind::RendererGone:
      return RouteRule::ViewEnded;
    case Kind::ProfileViewsEnded: return RouteRule::ProfileViewsEnded;
    case Kind::SplitTreeReported: return RouteRule::Split;
    case Kind::SiteIconReport: return RouteRule::Profile;
    default: break;
  }
  if (n <= 16 || (n >= 39 && n <= 42)) return RouteRule::Profile;
  return RouteRule::View;
}

std::optional<ViewKey> event_profile(const EngineEvent& event) {
  if (const auto* report = event.as<ProfileReport>()) return key_of(report->profile.value());
  if (const auto* report = event.as<SleepReport>(); report && report->profile) return key_of(report->profile->value());
  return std::nullopt;
}

std::optional<ViewKey> event_view(const EngineEvent& event) {
  if (const auto* report = event.as<ViewReport>()) return key_of(report->view.value());
  if (const auto* report = event.as<SleepReport>()) return key_of(report->view.value());
  return std::nullopt;
}

// A report about one view carries the generation of the registration it was emitted under, whatever its emitter
// wrote: to the shell each registration is a view instance of its own, and it takes a tab's reports only from the
// newest. A report emitted under no registration, or under one no longer current, is left as it came.
void stamp_view_generation(const ViewRegistryState& registry, EngineEvent& event,
                           const std::optional<ViewLiveFlag>& flag) {
  const auto view = event_view(event);
  if (!view || !flag || !is_view_live(registry, *view, *flag)) return;
  const auto generation = view_generation(registry, *view);
  if (!generation) return;
  if (auto* report = event.as<ViewReport>()) report->view_generation = *generation;
  if (auto* report = event.as<SleepReport>()) report->view_generation = *generation;
}

bool profile_check(const ViewRegistryState& registry, const EngineEvent& event) {
  const auto profile = event_profile(event);
  return profile && profile_may_hear(registry, *profile);
}

bool view_check(const ViewRegistryState& registry, const EngineEvent& event, const std::optional<ViewLiveFlag>& flag) {
  const auto view = event_view(event);
  return view && flag && is_view_live(registry, *view, *flag);
}

constexpr bool key_less(ViewKey a, ViewKey b) { return a.high != b.high ? a.high < b.high : a.low < b.low; }

// Kind 63: keeps the listed views registered with the event's profile, once each in id order, and unregisters them.
bool reduce_profile_views(ViewRegistryState& registry, ProfileViewsReport& report) {
  const ViewKey profile = key_of(report.profile.value());
  if (!profile_may_hear(registry, profile)) return false;
  std::vector<core::ids::ItemId> kept;
  for (const auto& view : report.views) {
    const auto it = registry.views.find(key_of(view.value()));
    if (it != registry.views.end() && it->second.profile_id == profile) kept.push_back(view);
  }
  std::ranges::sort(kept, [](const auto& a, const auto& b) { return key_less(key_of(a.value()), key_of(b.value())); });
  const auto [first, last] = std::ranges::unique(kept);
  kept.erase(first, last);
  for (const auto& view : kept) remove_view(registry, key_of(view.value()));
  report.views = std::move(kept);
  return !report.views.empty();
}

bool split_leaves_live(const ViewRegistryState& registry, const SplitTreeReport& report) {
  std::vector<ViewKey> leaves;
  if (report.split) {
    for (const auto& leaf : core::split_tree_leaves(*report.split)) leaves.push_back(key_of(leaf.value()));
  }
  return all_views_live(registry, leaves);
}

// Step 5: with the registry locked. True to forward the event (rebuilt in place where the kind asks for it).
bool apply_kind_rule(ViewRegistryState& registry, EngineEvent& event, const std::optional<ViewLiveFlag>& flag) {
  switch (rule_of(event.kind())) {
    case RouteRule::Ready:
      if (registry.ready_announced) return false;
      registry.ready_announced = true;
      event = EngineEvent::of<Kind::RuntimeRestartRequired>();
      return true;
    case RouteRule::Always: return true;
    case RouteRule::Profile: return profile_check(registry, event);
    case RouteRule::Title:
      if (!profile_check(registry, event)) return false;
      if (auto* report = event.as<ProfileReport>()) report->text = core::page_title_or_untitled(report->text);
      return true;
    case RouteRule::UserContent: {
      const auto* settlement = event.as<UserContentSettlement>();
      if (settlement == nullptr) return false;
      if (settlement->scope) return profile_may_hear(registry, key_of(settlement->scope->value()));
      return !registry.closed;
    }
    case RouteRule::View: return view_check(registry, event, flag);
    case RouteRule::ViewEnded:
      if (!view_check(registry, event, flag)) return false;
      remove_view(registry, *event_view(event));
      return true;
    case RouteRule::ProfileViewsEnded: {
      auto* report = event.as<ProfileViewsReport>();
      return report != nullptr && reduce_profile_views(registry, *report);
    }
    case RouteRule::Split: {
      const auto* report = event.as<SplitTreeReport>();
      return report != nullptr && split_leaves_live(registry, *report);
    }
  }
  return false;
}

// Steps 1 to 4: counts the call as a reader. False when the event is to be dropped.
bool begin_delivery(CallerSink& sink) {
  std::unique_lock lock(sink.mutex);
  if (sink_delivery_depth() == 0) {
    sink.changed.wait(lock, [&] { return sink.closed || (!sink.delivering && sink.pending == 0); });
  }
  if (sink.closed) return false;
  if (sink.readers == std::numeric_limits<std::uint64_t>::max() || !raise_sink_delivery_depth()) {
    sink.closed = true;
    sink.changed.notify_all();
    return false;
  }
  ++sink.readers;
  return true;
}

// Step 7.
void finish_delivery(CallerSink& sink) {
  const bool depth_was_counted = lower_sink_delivery_depth();
  std::lock_guard lock(sink.mutex);
  const bool reader_was_counted = sink.readers != 0;
  if (reader_was_counted) --sink.readers;
  if (!depth_was_counted || !reader_was_counted) sink.closed = true;
  sink.changed.notify_all();
}

class EventRouter {
 public:
  EventRouter(DesktopEventSink desktop, SharedCallerSink sink, SharedViewRegistry registry)
      : desktop_(std::move(desktop)), sink_(std::move(sink)), registry_(std::move(registry)) {}

  void operator()(EngineEvent event, std::optional<ViewLiveFlag> flag) const {
    if (!begin_delivery(*sink_)) return;
    bool forward = false;
    {
      std::lock_guard lock(registry_->mutex);
      // Before the kind's rule: a view-ended event takes its registration away.
      stamp_view_generation(registry_->state, event, flag);
      forward = apply_kind_rule(registry_->state, event, flag);
    }
    flag.reset();
    if (forward && desktop_) desktop_(std::move(event));
    finish_delivery(*sink_);
  }

 private:
  DesktopEventSink desktop_;
  SharedCallerSink sink_;
  SharedViewRegistry registry_;
};

}  // namespace

EngineEventSink new_engine_event_router(DesktopEventSink desktop, SharedCallerSink sink, SharedViewRegistry registry) {
  return EventRouter(std::move(desktop), std::move(sink), std::move(registry));
}

ViewEventSink make_view_event_sink(EngineEventSink router, ViewKey view, ViewLiveFlag live_flag) {
  return ViewEventSink{std::move(router), view, std::move(live_flag)};
}

}  // namespace nomvel::engine
