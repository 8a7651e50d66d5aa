// Proposed file changes on a real granted folder: what preparing refuses, the preview the person decides on, and a
// change applied only while its target still holds what the preview was made from.

#include "nomvel/app/work_files/changes.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "nomvel/core/work/check.hpp"
#include "work_files/work_tree.hpp"

namespace nomvel::app::work_files {
namespace {

using testing::WorkTree;
namespace sk = core::work::runtime::step_kind;
using E = WorkFileError;

template <class T>
std::optional<E> failure_of(const std::expected<T, E>& result) {
  if (result) return std::nullopt;
  return result.error();
}

class FileChanges : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::vector<std::string> requested{docs()};
    grants = screen_work_folder_grants(requested, tree.known());
    ASSERT_EQ(grants.roots, requested);
    tree.write("home/Docs/notes.txt", "one\ntwo\nthree\n");
    tree.write("home/Docs/blob.bin", std::string("\x00\x01\x02", 3));
  }
  std::string docs(std::string_view relative = {}) const {
    return relative.empty() ? tree.at("home/Docs") : tree.at("home/Docs/" + std::string(relative));
  }
  std::string read(std::string_view relative) const {
    std::ifstream in(docs(relative), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  WorkTree tree;
  WorkFolderGrants grants;
};

TEST_F(FileChanges, PreparingRefusesWhatCouldNotBeWrittenSafely) {
  const std::string key = "-----BEGIN RSA PRIVATE KEY-----\nMIIEow\n-----END RSA PRIVATE KEY-----\n";
  struct Case {
    const char* what;
    core::work::runtime::WorkStepKindV1 step;
    E error;
  };
  const Case cases[] = {
      {"a key in new content", sk::WriteFile{docs("k.txt"), key, std::nullopt}, E::CredentialContent},
      {"a key brought in by an edit", sk::EditFile{docs("notes.txt"), "two", key, {}, std::nullopt},
       E::CredentialContent},
      {"content that is not UTF-8", sk::WriteFile{docs("b.txt"), "\xff\xfe", std::nullopt}, E::NotText},
      {"content holding NUL", sk::WriteFile{docs("b.txt"), std::string("a\0b", 3), std::nullopt}, E::NotText},
      {"content over 65,536 bytes", sk::WriteFile{docs("big.txt"), std::string(65'537, 'a'), std::nullopt},
       E::OverReadLimit},
      {"an edit of a file that is not text", sk::EditFile{docs("blob.bin"), "a", "b", {}, std::nullopt}, E::NotText},
      {"a passage that is missing", sk::EditFile{docs("notes.txt"), "four", "4", {}, std::nullopt},
       E::PassageNotUnique},
      {"a passage found twice", sk::EditFile{docs("notes.txt"), "t", "T", {}, std::nullopt}, E::PassageNotUnique},
      {"an edit of a missing file", sk::EditFile{docs("none.txt"), "a", "b", {}, std::nullopt}, E::NotFound},
      {"a new file in a missing folder", sk::WriteFile{docs("no/such/f.txt"), "x", std::nullopt}, E::NotFound},
      {"a path outside the grants", sk::WriteFile{tree.at("home/other.txt"), "x", std::nullopt},
       E::PathNotAvailable},
      {"a move", sk::MoveFile{docs("notes.txt"), docs("n.txt"), std::nullopt}, E::ChangesUnavailable},
      {"a deletion", sk::DeleteFile{docs("notes.txt"), std::nullopt}, E::ChangesUnavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(failure_of(prepare_file_change(grants, c.step, std::nullopt)), std::optional(c.error));
  }
  EXPECT_EQ(read("notes.txt"), "one\ntwo\nthree\n");
  EXPECT_FALSE(std::filesystem::exists(docs("k.txt")));
}

TEST_F(FileChanges, ThePreviewShowsOnlyWhatChangesBoundedAndClean) {
  const auto edit = prepare_file_change(grants, sk::EditFile{docs("notes.txt"), "two", "2\r\x1b", {}, std::nullopt},
                                        std::nullopt);
  ASSERT_TRUE(edit.has_value());
  EXPECT_EQ(describe_file_change(*edit, 4'096),
            docs("notes.txt") + ": 14 bytes become 14\n@@ after line 1\n- two\n+ 2  \n");
  EXPECT_TRUE(core::work::check_output_text(describe_file_change(*edit, 4'096)));

  const auto fresh = prepare_file_change(grants, sk::WriteFile{docs("new.txt"), "a\nb\n", std::nullopt}, std::nullopt);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_FALSE(fresh->before_digest.has_value());
  EXPECT_EQ(describe_file_change(*fresh, 4'096), docs("new.txt") + ": a new file of 4 bytes\n+ a\n+ b\n");

  const auto binary =
      prepare_file_change(grants, sk::WriteFile{docs("blob.bin"), "text\n", std::nullopt}, std::nullopt);
  ASSERT_TRUE(binary.has_value());
  EXPECT_EQ(describe_file_change(*binary, 4'096),
            docs("blob.bin") + ": replaces a file of 3 bytes that is not text with 5 bytes\n+ text\n");

  const auto large = prepare_file_change(grants, sk::WriteFile{docs("l.txt"), std::string(10'000, 'x'), std::nullopt},
                                         std::nullopt);
  ASSERT_TRUE(large.has_value());
  EXPECT_LE(describe_file_change(*large, 256).size(), 256u + std::string_view("\n…").size());
}

TEST_F(FileChanges, AChangeIsAppliedOnlyOverTheContentItWasPreparedFrom) {
  const std::string read_digest = core::work::sha256_hex("one\ntwo\nthree\n");
  // What the run read is still there: prepared, then applied.
  auto change = prepare_file_change(grants, sk::EditFile{docs("notes.txt"), "two", "2", {}, std::nullopt}, read_digest);
  ASSERT_TRUE(change.has_value());
  const auto applied = apply_file_change(grants, *change);
  ASSERT_TRUE(applied.has_value());
  EXPECT_EQ(read("notes.txt"), "one\n2\nthree\n");
  EXPECT_EQ(applied->kind, core::work::WorkFileKindV1::Written);
  EXPECT_EQ(applied->before_digest, std::optional(read_digest));
  EXPECT_EQ(applied->after_digest, std::optional(core::work::sha256_hex("one\n2\nthree\n")));

  // The file differs from the run's read: refused before anything is shown.
  EXPECT_EQ(failure_of(prepare_file_change(grants, sk::EditFile{docs("notes.txt"), "one", "1", {}, std::nullopt},
                                           read_digest)
                ),
            std::optional(E::ChangedSinceRead));

  // Changed between the preview and the decision; a new file that appeared meanwhile is not overwritten.
  auto stale = prepare_file_change(grants, sk::WriteFile{docs("notes.txt"), "mine\n", std::nullopt}, std::nullopt);
  auto racing = prepare_file_change(grants, sk::WriteFile{docs("fresh.txt"), "mine\n", std::nullopt}, std::nullopt);
  ASSERT_TRUE(stale && racing);
  tree.write("home/Docs/notes.txt", "theirs\n");
  tree.write("home/Docs/fresh.txt", "theirs too\n");
  EXPECT_EQ(failure_of(apply_file_change(grants, *stale)), std::optional(E::ChangedSinceRead));
  EXPECT_EQ(failure_of(apply_file_change(grants, *racing)), std::optional(E::ChangedSinceRead));
  EXPECT_EQ(read("notes.txt"), "theirs\n");
  EXPECT_EQ(read("fresh.txt"), "theirs too\n");

  // A folder on the way swapped for a link while the person decided: refused.
  tree.write("home/Docs/sub/a.txt", "a\n");
  auto nested = prepare_file_change(grants, sk::WriteFile{docs("sub/a.txt"), "b\n", std::nullopt}, std::nullopt);
  ASSERT_TRUE(nested.has_value());
  std::filesystem::rename(docs("sub"), tree.at("home/moved"));
  tree.link(tree.at("home/moved"), "home/Docs/sub");
  EXPECT_EQ(failure_of(apply_file_change(grants, *nested)), std::optional(E::PathNotAvailable));
  EXPECT_EQ(read("sub/a.txt"), "a\n");
}

}  // namespace
}  // namespace nomvel::app::work_files
