#include "nomvel/app/work_files/git_metadata.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "work_files/native_access_hooks.hpp"
#include "work_commands/git_fixture.hpp"

namespace nomvel::app::work_files {
namespace {

namespace fs = std::filesystem;
using testing::GitFixture;

GitObjectId pack_id_of(std::uint8_t first, std::uint8_t last = 0) {
  GitObjectId id{};
  id[0] = first;
  id[19] = last;
  return id;
}

class GitMetadataTest : public ::testing::Test {
 protected:
  GitMetadataTest() {
    git.write("a.txt", "alpha\n");
    EXPECT_EQ(git.git("add a.txt"), 0);
  }
  GitRepositoryHandle open() {
    auto repository = open_git_repository(git.grants(), git.repo());
    EXPECT_TRUE(repository.has_value());
    return std::move(*repository);
  }
  GitFixture git;
};

TEST_F(GitMetadataTest, ReadsTheIndexAsGitWroteItWithItsIdentity) {
  const GitRepositoryHandle repository = open();
  auto read = read_git_metadata_file(repository, GitMetadataFile::index(), 1 << 20);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->bytes, git.read_git("index"));
  struct stat st {};
  ASSERT_EQ(::stat(git.git_path("index").c_str(), &st), 0);
  EXPECT_EQ(read->identity.inode, st.st_ino);
  EXPECT_EQ(read->identity.device, st.st_dev);
  EXPECT_TRUE(read->handle.is_open());
  EXPECT_EQ(read_git_metadata_file(repository, GitMetadataFile::index(), read->bytes.size() - 1).error(),
            WorkFileError::OverReadLimit);
  EXPECT_EQ(read_git_metadata_file(repository, GitMetadataFile::loose_object(pack_id_of(0xab)), 100).error(),
            WorkFileError::NotFound);
}

TEST_F(GitMetadataTest, RefusesRepositoriesThatAreNotTheNamedFolderWithItsOwnGitFolder) {
  const std::string repo = git.repo();
  fs::create_directories(repo + "/linked");
  git.write("linked/.git", "gitdir: ../.git\n");
  fs::create_directories(repo + "/through-link");
  fs::create_symlink(repo + "/.git", repo + "/through-link/.git");
  fs::create_symlink(repo, git.tree().at("home/Projects/alias"));
  fs::create_directories(git.tree().at("home/Projects/x"));
  const struct {
    std::string folder;
    WorkFileError error;
  } cases[] = {
      {repo + "/linked", WorkFileError::PathNotAvailable},        // a linked work tree's or submodule's `.git` file
      {repo + "/through-link", WorkFileError::PathNotAvailable},  // a `.git` link
      {git.tree().at("home/Projects/alias"), WorkFileError::PathNotAvailable},
      {git.tree().at("home/Projects/./repo"), WorkFileError::PathNotAvailable},
      {git.tree().at("home/Projects/x/../repo"), WorkFileError::PathNotAvailable},
      {"home/Projects/repo", WorkFileError::PathNotAvailable},
      {git.tree().at("home/Other"), WorkFileError::PathNotAvailable},  // not granted
  };
  for (const auto& c : cases) {
    auto repository = open_git_repository(git.grants(), c.folder);
    ASSERT_FALSE(repository.has_value()) << c.folder;
    EXPECT_EQ(repository.error(), c.error) << c.folder;
  }
  EXPECT_TRUE(open_git_repository(git.grants(), repo).has_value());
}

TEST_F(GitMetadataTest, AFileReplacedBetweenTheTwoOpensOfAReadIsAChange) {
  const GitRepositoryHandle repository = open();
  const std::string index = git.git_path("index");
  const std::string bytes = git.read_git("index");
  detail::NativeAccessHooks replacing;
  replacing.before_second_open = [&] {
    git.write_git("index.new", bytes);  // the same size and content, another inode
    fs::rename(git.git_path("index.new"), index);
  };
  const detail::ScopedNativeAccessHooks hooks(std::move(replacing));
  EXPECT_EQ(read_git_metadata_file(repository, GitMetadataFile::index(), 1 << 20).error(),
            WorkFileError::ChangedSinceRead);
}

TEST_F(GitMetadataTest, ASecondHardLinkIsRefusedEvenWithGoodContent) {
  const GitRepositoryHandle repository = open();
  ASSERT_EQ(::link(git.git_path("index").c_str(), git.git_path("index-copy").c_str()), 0);
  EXPECT_EQ(read_git_metadata_file(repository, GitMetadataFile::index(), 1 << 20).error(),
            WorkFileError::PathNotAvailable);
}

TEST_F(GitMetadataTest, ARootReplacedBetweenReadsIsAChangeAtTheNextRevalidation) {
  const GitRepositoryHandle repository = open();
  ASSERT_TRUE(read_git_metadata_file(repository, GitMetadataFile::index(), 1 << 20).has_value());
  fs::rename(git.repo(), git.repo() + "-moved");
  fs::create_directories(git.repo() + "/.git");
  fs::copy_file(git.repo() + "-moved/.git/index", git.repo() + "/.git/index");
  EXPECT_EQ(revalidate_git_repository(repository).error(), WorkFileError::ChangedSinceRead);
  EXPECT_EQ(read_git_metadata_file(repository, GitMetadataFile::index(), 1 << 20).error(),
            WorkFileError::ChangedSinceRead);
}

TEST_F(GitMetadataTest, ListsPackIndexesSortedAndRefusesMisspelledOnes) {
  const GitRepositoryHandle repository = open();
  fs::remove_all(git.git_path("objects/pack"));
  EXPECT_EQ(list_pack_indexes(repository).value(), std::vector<GitObjectId>{});  // no pack folder

  fs::create_directories(git.git_path("objects/pack"));
  const std::string hex_b = git_object_id_hex(pack_id_of(0xbb, 1));
  const std::string hex_a = git_object_id_hex(pack_id_of(0x0a, 2));
  git.write_git("objects/pack/pack-" + hex_b + ".pack", "");
  git.write_git("objects/pack/pack-" + hex_b + ".keep", "");
  EXPECT_EQ(list_pack_indexes(repository).value(), std::vector<GitObjectId>{});  // no ".idx"

  git.write_git("objects/pack/pack-" + hex_b + ".idx", "");
  git.write_git("objects/pack/pack-" + hex_a + ".idx", "");
  EXPECT_EQ(list_pack_indexes(repository).value(),
            (std::vector<GitObjectId>{pack_id_of(0x0a, 2), pack_id_of(0xbb, 1)}));

  std::string upper = hex_a;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string misspelled[] = {"pack-" + upper + ".idx", "pack-" + hex_a.substr(1) + ".idx", "other.idx"};
  for (const std::string& name : misspelled) {
    git.write_git("objects/pack/" + name, "");
    EXPECT_EQ(list_pack_indexes(repository).error(), WorkFileError::PathNotAvailable) << name;
    fs::remove(git.git_path("objects/pack/" + name));
  }
}

TEST_F(GitMetadataTest, PackListingsAreBoundedInEntriesAndPacks) {
  const GitRepositoryHandle repository = open();
  fs::create_directories(git.git_path("objects/pack"));
  const auto write_index = [&](int i) {
    const GitObjectId id = pack_id_of(0x10, static_cast<std::uint8_t>(i));
    git.write_git("objects/pack/pack-" + git_object_id_hex(id) + ".idx", "");
  };
  for (int i = 0; i < 16; ++i) write_index(i);
  EXPECT_EQ(list_pack_indexes(repository).value().size(), 16U);
  write_index(16);
  EXPECT_EQ(list_pack_indexes(repository).error(), WorkFileError::OverReadLimit);  // a 17th pack

  fs::remove_all(git.git_path("objects/pack"));
  fs::create_directories(git.git_path("objects/pack"));
  for (int i = 0; i < 128; ++i) git.write_git("objects/pack/other-" + std::to_string(i), "");
  EXPECT_EQ(list_pack_indexes(repository).value().size(), 0U);
  git.write_git("objects/pack/other-128", "");
  EXPECT_EQ(list_pack_indexes(repository).error(), WorkFileError::OverReadLimit);  // a 129th entry
}

TEST_F(GitMetadataTest, ReadsWorkingFilesBoundedAndAbsentWhenMissing) {
  const GitRepositoryHandle repository = open();
  git.write("src/main.rs", "fn main() {}\n");
  auto present = read_repository_working_file(repository, "src/main.rs");
  ASSERT_TRUE(present.has_value() && present->has_value());
  EXPECT_EQ((*present)->bytes, "fn main() {}\n");

  EXPECT_EQ(read_repository_working_file(repository, "src/missing.rs").value(), std::nullopt);
  EXPECT_EQ(read_repository_working_file(repository, "gone/main.rs").value(), std::nullopt);

  std::string deep;
  for (int i = 0; i < 33; ++i) deep += (i == 0 ? "" : "/") + std::string("d");
  fs::create_directories(git.repo() + "/src/folder");
  fs::create_symlink(git.repo() + "/a.txt", git.repo() + "/src/link.txt");
  for (const std::string& refused :
       {deep, std::string(".ssh/x"), std::string("src/.env"), std::string("src/../a.txt"), std::string("./a.txt"),
        std::string("src//main.rs"), std::string("/a.txt"), std::string(""), std::string("src/\xff"),
        std::string("src/folder"), std::string("src/link.txt")}) {
    auto read = read_repository_working_file(repository, refused);
    ASSERT_FALSE(read.has_value()) << refused;
    EXPECT_EQ(read.error(), WorkFileError::PathNotAvailable) << refused;
  }

  git.write("big.bin", std::string(kGitWorkingFileLimit, 'x'));
  EXPECT_TRUE(read_repository_working_file(repository, "big.bin").has_value());
  git.write("big.bin", std::string(kGitWorkingFileLimit + 1, 'x'));
  EXPECT_EQ(read_repository_working_file(repository, "big.bin").error(), WorkFileError::OverReadLimit);
}

TEST(GitEntryUpwards, FindsAFolderFileOrLinkAndStopsAfterTheGivenFolders) {
  platform::ScratchDirectory scratch;
  const std::string top = scratch / "top";
  const std::string start = top + "/a/b/c";
  fs::create_directories(start);
  EXPECT_EQ(find_git_entry_upwards(start, 4), std::nullopt);

  const auto make = [&](int kind) {
    fs::remove_all(top + "/.git");
    if (kind == 0) fs::create_directories(top + "/.git");
    if (kind == 1) std::fclose(std::fopen((top + "/.git").c_str(), "w"));
    if (kind == 2) fs::create_symlink("nowhere", top + "/.git");
  };
  for (int kind = 0; kind < 3; ++kind) {
    make(kind);
    EXPECT_EQ(find_git_entry_upwards(start, 4), top + "/.git") << kind;  // c, b, a, top
    EXPECT_EQ(find_git_entry_upwards(start, 3), std::nullopt) << kind;
  }
  fs::create_directories(top + "/a/b/.git");
  EXPECT_EQ(find_git_entry_upwards(start, 64), top + "/a/b/.git");
}

}  // namespace
}  // namespace nomvel::app::work_files
