/*
 * Follows file events from the folder watcher to the decision whether a scan is needed. The
 * handler adds paths to a batch and sends one signal; the receiver clears the pending flag, takes
 * the batch and asks watch_batch_needs_scan, which weighs the paths against the index and the
 * disk. Some cases run the real watcher and use marker files to know when its events have arrived,
 * while others feed batches or the handler by hand. The last one checks the delay between a signal
 * and the work it calls for.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>

#include "nomvel/base/channel.hpp"
#include "nomvel/notes/note_scan.hpp"
#include "nomvel/platform/clock.hpp"
#include "notes_fixture.hpp"

namespace nomvel::notes {
namespace {

namespace fs = std::filesystem;

// The real watcher on the notes folder, its handler sending to a plain channel as the service's would.
class NoteWatchTest : public NotesIndexTest {
 protected:
  // Both folders exist before the watcher starts, so making them is not itself an event in the
  // tests.
  NoteWatchTest() {
    fs::create_directories(at("sub"));
    fs::create_directories(at(".trash"));
  }

  void start() {
    // The callback reports whether the signal fitted into the channel, which the handler needs to
    // know to set or leave the pending flag.
    auto watch = watch_notes_folder(folder_, NoteWatchHandler(batch_, pending_, [this] {
                                      return channel_.sender.try_send(1).has_value();
                                    }));
    ASSERT_TRUE(watch) << watch.error().message;
    watch_ = std::move(*watch);
  }

  // Everything the watcher reported up to a marker made last: inotify keeps the order of one instance's events.
  NoteWatchBatch::Taken collect() {
    // The number makes each marker a new file, and the leading dot keeps it from calling for a
    // scan itself.
    const std::string marker = at(".marker" + std::to_string(markers_++));
    std::ofstream(marker) << "m";
    NoteWatchBatch::Taken all;
    const auto deadline = platform::real_clock().now() + std::chrono::seconds(10);
    while (platform::real_clock().now() < deadline) {
      if (!channel_.receiver.recv_until(deadline)) break;
      // Cleared before the batch is taken. In the other order, a path added between the two steps
      // would find the flag still set, send no signal and stay behind unnoticed.
      pending_.store(false);
      NoteWatchBatch::Taken taken = batch_.take();
      all.rescan = all.rescan || taken.rescan;
      all.paths.insert(all.paths.end(), taken.paths.begin(), taken.paths.end());
      // A batch that became a rescan has dropped its paths, the marker perhaps among them, so
      // waiting on for the marker could run into the deadline.
      if (taken.rescan || std::ranges::find(all.paths, marker) != all.paths.end()) return all;
    }
    ADD_FAILURE() << "the watcher never reported " << marker;
    return all;
  }

  bool needs_scan(const NoteWatchBatch::Taken& taken) { return watch_batch_needs_scan({connection_, folder_}, taken); }

  NotesFolder folder_ = folder();
  NoteWatchBatch batch_;
  std::atomic<bool> pending_{false};
  base::ChannelEnds<int> channel_ = base::make_channel<int>(4);
  // Declared after the batch, the flag and the channel, so it is destroyed before them; its
  // handler refers to all three.
  std::unique_ptr<platform::FolderWatch> watch_;
  int markers_ = 0;
};

TEST_F(NoteWatchTest, WhatCallsForAScan) {
  put("own.md", "# Own\nfirst");
  put("sub/inner.md", "inner");
  index_new("own.md", "01J0000000000000000000000A");
  index_new("sub/inner.md", "01J0000000000000000000000B");
  start();
  // Both files are indexed as they lie on disk, so nothing but the marker has happened and no scan
  // is due.
  ASSERT_FALSE(needs_scan(collect()));

  struct WatchCase {
    const char* name;
    std::function<void()> change;
    bool scan;
  };
  // The cases share one folder and build on each other: the new sub-folder of one receives the
  // file of the next.
  const WatchCase cases[] = {
      {"the library's own write",
       [&] {
         // The write is followed by a reindex before the events are looked at. File and row agree
         // by then, which is how the library's own change is told from an outside one.
         ASSERT_TRUE(replace_note_file(folder_, "own.md", "# Own\nsecond"));
         auto row = note_by_id(connection_, "01J0000000000000000000000A");
         auto read = read_note_file(folder_, "own.md");
         ASSERT_TRUE(index_note(connection_, **row, "own.md", *read, false, 0));
       },
       false},
      {"temporary files",
       [&] {
         put(".own.1.0.nomvel-save", "t");
         std::ofstream(at(".own.1.0.nomvel-save"), std::ios::app) << "more";
         fs::rename(at(".own.1.0.nomvel-save"), at("sub/.own.1.1.nomvel-save"));
         fs::remove(at("sub/.own.1.1.nomvel-save"));
       },
       false},
      {"dot-files", [&] { put(".hidden", "h"), put("sub/.hidden.md", "h"); }, false},
      {"an outside edit", [&] { std::ofstream(at("sub/inner.md"), std::ios::app) << " edited"; }, true},
      {"a new sub-folder", [&] { fs::create_directory(at("fresh")); }, true},
      {"a file in the new sub-folder", [&] { put("fresh/new.md", "n"); }, true},
      {"a file deleted", [&] { fs::remove(at("sub/inner.md")); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    const NoteWatchBatch::Taken taken = collect();
    EXPECT_EQ(needs_scan(taken), c.scan);
    if (std::string_view(c.name) == "a file in the new sub-folder") {
      // A request for a scan is not enough here. The path itself shows that the watcher had begun
      // to watch the new folder.
      EXPECT_NE(std::ranges::find(taken.paths, at("fresh/new.md")), taken.paths.end());
    }
  }
}

TEST_F(NoteWatchTest, PathsOfABatch) {
  put("known.md", "k");
  index_new("known.md", "01J0000000000000000000000A");
  // These batches are made by hand, so only the path, the index and the disk decide. A note path
  // is dropped when neither row nor file exists or when the two agree. Paths that could not be a
  // note's, such as "folder" or "notes.txt", call for a scan, as does anything outside the root;
  // "-other" starts with the root's text without lying under it.
  const std::pair<std::string, bool> cases[] = {
      {at("a/b/c/d/e/f/g/h/x.md"), false},  // nine folders deep: never a note
      {at("x.md"), false},                  // no row and no file
      {at("known.md"), false},
      {at(".trash"), true},
      {at(".trash/.x.md"), false},
      {at("a.md.nomvel-save"), false},
      {at("folder"), true},
      {at("notes.txt"), true},
      {root(), true},
      {root() + "-other/x.md", true},
      {"/elsewhere/x.md", true},
      {at("bad\xFF.md"), true},
  };
  for (const auto& [path, scan] : cases) {
    EXPECT_EQ(needs_scan(NoteWatchBatch::Taken{{path}, false}), scan) << path;
  }
  // The longer file no longer agrees with its row, so the path that was ignored above now counts.
  std::ofstream(at("known.md"), std::ios::app) << "changed";
  EXPECT_TRUE(needs_scan(NoteWatchBatch::Taken{{at("known.md")}, false}));
  EXPECT_TRUE(needs_scan(NoteWatchBatch::Taken{{}, true}));
}

TEST_F(NoteWatchTest, AFolderMovedWithinTheTreeStaysWatched) {
  fs::create_directories(at("a/inner"));
  start();
  // Uses up the events so far, so the rescan expected next comes from the move alone.
  collect();
  fs::rename(at("a/inner"), at("sub/inner"));
  EXPECT_TRUE(collect().rescan);
  put("sub/inner/late.md", "late");
  const NoteWatchBatch::Taken taken = collect();
  // The event must carry the folder's new place; a watch still tied to the old name would report
  // a/inner/late.md.
  EXPECT_NE(std::ranges::find(taken.paths, at("sub/inner/late.md")), taken.paths.end());
}

// More paths than a batch holds become one rescan with none of them, whatever order they come in; the next batch
// starts clean. The real watcher's report of a burst calls for a scan however the burst fell into batches (the
// service may take one while the watcher is still reading the kernel's events).
TEST_F(NoteWatchTest, ABurstIsOneRescan) {
  NoteWatchBatch burst;
  // The loop includes its upper bound and so adds one path more than a batch holds. The path added
  // after it must not start a new list in the overflowed batch.
  for (std::size_t i = 0; i <= kWatchBatchMaxPaths; ++i) {
    burst.add(platform::FolderWatchEvent{{at("burst" + std::to_string(i) + ".md")}, false});
  }
  burst.add(platform::FolderWatchEvent{{at("after.md")}, false});
  const NoteWatchBatch::Taken overflowed = burst.take();
  EXPECT_TRUE(overflowed.rescan);
  EXPECT_TRUE(overflowed.paths.empty());
  // Taking the batch cleared the rescan mark as well as the paths, so a single path is reported as
  // such again.
  burst.add(platform::FolderWatchEvent{{at("next.md")}, false});
  const NoteWatchBatch::Taken next = burst.take();
  EXPECT_FALSE(next.rescan);
  EXPECT_EQ(next.paths, std::vector<std::string>{at("next.md")});

  start();
  for (int i = 0; i < 300; ++i) put("burst" + std::to_string(i) + ".md", "b");
  EXPECT_TRUE(needs_scan(collect()));
}

TEST(NoteWatchHandler, ARefusedSignalIsSentAgainByTheNextEvent) {
  NoteWatchBatch batch;
  std::atomic<bool> pending{false};
  auto channel = base::make_channel<int>(1);
  ASSERT_TRUE(channel.sender.try_send(0));  // full
  int sent = 0;
  NoteWatchHandler handler(batch, pending, [&] {
    const bool ok = channel.sender.try_send(1).has_value();
    sent += ok ? 1 : 0;
    return ok;
  });
  // The full channel refuses the signal. The flag must stay false, or the next event would believe
  // that a signal was waiting and send none; the path itself is already in the batch.
  handler(platform::FolderWatchEvent{{"/n/a.md"}, false});
  EXPECT_FALSE(pending.load());
  ASSERT_TRUE(channel.receiver.try_recv());
  handler(platform::FolderWatchEvent{{"/n/b.md"}, false});
  EXPECT_TRUE(pending.load());
  EXPECT_EQ(sent, 1);
  // While one signal waits, further events only add their paths.
  handler(platform::FolderWatchEvent{{"/n/c.md"}, false});
  EXPECT_EQ(sent, 1);
  // Includes the path whose signal was refused, in the order of arrival.
  EXPECT_EQ(batch.take().paths, (std::vector<std::string>{"/n/a.md", "/n/b.md", "/n/c.md"}));
  // Past 256 paths the batch can only ask for a rescan.
  handler(platform::FolderWatchEvent{std::vector<std::string>(200, "/n/x.md"), false});
  // 200 + 57 = 257, one path over the limit. The event after it must not bring paths back.
  handler(platform::FolderWatchEvent{std::vector<std::string>(57, "/n/y.md"), false});
  handler(platform::FolderWatchEvent{{"/n/z.md"}, false});
  const NoteWatchBatch::Taken taken = batch.take();
  EXPECT_TRUE(taken.rescan);
  EXPECT_TRUE(taken.paths.empty());
}

TEST(NoteWatchDeadline, ArmedOnceBy250Milliseconds) {
  platform::ManualClock clock;
  const auto now = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
  };
  NoteWatchDeadline deadline;
  // The first signal fixes the due time at 250 ms from now. The checks fall at 200, 249 and 250
  // ms, and only the last is due.
  deadline.signalled(now());
  clock.advance(std::chrono::milliseconds(200));
  deadline.signalled(now());  // a later signal does not move it
  EXPECT_FALSE(deadline.take_due(now()));
  clock.advance(std::chrono::milliseconds(49));
  EXPECT_FALSE(deadline.take_due(now()));
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(deadline.take_due(now()));
  // Taking a due deadline disarms it, so it fires once and has no due time until the next signal.
  EXPECT_FALSE(deadline.take_due(now()));
  EXPECT_FALSE(deadline.due_at());
}

}  // namespace
}  // namespace nomvel::notes
