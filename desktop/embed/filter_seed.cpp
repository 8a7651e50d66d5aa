#include "filter_seed.hpp"

#include <sys/stat.h>
#include <zlib.h>

#include <array>
#include <ctime>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "nomvel/core/work/check.hpp"

namespace nomvel::desktop::embed {

namespace {

constexpr std::string_view kSeedEasyListLicense = "CC-BY-SA-3.0";
constexpr std::string_view kSeedBlockLicense = "GPL-3.0-only";
constexpr std::int64_t kSeedLifetimeSeconds = 61'080;
constexpr std::uintmax_t kSeedListFileBytes = std::uintmax_t{4} << 20;

constexpr std::array<SeedListRow, 11> kSeedRows{{
    {"easylist.txt", "EasyList", kSeedEasyListLicense},
    {"easyprivacy.txt", "EasyPrivacy", kSeedEasyListLicense},
    {"ublock-filters.txt", "uBlock filters", kSeedBlockLicense},
    {"ublock-quick-fixes.txt", "uBlock filters, quick fixes", kSeedBlockLicense},
    {"ublock-link-shorteners.txt", "uBlock filters, link shorteners", kSeedBlockLicense},
    {"ublock-privacy.txt", "uBlock filters, privacy", kSeedBlockLicense},
    {"ublock-resource-abuse.txt", "uBlock filters, resource abuse", kSeedBlockLicense},
    {"ublock-unbreak.txt", "uBlock filters, unbreak", kSeedBlockLicense},
    {"ublock-badware.txt", "uBlock filters, badware risks", kSeedBlockLicense},
    {"easylist-cookies.txt", "EasyList, cookie notices", kSeedEasyListLicense},
    {"ublock-cookies.txt", "uBlock filters, cookie notices", kSeedBlockLicense},
}};

std::string seed_list_id(std::string_view file) {
  return std::string(file.ends_with(".txt") ? file.substr(0, file.size() - 4) : file);
}

void append_byte_array(std::string& out, std::string_view name, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "constexpr unsigned char ";
  out += name;
  out += "[] = {";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 20 == 0) out += "\n   ";
    const auto byte = static_cast<unsigned char>(bytes[i]);
    out += " 0x";
    out += kHex[byte >> 4];
    out += kHex[byte & 15];
    out += ',';
  }
  // An empty text still needs one element; its length is given apart.
  if (bytes.empty()) out += "0";
  out += "\n};\n";
}

}  // namespace

std::span<const SeedListRow> seed_list_rows() { return kSeedRows; }

std::string gzip_compress(std::string_view bytes) {
  z_stream stream{};
  // 15 window bits plus 16: a gzip wrapper, whose header zlib writes with no name and a zero time.
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  std::string out(deflateBound(&stream, static_cast<uLong>(bytes.size())) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return result == Z_STREAM_END ? out : std::string();
}

std::string seed_revision(std::int64_t unix_seconds) {
  const auto time = static_cast<std::time_t>(unix_seconds);
  std::tm parts{};
  gmtime_r(&time, &parts);
  std::array<char, 32> text{};
  std::strftime(text.data(), text.size(), "%Y%m%d%H%M", &parts);
  return text.data();
}

FilterSeed build_filter_seed(std::span<const SeedListText> lists, std::int64_t created_unix) {
  using Json = nlohmann::ordered_json;
  const std::string revision = seed_revision(created_unix);
  Json sources = Json::array();
  Json assets = Json::array();
  FilterSeed seed;
  for (const SeedListText& list : lists) {
    const std::string file(list.row.file);
    std::string gzip = gzip_compress(list.text);
    sources.push_back(Json{{"id", seed_list_id(file)},
                           {"format", "standard"},
                           {"target", file},
                           {"length", list.text.size()},
                           {"sha256", core::work::sha256_hex(list.text)},
                           {"license",
                            Json{{"license_expression", list.row.license},
                                 {"attribution", std::string(list.row.title) + " authors"},
                                 {"redistribution", "permitted under " + std::string(list.row.license)},
                                 {"source_url", "https://nomvel.invalid/filter-seed/" + file}}}});
    assets.push_back(Json{{"target", file},
                          {"compression", "gzip"},
                          {"compressed_length", gzip.size()},
                          {"compressed_sha256", core::work::sha256_hex(gzip)},
                          {"upstream_title", list.row.title},
                          {"upstream_version", revision},
                          {"upstream_commit", ""}});
    seed.lists.emplace_back(file, std::move(gzip));
  }
  const Json catalog{{"schema_version", 1},
                     {"revision", std::stoll(revision)},
                     {"created_unix", created_unix},
                     {"expires_unix", created_unix + kSeedLifetimeSeconds},
                     {"sources", std::move(sources)}};
  seed.catalog_manifest = catalog.dump(2) + "\n";
  const Json manifest{{"schema_version", 2},
                      {"catalog_manifest_sha256", core::work::sha256_hex(seed.catalog_manifest)},
                      {"assets", std::move(assets)}};
  seed.asset_manifest = manifest.dump(2) + "\n";
  return seed;
}

std::expected<std::vector<SeedListText>, std::string> read_seed_lists(const std::filesystem::path& folder) {
  std::vector<SeedListText> out;
  for (const SeedListRow& row : kSeedRows) {
    const auto path = folder / row.file;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
      return std::unexpected("not a regular file: " + path.string());
    }
    if (static_cast<std::uintmax_t>(info.st_size) > kSeedListFileBytes) {
      return std::unexpected("list over 4 MiB: " + path.string());
    }
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) return std::unexpected("cannot read " + path.string());
    out.push_back({row, std::move(text)});
  }
  return out;
}

std::string generate_seed_source(const FilterSeed& seed) {
  std::string out =
      "// Generated by nomvel_filter_seed from desktop/filter-seed: do not edit.\n"
      "#include <array>\n\n#include \"nomvel/desktop/builtin_filter_lists.hpp\"\n\n"
      "namespace nomvel::desktop {\n\nnamespace {\n\n";
  append_byte_array(out, "kSeedCatalog", seed.catalog_manifest);
  append_byte_array(out, "kSeedAssets", seed.asset_manifest);
  for (std::size_t i = 0; i < seed.lists.size(); ++i) {
    append_byte_array(out, "kSeedList" + std::to_string(i), seed.lists[i].second);
  }
  const auto view = [](std::string_view name, std::size_t size) {
    return "std::string_view(reinterpret_cast<const char*>(" + std::string(name) + "), " + std::to_string(size) + ")";
  };
  out += "\n}  // namespace\n\nconst EmbeddedBlockerSeed& builtin_filter_seed() {\n";
  out += "  static const std::array<EmbeddedListFile, " + std::to_string(seed.lists.size()) + "> lists{{\n";
  for (std::size_t i = 0; i < seed.lists.size(); ++i) {
    out += "      {\"" + seed.lists[i].first + "\", " +
           view("kSeedList" + std::to_string(i), seed.lists[i].second.size()) + "},\n";
  }
  out += "  }};\n  static const EmbeddedBlockerSeed seed{" + view("kSeedCatalog", seed.catalog_manifest.size()) +
         ",\n                                        " + view("kSeedAssets", seed.asset_manifest.size()) +
         ", lists};\n  return seed;\n}\n\n}  // namespace nomvel::desktop\n";
  return out;
}

}  // namespace nomvel::desktop::embed
