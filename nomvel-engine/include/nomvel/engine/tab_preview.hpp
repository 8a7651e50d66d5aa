#pragma once
// Tab previews: the small image of a tab that the shell shows. The shell's request names a view and the URL it
// believes the view shows; on the UI thread the engine checks that the view still shows exactly that committed
// document, captures the visible page as JPEG into a bounded stream, and a thread of its own ("tab-preview") turns
// the capture into a preview of at most 480 × 480 pixels. Every request is answered exactly once; every refusal is
// an absent preview, never an error text.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/base/thread.hpp"
#include "nomvel/engine/capture_stream.hpp"
#include "nomvel/engine/view_cell.hpp"
#include "nomvel/engine/view_key.hpp"
#include "nomvel/platform/webview2/hr.hpp"

namespace nomvel::engine {

class EngineHost;

inline constexpr std::uint32_t kTabPreviewMaxSide = 4'096;
inline constexpr std::uint64_t kTabPreviewMaxPixels = 9'216'000;
inline constexpr std::size_t kTabPreviewCaptureMaxBytes = 16'777'216;
inline constexpr std::size_t kTabPreviewDecoderMemoryMax = 50'331'648;
inline constexpr std::uint32_t kTabPreviewSide = 480;
inline constexpr int kTabPreviewJpegQuality = 80;
inline constexpr std::size_t kTabPreviewMaxBytes = 81'920;
inline constexpr std::string_view kTabPreviewThreadName = "tab-preview";

// The preview as the shell receives it: a JPEG and its size.
struct TabPreview {
  std::string jpeg;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const TabPreview&, const TabPreview&) = default;
};

// Called once, with the preview or with none.
using TabPreviewAnswer = std::move_only_function<void(std::optional<TabPreview>)>;

struct TabPreviewRequest {
  ViewKey view;
  std::string expected_url;
  TabPreviewAnswer answer;
};

// The one-slot mailbox between the shell's thread, which fills it, and the UI thread, which takes the request.
class TabPreviewSlot {
 public:
  // Puts the request in; answers the request it displaced, which the caller answers with none.
  std::optional<TabPreviewRequest> put(TabPreviewRequest request);
  std::optional<TabPreviewRequest> take();

 private:
  std::mutex mutex_;
  std::optional<TabPreviewRequest> request_;
};

// Takes the request out of the slot, leaving it empty.
std::optional<TabPreviewRequest> take_tab_preview_request(TabPreviewSlot& slot);

// Hands a closure to the main loop; false when the loop refused it (the closure is then dropped unrun).
using MainLoopPost = std::move_only_function<bool(std::move_only_function<void()>)>;
// The shell's side: puts the request into the slot and posts `capture` to the main loop. When the loop refuses, the
// request is taken back and answered with none. A request it displaced is answered with none too.
void request_tab_preview(const std::shared_ptr<TabPreviewSlot>& slot, TabPreviewRequest request,
                         MainLoopPost& post, std::move_only_function<void()> capture);

// What the capture's completion receives: the committed URL, the answer, the view's cell and its committed epoch.
struct PendingTabPreview {
  std::string committed_url;
  TabPreviewAnswer answer;
  SharedViewCell cell;
  std::uint64_t epoch = 0;
};

// A capture on its way to its completion: the pending request, the claimed size and the bytes written.
struct TabPreviewCapture {
  PendingTabPreview pending;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::shared_ptr<CaptureStreamBuffer> buffer;
};
// The completion of CapturePreview: with the capture's result, it answers the request (through the preview encoder
// thread on success). The event tasks provide it.
using TabPreviewCompletion = std::function<void(platform::webview2::Hr, TabPreviewCapture)>;

// The UI thread's side: takes the request, checks the view and its committed document, reads the bounds and the
// visibility, and starts the JPEG capture whose completion is `complete`; answers none on every refusal.
void capture_tab_preview(EngineHost& host, TabPreviewSlot& slot, const TabPreviewCompletion& complete);

// ---- the preview encoder ----------------------------------------------------------------------------------------

// Shared between the UI thread, which installs the waiting answer, and the encoder thread, which takes it.
struct PreviewResultSlot {
  std::mutex mutex;
  std::optional<TabPreviewAnswer> waiting;
};

// RGB pixels to JPEG at a quality; none when the encoder fails.
using PreviewJpegEncoder =
    std::function<std::optional<std::string>(std::span<const std::uint8_t> rgb, std::uint32_t width,
                                             std::uint32_t height, int quality)>;
// The image library's encoder.
std::optional<std::string> encode_preview_jpeg(std::span<const std::uint8_t> rgb, std::uint32_t width,
                                               std::uint32_t height, int quality);

struct PreviewImageJob {
  std::string bytes;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::shared_ptr<PreviewResultSlot> result;
  PreviewJpegEncoder encoder = encode_preview_jpeg;
};

// The size the capture is scaled to: within 480 × 480, the aspect ratio kept, each side rounded and at least 1.
struct PreviewSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const PreviewSize&, const PreviewSize&) = default;
};
PreviewSize tab_preview_size(std::uint32_t width, std::uint32_t height);

// The preview of a captured JPEG claimed to be `width` × `height`; none when it is refused.
std::optional<TabPreview> make_tab_preview(const PreviewImageJob& job);

// The body of the "tab-preview" thread: lowers its priority, makes the preview and hands it to the waiting answer;
// with no answer waiting, the preview is dropped.
void encode_tab_preview(PreviewImageJob job);
// Starts the "tab-preview" thread on the job.
std::expected<base::Thread, base::ThreadStartError> start_tab_preview_encoder(PreviewImageJob job);

// How the completion starts the encoder thread (a start that fails is injected in tests).
using PreviewEncoderStart = std::function<std::expected<base::Thread, base::ThreadStartError>(PreviewImageJob)>;
// The completion of CapturePreview (a TabPreviewCompletion): a capture that succeeded into a stream that is still
// healthy goes to the encoder thread with its answer waiting; every other way out (a failed capture, a full or failed
// stream, an encoder thread that cannot start) answers none at once. The answer is called once on every path, and
// the stream's bytes are released here whatever happens.
void tab_preview_captured(platform::webview2::Hr hr, TabPreviewCapture capture,
                          const PreviewEncoderStart& start = start_tab_preview_encoder);

// ---- the preview operation ---------------------------------------------------------------------------------------

// What the shell's preview request carries to the engine host: the URL it believes the tab shows.
struct TabPreviewOptions {
  std::string expected_url;
};
// The preview's JPEG bytes, or none.
using TabPreviewBytesAnswer = std::move_only_function<void(std::optional<std::vector<std::uint8_t>>)>;
// The engine host's preview task: the request goes through the one-slot mailbox to the capture of the view, whose
// completion encodes it on the "tab-preview" thread; `answer` is called once, with the JPEG's bytes or with none on
// every refusal.
void run_tab_preview_task(EngineHost& host, ViewKey view, std::string expected_url, TabPreviewBytesAnswer answer,
                          PreviewEncoderStart start = start_tab_preview_encoder);

}  // namespace nomvel::engine
