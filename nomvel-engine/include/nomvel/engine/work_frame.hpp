#pragma once
// Work frames: the image of a page handed to a Work run. A captured PNG is checked, cropped, scaled down by integer
// area averaging and written again as PNG into a sink that refuses anything over the store's 1 MiB frame ceiling, on
// a short-lived thread of its own so that the UI thread never decodes or encodes an image.

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/base/channel.hpp"
#include "nomvel/core/work_frames.hpp"

namespace nomvel::engine {

// ---- area spans --------------------------------------------------------------------------------------------------

// One source column or row's share of one output column or row: the overlap length in units where a source pixel is
// D long and an output pixel S long (S the crop's size on the axis, D the output's).
struct AreaSpan {
  std::uint32_t source = 0;
  std::uint64_t weight = 0;
  friend bool operator==(const AreaSpan&, const AreaSpan&) = default;
};

// The spans of the output indices `first` to `end` (exclusive), each list in increasing source order. Every weight
// is at least 1 and the weights of one output index add up to exactly S. Empty when D is 0 or the range is empty.
std::vector<std::vector<AreaSpan>> area_spans(std::uint32_t source_size, std::uint32_t output_size,
                                              std::uint32_t first, std::uint32_t end);

// ---- the byte-ceiling sink ---------------------------------------------------------------------------------------

inline constexpr std::size_t kWorkFrameSinkCeiling = core::work::kMaxWorkFrameImageBytes;
inline constexpr std::string_view kWorkFrameCeilingText = "Work frame output exceeds its byte ceiling";

enum class WorkFrameErrorKind : std::uint8_t { Other };
struct WorkFrameError {
  WorkFrameErrorKind kind = WorkFrameErrorKind::Other;
  std::string text;
  friend bool operator==(const WorkFrameError&, const WorkFrameError&) = default;
};

// The encoded frame's bytes, never more than the ceiling: a write that would cross it is refused whole.
class WorkFrameSink {
 public:
  // The count taken (all of `bytes`), or the refusal; a refused write takes nothing.
  std::expected<std::size_t, WorkFrameError> write(std::string_view bytes);
  const std::string& bytes() const { return bytes_; }
  std::string take() { return std::move(bytes_); }

 private:
  std::string bytes_;
};

// ---- the conversion ----------------------------------------------------------------------------------------------

inline constexpr std::size_t kWorkFrameInputMinBytes = 33;  // signature and header chunk
inline constexpr std::size_t kWorkFrameInputMaxBytes = 16'777'216;
inline constexpr std::uint32_t kWorkFrameMaxSide = 4'096;
inline constexpr std::uint64_t kWorkFrameMaxPixels = 9'216'000;
inline constexpr std::size_t kWorkFrameDecoderMemoryMax = 50'331'648;
// With "fit", the longer side is brought down to this.
inline constexpr std::uint32_t kWorkFrameFitSide = 640;
// Otherwise the frame is a crop no larger than this, never enlarged.
inline constexpr std::uint32_t kWorkFrameCropWidth = 320;
inline constexpr std::uint32_t kWorkFrameCropHeight = 240;

// The crop of the capture and the output size the frame is scaled to.
struct WorkFrameLayout {
  std::uint32_t crop_x = 0;
  std::uint32_t crop_y = 0;
  std::uint32_t crop_width = 0;
  std::uint32_t crop_height = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const WorkFrameLayout&, const WorkFrameLayout&) = default;
};

// ---- the crop of a region -----------------------------------------------------------------------------------------

// A region of the page in CSS pixels, measured against the layout viewport of its time. A crop has bit 0 of its mode
// set; mode 2 is the whole frame.
struct ScreenshotCrop {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  double viewport_width = 0;
  double viewport_height = 0;
  std::uint8_t mode = 0;
  friend bool operator==(const ScreenshotCrop&, const ScreenshotCrop&) = default;
};
inline constexpr std::uint8_t kWholeFrameMode = 2;
// The most a crop's horizontal and vertical scales may differ: beyond it the capture is not of the viewport the
// region was measured in.
inline constexpr double kMaxCropScaleDifference = 0.005;

// The region in the device pixels of a `source_width` × `source_height` capture.
struct CropPlan {
  ScreenshotCrop request;
  std::uint32_t left = 0;
  std::uint32_t top = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t source_width = 0;
  std::uint32_t source_height = 0;
  friend bool operator==(const CropPlan&, const CropPlan&) = default;
};
// None for a capture outside 1-4,096 per side or 9,216,000 pixels, a mode without bit 0, a non-finite, empty or
// negative region or viewport, a region reaching past the viewport by any fraction, axes whose scales differ by more
// than 0.005, or a region that covers no whole device pixel (its edges are the ceiling and floor of the scaled ones).
std::optional<CropPlan> compute_crop(std::uint32_t width, std::uint32_t height, const ScreenshotCrop& request);
// The crop's source rectangle and its output: at most 320 × 240 CSS pixels' worth of the region and never more than
// its device pixels, each side at least 1.
WorkFrameLayout crop_frame_layout(const CropPlan& plan);

struct WorkFrameOptions {
  bool fit = false;
  // A region to crop instead (`fit` is then not looked at); a crop the capture cannot give makes no frame.
  std::optional<ScreenshotCrop> crop{};
};

struct WorkFrame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string png;
  friend bool operator==(const WorkFrame&, const WorkFrame&) = default;
};

WorkFrameLayout work_frame_layout(std::uint32_t width, std::uint32_t height, WorkFrameOptions options);

// Area-averages the crop of `rgba` (`width` pixels a row) into `layout.width` × `layout.height` RGBA pixels: colours
// weighted by alpha, alpha by area, both rounded half up.
std::vector<std::uint8_t> resample_area(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                        const WorkFrameLayout& layout);

// The frame of a captured PNG that claims `width` × `height`; none for input outside the limits, a header that is
// not 8-bit RGB or RGBA without interlace, a decoded size other than the claimed one, or output over the ceiling.
std::optional<WorkFrame> encode_work_frame(std::string_view png, std::uint32_t width, std::uint32_t height,
                                           WorkFrameOptions options);

// ---- the encoder thread ------------------------------------------------------------------------------------------

inline constexpr std::uint32_t kMaxWorkFrameCaptures = 8;
inline constexpr std::uint32_t kMaxWorkFrameEncoders = 2;

// The admission counters of Work-frame capture: captures admitted, and encoder threads running. The capture raises
// both before it starts a capture and its encoder; the encoder lowers both when it is done.
struct WorkFrameAdmission {
  std::atomic<std::uint32_t> captures{0};
  std::atomic<std::uint32_t> encoders{0};
};
WorkFrameAdmission& work_frame_admission();

// The encoder's answer: the frame, or none when it could not be made.
using WorkFrameResult = std::optional<WorkFrame>;

struct FrameImageJob {
  std::string png;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  WorkFrameOptions options;
  base::Sender<WorkFrameResult> results;
  WorkFrameAdmission* admission = &work_frame_admission();
};

// The body of a Work-frame encoder thread: encodes, sends the result (a closed channel drops it), then lowers both
// admission counters once.
void encode_work_frame_image(FrameImageJob job);

}  // namespace nomvel::engine
