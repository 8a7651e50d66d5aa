/*
 * Brings the note index in line with the folder on disk and reports which notes changed. Files are
 * first paired with rows by name key; what is left on both sides is paired by file identity and
 * then by content, so a moved file keeps its note's id. Files still unpaired become new notes
 * while there is room, and rows still unpaired are deleted unless they lie under a folder the walk
 * did not see. An unlistable root or an index error ends the scan with a failure text.
 */
#include "nomvel/notes/note_scan.hpp"

#include <algorithm>
#include <map>
#include <unordered_set>

#include "nomvel/base/log_line.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/notes/note_index.hpp"

namespace nomvel::notes {

namespace {

struct ScannedFile {
  std::string path;
  NoteFileStat stat;
  bool in_trash = false;
};

struct FolderWalk {
  std::vector<ScannedFile> files;  // live files first, then the trash, each in walk order
  // Folders whose contents the walk did not see (not listable, or left when the file limit stopped it): rows
  // under them are neither changed nor deleted.
  std::vector<std::string> unseen_prefixes;
};

std::expected<FolderWalk, std::string> walk_notes_folder(const NotesFolder& folder) {
  struct Pending {
    std::string prefix;  // "" or "a/b/"
    std::size_t depth = 0;
  };
  std::vector<Pending> stack{{"", 0}};
  std::vector<ScannedFile> live;
  std::vector<ScannedFile> trash;
  FolderWalk walk;
  std::size_t counted = 0;
  while (!stack.empty()) {
    Pending current = std::move(stack.back());
    stack.pop_back();
    std::string absolute = folder.root;
    // The prefix ends in a slash that the folder path must not have: "a/b/" becomes root + "/a/b".
    if (!current.prefix.empty()) absolute += "/" + current.prefix.substr(0, current.prefix.size() - 1);
    auto entries = list_note_folder(absolute);
    if (!entries) {
      // Only the root is fatal: going on without it would make every row look like one whose file
      // is gone. A subfolder is just recorded as unseen.
      if (current.prefix.empty()) return std::unexpected(entries.error().message);
      walk.unseen_prefixes.push_back(current.prefix);
      continue;
    }
    bool stopped = false;
    for (const NoteFolderEntry& entry : *entries) {
      if (!core::utf8::is_valid(entry.name)) continue;
      const std::string relative = current.prefix + entry.name;
      if (entry.kind == NoteEntryKind::folder) {
        // The trash is entered at the top level only, before the test that passes over all other
        // folders with a leading dot.
        if (current.depth == 0 && entry.name == kNoteTrashFolder) {
          stack.push_back({relative + "/", 1});
        } else if (!entry.name.starts_with('.') && current.depth < kNoteScanMaxDepth) {
          stack.push_back({relative + "/", current.depth + 1});
        }
      } else if (entry.kind == NoteEntryKind::file && is_valid_note_path(relative)) {
        if (++counted > kNoteScanMaxFiles) {
          stopped = true;
          break;
        }
        (relative.starts_with(".trash/") ? trash : live).push_back({relative, entry.stat, relative.starts_with(".trash/")});
      }
    }
    if (stopped) {
      // The current folder counts as unseen although some of its files were taken, because the
      // rest were not looked at. If the walk stops in the root, the prefix is "", which every path
      // starts with, so no row is deleted.
      walk.unseen_prefixes.push_back(current.prefix);
      for (const Pending& left : stack) walk.unseen_prefixes.push_back(left.prefix);
      break;
    }
  }
  // Live files come first so that they get the first claim on a leftover row, and on the remaining
  // room, before files in the trash.
  walk.files = std::move(live);
  walk.files.insert(walk.files.end(), std::make_move_iterator(trash.begin()), std::make_move_iterator(trash.end()));
  return walk;
}

std::string scan_failure(const store::StoreError& error) { return error.display_text(); }

}  // namespace

void NoteChangeSet::note(std::string_view id) {
  // The set answers whether an id is new, while the vector keeps the order in which ids were first
  // noted.
  if (noted_.emplace(id).second) notes.emplace_back(id);
}

void NoteChangeSet::link(std::string_view key) {
  if (!key.empty() && std::ranges::find(links, key) == links.end()) links.emplace_back(key);
}

void warn_notes(std::string_view message, std::string_view failure, std::string_view path) {
  std::string line = "notes: " + std::string(message) + " failure=" + std::string(failure);
  if (!path.empty()) line += " path=" + std::string(path);
  base::write_log_line(line);
}

std::expected<NoteChangeSet, std::string> scan_notes_folder(NotesIndexPlace place, std::int64_t now) {
  auto walk = walk_notes_folder(place.folder);
  if (!walk) return std::unexpected(walk.error());

  // Two names of one key (case or composition) cannot both be notes: the first in walk order is.
  std::unordered_set<std::string> keys_seen;
  std::vector<std::pair<ScannedFile, std::string>> files;
  for (ScannedFile& file : walk->files) {
    std::string key = name_key(file.path);
    if (!keys_seen.insert(key).second) {
      warn_notes(kNoteFileOperationFailed, kNoteNameTaken, file.path);
      continue;
    }
    files.emplace_back(std::move(file), std::move(key));
  }

  auto rows = all_note_rows(place.connection);
  if (!rows) return std::unexpected(scan_failure(rows.error()));
  std::map<std::string, NoteRow> by_key;
  for (NoteRow& row : *rows) {
    std::string key = name_key(row.path);
    by_key.emplace(std::move(key), std::move(row));
  }

  NoteChangeSet changes;
  // Counts the notes that stay, unseen ones included, and is held against kNotesMax before a new
  // one is made.
  std::size_t kept = 0;
  // Points into files, which must not grow or be reordered from here on.
  std::vector<const std::pair<ScannedFile, std::string>*> unmatched;
  for (const auto& entry : files) {
    const auto& [file, key] = entry;
    auto found = by_key.find(key);
    if (found == by_key.end()) {
      unmatched.push_back(&entry);
      continue;
    }
    NoteRow row = std::move(found->second);
    // What remains in by_key after this loop is exactly the rows without a file. Taking the row
    // out before the file is read keeps a failed read from getting the note deleted.
    by_key.erase(found);
    ++kept;
    if (note_facts_agree(row, file.stat)) {
      // Equal facts spare reading the file. The path can still differ while the key is the same,
      // as when "Plan.md" becomes "plan.md"; then only the location is updated.
      if (row.path == file.path) continue;
      row.path = file.path;
      row.size = static_cast<std::int64_t>(file.stat.size);
      row.modified = file.stat.modified;
      row.identity = file.stat.identity;
      if (auto moved = update_note_location(place.connection, row); !moved) {
        return std::unexpected(scan_failure(moved.error()));
      }
      changes.note(row.id);
      continue;
    }
    auto read = read_note_file(place.folder, file.path);
    if (!read) continue;  // a known note keeps its row until its file can be read
    if (auto indexed = index_note(place.connection, row, file.path, *read, file.in_trash, now); !indexed) {
      return std::unexpected(scan_failure(indexed.error()));
    }
    changes.note(row.id);
  }

  // Rows of files the walk did not see are no orphans: nothing says their files are gone.
  std::vector<NoteRow> orphans;
  for (auto& [key, row] : by_key) {
    const bool unseen = std::ranges::any_of(walk->unseen_prefixes, [&](const std::string& prefix) {
      return row.path.starts_with(prefix);
    });
    if (unseen) {
      ++kept;
    } else {
      orphans.push_back(std::move(row));
    }
  }

  for (const auto* entry : unmatched) {
    const ScannedFile& file = entry->first;
    auto read = read_note_file(place.folder, file.path);
    if (!read) continue;
    const std::string revision = content_revision(read->bytes);
    // ext4 hands a freed inode to the next new file at once: the identity counts only with the same birth time.
    auto orphan = std::ranges::find_if(orphans, [&](const NoteRow& row) {
      return row.identity && read->stat.identity && row.identity == read->stat.identity &&
             row.created == read->stat.created;
    });
    if (orphan == orphans.end()) {
      // Falls back to equal content for a file whose identity changed or is not known. Among
      // several orphans with the same content the first in key order is taken.
      orphan = std::ranges::find_if(orphans, [&](const NoteRow& row) { return row.revision == revision; });
    }
    NoteRow previous;
    if (orphan != orphans.end()) {
      previous = std::move(*orphan);
      // A claimed row leaves the list, so no second file can take its id and the deletion below
      // passes it by.
      orphans.erase(orphan);
    } else if (kept < kNotesMax) {
      previous = build_note_row(core::new_time_ordered_id(), file.path, *read).row;
    } else {
      continue;
    }
    auto indexed = index_note(place.connection, previous, file.path, *read, file.in_trash, now);
    if (!indexed) return std::unexpected(scan_failure(indexed.error()));
    ++kept;
    changes.note(indexed->id);
    // Set when a file is newly paired or a row deleted, but not for a note edited in place or
    // renamed within the same key.
    changes.reset = true;
  }

  // Deletion comes last, since until the loop above has ended any of these rows may still be
  // claimed by a moved file.
  for (const NoteRow& orphan : orphans) {
    if (auto deleted = delete_note_rows(place.connection, orphan.id); !deleted) {
      return std::unexpected(scan_failure(deleted.error()));
    }
    changes.note(orphan.id);
    changes.reset = true;
  }
  return changes;
}

}  // namespace nomvel::notes
