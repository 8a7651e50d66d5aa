/*
 * Exercises the functions that read, create, replace, move, remove and stat note files, on a real
 * temporary folder. Refusals are checked by message and kind, and then the disk is looked at again
 * to see that nothing moved or changed. Where a failure cannot be produced with plain files, a
 * substitute file system is passed in through NotesFolder: one fails a chosen rename, the other
 * lets a rival file appear just before it.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "notes_fixture.hpp"

namespace nomvel::notes {
namespace {

namespace fs = std::filesystem;
using platform::FsErrorKind;

using NoteFilesTest = NotesFolderTest;

std::string error_text(const FileError& error) { return error.message; }

TEST_F(NoteFilesTest, RefusalsBeforeTheDisk) {
  put("plain.md", "x");
  fs::create_directory(at("folder.md"));
  fs::create_directory(scratch_ / "elsewhere");
  // The link named "inbox" leads out of the notes folder, so a path that looks ordinary, such as
  // "inbox/x.md", would end up elsewhere if it were followed.
  fs::create_directory_symlink(scratch_ / "elsewhere", at("inbox"));
  put("../elsewhere/outside.md", "secret");
  ::mkfifo(at("pipe.md").c_str(), 0600);
  fs::create_symlink(at("plain.md"), at("link.md"));

  struct RefusalCase {
    const char* name;
    std::function<std::expected<void, FileError>()> run;
    std::string_view failure;
  };
  // Drops the value of a successful result so that calls with different return types fit the one
  // signature in the table.
  const auto ok = [](auto result) -> std::expected<void, FileError> {
    if (!result) return std::unexpected(result.error());
    return {};
  };
  const NotesFolder f = folder();
  // Two kinds of refusal are told apart: a path that is wrong by its spelling, and one that is
  // well formed but meets a link, a folder or a pipe on disk. Opening a pipe that has no writer
  // would normally block, so that case would hang rather than fail if it were opened like a plain
  // file.
  const RefusalCase cases[] = {
      {"resolve x.txt", [&] { return ok(resolve_note_path(f, "x.txt")); }, kNotePathOutsideFolder},
      {"resolve through a link", [&] { return ok(resolve_note_path(f, "inbox/x.md")); }, kNotRegularNoteFile},
      {"read through a linked folder", [&] { return ok(read_note_file(f, "inbox/x.md")); }, kNotRegularNoteFile},
      {"read dot-dot", [&] { return ok(read_note_file(f, "../elsewhere/outside.md")); }, kNotePathOutsideFolder},
      {"read a folder", [&] { return ok(read_note_file(f, "folder.md")); }, kNotRegularNoteFile},
      {"read a fifo", [&] { return ok(read_note_file(f, "pipe.md")); }, kNotRegularNoteFile},
      {"remove a folder", [&] { return remove_note_file(f, "folder.md"); }, kNotRegularNoteFile},
      {"remove a link", [&] { return remove_note_file(f, "link.md"); }, kNotRegularNoteFile},
      {"stat a link", [&] { return ok(stat_note_file(f, "link.md")); }, kNotRegularNoteFile},
      {"replace a link", [&] { return ok(replace_note_file(f, "link.md", "y")); }, kNotRegularNoteFile},
      {"move a link", [&] { return ok(move_note_file(f, "link.md", "other.md")); }, kNotRegularNoteFile},
      {"move out", [&] { return ok(move_note_file(f, "plain.md", "../elsewhere/x.md")); }, kNotePathOutsideFolder},
      {"create in a dot folder", [&] { return ok(create_note_file(f, ".git/x.md", "y")); }, kNotePathOutsideFolder},
      {"create through a link", [&] { return ok(create_note_file(f, "inbox/new.md", "y")); }, kNotRegularNoteFile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = c.run();
    ASSERT_FALSE(result);
    EXPECT_EQ(error_text(result.error()), c.failure);
    EXPECT_EQ(result.error().kind, FsErrorKind::invalid_input);
  }
  // The refused calls on "link.md" must have spared both the link and the file it points to.
  EXPECT_EQ(bytes_of("plain.md"), "x");
  EXPECT_TRUE(fs::is_symlink(at("link.md")));
  EXPECT_TRUE(fs::is_empty(scratch_ / "elsewhere") == false);
  EXPECT_FALSE(fs::exists(scratch_ / "elsewhere/new.md"));
}

TEST_F(NoteFilesTest, ReadFollowsALinkedFileAndStopsPastTheLimit) {
  put("big.md", std::string(2 * 1024 * 1024, 'z'));
  put("small.md", "hello");
  fs::create_symlink(at("small.md"), at("alias.md"));
  const auto big = read_note_file(folder(), "big.md");
  ASSERT_TRUE(big) << big.error().message;
  // The bytes stop at the read limit while the size is that of the whole file, 2 MiB, so a caller
  // can tell that the content was cut.
  EXPECT_EQ(big->bytes.size(), kNoteReadMaxBytes);
  EXPECT_EQ(big->stat.size, 2u * 1024 * 1024);
  // Reading accepts a link as the last part of the path, whereas stat, replace, move and remove
  // refuse it. A linked folder on the way is refused for reading too.
  const auto alias = read_note_file(folder(), "alias.md");
  ASSERT_TRUE(alias) << alias.error().message;
  EXPECT_EQ(alias->bytes, "hello");
  const auto missing = read_note_file(folder(), "none.md");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, FsErrorKind::not_found);
}

TEST_F(NoteFilesTest, CreateRefusesAnExistingNameAndKeepsTheTime) {
  put("a.md", "old");
  const auto again = create_note_file(folder(), "a.md", "new");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, FsErrorKind::already_exists);
  EXPECT_EQ(bytes_of("a.md"), "old");

  // The time is in milliseconds, and its odd 123 at the end shows that the fraction of a second
  // survives being set on the file and read back.
  const std::int64_t when = 1'700'000'000'123;
  // Neither "deep" nor "deep/er" exists yet: creating a note also creates the folders above it.
  const auto made = create_note_file(folder(), "deep/er/b.md", "body", when);
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(bytes_of("deep/er/b.md"), "body");
  EXPECT_EQ(made->modified, when);
  EXPECT_EQ(made->size, 4u);
  struct stat st {};
  ASSERT_EQ(::stat(at("deep/er/b.md").c_str(), &st), 0);
  // The identity is the pair of device and inode numbers, in that order, compared here with a
  // separate stat of the finished file.
  EXPECT_EQ(made->identity, (std::pair<std::uint64_t, std::uint64_t>{st.st_dev, st.st_ino}));
}

TEST_F(NoteFilesTest, ReplaceKeepsTheModeAndNeverLeavesATemporary) {
  put("work/Plan.md", "before");
  ::chmod(at("work/Plan.md").c_str(), 0640);
  const auto replaced = replace_note_file(folder(), "work/Plan.md", "after");
  ASSERT_TRUE(replaced) << replaced.error().message;
  EXPECT_EQ(bytes_of("work/Plan.md"), "after");
  struct stat st {};
  ASSERT_EQ(::stat(at("work/Plan.md").c_str(), &st), 0);
  // The new content arrives as another file renamed over the old one, which would otherwise have
  // its own mode. The mask removes the file type and leaves the permission bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(names_in("work"), std::vector<std::string>{"Plan.md"});

  // A rename that fails: the temporary is removed and the note keeps its bytes.
  platform::FaultInjectingFileSystem faulty;
  // The fault is tied to the rename's target, so the temporary is written normally and the failure
  // comes at the last step, when there is something to clean up.
  faulty.fail(platform::FsOperation::rename_file, at("work/Plan.md"),
              platform::FsError::make(FsErrorKind::storage_full, "disk full"));
  const auto failed = replace_note_file(NotesFolder{root(), &faulty}, "work/Plan.md", "lost");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "disk full");
  EXPECT_EQ(bytes_of("work/Plan.md"), "after");
  EXPECT_EQ(names_in("work"), std::vector<std::string>{"Plan.md"});
}

TEST_F(NoteFilesTest, ReplaceWithEveryTemporaryNameTaken) {
  put("Plan.md", "kept");
  for (int n = 0; n < kNoteTemporaryAttempts; ++n) {
    // These names have to match the ones replace_note_file builds from the stem, the process id
    // and a counter. If the pattern there changes, the call finds a free name and this test fails.
    // With every number below kNoteTemporaryAttempts occupied, the call gives up and leaves the
    // note alone.
    put("." + std::string("Plan.") + std::to_string(::getpid()) + "." + std::to_string(n) + ".nomvel-save", "");
  }
  const auto result = replace_note_file(folder(), "Plan.md", "new");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, kNoTemporaryName);
  EXPECT_EQ(result.error().kind, FsErrorKind::already_exists);
  EXPECT_EQ(bytes_of("Plan.md"), "kept");
}

TEST_F(NoteFilesTest, ReplaceOfALongStemFitsTheTemporaryName) {
  // 84 three-byte letters: a 252-byte stem, whose temporary name must be cut to fit 255 bytes.
  std::string stem;
  // With ".md" the note's own name is exactly 255 bytes, so it fits, but nothing is left for what
  // the temporary name adds. A cut at an arbitrary byte could also split one of the three-byte
  // letters.
  for (int i = 0; i < 84; ++i) stem += "\u20AC";
  put(stem + ".md", "x");
  const auto result = replace_note_file(folder(), stem + ".md", "y");
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(bytes_of(stem + ".md"), "y");
}

TEST_F(NoteFilesTest, MoveOntoAnotherNoteIsNameTaken) {
  put("a.md", "A");
  put("b.md", "B");
  const auto taken = move_note_file(folder(), "a.md", "b.md");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message, kNoteNameTaken);
  EXPECT_EQ(bytes_of("a.md"), "A");
  EXPECT_EQ(bytes_of("b.md"), "B");

  // The target's folder does not exist yet, and the move creates it.
  const auto moved = move_note_file(folder(), "a.md", "sub/c.md");
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_EQ(bytes_of("sub/c.md"), "A");
  EXPECT_FALSE(fs::exists(at("a.md")));

  // On a file system that ignores case, "B.md" already exists as the very same file, so a check
  // for existence alone would wrongly call the name taken.
  const auto recased = move_note_file(folder(), "b.md", "B.md");
  ASSERT_TRUE(recased) << recased.error().message;
  EXPECT_EQ(bytes_of("B.md"), "B");

  // Moving a note onto its own path succeeds and leaves it in place.
  const auto same = move_note_file(folder(), "B.md", "B.md");
  ASSERT_TRUE(same) << same.error().message;
  EXPECT_EQ(bytes_of("B.md"), "B");
}

// Another program creates the target between the move's check and its rename.
class CreatesBeforeRename final : public platform::FileSystem {
 public:
  using Result = std::expected<void, platform::FsError>;
  // The overrides hand their work to the real file system, so the move meets ordinary conditions
  // up to its final rename.
  platform::FileSystem& real = platform::real_file_system();
  std::expected<platform::FileStatus, platform::FsError> status_no_follow(const std::string& p) override {
    return real.status_no_follow(p);
  }
  std::expected<std::string, platform::FsError> directory_final_path(const std::string& p) override {
    return real.directory_final_path(p);
  }
  Result create_directories(const std::string& p) override { return real.create_directories(p); }
  Result create_directory(const std::string& p) override { return real.create_directory(p); }
  std::expected<std::vector<std::string>, platform::FsError> list_directory(const std::string& p,
                                                                            std::size_t limit) override {
    return real.list_directory(p, limit);
  }
  std::expected<platform::File, platform::FsError> open(const std::string& p, platform::OpenMode mode) override {
    return real.open(p, mode);
  }
  std::expected<platform::File, platform::FsError> open_locked(const std::string& p) override {
    return real.open_locked(p);
  }
  Result remove_file(const std::string& p) override { return real.remove_file(p); }
  // Passed on without a rival file. A move that went through this rename would replace its target,
  // and the test below would then fail.
  Result rename_file(const std::string& from, const std::string& to) override { return real.rename_file(from, to); }
  Result remove_tree(const std::string& p) override { return real.remove_tree(p); }
  Result rename_file_no_replace(const std::string& from, const std::string& to) override {
    // The stream is a temporary that closes at the end of the statement, so the rival's bytes are
    // on disk before the real rename starts.
    std::ofstream(to, std::ios::binary) << "theirs";
    return real.rename_file_no_replace(from, to);
  }
};

TEST_F(NoteFilesTest, MoveNeverOverwritesAFileCreatedMeanwhile) {
  put("mine.md", "mine");
  CreatesBeforeRename racing;
  const auto moved = move_note_file(NotesFolder{root(), &racing}, "mine.md", "target.md");
  ASSERT_FALSE(moved);
  // The clash is found by the rename itself here, yet it is reported with the same message as one
  // found by looking beforehand. Both files keep their bytes.
  EXPECT_EQ(moved.error().message, kNoteNameTaken);
  EXPECT_EQ(bytes_of("mine.md"), "mine");
  EXPECT_EQ(bytes_of("target.md"), "theirs");
}

TEST_F(NoteFilesTest, StatTimes) {
  put("t.md", "x");
  // One day before 1970. The negative time is reported as 0, so callers do not get a time below
  // zero.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {-86400, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, at("t.md").c_str(), times, 0), 0);
  const auto before_epoch = stat_note_file(folder(), "t.md");
  ASSERT_TRUE(before_epoch);
  EXPECT_EQ(before_epoch->modified, 0);
  const struct timespec later[2] = {{0, UTIME_OMIT}, {1'000, 999'999'999}};
  ASSERT_EQ(::utimensat(AT_FDCWD, at("t.md").c_str(), later, 0), 0);
  const auto after = stat_note_file(folder(), "t.md");
  ASSERT_TRUE(after);
  // Rounded down, not to the nearest: 1,000 seconds make 1,000,000 milliseconds, and 999,999,999
  // nanoseconds add 999 and not 1,000.
  EXPECT_EQ(after->modified, 1'000'999);
  EXPECT_GT(after->created, 0);
}

}  // namespace
}  // namespace nomvel::notes
