// The built-in filter lists: the embedded seed is checked against both of its manifests within the limits before the
// content blocker starts on real folders, and every way a seed can disagree with its manifests is refused by name.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "filter_seed.hpp"
#include "nomvel/core/blocker/compiled_blocker_file.hpp"
#include "nomvel/core/work/check.hpp"
#include "nomvel/desktop/builtin_filter_lists.hpp"

namespace nomvel::desktop {
namespace builtin_filter_lists_test {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

struct AppFolder {
  fs::path root;
  AppFolder() {
    std::string pattern = (fs::temp_directory_path() / "builtin-lists-XXXXXX").string();
    root = fs::path(::mkdtemp(pattern.data()));
  }
  ~AppFolder() { fs::remove_all(root); }
  AppFolder(const AppFolder&) = delete;
  AppFolder& operator=(const AppFolder&) = delete;
};

// A seed held as values, so that a case can change one part and hand the rest over untouched.
struct SeedCopy {
  std::string catalog;
  std::string assets;
  std::vector<std::pair<std::string, std::string>> gzip;
  std::vector<EmbeddedListFile> table;

  explicit SeedCopy(embed::FilterSeed seed)
      : catalog(std::move(seed.catalog_manifest)), assets(std::move(seed.asset_manifest)), gzip(std::move(seed.lists)) {}
  const std::vector<EmbeddedListFile>& files() {
    table.clear();
    for (const auto& [name, bytes] : gzip) table.push_back({name, bytes});
    return table;
  }
  EmbeddedBlockerSeed view() { return {catalog, assets, files()}; }
  // Edits the catalog and gives the asset manifest its new digest, so only the edited field disagrees.
  void edit_catalog(const std::function<void(Json&)>& edit) {
    Json parsed = Json::parse(catalog);
    edit(parsed);
    catalog = parsed.dump();
    edit_assets([this](Json& a) { a["catalog_manifest_sha256"] = core::work::sha256_hex(catalog); });
  }
  void edit_assets(const std::function<void(Json&)>& edit) {
    Json parsed = Json::parse(assets);
    edit(parsed);
    assets = parsed.dump();
  }
};

// Eleven small lists under the built-in names, the first `first_text` when given.
std::vector<embed::SeedListText> seed_texts(std::optional<std::string> first_text = std::nullopt) {
  std::vector<embed::SeedListText> out;
  for (const auto& row : embed::seed_list_rows()) {
    out.push_back({row, "||" + std::string(row.file.substr(0, row.file.size() - 4)) + ".test^\n"});
  }
  if (first_text) out.front().text = std::move(*first_text);
  return out;
}

const std::vector<std::string>& accepted_licences() {
  static const std::vector<std::string> licences{"CC-BY-SA-3.0", "GPL-3.0-only"};
  return licences;
}

std::expected<VerifiedReleaseSeed, std::string> verify(SeedCopy& seed) {
  const auto view = seed.view();
  return verify_release_seed(view.catalog_manifest, view.asset_manifest, view.lists, kReleaseSeedLimits,
                             accepted_licences());
}

app::PolicyCompileOutcome compile_once(FilterListContentPolicy& service) {
  std::promise<app::PolicyCompileOutcome> answered;
  auto outcome = answered.get_future();
  EXPECT_EQ(service.compile_profile_policy(core::ids::ProfileId::generate(), 1, 1,
                                           [&answered](app::PolicyCompileOutcome got) { answered.set_value(std::move(got)); }),
            app::kCompileAccepted);
  return outcome.get();
}

TEST(BuiltinFilterLists, TheEmbeddedSeedStartsTheBlockerOnItsListsWithTheFoldersListsOverThem) {
  AppFolder folder;
  const auto& seed = builtin_filter_seed();
  auto verified = verify_release_seed(seed.catalog_manifest, seed.asset_manifest, seed.lists, kReleaseSeedLimits,
                                      accepted_licences());
  ASSERT_TRUE(verified.has_value()) << verified.error();
  std::vector<std::string> names;
  for (const auto& list : verified->lists) names.push_back(list.name);
  const std::vector<std::string> expected_names{
      "easylist.txt",          "easyprivacy.txt",          "ublock-filters.txt", "ublock-quick-fixes.txt",
      "ublock-link-shorteners.txt", "ublock-privacy.txt", "ublock-resource-abuse.txt", "ublock-unbreak.txt",
      "ublock-badware.txt",    "easylist-cookies.txt",     "ublock-cookies.txt"};
  EXPECT_EQ(names, expected_names);

  // Nothing compiled yet: set-up reads no digests and goes on.
  EXPECT_FALSE(read_compiled_blocker_digests(folder.root));
  // A list the official folder holds takes the place of the built-in one of its name; another is added after them.
  const fs::path official = folder.root / "blocker-official-v1";
  ASSERT_TRUE(fs::create_directory(official));
  std::ofstream(official / "easyprivacy.txt") << "||replaced.test^\n";
  std::ofstream(official / "zz-own.txt") << "||own.test^\n";

  auto service = start_builtin_blocker_service(folder.root);
  ASSERT_TRUE(service.has_value()) << service.error();
  for (const fs::path& made : {official, folder.root / "blocker-compiled-v1"}) {
    struct stat info {};
    ASSERT_EQ(::lstat(made.c_str(), &info), 0) << made;
    EXPECT_TRUE(S_ISDIR(info.st_mode)) << made;
  }
  struct stat compiled {};
  ASSERT_EQ(::lstat((folder.root / "blocker-compiled-v1").c_str(), &compiled), 0);
  EXPECT_EQ(compiled.st_mode & 0777, 0700u);

  const auto outcome = compile_once(**service);
  ASSERT_TRUE(outcome.has_value());
  auto lists = verified->lists;
  lists[1].text = "||replaced.test^\n";
  lists.push_back({"zz-own.txt", "||own.test^\n"});
  EXPECT_EQ(outcome->digest, core::blocker::filter_sources_digest(lists));
  const auto& network = *compiled_blocker_of(outcome->artifacts[0])->lists.network;
  EXPECT_TRUE(network.blocks({"https://own.test/a.js", "https://page.test/", core::blocker::kRequestScript}));
  EXPECT_TRUE(network.blocks({"https://ads.example/a.js", "https://page.test/", core::blocker::kRequestScript}));
  EXPECT_FALSE(network.blocks({"https://tracker.example/a.js", "https://page.test/", core::blocker::kRequestScript}));
  EXPECT_FALSE((*service)->shut_down_content_policy(platform::Clock::time_point::max()));
  // The compiled lists were kept: the next start finds their digest.
  EXPECT_TRUE(read_compiled_blocker_digests(folder.root));
}

TEST(BuiltinFilterLists, TheVerifierIsHandedTheListsLimitsAndLicencesAndAFailureStartsNothing) {
  AppFolder folder;
  struct Handed {
    std::vector<std::string> names;
    ReleaseSeedLimits limits{};
    std::vector<std::string> licences;
    int calls = 0;
  } handed;
  const ReleaseSeedVerifier refusing = [&handed](std::string_view, std::string_view,
                                                 std::span<const EmbeddedListFile> lists,
                                                 const ReleaseSeedLimits& limits, std::span<const std::string> licences)
      -> std::expected<VerifiedReleaseSeed, std::string> {
    ++handed.calls;
    for (const auto& list : lists) handed.names.emplace_back(list.name);
    handed.limits = limits;
    handed.licences.assign(licences.begin(), licences.end());
    return std::unexpected(std::string("refused here"));
  };
  const auto started = start_builtin_blocker_service(folder.root, builtin_filter_seed(), refusing);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), "invalid embedded blocker seed: refused here");
  ASSERT_EQ(handed.calls, 1);
  std::vector<std::string> table_names;
  for (const auto& row : embed::seed_list_rows()) table_names.emplace_back(row.file);
  EXPECT_EQ(handed.names, table_names);
  const ReleaseSeedLimits limits{262'144, 524'288, 65'536, 131'072, 32, 16'384, 11, 4'194'304, 12'582'912, 30, 0, 10, 0};
  EXPECT_EQ(handed.limits, limits);
  EXPECT_EQ(handed.licences, accepted_licences());
  EXPECT_FALSE(fs::exists(folder.root / "blocker-official-v1"));

  // A folder that is not absolute, or has no parent, is refused before anything is verified.
  for (const fs::path& bad : {fs::path("relative/app"), fs::path("/")}) {
    const auto refused = start_builtin_blocker_service(bad, builtin_filter_seed(), refusing);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "compiled blocker cache root must be an absolute dedicated directory");
  }
  EXPECT_EQ(handed.calls, 1);

  // A built seed whose list or catalog disagrees with the manifests, through the real verifier.
  SeedCopy changed_list(embed::build_filter_seed(seed_texts(), 1'700'000'000));
  changed_list.gzip[3].second = embed::gzip_compress("||other.test^\n");
  SeedCopy changed_catalog(embed::build_filter_seed(seed_texts(), 1'700'000'000));
  changed_catalog.catalog.back() = ' ';
  for (SeedCopy* seed : {&changed_list, &changed_catalog}) {
    const auto refused = start_builtin_blocker_service(folder.root, seed->view());
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().starts_with("invalid embedded blocker seed: ")) << refused.error();
  }
  EXPECT_FALSE(fs::exists(folder.root / "blocker-official-v1"));
}

TEST(BuiltinFilterLists, EachDisagreementWithTheManifestsIsRefusedByName) {
  const std::string largest(4'194'304, 'a');
  struct Case {
    const char* name;
    std::function<SeedCopy()> seed;
    std::optional<std::string> refusal;  // none: accepted
  };
  const auto built = [](std::optional<std::string> first = std::nullopt) {
    return SeedCopy(embed::build_filter_seed(seed_texts(std::move(first)), 1'700'000'000));
  };
  const auto edited_catalog = [built](std::function<void(Json&)> edit) {
    return [built, edit] {
      SeedCopy seed = built();
      seed.edit_catalog(edit);
      return seed;
    };
  };
  const Case cases[] = {
      {"as built", [built] { return built(); }, std::nullopt},
      {"expired long ago", edited_catalog([](Json& c) { c["expires_unix"] = 1; }), std::nullopt},
      {"the largest list", [built, largest] { return built(largest); }, std::nullopt},
      {"catalog over 16,384 bytes",
       [built] {
         SeedCopy seed = built();
         seed.catalog.append(16'385 - seed.catalog.size(), ' ');
         return seed;
       },
       "catalog manifest exceeds the size limit"},
      {"twelve lists",
       [built] {
         SeedCopy seed = built();
         seed.gzip.push_back(seed.gzip.front());
         return seed;
       },
       "too many filter lists"},
      {"a list one byte over",
       [built, largest] { return built(largest + "a"); }, "list exceeds the size limit: easylist.txt"},
      {"declared short, inflating past the bound",
       [built, largest] {
         SeedCopy seed = built(largest + largest);
         seed.edit_catalog([](Json& c) { c["sources"][0]["length"] = 10; });
         return seed;
       },
       "list does not inflate within the size limits: easylist.txt"},
      {"lists over 12,582,912 in all",
       [largest] {
         auto texts = seed_texts();
         for (int i = 0; i < 4; ++i) texts[i].text = largest;
         return SeedCopy(embed::build_filter_seed(texts, 1'700'000'000));
       },
       "lists exceed the total size limit"},
      {"compressed length",
       [built] {
         SeedCopy seed = built();
         seed.edit_assets([](Json& a) { a["assets"][2]["compressed_length"] = 1; });
         return seed;
       },
       "compressed length mismatch: ublock-filters.txt"},
      {"compressed digest",
       [built] {
         SeedCopy seed = built();
         seed.edit_assets([](Json& a) { a["assets"][2]["compressed_sha256"] = std::string(64, '0'); });
         return seed;
       },
       "compressed digest mismatch: ublock-filters.txt"},
      {"uncompressed length", edited_catalog([](Json& c) { c["sources"][4]["length"] = 3; }),
       "uncompressed length mismatch: ublock-link-shorteners.txt"},
      {"uncompressed digest", edited_catalog([](Json& c) { c["sources"][4]["sha256"] = std::string(64, 'f'); }),
       "uncompressed digest mismatch: ublock-link-shorteners.txt"},
      {"licence", edited_catalog([](Json& c) { c["sources"][9]["license"]["license_expression"] = "cc-by-sa-3.0"; }),
       "list licence is not accepted: easylist-cookies.txt"},
      {"format", edited_catalog([](Json& c) { c["sources"][10]["format"] = "hosts"; }),
       "unsupported list format: ublock-cookies.txt"},
      {"catalog digest",
       [built] {
         SeedCopy seed = built();
         seed.edit_assets([](Json& a) { a["catalog_manifest_sha256"] = std::string(64, '0'); });
         return seed;
       },
       "catalog manifest digest mismatch"},
      {"lists out of order", edited_catalog([](Json& c) { std::swap(c["sources"][0], c["sources"][1]); }),
       "the manifests do not list the embedded files: easylist.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SeedCopy seed = c.seed();
    const auto verified = verify(seed);
    if (!c.refusal) {
      ASSERT_TRUE(verified.has_value()) << verified.error();
      EXPECT_EQ(verified->lists.size(), 11u);
    } else {
      ASSERT_FALSE(verified.has_value());
      EXPECT_EQ(verified.error(), *c.refusal);
    }
  }
}

TEST(BuiltinFilterLists, GunzipTakesOneWholeMemberWithinItsBound) {
  const std::string text = "||bounded.test^\n";
  const std::string gzip = embed::gzip_compress(text);
  struct Case {
    std::string bytes;
    std::uint64_t limit;
    bool inflates;
  };
  const Case cases[] = {
      {gzip, text.size(), true},
      {gzip, text.size() - 1, false},
      {gzip.substr(0, gzip.size() - 1), text.size(), false},  // cut short
      {gzip + "x", text.size(), false},                        // trailing bytes
      {gzip + gzip, 2 * text.size(), false},                   // a second member
      {text, text.size(), false},                              // not gzip
      {"", 10, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes.size());
    const auto inflated = gunzip_bounded(c.bytes, c.limit);
    EXPECT_EQ(inflated.has_value(), c.inflates);
    if (inflated) EXPECT_EQ(*inflated, text);
  }
}

}  // namespace builtin_filter_lists_test
}  // namespace nomvel::desktop
