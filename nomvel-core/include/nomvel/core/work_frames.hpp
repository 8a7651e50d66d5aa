#pragma once
// The sidecar of one stored Work screenshot: the frame's image lies beside it in a file of the same name, the
// attempt identifier, "-" and the step identifier, with ".png" beside ".json".

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "nomvel/core/work/ids.hpp"
#include "nomvel/json/json.hpp"

namespace nomvel::core::work {

inline constexpr std::size_t kMaxWorkFrameUrlBytes = 2'048;
inline constexpr std::size_t kMaxWorkFrameImageBytes = 1'048'576;
inline constexpr std::string_view kWorkFrameOutOfBounds = "frame out of bounds";

// Read by skipping keys it does not know, the one stored record that does, so that a sidecar written by a later
// layout still reads.
struct WorkFrameRecord {
  ids::WorkId work;
  ids::WorkExecutionId execution;
  ids::WorkAttemptId attempt;
  ids::WorkStepId step;
  std::string url;  // the page address at capture
  std::uint32_t generation = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  friend bool operator==(const WorkFrameRecord&, const WorkFrameRecord&) = default;
};
NOMVEL_JSON_TYPE(WorkFrameRecord);

// The sidecar text of a frame whose image has `image_bytes` bytes, or "frame out of bounds" when the image or the
// address is over its limit.
std::expected<std::string, std::string_view> write_work_frame_record_json(const WorkFrameRecord& record,
                                                                          std::size_t image_bytes);

}  // namespace nomvel::core::work
