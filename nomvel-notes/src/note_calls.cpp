/*
 * Carries out calls on notes that live as files in a folder and as rows in an index.
 * execute_note_call picks a handler by the call's type; the handler finds the row, changes the
 * file where needed and then writes the row to match. What changed is gathered in a NoteChangeSet
 * as note ids, link keys and a reset mark. Refusals such as a missing note or a conflict are
 * ordinary responses, while file and index errors travel as a NoteCallFailure. File names come
 * from free_note_name, and settle_file_name lets a name follow a changed title.
 */
#include "nomvel/notes/note_calls.hpp"

#include "nomvel/core/ulid.hpp"
#include "nomvel/notes/markdown.hpp"
#include "note_queries.hpp"

namespace nomvel::notes {

namespace core_notes = core::notes;
namespace response = core::notes::response;

namespace {

using core_notes::NoteError;

std::unexpected<NoteCallFailure> index_failed(const store::StoreError& error) { return note_index_failed(error); }
std::unexpected<NoteCallFailure> file_failed(const FileError& error) {
  return std::unexpected(NoteCallFailure{error, error.message});
}
core_notes::NoteResponse note_error(NoteError error) { return response::Error{error}; }

core_notes::NoteResponse applied(std::string request_id, const NoteRow& row) {
  return response::Applied{std::move(request_id), note_summary_of(row)};
}

// The slash stays on, so a stem can be appended directly: "a/b.md" gives "a/" and "b.md" gives an
// empty prefix.
std::string_view folder_prefix_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
}

// The row has to carry the facts of the file as it now is, since get_note compares them with the
// file's stat and indexes the note again when they differ.
void take_file_facts(NoteRow& row, const NoteFileStat& stat) {
  row.size = static_cast<std::int64_t>(stat.size);
  row.modified = stat.modified;
  row.identity = stat.identity;
}

// The call's row, or the answer `not_found`.
using RowLookup = std::expected<NoteRow, NoteCallResult>;
// The error side already holds a complete call result, either an index failure or the not-found
// answer, so a handler can return it unchanged.
RowLookup note_row_for(NotesIndexPlace place, const std::string& id) {
  auto row = note_by_id(place.connection, id);
  if (!row) return std::unexpected(NoteCallResult(index_failed(row.error())));
  if (!*row) return std::unexpected(NoteCallResult(note_error(NoteError::NotFound)));
  return std::move(**row);
}

NoteCallResult get_note(NotesIndexPlace place, const core_notes::call::Get& call, std::int64_t now) {
  auto row = note_row_for(place, call.id);
  if (!row) return row.error();
  auto read = read_note_file(place.folder, row->path);
  if (!read) return file_failed(read.error());
  // The content is hashed even when the file's facts agree, so an edit that leaves them alike is
  // still noticed.
  if (!note_facts_agree(*row, read->stat) || content_revision(read->bytes) != row->revision) {
    auto indexed = index_note(place.connection, *row, row->path, *read, row->trashed_at.has_value(),
                              row->trashed_at.value_or(now));
    if (!indexed) return index_failed(indexed.error());
    *row = std::move(*indexed);
  }
  // The size is checked after indexing, so the row is up to date even when the text is too large
  // to return.
  if (read->bytes.size() > core_notes::kMarkdownMaxBytes) return note_error(NoteError::TooLarge);
  return response::Record{{note_summary_of(*row), decode_note_text(read->bytes).text}};
}

NoteCallResult create_note(NotesIndexPlace place, const core_notes::call::Create& call, NoteChangeSet& changes) {
  // A request that was already carried out is answered with the note it made, so a repeated call
  // does not create a second one. If that note has since been deleted, the call goes on and
  // creates a new one.
  auto receipt = receipt_note(place.connection, call.request_id);
  if (!receipt) return index_failed(receipt.error());
  if (*receipt) {
    auto earlier = note_by_id(place.connection, **receipt);
    if (!earlier) return index_failed(earlier.error());
    if (*earlier) return applied(call.request_id, **earlier);
  }
  auto count = count_note_rows(place.connection);
  if (!count) return index_failed(count.error());
  if (*count >= static_cast<std::int64_t>(kNotesMax)) return note_error(NoteError::Capacity);
  const NoteMarkdown markdown = read_note_markdown(call.markdown);
  const std::string stem = note_file_stem(markdown.title.value_or(std::string(kUntitledTitle)));
  auto path = free_note_name(place, "", stem);
  // No free name among the candidates is answered like a full library.
  if (!path) return note_error(NoteError::Capacity);
  auto stat = create_note_file(place.folder, *path, call.markdown);
  if (!stat) return file_failed(stat.error());
  const NoteFileRead file{*stat, call.markdown};
  const NoteRow fresh = build_note_row(core::new_time_ordered_id(), *path, file).row;
  auto indexed = index_note(place.connection, fresh, *path, file, false, 0);
  if (!indexed) return index_failed(indexed.error());
  // The receipt comes after the row, so it refers to a note that is in the index.
  if (auto recorded = record_receipt(place.connection, call.request_id, indexed->id); !recorded) {
    return index_failed(recorded.error());
  }
  changes.note(indexed->id);
  changes.reset = true;
  return applied(call.request_id, *indexed);
}

NoteCallResult write_note(NotesIndexPlace place, const core_notes::call::Write& call, NoteChangeSet& changes) {
  auto found = note_row_for(place, call.id);
  if (!found) return found.error();
  const NoteRow previous = std::move(*found);
  if (previous.trashed_at || !previous.editable) return note_error(NoteError::ReadOnly);
  // The text is encoded with the file's own line endings and byte order mark first, because both
  // the size limit and the revision apply to the bytes on disk.
  const std::string encoded = encode_note_text(call.markdown, previous.crlf, previous.bom);
  if (encoded.size() > core_notes::kMarkdownMaxBytes) return note_error(NoteError::TooLarge);
  const std::string revision = content_revision(encoded);
  auto read = read_note_file(place.folder, previous.path);
  if (!read) return file_failed(read.error());
  const std::string current_revision = content_revision(read->bytes);

  // This comparison has to come before the one with the base revision. A repeated write still
  // names the old base, and would be taken for a conflict with its own earlier result.
  if (current_revision == revision) {
    // A replay of a write that already landed.
    auto indexed = index_note(place.connection, previous, previous.path, *read, false, 0);
    if (!indexed) return index_failed(indexed.error());
    NoteRow row = std::move(*indexed);
    // The name is settled on a replay too, as the first attempt may have stopped between writing
    // the text and renaming the file.
    if (call.settle) {
      auto settled = settle_file_name(place, previous, row, changes);
      if (!settled) return index_failed(settled.error());
      row = std::move(*settled);
    }
    return applied(call.request_id, row);
  }
  // The file no longer has the content the caller started from. It is left untouched, the index
  // catches up with it, and the answer carries its present text so the caller can merge.
  if (current_revision != call.base_revision) {
    auto indexed = index_note(place.connection, previous, previous.path, *read, false, 0);
    if (!indexed) return index_failed(indexed.error());
    changes.note(indexed->id);
    // A file grown past the largest note cannot be shown whole as the text to merge with.
    if (read->bytes.size() > core_notes::kMarkdownMaxBytes) return note_error(NoteError::TooLarge);
    return response::Conflict{{note_summary_of(*indexed), decode_note_text(read->bytes).text}};
  }

  auto stat = replace_note_file(place.folder, previous.path, encoded);
  if (!stat) return file_failed(stat.error());
  auto indexed = index_note(place.connection, previous, previous.path, NoteFileRead{*stat, encoded}, false, 0);
  if (!indexed) return index_failed(indexed.error());
  NoteRow row = std::move(*indexed);
  changes.note(row.id);
  // Links may be written with either title, so the keys of both are reported.
  if (row.title != previous.title) {
    changes.link(link_key(previous.title));
    changes.link(link_key(row.title));
    // Without settling, the file keeps a name made from the old title, and that title is
    // remembered for a later settle. An entry already there is kept: going from "A" to "B" to "C"
    // leaves "A", the title the file was named after.
    if (!call.settle && stem_follows_title(stem_of_path(previous.path), previous.title)) {
      const std::string key = std::string(kNamedAfterPrefix) + row.id;
      auto named = get_setting(place.connection, key);
      if (!named) return index_failed(named.error());
      if (!*named) {
        if (auto set = set_setting(place.connection, key, previous.title); !set) return index_failed(set.error());
      }
    }
  }
  if (call.settle) {
    auto settled = settle_file_name(place, previous, row, changes);
    if (!settled) return index_failed(settled.error());
    row = std::move(*settled);
  }
  return applied(call.request_id, row);
}

NoteCallResult set_pinned(NotesIndexPlace place, const core_notes::call::SetPinned& call, NoteChangeSet& changes) {
  auto row = note_row_for(place, call.id);
  if (!row) return row.error();
  // The pin is kept in the row alone, so the file is not touched.
  row->pinned = call.pinned;
  if (auto updated = update_note_location(place.connection, *row); !updated) return index_failed(updated.error());
  changes.note(row->id);
  changes.reset = true;
  return applied("", *row);
}

// Moves the note's file to `to` and writes its new place.
NoteCallResult move_note(NotesIndexPlace place, NoteRow row, const std::string& to, NoteChangeSet& changes) {
  // The row must still hold the old path here, as the move starts from it. A failed move returns
  // before the row is written, which leaves index and folder as they were.
  auto stat = move_note_file(place.folder, row.path, to);
  if (!stat) return file_failed(stat.error());
  row.path = to;
  take_file_facts(row, *stat);
  if (auto updated = update_note_location(place.connection, row); !updated) return index_failed(updated.error());
  changes.note(row.id);
  changes.reset = true;
  return applied("", row);
}

NoteCallResult trash_note(NotesIndexPlace place, const core_notes::call::Trash& call, std::int64_t now,
                          NoteChangeSet& changes) {
  auto row = note_row_for(place, call.id);
  if (!row) return row.error();
  // Trashing a second time changes nothing, so the first time and origin are kept.
  if (row->trashed_at) return applied("", *row);
  // Only the stem goes along: "a/b.md" moves to ".trash/b.md", and its folder survives in the
  // origin alone.
  auto to = free_note_name(place, ".trash/", stem_of_path(row->path));
  if (!to) return note_error(NoteError::Capacity);
  const std::string origin = row->path;
  row->trashed_at = now;
  // The place is written only after the move: until then the row keeps its old path.
  NoteRow moving = *row;
  moving.origin = origin;
  return move_note(place, std::move(moving), *to, changes);
}

NoteCallResult restore_note(NotesIndexPlace place, const core_notes::call::Restore& call, NoteChangeSet& changes) {
  auto row = note_row_for(place, call.id);
  if (!row) return row.error();
  if (!row->trashed_at) return applied("", *row);
  std::string_view target;
  // The origin is used if it is a valid path outside the trash. Otherwise the note goes back under
  // its present path with the trash prefix taken off, repeatedly if need be: ".trash/.trash/x.md"
  // gives "x.md".
  if (row->origin && is_valid_note_path(*row->origin) && !row->origin->starts_with(kNoteTrashFolder)) {
    target = *row->origin;
  } else {
    target = row->path;
    while (target.starts_with(".trash/")) target.remove_prefix(7);
  }
  // The old place may have been taken meanwhile. With "a/b.md" in use, the note comes back as "a/b
  // 2.md" if that is free.
  auto to = free_note_name(place, folder_prefix_of(target), stem_of_path(target));
  if (!to) return note_error(NoteError::Capacity);
  NoteRow moving = *row;
  moving.origin.reset();
  moving.trashed_at.reset();
  return move_note(place, std::move(moving), *to, changes);
}

NoteCallResult delete_note(NotesIndexPlace place, const core_notes::call::Delete& call, NoteChangeSet& changes) {
  auto row = note_row_for(place, call.id);
  if (!row) return row.error();
  // A note has to be in the trash before it can be deleted for good.
  if (!row->trashed_at) return note_error(NoteError::Invalid);
  // A file that is already gone counts as removed. If deleting the rows fails after the file went,
  // the call can therefore be repeated and still finish.
  if (auto removed = remove_note_file(place.folder, row->path);
      !removed && removed.error().kind != platform::FsErrorKind::not_found) {
    return file_failed(removed.error());
  }
  if (auto deleted = delete_note_rows(place.connection, row->id); !deleted) return index_failed(deleted.error());
  changes.note(row->id);
  changes.reset = true;
  return response::Done{};
}

}  // namespace

std::unexpected<NoteCallFailure> note_index_failed(const store::StoreError& error) {
  return std::unexpected(NoteCallFailure{std::nullopt, error.display_text()});
}

std::optional<std::string> free_note_name(NotesIndexPlace place, std::string_view prefix, std::string_view stem,
                                          std::optional<std::string_view> except) {
  // Tries "stem.md", then "stem 2.md", "stem 3.md" and so on up to the limit. A candidate that is
  // not a valid path is passed over just like a taken one, and an empty result means that none was
  // left.
  for (int n = 1; n <= kNoteNameCandidates; ++n) {
    std::string candidate = std::string(prefix) + std::string(stem);
    if (n > 1) candidate += " " + std::to_string(n);
    candidate += ".md";
    if (is_valid_note_path(candidate) && !path_taken(place.connection, place.folder, candidate, except)) {
      return candidate;
    }
  }
  return std::nullopt;
}

store::StoreResult<NoteRow> settle_file_name(NotesIndexPlace place, const NoteRow& previous, const NoteRow& current,
                                             NoteChangeSet& changes) {
  const std::string key = std::string(kNamedAfterPrefix) + current.id;
  auto named = get_setting(place.connection, key);
  if (!named) return std::unexpected(named.error());
  // The remembered title is used up by settling, whether or not a rename follows. The value read
  // above remains available as the basis below.
  if (*named) {
    if (auto deleted = delete_setting(place.connection, key); !deleted) return std::unexpected(deleted.error());
  }
  if (!current.headed) return current;
  // The remembered title goes before the previous one, since the file may be several titles
  // behind. With the stem "A", "A" remembered, "B" previous and "C" current, the stem follows "A"
  // but not "C", so the file is renamed after "C".
  const std::string& basis = named->has_value() ? **named : previous.title;
  const std::string_view stem = stem_of_path(current.path);
  // A name that does not follow the old title was not made from it and is left alone, and one that
  // already fits the new title needs no move.
  if (!stem_follows_title(stem, basis) || stem_follows_title(stem, current.title)) return current;
  const std::string new_stem = note_file_stem(current.title);
  auto to = free_note_name(place, folder_prefix_of(current.path), new_stem, current.path);
  if (!to || *to == current.path) return current;
  auto stat = move_note_file(place.folder, current.path, *to);
  // A failed rename does not fail the call: the text is already saved, and the row still names the
  // path where the file lies.
  if (!stat) return current;
  NoteRow moved = current;
  moved.path = *to;
  moved.headed = true;
  take_file_facts(moved, *stat);
  if (auto updated = update_note_location(place.connection, moved); !updated) return std::unexpected(updated.error());
  changes.note(moved.id);
  // Links can name the file instead of the title, so the keys of the old and the new stem are
  // reported.
  changes.link(link_key(stem));
  changes.link(link_key(new_stem));
  return moved;
}

NoteCallResult execute_note_call(NotesIndexPlace place, const core_notes::NoteCall& call, std::int64_t now,
                                 NoteChangeSet& changes) {
  // The branch is chosen at compile time for each call type. A type added without a branch of its
  // own still compiles and is answered as invalid. List, resolve and backlinks are not given the
  // change set, so they report no changes.
  return std::visit(
      [&](const auto& c) -> NoteCallResult {
        using Call = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<Call, core_notes::call::Get>) return get_note(place, c, now);
        else if constexpr (std::is_same_v<Call, core_notes::call::Create>) return create_note(place, c, changes);
        else if constexpr (std::is_same_v<Call, core_notes::call::Write>) return write_note(place, c, changes);
        else if constexpr (std::is_same_v<Call, core_notes::call::SetPinned>) return set_pinned(place, c, changes);
        else if constexpr (std::is_same_v<Call, core_notes::call::Trash>) return trash_note(place, c, now, changes);
        else if constexpr (std::is_same_v<Call, core_notes::call::Restore>) return restore_note(place, c, changes);
        else if constexpr (std::is_same_v<Call, core_notes::call::Delete>) return delete_note(place, c, changes);
        else if constexpr (std::is_same_v<Call, core_notes::call::List>) return list_notes(place, c);
        else if constexpr (std::is_same_v<Call, core_notes::call::Resolve>) return resolve_notes(place, c);
        else if constexpr (std::is_same_v<Call, core_notes::call::Backlinks>) return note_backlinks(place, c);
        // The service shows the folder itself.
        else return note_error(NoteError::Invalid);
      },
      call);
}

}  // namespace nomvel::notes
