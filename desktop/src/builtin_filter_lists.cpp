/*
 * Turns the filter lists embedded in the program into verified sources and starts the blocker
 * service on them. verify_release_seed checks two JSON manifests against the embedded gzip files,
 * inflates each list under fixed bounds, and gives back names and texts only if every check
 * passes. start_builtin_blocker_service supplies the accepted licences and the cache state, then
 * start_blocker_service prepares two folders and hands over a loader. That loader merges the seed
 * with the lists in the official folder, where a list of the same name wins. Failures travel as
 * text in std::unexpected, except in the loader, which returns a numeric failure kind.
 */
#include "nomvel/desktop/builtin_filter_lists.hpp"

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <utility>

#include "nomvel/core/blocker/compiled_blocker_file.hpp"
#include "nomvel/core/blocker/package_license_policy.hpp"
#include "nomvel/core/work/check.hpp"

namespace nomvel::desktop {

namespace builtin_seed {

using Json = nlohmann::json;

// The most output space added per round, so the buffer grows with the text that really comes out
// and not with the bound the caller allows.
constexpr std::size_t kInflateChunk = 64 * 1024;
// The port's compile failure kind for sources beyond the compile limits.
constexpr std::uint8_t kSeedListsOverLimits = 2;

// Parsing with exceptions turned off yields a discarded value for broken JSON, which is refused
// here together with valid JSON whose top level is an array or a plain value.
std::optional<Json> manifest_object(std::string_view text) {
  auto parsed = Json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  return parsed;
}

// The pointer leads into `object`, so it is valid only while that JSON value lives. A missing key
// and a value of another type both give null, and callers treat the two alike.
const std::string* text_member(const Json& object, std::string_view key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get_ptr<const std::string*>() : nullptr;
}

// Only JSON integers written without a sign or fraction count: -1 and 1.0 both give an empty
// result. Callers compare the optional directly with a number, and an empty one is unequal to
// every number, so a missing member fails the same check as a wrong one.
std::optional<std::uint64_t> count_member(const Json& object, std::string_view key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_number_unsigned()) return std::nullopt;
  return found->get<std::uint64_t>();
}

const Json* array_member(const Json& object, std::string_view key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_array() ? &*found : nullptr;
}

std::unexpected<std::string> seed_fault(std::string_view what, std::string_view list = {}) {
  std::string text(what);
  if (!list.empty()) text.append(": ").append(list);
  return std::unexpected(std::move(text));
}

// The catalog entry and asset entry of one list, checked for their shape; what they declare is checked afterwards.
struct SeedEntry {
  // Both pointers are borrowed from the parsed manifests, which must outlive the entry;
  // verify_release_seed keeps them as locals until it returns.
  const Json* source = nullptr;
  const Json* asset = nullptr;
};

// Matches by position: source i, asset i and list i must all describe the same file, so the same
// entries in another order are refused. The equal sizes checked first are what make indexing with
// i valid in all three.
std::expected<std::vector<SeedEntry>, std::string> matched_entries(const Json& sources, const Json& assets,
                                                                   std::span<const EmbeddedListFile> lists) {
  if (sources.size() != lists.size() || assets.size() != lists.size()) {
    return seed_fault("the manifests do not list the embedded files");
  }
  std::set<std::string_view> seen;
  std::vector<SeedEntry> out;
  for (std::size_t i = 0; i < lists.size(); ++i) {
    const std::string_view name = lists[i].name;
    const Json& source = sources[i];
    const Json& asset = assets[i];
    if (!source.is_object() || !asset.is_object()) return seed_fault("a manifest entry is not an object", name);
    const auto* target = text_member(source, "target");
    const auto* asset_target = text_member(asset, "target");
    const auto* id = text_member(source, "id");
    // The order of these tests matters: pointers are tested before they are read, and the ".txt"
    // ending before four characters are cut off, since a shorter name would make the subtraction
    // wrap. A list "ads.txt" needs the target "ads.txt" in both manifests and the id "ads". The
    // insert comes last and refuses a name seen earlier.
    if (!target || !asset_target || !id || *target != name || *asset_target != name ||
        !name.ends_with(".txt") || *id != name.substr(0, name.size() - 4) || !seen.insert(name).second) {
      return seed_fault("the manifests do not list the embedded files", name);
    }
    out.push_back({&source, &asset});
  }
  return out;
}

}  // namespace builtin_seed

// Inflates one gzip stream into at most `limit` bytes and returns nothing if it is damaged, cut
// short, too long or followed by other data. A text of exactly `limit` bytes is accepted.
std::optional<std::string> gunzip_bounded(std::string_view gzip, std::uint64_t limit) {
  z_stream stream{};
  // 15 selects the largest window and the added 16 makes zlib accept only a gzip wrapper, whose
  // checksum and length it then verifies at the end of the stream.
  if (inflateInit2(&stream, 15 + 16) != Z_OK) return std::nullopt;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gzip.data()));
  stream.avail_in = static_cast<uInt>(gzip.size());
  std::string out;
  int result = Z_OK;
  while (result == Z_OK) {
    // One byte past the bound is room enough to tell that the text would not fit.
    const std::uint64_t left = limit - out.size();
    // With a limit of 100000 the first round offers 65536 bytes, leaving 34464, so the second
    // offers 34465. Filling that last byte takes the size to 100001, which ends the loop. The size
    // therefore never exceeds the limit when `left` is computed, and the subtraction cannot wrap.
    const std::uint64_t room = left >= builtin_seed::kInflateChunk ? builtin_seed::kInflateChunk : left + 1;
    const std::size_t before = out.size();
    out.resize(before + room);
    stream.next_out = reinterpret_cast<Bytef*>(out.data() + before);
    stream.avail_out = static_cast<uInt>(room);
    result = inflate(&stream, Z_NO_FLUSH);
    // Drops the part of the chunk that inflate did not fill, so out.size() is the true text length
    // for the limit test and for the next round.
    out.resize(before + (room - stream.avail_out));
    if (out.size() > limit) result = Z_BUF_ERROR;
    if (result == Z_OK && stream.avail_in == 0 && stream.avail_out != 0) result = Z_BUF_ERROR;  // cut short
  }
  // The stream must end exactly where the input ends; bytes after it, even a second gzip member,
  // make the result invalid.
  const bool whole = result == Z_STREAM_END && stream.avail_in == 0;
  // Runs on success and failure alike, because every exit after inflateInit2 succeeded passes
  // through here and zlib's state would leak otherwise.
  inflateEnd(&stream);
  if (!whole) return std::nullopt;
  return out;
}

std::expected<VerifiedReleaseSeed, std::string> verify_release_seed(std::string_view catalog_manifest,
                                                                    std::string_view asset_manifest,
                                                                    std::span<const EmbeddedListFile> lists,
                                                                    const ReleaseSeedLimits& limits,
                                                                    std::span<const std::string> licenses) {
  using builtin_seed::seed_fault;
  // Sizes are tested before anything is parsed, so an oversized manifest or too long a list set
  // costs no parsing or hashing.
  const std::uint64_t manifest_bytes = limits[kSeedLimitManifestBytes];
  if (catalog_manifest.size() > manifest_bytes) return seed_fault("catalog manifest exceeds the size limit");
  if (asset_manifest.size() > manifest_bytes) return seed_fault("asset manifest exceeds the size limit");
  if (lists.size() > limits[kSeedLimitLists]) return seed_fault("too many filter lists");
  const auto catalog = builtin_seed::manifest_object(catalog_manifest);
  if (!catalog) return seed_fault("catalog manifest is not a JSON object");
  const auto manifest = builtin_seed::manifest_object(asset_manifest);
  if (!manifest) return seed_fault("asset manifest is not a JSON object");
  if (builtin_seed::count_member(*catalog, "schema_version") != 1u) {
    return seed_fault("unsupported catalog manifest schema");
  }
  if (builtin_seed::count_member(*manifest, "schema_version") != 2u) {
    return seed_fault("unsupported asset manifest schema");
  }
  const auto* catalog_digest = builtin_seed::text_member(*manifest, "catalog_manifest_sha256");
  // The digest covers the raw bytes of the catalog, so even a changed space breaks the match. It
  // ties the two manifests together: the catalog's lengths and digests are believed only after the
  // asset manifest has named this very catalog.
  if (!catalog_digest || *catalog_digest != core::work::sha256_hex(catalog_manifest)) {
    return seed_fault("catalog manifest digest mismatch");
  }
  const auto* sources = builtin_seed::array_member(*catalog, "sources");
  const auto* assets = builtin_seed::array_member(*manifest, "assets");
  if (!sources || !assets) return seed_fault("the manifests do not list the embedded files");
  if (sources->size() > limits[kSeedLimitLists] || assets->size() > limits[kSeedLimitLists]) {
    return seed_fault("too many filter lists");
  }
  auto entries = builtin_seed::matched_entries(*sources, *assets, lists);
  if (!entries) return std::unexpected(std::move(entries.error()));

  VerifiedReleaseSeed seed;
  // Inflated bytes accepted so far. It never passes the total limit, which keeps the subtractions
  // below from wrapping.
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < lists.size(); ++i) {
    const EmbeddedListFile& file = lists[i];
    const auto& source = *(*entries)[i].source;
    const auto& asset = *(*entries)[i].asset;
    const auto* format = builtin_seed::text_member(source, "format");
    if (!format || *format != "standard") return seed_fault("unsupported list format", file.name);
    const auto license = source.find("license");
    const auto* expression =
        license != source.end() && license->is_object() ? builtin_seed::text_member(*license, "license_expression")
                                                        : nullptr;
    // The licence expression is compared as a whole string with the accepted ids; it is not split
    // into parts, so a compound expression passes only if that exact text is in the list.
    if (!expression || std::ranges::find(licenses, *expression) == licenses.end()) {
      return seed_fault("list licence is not accepted", file.name);
    }
    const auto* compression = builtin_seed::text_member(asset, "compression");
    if (!compression || *compression != "gzip") return seed_fault("unsupported list compression", file.name);
    // The compressed length and digest are settled before inflating, so only bytes the manifest
    // vouches for reach zlib.
    if (builtin_seed::count_member(asset, "compressed_length") != file.gzip.size()) {
      return seed_fault("compressed length mismatch", file.name);
    }
    const auto* compressed_digest = builtin_seed::text_member(asset, "compressed_sha256");
    if (!compressed_digest || *compressed_digest != core::work::sha256_hex(file.gzip)) {
      return seed_fault("compressed digest mismatch", file.name);
    }
    const auto length = builtin_seed::count_member(source, "length");
    if (!length) return seed_fault("uncompressed length mismatch", file.name);
    if (*length > limits[kSeedLimitListBytes]) return seed_fault("list exceeds the size limit", file.name);
    // Written as a subtraction because adding a huge declared length to `total` could overflow.
    // With a total limit of 100 and 60 used, a length of 40 passes and 41 is refused.
    if (*length > limits[kSeedLimitTotalBytes] - total) return seed_fault("lists exceed the total size limit");
    // Inflated no further than the bounds allow, whatever the manifest declared.
    const std::uint64_t room = std::min(limits[kSeedLimitListBytes], limits[kSeedLimitTotalBytes] - total);
    auto text = gunzip_bounded(file.gzip, room);
    if (!text) return seed_fault("list does not inflate within the size limits", file.name);
    // Inflating was bounded by the limits and not by the declared length, so a text shorter or
    // longer than declared is caught here.
    if (text->size() != *length) return seed_fault("uncompressed length mismatch", file.name);
    const auto* digest = builtin_seed::text_member(source, "sha256");
    if (!digest || *digest != core::work::sha256_hex(*text)) {
      return seed_fault("uncompressed digest mismatch", file.name);
    }
    total += text->size();
    // The seed owns copies of the name and text and keeps nothing that points into the embedded
    // data or the manifests. Lists stay in embedded order.
    seed.lists.push_back({std::string(file.name), std::move(*text)});
  }
  return seed;
}

namespace builtin_seed {

// Made owner-only when missing; an existing folder must be a directory itself, never a link to one.
bool owner_folder(const std::filesystem::path& path) {
  // mkdir is tried first and its failure examined afterwards, so there is no gap between testing
  // for the folder and making it. Only the last path component is created; a missing parent is a
  // failure.
  if (::mkdir(path.c_str(), 0700) == 0) return true;
  if (errno != EEXIST) return false;
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The seed's lists, each replaced by the folder's list of the same name, then the folder's other lists.
FilterSourceRead seed_and_folder_lists(const std::vector<core::blocker::FilterSource>& seed,
                                       const std::filesystem::path& folder) {
  const core::blocker::BlockerLimits limits;
  auto held = read_filter_list_folder(folder, limits);
  if (!held) return held;
  // Works on a copy, so the shared seed stays whole and each load starts from it again. With seed
  // lists a and b and folder lists b and c, the result is a, the folder's b, then c.
  std::vector<core::blocker::FilterSource> out = seed;
  for (auto& list : *held) {
    const auto same = std::ranges::find(out, list.name, &core::blocker::FilterSource::name);
    if (same != out.end()) {
      same->text = std::move(list.text);
    } else {
      out.push_back(std::move(list));
    }
  }
  // Counted after merging, because a replaced list adds nothing: two seed lists and two folder
  // lists with one name in common make three sources, not four.
  if (out.size() > limits.max_sources) return std::unexpected(kSeedListsOverLimits);
  return out;
}

}  // namespace builtin_seed

std::expected<std::shared_ptr<FilterListContentPolicy>, std::string> start_blocker_service(
    VerifiedReleaseSeed seed, const std::filesystem::path& official_folder, CompiledBlockerCache cache) {
  // Both folders must be usable before the policy starts, since the loader reads the official one
  // and the cache goes into the other. `cache` is moved away further down, so its root has to be
  // read here.
  if (!builtin_seed::owner_folder(cache.root)) {
    return std::unexpected("cannot create the folder " + std::string(core::blocker::kCompiledBlockerFolder));
  }
  if (!builtin_seed::owner_folder(official_folder)) {
    return std::unexpected("cannot create the folder " + std::string(kFilterListFolder));
  }
  // The texts sit in one shared constant vector, so copies of the loader share them. The loader
  // also holds its own copy of the folder path and depends on nothing that ends with this call.
  auto lists = std::make_shared<const std::vector<core::blocker::FilterSource>>(std::move(seed.lists));
  return FilterListContentPolicy::start(
      [lists, official_folder] { return builtin_seed::seed_and_folder_lists(*lists, official_folder); },
      core::blocker::BlockerLimits{}, std::move(cache));
}

std::expected<std::shared_ptr<FilterListContentPolicy>, std::string> start_builtin_blocker_service(
    const std::filesystem::path& application_folder, const EmbeddedBlockerSeed& seed,
    const ReleaseSeedVerifier& verify) {
  // The steps run from cheap to costly, and the first failure ends the start with its text. The
  // seed is verified before any folder is created, so a rejected seed leaves the disk as it was.
  auto root = core::blocker::compiled_blocker_root(application_folder);
  if (!root) return std::unexpected(std::string(core::blocker::kCompiledBlockerRootText));
  auto policy = core::blocker::PackageLicensePolicy::build(core::blocker::kBuiltinPackageLicenses);
  if (!policy) return std::unexpected(std::string(core::blocker::display_text(policy.error())));
  auto verified = verify(seed.catalog_manifest, seed.asset_manifest, seed.lists, kReleaseSeedLimits, (*policy)->ids());
  if (!verified) return std::unexpected(std::string(kInvalidSeedPrefix) + verified.error());
  // What set-up found in the cache before the service starts: a start that found nothing compiles at once.
  CompiledBlockerCache cache{*root, read_compiled_blocker_digests(application_folder)};
  return start_blocker_service(std::move(*verified), application_folder / std::string(kFilterListFolder),
                               std::move(cache));
}

}  // namespace nomvel::desktop
