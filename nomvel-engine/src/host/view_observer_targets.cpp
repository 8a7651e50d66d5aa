#include "nomvel/engine/view_observer_targets.hpp"

#include <utility>

#include "nomvel/engine/navigation_observer.hpp"
#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/page_polls.hpp"
#include "nomvel/engine/view_construction.hpp"
#include "nomvel/engine/view_failures.hpp"
#include "nomvel/engine/view_observers.hpp"
#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::engine {

namespace view_observer_targets {

namespace wv = platform::webview2;

// The page entering or leaving fullscreen is followed for the owner; before there is one there is no window to
// follow it.
wv::Result<wv::EventToken> observe_fullscreen(wv::WebView& web_view, const SharedViewObserverTargets& targets) {
  return web_view.add_ContainsFullScreenElementChanged([targets](wv::WebView&, wv::EmptyEventArgs&) {
    if (targets->fullscreen_changed) targets->fullscreen_changed();
    return wv::S_OK;
  });
}

// The sound observers, removed when the last holder of their registration lets it go; none when refused.
std::shared_ptr<AudioRegistration> observe_sound(const ConstructedView& view) {
  const HostViewEntry entry{view.cell, view.controller, view.web_view};
  auto registration = observe_audio_state(entry, owner_route(view.observers, view.view, *view.target->flag));
  if (!registration) return nullptr;
  return std::shared_ptr<AudioRegistration>(new AudioRegistration(std::move(*registration)),
                                            [](AudioRegistration* held) {
                                              remove_audio_observers(*held);
                                              delete held;
                                            });
}

// A changed icon of the committed document is fetched as PNG and reported while the view still shows that document;
// none when refused.
std::shared_ptr<FaviconRegistration> observe_icon(const ConstructedView& view) {
  const HostViewEntry entry{view.cell, view.controller, view.web_view};
  auto registration = observe_favicon(entry, nullptr, owner_route(view.observers, view.view, *view.target->flag),
                                      [cell = view.cell](wv::Hr hr, std::string png, CommittedDocumentUrl committed,
                                                         const ViewEventSink& route) {
                                        complete_favicon_image(cell, hr, std::move(png), committed, route);
                                      });
  if (!registration) return nullptr;
  return std::make_shared<FaviconRegistration>(std::move(*registration));
}

// A change of the view's source or history tells the owner of the committed document it concerns, when there is one.
std::shared_ptr<NavigationStateCallbacks> navigation_state_callbacks(const SharedViewObserverTargets& targets,
                                                                     SharedViewCell cell) {
  auto callbacks = std::make_shared<NavigationStateCallbacks>();
  const auto changed = [targets, cell = std::move(cell)] {
    if (!targets->navigation_state_changed || !cell) return;
    if (const auto committed = committed_document_state(*cell); committed.committed)
      targets->navigation_state_changed(committed.epoch);
  };
  callbacks->source_changed = [changed](wv::WebView&, wv::SourceChangedEventArgs*) { changed(); };
  callbacks->history_changed = [changed](wv::WebView&) { changed(); };
  return callbacks;
}

}  // namespace view_observer_targets

ViewEventSink owner_route(SharedViewObserverTargets targets, ViewKey view, ViewLiveFlag own) {
  auto forward = [targets = std::move(targets)](EngineEvent event, std::optional<ViewLiveFlag>) {
    if (!targets->route || !flag_reads_live(targets->route->live_flag) || !targets->route->router) return;
    // A report names the view by its owner's key: a spare's observers were registered under the key it was built
    // with, and the tab that adopted it would never hear its sound or its icon.
    if (auto* report = event.as<ViewReport>()) {
      report->view = core::ids::ItemId(core::Ulid{targets->route->view.high, targets->route->view.low});
    }
    targets->route->emit(std::move(event));
  };
  return make_view_event_sink(std::move(forward), view, std::move(own));
}

std::expected<void, ObserverRefusal> register_owner_observers(ConstructedView& view) {
  using namespace view_observer_targets;
  if (!view.observers) view.observers = std::make_shared<ViewObserverTargets>();
  const SharedViewObserverTargets& targets = view.observers;
  auto fullscreen = observe_fullscreen(*view.web_view, targets);
  if (!fullscreen) return std::unexpected(ObserverRefusal{RequiredObserver::Fullscreen, fullscreen.error()});
  view.registrations.add([web_view = view.web_view, token = *fullscreen] {
    (void)web_view->remove_ContainsFullScreenElementChanged(token);
  });
  view.favicon = observe_icon(view);
  view.audio = observe_sound(view);
  // The observer's cell stays none until the owner fills it in: the events before drive no document life.
  if (!targets->navigation) targets->navigation = std::make_shared<NavigationObserver>();
  if (auto observed = subscribe_navigation_observer(*view.web_view, targets->navigation); !observed)
    return std::unexpected(ObserverRefusal{RequiredObserver::Navigation, observed.error()});
  auto state = subscribe_navigation_state(*view.web_view, navigation_state_callbacks(targets, view.cell));
  if (!state) return std::unexpected(ObserverRefusal{RequiredObserver::Navigation, state.error()});
  view.registrations.add([web_view = view.web_view, tokens = *state] {
    (void)web_view->remove_SourceChanged(tokens.source);
    (void)web_view->remove_HistoryChanged(tokens.history);
  });
  return {};
}

}  // namespace nomvel::engine
