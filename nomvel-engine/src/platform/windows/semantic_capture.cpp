/*
 * Takes a PNG capture of a web view and turns it into an image reply without blocking the calling
 * thread. A capture first passes the size check and takes a slot, the web view writes into a
 * bounded stream, and the completion hands the bytes to a worker thread whose result is polled by
 * timer. Two shared counters limit how many captures and encoders run; the capture slot stays
 * taken until the encoding ends or a step fails. The reply is moved out before it is called, and
 * failures along the way answer it with an empty result.
 */
#include "nomvel/engine/semantic_capture.hpp"

#include <utility>

#include "nomvel/base/thread.hpp"
#include "nomvel/engine/native_timer.hpp"
#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::engine {

namespace wv2 = platform::webview2;

namespace semantic_capture {

// Raises `counter` unless it already holds `limit`, in one compare-and-swap loop.
bool raise_below(std::atomic<std::uint32_t>& counter, std::uint32_t limit) {
  std::uint32_t seen = counter.load(std::memory_order_acquire);
  // A failed exchange reloads `seen`, so the limit is tested again. With a limit of 2 and two
  // threads that both read 1, one raises it to 2 and the other then sees 2 and gets false.
  while (seen < limit) {
    if (counter.compare_exchange_weak(seen, seen + 1, std::memory_order_acq_rel)) return true;
  }
  return false;
}

// Must be paired with one successful `raise_below`; an extra call at zero would wrap the unsigned
// counter and block further admissions.
void lower(std::atomic<std::uint32_t>& counter) { counter.fetch_sub(1, std::memory_order_acq_rel); }

// The view's size in pixels, when it is one a capture may have.
std::optional<std::pair<std::uint32_t, std::uint32_t>> capture_size(wv2::Controller& controller) {
  const auto bounds = controller.get_Bounds();
  if (!bounds) return std::nullopt;
  // Widened first, since edges of -2000000000 and 2000000000 differ by 4000000000, which does not
  // fit in 32 bits.
  const std::int64_t width = std::int64_t{bounds->right} - bounds->left;
  const std::int64_t height = std::int64_t{bounds->bottom} - bounds->top;
  // Both sides are limited before they are multiplied, so the product is computed only from small
  // positive values.
  if (width < 1 || width > kWorkFrameMaxSide || height < 1 || height > kWorkFrameMaxSide ||
      static_cast<std::uint64_t>(width * height) > kWorkFrameMaxPixels)
    return std::nullopt;
  return std::pair{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
}

// Steps common to both captures once the size is settled: the slot, the stream, the record and the PNG capture.
void start_capture(wv2::WebView& view, std::uint32_t width, std::uint32_t height, const ScreenshotCrop& request,
                   FrameImageReply reply, CaptureServices services) {
  // From here on the slot is held, and each path that ends the capture early has to lower it.
  if (!raise_below(services.admission->captures, kMaxWorkFrameCaptures)) return reply(std::nullopt);
  BoundedCapture capture = new_bounded_capture(kCaptureStreamCeiling);
  // The record is shared with the completion callback, which may run after this function has
  // returned.
  auto record = std::make_shared<CaptureRecord>(
      CaptureRecord{width, height, std::move(capture.buffer), request, std::move(reply), std::move(services)});
  const wv2::Hr started = view.CapturePreview(wv2::CapturePreviewImageFormat::PNG, std::move(capture.stream),
                                              [record](wv2::Hr result) { complete_capture(record, result); });
  if (started.succeeded()) return;
  // Whoever takes the reply out of the record also gives back the slot. If the callback has
  // already done so, nothing is lowered twice.
  if (auto taken = std::exchange(record->reply, std::nullopt)) {
    lower(record->services.admission->captures);
    (*taken)(std::nullopt);
  }
}

}  // namespace semantic_capture

namespace sc = semantic_capture;

// False means that the body will not run, which `start_image_worker` relies on when it lowers the
// counters itself.
bool spawn_frame_image_thread(std::move_only_function<void()> body) {
  // The handle is let go: the body sends its result and lowers the counters itself, and nothing joins it.
  return base::Thread::start(std::string(kFrameImageThreadName), std::move(body)).has_value();
}

void capture_semantic_screenshot(wv2::WebView& view, wv2::Controller& controller, const ScreenshotCrop& request,
                                 FrameImageReply reply, CaptureServices services) {
  // The crop is computed here only to refuse a bad request before a slot is taken; the request
  // itself travels on to the worker.
  const auto first = sc::capture_size(controller);
  if (!first || !compute_crop(first->first, first->second, request)) return reply(std::nullopt);
  // Read again: a view resized since would give a crop of another layout.
  const auto second = sc::capture_size(controller);
  if (!second || *second != *first) return reply(std::nullopt);
  sc::start_capture(view, second->first, second->second, request, std::move(reply), std::move(services));
}

void capture_view_screenshot(wv2::WebView& view, wv2::Controller& controller, FrameImageReply reply,
                             CaptureServices services) {
  const auto size = sc::capture_size(controller);
  if (!size) return reply(std::nullopt);
  const double width = size->first;
  const double height = size->second;
  // For a view of 800 by 600 this is the rectangle 0, 0, 800, 600 in a viewport of 800 by 600, so
  // the crop spans the whole view.
  const ScreenshotCrop viewport{0, 0, width, height, width, height, 1};
  capture_semantic_screenshot(view, controller, viewport, std::move(reply), std::move(services));
}

void capture_work_frame(wv2::WebView& view, wv2::Controller& controller, FrameImageReply reply,
                        CaptureServices services) {
  const auto size = sc::capture_size(controller);
  if (!size) return reply(std::nullopt);
  ScreenshotCrop whole;
  // This mode makes the worker fit the whole frame instead of cropping, so neither the crop check
  // nor the second size reading is needed.
  whole.mode = kWholeFrameMode;
  sc::start_capture(view, size->first, size->second, whole, std::move(reply), std::move(services));
}

void complete_capture(const std::shared_ptr<CaptureRecord>& record, wv2::Hr result) {
  // Taking the reply out makes a second completion do nothing.
  auto reply = std::exchange(record->reply, std::nullopt);
  if (!reply) return;
  std::optional<std::string> bytes;
  if (result.succeeded() && record->buffer) bytes = take_capture_bytes(*record->buffer);
  record->buffer.reset();
  if (!bytes) {
    // No worker will follow, so the slot ends here; with bytes in hand, `start_image_worker` takes
    // over that duty.
    sc::lower(record->services.admission->captures);
    return (*reply)(std::nullopt);
  }
  start_image_worker(std::move(*bytes), record->width, record->height, record->request, std::move(*reply),
                     record->services);
}

void start_image_worker(std::string png, std::uint32_t width, std::uint32_t height, const ScreenshotCrop& request,
                        FrameImageReply reply, const CaptureServices& services) {
  WorkFrameAdmission& admission = *services.admission;
  // The encoder slot comes on top of the capture slot, which is still held, so a refusal here has
  // to return the capture slot.
  if (!sc::raise_below(admission.encoders, kMaxWorkFrameEncoders)) {
    sc::lower(admission.captures);
    return reply(std::nullopt);
  }
  auto [sender, receiver] = base::make_channel<WorkFrameResult>(1);
  WorkFrameOptions options;
  if (request.mode == kWholeFrameMode) {
    options.fit = true;
  } else {
    options.crop = request;
  }
  // The job carries the address of the counters, so they must outlive the worker thread.
  FrameImageJob job{std::move(png), width, height, options, std::move(sender), &admission};
  const bool started =
      services.spawn && services.spawn([job = std::move(job)]() mutable { encode_work_frame_image(std::move(job)); });
  if (!started) {
    // The body never ran, so the counters it would have lowered are lowered here.
    sc::lower(admission.encoders);
    sc::lower(admission.captures);
    return reply(std::nullopt);
  }
  auto poller = std::make_shared<ImagePoller>(ImagePoller{std::move(reply), std::move(receiver), {}, {}});
  poll_image_result(poller);
}

void poll_image_result(const std::shared_ptr<ImagePoller>& poller) {
  // Clears the timer that led here, or an older one, so that a poller has one timer at most.
  if (poller->timer_id) {
    cancel_native_timer(NativeTimerHandle{*poller->timer_id, poller->timer_sequence.value_or(0)});
    poller->timer_id.reset();
    poller->timer_sequence.reset();
  }
  if (!poller->reply) return;
  auto result = poller->results.try_recv();
  if (result) return std::exchange(poller->reply, nullptr)(std::move(*result));
  // Closed means that the worker dropped its sender without a result. Another error means nothing
  // has arrived yet, and polling goes on.
  if (result.error() == base::ChannelError::Closed) return std::exchange(poller->reply, nullptr)(std::nullopt);
  // The closure owns the poller, which keeps it alive between polls.
  auto armed = arm_native_timeout(NativeTimerPool::General, kFrameImagePollInterval,
                                  [poller] { poll_image_result(poller); });
  // Without a timer no further poll would come, so the caller is answered now.
  if (!armed) return std::exchange(poller->reply, nullptr)(std::nullopt);
  poller->timer_id = armed->timer_id;
  poller->timer_sequence = armed->sequence;
}

}  // namespace nomvel::engine
