/*
 * Loads a favicon through a script run for the committed document and reports either its pixels or
 * a failure. The task starts the script call, the completion decodes the answer and posts it to
 * the engine host, and the result task emits the event. The page may navigate while the script
 * runs, so the document's epoch and URL travel with the answer and are compared again at the end;
 * an answer for a document that is gone is dropped without an event.
 */
#include "nomvel/engine/favicon_watch.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "nomvel/core/navigation.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/engine_port.hpp"
#include "nomvel/engine/host_queue.hpp"
#include "nomvel/engine/page_watches.hpp"
#include "nomvel/engine/view_cell.hpp"
#include "nomvel/engine/view_task_wiring.hpp"
#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::engine {

namespace favicon_watch {

namespace wv2 = platform::webview2;

void emit(const ViewEventSink& route, EngineEvent event) {
  if (!route.router) return;
  route.emit(std::move(event));
}

}  // namespace favicon_watch

std::optional<std::string> favicon_watch_call_params(std::int64_t context, std::string_view source) {
  if (!core::utf8::is_valid(source)) return std::nullopt;
  return watch_call_params(context, kFaviconWatchScript, source);
}

std::optional<std::string> read_cdp_string_result(platform::webview2::Hr result, std::string_view answer) {
  if (result.failed()) return std::nullopt;
  // A text never has more UTF-16 code units than bytes, so only a long one needs counting.
  if (answer.size() > kMaxCdpStringAnswerUnits) {
    const auto units = core::utf8::count_utf16_units(answer);
    // An answer whose units cannot be counted is refused just like one that is too long.
    if (!units || *units > kMaxCdpStringAnswerUnits) return std::nullopt;
  }
  // Malformed JSON gives a discarded value here, not an exception. The answer
  // {"result":{"type":"string","value":"abc"}} yields abc; the same answer with exceptionDetails
  // beside the result yields nothing.
  const nlohmann::json value = nlohmann::json::parse(answer, nullptr, false);
  if (value.is_discarded() || !value.is_object() || value.contains("exceptionDetails")) return std::nullopt;
  const auto found = value.find("result");
  if (found == value.end() || !found->is_object()) return std::nullopt;
  const auto type = found->find("type");
  const auto text = found->find("value");
  if (type == found->end() || !type->is_string() || type->get_ref<const std::string&>() != "string") {
    return std::nullopt;
  }
  if (text == found->end() || !text->is_string()) return std::nullopt;
  return text->get<std::string>();
}

EngineEvent favicon_watch_event(ViewKey view, std::string_view page_url, std::string_view source,
                                const std::optional<core::IconPixels>& pixels) {
  ViewReport report;
  report.view = core::ids::ItemId(core::Ulid{view.high, view.low});
  report.text = std::string(source);
  // The page URL travels inside the record when there are pixels and in the report's address when
  // there are none; the icon's source is the text in both cases.
  if (pixels) {
    report.record = EngineRecord::of(WatchedFaviconPixels{std::string(page_url), *pixels});
    return EngineEvent::of<EngineEventKind::PageIconLoaded>(std::move(report));
  }
  report.address = std::string(page_url);
  return EngineEvent::of<EngineEventKind::PageIconFailed>(std::move(report));
}

void watch_favicon_task(EngineHost& host, FaviconWatchRequest request) {
  if (!flag_reads_live(request.token)) return;
  const auto found = host.views().find(request.view);
  if (found == host.views().end() || !found->second.cell) return;
  const auto committed = committed_document_url(*found->second.cell);
  if (!committed) return;
  // From here on failures are reported, as there is a committed document to report them for. The
  // returns above end without an event.
  const auto missing = [&] {
    favicon_watch::emit(request.route, favicon_watch_event(request.view, committed->url, request.source, std::nullopt));
  };
  if (!core::is_public_web_url_text(committed->url) || request.source.size() > kMaxFaviconUrlBytes) return missing();
  // The icon is drawn in the page watches' world for the document, out of the page's reach.
  const auto& watched = host.view_tables().page_watches.views;
  const auto watching = watched.find(request.view);
  const std::shared_ptr<DocumentWorld> world = watching == watched.end() ? nullptr : watching->second.world;
  // The source must be valid UTF-8 before the call: the lambda below dereferences the call
  // parameters untested, and they are empty for an invalid source.
  if (!world || !core::utf8::is_valid(request.source)) return missing();
  FaviconWatchAnswer answer{request.view, committed->epoch, committed->url, request.source, request.route};
  const auto called = world->call(
      [source = request.source](std::int64_t context) { return *favicon_watch_call_params(context, source); },
      [answer = std::move(answer)](platform::webview2::Hr result, std::string text) mutable {
        (void)favicon_watch_completion(std::move(answer), result, text);
      },
      committed->epoch);
  // Covers a call that is refused outright; an error inside the script comes back through the
  // completion as an answer without a readable string.
  if (called.failed()) missing();
}

bool favicon_watch_completion(FaviconWatchAnswer answer, platform::webview2::Hr result, std::string_view text) {
  const auto value = read_cdp_string_result(result, text);
  std::optional<core::IconPixels> pixels;
  // An unreadable answer and an image that does not decode both leave the pixels empty, which the
  // result task turns into PageIconFailed.
  if (value) pixels = core::decode_icon_pixels_base64(*value);
  // The return value tells how the posting went, not whether the icon loaded.
  return post_to_engine_host(
      HostTaskClass::Ordinary, std::nullopt,
      [answer = std::move(answer), pixels](EngineHost& host) { favicon_result_task(host, answer, pixels); });
}

void favicon_result_task(EngineHost& host, const FaviconWatchAnswer& answer,
                         const std::optional<core::IconPixels>& pixels) {
  const auto found = host.views().find(answer.view);
  if (found == host.views().end() || !found->second.cell) return;
  if (!is_committed_document(*found->second.cell, answer.document, answer.page_url)) return;
  favicon_watch::emit(answer.route, favicon_watch_event(answer.view, answer.page_url, answer.source, pixels));
}

}  // namespace nomvel::engine
