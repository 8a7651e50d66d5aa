#pragma once
// One profile's open notes library: its folder, its index connection and, when one could start, the watcher of its
// folder with the batch and flag the watcher shares. Opening makes the folders, brings the index to version 1,
// scans the folder into it, purges notes trashed more than 30 days ago and starts the watcher.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "nomvel/notes/note_scan.hpp"
#include "nomvel/platform/folder_watch.hpp"
#include "nomvel/store/connection.hpp"

namespace nomvel::notes {

class NotesHost;

inline constexpr std::string_view kNotesFolderUnavailable = "notes folder unavailable";
// More than 30 days: a note trashed exactly 30 days ago stays.
inline constexpr std::int64_t kTrashPurgeMillis = 2'592'000'001;

struct NotesLibrary {
  NotesLibrary(NotesFolder notes_folder, store::Connection index)
      : folder(std::move(notes_folder)), connection(std::move(index)) {}

  NotesFolder folder;
  store::Connection connection;
  std::unique_ptr<NoteWatchBatch> batch = std::make_unique<NoteWatchBatch>();
  std::unique_ptr<std::atomic<bool>> signal_pending = std::make_unique<std::atomic<bool>>(false);
  NoteWatchDeadline deadline;
  // Last, so that it stops before the batch and flag it writes to go.
  std::unique_ptr<platform::FolderWatch> watcher;

  NotesIndexPlace place() { return {connection, folder}; }
};

struct OpenedNotesLibrary {
  std::unique_ptr<NotesLibrary> library;
  NoteChangeSet changes;  // the first change event: the scan's, then the purge's
};

// Opens the library of `profile` under the application's data folder `root` ("notes/<profile>/Notes" and
// "notes/<profile>/index.sqlite"); `signal` is how the watcher tells the service that its batch has paths.
// A failure before the scan is logged as "notes folder unavailable". Before the scan, the notes the earlier
// storage still holds are brought over through `legacy_host` when there is one.
std::expected<OpenedNotesLibrary, std::string> open_notes_library(const std::string& root, std::string_view profile,
                                                                  std::int64_t now, NoteWatchHandler::TrySignal signal,
                                                                  NotesHost* legacy_host = nullptr);

// The service's step for a batch whose deadline has passed: the changes of the scan it called for, or nothing
// when the index explains every path (or the scan failed, which is logged).
std::optional<NoteChangeSet> process_watch_batch(NotesLibrary& library, std::int64_t now);

}  // namespace nomvel::notes
