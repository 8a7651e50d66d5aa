#pragma once
// The filter lists that ship inside the program, so that blocking works before any list has been downloaded. The
// build embeds eleven gzip-compressed lists with two manifests: the catalog (each list's uncompressed length,
// digest, format and licence) and the asset manifest (each list's compressed length and digest, and the catalog's
// own digest). At set-up the seed is checked as a whole against both manifests, within fixed limits, before the
// content-policy service starts on its lists; a seed that fails any check starts nothing.
//
// The seed is never refused for its age: the catalog's expiry lies less than a day after its creation, and a built
// program must keep blocking long after that.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/core/blocker/filter_lists.hpp"
#include "nomvel/desktop/filter_list_policy.hpp"

namespace nomvel::desktop {

struct EmbeddedListFile {
  std::string_view name;
  std::string_view gzip;
};
struct EmbeddedBlockerSeed {
  std::string_view catalog_manifest;
  std::string_view asset_manifest;
  std::span<const EmbeddedListFile> lists;
};
// The seed the build embedded (generated from desktop/filter-seed).
const EmbeddedBlockerSeed& builtin_filter_seed();

// The limits the seed is checked under, in their fixed order; the verifier reads the four named below.
using ReleaseSeedLimits = std::array<std::uint64_t, 13>;
inline constexpr ReleaseSeedLimits kReleaseSeedLimits = {262'144, 524'288, 65'536,     131'072, 32, 16'384, 11,
                                                         4'194'304, 12'582'912, 30, 0, 10, 0};
inline constexpr std::size_t kSeedLimitManifestBytes = 5;  // the largest manifest text
inline constexpr std::size_t kSeedLimitLists = 6;
inline constexpr std::size_t kSeedLimitListBytes = 7;   // one list, uncompressed
inline constexpr std::size_t kSeedLimitTotalBytes = 8;  // all lists together, uncompressed

inline constexpr std::string_view kInvalidSeedPrefix = "invalid embedded blocker seed: ";

// The checked seed: each list's uncompressed text under its file name, in the seed's order.
struct VerifiedReleaseSeed {
  std::vector<core::blocker::FilterSource> lists;
};

// Checks the seed against both manifests: the catalog's own digest, the list set (the same files in the same order
// in the table and both manifests, each once), each list's format ("standard"), licence (one of `licenses`),
// compression ("gzip"), compressed length and digest, and, once inflated within the limits, its uncompressed length
// and digest. The failure names what did not hold.
std::expected<VerifiedReleaseSeed, std::string> verify_release_seed(std::string_view catalog_manifest,
                                                                    std::string_view asset_manifest,
                                                                    std::span<const EmbeddedListFile> lists,
                                                                    const ReleaseSeedLimits& limits,
                                                                    std::span<const std::string> licenses);
using ReleaseSeedVerifier = std::function<std::expected<VerifiedReleaseSeed, std::string>(
    std::string_view, std::string_view, std::span<const EmbeddedListFile>, const ReleaseSeedLimits&,
    std::span<const std::string>)>;

// Inflates one gzip member of at most `limit` bytes; none for anything else (a longer text stops at the bound).
std::optional<std::string> gunzip_bounded(std::string_view gzip, std::uint64_t limit);

// Starts the content-policy service on the seed's lists, each replaced by a list of the same name that the
// official-lists folder holds (and followed by that folder's other lists). Both blocker folders are made owner-only.
std::expected<std::shared_ptr<FilterListContentPolicy>, std::string> start_blocker_service(
    VerifiedReleaseSeed seed, const std::filesystem::path& official_folder, CompiledBlockerCache cache);

// Set-up's start of the content blocker on the built-in lists, under `application_folder` (absolute, with a parent):
// its failure as the start-up text.
std::expected<std::shared_ptr<FilterListContentPolicy>, std::string> start_builtin_blocker_service(
    const std::filesystem::path& application_folder, const EmbeddedBlockerSeed& seed = builtin_filter_seed(),
    const ReleaseSeedVerifier& verify = verify_release_seed);

}  // namespace nomvel::desktop
