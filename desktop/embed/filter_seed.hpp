#pragma once
// The build step that embeds the built-in filter lists: gzips each list text, describes the lists in the catalog
// manifest (uncompressed lengths and digests, licences) and the asset manifest (compressed lengths and digests, and
// the catalog's own digest), and writes one C++ source holding the eleven compressed lists and both manifests.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nomvel::desktop::embed {

// One built-in list: its file name, the title it is published under and the licence it ships with.
struct SeedListRow {
  std::string_view file;
  std::string_view title;
  std::string_view license;
};
// The eleven built-in lists, in the order they are handed over.
std::span<const SeedListRow> seed_list_rows();

struct SeedListText {
  SeedListRow row;
  std::string text;
};

struct FilterSeed {
  std::string catalog_manifest;
  std::string asset_manifest;
  std::vector<std::pair<std::string, std::string>> lists;  // file name, gzip bytes
};

// A gzip member of `bytes` at the best compression (no name, no time: the same text always gives the same bytes).
std::string gzip_compress(std::string_view bytes);
// The revision text of a time: its UTC year, month, day, hour and minute as twelve digits.
std::string seed_revision(std::int64_t unix_seconds);
// The seed of these lists, created at `created_unix`.
FilterSeed build_filter_seed(std::span<const SeedListText> lists, std::int64_t created_unix);
// The rows' list texts from `folder`; refuses a missing file, a link or one over 4 MiB, naming it.
std::expected<std::vector<SeedListText>, std::string> read_seed_lists(const std::filesystem::path& folder);
// The generated source defining `nomvel::desktop::builtin_filter_seed()`.
std::string generate_seed_source(const FilterSeed& seed);

}  // namespace nomvel::desktop::embed
