/*
 * Checks how a scan brings the index into line with a folder that other programs have changed.
 * Each case changes files directly on disk, calls scan, and looks at the reported change set and
 * at the rows. The main concern is identity: a note that was renamed, edited or trashed must keep
 * its identifier, while unrelated content must not inherit one. The remaining cases cover what a
 * scan leaves out, what it does not mistake for a deletion, and where its limits lie.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "nomvel/notes/note_scan.hpp"
#include "notes_fixture.hpp"

namespace nomvel::notes {
namespace {

namespace fs = std::filesystem;

class NoteScanTest : public NotesIndexTest {
 protected:
  // A failed scan is recorded as a test failure and yields an empty change set, so the caller can
  // go on. The time passed in is what newly trashed notes are stamped with.
  NoteChangeSet scan(std::int64_t now = 1'000) {
    auto changes = scan_notes_folder({connection_, folder_}, now);
    EXPECT_TRUE(changes) << changes.error();
    return changes ? *changes : NoteChangeSet{};
  }
  std::optional<NoteRow> row_at(std::string_view path) {
    for (NoteRow& row : rows()) {
      if (row.path == path) return row;
    }
    return std::nullopt;
  }
  // The path must already have a row, as the lookup is dereferenced unchecked. The pin exists only
  // in the index, so finding it after a scan proves that the row was kept and not built anew.
  NoteRow pinned_row_at(std::string_view path) {
    NoteRow row = *row_at(path);
    row.pinned = true;
    EXPECT_TRUE(update_note_location(connection_, row));
    return row;
  }

  NotesFolder folder_ = folder();
};

TEST_F(NoteScanTest, OutsideRenamesEditsTrashAndDeletes) {
  put("a.md", "# Alpha\nfirst");
  put("note.md", "# Casing\nsecond");
  put("edit.md", "# Before\nthird");
  put("trash-me.md", "# Bin\nfourth");
  put("gone.md", "# Gone\nfifth");
  const NoteChangeSet first = scan();
  EXPECT_TRUE(first.reset);
  EXPECT_EQ(first.notes.size(), 5u);
  const NoteRow a = pinned_row_at("a.md");
  const NoteRow casing = *row_at("note.md");
  const NoteRow edit = *row_at("edit.md");
  const NoteRow bin = *row_at("trash-me.md");
  const NoteRow gone = *row_at("gone.md");
  // An unchanged folder must report nothing; only then can each step below expect its own note as
  // the sole change.
  EXPECT_TRUE(scan().empty());

  // The id is the one note the scan must report. A null check means that the row must be gone.
  struct Step {
    const char* name;
    std::function<void()> change;
    std::string id;
    bool reset;
    std::function<void(const NoteRow&)> check;
  };
  // The steps run in this order on one folder, with a scan after each. Moving a note to another
  // name, trashing it and deleting it ask for a reset; a change of case only and an edit in place
  // do not.
  const Step steps[] = {
      {"a.md to b.md", [&] { fs::rename(at("a.md"), at("b.md")); }, a.id, true,
       [&](const NoteRow& row) {
         EXPECT_EQ(row.path, "b.md");
         EXPECT_TRUE(row.pinned);
         EXPECT_EQ(row.created, a.created);
       }},
      {"note.md to Note.md",
       [&] {
         fs::rename(at("note.md"), at("Note.md"));
         // Other bytes of the same length and time: a scan that read the file would see them.
         std::ofstream(at("Note.md"), std::ios::trunc) << "# CASING\nSECOND";
         // The recorded time is in milliseconds: 1,234 becomes 1 second and 234,000,000
         // nanoseconds. UTIME_OMIT leaves the access time alone.
         const struct timespec times[2] = {{0, UTIME_OMIT},
                                           {casing.modified / 1000, (casing.modified % 1000) * 1'000'000}};
         ::utimensat(AT_FDCWD, at("Note.md").c_str(), times, 0);
       },
       casing.id, false,
       [&](const NoteRow& row) {
         EXPECT_EQ(row.path, "Note.md");
         EXPECT_EQ(row.title, "Casing");
         EXPECT_EQ(row.revision, casing.revision);
       }},
      {"outside edit",
       [&] {
         std::ofstream(at("edit.md"), std::ios::trunc) << "# After\nchanged text";
         // Five seconds past the recorded time, so the edit shows in the file's time however
         // coarse the clock is.
         const struct timespec times[2] = {{0, UTIME_OMIT}, {edit.modified / 1000 + 5, 0}};
         ::utimensat(AT_FDCWD, at("edit.md").c_str(), times, 0);
       },
       edit.id, false,
       [&](const NoteRow& row) {
         EXPECT_EQ(row.title, "After");
         EXPECT_EQ(row.preview, "changed text");
         EXPECT_NE(row.revision, edit.revision);
       }},
      {"moved into the trash", [&] { fs::create_directory(at(".trash")), fs::rename(at("trash-me.md"), at(".trash/trash-me.md")); },
       bin.id, true,
       [&](const NoteRow& row) {
         EXPECT_EQ(row.path, ".trash/trash-me.md");
         EXPECT_EQ(row.origin, "trash-me.md");
         EXPECT_EQ(row.trashed_at, 5'000);
       }},
      {"deleted", [&] { fs::remove(at("gone.md")); }, gone.id, true, nullptr},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    const NoteChangeSet changes = scan(5'000);
    EXPECT_EQ(changes.notes, std::vector<std::string>{step.id});
    EXPECT_EQ(changes.reset, step.reset);
    auto row = note_by_id(connection_, step.id);
    ASSERT_TRUE(row);
    if (step.check) {
      ASSERT_TRUE(*row);
      step.check(**row);
    } else {
      EXPECT_FALSE(*row);
    }
  }
}

TEST_F(NoteScanTest, WhatIsNeverIndexed) {
  std::string deep;
  // Builds d0/ to d7/, eight folders, one more than a note path may have. The file put into d6
  // below shares the first seven and must still be found.
  for (int i = 0; i < 8; ++i) deep += "d" + std::to_string(i) + "/";
  put(deep + "x.md", "too deep");
  put("d0/d1/d2/d3/d4/d5/d6/ok.md", "deep enough");
  put(".git/x.md", "dot folder");
  put("sub/.hidden/x.md", "dot folder below");
  put("real.md", "real");
  // The link points to a proper note, so it is left out for being a link and not for what it leads
  // to. The pipe below tests the same for file types: a plain open for reading would wait there
  // for a writer.
  fs::create_symlink(at("real.md"), at("link.md"));
  put("notes.txt", "not a note");
  ::mkfifo(at("pipe.md").c_str(), 0600);
  scan();
  std::vector<std::string> paths;
  for (const NoteRow& row : rows()) paths.push_back(row.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"d0/d1/d2/d3/d4/d5/d6/ok.md", "real.md"}));
}

TEST_F(NoteScanTest, CopiesOfAVanishedNote) {
  put("orig.md", "same content");
  scan();
  const NoteRow orig = *row_at("orig.md");
  fs::remove(at("orig.md"));
  put("copy1.md", "same content");
  // Both copies match the vanished note's content, but an identifier can belong to one row only,
  // so the other copy needs a fresh one.
  put("copy2.md", "same content");
  const NoteChangeSet changes = scan();
  EXPECT_TRUE(changes.reset);
  const auto all = rows();
  // Comparing the two truth values with "not equal" holds when exactly one of them is true.
  ASSERT_EQ(all.size(), 2u);
  // Either copy may come first in the listing; exactly one takes the old identifier.
  EXPECT_NE(all[0].id == orig.id, all[1].id == orig.id);
}

TEST_F(NoteScanTest, ReusedInodeWithOtherContentIsANewNote) {
  put("a.md", "alpha");
  scan();
  const NoteRow a = *row_at("a.md");
  fs::remove(at("a.md"));
  // The file system may give this file the inode number just freed by a.md. The different content
  // must then outweigh the matching number.
  put("b.md", "beta, something else");
  scan();
  const NoteRow b = *row_at("b.md");
  EXPECT_NE(b.id, a.id);
  EXPECT_EQ(rows().size(), 1u);
}

TEST_F(NoteScanTest, NameTwinsOpenWithOneNoteAndOneWarning) {
  put("Todo.md", "one");
  put("todo.md", "two");
  testing::internal::CaptureStderr();
  const NoteChangeSet changes = scan();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(rows().size(), 1u);
  EXPECT_EQ(changes.notes.size(), 1u);
  // Which twin gets the row depends on the order of the directory listing, so the warning may name
  // either.
  const bool either = log.find("notes: note file operation failed failure=name taken path=todo.md\n") !=
                          std::string::npos ||
                      log.find("notes: note file operation failed failure=name taken path=Todo.md\n") != std::string::npos;
  EXPECT_TRUE(either) << log;
  // Searches again from just after the first hit: a second "failed" would mean a second warning.
  EXPECT_EQ(log.find("failed", log.find("failed") + 1), std::string::npos) << log;
}

TEST_F(NoteScanTest, RowsInAFolderThatCannotBeListedStay) {
  // Root lists every folder whatever its mode: only an ordinary user sees the folder refused.
  if (::geteuid() == 0) GTEST_SKIP() << "root lists any folder";
  put("locked/kept.md", "kept");
  put("top.md", "top");
  scan();
  const NoteRow kept = *row_at("locked/kept.md");
  ::chmod(at("locked").c_str(), 0);
  // The folder's mode is put back right after this scan, before anything is checked, so that a
  // failing check does not leave a folder that cannot be cleared away.
  const NoteChangeSet changes = scan();
  ::chmod(at("locked").c_str(), 0700);
  // A note that could not be looked for is not a deleted note: no change is reported and its row
  // stays as it was.
  EXPECT_TRUE(changes.empty());
  auto still = note_by_id(connection_, kept.id);
  ASSERT_TRUE(still && *still);
  EXPECT_EQ(**still, kept);
}

TEST_F(NoteScanTest, LimitsOfFilesAndNotes) {
  put("z/kept.md", "kept");
  scan();
  const NoteRow kept = *row_at("z/kept.md");
  // 20,001 files: the walk stops at 20,000 before it reaches "z", whose row is not seen and stays; the library
  // takes notes up to 10,000 and leaves the other files unindexed, and nothing fails.
  for (int i = 0; i < 20'001; ++i) put("n" + std::to_string(i) + ".md", std::to_string(i));
  scan();
  // The kept row counts towards the limit, so 9,999 of the new files were taken in beside it.
  EXPECT_EQ(count("SELECT count(*) FROM notes"), static_cast<std::int64_t>(kNotesMax));
  auto still = note_by_id(connection_, kept.id);
  ASSERT_TRUE(still && *still);
  EXPECT_EQ(**still, kept);
  // The index is full by now; a late file neither gets in nor pushes another note out.
  put("one-more.md", "late");
  scan();
  EXPECT_EQ(count("SELECT count(*) FROM notes"), static_cast<std::int64_t>(kNotesMax));
}

}  // namespace
}  // namespace nomvel::notes
