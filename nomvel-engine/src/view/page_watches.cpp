#include "nomvel/engine/page_watches.hpp"

#include <utility>

#include "nomvel/base/log_line.hpp"
#include "nomvel/core/navigation.hpp"
#include "nomvel/engine/engine_event.hpp"
#include "nomvel/engine/favicon_watch.hpp"
#include "nomvel/engine/host_queue.hpp"
#include "nomvel/engine/view_task_wiring.hpp"
#include "nomvel/json/writer.hpp"
#include "nomvel/platform/webview2/webview2.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::engine {

namespace page_watches {

PageWatchView* watched_view(PageWatchHost& host, ViewKey view) {
  const auto found = host.views.find(view);
  return found == host.views.end() || !found->second.cell ? nullptr : &found->second;
}

// Both parse, and they are the same page apart from their fragments.
bool same_page(std::string_view a, std::string_view b) {
  const auto first = url::parse(a);
  const auto second = url::parse(b);
  return first && second && first->href_without_fragment() == second->href_without_fragment();
}

void emit(PageWatchView& view, EngineEvent event) {
  if (view.events) emit_view_event(*view.events, std::move(event));
}

void report_icons(PageWatchView& view, ViewKey key, core::PageIcons icons, bool final) {
  ViewReport report = view_report_for(key);
  report.text = icons.page_url;
  report.flags[0] = final ? 1 : 0;
  report.record = EngineRecord::of(std::move(icons));
  emit(view, EngineEvent::of<EngineEventKind::FaviconCandidates>(std::move(report)));
}

WatchRequest next_attempt(const WatchRequest& request, std::string last_key) {
  WatchRequest next = request;
  next.last_key = std::move(last_key);
  ++next.attempt;
  return next;
}

}  // namespace page_watches

void watch_page_view(PageWatchHost& host, ViewKey view, SharedViewCell cell, SharedViewEventTarget events,
                     std::shared_ptr<platform::webview2::WebView> web_view) {
  PageWatchView& entry = host.views[view];
  entry.cell = std::move(cell);
  entry.events = std::move(events);
  entry.web_view = std::move(web_view);
}

std::string favicon_link_watch_expression(std::string_view last_key) {
  std::string key = "null";
  if (core::is_page_report_key(last_key)) {
    key.clear();
    json::append_escaped(key, last_key);
  }
  std::string expression(kFaviconLinkWatchScript);
  expression.replace(expression.rfind(kWatchLastKeyPlaceholder), kWatchLastKeyPlaceholder.size(), key);
  return expression;
}

bool favicon_link_watch_completion(WatchRequest request, platform::webview2::Hr result, std::string_view text) {
  auto answer = favicon_link_watch_answer(read_cdp_string_result(result, text));
  return post_to_engine_host(HostTaskClass::Ordinary, std::nullopt,
                             [request = std::move(request), answer = std::move(answer)](EngineHost& host) mutable {
                               favicon_link_result_task(host.view_tables().page_watches, request, std::move(answer));
                             });
}

void DevToolsPageWatches::run_cosmetic_pull(const WatchRequest& request) {
  const auto found = host_.views.find(request.view);
  // A new reference, so that a view closed during the call still answers its completion.
  const auto web_view = found == host_.views.end() ? nullptr : found->second.web_view;
  const auto called =
      web_view ? web_view->CallDevToolsProtocolMethod(
                     "Runtime.evaluate", favicon_watch_evaluation_params(favicon_link_watch_expression(request.last_key)),
                     [request](platform::webview2::Hr result, std::string text) {
                       static_cast<void>(favicon_link_watch_completion(request, result, text));
                     })
               : platform::webview2::E_POINTER;
  if (called.failed()) base::write_log_line(kFaviconWatchNotAdmittedLine);
}

std::optional<core::PageIcons> favicon_link_watch_answer(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return core::read_page_icon_report(*text);
}

void favicon_link_result_task(PageWatchHost& host, const WatchRequest& request,
                              std::optional<core::PageIcons> answer) {
  PageWatchView* view = page_watches::watched_view(host, request.view);
  if (view == nullptr || view->favicon_serial != request.serial) return;
  if (!is_committed_document(*view->cell, request.document_epoch, request.page_url)) return;
  if (!answer) return;
  if (page_watches::same_page(answer->page_url, request.page_url)) {
    if (answer->final || request.attempt >= kLastFaviconWatchAttempt) {
      page_watches::report_icons(*view, request.view, std::move(*answer), true);
      return;
    }
    std::string key = answer->token;
    page_watches::report_icons(*view, request.view, std::move(*answer), false);
    if (host.native) host.native->run_cosmetic_pull(page_watches::next_attempt(request, std::move(key)));
    return;
  }
  // An answer taken from another page: asked again while attempts are left.
  if (request.attempt < kLastFaviconWatchAttempt && host.native) {
    host.native->run_cosmetic_pull(page_watches::next_attempt(request, request.last_key));
  }
}

void media_watch_result_task(PageWatchHost& host, const WatchRequest& request,
                             std::optional<core::MediaReport> answer) {
  PageWatchView* view = page_watches::watched_view(host, request.view);
  if (view == nullptr || view->media_serial != request.serial || !view->media_in_flight) return;
  const auto end_watch = [&] {
    view->media_in_flight = false;
    view->media_settled_serial = request.serial;
  };
  if (!is_committed_document(*view->cell, request.document_epoch, request.page_url)) {
    end_watch();
    if (host.native) host.native->reset_media_state(request.view);
    return;
  }
  ViewReport report = view_report_for(request.view);
  std::optional<WatchRequest> again;
  if (answer && answer->media) {
    again = request;
    again->last_key = answer->state_key;
    report.record = EngineRecord::of(std::move(*answer));
  } else {
    end_watch();
  }
  page_watches::emit(*view, EngineEvent::of<EngineEventKind::MediaSessionChanged>(std::move(report)));
  if (again && host.native) host.native->run_media_watch(*again);
}

void cosmetic_pull_request_task(PageWatchHost& host, ViewKey view_key,
                                const std::shared_ptr<std::atomic<bool>>& wanted) {
  if (!wanted || !wanted->load(std::memory_order_acquire)) return;
  PageWatchView* view = page_watches::watched_view(host, view_key);
  if (view == nullptr) return;
  const auto document = committed_document_url(*view->cell);
  if (!document || !core::is_public_web_url_text(document->url)) return;
  if (++view->favicon_serial == 0) view->favicon_serial = 1;
  if (host.native) host.native->run_cosmetic_pull(WatchRequest{view_key, view->favicon_serial, document->epoch,
                                                               document->url, {}, 1});
}

}  // namespace nomvel::engine
