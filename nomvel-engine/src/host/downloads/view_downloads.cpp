// The download intake of a content view as its construction installs it: the intake context, the view's
// download-starting handler, and the two navigation handlers that feed it. A page the view shows after a successful
// navigation may start downloads (the download gate opens); a navigation the person started in this view marks its
// document, so that the first download of that document is the view's own and asks no site rule.

#include <atomic>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>

#include "nomvel/engine/download_intake.hpp"
#include "nomvel/engine/view_cell.hpp"
#include "nomvel/engine/view_construction.hpp"
#include "nomvel/engine/navigation_observer.hpp"
#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::engine {

namespace wv2 = platform::webview2;

namespace view_downloads {

// The native navigation the person started last in the view, until a download of its document takes the mark.
struct UserNavigation {
  std::mutex mutex;
  std::optional<std::uint64_t> navigation;
};

// A navigation is the person's when the page's link or form carried their gesture, or when it carries a document
// the engine itself asked for (a typed address, a new tab): such a document is still only requested when the
// navigation starts, or already bound to it with the engine's request.
bool started_by_person(ViewCell& cell, wv2::NavigationStartingEventArgs& args, std::uint64_t navigation) {
  if (const auto user = args.get_IsUserInitiated(); user && *user) return true;
  return cell.locked([navigation](ViewCellState& state) {
    if (!state.document) return false;
    const ViewDocument& document = *state.document;
    if (document.phase == DocumentPhase::Requested) return true;
    return document.native_navigation == navigation && (document.request || document.initial_navigation);
  });
}

// The mark for the person's navigation, once the view's current document is the one it carries.
void mark_person_navigation(ViewCell& cell, UserNavigation& user, NavigationMarkCell& mark) {
  const std::lock_guard lock(user.mutex);
  if (!user.navigation) return;
  const auto epoch = cell.locked([navigation = *user.navigation](ViewCellState& state) -> std::optional<std::uint64_t> {
    if (state.retired || !state.document || state.document->native_navigation != navigation) return std::nullopt;
    return state.document->epoch;
  });
  if (!epoch) return;
  mark.set(*epoch);
  user.navigation.reset();
}

}  // namespace view_downloads

std::expected<void, wv2::Hr> install_download_intake(ConstructedView& view, const ViewConstructionRequest& request,
                                                     const std::shared_ptr<DownloadIntakeHost>& host) {
  using namespace view_downloads;
  if (!host || !view.web_view || !view.controller) return {};
  const auto four = view.web_view->as_WebView_4();
  if (!four || !*four) return {};

  DownloadIntakeContext context;
  context.host = host;
  context.view_class = request.storage.class_code;
  context.class_flag = request.storage.flag_word != 0;
  context.profile = request.profile;
  view.download_key = std::make_shared<ViewKey>(request.view);
  context.view_key = view.download_key;
  if (request.mode == ConstructionMode::NewWindowRequest) {
    context.fresh_view = std::make_shared<FreshViewMarker>();
    context.fresh_view->arm(host->clock().now() + kFreshViewDownloadWindow);
  }
  context.opener = DownloadInitiator{request.view, std::nullopt, 0};
  context.cell = view.cell;
  context.controller = view.controller;
  context.event_target = std::weak_ptr<ViewEventTarget>(view.target);
  context.navigation_mark = std::make_shared<NavigationMarkCell>();
  context.download_gate = std::make_shared<std::atomic<bool>>(false);

  const auto user_navigation = std::make_shared<UserNavigation>();
  auto started = view.web_view->add_NavigationStarting(
      [user_navigation, cell = view.cell](wv2::WebView&, wv2::NavigationStartingEventArgs& args) {
        const auto redirected = args.get_IsRedirected();
        const auto id = args.get_NavigationId();
        if (!id || (redirected && *redirected)) return wv2::S_OK;
        const bool person = started_by_person(*cell, args, *id);
        const std::lock_guard lock(user_navigation->mutex);
        if (person) {
          user_navigation->navigation = *id;
        } else {
          user_navigation->navigation.reset();
        }
        return wv2::S_OK;
      });
  if (!started) return std::unexpected(started.error());
  view.registrations.add(
      [web_view = view.web_view, token = *started] { (void)web_view->remove_NavigationStarting(token); });

  auto completed = view.web_view->add_NavigationCompleted(
      [gate = context.download_gate](wv2::WebView&, wv2::NavigationCompletedEventArgs& args) {
        if (const auto success = args.get_IsSuccess(); success && *success) gate->store(true);
        return wv2::S_OK;
      });
  if (!completed) return std::unexpected(completed.error());
  view.registrations.add(
      [web_view = view.web_view, token = *completed] { (void)web_view->remove_NavigationCompleted(token); });

  // The handler reaches its controller weakly: the view's own handler list must not keep the view alive.
  auto downloads = (*four)->add_DownloadStarting(
      [context = std::move(context), user_navigation](wv2::WebView&, wv2::DownloadStartingEventArgs& args) {
        mark_person_navigation(*context.cell, *user_navigation, *context.navigation_mark);
        // A view whose controller went takes nothing in: the download is cancelled like every refusal.
        if (const auto held = context.controller.lock())
          handle_download_starting(context, *held, args);
        else
          (void)args.put_Cancel(true);
        return wv2::S_OK;
      });
  if (!downloads) return std::unexpected(downloads.error());
  view.registrations.add([web_view = view.web_view, four = *four, token = *downloads] {
    (void)four->remove_DownloadStarting(token);
  });
  return {};
}

}  // namespace nomvel::engine
