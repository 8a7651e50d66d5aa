#pragma once
// The compiled-blocker cache: compiled filter lists kept on disk, so that a start whose lists did not change loads
// them instead of compiling again. The cache folder holds "current.bin" (the last compiled lists) and
// "previous.bin" (the ones before them), each a 288-byte `CompiledBlockerHeader` followed by the compiled index.
//
// Nothing in a cache file is trusted: the header carries its own digest and the body's, a file is only used for the
// exact lists and limits it was compiled from, and every count and index of the body is checked while it is read. A
// file that fails any check is passed over, and the lists are compiled again.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/core/blocker/filter_lists.hpp"

namespace nomvel::core::blocker {

inline constexpr std::string_view kCompiledBlockerFolder = "blocker-compiled-v1";
inline constexpr std::string_view kCompiledBlockerCurrent = "current.bin";
inline constexpr std::string_view kCompiledBlockerPrevious = "previous.bin";
inline constexpr std::string_view kCompiledBlockerRootText =
    "compiled blocker cache root must be an absolute dedicated directory";
inline constexpr std::size_t kCompiledBlockerHeaderBytes = 288;
inline constexpr std::uint32_t kCompiledBlockerFormat = 1;
// The largest body a cache file may announce; well above what the source limits can compile to.
inline constexpr std::uint64_t kMaxCompiledBlockerBodyBytes = 268'435'456;

// Little-endian, in this order: "NMVLBLK1", the format (u32), the header's size (u32, 288), two zero words, the
// body's size (u64), the digests of the sources, the limits, the body and the artifact (32 bytes each), the five
// rule counts (u64 each), zeros up to byte 256, and the SHA-256 of bytes 0 to 255.
struct CompiledBlockerHeader {
  std::uint64_t body_bytes = 0;
  Digest sources{};   // the lists' identity (`filter_sources_digest`)
  Digest limits{};    // the compile limits' (`blocker_limits_digest`)
  Digest body{};      // SHA-256 of the body
  Digest artifact{};  // the compiled blocker's identity: over the three digests above
  FilterRuleCounts counts;
  friend bool operator==(const CompiledBlockerHeader&, const CompiledBlockerHeader&) = default;
};

Digest blocker_limits_digest(const BlockerLimits& limits);
// The artifact digest a header must carry for its three other digests.
Digest compiled_blocker_artifact_digest(const Digest& sources, const Digest& limits, const Digest& body);
std::array<std::uint8_t, kCompiledBlockerHeaderBytes> encode_compiled_blocker_header(
    const CompiledBlockerHeader& header);
// None unless the magic, format, size, reserved bytes and the header's own digest hold.
std::optional<CompiledBlockerHeader> decode_compiled_blocker_header(std::span<const std::uint8_t> bytes);

// The compiled lists as one cache file (header and body), and back. Decoding checks the header against the bytes and
// every index of the body against what it indexes; none on any mismatch.
std::string encode_compiled_blocker_file(const CompiledFilterLists& compiled, const BlockerLimits& limits);
std::optional<CompiledFilterLists> decode_compiled_blocker_file(std::string_view bytes);

// The cache folder of a per-application folder: an absolute path with a parent folder, or none.
std::optional<std::filesystem::path> compiled_blocker_root(const std::filesystem::path& application_folder);
// The artifact digests in the headers of "current.bin" and "previous.bin", in that order; none when neither has a
// readable header.
std::optional<std::vector<Digest>> cached_blocker_artifact_digests(const std::filesystem::path& root);
// The compiled lists of these sources under these limits, from "current.bin" or else "previous.bin"; none when
// neither holds them whole.
std::optional<CompiledFilterLists> load_cached_filter_lists(const std::filesystem::path& root, const Digest& sources,
                                                            const BlockerLimits& limits);
// Writes the lists as the new "current.bin" (through a fresh file renamed into place), the old one becoming
// "previous.bin"; the folder is made (owner only) when missing. False when the file could not be written.
bool store_cached_filter_lists(const std::filesystem::path& root, const CompiledFilterLists& compiled,
                               const BlockerLimits& limits);

}  // namespace nomvel::core::blocker
