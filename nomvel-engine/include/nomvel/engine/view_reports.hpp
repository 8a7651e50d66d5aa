#pragma once
// Reload, hard reload, back and forward on one view's native objects, and the reports that follow a commit: the
// committed URL, the title, the navigation state and the presentation changes of fullscreen transitions. Each finds
// the view by its id in the host's view table and does nothing when it is gone, and every report is guarded by
// `committed_document_current`, so that nothing is said about a document other than the committed one whose content
// source was checked. UI thread only.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/engine/caller_sink.hpp"
#include "nomvel/engine/content_policy.hpp"
#include "nomvel/engine/engine_event.hpp"
#include "nomvel/engine/host_utilities.hpp"
#include "nomvel/engine/view_cell.hpp"
#include "nomvel/engine/view_key.hpp"

namespace nomvel::platform::webview2 {
class Controller;
class WebView;
}  // namespace nomvel::platform::webview2

namespace nomvel::engine {

inline constexpr std::string_view kNativeReloadFailedText = "engine: native reload/history invocation failed";
inline constexpr std::string_view kHardReloadMethod = "Page.reload";
inline constexpr std::string_view kHardReloadParams = R"({"ignoreCache":true})";
inline constexpr std::size_t kTitleUtf16Bound = 1'024;
inline constexpr std::size_t kTitleByteBound = 4'096;
// A history flag that is not known.
inline constexpr std::uint8_t kHistoryStateUnknown = 2;

// The kinds of a presentation change list as the reports walk it.
inline constexpr std::uint8_t kPresentationFullscreenState = 0;
inline constexpr std::uint8_t kPresentationLeaveFullscreen = 1;
inline constexpr std::uint8_t kPresentationListEnd = 2;

enum class ReloadKind : std::uint8_t { Reload = 0, HardReload = 1, Back = 2, Forward = 3 };

// The navigation state last reported for a view.
struct ReportedNavigation {
  std::optional<std::string> url;
  std::uint8_t can_go_back = kHistoryStateUnknown;
  std::uint8_t can_go_forward = kHistoryStateUnknown;
};

// What the reports read of the host's entry of a view (the rest of the entry belongs to view construction).
struct ReportedView {
  SharedViewCell cell;
  ViewLiveFlag live_target;
  std::shared_ptr<platform::webview2::Controller> controller;
  std::shared_ptr<platform::webview2::WebView> web_view;
  ReportedNavigation reported;
  std::optional<std::uint64_t> title_epoch;  // titles are reported only for this document
  std::uint8_t title_mark = 0;               // 1 while the view's title changes are to be reported
  std::optional<NativeFilterRegistration> filter_registration;
  std::optional<NativeReservation> reservation;  // the view's native-resource account
  std::unique_ptr<PendingConstruction> construction;
  bool closing = false;
};

// What is left of a view torn down: its controller, its account and whether that moved to the constructed class,
// and whether removing its request filters failed.
struct DetachedView {
  std::shared_ptr<platform::webview2::Controller> controller;
  std::optional<NativeReservation> reservation;
  std::uint8_t reservation_class = 0;
  bool reservation_moved = false;
  bool filter_removal_failed = false;
};

// The host's services the reports call.
class ViewReportServices {
 public:
  virtual ~ViewReportServices() = default;
  // Hands the event, with the view's live target, to the host's event sink; dropped when the target is gone.
  virtual void emit_view_event(const ViewLiveFlag& target, EngineEvent event) = 0;
  // Re-checks the committed content source of the view, closing the view when it escaped the URL policy.
  virtual bool enforce_content_source_policy(ViewKey view, const ViewLiveFlag& target, const SharedViewCell& cell,
                                             std::uint64_t epoch) = 0;
  // Asks the page to leave fullscreen when the web view reports a fullscreen element.
  virtual void leave_page_fullscreen(platform::webview2::WebView& web_view) = 0;
  // Empties the view's shared native-resource slot.
  virtual void clear_shared_slot(ViewKey view) = 0;
  // Retires exactly this registration; 6 only when every removal succeeded.
  virtual std::uint8_t remove_view_filters(const NativeFilterRegistration& registration) = 0;
};

// The host's view table and its map of committed URLs whose content source passed the policy check.
struct ReportHost {
  ViewKeyMap<ReportedView> views;
  ViewKeyMap<std::string> checked_committed_urls;
  ViewReportServices* services = nullptr;
};

// The document title within 1,024 UTF-16 units and 4,096 bytes; none when the read fails or a bound is exceeded.
std::optional<std::string> read_document_title_bounded(platform::webview2::WebView& web_view);

bool committed_document_current(ReportHost& host, ViewKey view, const ViewLiveFlag& target,
                                const SharedViewCell& cell, std::uint64_t epoch);
void native_reload_or_history(ReportHost& host, ViewKey view, ReloadKind kind);
void report_committed_url(ReportHost& host, ViewKey view, const ViewLiveFlag& target, const SharedViewCell& cell,
                          std::uint64_t epoch);
void arm_title_reports(ReportHost& host, ViewKey view, const ViewLiveFlag& target, const SharedViewCell& cell,
                       std::uint64_t epoch);
void report_title_change(ReportHost& host, ViewKey view, const ViewLiveFlag& target, const SharedViewCell& cell,
                         std::uint64_t epoch);
// Up to two events, URL first: 18 for a public-web or extension URL other than the last reported one, 43 for a
// known history state other than the last reported pair; each replaces what it reports.
std::vector<EngineEvent> diff_navigation_state(ViewKey view, ReportedNavigation& reported,
                                               std::optional<std::string_view> url, std::uint8_t can_go_back,
                                               std::uint8_t can_go_forward);
// Tears the view's native side down: empties its shared slot, retires its cell, removes its request filters, marks
// it closing and takes the finished controller out of its construction; a view with a controller and an account
// moves the account to the constructed class (a refused move marks the account failed).
DetachedView detach_view_for_close(ViewKey view, ReportedView& entry, ViewReportServices& services,
                                   ReservationLedger& ledger);
// Walks the list up to its first end element; views that are gone are skipped.
void apply_presentation_changes(ReportHost& host, std::span<const PresentationChange> changes);

}  // namespace nomvel::engine
