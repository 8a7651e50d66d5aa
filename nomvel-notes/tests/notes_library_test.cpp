#include <gtest/gtest.h>

#include <filesystem>

#include "nomvel/base/channel.hpp"
#include "nomvel/notes/note_calls.hpp"
#include "nomvel/notes/notes_library.hpp"
#include "nomvel/platform/clock.hpp"
#include "notes_fixture.hpp"

namespace nomvel::notes {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kLibraryProfile = "01J0000000000000000000000P";
constexpr std::int64_t kLibraryNow = 10'000'000'000'000;

class NotesLibraryTest : public ::testing::Test {
 protected:
  std::string notes_dir() const { return scratch_ / ("notes/" + std::string(kLibraryProfile)); }
  std::string notes_folder() const { return notes_dir() + "/Notes"; }
  std::expected<OpenedNotesLibrary, std::string> open(std::int64_t now = kLibraryNow) {
    return open_notes_library(scratch_.path(), kLibraryProfile, now, [this] {
      return channel_.sender.try_send(1).has_value();
    });
  }

  platform::ScratchDirectory scratch_;
  base::ChannelEnds<int> channel_ = base::make_channel<int>(4);
};

TEST_F(NotesLibraryTest, FirstOpeningMakesTheFoldersAndAnswers) {
  auto opened = open();
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_TRUE(fs::is_directory(notes_folder()));
  EXPECT_TRUE(fs::is_regular_file(notes_dir() + "/index.sqlite"));
  EXPECT_TRUE(opened->changes.empty());
  NoteChangeSet changes;
  auto listed = execute_note_call(opened->library->place(), core::notes::call::List{{"", false, std::nullopt, 10}},
                                  kLibraryNow, changes);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(std::get<core::notes::response::Page>(*listed).items.empty());
}

TEST_F(NotesLibraryTest, RefusedPlaces) {
  struct PlaceCase {
    const char* name;
    std::function<void()> make;
  };
  const PlaceCase cases[] = {
      {"a folder at the index", [&] { fs::create_directories(notes_dir() + "/index.sqlite"); }},
      {"a link at the index",
       [&] {
         fs::create_directories(notes_dir());
         fs::create_symlink(scratch_ / "elsewhere.sqlite", notes_dir() + "/index.sqlite");
       }},
      {"a link at the profile folder",
       [&] {
         fs::create_directories(scratch_ / "notes");
         fs::create_directories(scratch_ / "real");
         fs::create_directory_symlink(scratch_ / "real", notes_dir());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(scratch_ / "notes");
    fs::remove_all(scratch_ / "real");
    c.make();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(open());
    EXPECT_NE(testing::internal::GetCapturedStderr().find("notes: notes folder unavailable failure="),
              std::string::npos);
    EXPECT_FALSE(fs::exists(scratch_ / "elsewhere.sqlite"));
  }
}

TEST_F(NotesLibraryTest, AnUnknownIndexVersionTouchesNoNote) {
  fs::create_directories(notes_folder());
  std::ofstream(notes_folder() + "/kept.md") << "kept";
  {
    auto made = store::Connection::open(notes_dir() + "/index.sqlite");
    ASSERT_TRUE(made->execute_script("PRAGMA user_version=2;"));
  }
  testing::internal::CaptureStderr();
  EXPECT_FALSE(open());
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::vector<std::string>{"kept.md"}, [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(notes_folder())) names.push_back(e.path().filename().string());
    return names;
  }());
}

TEST_F(NotesLibraryTest, PurgeAfterThirtyDays) {
  {
    auto opened = open(0);
    ASSERT_TRUE(opened);
  }
  struct PurgeCase {
    const char* file;
    std::int64_t trashed_ago;
    bool file_present;
    bool stays;
  };
  const PurgeCase cases[] = {
      {"old.md", kTrashPurgeMillis, true, false},
      {"exact.md", kTrashPurgeMillis - 1, true, true},
      {"gone.md", kTrashPurgeMillis + 5, false, false},
      {"future.md", -1000, true, true},
  };
  {
    auto opened = open(0);
    NotesLibrary& library = *opened->library;
    fs::create_directories(notes_folder() + "/.trash");
    for (const auto& c : cases) std::ofstream(notes_folder() + "/.trash/" + c.file) << c.file;
    ASSERT_TRUE(scan_notes_folder(library.place(), 0));
    for (const auto& c : cases) {
      ASSERT_TRUE(library.connection.execute("UPDATE notes SET trashed_at=?1 WHERE path=?2",
                                             {kLibraryNow - c.trashed_ago, ".trash/" + std::string(c.file)}));
    }
  }
  for (const auto& c : cases) {
    if (!c.file_present) fs::remove(notes_folder() + "/.trash/" + c.file);
  }
  auto opened = open();
  ASSERT_TRUE(opened);
  auto rows = all_note_rows(opened->library->connection);
  ASSERT_TRUE(rows);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const bool row = std::ranges::any_of(*rows, [&](const NoteRow& r) { return r.path == ".trash/" + std::string(c.file); });
    EXPECT_EQ(row, c.stays);
    EXPECT_EQ(fs::exists(notes_folder() + "/.trash/" + c.file), c.stays);
  }
  EXPECT_TRUE(opened->changes.reset);
}

TEST_F(NotesLibraryTest, WatchedChangesReachTheIndexAfterTheDeadline) {
  auto opened = open();
  ASSERT_TRUE(opened);
  NotesLibrary& library = *opened->library;
  ASSERT_TRUE(library.watcher);
  std::ofstream(notes_folder() + "/outside.md") << "# Outside\nwritten elsewhere";
  ASSERT_TRUE(channel_.receiver.recv_until(platform::real_clock().now() + std::chrono::seconds(10)));
  library.signal_pending->store(false);
  platform::ManualClock clock;
  const auto millis = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
  };
  library.deadline.signalled(millis());
  clock.advance(std::chrono::milliseconds(kWatchSettleMillis));
  ASSERT_TRUE(library.deadline.take_due(millis()));
  const auto changes = process_watch_batch(library, kLibraryNow);
  ASSERT_TRUE(changes);
  EXPECT_EQ(changes->notes.size(), 1u);
  EXPECT_TRUE(changes->reset);
  EXPECT_FALSE(process_watch_batch(library, kLibraryNow));
}

}  // namespace
}  // namespace nomvel::notes
