// The profiles' extension sets the program hands the shell at start-up, read from real catalog files and package
// folders under a temporary extension folder.

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "nomvel/core/ulid.hpp"
#include "nomvel/desktop/web_extensions.hpp"
#include "nomvel/platform/fakes.hpp"

namespace web_extension_sets_test {

using namespace nomvel;
using namespace nomvel::desktop;
namespace fs = std::filesystem;

// Both are canonical ULIDs of 26 characters, the form a catalog's file name must have before
// ".json".
constexpr std::string_view kProfile = "01JFX00000000000000000PR01";
constexpr std::string_view kOtherProfile = "01JFX00000000000000000PR02";
// Has the shape of a Chromium extension id: 32 letters from a to p.
constexpr std::string_view kId = "abcdefghijklmnopabcdefghijklmnop";

// Builds one catalog entry by joining text without escaping, so the arguments must hold no quotes
// or backslashes. `install` identifies the installation and `id` the extension, which is why
// several entries can share `kId`.
std::string entry(std::string_view install, std::string_view id, bool enabled, std::string_view package) {
  return R"({"install":")" + std::string(install) + R"(","id":")" + std::string(id) +
         R"(","name":"Notes","version":"1.2","description":"","enabled":)" + (enabled ? "true" : "false") +
         R"(,"package":")" + std::string(package) + R"(","compat":"k1","permissions":[],"hosts":[]})";
}

struct Folder {
  platform::ScratchDirectory scratch;
  // Initialised from `scratch`, so it has to be declared after it.
  fs::path root = fs::path(scratch.path()) / "webext";
  // Writes a catalog file under "profiles". When `name` is given it is the whole file name and
  // `profile` is not used; the text itself never mentions the profile.
  void catalog(std::string_view profile, const std::vector<std::string>& entries, std::string name = {}) {
    fs::create_directories(root / "profiles");
    std::string text = R"({"extensions":[)";
    for (std::size_t i = 0; i < entries.size(); ++i) text += (i == 0 ? "" : ",") + entries[i];
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before anything reads it.
    std::ofstream(root / "profiles" / (name.empty() ? std::string(profile) + ".json" : name)) << text << "]}";
  }
  // Makes a prepared package, a folder with a manifest at packages/id/name, and returns its path
  // for comparing with the started record.
  fs::path package(std::string_view id, std::string_view name) {
    const fs::path folder = root / "packages" / std::string(id) / std::string(name);
    fs::create_directories(folder);
    std::ofstream(folder / "manifest.json") << R"({"name":"Notes","version":"1.2"})";
    return folder;
  }
};

TEST(WebExtensionSets, EnabledExtensionsWithAPreparedFolderAreStartedAndTheOthersListedAsNotPrepared) {
  Folder folder;
  const fs::path prepared = folder.package(kId, "pkg-0000000000000001");
  // This gives the name "pkg-2" a folder, but under another id than the entry that asks for it.
  fs::create_directories(folder.root / "packages" / "other" / "pkg-2");
  // The link leads to a good package, so only its being a link can keep it from starting.
  fs::create_symlink(prepared, folder.root / "packages" / std::string(kId) / "pkg-link");
  // Of the seven entries AN01 starts, and AN02, AN05 and AN06 are listed as not prepared. The
  // disabled AN03, the entry with a bad install id and AN04 with its bad extension id appear in
  // neither list.
  folder.catalog(kProfile, {
                               entry("01JFX00000000000000000AN01", kId, true, "pkg-0000000000000001"),
                               entry("01JFX00000000000000000AN02", kId, true, "pkg-missing"),
                               entry("01JFX00000000000000000AN03", kId, false, "pkg-0000000000000001"),
                               entry("not an id", kId, true, "pkg-0000000000000001"),
                               entry("01JFX00000000000000000AN04", "not-an-extension-id", true, "pkg-2"),
                               entry("01JFX00000000000000000AN05", kId, true, ".."),
                               entry("01JFX00000000000000000AN06", kId, true, "pkg-link"),
                           });
  // Neither this name nor the next is a profile id followed by ".json", so the second profile must
  // not get a set.
  folder.catalog(kOtherProfile, {}, std::string(kOtherProfile) + ".json.bak");
  folder.catalog(kOtherProfile, {}, "profile.json");

  const auto sets = WebExtensions(folder.root).profile_extension_sets();
  ASSERT_EQ(sets.size(), 1u) << "only a file named by a profile id is a catalog";
  const app::ProfileExtensionSet& set = sets.front();
  EXPECT_EQ(set.profile.to_string(), kProfile);
  ASSERT_EQ(set.extensions.size(), 1u);
  const app::ExtensionRuntimeRecord& started = set.extensions.front();
  EXPECT_EQ(core::format_ulid(started.id), "01JFX00000000000000000AN01");
  EXPECT_EQ(started.extension_id, kId);
  EXPECT_EQ(started.version, "1.2");
  // The entry's "compat" text arrives here as the record's settings.
  EXPECT_EQ(started.settings, "k1");
  EXPECT_EQ(started.package_path, prepared.string());

  std::vector<std::string> not_prepared;
  for (const app::ExtensionListEntry& extra : set.extras) {
    EXPECT_EQ(extra.start.kind, app::ExtensionStartKind::NotRunning);
    EXPECT_EQ(extra.start.reason, kPackageNotPreparedText);
    not_prepared.push_back(core::format_ulid(extra.extension.id));
  }
  // The comparison includes the order, which is that of the catalog.
  EXPECT_EQ(not_prepared, (std::vector<std::string>{"01JFX00000000000000000AN02", "01JFX00000000000000000AN05",
                                                    "01JFX00000000000000000AN06"}))
      << "a missing folder, a name that leaves the package folder and a link are not started";
}

// The two cases differ: without a folder there are no sets at all, while a catalog that cannot be
// parsed still gives its profile a set, an empty one.
TEST(WebExtensionSets, NoFolderOrAnUnreadableCatalogGivesNoExtensions) {
  Folder folder;
  EXPECT_TRUE(WebExtensions(folder.root).profile_extension_sets().empty());
  fs::create_directories(folder.root / "profiles");
  std::ofstream(folder.root / "profiles" / (std::string(kProfile) + ".json")) << "{not json";
  const auto sets = WebExtensions(folder.root).profile_extension_sets();
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_TRUE(sets.front().extensions.empty());
  EXPECT_TRUE(sets.front().extras.empty());
}

TEST(WebExtensionSets, ACatalogFileNameNamesItsProfileOnlyInItsOneSpelling) {
  const std::string upper(kProfile);
  std::string lower = upper;
  // The cast to unsigned char is needed because `std::tolower` is undefined for negative values.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto profile = core::parse_canonical_ulid(kProfile);
  ASSERT_TRUE(profile);
  const struct {
    std::string name;
    bool names_profile;
  } cases[] = {
      {upper + ".json", true},
      {lower + ".json", false},  // a catalog is only ever written under the canonical text
      {upper + ".JSON", false},
      {upper + ".json.bak", false},
      {upper.substr(1) + ".json", false},        // a 25-character stem
      {"8" + upper.substr(1) + ".json", false},  // would overflow 128 bits and alias another name
      {"Z" + upper.substr(1) + ".json", false},
      {"01JFX0000000000000000UPR01.json", false},       // "U" is no identifier character
      {upper.substr(0, 25) + "\xC3" + ".json", false},  // not UTF-8
  };
  // 26 characters of 5 bits make 130, two more than an identifier has, so the first character can
  // be at most "7". That rules out the "8" and "Z" rows.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto id = profile_id_of_file_name(c.name);
    EXPECT_EQ(id.has_value(), c.names_profile);
    // A name that is accepted must also give the right identifier, not just some identifier.
    if (id) EXPECT_EQ(*id, core::ids::ProfileId(*profile));
  }

  // The folder's listing: the canonical names, the others name nothing.
  Folder folder;
  // Four files are written, but only the two canonical names may be listed.
  folder.catalog(kProfile, {});
  folder.catalog(kProfile, {}, lower + ".json");
  folder.catalog(kOtherProfile, {});
  folder.catalog(kProfile, {}, "8" + upper.substr(1) + ".json");
  const WebExtensions extensions(folder.root);
  // The vectors are compared in order, while a directory listing has no promised order, so the
  // profiles must come back sorted by id.
  EXPECT_EQ(extensions.catalog_profiles(),
            (std::vector<core::ids::ProfileId>{core::ids::ProfileId(*profile),
                                               core::ids::ProfileId(*core::parse_canonical_ulid(kOtherProfile))}));
}

}  // namespace web_extension_sets_test
