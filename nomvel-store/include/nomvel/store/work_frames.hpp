#pragma once
// The frame folders of Work screenshots, plain files that the desktop reads and writes directly (not through the
// storage actor). A frame folder is a base folder joined with a Work's identifier text; each frame in it is an image
// and a sidecar of the same name, the frame's attempt identifier, "-" and its step identifier, with ".png" and
// ".json". A folder keeps at most 256 frames, the oldest by creation time going first.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "nomvel/core/work/ids.hpp"
#include "nomvel/core/work_frames.hpp"
#include "nomvel/store/store_error.hpp"

namespace nomvel::store {

inline constexpr std::size_t kWorkFramesKept = 255;
inline constexpr std::size_t kWorkFrameListEntries = 512;
inline constexpr std::size_t kWorkFrameSidecarBytes = 8'192;
inline constexpr std::string_view kAtomicWriteNoParent = "no parent";
inline constexpr std::string_view kAtomicWriteNoName = "no name";

// The failures of these file operations: a `Message` for "frame out of bounds", "no parent" and "no name", the OS
// failure otherwise.
using FrameFileResult = StoreResult<void>;

std::filesystem::path work_frame_folder(const std::filesystem::path& base, core::work::ids::WorkId folder);

// Writes `bytes` to "." + name + "." + process id + "." + the write's own number + ".tmp" beside the target (created
// exclusively, never through a link; a name found taken is passed over for the next number), flushes it, renames it over the target and flushes the folder. The target needs a parent folder ("no
// parent") and a file name of valid UTF-8 ("no name"). A failure at any step removes the temporary file.
FrameFileResult write_file_atomically(const std::filesystem::path& target, std::span<const std::byte> bytes);

// An entry of a frame folder that names an image: its path's extension (the bytes after the last dot of the file
// name, none for a name whose only dot is its first byte) is exactly "png". The entry's type is not looked at.
struct FramePngEntry {
  std::uint64_t written = 0;  // last-write time in 100-ns units since 1601-01-01
  std::filesystem::path path;
};
// Nothing for any other entry, and for one whose time cannot be read.
std::optional<FramePngEntry> select_frame_png_entry(const std::filesystem::directory_entry& entry);

// Stores one frame: "frame out of bounds" for an image over 1,048,576 bytes or an address over 2,048 bytes, and
// nothing written. Before a frame whose image is not there yet, the folder's frames beyond the newest 255 are
// removed, oldest first by last-write time, ties in listing order. The sidecar is written first and the image only
// after it, each atomically: a sidecar whose image then failed stays unlisted. Each write has a temporary name of
// its own, so that writers of the same frame never meet on one.
FrameFileResult write_work_frame(const std::filesystem::path& base, core::work::ids::WorkId folder,
                                 const core::work::WorkFrameRecord& record, std::span<const std::byte> png);

// The frames of `work` in the folder, oldest sidecar first by last-write time (ties in name order); empty when the
// folder cannot be read. At most 512 folder entries are looked at; a sidecar that is not a regular file, is over
// 8,192 bytes, does not read, belongs to another Work or has no image beside it is left out.
std::vector<core::work::WorkFrameRecord> list_work_frames(const std::filesystem::path& base,
                                                          core::work::ids::WorkId folder,
                                                          core::work::ids::WorkId work);

// The frame's image when it is a regular file (never through a link) of at most 1,048,576 bytes read whole.
std::optional<std::vector<std::byte>> read_work_frame_image(const std::filesystem::path& base,
                                                            core::work::ids::WorkId folder,
                                                            core::work::ids::WorkAttemptId attempt,
                                                            core::work::ids::WorkStepId step);

}  // namespace nomvel::store
