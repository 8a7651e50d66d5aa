#pragma once
// The build step that embeds the front-end: walks the built folder, checks every path, compresses every file with
// Brotli, digests every script, and writes one C++ source with the sorted table and the digest lists.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nomvel::desktop::embed {

inline constexpr std::size_t kMaxAssetPathBytes = 120;
inline constexpr std::size_t kMaxEmbeddedFiles = 4096;
inline constexpr std::uintmax_t kMaxEmbeddedFileBytes = std::uintmax_t{16} << 20;

enum class PathFault : std::uint8_t { NotAbsolute, TooLong, BadCharacter };
// None when `path` begins with "/", has at most 120 bytes and only ASCII letters, digits and "-_.~@/".
std::optional<PathFault> check_asset_path(std::string_view path);

// "'sha256-" + standard base64 of the SHA-256 of `bytes` + "'": 53 characters.
std::string script_digest_source(std::string_view bytes);

// RFC 7932 Brotli at the best quality.
std::string brotli_compress(std::string_view bytes);

struct FrontendFile {
  std::string path;  // "/" + the path within the folder
  std::string bytes;
};

// Every regular file under `root`, sorted by path. Refuses a bad path, a link or special file, more than 4,096
// files or a file over 16 MiB, with a message naming it.
std::expected<std::vector<FrontendFile>, std::string> collect_frontend(const std::filesystem::path& root);

// The generated source: the compressed table, the global digests of the ".js" files and the empty inline lists of
// the three pages.
std::string generate_table_source(std::span<const FrontendFile> files);

}  // namespace nomvel::desktop::embed
