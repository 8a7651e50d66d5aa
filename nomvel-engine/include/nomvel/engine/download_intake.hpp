#pragma once
// The intake of downloads that pages start in a content view: the view's download-starting handler decides whether
// the download is taken in at all, collects what the web engine knows about it, registers it with the download
// manager and hands it on; the manager owns it from then on. Every refusal leaves the event as it came, without a
// deferral, so that nothing of the download is recorded.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/core/downloads.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/engine/parked_download_view.hpp"
#include "nomvel/engine/view_key.hpp"
#include "nomvel/platform/clock.hpp"
#include "nomvel/platform/webview2/webview2.hpp"
#include "nomvel/platform/win32/types.hpp"

namespace nomvel::engine {

class ViewCell;
struct ConstructedView;
struct ViewConstructionRequest;

inline constexpr std::chrono::seconds kFreshViewDownloadWindow{30};
inline constexpr std::chrono::seconds kDownloadDecisionWindow{30};
inline constexpr std::size_t kMaxActiveDownloads = 8;
inline constexpr std::size_t kMaxDownloadSideEntries = 32;
inline constexpr std::size_t kMaxPrivateDownloads = 63;
inline constexpr std::size_t kMaxDownloadUriUnits = 8'192;
inline constexpr std::size_t kMaxDownloadResultPathUnits = 4'096;
inline constexpr std::string_view kDefaultDownloadName = "download";
// The cancellation reason of a download whose manager lost its decision owner while it was taken in.
inline constexpr std::uint8_t kCancelOwnerLost = 1;

// Armed when a view is built for another page's new-window request: a download in its first 30 seconds needs no
// gesture of its own. Taken once, by the first download.
class FreshViewMarker {
 public:
  void arm(platform::Clock::time_point deadline);
  // The deadline when it was armed, clearing it in the same step.
  std::optional<platform::Clock::time_point> take();

 private:
  std::mutex mutex_;
  std::optional<platform::Clock::time_point> deadline_;
};

// Set by the view's navigation handlers for a navigation the user started in this view (state 1, with the
// navigation's epoch); every download that reaches the initiator choice consumes it (state 2).
struct NavigationMark {
  std::uint64_t state = 0;
  std::uint64_t epoch = 0;
};
class NavigationMarkCell {
 public:
  void set(std::uint64_t epoch);
  NavigationMark consume();

 private:
  std::mutex mutex_;
  NavigationMark mark_;
};

// Who started a download: the view itself (kind 2 after a marked navigation, 0 otherwise) or the opener of a fresh
// view (its recorded kind, 0 or 1), with the site the per-site rule asks about.
struct DownloadInitiator {
  ViewKey view;
  std::optional<std::string> site;
  std::uint8_t kind = 0;
  friend bool operator==(const DownloadInitiator&, const DownloadInitiator&) = default;
};

// The decision of the per-site rule: allowed, refused, or to be confirmed by the user.
enum class DownloadSiteDecision : std::uint8_t { Allowed, Refused, Confirm };
struct PendingSiteConfirmation {
  std::string site;
  std::uint32_t limit = 256;
  friend bool operator==(const PendingSiteConfirmation&, const PendingSiteConfirmation&) = default;
};

// What a download carries from a fresh view: the view that was opened for it.
struct FreshViewRecord {
  ViewKey view;
  friend bool operator==(const FreshViewRecord&, const FreshViewRecord&) = default;
};

// The controller a download came through and the web view it served then: a question about the download is given
// up once that controller is gone or serves another web view, since its answer would no longer reach the page
// that asked.
struct DownloadControllerIdentity {
  std::weak_ptr<platform::webview2::Controller> controller;
  std::weak_ptr<platform::webview2::WebView> web_view;
};

// Whether the recorded controller still serves the recorded web view.
bool download_controller_unchanged(const DownloadControllerIdentity& identity);

// The download's record as the intake hands it to the manager.
struct IntakeDownload {
  core::ids::DownloadId id;
  ViewKey profile;
  ViewKey view;
  DownloadInitiator initiator;
  std::string uri;  // "data:" alone for a data URI
  std::string origin;
  std::string proposed_name;
  std::optional<std::uint64_t> total;
  std::int64_t started_at = 0;  // whole Unix seconds, 0 before 1970
  bool data_uri = false;
  bool unencrypted = false;
  core::DownloadWriter browser;
  std::shared_ptr<platform::webview2::DownloadOperation> operation;
  platform::webview2::EventToken state_token;
  std::shared_ptr<platform::webview2::Deferral> deferral;
  // Held with the deferral: the manager names the file's path on them before it completes the deferral.
  std::shared_ptr<platform::webview2::DownloadStartingEventArgs> args;
  std::optional<FreshViewRecord> fresh_view;
  std::optional<PendingSiteConfirmation> confirmation;
  platform::Clock::time_point deadline;  // 30 seconds after the intake
  // The view's event target (a `ViewEventTarget`), which a site question is asked through.
  std::weak_ptr<void> event_target;
  // The top-level window the view was shown in when the download started.
  platform::win32::HWND window = platform::win32::kNoWindow;
  // None for a download handed in without a view of its own (nothing to compare).
  std::optional<DownloadControllerIdentity> controller;
  // The view's site-question flags: a view that never shares a question asks its own for each download; whether the
  // view is presented travels with its question to the shell.
  bool no_sharing = false;
  bool presented = true;
};

// Whether the top-level window is still there and shown: a download that has no location yet is given up once the
// window it started in is gone or hidden, since nobody could choose one for it.
bool download_window_shown(platform::win32::HWND window);
// Whether that window is the one in front (or the window in front is inside it): a save dialog is shown only over
// the window the person is looking at, never popped up from a window behind.
bool download_window_in_front(platform::win32::HWND window);

struct DownloadTableCounts {
  std::size_t active = 0;
  std::size_t side_entries = 0;
  // Running private downloads and the entries counted for private profiles.
  std::size_t private_downloads = 0;
};

// The engine host's and the download manager's side of the intake.
class DownloadIntakeHost {
 public:
  virtual ~DownloadIntakeHost() = default;
  // The host's clock: the monotonic one for the deadlines, the wall clock for the start time.
  virtual platform::Clock& clock() = 0;
  virtual bool profile_refuses_downloads(ViewKey profile) = 0;
  virtual DownloadTableCounts download_counts() = 0;
  virtual void arm_downloads_tick() = 0;
  virtual bool has_decision_owner() = 0;
  virtual DownloadSiteDecision download_site_rule(ViewKey profile, const DownloadInitiator& initiator,
                                                  std::string_view origin) = 0;
  virtual void insert_download(IntakeDownload download) = 0;
  virtual void download_state_changed(const core::ids::DownloadId& id) = 0;
  // The hand-on: the profile enters the bookkeeping of profiles with downloads, then the download starts with the
  // profile's preferences (the defaults for a private view without any), or the owner is asked for them; a request
  // that cannot be delivered queues the download's cancellation.
  virtual void download_in_recovery(std::uint8_t view_class, bool class_flag, ViewKey profile) = 0;
  virtual std::optional<core::DownloadPreferences> download_preferences(ViewKey profile) = 0;
  virtual void start_download(const core::ids::DownloadId& id, const core::DownloadPreferences& preferences) = 0;
  virtual bool ask_owner_for_preferences(const core::ids::DownloadId& id) = 0;
  virtual void queue_download_cancellation(const core::ids::DownloadId& id) = 0;
  virtual void cancel_platform_download(const core::ids::DownloadId& id, std::uint8_t reason) = 0;
  // Whether a download of any profile is still in progress: one in a state before its end (held ones included),
  // whose file a quit would leave unfinished.
  virtual bool downloads_busy() const { return false; }
  // A closing view's downloads: its paused ones are cancelled (with the error each recorded, unavailable without
  // one). True when one that has not settled still comes from the view and the manager is not closing: the view is
  // then to be parked with `keep_parked_view` until none does.
  virtual bool closing_view_keeps_downloads(ViewKey view) {
    static_cast<void>(view);
    return false;
  }
  // Takes a closed tab's parked view, released once no unsettled download comes from it any more.
  virtual void keep_parked_view(ParkedDownloadView view) {
    if (view.retire_and_close) static_cast<void>(view.retire_and_close());
  }
  // Every parked view, for a teardown that closes them itself.
  virtual std::vector<ParkedDownloadView> take_parked_views() { return {}; }
  // A profile erasure asks first: true when the profile's downloads are not released yet, in which case they are
  // retired and `resume` runs once they have settled (it may run before this answers). False: nothing to wait for.
  virtual bool defer_profile_erasure(ViewKey profile, std::move_only_function<void()> resume) {
    static_cast<void>(profile);
    static_cast<void>(resume);
    return false;
  }
};

// One per content view, built with it.
struct DownloadIntakeContext {
  std::weak_ptr<DownloadIntakeHost> host;
  std::uint8_t view_class = 0;
  bool class_flag = false;
  ViewKey profile;
  // The view's key, shared with the view: a warm spare that a tab adopts takes the tab's key, and the downloads it
  // starts from then on are the tab's.
  std::shared_ptr<const ViewKey> view_key;
  std::shared_ptr<FreshViewMarker> fresh_view;
  DownloadInitiator opener;  // as recorded at construction
  std::shared_ptr<ViewCell> cell;
  // The view's controller, held weakly: the view's own handler list must not keep the view alive.
  std::weak_ptr<platform::webview2::Controller> controller;
  // The view's live event target; none once the view is gone.
  std::weak_ptr<void> event_target;
  std::shared_ptr<NavigationMarkCell> navigation_mark;
  std::shared_ptr<std::atomic<bool>> download_gate;
  // Carried to each download for its site question (see `IntakeDownload`); whether the view is presented is read
  // from its controller at each download.
  bool no_sharing = false;

  ViewKey view() const { return view_key ? *view_key : ViewKey{}; }
};

// A view of a private profile: class 2 with the class flag clear.
constexpr bool is_private_view(std::uint8_t view_class, bool class_flag) { return view_class == 2 && !class_flag; }

// The origin a download is attributed to: of a web URI, of the URL inside a "blob:" URI, or, for a "data:" URI, of
// the page the view shows; none otherwise.
std::optional<std::string> download_origin_text(std::string_view uri, platform::webview2::Controller& controller);

// The view's download-starting handler.
void handle_download_starting(const DownloadIntakeContext& context, platform::webview2::Controller& controller,
                              platform::webview2::DownloadStartingEventArgs& args);

// Installs the intake on a content view being built: its context (the fresh-view marker armed for a view opened by a
// new-window request), the download-starting handler, and the navigation handlers that open the view's download
// gate (a navigation that succeeded) and set its navigation mark (a navigation the user started in the view). Each
// registration is removed with the view. Nothing is installed without a host; a refused registration is answered.
std::expected<void, platform::webview2::Hr> install_download_intake(ConstructedView& view,
                                                                    const ViewConstructionRequest& request,
                                                                    const std::shared_ptr<DownloadIntakeHost>& host);

}  // namespace nomvel::engine
