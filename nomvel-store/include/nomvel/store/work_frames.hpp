#pragma once
// The frame folder of Work screenshots: each frame is an image file and a sidecar of the same name, the frame's
// attempt identifier, "-" and its step identifier, with ".png" and ".json". A folder keeps at most 256 frames, the
// oldest going first.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "nomvel/core/work/ids.hpp"
#include "nomvel/core/work_frames.hpp"

namespace nomvel::store {

inline constexpr std::size_t kWorkFramesKept = 255;
inline constexpr std::size_t kWorkFrameListEntries = 512;
inline constexpr std::size_t kWorkFrameSidecarBytes = 8'192;
inline constexpr std::string_view kWorkFrameNotWritten = "frame could not be written";

// Stores one frame: "frame out of bounds" for an image over 1,048,576 bytes or an address over 2,048 bytes. Before
// a frame whose image is not there yet, the folder's frames beyond the newest 255 are removed, oldest first by
// last-write time (stable by name). The image and then the sidecar are each written to a temporary file that is
// renamed into place, so a listing sees a sidecar only once its image is whole.
std::expected<void, std::string_view> write_work_frame(const std::filesystem::path& folder,
                                                       const core::work::WorkFrameRecord& record,
                                                       std::span<const std::byte> png);

struct StoredWorkFrame {
  core::work::WorkFrameRecord record;
  std::filesystem::path image;
};

// The frames of one Work, in capture order (generation, then name). At most 512 folder entries are looked at,
// temporary files left by an interrupted write not counted; a sidecar over 8,192 bytes, one that does not read,
// one of another Work and one without its image are left out.
std::vector<StoredWorkFrame> list_work_frames(const std::filesystem::path& folder, core::work::ids::WorkId work);

}  // namespace nomvel::store
