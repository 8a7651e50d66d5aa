/*
 * Checks how a folder of front-end files becomes a C++ source table: the rule for asset paths, the
 * collecting of files, the generated text, and the tool run as a process of its own. The folder
 * tests share a fixture that makes a new root before each test; write fills it, and
 * collect_frontend then gives either the files sorted by path or an error text.
 * generate_table_source gets its files by hand, so its expected rows do not depend on the disk.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include <sys/wait.h>

#include "embed_assets.hpp"
#include "nomvel_test_paths.hpp"

namespace embed_test {

namespace fs = std::filesystem;
using nomvel::desktop::embed::PathFault;

struct PathCase {
  std::string_view path;
  std::optional<PathFault> fault;
};
// The limit of 120 bytes counts the leading slash: 1 + 119 is the longest path accepted, and 1 +
// 120 = 121 is TooLong.
const std::string kLongest = "/" + std::string(119, 'a');
const std::string kTooLong = "/" + std::string(120, 'a');
// The rows hold views, so kLongest and kTooLong must be defined above this table and live as long
// as it does.
const PathCase kPathCases[] = {
    {"/browser.html", std::nullopt},
    {"/assets/browser-0a1b2c3d.js", std::nullopt},
    {"/nomvel-icon@2x.png", std::nullopt},
    {"/a_b~c.d-e/f", std::nullopt},
    {kLongest, std::nullopt},
    {kTooLong, PathFault::TooLong},
    {"browser.html", PathFault::NotAbsolute},
    {"", PathFault::NotAbsolute},
    {"/a b.js", PathFault::BadCharacter},
    {"/a%20b.js", PathFault::BadCharacter},
    {"/caf\xC3\xA9.js", PathFault::BadCharacter},
    {"/a\"b.js", PathFault::BadCharacter},
    {"/a\\b.js", PathFault::BadCharacter},
    {"/a+b.js", PathFault::BadCharacter},
};

TEST(EmbedPaths, CharactersLengthAndLeadingSlash) {
  for (const PathCase& c : kPathCases) {
    EXPECT_EQ(nomvel::desktop::embed::check_asset_path(c.path), c.fault) << c.path;
  }
}

// A fresh folder under the system's temporary folder, removed with the fixture.
class EmbedFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device seed;
    root_ = fs::temp_directory_path() / ("nomvel-embed-" + std::to_string(seed()) + std::to_string(seed()));
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  void write(const std::string& relative, std::string_view bytes) {
    fs::create_directories((root_ / relative).parent_path());
    // The stream is a temporary that closes at the end of the statement, so the bytes are on disk
    // before a test collects the folder.
    std::ofstream(root_ / relative, std::ios::binary) << bytes;
  }
  fs::path root_;
};

TEST_F(EmbedFolder, CollectsEveryFileSortedByPath) {
  write("panel.html", "<p>");
  write("assets/b-00000000.js", "b");
  write("assets/a-00000000.css", "a");
  write("nomvel-icon@2x.png", "png");
  const auto files = nomvel::desktop::embed::collect_frontend(root_);
  ASSERT_TRUE(files) << files.error();
  std::vector<std::string> paths;
  for (const auto& file : *files) paths.push_back(file.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/assets/a-00000000.css", "/assets/b-00000000.js",
                                             "/nomvel-icon@2x.png", "/panel.html"}));
  // Index 1 is /assets/b-00000000.js after sorting, although it was written second of four; its
  // bytes moved with its path.
  EXPECT_EQ((*files)[1].bytes, "b");
}

struct BadFolderCase {
  std::string_view file;
  std::string_view message_part;
};
const std::string kDeepFile = "deep/" + std::string(116, 'a') + ".js";  // "/deep/" and 116 + 3 bytes: 125
const BadFolderCase kBadFolders[] = {
    {"assets/bad name.js", "/assets/bad name.js"},
    {"caf\xC3\xA9.css", "outside [A-Za-z0-9-_.~@/]"},
    {kDeepFile, "longer than 120 bytes"},
};

TEST_F(EmbedFolder, RefusesABadPath) {
  for (const BadFolderCase& c : kBadFolders) {
    // Each case starts from an empty root, otherwise the bad file of the case before would still
    // be there and could cause the refusal.
    fs::remove_all(root_);
    fs::create_directories(root_);
    write("browser.html", "<p>");
    write(std::string(c.file), "x");
    const auto files = nomvel::desktop::embed::collect_frontend(root_);
    ASSERT_FALSE(files) << c.file;
    EXPECT_NE(files.error().find(c.message_part), std::string::npos) << files.error();
  }
}

TEST_F(EmbedFolder, RefusesALinkAndAMissingFolder) {
  write("browser.html", "<p>");
  fs::create_symlink("/etc/hostname", root_ / "linked.txt");
  const auto files = nomvel::desktop::embed::collect_frontend(root_);
  ASSERT_FALSE(files);
  // The link itself is refused, and the error names its path below the root, not its target.
  EXPECT_EQ(files.error(), "not a regular file: /linked.txt");
  EXPECT_FALSE(nomvel::desktop::embed::collect_frontend(root_ / "absent"));
}

TEST_F(EmbedFolder, GeneratedSourceHoldsTheSortedTableAndScriptDigests) {
  const nomvel::desktop::embed::FrontendFile files[] = {{"/a.js", "abc"}, {"/b.css", "x"}, {"/c.js", ""}};
  const std::string source = nomvel::desktop::embed::generate_table_source(files);
  EXPECT_LT(source.find("{\"/a.js\", kAsset0}"), source.find("{\"/b.css\", kAsset1}"));
  EXPECT_LT(source.find("{\"/b.css\", kAsset1}"), source.find("{\"/c.js\", kAsset2}"));
  // This is the SHA-256 digest of "abc", the bytes of /a.js. The next two checks show that the
  // script without bytes has a digest entry too, while the stylesheet's "x" has none.
  EXPECT_NE(source.find("\"'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='\""), std::string::npos);
  EXPECT_NE(source.find(nomvel::desktop::embed::script_digest_source("")), std::string::npos);
  EXPECT_EQ(source.find(nomvel::desktop::embed::script_digest_source("x")), std::string::npos);
  EXPECT_NE(source.find("{\"/onboarding.html\", {}}"), std::string::npos);
}

// The build runs the tool as its own process: a bad path must fail it, so the build stops.
TEST_F(EmbedFolder, ToolFailsOnABadPathAndWritesNothing) {
  write("browser.html", "<p>");
  write("bad name.js", "x");
  const fs::path out = root_ / "out.cpp";
  // The single quotes keep the shell from splitting the paths, and the tool's error text is
  // dropped because only the exit status counts here.
  const std::string command = std::string("'") + NOMVEL_EMBED_TOOL + "' '" + root_.string() + "' '" + out.string() +
                              "' 2>/dev/null";
  const int status = std::system(command.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_FALSE(fs::exists(out));

  // The same command succeeds once the bad file is gone, which ties the failure above to that file
  // and not to the way the tool was called.
  fs::remove(root_ / "bad name.js");
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_TRUE(fs::exists(out));
}

}  // namespace embed_test
