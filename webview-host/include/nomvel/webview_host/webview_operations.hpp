#pragma once
// The small operations of this layer on one web view: the table that follows its navigations by id for the
// page-load events, the Save As dialog the program opens itself, the memory target, and the answer to a new-window
// request whose deferral a handler took.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>

#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::webview_host {

namespace wv = platform::webview2;

inline constexpr std::size_t kTrackedNavigationLimit = 64;

// The navigations of one web view, by navigation id. Shared by its navigation handlers; each operation holds the
// mutex for its whole run and never while a callback runs.
class NavigationRecordTable {
 public:
  // Stores (replacing) the URL when fewer than 64 are tracked or the id already is; false when refused.
  bool record_navigation_start(std::uint64_t id, std::string url);
  // The URL the first time the navigation's content loads; nothing afterwards or for an untracked id.
  std::optional<std::string> take_started_navigation(std::uint64_t id);
  // Notes that the navigation shows an error page; whether it is tracked.
  bool mark_error_page_navigation(std::uint64_t id);
  // Forgets the navigation: its URL and whether it showed an error page, or nothing when it was not tracked.
  std::optional<std::pair<std::string, bool>> finish_navigation_record(std::uint64_t id);

  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::uint64_t, std::string> urls_;
  std::set<std::uint64_t> started_;
  std::set<std::uint64_t> error_pages_;
};
using SharedNavigationRecordTable = std::shared_ptr<NavigationRecordTable>;

// True while a Save As dialog the program opened is up; only views with a context-menu callback have one.
using SaveAsPermissionFlag = std::shared_ptr<bool>;

// Opens WebView2's Save As dialog: E_ACCESSDENIED without the flag, the query's failure (E_POINTER for none), or the
// call's. The completion clears the flag whatever the outcome.
std::expected<void, wv::Hr> show_save_as_dialog(wv::WebView& view, const SaveAsPermissionFlag& flag);

// 0 normal, 1 low; any other level is E_INVALIDARG.
std::expected<void, wv::Hr> set_memory_target_level(wv::WebView& view, std::uint8_t level);

// How the application answers a new-window request.
struct NewWindowDefault {};
struct NewWindowHandled {};
struct NewWindowUseView {
  std::shared_ptr<wv::WebView> view;
};
struct NewWindowUseViewAndReport {
  std::shared_ptr<wv::WebView> view;
  std::move_only_function<void(bool handed_over)> report;
};
using NewWindowAnswer = std::variant<NewWindowDefault, NewWindowUseView, NewWindowUseViewAndReport, NewWindowHandled>;

// A new-window request whose deferral was taken. Dropped unresolved, it is answered handled, so nothing opens.
class DeferredNewWindowRequest {
 public:
  DeferredNewWindowRequest(std::shared_ptr<wv::NewWindowRequestedEventArgs> args,
                           std::shared_ptr<wv::Deferral> deferral);
  DeferredNewWindowRequest(DeferredNewWindowRequest&& other) noexcept;
  DeferredNewWindowRequest& operator=(DeferredNewWindowRequest&& other) noexcept;
  DeferredNewWindowRequest(const DeferredNewWindowRequest&) = delete;
  DeferredNewWindowRequest& operator=(const DeferredNewWindowRequest&) = delete;
  ~DeferredNewWindowRequest();

  std::shared_ptr<wv::NewWindowRequestedEventArgs> args;
  std::shared_ptr<wv::Deferral> deferral;
  bool resolved = false;

 private:
  void refuse_unresolved();
};

void resolve_new_window_request(DeferredNewWindowRequest request, NewWindowAnswer answer);

}  // namespace nomvel::webview_host
