#pragma once
// The favicon pixel watch of a content view (UI thread): the shell names an icon address, the view's page watch world
// loads the image, scales it into a 32 by 32 RGBA canvas and answers the pixels as base64, and the view reports them
// (event 33) or reports that there is no icon to show (event 34). The document the request was made for travels with
// it, so an answer that comes back after the view moved on is dropped without a word. The completion only posts: the view table
// is never touched from inside a web-view callback.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/core/site_icons.hpp"
#include "nomvel/engine/caller_sink.hpp"
#include "nomvel/engine/event_router.hpp"
#include "nomvel/engine/view_key.hpp"
#include "nomvel/platform/webview2/hr.hpp"

namespace nomvel::engine {

class EngineHost;

// Longest protocol answer read for a string result, in UTF-16 code units.
inline constexpr std::size_t kMaxCdpStringAnswerUnits = 262'144;

// The page script: a function of `source`, answering a promise of the base64 pixels or null. It runs in the view's
// page watch world, beside the page's, so the page can neither see the image it loads nor stand in for the canvas
// that reads it. It settles exactly once and never rejects; every failure (another scheme than http or https, an
// address over 2,048 characters, a load error, a side outside 1..16,384, no 2D context, a canvas tainted by a
// cross-origin icon) answers null. The icon is scaled to fit, never drawn narrower than one pixel, and centred with
// transparent margins.
inline constexpr std::string_view kFaviconWatchScript = R"JS((source) => {
  let resolve = null;
  const promise = new Promise((settle) => (resolve = settle));
  const answer = (value) => {
    if (resolve) resolve(value);
    resolve = null;
  };
  try {
    const url = new URL(source, document.baseURI);
    if (!['http:', 'https:'].includes(url.protocol) || url.href.length > 2048) {
      answer(null);
      return promise;
    }
    const image = new Image();
    image.decoding = 'async';
    if (url.origin !== document.location.origin) image.crossOrigin = 'anonymous';
    image.onerror = () => answer(null);
    image.onload = () => {
      try {
        const {naturalWidth: width, naturalHeight: height} = image;
        const fits = (side) => Number.isFinite(side) && side >= 1 && side <= 16384;
        if (!fits(width) || !fits(height)) {
          answer(null);
          return;
        }
        const canvas = document.createElement('canvas');
        canvas.width = 32;
        canvas.height = 32;
        const context = canvas.getContext('2d', {alpha: true, willReadFrequently: true});
        if (!context) {
          answer(null);
          return;
        }
        context.clearRect(0, 0, 32, 32);
        const scale = Math.min(32 / width, 32 / height);
        const across = Math.max(1, Math.round(width * scale));
        const down = Math.max(1, Math.round(height * scale));
        const left = Math.floor((32 - across) / 2);
        const top = Math.floor((32 - down) / 2);
        context.drawImage(image, left, top, across, down);
        const bytes = context.getImageData(0, 0, 32, 32).data;
        let binary = '';
        for (let i = 0; i < bytes.length; i++) binary += String.fromCharCode(bytes[i]);
        answer(btoa(binary));
      } catch (thrown) {
        answer(null);
      }
    };
    image.src = url.href;
  } catch (_) {
    answer(null);
  }
  return promise;
})JS";
static_assert(kFaviconWatchScript.size() == 1'858 && kFaviconWatchScript.ends_with("return promise;\n}"));

// The "Runtime.callFunctionOn" parameters of the script in the world `context`, as the page watches' calls are made,
// with `source` as the call's argument value; none for a source that is not valid UTF-8 (its JSON form would not be
// the same address).
std::optional<std::string> favicon_watch_call_params(std::int64_t context, std::string_view source);

// The text of a "Runtime.evaluate" or "Runtime.callFunctionOn" answer by value: none for a failed call, an answer over `kMaxCdpStringAnswerUnits`,
// one that is not a JSON object, one with "exceptionDetails", or one whose "result" is not an object of "type" "string"
// with a string "value".
std::optional<std::string> read_cdp_string_result(platform::webview2::Hr result, std::string_view answer);

// The pixels of event 33 (its record), with the page they were drawn for; the event's text is the icon address.
struct WatchedFaviconPixels {
  std::string page_url;
  core::IconPixels pixels{};
};

// Event 33 with the pixels, or event 34 (text: the icon address, address: the page) without them.
EngineEvent favicon_watch_event(ViewKey view, std::string_view page_url, std::string_view source,
                                const std::optional<core::IconPixels>& pixels);

// What the task captured: the view, the icon address, the caller's token and the view's route for its events.
struct FaviconWatchRequest {
  ViewKey view;
  std::string source;
  ViewLiveFlag token;
  ViewEventSink route;
};

// The task body. A withdrawn request, a gone view or one without a committed document ends without an event; a page
// that is not public web, an address over `kMaxFaviconUrlBytes` (the port's bound) or not UTF-8, a view without a
// page watch world or a call the world cannot make answers event 34; otherwise the script runs in that world for the
// committed document and the completion answers.
void watch_favicon_task(EngineHost& host, FaviconWatchRequest request);

// What the completion and the result task carry.
struct FaviconWatchAnswer {
  ViewKey view;
  std::uint64_t document = 0;
  std::string page_url;
  std::string source;
  ViewEventSink route;
};

// Completion of the evaluation: the answer text decoded by the canonical icon rule (anything else is no pixels), then
// the result task posted as an ordinary host task. False when the post was refused.
bool favicon_watch_completion(FaviconWatchAnswer answer, platform::webview2::Hr result, std::string_view text);

// The result task: nothing when the view is gone or no longer shows the same document; else event 33 or 34.
void favicon_result_task(EngineHost& host, const FaviconWatchAnswer& answer,
                         const std::optional<core::IconPixels>& pixels);

}  // namespace nomvel::engine
