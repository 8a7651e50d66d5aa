/*
 * Opens a profile's notes folder with its SQLite index, and later rescans the folder when a batch
 * of watched changes calls for it. Opening goes in a fixed order: folders, index, legacy import,
 * scan, purge of old trash, then the watcher. The scan and the purge are merged into one change
 * set for the caller to announce. A failing folder, index or scan ends the opening with an error
 * string, while a failed purge adds no changes and a missing watcher is only logged.
 */
#include "nomvel/notes/notes_library.hpp"

#include "nomvel/notes/legacy_notes.hpp"
#include "nomvel/notes/note_index.hpp"

namespace nomvel::notes {

namespace {

std::unexpected<std::string> library_unavailable(std::string failure) {
  warn_notes(kNotesFolderUnavailable, failure);
  return std::unexpected(std::move(failure));
}

// Removes what stayed in the trash too long; a failure stops it and drops its changes.
NoteChangeSet purge_old_trash(NotesLibrary& library, std::int64_t now) {
  NoteChangeSet purged;
  auto rows = all_note_rows(library.connection);
  if (!rows) return purged;
  for (const NoteRow& row : *rows) {
    // A note without a trash time is live. A note trashed exactly kTrashPurgeMillis ago is purged,
    // and a trash time later than now gives a negative age, so that note stays.
    if (!row.trashed_at || now - *row.trashed_at < kTrashPurgeMillis) continue;
    auto removed = remove_note_file(library.folder, row.path);
    // A file that is already gone counts as removed, so its row still goes.
    if (!removed && removed.error().kind != platform::FsErrorKind::not_found) return {};
    if (!delete_note_rows(library.connection, row.id)) return {};
    purged.note(row.id);
    purged.reset = true;
  }
  return purged;
}

}  // namespace

std::expected<OpenedNotesLibrary, std::string> open_notes_library(const std::string& root, std::string_view profile,
                                                                  std::int64_t now, NoteWatchHandler::TrySignal signal,
                                                                  NotesHost* legacy_host) {
  platform::FileSystem& fs = platform::real_file_system();
  std::string folder = root;
  for (std::string_view component : {std::string_view("notes"), profile, std::string_view("Notes")}) {
    // The profile becomes part of the path, so an empty name, ".." or a name with a slash or
    // backslash is refused before it is joined to the folder.
    if (component.empty() || component == ".." || component.find_first_of("/\\") != std::string_view::npos) {
      return library_unavailable(std::string(kNotePathOutsideFolder));
    }
    folder += "/" + std::string(component);
    if (auto real = ensure_real_folder(fs, folder); !real) return library_unavailable(real.error().message);
  }
  // Cutting the last component puts the index beside the notes folder: root/notes/P/Notes gives
  // root/notes/P/index.sqlite.
  const std::string index_path = folder.substr(0, folder.rfind('/')) + "/index.sqlite";
  // The status does not follow links, so a link under this name is refused too. A failed status,
  // as for an index not yet made, goes on to the opening.
  if (auto status = fs.status_no_follow(index_path); status && status->type != platform::FileType::regular) {
    return library_unavailable(std::string(kNotRegularNoteFile));
  }
  auto connection = store::Connection::open(index_path);
  if (!connection) return library_unavailable(connection.error().display_text());
  if (auto prepared = prepare_notes_index(*connection); !prepared) {
    return library_unavailable(prepared.error().display_text());
  }

  auto library = std::make_unique<NotesLibrary>(NotesFolder{folder}, std::move(*connection));
  // The import comes before the scan, so that the scan meets the files it wrote.
  if (legacy_host != nullptr) import_legacy_notes(*library, *legacy_host, profile, now);
  auto scanned = scan_notes_folder(library->place(), now);
  if (!scanned) return std::unexpected(scanned.error());
  NoteChangeSet changes = std::move(*scanned);
  const NoteChangeSet purged = purge_old_trash(*library, now);
  for (const std::string& id : purged.notes) changes.note(id);
  changes.reset = changes.reset || purged.reset;

  auto watcher = watch_notes_folder(library->folder,
                                    NoteWatchHandler(*library->batch, *library->signal_pending, std::move(signal)));
  if (watcher) {
    library->watcher = std::move(*watcher);
  } else {
    warn_notes(kNotesWatcherUnavailable, watcher.error().message);
  }
  return OpenedNotesLibrary{std::move(library), std::move(changes)};
}

// An empty result means that no scan was needed or that the scan failed; only the failure is
// logged, and the caller announces nothing in both cases.
std::optional<NoteChangeSet> process_watch_batch(NotesLibrary& library, std::int64_t now) {
  const NoteWatchBatch::Taken taken = library.batch->take();
  if (!watch_batch_needs_scan(library.place(), taken)) return std::nullopt;
  auto scanned = scan_notes_folder(library.place(), now);
  if (!scanned) {
    warn_notes(kNotesFolderScanFailed, scanned.error());
    return std::nullopt;
  }
  return std::move(*scanned);
}

}  // namespace nomvel::notes
