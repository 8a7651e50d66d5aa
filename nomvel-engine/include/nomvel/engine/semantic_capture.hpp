#pragma once
// Pixels of an agent's page: a crop of a region for a semantic screenshot, or a whole frame of a Work view. The view
// is captured as PNG into the bounded stream; the bytes are decoded, cut and shrunk on a "work-frame-image" thread
// (at most two across the process, and at most eight captures in flight), whose result the UI thread polls for every
// 16 ms instead of waiting. Every path answers its reply exactly once, with the image or with none, and lowers the
// captures-in-flight count exactly once. UI thread only, but for the worker's body.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "nomvel/engine/capture_stream.hpp"
#include "nomvel/engine/work_frame.hpp"

namespace nomvel::platform::webview2 {
class Controller;
class WebView;
}  // namespace nomvel::platform::webview2

namespace nomvel::engine {

inline constexpr std::string_view kFrameImageThreadName = "work-frame-image";
inline constexpr std::chrono::milliseconds kFrameImagePollInterval{16};

// Takes the image, or none; called once.
using FrameImageReply = std::move_only_function<void(std::optional<WorkFrame>)>;

// Where a capture's decode runs: a named thread in the program; a test may run the body where it likes. False when
// the body could not be started (it is then dropped unrun).
using FrameImageSpawn = std::function<bool(std::move_only_function<void()> body)>;
bool spawn_frame_image_thread(std::move_only_function<void()> body);

struct CaptureServices {
  WorkFrameAdmission* admission = &work_frame_admission();
  FrameImageSpawn spawn = spawn_frame_image_thread;
};

// Kept from the capture's start to its completion.
struct CaptureRecord {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::shared_ptr<CaptureStreamBuffer> buffer;
  ScreenshotCrop request;
  std::optional<FrameImageReply> reply;  // taken once
  CaptureServices services;
};

// A crop of `request`: the view's size read twice (a view resized between the readings is refused), the crop planned
// against it, then the capture.
void capture_semantic_screenshot(platform::webview2::WebView& view, platform::webview2::Controller& controller,
                                 const ScreenshotCrop& request, FrameImageReply reply, CaptureServices services = {});
// A semantic screenshot of everything the view shows: the crop of a region that is the whole viewport, measured as
// the view's size reads now, so the image keeps the view's proportions within 320 × 240 pixels. A view whose size
// cannot be read, or that is resized before the crop's own readings, answers none.
void capture_view_screenshot(platform::webview2::WebView& view, platform::webview2::Controller& controller,
                             FrameImageReply reply, CaptureServices services = {});
// The whole frame (mode 2), within 640 pixels on its longer side, from one reading of the view's size.
void capture_work_frame(platform::webview2::WebView& view, platform::webview2::Controller& controller,
                        FrameImageReply reply, CaptureServices services = {});
// The completion of the capture: a second completion of a record whose reply was taken is ignored.
void complete_capture(const std::shared_ptr<CaptureRecord>& record, platform::webview2::Hr result);
// Starts the decode of a completed capture (its slot of the captures in flight still held).
void start_image_worker(std::string png, std::uint32_t width, std::uint32_t height, const ScreenshotCrop& request,
                        FrameImageReply reply, const CaptureServices& services);

// The UI thread's side of a running decode: polled until the worker answered or went away.
struct ImagePoller {
  FrameImageReply reply;
  base::Receiver<WorkFrameResult> results;
  std::optional<std::uint64_t> timer_id;
  std::optional<std::uint64_t> timer_sequence;
};
void poll_image_result(const std::shared_ptr<ImagePoller>& poller);

}  // namespace nomvel::engine
