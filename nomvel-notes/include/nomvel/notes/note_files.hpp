#pragma once
// Notes as files: the folder-relative note path rule, the keys by which names compare, the file stem made from a
// title, and the file operations on a notes folder. Every operation refuses a path outside the folder before it
// touches the disk; none treats a folder as a note, and replace, move and remove refuse a link in a note's place.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nomvel/platform/file_system.hpp"
#include "nomvel/platform/fs_error.hpp"

namespace nomvel::notes {

inline constexpr std::string_view kNotePathOutsideFolder = "note path outside the folder";
inline constexpr std::string_view kNotRegularNoteFile = "not a regular note file";
inline constexpr std::string_view kNoteNameTaken = "name taken";
inline constexpr std::string_view kNoTemporaryName = "no temporary name";

inline constexpr std::size_t kNotePathMaxBytes = 1024;
inline constexpr std::size_t kNotePathMaxSegments = 8;
inline constexpr std::size_t kNoteSegmentMaxBytes = 255;
inline constexpr std::size_t kNoteStemMaxChars = 120;
inline constexpr std::size_t kNoteStemMaxBytes = 200;
inline constexpr int kNoteTemporaryAttempts = 16;
// One more than the largest note, so that a reader can tell a note that is too large.
inline constexpr std::size_t kNoteReadMaxBytes = 1'048'577;
inline constexpr std::string_view kNoteTrashFolder = ".trash";
inline constexpr std::string_view kNoteTemporarySuffix = ".nomvel-save";

using FileError = platform::FsError;

// Form C, then the full lower-case mapping: two paths of one key name one note file.
std::string name_key(std::string_view text);
// The last segment without ".md" (kept when the segment is no longer than two bytes).
std::string_view stem_of_path(std::string_view path);
bool is_valid_note_path(std::string_view path);

// The file stem for a title: separators as single spaces, no dots or spaces at the ends, at most 120 characters
// and 200 bytes, "Untitled" when nothing is left, and a device name of other systems ("con", "LPT1") made a note's.
std::string note_file_stem(std::string_view title);
// The stem is the title's, alone or followed by one space and a number of at least 2.
bool stem_follows_title(std::string_view stem, std::string_view title);

struct NoteFileStat {
  std::optional<std::pair<std::uint64_t, std::uint64_t>> identity;  // device and inode
  std::uint64_t size = 0;
  std::int64_t modified = 0;  // milliseconds since 1970, 0 before it
  std::int64_t created = 0;   // the birth time where the file system keeps one, else `modified`
  friend bool operator==(const NoteFileStat&, const NoteFileStat&) = default;
};

struct NoteText {
  std::string text;   // every CR LF as LF
  bool crlf = false;  // the file held at least one CR LF
  bool bom = false;   // the file began with EF BB BF
  bool utf8 = true;   // the bytes after the mark were valid UTF-8
  friend bool operator==(const NoteText&, const NoteText&) = default;
};

NoteText decode_note_text(std::string_view bytes);
// CR LF throughout when `crlf` (never a doubled CR), the mark first when `bom`.
std::string encode_note_text(std::string_view text, bool crlf, bool bom);

// A notes folder: its absolute root and the file system its operations go through.
struct NotesFolder {
  std::string root;
  platform::FileSystem* fs = &platform::real_file_system();
};

struct NoteFileRead {
  NoteFileStat stat;
  std::string bytes;  // at most kNoteReadMaxBytes
};

std::expected<std::string, FileError> resolve_note_path(const NotesFolder& folder, std::string_view path);
std::expected<void, FileError> ensure_real_folder(platform::FileSystem& fs, const std::string& absolute);
std::expected<void, FileError> ensure_parent_folders(const NotesFolder& folder, std::string_view path);
std::expected<NoteFileRead, FileError> read_note_file(const NotesFolder& folder, std::string_view path);
std::expected<NoteFileStat, FileError> stat_note_file(const NotesFolder& folder, std::string_view path);
// Fails with the platform's already-exists error when any entry has the name.
std::expected<NoteFileStat, FileError> create_note_file(const NotesFolder& folder, std::string_view path,
                                                        std::string_view bytes,
                                                        std::optional<std::int64_t> modified = std::nullopt);
// Writes a hidden sibling with the note's permissions and renames it over the note: never half written.
std::expected<NoteFileStat, FileError> replace_note_file(const NotesFolder& folder, std::string_view path,
                                                         std::string_view bytes);
// "name taken" when another file holds `to`, even one created while the move runs.
std::expected<NoteFileStat, FileError> move_note_file(const NotesFolder& folder, std::string_view from,
                                                      std::string_view to);
std::expected<void, FileError> remove_note_file(const NotesFolder& folder, std::string_view path);

enum class NoteEntryKind : unsigned char { file, folder, link, other };
struct NoteFolderEntry {
  std::string name;
  NoteEntryKind kind = NoteEntryKind::other;
  NoteFileStat stat;  // for files
};
// One folder's entries in listing order, links never followed; FIFOs, sockets and devices are `other`.
std::expected<std::vector<NoteFolderEntry>, FileError> list_note_folder(const std::string& absolute);

}  // namespace nomvel::notes
