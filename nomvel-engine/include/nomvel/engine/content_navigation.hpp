#pragma once
// Which URLs a content view may navigate to, decided on the UI thread before each native navigation starts. A URL
// the view may load in place passes the Work site block list and the view's content-blocker check; everything else
// is cancelled and handed to external-scheme routing, which may offer the user to open it in the desktop's
// application for its scheme (view event 49). Offers are rationed: a page gets one unprompted offer per scheme, an
// explicit launch clears that record, and a view gets at most one offer a second. Bootstrap views have fixed
// handlers that admit nothing but "about:blank" and no new window at all.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "nomvel/core/work/record_media.hpp"
#include "nomvel/engine/navigation_observer.hpp"
#include "nomvel/engine/view_cell.hpp"
#include "nomvel/engine/view_key.hpp"
#include "nomvel/platform/clock.hpp"
#include "nomvel/platform/webview2/hr.hpp"

namespace nomvel::core::blocker {
struct ActivityCell;
}
namespace nomvel::platform::webview2 {
class LaunchingExternalUriSchemeEventArgs;
class NewWindowRequestedEventArgs;
}

namespace nomvel::engine {

struct RunningExtensionIds;
class MainLoopDispatcher;
using SharedMainLoopDispatcher = std::shared_ptr<MainLoopDispatcher>;

// ---- the desktop's scheme applications ------------------------------------------------------------------------

// A display name is at most this many UTF-16 units; a longer one is cut at the last whole character within.
inline constexpr std::size_t kSchemeAppNameUnitLimit = 260;

using SchemeAnswer = std::move_only_function<void(std::optional<std::string> name)>;

// The desktop's registry of applications by URL scheme.
class SchemeApplications {
 public:
  virtual ~SchemeApplications() = default;
  // The display name of the application registered for the scheme; none when there is none or the lookup fails.
  // May take as long as the desktop's lookup takes.
  virtual std::optional<std::string> display_name(std::string_view scheme) = 0;
  // Routing's form, on the UI thread: `answer` runs before the call returns or later on the UI thread, once. A
  // registry that answers at once answers here with `display_name`.
  virtual void look_up(std::string_view scheme, SchemeAnswer answer) { answer(display_name(scheme)); }
};

// At most this many schemes' answers are kept, at most this many schemes wait for the desktop's lookup, and at most
// this many routings wait for one scheme; a lookup beyond these is answered with no name.
inline constexpr std::size_t kKeptSchemeAnswers = 256;
inline constexpr std::size_t kWaitingSchemeLimit = 16;
inline constexpr std::size_t kSchemeWaiterLimit = 64;
inline constexpr std::string_view kSchemeLookupThreadName = "nomvel-scheme-lookup";
inline constexpr std::string_view kSchemeLookupNotStarted = "engine: cannot start the scheme lookup thread: ";

// The freedesktop registry: `xdg-mime query default x-scheme-handler/<scheme>` names the desktop entry, whose
// `Name=` in its [Desktop Entry] group is the display name. Entries are looked up in $XDG_DATA_HOME and
// $XDG_DATA_DIRS ("applications" folders) as the freedesktop menu rules place them. The query is a process that
// takes tens of milliseconds, so routing's lookups run it on a thread of their own, one scheme after another, and
// keep each scheme's answer for the registry's life: the answer comes back through `ui`, the UI thread's loop.
class DesktopSchemeApplications final : public SchemeApplications {
 public:
  explicit DesktopSchemeApplications(SharedMainLoopDispatcher ui = {});
  ~DesktopSchemeApplications() override;
  DesktopSchemeApplications(const DesktopSchemeApplications&) = delete;
  DesktopSchemeApplications& operator=(const DesktopSchemeApplications&) = delete;

  std::optional<std::string> display_name(std::string_view scheme) override;
  // Without a loop to answer through, a scheme not yet known has no name.
  void look_up(std::string_view scheme, SchemeAnswer answer) override;

  struct Lookups;

 private:
  std::shared_ptr<Lookups> lookups_;
};

// The text of a desktop entry's `Name=` in its [Desktop Entry] group (not a localised `Name[..]=`); none when
// absent or empty. Cut to kSchemeAppNameUnitLimit UTF-16 units.
std::optional<std::string> desktop_entry_display_name(std::string_view entry_text);

// ---- external-scheme routing --------------------------------------------------------------------------------------

// Who started a navigation that is routed: kind 1 names its origin, which must be the view's committed site origin;
// kinds 0 and 2 carry none to compare; kind 3 wants no routing at all.
struct NavigationInitiator {
  std::uint8_t kind = 0;
  std::string origin;
  friend bool operator==(const NavigationInitiator&, const NavigationInitiator&) = default;
};
inline constexpr std::uint8_t kInitiatorOrigin = 1;
inline constexpr std::uint8_t kInitiatorNoRouting = 3;

// Between two offers of one view at least this long passes.
inline constexpr std::chrono::seconds kExternalOfferInterval{1};

// A view's routing record, kept with its handlers.
struct ExternalRouting {
  ViewKey view_key;
  SharedViewCell cell;
  SharedViewEventTarget target;
  BorrowCell<std::unordered_set<std::string>> offered_schemes;
  std::optional<platform::Clock::time_point> last_offer;
  SchemeApplications* applications = nullptr;  // none: no name is ever found
  std::shared_ptr<SchemeApplications> keep_applications;  // holds `applications` for the view's life, when shared
  platform::Clock* clock = nullptr;            // the real clock when none
};

// The site origin of the view's committed URL, for http(s) URLs of public hosts; none otherwise.
std::optional<std::string> committed_site_origin(ViewCell& cell);

// Decides whether the user is offered to open the URL in the scheme's application and sends view event 49 if so
// (flags[0] the explicit flag, address the application's name, text the URL, record the `NavigationInitiator`).
// The once-a-second check comes before the scheme set and the application's lookup, so a page that asks again and
// again costs one lookup a second; the offer goes out when the lookup answers, which may be later.
// True when the URL parsed (whether or not an offer went out), false when it did not.
bool route_navigation_target(ExternalRouting& routing, std::string_view url, bool explicit_launch,
                             const NavigationInitiator& initiator);

// Routes a target URL with the site it came from: an initiator URL with a public web site origin is described by
// that origin (kind 1), any other initiator, or none, by no origin (kind 2). A nonzero mode routes it as the person's
// explicit launch. The answer is `route_navigation_target`'s.
bool route_with_site_origin(ExternalRouting& routing, std::string_view url, std::uint8_t mode,
                            std::optional<std::string_view> initiator_url);

// The view's app-link routing, its LaunchingExternalUriScheme handler: the browser never launches by itself, so the
// launch is cancelled first; a readable address (within 8,192 units) is then routed, explicit when the person started
// the launch, with the origin that asked (none when unreadable or empty). Only a failure to cancel is an error.
platform::webview2::Hr route_app_link_launch(ExternalRouting& routing,
                                             platform::webview2::LaunchingExternalUriSchemeEventArgs& args);

// ---- the content view's navigation handler ------------------------------------------------------------------------

// The navigation modes a view's owner sets: 1 navigates while the event target is live, 0 and 2 only to
// "about:blank", 3 never.
struct ContentPageState {
  std::mutex mutex;
  std::uint8_t mode = 1;
  bool retired = false;  // the page record is retired: the block list is no longer asked
};

// The Work site block list, shared by every view and changed under its write lock.
struct SharedWorkBlockList {
  std::shared_mutex mutex;
  core::work::WorkDomainList list;
};

// What a content view's navigation handler captured at construction.
struct ContentNavigationContext {
  ViewKey view_key;
  std::shared_ptr<ContentPageState> page_state;
  SharedViewEventTarget target;
  // The profile's running extensions, read as they are at each navigation (an extension that starts after the
  // view was built is admitted from then on); none when the profile runs none.
  std::shared_ptr<RunningExtensionIds> running_extensions;
  std::shared_ptr<SharedWorkBlockList> block_list;  // may be absent
  // The content blocker's verdict on a top-level document: true refuses it, and the tab is told it was blocked.
  std::function<bool(std::string_view url)> document_blocked;
  // The normalised address the person chose to open although the blocker refuses it: its next navigation goes
  // through once.
  std::optional<std::string> let_through_once;
  // The view's content policy follows the page it is about to show.
  std::function<void(std::string_view url)> set_view_page_url;
  // Hands an admitted navigation to the engine host's queue.
  std::function<void(ViewKey view)> post_admitted_navigation;
  std::shared_ptr<ExternalRouting> routing;
  // The process-wide activity stamp when none.
  std::shared_ptr<core::blocker::ActivityCell> activity;
  platform::Clock* clock = nullptr;  // the real clock when none
  // Set once the view of a closed tab is parked for its downloads: it goes nowhere but "about:blank" then.
  bool parked = false;
};

// True lets the web view navigate to the URL; false cancels the navigation (which may then have been routed, refused
// with view event 50 and the normalised URL, or refused by the content blocker with event 22 of class 6).
bool handle_content_navigation(ContentNavigationContext& context, std::string_view url);

class EngineHost;

// The page-state query of a view: whether its document has committed, and the document's id; none for a view the
// host does not hold.
std::optional<CommittedDocumentState> query_view_page_state(EngineHost& host, ViewKey view);

// A bootstrap view goes nowhere but "about:blank" and opens no window.
bool bootstrap_view_navigation_allowed(std::string_view url);
void refuse_new_window(platform::webview2::NewWindowRequestedEventArgs& request);

}  // namespace nomvel::engine
