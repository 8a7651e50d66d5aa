#pragma once
// The one-time move of the notes an earlier version kept in the profile's database into the notes folder: each
// rich-text document rendered as Markdown, written under a name taken from its title and indexed under its old
// identifier, after which the earlier storage is asked to forget what came over.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "nomvel/core/notes.hpp"
#include "nomvel/notes/notes_library.hpp"
#include "nomvel/notes/notes_service.hpp"

namespace nomvel::notes {

inline constexpr std::string_view kLegacyNoteNotImported = "legacy note not imported";
inline constexpr std::string_view kLegacyNoteInvalid = "invalid note document";
inline constexpr std::string_view kLinkedNoteWords = "linked note";

// Identifier to title, of every note the host delivered: references are rendered through it.
using LegacyTitles = std::unordered_map<std::string, std::string>;

using core::resources::DocumentNode;

// A backslash before each character Markdown would read as syntax here; `at_line_start` adds the block markers
// that only count at the start of a line.
std::string escape_markdown_text(std::string_view text, bool at_line_start);
std::string render_legacy_inline(const std::vector<DocumentNode>& nodes, const LegacyTitles& titles);
// Nothing for a block kind it does not know.
std::string render_legacy_block(const DocumentNode& node, const LegacyTitles& titles);
// The non-empty blocks, one blank line between them.
std::string render_legacy_blocks(const std::vector<DocumentNode>& nodes, const LegacyTitles& titles);
std::string render_legacy_list_item(const DocumentNode& item, std::string_view marker, const LegacyTitles& titles);
// The note's Markdown, headed by its title unless its first heading already is the title; always ends with LF.
std::string render_legacy_note(const LegacyNote& note, const LegacyTitles& titles);

// A step of opening the library, never a reason for the opening to fail: a run that stops leaves the setting
// "legacy-imported" absent, and the next opening skips the notes already indexed and asks again to forget them.
// `now` is the trash time of every trashed note of the run.
void import_legacy_notes(NotesLibrary& library, NotesHost& host, std::string_view profile, std::int64_t now);

}  // namespace nomvel::notes
