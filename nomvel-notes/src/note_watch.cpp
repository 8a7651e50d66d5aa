/*
 * Gathers folder events and decides whether they call for a scan. The handler puts each event into
 * a batch guarded by a mutex and signals only when no signal is pending. The batch is then taken
 * whole, and its paths are compared with the index and the files, so changes the index already
 * reflects cause no scan.
 */
#include "nomvel/core/utf8.hpp"
#include "nomvel/notes/note_index.hpp"
#include "nomvel/notes/note_scan.hpp"

namespace nomvel::notes {

void NoteWatchBatch::add(const platform::FolderWatchEvent& event) {
  std::lock_guard lock(mutex_);
  // Past the limit single paths give way to one rescan, and later ones are ignored until the batch
  // is taken.
  if (event.needs_rescan || paths_.size() + event.paths.size() > kWatchBatchMaxPaths) {
    rescan_ = true;
    paths_.clear();
    return;
  }
  if (rescan_) return;
  paths_.insert(paths_.end(), event.paths.begin(), event.paths.end());
}

NoteWatchBatch::Taken NoteWatchBatch::take() {
  std::lock_guard lock(mutex_);
  Taken taken{std::move(paths_), rescan_};
  paths_.clear();
  rescan_ = false;
  return taken;
}

void NoteWatchHandler::operator()(const platform::FolderWatchEvent& event) {
  batch_.add(event);
  // The event is stored before the flag is raised, so whoever answers the signal finds it. If
  // signalling fails, the flag is lowered again and the next event retries.
  if (signal_pending_.exchange(true)) return;
  if (!try_signal_ || !try_signal_()) signal_pending_.store(false);
}

std::expected<std::unique_ptr<platform::FolderWatch>, platform::FsError> watch_notes_folder(
    const NotesFolder& folder, platform::FolderWatch::Handler handler) {
  platform::FolderWatchOptions options;
  options.max_depth = kNoteScanMaxDepth;
  options.watch_folder = [](std::string_view relative) {
    const std::size_t slash = relative.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? relative : relative.substr(slash + 1);
    return !name.starts_with('.') || relative == kNoteTrashFolder;
  };
  return platform::FolderWatch::start(folder.root, std::move(options), std::move(handler));
}

bool watch_batch_needs_scan(NotesIndexPlace place, const NoteWatchBatch::Taken& taken) {
  if (taken.rescan) return true;
  const std::string& root = place.folder.root;
  for (const std::string& absolute : taken.paths) {
    // The slash test keeps "/notes2/a.md" from passing as a path under "/notes". The root itself
    // or a path outside it calls for a scan.
    if (absolute.size() <= root.size() + 1 || !absolute.starts_with(root) || absolute[root.size()] != '/') return true;
    const std::string_view relative = std::string_view(absolute).substr(root.size() + 1);
    if (!core::utf8::is_valid(relative)) return true;
    const std::size_t slash = relative.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? relative : relative.substr(slash + 1);
    if (last.ends_with(kNoteTemporarySuffix)) continue;
    if (last.starts_with('.')) {
      if (relative == kNoteTrashFolder) return true;
      continue;
    }
    if (!is_valid_note_path(relative)) {
      if (relative.ends_with(".md")) continue;
      // A name without the note ending may be a folder that was moved with notes inside, which
      // only a scan can tell.
      return true;
    }
    auto row = note_by_path_key(place.connection, name_key(relative));
    if (!row) return true;
    auto stat = stat_note_file(place.folder, relative);
    // Neither row nor file means nothing is left to index, as after a file that came and went;
    // just one of the two calls for a scan.
    if (!*row && !stat) continue;
    if (!*row || !stat) return true;
    if (!note_facts_agree(**row, *stat)) return true;
  }
  return false;
}

}  // namespace nomvel::notes
