#pragma once
// The two page watches that keep a tab's icons and media current without polling. Each runs a script, in a world of
// its own beside the page's, that resolves once, when the page's state differs from the last answer's key; the
// answer comes back as a host task, is checked against the view's watch serial and committed document, reported as a
// view event, and the watch is armed again. The favicon link watch ends on a final answer or at its sixth attempt;
// the media watch runs while the document stays the same and the page keeps answering with media. UI thread only.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/core/media_zoom_proxy.hpp"
#include "nomvel/core/site_icons.hpp"
#include "nomvel/engine/isolated_helper.hpp"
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
  // The view's document was replaced under a media watch: what it reported was of the old one.
  virtual void reset_media_state(ViewKey view) = 0;
};

struct PageWatchView {
  SharedViewCell cell;
  SharedViewEventTarget events;
  // Where the scripts run: a world of their own beside the page's, for each committed document, so that the page
  // can neither see their stop functions nor stand in for them.
  std::shared_ptr<DocumentWorld> world;
  std::uint64_t favicon_serial = 0;  // advanced by each cosmetic pull request, never 0 once used
  std::uint64_t media_serial = 0;  // advanced by each media watch start, never the all-ones value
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

// The watch scripts' common beginning, in place of their `kWatchProloguePlaceholder`: the promise a watch answers
// and `finish`, which settles it once and undoes what the watch set up; the page's running watch of the same stop
// marker (`STOP`) stopped and this one's stop function put in its place; and the FNV-1a hash over the UTF-16 code
// units, in lower-case hexadecimal, with `cut`. It opens the `try` whose `catch`, the scripts' common end (added
// after each), answers null.
inline constexpr std::string_view kWatchProloguePlaceholder = "__PROLOGUE__";
inline constexpr std::string_view kWatchPrologue = R"JS(let resolve = null;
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
    const cut = (text, most) => String(text || '').slice(0, most);)JS";

// The favicon link watch's page script: a function of the last answer's key, answering a promise of the page's icon
// report as JSON text, or null once stopped (a newer watch on the page stops this one) or on any exception. It looks
// at most at 64 icon links and keeps 32; it answers early once the page has links (or has loaded) whose token
// differs from the last key, and otherwise, as final, 1.5 s after the load, and at the latest 30 s after it started.
inline constexpr std::string_view kWatchEpilogue = R"JS(  } catch (_) {
    finish(null);
  }
  return promise;
})JS";

inline constexpr std::string_view kFaviconLinkWatchScript = R"JS((last = null) => {
  const STOP = '__nomvel_favicon_stop__';
  const WINDOW_MS = 1500;
  const HARD_MS = 30000;
  const SELECTOR = 'link[rel~="icon"],link[rel~="apple-touch-icon"],link[rel~="apple-touch-icon-precomposed"],' +
    'link[rel~="mask-icon"]';
  __PROLOGUE__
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
)JS";

// The media watch's page script, a function of the last answer's key: it answers a promise of the page's media
// report as JSON text once its key differs from the last one (or after a seek), or null once stopped (a newer watch
// on the page stops this one) or on any exception. A change it hears is gathered for 300 ms before it reports.
// `kMediaChoiceScript` takes the place of its `kMediaChoicePlaceholder`.
inline constexpr std::string_view kMediaChoicePlaceholder = "__CHOOSE__";
inline constexpr std::string_view kMediaWatchScript = R"JS((last = null) => {
  const STOP = '__nomvel_media_stop__';
  const GATHER_MS = 300;
  const EVENTS = ['play', 'playing', 'pause', 'waiting', 'ended', 'emptied', 'loadedmetadata', 'durationchange',
                  'seeked', 'ratechange', 'enterpictureinpicture', 'leavepictureinpicture',
                  'webkitpresentationmodechanged'];
  __PROLOGUE__
    __CHOOSE__
    const describe = (element) => {
      if (!element) return {k: hash('none'), m: null};
      let title = '';
      let artist = '';
      try {
        const meta = navigator.mediaSession && navigator.mediaSession.metadata;
        if (meta) {
          title = cut(meta.title, 512);
          artist = cut(meta.artist, 512);
        }
      } catch (_) {}
      const duration = Number(element.duration);
      const d = Number.isFinite(duration) && duration > 0 ? duration : null;
      const position = Number(element.currentTime);
      const rate = Number(element.playbackRate);
      const playing = !element.paused && !element.ended;
      const owner = element.ownerDocument;
      const video = element.localName === 'video';
      const m = {
        t: title,
        a: artist,
        d,
        p: Number.isFinite(position) ? position : 0,
        r: Number.isFinite(rate) ? rate : 0,
        s: playing ? 1 : 0,
        w: playing && element.readyState < 3 ? 1 : 0,
        e: element.ended ? 1 : 0,
        q: video && owner.pictureInPictureEnabled && !element.disablePictureInPicture ? 1 : 0,
        i: video && owner.pictureInPictureElement === element ? 1 : 0,
        n: hash([cut(element.currentSrc || element.src, 2048), title, artist].join('\n')),
      };
      const k = hash(JSON.stringify([title, artist, d === null ? null : Math.round(d), m.r, m.s, m.w, m.e, m.q, m.i,
                                     m.n]));
      return {k, m};
    };
    let timer = 0;
    let seeked = false;
    const heard = new Set();
    const onChange = (event) => {
      if (event && event.type === 'seeked') seeked = true;
      if (!timer && resolve) timer = setTimeout(look, GATHER_MS);
    };
    const look = () => {
      timer = 0;
      try {
        const chosen = choose();
        for (const root of chosen.roots) {
          if (heard.has(root)) continue;
          heard.add(root);
          for (const name of EVENTS) root.addEventListener(name, onChange, true);
        }
        const report = describe(chosen.element);
        if (report.k !== last || seeked) finish(JSON.stringify(report));
        seeked = false;
      } catch (_) {
        finish(null);
      }
    };
    undo.push(() => {
      clearTimeout(timer);
      for (const root of heard) {
        for (const name of EVENTS) root.removeEventListener(name, onChange, true);
      }
    });
    const title = document.querySelector('title');
    if (title) {
      const observer = new MutationObserver(() => onChange(null));
      observer.observe(title, {childList: true, subtree: true, characterData: true});
      undo.push(() => observer.disconnect());
    }
    look();
)JS";

// The media watch's walk and choice: the top document, its open shadow roots (at most 8 deep) and its same-origin
// frames' documents (at most 8 documents, 64 frames looked into in each), at most 64 roots and 4,096 elements in
// all. Of at most 64 audio and video elements with a source in each document, the one ranked highest wins: playing
// and audible 5, resumable (paused past its start, not ended) and audible 4, playing muted 3, resumable muted 2,
// ended and audible 1, ended 0; a tie goes to the longer one. One never started has no rank and is not chosen.
inline constexpr std::string_view kMediaChoiceScript = R"JS(const rankOf = (element) => {
      const audible = !element.muted && element.volume > 0;
      if (element.ended) return audible ? 1 : 0;
      if (!element.paused) return audible ? 5 : 3;
      if (element.currentTime > 0) return audible ? 4 : 2;
      return -1;
    };
    const choose = () => {
      const documents = [document];
      const roots = [];
      let walked = 0;
      let element = null;
      let rank = -1;
      let length = -1;
      for (let at = 0; at < documents.length; at++) {
        const pending = [[documents[at], 0]];
        let media = 0;
        let frames = 0;
        while (pending.length > 0 && roots.length < 64 && walked < 4096) {
          const [root, depth] = pending.shift();
          roots.push(root);
          const walker = documents[at].createTreeWalker(root, NodeFilter.SHOW_ELEMENT);
          for (let node = walker.nextNode(); node && walked < 4096; node = walker.nextNode()) {
            walked++;
            const name = node.localName;
            if (name === 'video' || name === 'audio') {
              if (media < 64 && (node.currentSrc || node.src || node.srcObject)) {
                media++;
                const its = rankOf(node);
                const duration = Number.isFinite(node.duration) ? node.duration : 0;
                if (its > rank || (its >= 0 && its === rank && duration > length)) {
                  element = node;
                  rank = its;
                  length = duration;
                }
              }
            } else if ((name === 'iframe' || name === 'frame') && frames < 64) {
              frames++;
              try {
                const inner = node.contentDocument;
                if (inner && documents.length < 8 && !documents.includes(inner)) documents.push(inner);
              } catch (_) {}
            }
            if (node.shadowRoot && depth < 8) pending.push([node.shadowRoot, depth + 1]);
          }
        }
      }
      return {roots, element: rank >= 0 ? element : null};
    };)JS";

// The scripts with their common beginning (and the media script with its walk and choice) in place.
const std::string& favicon_link_watch_declaration();
const std::string& media_watch_declaration();

// The watches' world: this prefix and a fresh identifier, placed anew for each committed document of the view.
inline constexpr std::string_view kPageWatchWorldPrefix = "nomvel-page-watch-";
std::shared_ptr<DocumentWorld> make_page_watch_world(std::weak_ptr<platform::webview2::WebView> web_view,
                                                     SharedViewCell cell);
// The "Runtime.callFunctionOn" parameters of a watch script in the world `context`: the promise awaited, its value
// returned as it is, nothing written to the console, no gesture lent. The last key goes as the call's argument value
// only when it is 1 to 16 hexadecimal digits; otherwise there is none, and the page answers with what it has at once.
std::string page_watch_call_params(std::int64_t context, std::string_view declaration, std::string_view last_key);
// The same call with `argument`, valid UTF-8, as its one argument value, or with none.
std::string watch_call_params(std::int64_t context, std::string_view declaration,
                              std::optional<std::string_view> argument);

// The cosmetic pull is the favicon link watch evaluated in the view's page watch world: the watch's function applied
// to the last key, given as a JSON string only when it is 1 to 16 hexadecimal digits (otherwise with no argument,
// and the page answers with what it has at once), so nothing the page wrote is ever read as script.
std::string cosmetic_pull_expression(std::string_view last_key);
// The "Runtime.evaluate" parameters of `expression` in the world `context`: the promise awaited, its value returned
// as it is, nothing written to the console, no command-line helpers, no gesture lent.
std::string cosmetic_pull_params(std::int64_t context, std::string_view expression);
// Sends the evaluation in `world` for the request's document. The completion owns the request and hands it to
// `favicon_link_watch_completion`; a call that cannot be made releases it with the completion (false).
bool cosmetic_pull_evaluate(DocumentWorld& world, std::string expression, WatchRequest request);
// The cosmetic pull's answer: none for a failed call, an answer over 262,144 UTF-16 units or over 262,144 bytes, or
// one that is not a string result (`read_cdp_string_result`).
inline constexpr std::size_t kMaxCosmeticAnswerBytes = 262'144;
std::optional<std::string> read_cosmetic_answer(platform::webview2::Hr result, std::string_view answer);

// The evaluation's completion: the answer read as a cosmetic answer and as an icon report, then the result task
// posted to the thread's host. False when the post was refused.
bool favicon_link_watch_completion(WatchRequest request, platform::webview2::Hr result, std::string_view text);

// The media watch's completion: the answer read as a string result and as a media report (none: the watch stopped),
// then the result task posted to the thread's host. False when the post was refused.
bool media_watch_completion(WatchRequest request, platform::webview2::Hr result, std::string_view text);

// The watches over the views' DevTools protocol: each script runs in the view's watch world for the request's
// document (the cosmetic pull as an evaluation, the media watch as a function call), and its answer comes back
// through its completion. A pull that cannot be called is written as
// `kFaviconWatchNotAdmittedLine`; a media watch that cannot be called ends quietly and may be started again. A
// replaced document's media state is reset by `restart_media_watch`.
inline constexpr std::string_view kFaviconWatchNotAdmittedLine = "engine: favicon watch was not admitted";
class DevToolsPageWatches final : public PageWatchNative {
 public:
  explicit DevToolsPageWatches(PageWatchHost& host) : host_(host) {}
  void run_cosmetic_pull(const WatchRequest& request) override;
  void run_media_watch(const WatchRequest& request) override;
  void reset_media_state(ViewKey view) override;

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

// The media watch's answer text as the task takes it: none (a stopped watch) without a text or for one the media
// report reader refuses.
std::optional<core::MediaReport> media_watch_answer(std::optional<std::string_view> text);

// The media watch answer: none is a stopped watch, a report without media no media. Reported as kind 31 while the
// document is the request's, armed again only with media; a replaced document ends the watch and resets the view's
// media state without a report.
void media_watch_result_task(PageWatchHost& host, const WatchRequest& request,
                             std::optional<core::MediaReport> answer);

// A port's cosmetic pull: unless no longer wanted, starts the favicon link watch on the view's committed public web
// document under a new serial.
void cosmetic_pull_request_task(PageWatchHost& host, ViewKey view, const std::shared_ptr<std::atomic<bool>>& wanted);

// Starts the media watch on the view's committed http or https document under a new serial, unless one is in
// flight; false when it was not started.
bool start_media_watch(PageWatchHost& host, ViewKey view);
// A replaced document's media watch: started afresh on the document the view now has; when no watch is left in flight
// for it (not an http or https page, not committed yet, or a watch that could not run), the view is reported without
// media (kind 31 with none), so that the old document's media is not left standing.
void restart_media_watch(PageWatchHost& host, ViewKey view);
// A port's media watch request: the watch started unless the request is no longer wanted.
void watch_view_media_task(PageWatchHost& host, ViewKey view, const std::shared_ptr<std::atomic<bool>>& wanted);

}  // namespace nomvel::engine
