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
#include "nomvel/platform/webview2/hr.hpp"

namespace nomvel::platform::webview2 {
class WebView;
}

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
  std::shared_ptr<platform::webview2::WebView> web_view;  // what the scripts are evaluated in
  std::uint64_t favicon_serial = 0;  // advanced by each cosmetic pull request, never 0 once used
  std::uint64_t media_serial = 0;
  bool media_in_flight = false;
  std::uint64_t media_settled_serial = 0;  // the serial of the media watch that ended last
};

struct PageWatchHost {
  ViewKeyMap<PageWatchView> views;
  PageWatchNative* native = nullptr;
};

// Lists a tab's view for the watches, or follows the records of a view that replaced it under the same key: its
// serials go on counting, so an answer meant for the view it replaced is never taken for its own.
void watch_page_view(PageWatchHost& host, ViewKey view, SharedViewCell cell, SharedViewEventTarget events,
                     std::shared_ptr<platform::webview2::WebView> web_view);

// The favicon link watch's page script: one function of the last answer's key, called at once, answering a promise
// of the page's icon report as JSON text, or null once stopped (a newer watch on the page stops this one) or on any
// exception. It looks at most at 64 icon links and keeps 32; it answers early once the page has links (or has
// loaded) whose token differs from the last key, and otherwise, as final, 1.5 s after the load, and at the latest
// 30 s after it started.
inline constexpr std::string_view kWatchLastKeyPlaceholder = "__LAST__";
inline constexpr std::string_view kFaviconLinkWatchScript = R"JS(((last) => {
  const STOP = '__nomvel_favicon_stop__';
  const WINDOW_MS = 1500;
  const HARD_MS = 30000;
  const SELECTOR = 'link[rel~="icon"],link[rel~="apple-touch-icon"],link[rel~="apple-touch-icon-precomposed"],' +
    'link[rel~="mask-icon"]';
  let resolve = null;
  const promise = new Promise((settle) => (resolve = settle));
  const undo = [];
  const finish = (value) => {
    if (!resolve) return;
    const settle = resolve;
    resolve = null;
    for (const step of undo) {
      try {
        step();
      } catch (_) {}
    }
    settle(value);
  };
  const stop = () => finish(null);
  try {
    const running = window[STOP];
    if (typeof running === 'function') running();
    window[STOP] = stop;
    undo.push(() => {
      if (window[STOP] === stop) delete window[STOP];
    });
    // FNV-1a over the UTF-16 code units, in lower-case hexadecimal.
    const hash = (text) => {
      let h = 0x811c9dc5;
      for (let i = 0; i < text.length; i++) h = Math.imul(h ^ text.charCodeAt(i), 0x01000193) >>> 0;
      return h.toString(16);
    };
    const cut = (text, most) => String(text || '').slice(0, most);
    const kindOf = (rel) => {
      const tokens = String(rel || '').toLowerCase().split(/[\t\n\f\r ]+/);
      if (tokens.includes('icon')) return 'i';
      return tokens.includes('mask-icon') ? 'm' : 't';
    };
    const scan = () => {
      const entries = [];
      const links = document.querySelectorAll(SELECTOR);
      for (let i = 0; i < links.length && i < 64 && entries.length < 32; i++) {
        const link = links[i];
        const href = link.getAttribute('href') || '';
        if (!href || href.length > 2048) continue;
        let url = '';
        try {
          url = new URL(href, document.baseURI).href;
        } catch (_) {
          continue;
        }
        if (url.length > 2048) continue;
        entries.push([kindOf(link.getAttribute('rel')), url, cut(link.getAttribute('sizes'), 64),
                      cut(link.getAttribute('type'), 64)]);
      }
      return entries;
    };
    const report = (entries, final) =>
      JSON.stringify({u: cut(location.href, 8192), d: final ? 1 : 0, k: hash(JSON.stringify(entries)), c: entries});
    let loaded = false;
    let late = 0;
    const settleWith = (final) => {
      try {
        const entries = scan();
        if (final) return finish(report(entries, true));
        if ((entries.length > 0 || loaded) && hash(JSON.stringify(entries)) !== last) finish(report(entries, false));
      } catch (_) {
        finish(null);
      }
    };
    const look = () => {
      if (!resolve) return;
      if (!loaded && document.readyState === 'complete') {
        loaded = true;
        late = setTimeout(() => settleWith(true), WINDOW_MS);
      }
      settleWith(false);
    };
    const hard = setTimeout(() => settleWith(true), HARD_MS);
    undo.push(() => clearTimeout(hard), () => clearTimeout(late));
    const events = [[document, 'DOMContentLoaded'], [document, 'readystatechange'], [window, 'load']];
    for (const [target, name] of events) target.addEventListener(name, look, true);
    undo.push(() => {
      for (const [target, name] of events) target.removeEventListener(name, look, true);
    });
    const observer = new MutationObserver(look);
    if (document.head) {
      observer.observe(document.head, {childList: true, subtree: true, attributes: true,
                                       attributeFilter: ['rel', 'href', 'sizes', 'type']});
    } else if (document.documentElement) {
      observer.observe(document.documentElement, {childList: true});
    }
    undo.push(() => observer.disconnect());
    look();
  } catch (_) {
    finish(null);
  }
  return promise;
})(__LAST__))JS";
static_assert(kFaviconLinkWatchScript.ends_with("})(__LAST__)"));

// The script with its last key in place: the key as a JSON string when it is 1 to 16 hexadecimal digits, else null
// (the page then answers with what it has at once).
std::string favicon_link_watch_expression(std::string_view last_key);

// The evaluation's completion: the answer read as a string result and as an icon report, then the result task
// posted to the thread's host. False when the post was refused.
bool favicon_link_watch_completion(WatchRequest request, platform::webview2::Hr result, std::string_view text);

// The watches over the views' DevTools protocol: each script is evaluated with "Runtime.evaluate" in the page's own
// world, and its answer comes back through the completion. A pull that cannot be called is written as
// `kFaviconWatchNotAdmittedLine`.
inline constexpr std::string_view kFaviconWatchNotAdmittedLine = "engine: favicon watch was not admitted";
class DevToolsPageWatches final : public PageWatchNative {
 public:
  explicit DevToolsPageWatches(PageWatchHost& host) : host_(host) {}
  void run_cosmetic_pull(const WatchRequest& request) override;
  // The media watch is not started in this program: nothing reaches these two.
  void run_media_watch(const WatchRequest&) override {}
  void reset_media_state(ViewKey) override {}

 private:
  PageWatchHost& host_;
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
