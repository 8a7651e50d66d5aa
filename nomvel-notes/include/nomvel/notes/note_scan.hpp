#pragma once
// Keeping the index true to the folder: the folder scan, which matches files to rows by path, then by identity or
// content, so that a note moved or renamed outside the browser keeps its identifier, pin and creation time; and the
// watch batch, which collects the watcher's paths and decides whether they call for a scan at all.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "nomvel/notes/note_files.hpp"
#include "nomvel/platform/folder_watch.hpp"
#include "nomvel/store/connection.hpp"

namespace nomvel::notes {

inline constexpr std::size_t kNoteScanMaxFiles = 20'000;
inline constexpr std::size_t kNoteScanMaxDepth = 7;
inline constexpr std::size_t kNotesMax = 10'000;
inline constexpr std::size_t kWatchBatchMaxPaths = 256;
inline constexpr std::int64_t kWatchSettleMillis = 250;

inline constexpr std::string_view kNoteFileOperationFailed = "note file operation failed";
inline constexpr std::string_view kNotesFolderScanFailed = "notes folder scan failed";
inline constexpr std::string_view kNotesWatcherUnavailable = "notes watcher unavailable";
inline constexpr std::string_view kNotesFolderNotWatched = "notes folder not watched";

// What changed in the index: the notes' identifiers, each once in the order first recorded; whether the listing
// itself may have changed; link keys that may now lead elsewhere.
struct NoteChangeSet {
  std::vector<std::string> notes;
  bool reset = false;
  std::vector<std::string> links;

  void note(std::string_view id);
  void link(std::string_view key);
  bool empty() const { return notes.empty() && !reset && links.empty(); }

 private:
  std::unordered_set<std::string> noted_;  // a scan records thousands
};

// One warning line of the library: "notes: <message> failure=<failure>", and " path=<path>" when it names a note
// file.
void warn_notes(std::string_view message, std::string_view failure, std::string_view path = {});

// The index and folder one scan works on.
struct NotesIndexPlace {
  store::Connection& connection;
  const NotesFolder& folder;
};

// Walks the folder and brings the index into step with it; `now` is the trash time of files found newly in the
// trash. Only the index changes, never a file. A failure of the notes folder's listing or of a write stops it.
std::expected<NoteChangeSet, std::string> scan_notes_folder(NotesIndexPlace place, std::int64_t now);

// The paths the watcher reported since the batch was last taken, shared between the watcher's thread and the
// service's.
class NoteWatchBatch {
 public:
  struct Taken {
    std::vector<std::string> paths;
    bool rescan = false;
  };
  void add(const platform::FolderWatchEvent& event);
  Taken take();

 private:
  std::mutex mutex_;
  std::vector<std::string> paths_;
  bool rescan_ = false;
};

// The watcher's side: collects the event, then signals the service once until the service takes the signal. A
// signal the service's channel refuses is dropped and the flag cleared, so that the next event signals again.
class NoteWatchHandler {
 public:
  // Tries to hand the service a "changed" message without blocking; false when refused.
  using TrySignal = std::function<bool()>;
  NoteWatchHandler(NoteWatchBatch& batch, std::atomic<bool>& signal_pending, TrySignal try_signal)
      : batch_(batch), signal_pending_(signal_pending), try_signal_(std::move(try_signal)) {}
  void operator()(const platform::FolderWatchEvent& event);

 private:
  NoteWatchBatch& batch_;
  std::atomic<bool>& signal_pending_;
  TrySignal try_signal_;
};

// The notes folder's watcher with the folders the scan reads: ".trash" at the top, no other dot-folder, seven
// levels down.
std::expected<std::unique_ptr<platform::FolderWatch>, platform::FsError> watch_notes_folder(
    const NotesFolder& folder, platform::FolderWatch::Handler handler);

// Whether the paths of a taken batch call for a scan: one the index cannot explain does; the library's own writes
// and its temporary files do not.
bool watch_batch_needs_scan(NotesIndexPlace place, const NoteWatchBatch::Taken& taken);

// The batch's deadline: armed 250 ms after the first signal of a batch and not moved by later ones.
class NoteWatchDeadline {
 public:
  void signalled(std::int64_t now_ms) {
    if (!due_at_) due_at_ = now_ms + kWatchSettleMillis;
  }
  // True once, when the deadline has passed; the deadline is then cleared.
  bool take_due(std::int64_t now_ms) {
    if (!due_at_ || now_ms < *due_at_) return false;
    due_at_.reset();
    return true;
  }
  std::optional<std::int64_t> due_at() const { return due_at_; }

 private:
  std::optional<std::int64_t> due_at_;
};

}  // namespace nomvel::notes
