#pragma once
// One bounded viewport screenshot a page agent may ask for when its acknowledged observation cannot answer a visual
// question. The controller keeps at most two outstanding requests, one per page; the engine's capture must answer
// exactly the outstanding request, in time, for the page still shown; and its PNG must be a plain, bounded,
// uninterlaced RGB or RGBA image. Metadata chunks are cut out before the picture goes anywhere else: what the page
// wrote into them never reaches a model. The PNG is never decoded here, only walked chunk by chunk.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "nomvel/agentic/observation/semantic_wire.hpp"
#include "nomvel/agentic/policy/image_policy.hpp"

namespace nomvel::agentic::observation {

using ScreenshotDigest = std::array<std::uint8_t, 32>;

inline constexpr std::size_t kMaxScreenshotPngBytes = 9'437'184;
inline constexpr std::size_t kMinScreenshotPngBytes = 57;
inline constexpr std::size_t kMaxScreenshotChunks = 1'024;
inline constexpr std::size_t kMaxOutstandingScreenshots = 2;

enum class ScreenshotFailure : std::uint8_t {
  NotEchoed = 0,
  PageChanged = 1,
  OutOfOrder = 2,
  Dimensions = 3,
  TooLarge = 4,
  Malformed = 5,
  ChunkCrc = 6,
  Unsupported = 7,
  TooManyChunks = 8,
  Closed = 10,
  SameKey = 11,
  SamePage = 12,
  TwoOutstanding = 13,
  NoRequest = 14,
  OtherRequest = 15,
  Withdrawn = 16,
};

struct ScreenshotRequest {
  PageContextKey context{};
  std::array<std::uint8_t, 32> carried{};
  std::array<std::uint8_t, 32> binding{};
  std::uint64_t key = 0;
  std::array<std::uint8_t, 16> carried_short{};
  std::uint64_t echoed = 0;
  std::uint64_t requested_at = 0;
  std::uint64_t deadline = 0;
  ScreenshotPolicy policy{};
  std::uint8_t mode = 0;
  friend bool operator==(const ScreenshotRequest&, const ScreenshotRequest&) = default;
};

struct OutstandingScreenshot {
  PageContextKey context{};
  std::array<std::uint8_t, 32> binding{};
  std::uint64_t key = 0;
};

struct ScreenshotLedger {
  bool closed = false;
  std::vector<OutstandingScreenshot> outstanding;
};

struct ScreenshotCapture {
  std::array<std::uint8_t, 32> binding{};
  PageContextKey context{};
  std::uint64_t key = 0;
  std::uint64_t echoed = 0;
  std::uint64_t requested_at = 0;
  std::uint64_t deadline = 0;
  ScreenshotPolicy policy{};
  std::uint8_t mode = 0;
  std::uint64_t capture_start = 0;
  std::uint64_t capture_end = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> png;
};

// A PNG that passed admission, its metadata chunks cut out.
struct AdmittedPng {
  std::vector<std::uint8_t> png;
  std::uint32_t pixels = 0;
  std::uint32_t delivered_bytes = 0;
  std::uint32_t stripped_bytes = 0;
  std::uint32_t dropped_bytes = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint16_t chunks = 0;
  std::uint16_t kept_chunks = 0;
  std::uint16_t dropped_chunks = 0;
  bool alpha = false;
};

struct AdmittedScreenshot {
  ScreenshotDigest delivered_digest{};
  AdmittedPng image;
  PageContextKey context{};
  std::array<std::uint8_t, 32> carried{};
  std::array<std::uint8_t, 32> binding{};
  std::uint64_t key = 0;
  std::array<std::uint8_t, 16> carried_short{};
  std::uint64_t capture_end = 0;
  std::uint8_t mode = 0;
};

std::expected<ScreenshotRequest, ScreenshotFailure> admit_screenshot_request(ScreenshotLedger& ledger,
                                                                             const ScreenshotRequest& request);
// `Withdrawn` when the request left the ledger; `NoRequest` or `OtherRequest` when it stays as it was.
ScreenshotFailure withdraw_screenshot_request(ScreenshotLedger& ledger, const ScreenshotRequest& request);
// The request leaves the ledger before the capture is checked, whatever the answer (except `NoRequest` and
// `OtherRequest`, which leave the ledger as it was). `current_page` is the page the controller shows now.
std::expected<AdmittedScreenshot, ScreenshotFailure> complete_screenshot_request(ScreenshotLedger& ledger,
                                                                                 const ScreenshotRequest& request,
                                                                                 const PageContextKey& current_page,
                                                                                 ScreenshotCapture capture);

std::optional<ScreenshotDigest> screenshot_png_digest(std::span<const std::uint8_t> png, std::size_t max_bytes);
// Walks and strips the PNG in place; `stated_width` and `stated_height` are the size its capture stated.
std::expected<AdmittedPng, ScreenshotFailure> admit_screenshot_png(std::vector<std::uint8_t> png,
                                                                   std::uint32_t stated_width,
                                                                   std::uint32_t stated_height,
                                                                   const ScreenshotPolicy& policy);

}  // namespace nomvel::agentic::observation
