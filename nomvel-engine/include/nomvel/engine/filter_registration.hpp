#pragma once
// The registrations of a view's request filter. A registration routes the view's sub-resource requests to its
// handler through the sixteen content-protection filter slots, and follows the view's pause flag: paused, its slots
// come off so that the browser stops calling the handler at all; resumed, all sixteen go back on. Every registration
// on a view shares the view's filter set (the pause flag and at most four pause listeners) and its book: the slots
// that stay installed although their registration is gone or retiring ("stranded"), the published status of the
// view's filtering (stranded count, incomplete), its observer and the retry of the newest registration.
//
// UI thread only: the WebView2 layer raises its events and answers its calls there, and its calls can re-enter.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "nomvel/platform/webview2/hr.hpp"
#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::engine {

// A pause change that comes while the view's set already has this many listeners is not followed by the newer
// registration: it keeps the slots it was installed with.
inline constexpr std::size_t kMaxFilterPauseListeners = 4;

// Each logged with the WebView2 error after it.
inline constexpr std::string_view kFilterRemovalOnPauseFailedPrefix =
    "content blocker: WebView2 filter removal on pause failed: ";
inline constexpr std::string_view kRetiredViewFilterStaysPrefix = "content blocker: a filter of a retired view stays: ";
inline constexpr std::string_view kFilterAddedWhileRetiringStaysPrefix =
    "content blocker: a filter added while its view retired stays: ";
inline constexpr std::string_view kStrandedFilterStaysPrefix = "content blocker: a stranded WebView2 filter stays: ";
inline constexpr std::string_view kHandlerRemovalFailedPrefix = "content blocker: WebView2 handler removal failed: ";
inline constexpr std::string_view kFilterRemovalFailedPrefix = "content blocker: WebView2 filter removal failed: ";
// Some of a view's filters could be neither put back nor taken off again as its pause ended.
inline constexpr std::string_view kFiltersPartlyResumedPrefix =
    "content blocker: WebView2 filters could not be installed on resume or removed after, so the view is partially "
    "filtered (";
// A view's filters could not be put back as its pause ended.
inline constexpr std::string_view kFiltersNotResumedPrefix =
    "content blocker: WebView2 filters could not be installed on resume, so the view stays unfiltered until its next "
    "resume: ";
// A pause that changes during each of this many filter passes is not followed: all filters are kept on.
inline constexpr int kPauseChangePasses = 4;
inline constexpr std::string_view kPauseKeptChangingPrefix =
    "content blocker: pause kept changing during a filter change; keeping all ";
inline constexpr std::string_view kPauseKeptChangingSuffix = " filters until the pause settles";

// What the view's book publishes: the slots stranded, and whether the view is unpaused with fewer than 16 slots.
struct FilterStatus {
  std::size_t stranded = 0;
  bool incomplete = false;
  friend bool operator==(const FilterStatus&, const FilterStatus&) = default;
};

struct FilterPauseControl;

// One per view, shared by its registrations.
struct FilterRegistrationBook {
  std::vector<std::size_t> stranded;  // slot numbers, in the order they were stranded
  FilterStatus published;
  // Told each time the published status changes; none tells nobody.
  std::function<void(FilterStatus)> observer;
  // The newest registration's retry (`retry_filter_registration`); none before the first.
  std::function<void()> retry;
  bool publishing = false;  // the observer is being told; a status change it causes is published by the next one
};
using SharedFilterBook = std::shared_ptr<FilterRegistrationBook>;

// One per view, shared by its registrations: the pause flag (other threads read it) and the pause listeners.
struct ViewFilterSet {
  std::shared_ptr<std::atomic<bool>> paused = std::make_shared<std::atomic<bool>>(false);
  struct Listener {
    std::shared_ptr<bool> active;
    std::weak_ptr<FilterPauseControl> control;
  };
  std::vector<Listener> listeners;  // at most `kMaxFilterPauseListeners`
  // The registrations with a handler, by their retired flags in the order they were installed. Only the newest one's
  // handler decides: while a replacement installs its registration before retiring the one it replaces, both
  // handlers hear each request, which would otherwise be judged and counted twice.
  std::vector<std::shared_ptr<bool>> handlers;
};
using SharedViewFilterSet = std::shared_ptr<ViewFilterSet>;

// What a registration with a handler changes its slots through.
struct FilterPauseControl {
  std::shared_ptr<platform::webview2::WebView> view;  // keeps the object behind `filters` alive
  platform::webview2::WebView_22* filters = nullptr;
  std::shared_ptr<std::size_t> installed;  // slots 0 .. installed-1 are on
  std::shared_ptr<bool> retired;
  std::shared_ptr<std::atomic<bool>> paused;
  SharedFilterBook book;
  bool changing = false;  // a pause change is being applied
};

enum class FilterRetirement : std::uint8_t { AllRemoved, SomeRemain };
enum class FilterInstallLeft : std::uint8_t { NothingLeft, SomeLeft };
struct FilterInstallFailure {
  FilterInstallLeft left = FilterInstallLeft::NothingLeft;
  platform::webview2::Hr error;
};

// What an installation hands out; retired for good by `remove_view_filters`.
struct ContentFilterRegistration {
  std::optional<platform::webview2::EventToken> handler;
  std::shared_ptr<std::size_t> installed = std::make_shared<std::size_t>(0);
  std::shared_ptr<bool> retired = std::make_shared<bool>(false);
  // Absent for a registration installed without a handler.
  std::shared_ptr<platform::webview2::WebView> view;
  platform::webview2::WebView_22* filters = nullptr;
  // The pause listener: the set (weakly), the entry's active flag and what it runs.
  std::weak_ptr<ViewFilterSet> set;
  std::shared_ptr<bool> listener_active;
  std::shared_ptr<FilterPauseControl> control;
  // The book this registration's callbacks are attached to; dropped at retirement.
  SharedFilterBook book;
  // What a registration of a view with no filter state of its own keeps alive: its filter set and its handler's
  // decision, both held only weakly by the handler.
  std::shared_ptr<const void> owned;
};

using ViewRequestHandler =
    platform::webview2::EventHandler<platform::webview2::WebView, platform::webview2::WebResourceRequestedEventArgs>;

// Installs a registration on the view: with a handler (which decides only while its registration is the set's newest
// live one), the slots (none while the set is paused), then the handler,
// the book's retry and status, and a pause listener when the set has room, whose pause is applied at once. Without
// a handler (a view with nothing to filter), only the book's callbacks. A failing slot or handler takes off what
// was installed: nothing left, or some left stranded.
std::expected<ContentFilterRegistration, FilterInstallFailure> install_filter_registration(
    const std::shared_ptr<platform::webview2::WebView>& view, ViewRequestHandler handler,
    const SharedViewFilterSet& set, const SharedFilterBook& book);

// Follows the pause flag (at most four passes while it keeps changing) and publishes the status.
void apply_filter_pause(FilterPauseControl& control);
// Tells every active listener of the set that its pause flag changed.
void notify_filter_pause(ViewFilterSet& set);
// Removes the book's stranded slots again, then applies the pause; nothing for a retired or changing registration.
void retry_filter_registration(FilterPauseControl& control);
// Tries to remove each stranded slot again through `filters`; one that fails again stays stranded and is logged.
void retry_stranded_filters(FilterRegistrationBook& book, platform::webview2::WebView_22& filters);
// Publishes (stranded count, incomplete) for a registration neither retired nor changing.
void publish_filter_status(FilterPauseControl& control);
// Retires the registration for good: its listener and callbacks go, then its handler and slots come off. A slot
// that will not come off stays stranded in the view's book for the next registration to retry. A closed view (one
// whose browser ended, too) refuses every removal with HRESULT_FROM_WIN32(ERROR_INVALID_STATE): its filters went
// with it, so that refusal counts as removed, here and wherever a slot is taken off.
FilterRetirement remove_view_filters(ContentFilterRegistration& registration);
// Runs the book's retry (the newest registration's); nothing without one.
void retry_view_filters(FilterRegistrationBook& book);

}  // namespace nomvel::engine
