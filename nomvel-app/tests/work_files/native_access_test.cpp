#include "nomvel/app/work_files/native_access.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "nomvel/core/work/check.hpp"
#include "work_files/native_access_hooks.hpp"
#include "work_files/work_tree.hpp"

namespace nomvel::app::work_files {
namespace {

using detail::NativeAccessHooks;
using detail::ScopedNativeAccessHooks;
using testing::WorkTree;
namespace fs = std::filesystem;

constexpr std::string_view kKeyHeader = "-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEA\n";

class NativeAccess : public ::testing::Test {
 protected:
  std::string docs(std::string_view name = {}) const {
    return name.empty() ? tree.at("home/Docs") : tree.at("home/Docs/" + std::string(name));
  }
  // The names in the folder that the layer itself would have left behind.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(docs())) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(kTemporaryPrefix)) found.push_back(name);
    }
    return found;
  }
  WorkTree tree;
};

TEST_F(NativeAccess, ReadsAreBoundedAndAFifoIsNotAFileWithoutBlocking) {
  tree.write("home/Docs/limit.bin", std::string(kReadLimitBytes, 'a'));
  tree.write("home/Docs/over.bin", std::string(kReadLimitBytes + 1, 'a'));
  tree.write("home/Docs/small.txt", "small");
  ASSERT_EQ(::mkfifo(docs("pipe").c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::size_t limit;
    std::expected<std::size_t, WorkFileError> size;
  };
  using E = WorkFileError;
  const Case cases[] = {
      {docs("limit.bin"), kReadLimitBytes, kReadLimitBytes},
      {docs("over.bin"), kReadLimitBytes, std::unexpected(E::OverReadLimit)},
      {docs("small.txt"), 5, 5},
      {docs("small.txt"), 4, std::unexpected(E::OverReadLimit)},
      {docs("small.txt"), 0, std::unexpected(E::PathNotAvailable)},
      {docs("small.txt"), kReadLimitBytes + 1, std::unexpected(E::PathNotAvailable)},
      {docs("pipe"), kReadLimitBytes, std::unexpected(E::NotAFile)},
      {docs("sub"), kReadLimitBytes, std::unexpected(E::NotAFile)},
      {docs("missing.txt"), kReadLimitBytes, std::unexpected(E::NotFound)},
      {docs(".env"), kReadLimitBytes, std::unexpected(E::PathNotAvailable)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " limit " + std::to_string(c.limit));
    const auto read = read_granted_file(c.path, c.limit);
    using Size = std::expected<std::size_t, WorkFileError>;
    const Size size = read ? Size(read->size()) : Size(std::unexpected(read.error()));
    EXPECT_EQ(size, c.size);
  }
  EXPECT_EQ(read_granted_file(docs("small.txt"), kReadLimitBytes), "small");
  EXPECT_EQ(work_file_error_text(read_granted_file(docs("over.bin"), kReadLimitBytes).error()),
            "Larger than the read limit");
}

TEST_F(NativeAccess, AFileThatGrowsPastTheLimitDuringTheReadIsOverTheLimit) {
  tree.write("home/Docs/growing.bin", std::string(kReadLimitBytes, 'g'));
  NativeAccessHooks growing;
  growing.after_first_chunk = [this] { std::ofstream(docs("growing.bin"), std::ios::binary | std::ios::app) << "more"; };
  const ScopedNativeAccessHooks hooks(std::move(growing));
  EXPECT_EQ(read_granted_file(docs("growing.bin"), kReadLimitBytes), std::unexpected(WorkFileError::OverReadLimit));
}

TEST_F(NativeAccess, DigestsKeepTextOnlyForCleanUtf8AndRefuseCredentialsAndSecondLinks) {
  const std::string key(kKeyHeader);
  tree.write("home/Docs/plain.txt", "héllo\n");
  tree.write("home/Docs/key.txt", key);
  tree.write("home/Docs/key-binary.txt", key + "\xff");
  tree.write("home/Docs/nul.txt", std::string("a\0b", 3));
  tree.write("home/Docs/linked.txt", "twice");
  ASSERT_EQ(::link(docs("linked.txt").c_str(), tree.at("home/Other/second.txt").c_str()), 0);
  struct Case {
    std::string name;
    std::expected<GrantedFileRead, WorkFileError> read;
  };
  using E = WorkFileError;
  const auto digest = [](std::string_view bytes, bool text) {
    return GrantedFileRead{core::work::sha256_hex(bytes), static_cast<std::uint32_t>(bytes.size()),
                           text ? std::optional<std::string>(bytes) : std::nullopt};
  };
  const Case cases[] = {
      {"plain.txt", digest("héllo\n", true)},
      {"key.txt", std::unexpected(E::CredentialContent)},
      {"key-binary.txt", digest(key + "\xff", false)},
      {"nul.txt", digest(std::string("a\0b", 3), false)},
      {"linked.txt", std::unexpected(E::PathNotAvailable)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(digest_granted_file(docs(c.name), kReadLimitBytes), c.read);
  }
  EXPECT_EQ(work_file_error_text(E::CredentialContent), "Recognizable credential content is not available to Work");
}

TEST_F(NativeAccess, EnumerationStopsAfterTwoThousandEntriesAndLeavesOutLinksProtectedNamesAndHardLinks) {
  const auto fill = [](const std::string& folder, int count) {
    fs::create_directories(folder);
    for (int i = 0; i < count; ++i) std::ofstream(folder + "/f" + std::to_string(i));
  };
  fill(docs("full"), 2'000);
  fill(docs("over"), 2'001);
  const auto full = enumerate_granted_folder(docs("full"));
  ASSERT_TRUE(full);
  EXPECT_FALSE(full->truncated);
  EXPECT_EQ(full->entries.size(), 2'000U);
  const auto over = enumerate_granted_folder(docs("over"));
  ASSERT_TRUE(over);
  EXPECT_TRUE(over->truncated);
  EXPECT_EQ(over->entries.size(), 2'000U);

  tree.write("home/Docs/kept.txt", "k");
  tree.write("home/Docs/.env", "SECRET=1");
  tree.write("home/Docs/twice.txt", "t");
  ASSERT_EQ(::link(docs("twice.txt").c_str(), tree.at("home/Other/twice.txt").c_str()), 0);
  tree.link(docs("kept.txt"), "home/Docs/link.txt");
  tree.link(tree.at("outside"), "home/Docs/away");
  ASSERT_EQ(::mkfifo(docs("pipe").c_str(), 0600), 0);
  const auto listing = enumerate_granted_folder(docs());
  ASSERT_TRUE(listing);
  std::vector<std::string> names;
  for (const auto& entry : listing->entries) names.push_back(fs::path(entry.path).filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"full", "kept.txt", "over", "sub"}));
  EXPECT_EQ(enumerate_granted_folder(docs("kept.txt")), std::unexpected(WorkFileError::PathNotAvailable));
}

// Each swap happens after the path was resolved (or while the chain is held), where a check by path alone would
// follow it.
TEST_F(NativeAccess, SwapsBetweenResolutionAndUseAreRefused) {
  tree.write("home/Docs/sub/f.txt", "mine");
  tree.write("outside/f.txt", "theirs");
  tree.write("home/Docs/g.txt", "mine");
  tree.write("home/Docs/h.txt", "mine");
  using E = WorkFileError;

  // A parent folder swapped for a link to a folder outside.
  fs::rename(docs("sub"), tree.at("home/sub-moved"));
  tree.link(tree.at("outside"), "home/Docs/sub");
  EXPECT_EQ(read_granted_file(docs("sub/f.txt"), kReadLimitBytes), std::unexpected(E::PathNotAvailable));
  EXPECT_EQ(enumerate_granted_folder(docs("sub")), std::unexpected(E::PathNotAvailable));

  // A file swapped for a link.
  fs::remove(docs("g.txt"));
  tree.link(tree.at("outside/f.txt"), "home/Docs/g.txt");
  EXPECT_EQ(read_granted_file(docs("g.txt"), kReadLimitBytes), std::unexpected(E::PathNotAvailable));

  // An ancestor renamed, and another put in its place, while the parent's chain is held.
  {
    NativeAccessHooks renaming;
    renaming.after_parent_chain = [this] {
      fs::rename(tree.at("home/Docs"), tree.at("home/Docs-old"));
      fs::create_directories(tree.at("home/Docs"));
      tree.write("home/Docs/h.txt", "theirs");
    };
    const ScopedNativeAccessHooks hooks(std::move(renaming));
    EXPECT_EQ(read_granted_file(docs("h.txt"), kReadLimitBytes), std::unexpected(E::PathNotAvailable));
  }
  EXPECT_EQ(read_granted_file(docs("h.txt"), kReadLimitBytes), "theirs");
}

TEST_F(NativeAccess, FolderChainsRefuseLinksAndTooManyLevels) {
  tree.link(docs(), "home/docs-link");
  EXPECT_TRUE(open_path_by_components(docs("sub"), false));
  EXPECT_EQ(open_path_by_components(tree.at("home/docs-link/sub"), false).error(), WorkFileError::PathNotAvailable);
  EXPECT_FALSE(open_path_by_components("relative/path", false));
  std::string deep = docs();
  while (platform::absolute_path_components(deep)->size() < kMaxPathLevels) deep += "/d";
  EXPECT_EQ(open_path_by_components(deep, false).error(), WorkFileError::PathNotAvailable);
  EXPECT_TRUE(is_reachable_work_path(docs("sub")));
  EXPECT_FALSE(is_reachable_work_path(tree.at("home/docs-link")));
  EXPECT_FALSE(is_reachable_work_path(tree.at("home/.ssh")));
  tree.write("home/Docs/Cargo.toml", "[package]");
  tree.link(docs("Cargo.toml"), "home/Docs/linked.toml");
  EXPECT_TRUE(is_reachable_work_file(docs("Cargo.toml")));
  EXPECT_FALSE(is_reachable_work_file(docs("linked.toml")));
  EXPECT_FALSE(is_reachable_work_file(docs("sub")));
}

TEST_F(NativeAccess, ReplacementMovesOnlyOverTheFileThatWasReadAndLeavesNothingBehind) {
  using E = WorkFileError;
  const auto sha = [](std::string_view bytes) { return core::work::sha256_hex(bytes); };
  struct Case {
    std::string label;
    std::optional<std::string> existing;  // the target's bytes before, none: absent
    std::optional<std::string> expected;  // the digest the caller read
    std::function<void()> before_move;
    bool unnamed_pin_refused;
    std::expected<void, WorkFileError> result;
    std::optional<std::string> after;
  };
  const auto appear = [this] { tree.write("home/Docs/target.txt", "another"); };
  const Case cases[] = {
      {"new file", std::nullopt, std::nullopt, {}, false, {}, "new"},
      {"new file, named pin", std::nullopt, std::nullopt, {}, true, {}, "new"},
      {"replacement", "old", sha("old"), {}, false, {}, "new"},
      {"created before the move", std::nullopt, std::nullopt, appear, false, std::unexpected(E::ChangedSinceRead),
       "another"},
      {"changed content", "old", sha("older"), {}, false, std::unexpected(E::ChangedSinceRead), "old"},
      {"expected but gone", std::nullopt, sha("old"), {}, false, std::unexpected(E::ChangedSinceRead), std::nullopt},
      {"there but not expected", "old", std::nullopt, {}, true, std::unexpected(E::ChangedSinceRead), "old"},
      {"target holds a key", std::string(kKeyHeader), sha(kKeyHeader), {}, false,
       std::unexpected(E::CredentialContent), std::string(kKeyHeader)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove(docs("target.txt"));
    if (c.existing) tree.write("home/Docs/target.txt", *c.existing);
    NativeAccessHooks racing;
    racing.before_move = c.before_move;
    racing.refuse_unnamed_pin = c.unnamed_pin_refused;
    const ScopedNativeAccessHooks hooks(std::move(racing));
    EXPECT_EQ(replace_granted_file(docs("target.txt"), "new", c.expected), c.result);
    if (c.after) {
      EXPECT_EQ(tree.read("home/Docs/target.txt"), *c.after);
    } else {
      EXPECT_FALSE(fs::exists(docs("target.txt")));
    }
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
  EXPECT_EQ(replace_granted_file(docs(".env"), "x", std::nullopt), std::unexpected(E::PathNotAvailable));
  EXPECT_EQ(replace_granted_file(tree.at("home/Docs/gone/x.txt"), "x", std::nullopt),
            std::unexpected(E::PathNotAvailable));
}

TEST_F(NativeAccess, ReplacementKeepsTheTargetsModeBits) {
  for (const mode_t mode : {mode_t{0444}, mode_t{0755}}) {
    SCOPED_TRACE(mode);
    tree.write("home/Docs/mode.txt", "old");
    ASSERT_EQ(::chmod(docs("mode.txt").c_str(), mode), 0);
    ASSERT_TRUE(replace_granted_file(docs("mode.txt"), "new", core::work::sha256_hex("old")));
    struct stat st {};
    ASSERT_EQ(::stat(docs("mode.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
    EXPECT_EQ(tree.read("home/Docs/mode.txt"), "new");
    fs::remove(docs("mode.txt"));
  }
}

TEST_F(NativeAccess, AWriteThroughMoveKeepsAnExistingDestinationUnlessItReplaces) {
  tree.write("home/Docs/from.txt", "from");
  tree.write("home/Docs/to.txt", "to");
  EXPECT_EQ(move_file_write_through(docs("from.txt"), docs("to.txt"), false),
            std::unexpected(WorkFileError::DestinationExists));
  EXPECT_EQ(tree.read("home/Docs/to.txt"), "to");
  EXPECT_TRUE(move_file_write_through(docs("from.txt"), tree.at("home/Other/moved.txt"), false));
  EXPECT_EQ(tree.read("home/Other/moved.txt"), "from");
  EXPECT_TRUE(move_file_write_through(tree.at("home/Other/moved.txt"), docs("to.txt"), true));
  EXPECT_EQ(tree.read("home/Docs/to.txt"), "from");
  EXPECT_FALSE(fs::exists(tree.at("home/Other/moved.txt")));
}

TEST_F(NativeAccess, AFolderHeldForAWriteCarriesAPinThatGoesWithTheChain) {
  for (const bool named : {false, true}) {
    SCOPED_TRACE(named);
    NativeAccessHooks pins;
    pins.refuse_unnamed_pin = named;
    const ScopedNativeAccessHooks hooks(std::move(pins));
    {
      auto chain = open_folder_for_write(docs());
      ASSERT_TRUE(chain);
      const auto pin = platform::descriptor_final_path(chain->back());
      ASSERT_TRUE(pin);
      EXPECT_TRUE(pin->starts_with(docs() + "/"));
      EXPECT_EQ(leftovers().size(), named ? 1U : 0U);
      if (named) EXPECT_TRUE(leftovers().front().starts_with(kPinPrefix));
    }
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace nomvel::app::work_files
