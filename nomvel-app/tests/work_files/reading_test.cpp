#include "nomvel/app/work_files/reading.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "nomvel/core/utf8.hpp"
#include "nomvel/core/work/check.hpp"
#include "nomvel/platform/fakes.hpp"
#include "work_files/native_access_hooks.hpp"
#include "work_files/work_tree.hpp"

namespace nomvel::app::work_files {
namespace {

using core::work::WorkFileLinesV1;
using testing::WorkTree;
namespace fs = std::filesystem;
using E = WorkFileError;

// The profile's Documents folder granted to the step.
class FolderSteps : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::vector<std::string> requested{docs()};
    grants = screen_work_folder_grants(requested, tree.known());
    ASSERT_EQ(grants.roots, requested);
  }
  std::string docs(std::string_view relative = {}) const {
    return relative.empty() ? tree.at("home/Docs") : tree.at("home/Docs/" + std::string(relative));
  }
  void fill(const std::string& folder, int count) const {
    fs::create_directories(docs(folder));
    for (int i = 0; i < count; ++i) std::ofstream(docs(folder) + "/f" + std::to_string(1000 + i)) << "x";
  }
  WorkTree tree;
  WorkFolderGrants grants;
};

TEST_F(FolderSteps, AListingShowsFilesWithSizesAndFoldersToItsDepthLeavingOutBuildFolders) {
  tree.write("home/Docs/list/a.txt", "twelve bytes");
  tree.write("home/Docs/list/sub/inner.txt", "inner");
  tree.write("home/Docs/list/sub/deep/far.txt", "far");
  tree.write("home/Docs/list/node_modules/x.js", "x");
  tree.write("home/Docs/list/build", "not a folder, still left out");
  tree.write("home/Docs/list/.env", "SECRET=1");
  tree.write("home/Docs/list/.eslintrc", "{}");
  tree.link(docs("list/a.txt"), "home/Docs/list/link.txt");
  struct Case {
    std::uint32_t depth;
    std::string text;
  };
  const Case cases[] = {
      {1, ".eslintrc\t2\na.txt\t12\nsub/\n"},
      {2, ".eslintrc\t2\na.txt\t12\nsub/\nsub/deep/\nsub/inner.txt\t5\n"},
      {3, ".eslintrc\t2\na.txt\t12\nsub/\nsub/deep/\nsub/deep/far.txt\t3\nsub/inner.txt\t5\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.depth);
    const auto listing = list_granted_folder(grants, docs("list"), c.depth);
    ASSERT_TRUE(listing);
    EXPECT_EQ(listing->text, c.text);
    EXPECT_EQ(listing->kind, WorkFileKindV1::Directory);
    EXPECT_EQ(listing->bytes, static_cast<std::uint32_t>(std::count(c.text.begin(), c.text.end(), '\n')));
    EXPECT_EQ(listing->path, docs("list"));
    EXPECT_EQ(listing->name, "list");
    EXPECT_EQ(listing->digest, "");
    EXPECT_FALSE(listing->truncated);
  }
  using Refusal = std::pair<std::uint32_t, std::string>;
  for (const auto& [depth, path] : {Refusal{0, docs("list")}, Refusal{4, docs("list")}}) {
    EXPECT_EQ(list_granted_folder(grants, path, depth), std::unexpected(E::PathNotAvailable));
  }
  EXPECT_EQ(list_granted_folder(grants, docs("list/a.txt"), 1), std::unexpected(E::NotAFolder));
  EXPECT_EQ(list_granted_folder(grants, docs("gone"), 1), std::unexpected(E::NotFound));
  EXPECT_EQ(list_granted_folder(grants, tree.at("home/Other"), 1), std::unexpected(E::PathNotAvailable));
}

TEST_F(FolderSteps, AListingStopsAtTwoHundredLines) {
  fill("exact", 200);
  fill("over", 201);
  const auto exact = list_granted_folder(grants, docs("exact"), 1);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->bytes, 200U);
  EXPECT_FALSE(exact->truncated);
  const auto over = list_granted_folder(grants, docs("over"), 1);
  ASSERT_TRUE(over);
  EXPECT_EQ(over->bytes, 200U);
  EXPECT_TRUE(over->truncated);
  EXPECT_TRUE(over->text.starts_with("f1000\t1\nf1001\t1\n"));
  // Folders still waiting when 200 lines stand also cut the listing.
  tree.write("home/Docs/exact/z/inner.txt", "i");
  fs::remove(docs("exact/f1000"));
  const auto waiting = list_granted_folder(grants, docs("exact"), 2);
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->bytes, 200U);
  EXPECT_TRUE(waiting->truncated);
}

TEST_F(FolderSteps, ANumberedReadShowsLinesWithTheirNumbersWithinItsBounds) {
  std::string ten;
  for (int i = 1; i <= 10; ++i) ten += "line " + std::to_string(i) + "\n";
  tree.write("home/Docs/ten.txt", ten);
  tree.write("home/Docs/crlf.txt", "one\r\ntwo\r\nthree");
  tree.write("home/Docs/binary.bin", "\xff\xfe");
  std::string wide;
  while (wide.size() < 20'000) wide += "é";
  tree.write("home/Docs/wide.txt", wide + "\n");
  std::string numbered_ten;
  for (int i = 1; i <= 10; ++i) numbered_ten += std::to_string(i) + ": line " + std::to_string(i) + "\n";
  struct Case {
    std::string name;
    std::uint32_t first;
    std::uint32_t count;
    std::string text;
    std::optional<WorkFileLinesV1> lines;
    bool truncated;
  };
  const Case cases[] = {
      {"ten.txt", 1, 2'000, numbered_ten, WorkFileLinesV1{1, 10, 10}, false},
      {"ten.txt", 11, 2'000, "", WorkFileLinesV1{0, 0, 10}, true},
      {"ten.txt", 3, 2, "3: line 3\n4: line 4\n", WorkFileLinesV1{3, 4, 10}, true},
      {"ten.txt", 1, 10, numbered_ten, WorkFileLinesV1{1, 10, 10}, false},
      {"crlf.txt", 1, 5, "1: one\n2: two\n3: three\n", WorkFileLinesV1{1, 3, 3}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " from " + std::to_string(c.first));
    const auto read = read_granted_lines(grants, docs(c.name), c.first, c.count);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->kind, WorkFileKindV1::Text);
    EXPECT_EQ(read->text, c.text);
    EXPECT_EQ(read->lines, c.lines);
    EXPECT_EQ(read->truncated, c.truncated);
    EXPECT_EQ(read->digest, core::work::sha256_hex(tree.read("home/Docs/" + c.name)));
    EXPECT_EQ(read->bytes, tree.read("home/Docs/" + c.name).size());
  }

  const auto binary = read_granted_lines(grants, docs("binary.bin"), 1, 10);
  ASSERT_TRUE(binary);
  EXPECT_EQ(binary->kind, WorkFileKindV1::Binary);
  EXPECT_EQ(binary->digest, core::work::sha256_hex("\xff\xfe"));
  EXPECT_EQ(binary->bytes, 2U);
  EXPECT_EQ(binary->text, "");
  EXPECT_EQ(binary->lines, std::nullopt);

  const auto cut = read_granted_lines(grants, docs("wide.txt"), 1, 10);
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut->truncated);
  EXPECT_LE(cut->text.size(), kEvidenceTextBytes);
  EXPECT_GT(cut->text.size(), kEvidenceTextBytes - 2);
  EXPECT_TRUE(core::utf8::is_valid(cut->text));

  for (const auto& [first, count] : {std::pair{0U, 10U}, std::pair{1U, 0U}, std::pair{1U, 2'001U}}) {
    EXPECT_EQ(read_granted_lines(grants, docs("ten.txt"), first, count), std::unexpected(E::PathNotAvailable));
  }
  EXPECT_EQ(read_granted_lines(grants, docs("gone.txt"), 1, 10), std::unexpected(E::NotFound));
}

TEST_F(FolderSteps, AContentSearchWritesEachMatchWithTheLinesAroundIt) {
  tree.write("home/Docs/code/src/main.rs", "call a.b(x)\nmiddle\nlast a.b(\n");
  tree.write("home/Docs/code/src/a/b.rs", "fn a.b() {}\n");
  tree.write("home/Docs/code/notes.txt", "axb(\n");
  tree.write("home/Docs/code/.hidden.txt", "a.b( hidden file\n");
  tree.write("home/Docs/code/.tools/t.rs", "a.b( in a hidden folder\n");
  tree.write("home/Docs/code/node_modules/m.rs", "a.b( in a skipped folder\n");
  struct Case {
    std::string label;
    std::string pattern;
    bool regex;
    std::optional<std::string_view> glob;
    std::vector<std::string> lines;  // in any order: the walk's order is the file system's
    std::uint32_t matches;
  };
  const Case cases[] = {
      {"literal", "a.b(", false, std::nullopt,
       {".hidden.txt:1: a.b( hidden file", "src/main.rs:1: call a.b(x)", "src/main.rs:2- middle",
        "src/main.rs:2- middle", "src/main.rs:3: last a.b(", "src/a/b.rs:1: fn a.b() {}"},
       4},
      {"regex", "a.b\\($", true, std::nullopt, {"src/main.rs:2- middle", "src/main.rs:3: last a.b(", "notes.txt:1: axb("}, 2},
      {"glob crosses folders", "a.b(", false, "src/*.rs",
       {"src/main.rs:1: call a.b(x)", "src/main.rs:2- middle", "src/main.rs:2- middle", "src/main.rs:3: last a.b(",
        "src/a/b.rs:1: fn a.b() {}"},
       3},
      {"glob at any depth", "fn", false, "*.rs", {"src/a/b.rs:1: fn a.b() {}"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto found = search_granted_files(grants, docs("code"), c.pattern, c.regex, c.glob);
    ASSERT_TRUE(found);
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < found->text.size()) {
      const std::size_t end = found->text.find('\n', start);
      lines.push_back(found->text.substr(start, end - start));
      start = end + 1;
    }
    std::vector<std::string> expected = c.lines;
    std::sort(lines.begin(), lines.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(found->kind, WorkFileKindV1::Search);
    EXPECT_EQ(found->bytes, c.matches);
    EXPECT_FALSE(found->truncated);
  }
}

TEST_F(FolderSteps, AContentSearchStopsAtItsLimitsAndRefusesUnusablePatterns) {
  std::string many;
  for (int i = 0; i < 100; ++i) many += "hit " + std::to_string(i) + "\n";
  tree.write("home/Docs/many/m.txt", many);
  const auto stopped = search_granted_files(grants, docs("many"), "hit", false, std::nullopt);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->bytes, kSearchMatchingLines);
  EXPECT_TRUE(stopped->truncated);

  // The clock is read before every line: a read that takes the whole 200 ms stops the search there.
  platform::ManualClock clock;
  detail::NativeAccessHooks slow;
  slow.after_first_chunk = [&clock] { clock.advance(kSearchTimeLimit); };
  {
    const detail::ScopedNativeAccessHooks hooks(std::move(slow));
    const auto timed = search_granted_files(grants, docs("many"), "hit", false, std::nullopt, clock);
    ASSERT_TRUE(timed);
    EXPECT_EQ(timed->bytes, 0U);
    EXPECT_TRUE(timed->truncated);
  }

  using Refusal = std::pair<std::string, std::optional<std::string_view>>;
  const std::string long_glob(257, '*');
  for (const auto& [pattern, glob] :
       {Refusal{std::string(257, 'a'), std::nullopt}, Refusal{"   ", std::nullopt}, Refusal{"", std::nullopt},
        Refusal{"ok", long_glob}, Refusal{"ok", "[unclosed"}}) {
    SCOPED_TRACE(pattern.substr(0, 10));
    EXPECT_EQ(search_granted_files(grants, docs("gone"), pattern, false, glob),
              std::unexpected(pattern == "ok" ? E::NotFound : E::PatternUnusable));
  }
  EXPECT_EQ(search_granted_files(grants, docs("many"), "ok", false, "[unclosed"), std::unexpected(E::PatternUnusable));
  EXPECT_EQ(search_granted_files(grants, docs("many"), "(unclosed", true, std::nullopt),
            std::unexpected(E::PatternUnusable));
  EXPECT_TRUE(search_granted_files(grants, docs("many"), "(unclosed", false, std::nullopt));
  EXPECT_EQ(search_granted_files(grants, docs("many/m.txt"), "hit", false, std::nullopt),
            std::unexpected(E::NotAFolder));
}

TEST(FileEvidence, TheExcerptIsCutOnACharacterBoundaryAndTheNameIsTheLastComponent) {
  std::string long_text(kEvidenceTextBytes - 1, 'a');
  long_text += "é";
  const auto cut = build_file_evidence("/home/p/Docs/x.txt", WorkFileKindV1::Text, 3, "d", long_text);
  EXPECT_EQ(cut.text, std::string(kEvidenceTextBytes - 1, 'a'));
  EXPECT_TRUE(cut.truncated);
  EXPECT_EQ(cut.name, "x.txt");
  const auto whole = build_file_evidence("/", WorkFileKindV1::Directory, 0, {}, std::string(kEvidenceTextBytes, 'a'));
  EXPECT_FALSE(whole.truncated);
  EXPECT_EQ(whole.name, "/");
}

}  // namespace
}  // namespace nomvel::app::work_files
