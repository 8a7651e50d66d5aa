#pragma once
// The two page watches that keep a tab's icons and media current without polling. Each evaluates a script that
// resolves once, when the page's state differs from the last answer's key; the answer comes back as a host task,
// is checked against the view's watch serial and committed document, reported as a view event, and the watch is
// armed again. The favicon link watch ends on a final answer or at its sixth attempt; the media watch runs while the
// document stays the same and the page keeps answering with media. UI thread only.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/core/media_zoom_proxy.hpp"
#include "nomvel/core/site_icons.hpp"
#include "nomvel/engine/navigation_observer.hpp"
#include "nomvel/engine/view_cell.hpp"
#include "nomvel/engine/view_key.hpp"

namespace nomvel::engine {

// The favicon link watch's attempts per request; the one at this number reports as final.
inline constexpr std::uint32_t kLastFaviconWatchAttempt = 6;

// What a watch was started for, carried to its answer.
struct WatchRequest {
  ViewKey view;
  std::uint64_t serial = 0;
  std::uint64_t document_epoch = 0;
  std::string page_url;
  std::string last_key;  // the script answers only once the page's state differs from it
  std::uint32_t attempt = 1;  // the favicon link watch's; the first request carries 1
};

// The watch scripts themselves, which the page side owns.
class PageWatchNative {
 public:
  virtual ~PageWatchNative() = default;
  virtual void run_cosmetic_pull(const WatchRequest& request) = 0;
  virtual void run_media_watch(const WatchRequest& request) = 0;
  // Forgets what the view last reported of its media.
  virtual void reset_media_state(ViewKey view) = 0;
};

struct PageWatchView {
  SharedViewCell cell;
  SharedViewEventTarget events;
  std::uint64_t favicon_serial = 0;  // advanced by each cosmetic pull request, never 0 once used
  std::uint64_t media_serial = 0;
  bool media_in_flight = false;
  std::uint64_t media_settled_serial = 0;  // the serial of the media watch that ended last
};

struct PageWatchHost {
  ViewKeyMap<PageWatchView> views;
  PageWatchNative* native = nullptr;
};

// The favicon link watch's answer text as the task takes it: none without a text or for one the report reader
// refuses.
std::optional<core::PageIcons> favicon_link_watch_answer(std::optional<std::string_view> text);

// The favicon link answer: reported (kind 35) when the answer's page is the request's, fragments aside, with the
// final flag set on a final answer or at the last attempt; otherwise armed again until the last attempt.
void favicon_link_result_task(PageWatchHost& host, const WatchRequest& request,
                              std::optional<core::PageIcons> answer);

// The media watch answer: none is a stopped watch, a report without media no media. Reported as kind 31 while the
// document is the request's, armed again only with media; a replaced document ends the watch and resets the view's
// media state without a report.
void media_watch_result_task(PageWatchHost& host, const WatchRequest& request,
                             std::optional<core::MediaReport> answer);

// A port's cosmetic pull: unless no longer wanted, starts the favicon link watch on the view's committed public web
// document under a new serial.
void cosmetic_pull_request_task(PageWatchHost& host, ViewKey view, const std::shared_ptr<std::atomic<bool>>& wanted);

}  // namespace nomvel::engine
