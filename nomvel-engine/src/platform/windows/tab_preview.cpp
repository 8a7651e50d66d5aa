#include <mutex>
#include <utility>

#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/tab_preview.hpp"
#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::engine {

namespace wv2 = platform::webview2;

namespace tab_preview {

void answer_none(TabPreviewAnswer& answer) {
  if (answer) std::exchange(answer, nullptr)(std::nullopt);
}

// The controller's bounds as capture sides: each 1 to 4096 and at most 9,216,000 pixels in all.
std::optional<std::pair<std::uint32_t, std::uint32_t>> capture_sides(const wv2::RECT& bounds) {
  const std::int64_t width = std::int64_t{bounds.right} - bounds.left;
  const std::int64_t height = std::int64_t{bounds.bottom} - bounds.top;
  if (width < 1 || width > kTabPreviewMaxSide || height < 1 || height > kTabPreviewMaxSide) return std::nullopt;
  if (static_cast<std::uint64_t>(width * height) > kTabPreviewMaxPixels) return std::nullopt;
  return std::pair{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
}

}  // namespace tab_preview

std::optional<TabPreviewRequest> TabPreviewSlot::put(TabPreviewRequest request) {
  std::lock_guard lock(mutex_);
  return std::exchange(request_, std::move(request));
}

std::optional<TabPreviewRequest> TabPreviewSlot::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(request_, std::nullopt);
}

std::optional<TabPreviewRequest> take_tab_preview_request(TabPreviewSlot& slot) { return slot.take(); }

void request_tab_preview(const std::shared_ptr<TabPreviewSlot>& slot, TabPreviewRequest request, MainLoopPost& post,
                         std::move_only_function<void()> capture) {
  if (auto displaced = slot->put(std::move(request))) tab_preview::answer_none(displaced->answer);
  if (post(std::move(capture))) return;
  if (auto taken = take_tab_preview_request(*slot)) tab_preview::answer_none(taken->answer);
}

void capture_tab_preview(EngineHost& host, TabPreviewSlot& slot, const TabPreviewCompletion& complete) {
  std::optional<TabPreviewRequest> request = take_tab_preview_request(slot);
  if (!request) return;
  const auto entry = host.views().find(request->view);
  if (host.inspection_excluded_views().contains(request->view) || entry == host.views().end() ||
      !entry->second.cell || !entry->second.controller || !entry->second.web_view) {
    return tab_preview::answer_none(request->answer);
  }
  // Copies of the entry's handles: the calls below may pump messages, and a task run meanwhile may change the table.
  const HostViewEntry view = entry->second;
  const std::optional<CommittedDocumentUrl> committed = committed_document_url(*view.cell);
  if (!committed || committed->url != request->expected_url) return tab_preview::answer_none(request->answer);

  PendingTabPreview pending{committed->url, std::move(request->answer), view.cell, committed->epoch};
  const wv2::Result<wv2::RECT> bounds = view.controller->get_Bounds();
  const auto sides = bounds ? tab_preview::capture_sides(*bounds) : std::nullopt;
  if (!sides) return tab_preview::answer_none(pending.answer);

  BoundedCapture capture = new_bounded_capture(kCaptureStreamCeiling);
  // Shared with the completion, so that whichever way the capture ends, the pending request is answered once.
  auto waiting = std::make_shared<std::optional<TabPreviewCapture>>(
      TabPreviewCapture{std::move(pending), sides->first, sides->second, capture.buffer});
  const auto answer_waiting_none = [&waiting] {
    if (auto taken = std::exchange(*waiting, std::nullopt)) tab_preview::answer_none(taken->pending.answer);
  };

  const wv2::Result<bool> visible = view.controller->get_IsVisible();
  if (!visible || !*visible) return answer_waiting_none();
  const wv2::Hr started = view.web_view->CapturePreview(
      wv2::CapturePreviewImageFormat::JPEG, capture.stream, [waiting, complete](wv2::Hr hr) {
        if (auto taken = std::exchange(*waiting, std::nullopt)) complete(hr, std::move(*taken));
      });
  if (started.failed()) answer_waiting_none();
}

void tab_preview_captured(wv2::Hr hr, TabPreviewCapture capture, const PreviewEncoderStart& start) {
  TabPreviewAnswer answer = std::exchange(capture.pending.answer, nullptr);
  if (!answer) return;
  std::optional<std::string> taken;
  if (capture.buffer) taken = take_capture_bytes(*capture.buffer);
  capture.buffer.reset();
  if (!hr.succeeded() || !taken) return answer(std::nullopt);
  std::string bytes = std::move(*taken);
  auto result = std::make_shared<PreviewResultSlot>();
  {
    std::lock_guard lock(result->mutex);
    result->waiting.emplace(std::move(answer));
  }
  PreviewImageJob job{std::move(bytes), capture.width, capture.height, result};
  if (start && start(std::move(job))) return;
  // The thread never ran: the answer is still waiting, unless the body was destroyed after taking it.
  std::optional<TabPreviewAnswer> waiting;
  {
    std::lock_guard lock(result->mutex);
    waiting = std::exchange(result->waiting, std::nullopt);
  }
  if (waiting && *waiting) (*waiting)(std::nullopt);
}

void run_tab_preview_task(EngineHost& host, ViewKey view, std::string expected_url, TabPreviewBytesAnswer answer,
                          PreviewEncoderStart start) {
  TabPreviewAnswer as_bytes = [answer = std::move(answer)](std::optional<TabPreview> preview) mutable {
    if (!answer) return;
    if (!preview) return std::exchange(answer, nullptr)(std::nullopt);
    std::exchange(answer, nullptr)(std::vector<std::uint8_t>(preview->jpeg.begin(), preview->jpeg.end()));
  };
  // The port kept only the newest request; the slot hands it to the capture, which takes it at once.
  TabPreviewSlot slot;
  static_cast<void>(slot.put({view, std::move(expected_url), std::move(as_bytes)}));
  capture_tab_preview(host, slot, [start = std::move(start)](wv2::Hr hr, TabPreviewCapture capture) {
    tab_preview_captured(hr, std::move(capture), start);
  });
}

}  // namespace nomvel::engine
