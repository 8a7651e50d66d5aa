// The previous build's extension folder beside the root, on real folders: made writable without following links,
// then removed on its own thread, and nothing outside it touched.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "nomvel/desktop/extension_repository_cleanup.hpp"
#include "nomvel/desktop/web_extensions.hpp"
#include "nomvel/json/json.hpp"
#include "nomvel/platform/fakes.hpp"

namespace extension_repository_cleanup_test {

using namespace nomvel;
using namespace nomvel::desktop;
namespace fs = std::filesystem;

// The paths are built from one another in declaration order, so scratch has to come first. The
// constructor sets up modes that would stop a plain recursive removal.
struct Tree {
  platform::ScratchDirectory scratch;
  fs::path base = fs::path(scratch.path());
  fs::path previous = base / std::string(kPreviousRepositoryFolderName);
  fs::path outside = base / "kept.txt";
  // Read-only files and folders, one folder without search permission, and a link out of the tree.
  Tree() {
    fs::create_directories(previous / "packages" / "abc" / "locked");
    std::ofstream(previous / "packages" / "abc" / "manifest.json") << "{}";
    std::ofstream(previous / "packages" / "abc" / "locked" / "script.js") << "x";
    std::ofstream(outside) << "mine";
    // Read-only on purpose: if the link were followed, this file would turn writable and the test
    // would notice.
    fs::permissions(outside, fs::perms::owner_read);
    fs::create_symlink(outside, previous / "packages" / "link");
    // The files lose their write permission before the folders are restricted, because script.js
    // cannot be reached by path once its folder has no search permission.
    for (const fs::path& path : {previous / "packages" / "abc" / "manifest.json",
                                 previous / "packages" / "abc" / "locked" / "script.js"}) {
      fs::permissions(path, fs::perms::owner_read);
    }
    fs::permissions(previous / "packages" / "abc" / "locked", fs::perms::owner_read);
    // Without write permission on the folder its entries cannot be removed. Search permission
    // stays, so locked can still be reached.
    fs::permissions(previous / "packages" / "abc", fs::perms::owner_read | fs::perms::owner_exec);
  }
  // Reads the mode of the path itself and does not follow a link to its target.
  static bool writable(const fs::path& path) {
    return (fs::symlink_status(path).permissions() & fs::perms::owner_write) != fs::perms::none;
  }
};

TEST(PreviousRepositoryCleanup, EveryFileAndFolderBecomesWritableButALinkAndItsTargetStayAsTheyWere) {
  Tree tree;
  // Folder modes have to be restored on the way down: locked must be searchable again before
  // script.js inside it can be changed.
  clear_read_only_tree(tree.previous);
  for (const fs::path& path : {tree.previous / "packages" / "abc", tree.previous / "packages" / "abc" / "locked",
                               tree.previous / "packages" / "abc" / "manifest.json",
                               tree.previous / "packages" / "abc" / "locked" / "script.js"}) {
    EXPECT_TRUE(Tree::writable(path)) << path;
  }
  EXPECT_FALSE(Tree::writable(tree.outside));
  // A path that is not there is passed over.
  clear_read_only_tree(tree.base / "missing");
}

TEST(PreviousRepositoryCleanup, TheFolderBesideTheRootIsRemovedOnItsThreadAndNothingElse) {
  Tree tree;
  fs::create_directories(tree.base / "webext" / "profiles");
  // Declared outside the block because the cleanup's thread may write to it. The handle's end
  // waits for that thread, so reading the list afterwards is free of a race.
  std::vector<std::string> logged;
  {
    // The call is given the root and finds the previous folder next to it, so webext itself must
    // survive.
    auto cleanup = start_previous_repository_cleanup(tree.base / "webext",
                                                     [&](std::string_view line) { logged.emplace_back(line); });
    ASSERT_NE(cleanup, nullptr);
  }  // dropped: waits for the thread
  // Checks the link status, so even a dangling link left at this path would count as still
  // present.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree.previous)));
  EXPECT_TRUE(fs::exists(tree.outside));
  EXPECT_TRUE(fs::exists(tree.base / "webext" / "profiles"));
  EXPECT_TRUE(logged.empty());
  // Once gone, no thread is started again.
  EXPECT_EQ(start_previous_repository_cleanup(tree.base / "webext", {}), nullptr);
}

// Two profiles' catalogs and a packages folder holding what they name and what they no longer name.
struct Packages {
  platform::ScratchDirectory scratch;
  fs::path root = fs::path(scratch.path()) / "webext";
  std::shared_ptr<WebExtensions> extensions = std::make_shared<WebExtensions>(root);
  static constexpr std::string_view kFirst = "abcdefghijklmnopabcdefghijklmnop";
  static constexpr std::string_view kSecond = "ponmlkjihgfedcbaponmlkjihgfedcba";
  // Neither catalog names this id, so its whole folder is expected to go.
  static constexpr std::string_view kGone = "aaaabbbbccccddddaaaabbbbccccdddd";

  // All entries share one install id; the cases differ only in extension id and package.
  static ExtensionCatalogEntry entry(std::string_view id, std::string_view package) {
    ExtensionCatalogEntry entry;
    entry.install = "01J00000000000000000000001";
    entry.id = std::string(id);
    entry.package = std::string(package);
    return entry;
  }
  void catalog(std::string_view profile, std::vector<ExtensionCatalogEntry> entries) {
    fs::create_directories(root / "profiles");
    std::ofstream(root / "profiles" / (std::string(profile) + ".json")) << json::write(ExtensionCatalog{entries});
  }
  // The file inside makes each folder non-empty, so it can only disappear through a recursive
  // removal.
  void folder(const fs::path& relative) {
    fs::create_directories(root / relative);
    std::ofstream(root / relative / "manifest.json") << "{}";
  }
  Packages() {
    // Two of these entries must protect nothing. Joined, ".." with pkg-x would lead out of
    // packages, and kSecond with ".." would mean packages itself, which would keep everything.
    catalog("01HZX3K5Q8M4N7P2R9S6T1V0WY", {entry(kFirst, "pkg-a"), entry("..", "pkg-x"), entry(kSecond, "..")});
    // kSecond's pkg-b is named only here, so it survives only if the catalogs of all profiles are
    // taken together.
    catalog("01HZX3K5Q8M4N7P2R9S6T1V0WZ", {entry(kSecond, "pkg-b")});
    for (const fs::path& relative :
         {fs::path("packages") / kFirst / "pkg-a", fs::path("packages") / kFirst / "pkg-old",
          fs::path("packages") / kFirst / ".rebuild-abc123", fs::path("packages") / kSecond / "pkg-b",
          fs::path("packages") / kGone / "pkg-a", fs::path("packages") / "pkg-x", fs::path("catalog-icons"),
          fs::path("staging") / "01J00000000000000000000009" / "package"}) {
      folder(relative);
    }
  }
};

TEST(ExtensionPackageCleanup, OnlyWhatACatalogNamesIsKept) {
  Packages packages;
  std::vector<std::string> logged;
  {
    auto cleanup =
        start_extension_package_cleanup(packages.extensions, [&](std::string_view line) { logged.emplace_back(line); });
    ASSERT_NE(cleanup, nullptr);
  }
  struct Case {
    fs::path relative;
    bool kept;
  };
  // Id and package count as a pair: pkg-a is kept under kFirst but removed under kGone. Staging
  // and profiles are left alone, as the cleanup covers packages and catalog-icons.
  const Case cases[] = {
      {fs::path("packages") / Packages::kFirst / "pkg-a", true},
      {fs::path("packages") / Packages::kSecond / "pkg-b", true},
      {fs::path("staging") / "01J00000000000000000000009" / "package", true},
      {fs::path("profiles"), true},
      {fs::path("packages") / Packages::kFirst / "pkg-old", false},
      {fs::path("packages") / Packages::kFirst / ".rebuild-abc123", false},
      {fs::path("packages") / Packages::kGone, false},
      {fs::path("packages") / "pkg-x", false},
      {fs::path("catalog-icons"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(fs::exists(packages.root / c.relative), c.kept) << c.relative;
  EXPECT_TRUE(logged.empty());
}

TEST(ExtensionPackageCleanup, OneUnreadableCatalogSkipsTheWholeCleanup) {
  Packages packages;
  // Cuts the second profile's catalog off in mid-JSON while the first stays readable. What the
  // second one names, such as kSecond's pkg-b, can then not be known, so nothing may be removed,
  // not even what looks stale.
  std::ofstream(packages.root / "profiles" / "01HZX3K5Q8M4N7P2R9S6T1V0WZ.json", std::ios::trunc) << "{\"extensions\":";
  std::vector<std::string> logged;
  // Called directly, without the thread, so the log and the folders can be checked as soon as it
  // returns.
  packages.extensions->clean_packages([&](std::string_view line) { logged.emplace_back(line); });
  EXPECT_EQ(logged, std::vector<std::string>{"extensions: package cleanup skipped: a catalog is unreadable"});
  EXPECT_TRUE(fs::exists(packages.root / "packages" / Packages::kFirst / "pkg-old"));
  EXPECT_TRUE(fs::exists(packages.root / "packages" / Packages::kGone));
  EXPECT_TRUE(fs::exists(packages.root / "catalog-icons"));
}

}  // namespace extension_repository_cleanup_test
