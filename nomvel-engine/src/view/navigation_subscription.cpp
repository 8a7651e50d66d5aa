#include <memory>
#include <string>
#include <utility>

#include "nomvel/engine/navigation_observer.hpp"
#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::engine {

namespace navigation_subscription {

using platform::webview2::ContentLoadingEventArgs;
using platform::webview2::Hr;
using platform::webview2::NavigationCompletedEventArgs;
using platform::webview2::NavigationStartingEventArgs;
using platform::webview2::S_OK;
using platform::webview2::WebView;

// The observer and the URL each open navigation last named: the commit reports the URL the navigation ended on
// after its redirects, whatever the web view's source reads at that moment.
struct Subscription {
  std::shared_ptr<NavigationObserver> observer;
  std::uint64_t navigation = 0;
  std::string url;
};

}  // namespace navigation_subscription

std::expected<void, platform::webview2::Hr> subscribe_navigation_observer(platform::webview2::WebView& web_view,
                                                                         std::shared_ptr<NavigationObserver> observer) {
  using namespace navigation_subscription;
  auto state = std::make_shared<Subscription>(Subscription{std::move(observer), 0, {}});
  auto starting = web_view.add_NavigationStarting([state](WebView&, NavigationStartingEventArgs& args) -> Hr {
    const auto uri = args.get_Uri();
    const auto id = args.get_NavigationId();
    const auto redirected = args.get_IsRedirected();
    if (!uri || !id || !redirected) return S_OK;
    state->navigation = *id;
    state->url = *uri;
    if (!*redirected && state->observer->leaving) state->observer->leaving();
    observe_native_navigation(*state->observer,
                              NativeNavigationEvent{*redirected ? NavigationEventKind::NavigationRedirected
                                                                : NavigationEventKind::NavigationStarted,
                                                    *uri, *id});
    return S_OK;
  });
  if (!starting) return std::unexpected(starting.error());
  auto loading = web_view.add_ContentLoading([state](WebView& sender, ContentLoadingEventArgs& args) -> Hr {
    const auto id = args.get_NavigationId();
    if (!id) return S_OK;
    std::string url;
    if (*id == state->navigation) {
      url = state->url;
    } else if (auto source = sender.get_Source()) {
      url = std::move(*source);
    } else {
      return S_OK;
    }
    observe_native_navigation(*state->observer,
                              NativeNavigationEvent{NavigationEventKind::DocumentCommitted, std::move(url), *id});
    return S_OK;
  });
  if (!loading) {
    static_cast<void>(web_view.remove_NavigationStarting(*starting));
    return std::unexpected(loading.error());
  }
  auto completed = web_view.add_NavigationCompleted([state](WebView&, NavigationCompletedEventArgs& args) -> Hr {
    const auto id = args.get_NavigationId();
    const auto success = args.get_IsSuccess();
    if (!id || !success) return S_OK;
    const auto status = args.get_WebErrorStatus();
    const auto code = status ? static_cast<std::int32_t>(*status) : 0;
    observe_native_navigation(*state->observer, NativeNavigationEvent{completion_event_kind(*success, code), {}, *id});
    return S_OK;
  });
  if (!completed) {
    static_cast<void>(web_view.remove_ContentLoading(*loading));
    static_cast<void>(web_view.remove_NavigationStarting(*starting));
    return std::unexpected(completed.error());
  }
  return {};
}

}  // namespace nomvel::engine
