#pragma once
// The bytes of media resources: plain files under the store's media folder, one folder per profile and one file per
// SHA-256 digest, written once under a temporary name and moved into place, never changed afterwards. Offered bytes
// are first analysed into a `MediaAssetV1` (type sniffed from the bytes, bounded image decoding, cleaned name).
// Nothing here follows a symbolic link at a name it creates or reads.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/core/ids.hpp"
#include "nomvel/core/resources.hpp"
#include "nomvel/platform/fs_error.hpp"

namespace nomvel::store {

inline constexpr std::size_t kRecordMediaMaxBytes = 33'554'432;
// The byte limits of the two readers: the storage actor's and the media protocol handler's.
inline constexpr std::size_t kRecordMediaActorReadLimit = 33'554'432;
inline constexpr std::size_t kRecordMediaProtocolReadLimit = 8'388'608;

inline constexpr std::string_view kInvalidMediaDigest = "invalid digest";
inline constexpr std::string_view kMediaFolderNotDirectory = "media folder is not a directory";

enum class RecordMediaRefusal : std::uint8_t { Empty, TooLarge, Unsupported, Invalid };

// The offered bytes as a media asset: imported when `fetched` is none, else fetched from its URL.
std::expected<core::resources::MediaAssetV1, RecordMediaRefusal> analyse_record_media(
    std::string_view bytes, std::string_view offered_name,
    const std::optional<core::resources::origin::Fetched>& fetched);

// The offered name as stored: no "\" or "/", no control characters, trimmed, at most 255 bytes, "file" when nothing
// is left.
std::string clean_record_media_name(std::string_view offered);

// `media_dir`/<profile>/<digest>; none unless the digest is exactly 64 characters of 0-9, a-f or A-F (used as
// given).
std::optional<std::string> record_media_path(std::string_view media_dir, core::ids::ProfileId profile,
                                             std::string_view digest);

// Stores the bytes under their digest (the caller's, from the same analysis) and gives the file's path. A file
// already stored is not written again; two writers of one digest both succeed.
std::expected<std::string, platform::FsError> write_record_media(std::string_view media_dir,
                                                                 core::ids::ProfileId profile,
                                                                 std::string_view digest, std::string_view bytes);

// The stored bytes, or none for anything amiss: a bad digest, no such regular file, a link, more than `limit` bytes.
std::optional<std::string> read_record_media(std::string_view media_dir, core::ids::ProfileId profile,
                                             std::string_view digest, std::size_t limit);

}  // namespace nomvel::store
