/*
 * Runs the real file system implementation on scratch folders, mainly to pin down how it treats
 * symbolic links, mount points and names that are already held. Each test builds its own small
 * tree, plants links with symlink(), calls the operation and then looks at the disk again to see
 * what survived. The one test with a mount moves the process into a new mount namespace and leaves
 * it there, so its steps depend on their order. The last test puts a fault-injecting file system
 * in front of the same kind of calls.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/file_system.hpp"

namespace file_system_test {

using namespace nomvel::platform;

// Shared by the tests that need no injected faults; they stay apart because each works in its own
// scratch directory.
FileSystem& fs = real_file_system();

// The stream is a temporary, so the file is flushed and closed when the statement ends. The parent
// folder must exist already: a failed open is silent here.
void write_file(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
// Does not follow links, so a dangling link counts as existing. Any error reads as absent.
bool exists(const std::string& path) { return fs.status_no_follow(path).has_value(); }

TEST(RemoveTree, RemovesLinksAsLinksAndNeverWhatTheyName) {
  ScratchDirectory dir;
  ASSERT_TRUE(fs.create_directories(dir / "outside/inner"));
  write_file(dir / "outside/keep", "x");
  write_file(dir / "outside/inner/keep", "x");
  ASSERT_TRUE(fs.create_directories(dir / "tree/a/b"));
  write_file(dir / "tree/a/b/file", "x");
  // The tree gets links to a folder, to a file and to nothing, at different depths. Following the
  // first would empty "outside" and following the second would delete "outside/keep".
  ASSERT_EQ(symlink((dir / "outside").c_str(), (dir / "tree/a/to_dir").c_str()), 0);
  ASSERT_EQ(symlink((dir / "outside/keep").c_str(), (dir / "tree/to_file").c_str()), 0);
  ASSERT_EQ(symlink((dir / "missing").c_str(), (dir / "tree/a/b/dangling").c_str()), 0);

  ASSERT_TRUE(fs.remove_tree(dir / "tree"));
  EXPECT_FALSE(exists(dir / "tree"));
  EXPECT_TRUE(exists(dir / "outside/keep"));
  EXPECT_TRUE(exists(dir / "outside/inner/keep"));
}

TEST(RemoveTree, RefusesALinkInPlaceOfTheTree) {
  ScratchDirectory dir;
  ASSERT_TRUE(fs.create_directories(dir / "outside"));
  write_file(dir / "outside/keep", "x");
  ASSERT_EQ(symlink((dir / "outside").c_str(), (dir / "tree").c_str()), 0);
  EXPECT_FALSE(fs.remove_tree(dir / "tree"));
  // A trailing slash makes the kernel resolve a link in the last step, so this spelling needs its
  // own check.
  EXPECT_FALSE(fs.remove_tree(dir / "tree/"));
  EXPECT_TRUE(exists(dir / "outside/keep"));
  EXPECT_EQ(fs.remove_tree(dir / "missing").error().kind, FsErrorKind::not_found);

  // Nor is a link followed on the way to the tree.
  ASSERT_TRUE(fs.create_directories(dir / "outside/inner"));
  write_file(dir / "outside/inner/keep", "x");
  // "tree" still links to "outside", so this path ends in a real folder and only a check of the
  // earlier step can refuse it.
  EXPECT_FALSE(fs.remove_tree(dir / "tree/inner"));
  EXPECT_TRUE(exists(dir / "outside/inner/keep"));
}

// A bind mount shows a folder from outside the tree under a name inside it, on the same device; the removal must
// not reach through it. The mount needs a mount namespace of the test's own, which root (as in CI) may make.
TEST(RemoveTree, RefusesAMountPointInside) {
  if (unshare(CLONE_NEWNS) != 0) {
    GTEST_SKIP() << "a private mount namespace needs CAP_SYS_ADMIN: " << std::strerror(errno);
  }
  // A new mount namespace keeps the propagation settings of the old one. Making every mount
  // private first keeps the bind mount below from spreading to the host.
  ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
  ScratchDirectory dir;
  ASSERT_TRUE(fs.create_directories(dir / "outside"));
  write_file(dir / "outside/keep", "x");
  ASSERT_TRUE(fs.create_directories(dir / "tree/a/mnt"));
  ASSERT_EQ(mount((dir / "outside").c_str(), (dir / "tree/a/mnt").c_str(), nullptr, MS_BIND, nullptr), 0)
      << std::strerror(errno);
  // Both folders are on one device, so comparing device numbers would not tell them apart;
  // mount_root must.
  EXPECT_TRUE(fs.status_no_follow(dir / "tree/a/mnt")->mount_root);
  EXPECT_FALSE(fs.status_no_follow(dir / "tree/a")->mount_root);

  const auto removed = fs.remove_tree(dir / "tree");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message, "the tree holds a mount point");
  EXPECT_TRUE(exists(dir / "outside/keep"));
  // The root of a mount is refused as the tree itself too.
  EXPECT_EQ(fs.remove_tree(dir / "tree/a/mnt").error().message, "the tree holds a mount point");
  EXPECT_TRUE(exists(dir / "outside/keep"));
  // Detached before the scratch directory goes out of scope, so that "outside" is no longer
  // reachable through the tree by then.
  EXPECT_EQ(umount2((dir / "tree/a/mnt").c_str(), MNT_DETACH), 0);
}

TEST(Open, NeverGoesThroughALinkAndCreatesOnlyNew) {
  ScratchDirectory dir;
  write_file(dir / "file", "abc");
  ASSERT_EQ(symlink((dir / "file").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str()), 0);
  struct Case {
    const char* name;
    OpenMode mode;
    bool opens;
    FsErrorKind kind;  // when it fails
  };
  // The rows run in order in one folder, and "new" is created by its own row. Creating over a link
  // must fail even when the link dangles, where a plain create would make the file it names.
  const Case cases[] = {
      {"file", OpenMode::read, true, {}},
      {"link", OpenMode::read, false, FsErrorKind::os},  // ELOOP
      {"file", OpenMode::create_new, false, FsErrorKind::already_exists},
      {"link", OpenMode::create_new, false, FsErrorKind::already_exists},
      {"dangling", OpenMode::create_new, false, FsErrorKind::already_exists},
      {"new", OpenMode::create_new, true, {}},
      {"file", OpenMode::append_existing, true, {}},
      {"link", OpenMode::append_existing, false, FsErrorKind::os},
      {"absent", OpenMode::append_existing, false, FsErrorKind::not_found},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = fs.open(dir / c.name, c.mode);
    ASSERT_EQ(file.has_value(), c.opens);
    if (!c.opens) {
      EXPECT_EQ(file.error().kind, c.kind);
    }
  }
  // The refused opens must not have created anything either, at the end of a link or under the
  // absent name.
  EXPECT_FALSE(exists(dir / "nowhere"));
  EXPECT_FALSE(exists(dir / "absent"));
  // The explicit length keeps the NUL inside the string. Cut at the NUL the path would be "/tmp",
  // which exists, so it has to be refused before it reaches the system.
  EXPECT_EQ(fs.open(std::string("/tmp\0/x", 7), OpenMode::read).error().kind, FsErrorKind::invalid_input);
}

TEST(Open, AppendAndReadRoundTrip) {
  ScratchDirectory dir;
  {
    auto file = fs.open(dir / "f", OpenMode::create_new);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write_all("one\n"));
  }
  {
    auto file = fs.open(dir / "f", OpenMode::append_existing);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write_all("two\n"));
    ASSERT_TRUE(file->sync());
  }
  auto file = fs.open(dir / "f", OpenMode::read);
  ASSERT_TRUE(file);
  // Two writes of 4 bytes each: the second open added to the end and did not truncate.
  EXPECT_EQ(file->status()->size, 8u);
  // Reads continue where the last one stopped: 5 of the 8 bytes here, then the remaining 3,
  // although 100 are asked for.
  EXPECT_EQ(*file->read_up_to(5), "one\nt");
  EXPECT_EQ(*file->read_up_to(100), "wo\n");
}

TEST(OpenLocked, ExcludesASecondOpenEvenInTheSameProcess) {
  ScratchDirectory dir;
  const std::string lock = dir / "lock";
  auto first = fs.open_locked(lock);
  ASSERT_TRUE(first);
  // The lock has to belong to the open file and not to the process: a per-process record lock
  // would let this second open succeed.
  auto second = fs.open_locked(lock);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, FsErrorKind::would_block);
  EXPECT_EQ(second.error().os_code, EWOULDBLOCK);
  first->close();
  EXPECT_TRUE(fs.open_locked(lock));
}

TEST(OpenLocked, FollowsALinkOnlyToAnExistingFile) {
  ScratchDirectory dir;
  write_file(dir / "target", "");
  ASSERT_EQ(symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str()), 0);
  auto through = fs.open_locked(dir / "link");
  ASSERT_TRUE(through);
  // The link and its target must end in the same lock, so the one held in `through` blocks this
  // open.
  EXPECT_EQ(fs.open_locked(dir / "target").error().kind, FsErrorKind::would_block);
  // A missing file is created when it is named directly, as in the test above, but not at the end
  // of a link.
  EXPECT_EQ(fs.open_locked(dir / "dangling").error().kind, FsErrorKind::not_found);
  EXPECT_FALSE(exists(dir / "nowhere"));
}

TEST(DirectoryFinalPath, NamesTheDirectoryAsStoredAndRefusesLinks) {
  ScratchDirectory dir;
  ASSERT_TRUE(fs.create_directories(dir / "a/b"));
  ASSERT_EQ(symlink((dir / "a").c_str(), (dir / "link").c_str()), 0);
  EXPECT_EQ(*fs.directory_final_path(dir.path() + "//a/./b/"), dir / "a/b");
  // An earlier link in the path resolves; only the last step is refused.
  EXPECT_EQ(*fs.directory_final_path(dir / "link/b"), dir / "a/b");
  EXPECT_FALSE(fs.directory_final_path(dir / "link"));
}

TEST(Directories, ListWithinTheLimitAndCreateOneLevelOnlyOnce) {
  ScratchDirectory dir;
  ASSERT_TRUE(fs.create_directories(dir / "x/y/z"));
  // Repeating the call on an existing path succeeds, while create_directory reports the name as
  // held.
  ASSERT_TRUE(fs.create_directories(dir / "x/y/z"));
  EXPECT_EQ(fs.create_directory(dir / "x").error().kind, FsErrorKind::already_exists);
  for (const char* name : {"1", "2", "3"}) write_file(dir / "x/" + name, "");
  // The folder "y" and the three files make 4 entries. A limit below that shortens the list and is
  // not an error.
  EXPECT_EQ(fs.list_directory(dir / "x", 100)->size(), 4u);
  EXPECT_EQ(fs.list_directory(dir / "x", 2)->size(), 2u);
  ASSERT_EQ(symlink((dir / "x").c_str(), (dir / "link").c_str()), 0);
  EXPECT_FALSE(fs.list_directory(dir / "link", 100));
}

TEST(FaultInjection, FailsTheChosenCallsAndPassesTheRestOn) {
  ScratchDirectory dir;
  FaultInjectingFileSystem faulty;
  const auto error = FsError::make(FsErrorKind::other, "injected");
  // The final 1 limits the fault to one call: the first create of "a" fails, the second goes
  // through to the disk, and "b" is not affected.
  faulty.fail(FsOperation::create_directory, dir / "a", error, 1);
  EXPECT_EQ(faulty.create_directory(dir / "a").error(), error);
  EXPECT_TRUE(faulty.create_directory(dir / "a"));
  EXPECT_TRUE(faulty.create_directory(dir / "b"));
  // The failed call counts as well as the one passed on.
  EXPECT_EQ(faulty.calls(FsOperation::create_directory, dir / "a"), 2);
}

}  // namespace
