#include "nomvel/engine/page_source.hpp"

#include <memory>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "nomvel/core/utf8.hpp"
#include "nomvel/engine/navigation_observer.hpp"
#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::engine {

namespace {

constexpr std::string_view kMaxPlaceholder = "__MAX__";

// The event's payload until the answer takes it: whoever takes it first decides, and a cell dropped with the
// payload inside emits nothing.
struct PendingPageSource {
  std::mutex mutex;
  SharedViewEventTarget target;
};

SharedViewEventTarget take_pending_target(PendingPageSource& pending) {
  std::lock_guard lock(pending.mutex);
  return std::exchange(pending.target, nullptr);
}

void save_page_html_result(const SharedViewCell& cell, std::uint64_t document, PendingPageSource& pending,
                           ViewKey view, platform::webview2::Hr hr, std::string_view answer) {
  const auto committed = committed_document_state(*cell);
  if (!committed.committed || committed.epoch != document) return;
  auto extracted = hr.failed() ? std::nullopt : read_extracted_html(answer);
  const SharedViewEventTarget target = take_pending_target(pending);
  if (!target || !extracted) return;
  ViewReport report = view_report_for(view);
  report.flags[0] = extracted->truncated ? 1 : 0;
  report.text = std::move(extracted->html);
  emit_view_event(*target, EngineEvent::of<EngineEventKind::PageSourceReady>(std::move(report)));
}

}  // namespace

std::string extract_html_call() {
  std::string call(kExtractHtmlCallTemplate);
  call.replace(call.find(kMaxPlaceholder), kMaxPlaceholder.size(), std::to_string(kMaxExtractedHtmlUnits));
  return call;
}

std::optional<ExtractedHtml> read_extracted_html(std::string_view answer) {
  if (answer.size() > kMaxExtractAnswerBytes) return std::nullopt;
  auto json = nlohmann::json::parse(answer, nullptr, false);
  if (!json.is_string()) return std::nullopt;
  auto& text = json.get_ref<std::string&>();
  ExtractedHtml extracted;
  if (text.starts_with('0')) {
    extracted.truncated = false;
  } else if (text.starts_with('1')) {
    extracted.truncated = true;
  } else {
    return std::nullopt;
  }
  text.erase(0, 1);
  const auto units = core::utf8::count_utf16_units(text);
  if (!units || *units > kMaxExtractedHtmlUnits) return std::nullopt;
  extracted.html = std::move(text);
  return extracted;
}

void save_page_html_task(ViewTaskHost& host, ViewKey view, const ViewLiveFlag& liveness) {
  if (!flag_reads_live(liveness)) return;
  const auto found = host.views.find(view);
  if (found == host.views.end()) return;
  const TaskView& entry = found->second;
  if (!entry.native.cell || !entry.native.web_view || !entry.events) return;
  const auto committed = committed_document_state(*entry.native.cell);
  if (!committed.committed) return;
  auto pending = std::make_shared<PendingPageSource>();
  pending->target = entry.events;
  const platform::webview2::Hr hr = entry.native.web_view->ExecuteScript(
      extract_html_call(), [cell = entry.native.cell, document = committed.epoch, pending, view](
                               platform::webview2::Hr result, std::string answer) {
        save_page_html_result(cell, document, *pending, view, result, answer);
      });
  if (hr.failed()) static_cast<void>(take_pending_target(*pending));
}

}  // namespace nomvel::engine
