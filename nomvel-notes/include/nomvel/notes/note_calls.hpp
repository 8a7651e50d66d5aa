#pragma once
// The note calls carried out against a profile's folder and index: the file first, the index second. Note errors
// are answers given before any file is touched; a failure carries the index or file error that stopped the call,
// for the service to report.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "nomvel/core/note_records.hpp"
#include "nomvel/core/notes.hpp"
#include "nomvel/notes/note_index.hpp"
#include "nomvel/notes/note_scan.hpp"

namespace nomvel::notes {

inline constexpr int kNoteNameCandidates = 9'999;
inline constexpr std::int64_t kNoteSearchMaxOffset = 100'000;
inline constexpr std::size_t kNoteSearchMaxWords = 8;
inline constexpr std::int64_t kBacklinksMax = 100;
inline constexpr std::string_view kUntitledTitle = "Untitled";

struct NoteCallFailure {
  // The file error when a file operation stopped the call; an index failure otherwise.
  std::optional<FileError> file;
  std::string text;
};

using NoteCallResult = std::expected<core::notes::NoteResponse, NoteCallFailure>;

// Every call but `reveal`, which the service answers itself. The call arrives checked by the service.
NoteCallResult execute_note_call(NotesIndexPlace place, const core::notes::NoteCall& call, std::int64_t now,
                                 NoteChangeSet& changes);

// After a settled write: a headed note whose file still follows the title it was named after takes its current
// title's name in the same folder. A file that cannot move keeps its name; only an index error fails it.
store::StoreResult<NoteRow> settle_file_name(NotesIndexPlace place, const NoteRow& previous, const NoteRow& current,
                                             NoteChangeSet& changes);

// The first free candidate of "<prefix><stem>.md", "<prefix><stem> 2.md" … "<prefix><stem> 9999.md".
std::optional<std::string> free_note_name(NotesIndexPlace place, std::string_view prefix, std::string_view stem,
                                          std::optional<std::string_view> except = std::nullopt);

// The FTS5 match text of a search: its first eight words, each quoted and made a prefix; empty without words.
std::string note_match_text(std::string_view search);

}  // namespace nomvel::notes
