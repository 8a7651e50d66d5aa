#pragma once
// The front-end embedded in the program: every file of the built front-end folder, Brotli-compressed, in one
// read-only table keyed by path, with the SHA-256 digests of its scripts. The table is generated when the program is
// built; nothing of it is read from disk at run time.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nomvel/url/url.hpp"

namespace nomvel::desktop {

struct EmbeddedAsset {
  std::string_view path;  // "/browser.html", "/assets/browser-0a1b2c3d.js"
  std::span<const unsigned char> brotli;
};

// The digests of one page's inline scripts.
struct PageScriptDigests {
  std::string_view page;
  std::span<const std::string_view> digests;
};

struct EmbeddedAssetTable {
  std::span<const EmbeddedAsset> files;  // sorted by path, byte order, no path twice
  // "'sha256-<base64>'" for every ".js" file, over its bytes before compression.
  std::span<const std::string_view> script_digests;
  std::span<const PageScriptDigests> page_digests;
};

// The table generated from the front-end folder when the program is built.
EmbeddedAssetTable embedded_asset_table();

// A decompressed asset never grows past this; a larger one counts as absent.
inline constexpr std::size_t kMaxAssetBytes = std::size_t{32} << 20;

// The content of the entry whose path is exactly `path`; none when there is no such entry or its content does not
// decompress.
std::optional<std::string> read_embedded_asset(const EmbeddedAssetTable& table, std::string_view path);

// Response headers in the order they were set. Names compare without regard to ASCII case; setting a name replaces
// every value held under it.
class HeaderMap {
 public:
  void set(std::string_view name, std::string_view value);
  // The value under `name`; none when absent.
  std::optional<std::string_view> get(std::string_view name) const;
  std::span<const std::pair<std::string, std::string>> entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

}  // namespace nomvel::desktop
