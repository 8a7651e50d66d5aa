#include "nomvel/app/work_commands/work_copy.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "nomvel/platform/fakes.hpp"

namespace work_copy_test {

using namespace nomvel::app::work_commands;
namespace platform = nomvel::platform;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kPemKey = "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXk=\n";

std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// The failure, or `Done` for a copy made.
RunnerFailure failure_of(const std::expected<ProtectedWorkCopy, RunnerFailure>& copy) {
  return copy ? RunnerFailure::Done : copy.error();
}

std::vector<std::string> copies_in(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename().string());
  return out;
}

// Copies go to a scratch folder of the test, so that whatever a failure leaves behind is seen.
struct WorkCopyRig {
  platform::ManualClock clock;
  RunDeadlineClock run{{60, 0}, clock};
  WorkCopyContinue go = work_copy_continue(run);
  platform::ScratchDirectory scratch;
  WorkCopyPlace place{scratch.path(), {}, std::nullopt};

  std::expected<ProtectedWorkCopy, RunnerFailure> prepare(WorkCopyFiles files, bool attributes = false) {
    return prepare_protected_work_copy(std::move(files), attributes, go, place);
  }
  bool nothing_left() const { return copies_in(scratch.path()).empty(); }
};

WorkCopyFiles numbered_files(std::size_t count, std::size_t bytes = 1) {
  WorkCopyFiles files;
  for (std::size_t i = 0; i < count; ++i) files.emplace("f" + std::to_string(i), std::string(bytes, 'x'));
  return files;
}

TEST(WorkCopyScreening, RefusesEachBadMapBeforeAnythingExists) {
  std::string deep;
  for (int i = 0; i < 33; ++i) deep += (i ? "/d" : "d");
  const std::string non_utf8_key = "\xFF" + std::string(kPemKey);
  struct Case {
    const char* name;
    WorkCopyFiles files;
    RunnerFailure expected;
  } cases[] = {
      {"2,001 files", numbered_files(2'001), RunnerFailure::OverLimit},
      {"empty path", {{"", "x"}}, RunnerFailure::CopyUnsafe},
      {"absolute", {{"/etc/passwd", "x"}}, RunnerFailure::CopyUnsafe},
      {"dot dot", {{"a/../b", "x"}}, RunnerFailure::CopyUnsafe},
      {"dot", {{"./a", "x"}}, RunnerFailure::CopyUnsafe},
      {"protected", {{"src/.env", "x"}}, RunnerFailure::CopyUnsafe},
      {"33 components", {{deep, "x"}}, RunnerFailure::CopyUnsafe},
      {"a file too large", {{"big", std::string(1'048'577, 'x')}}, RunnerFailure::OverLimit},
      {"all too large", numbered_files(33, 1'048'576), RunnerFailure::OverLimit},
      {"a key", {{"notes.txt", std::string(kPemKey)}}, RunnerFailure::CredentialWithheld},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkCopyRig rig;
    EXPECT_EQ(failure_of(rig.prepare(std::move(c.files))), c.expected);
    EXPECT_TRUE(rig.nothing_left());
  }
  WorkCopyRig rig;
  auto binary = rig.prepare({{"blob.bin", non_utf8_key}});
  ASSERT_TRUE(binary);
  EXPECT_EQ(read_whole(binary->work() + "/blob.bin"), non_utf8_key);
  auto full = rig.prepare(numbered_files(2'000));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->files().size(), 2'000u);
}

TEST(WorkCopyFolder, IsPrivateToTheUserHoldsItsFourFoldersAndIsRemovedWhole) {
  WorkCopyRig rig;
  auto copy = rig.prepare({{"src/deep/a.txt", "alpha"}, {"b.txt", "beta"}}, true);
  ASSERT_TRUE(copy);
  const std::string name = fs::path(copy->root()).filename().string();
  EXPECT_TRUE(name.starts_with(kWorkCopyPrefix));
  EXPECT_EQ(name.size(), kWorkCopyPrefix.size() + 6);
  struct stat info {};
  ASSERT_EQ(::lstat(copy->root().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(info.st_uid, ::geteuid());
  for (const auto& folder : {copy->work(), copy->home(), copy->tmp(), copy->empty()})
    EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(read_whole(copy->work() + "/src/deep/a.txt"), "alpha");
  const std::string attributes = read_whole(copy->work() + "/.git/info/attributes");
  EXPECT_EQ(attributes.size(), 110u);
  EXPECT_EQ(attributes, kWorkCopyAttributes);

  const std::string root = copy->root();
  EXPECT_EQ(close_work_copy(*copy), RunnerFailure::Done);
  EXPECT_FALSE(fs::exists(root));
  EXPECT_TRUE(copy->files().empty());

  // A copy nobody closed goes with its value.
  { auto dropped = rig.prepare({{"x", "y"}}); }
  EXPECT_TRUE(rig.nothing_left());
}

TEST(WorkCopyFolder, ARootOfAnotherOwnerOrAFailedRemovalIsReported) {
  WorkCopyRig foreign;
  foreign.place.expected_owner = ::geteuid() + 1;
  EXPECT_EQ(failure_of(foreign.prepare({{"a", "b"}})), RunnerFailure::NotPrepared);
  EXPECT_TRUE(foreign.nothing_left());

  // The removal fails once: a closing copy and a failing preparation both say the copy may still be there.
  WorkCopyRig stuck;
  int refusals = 1;
  stuck.place.remove_tree = [&refusals](const std::string& root) {
    if (refusals-- > 0) return false;
    return platform::real_file_system().remove_tree(root).has_value();
  };
  auto copy = stuck.prepare({{"a", "b"}});
  ASSERT_TRUE(copy);
  EXPECT_EQ(close_work_copy(*copy), RunnerFailure::CleanupUnconfirmed);
  fs::remove_all(stuck.scratch / copies_in(stuck.scratch.path()).at(0));
  refusals = 1;
  stuck.place.expected_owner = ::geteuid() + 1;
  EXPECT_EQ(failure_of(stuck.prepare({{"a", "b"}})), RunnerFailure::CleanupUnconfirmed);
}

TEST(WorkCopyAttributes, NoSpellingOfTheAttributesFileEntersACopyWithAttributes) {
  for (const char* path : {".GitAttributes", "a/.GITATTRIBUTES", ".gitattributes"}) {
    SCOPED_TRACE(path);
    WorkCopyRig rig;
    EXPECT_EQ(failure_of(rig.prepare({{path, "* text"}}, true)), RunnerFailure::CopyUnsafe);
    EXPECT_TRUE(rig.nothing_left());
    auto plain = rig.prepare({{path, "* text"}}, false);
    ASSERT_TRUE(plain);
    EXPECT_EQ(read_whole(plain->work() + "/" + path), "* text");
    EXPECT_FALSE(fs::exists(plain->work() + "/.git"));
  }
}

TEST(WorkCopyContinueCheck, AStopOrThePassedDeadlineEndsThePreparationAndRemovesTheCopy) {
  for (const bool stop : {true, false}) {
    SCOPED_TRACE(stop ? "stopped" : "deadline");
    WorkCopyRig rig;
    // Before the third file is written, the run is stopped or its time runs out.
    const WorkCopyContinue check = [&] {
      const auto copies = copies_in(rig.scratch.path());
      if (copies.size() == 1) {
        const std::string work = rig.scratch / (copies[0] + "/work");
        if (fs::exists(work) && std::distance(fs::directory_iterator(work), fs::directory_iterator()) == 2) {
          if (stop)
            rig.run.stop_flag()->set();
          else
            rig.clock.advance(61s);
        }
      }
      return rig.run.check();
    };
    const auto copy = prepare_protected_work_copy(numbered_files(5), false, check, rig.place);
    EXPECT_EQ(failure_of(copy), stop ? RunnerFailure::ProcessStopped : RunnerFailure::OverLimit);
    EXPECT_TRUE(rig.nothing_left());
  }
}

struct GrantedFolder {
  platform::ScratchDirectory person;
  std::string root = fs::canonical(person.path()).string() + "/project";
  nomvel::app::work_files::WorkFolderGrants grants;
  GrantedFolder() {
    fs::create_directories(root + "/src");
    std::ofstream(root + "/src/main.c") << "int main(void) { return 0; }\n";
    std::ofstream(root + "/README") << "readme\n";
    std::ofstream(root + "/big") << std::string(1'048'577, 'x');
    fs::create_directory_symlink(root, person / "link");
    grants = {{root}, {root}, {}};
  }
};

TEST(WorkCopyFromGrantedFolder, CopiesTheNamedFilesOfTheFolderAsGrantedOnly) {
  GrantedFolder granted;
  WorkCopyRig rig;
  const auto copy_of = [&](std::string_view folder, std::vector<std::string> paths) {
    return copy_granted_files_to_work_copy(granted.grants, folder, paths, rig.go, rig.place);
  };
  auto copy = copy_of(granted.root, {"src/main.c", "README"});
  ASSERT_TRUE(copy);
  EXPECT_EQ(read_whole(copy->work() + "/src/main.c"), "int main(void) { return 0; }\n");
  EXPECT_EQ(read_whole(copy->work() + "/.git/info/attributes"), kWorkCopyAttributes);
  auto none = copy_of(granted.root, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->files().empty());
  EXPECT_TRUE(fs::exists(none->work() + "/.git/info/attributes"));

  std::string deep;
  for (int i = 0; i < 33; ++i) deep += (i ? "/d" : "d");
  std::vector<std::string> too_many(2'001, "README");
  struct Case {
    const char* name;
    std::string folder;
    std::vector<std::string> paths;
    RunnerFailure expected;
  } cases[] = {
      {"another spelling", granted.person / "link", {"README"}, RunnerFailure::CopyUnsafe},
      {"not granted", granted.person.path(), {"README"}, RunnerFailure::CopyUnsafe},
      {"2,001 paths", granted.root, too_many, RunnerFailure::OverLimit},
      {"33 components", granted.root, {deep}, RunnerFailure::OverLimit},
      {"twice", granted.root, {"README", "README"}, RunnerFailure::CopyUnsafe},
      {"missing", granted.root, {"nothing.txt"}, RunnerFailure::CopyUnsafe},
      {"too large", granted.root, {"big"}, RunnerFailure::CopyUnsafe},
      {"out by dot dot", granted.root, {"../project/README"}, RunnerFailure::CopyUnsafe},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure_of(copy_of(c.folder, c.paths)), c.expected);
  }
  copy = std::unexpected(RunnerFailure::Done);
  none = std::unexpected(RunnerFailure::Done);
  EXPECT_TRUE(rig.nothing_left());
}

TEST(WorkCopySingleFile, ReplacesOrCreatesAFileOfTheCopyWithinItsBounds) {
  WorkCopyRig rig;
  auto copy = rig.prepare({{"a.txt", "old"}});
  ASSERT_TRUE(copy);
  EXPECT_EQ(write_work_copy_file(*copy, "a.txt", "new"), RunnerFailure::Done);
  EXPECT_EQ(read_whole(copy->work() + "/a.txt"), "new");
  EXPECT_EQ(write_work_copy_file(*copy, "made/on/the/way.txt", "deep"), RunnerFailure::Done);
  EXPECT_EQ(read_whole(copy->work() + "/made/on/the/way.txt"), "deep");
  // Too large is unsafe here, not over a limit: the copy exists already.
  EXPECT_EQ(write_work_copy_file(*copy, "big", std::string(1'048'577, 'x')), RunnerFailure::CopyUnsafe);
  EXPECT_EQ(write_work_copy_file(*copy, "/etc/hosts", "x"), RunnerFailure::CopyUnsafe);
  EXPECT_EQ(write_work_copy_file(*copy, "key.txt", kPemKey), RunnerFailure::CredentialWithheld);
  EXPECT_FALSE(fs::exists(copy->work() + "/key.txt"));
  // A link planted in the copy is replaced, never followed.
  platform::ScratchDirectory outside;
  fs::create_symlink(outside / "target", copy->work() + "/planted");
  EXPECT_EQ(write_work_copy_file(*copy, "planted", "x"), RunnerFailure::Done);
  EXPECT_FALSE(fs::exists(outside / "target"));
}

}  // namespace work_copy_test
