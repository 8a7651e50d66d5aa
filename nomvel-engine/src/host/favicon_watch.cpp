#include "nomvel/engine/favicon_watch.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "nomvel/core/navigation.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/engine_port.hpp"
#include "nomvel/engine/host_queue.hpp"
#include "nomvel/engine/view_cell.hpp"
#include "nomvel/json/writer.hpp"
#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::engine {

namespace favicon_watch {

namespace wv2 = platform::webview2;

void emit(const ViewEventSink& route, EngineEvent event) {
  if (!route.router) return;
  route.emit(std::move(event));
}

}  // namespace favicon_watch

std::string favicon_watch_evaluation_params(std::string expression) {
  const nlohmann::json params{
      {"expression", std::move(expression)}, {"awaitPromise", true}, {"returnByValue", true}, {"silent", true},
      {"includeCommandLineAPI", false},      {"userGesture", false}};
  return params.dump();
}

std::optional<std::string> favicon_watch_expression(std::string_view source) {
  if (!core::utf8::is_valid(source)) return std::nullopt;
  std::string quoted;
  json::append_escaped(quoted, source);
  std::string expression(kFaviconWatchScript);
  expression.replace(expression.rfind(kFaviconUrlPlaceholder), kFaviconUrlPlaceholder.size(), quoted);
  return expression;
}

std::optional<std::string> read_cdp_string_result(platform::webview2::Hr result, std::string_view answer) {
  if (result.failed()) return std::nullopt;
  // A text never has more UTF-16 code units than bytes, so only a long one needs counting.
  if (answer.size() > kMaxCdpStringAnswerUnits) {
    const auto units = core::utf8::count_utf16_units(answer);
    if (!units || *units > kMaxCdpStringAnswerUnits) return std::nullopt;
  }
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
  const auto missing = [&] {
    favicon_watch::emit(request.route, favicon_watch_event(request.view, committed->url, request.source, std::nullopt));
  };
  if (!core::is_public_web_url_text(committed->url) || request.source.size() > kMaxFaviconUrlBytes) return missing();
  auto expression = favicon_watch_expression(request.source);
  // A new reference, so that a view closed during the call still answers its completion.
  const std::shared_ptr<platform::webview2::WebView> web_view = found->second.web_view;
  if (!expression || !web_view) return missing();
  FaviconWatchAnswer answer{request.view, committed->epoch, committed->url, request.source, request.route};
  const auto called = web_view->CallDevToolsProtocolMethod(
      "Runtime.evaluate", favicon_watch_evaluation_params(std::move(*expression)),
      [answer = std::move(answer)](platform::webview2::Hr result, std::string text) mutable {
        (void)favicon_watch_completion(std::move(answer), result, text);
      });
  if (called.failed()) missing();
}

bool favicon_watch_completion(FaviconWatchAnswer answer, platform::webview2::Hr result, std::string_view text) {
  const auto value = read_cdp_string_result(result, text);
  std::optional<core::IconPixels> pixels;
  if (value) pixels = core::decode_icon_pixels_base64(*value);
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
