#pragma once
// A profile's bookmark tree: the nineteen commands that read and change the `bookmarks` table of its database, and
// the handler through which the storage actor runs them.
//
// Refusals of a command (a missing entry, a full tree, a cycle, bad input) are answers; only a failure of the
// database itself is a `StoreError`. Every reply is bounded in its statement, so no command builds an unbounded
// answer.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "nomvel/core/ids.hpp"
#include "nomvel/store/connection.hpp"
#include "nomvel/store/profile_access.hpp"

namespace nomvel::platform {
class Clock;  // nomvel/platform/clock.hpp
Clock& real_clock();
}  // namespace nomvel::platform

namespace nomvel::store {

// An insert is refused once the table holds this many rows.
inline constexpr std::int64_t kMaxBookmarks = 50'000;
// Levels of the tree: an entry goes only into a folder of depth 31 or less.
inline constexpr std::int64_t kMaxBookmarkDepth = 32;
inline constexpr std::int64_t kBookmarkListLimit = 5'000;
inline constexpr std::int64_t kBookmarkSearchLimit = 100;
inline constexpr std::size_t kMaxBookmarkSearchBytes = 512;
inline constexpr std::int64_t kBookmarkExportLimit = 50'000;
inline constexpr std::size_t kBookmarkEntriesLimit = 1'000;
inline constexpr std::int64_t kBookmarkSubtreeLimit = 10'000;
inline constexpr std::uint32_t kBookmarkRecentLimit = 1'000;
inline constexpr std::int64_t kBookmarkFindLimit = 1'000;
// Folders of an import nested this deep or deeper are not created: their contents join the folder above.
inline constexpr std::int64_t kBookmarkImportFolderDepth = 31;

// Node form: an entry with the number of its children.
struct BookmarkNode {
  std::int64_t id = 0;
  std::optional<std::int64_t> parent_id;  // absent at the top level
  std::optional<std::string> url;         // absent for a folder
  std::string title;
  std::uint32_t child_count = 0;
  friend bool operator==(const BookmarkNode&, const BookmarkNode&) = default;
};

// Entry form: an entry with its place among its siblings (counted from 0) and the time it was added.
struct BookmarkEntry {
  std::int64_t id = 0;
  std::optional<std::int64_t> parent_id;
  std::uint32_t index = 0;
  std::optional<std::string> url;
  std::string title;
  std::int64_t added_at = 0;  // Unix seconds
  friend bool operator==(const BookmarkEntry&, const BookmarkEntry&) = default;
};

// One node of a tree taken from another browser: a link (with a URL) or a folder (with children).
struct BookmarkImportNode {
  std::string title;
  std::optional<std::string> url;            // present exactly for a link
  std::vector<BookmarkImportNode> children;  // a folder's, in order

  static BookmarkImportNode link(std::string title, std::string url);
  static BookmarkImportNode folder(std::string title, std::vector<BookmarkImportNode> children);

  BookmarkImportNode();
  BookmarkImportNode(const BookmarkImportNode&);
  BookmarkImportNode(BookmarkImportNode&&) noexcept;
  BookmarkImportNode& operator=(const BookmarkImportNode&);
  BookmarkImportNode& operator=(BookmarkImportNode&&) noexcept;
  ~BookmarkImportNode();
};

// The numbering of the front-end's bookmark error codes.
enum class BookmarkError : std::uint8_t {
  Missing = 0,      // the entry or folder does not exist
  Full = 1,         // the profile holds the maximum, the folder is nested too deep, or the result is too large
  Cycle = 2,        // a folder would move into itself or below itself
  Invalid = 3,      // an empty title, an unusable URL, the wrong kind of entry
  Unavailable = 4,  // the profile's database cannot be used, or the command failed in the store
};

namespace bookmark_command {
struct List {
  std::optional<std::int64_t> parent;
};
struct Path {
  std::int64_t id = 0;
};
struct Search {
  std::string query;
};
struct Export {};
struct AddLink {
  bool reuse = false;  // answer an existing link of the same URL instead of adding one
  std::string title;
  std::string url;
  std::optional<std::int64_t> parent;
};
struct AddFolder {
  std::string title;
  std::optional<std::int64_t> parent;
};
struct Rename {
  std::int64_t id = 0;
  std::string title;
};
// The index counts in a listing that shows all folders before all links.
struct Move {
  std::uint32_t index = 0;
  std::int64_t id = 0;
  std::optional<std::int64_t> new_parent;
};
struct Remove {
  std::int64_t id = 0;
};
struct Import {
  std::string folder_title;
  std::vector<BookmarkImportNode> nodes;
};
struct Entries {
  std::vector<std::int64_t> ids;
};
struct ListEntries {
  std::optional<std::int64_t> parent;
};
struct Subtree {
  std::optional<std::int64_t> root;  // absent: the whole tree
};
struct Recent {
  std::uint32_t limit = 0;
};
struct Find {
  std::optional<std::string> text;
  std::optional<std::string> url;
  std::optional<std::string> title;
};
struct Create {
  std::optional<std::uint32_t> index;
  std::optional<std::string> url;  // absent makes a folder
  std::string title;
  std::optional<std::int64_t> parent;
};
struct Edit {
  std::int64_t id = 0;
  std::optional<std::string> title;
  std::optional<std::string> url;
};
struct KeepParent {};
struct TopLevel {};
// Where `Place` puts an entry: its current parent, the top level, or a folder by id.
using PlaceDestination = std::variant<KeepParent, TopLevel, std::int64_t>;
struct Place {
  std::int64_t id = 0;
  std::optional<std::uint32_t> index;  // absent: last
  PlaceDestination destination;
};
struct RemoveFolder {
  bool force = false;  // remove a folder that still holds entries, with all of them
  std::int64_t id = 0;
};
}  // namespace bookmark_command

// The alternative's index is the command's kind number (0 to 18).
using BookmarkCommand =
    std::variant<bookmark_command::List, bookmark_command::Path, bookmark_command::Search, bookmark_command::Export,
                 bookmark_command::AddLink, bookmark_command::AddFolder, bookmark_command::Rename,
                 bookmark_command::Move, bookmark_command::Remove, bookmark_command::Import, bookmark_command::Entries,
                 bookmark_command::ListEntries, bookmark_command::Subtree, bookmark_command::Recent,
                 bookmark_command::Find, bookmark_command::Create, bookmark_command::Edit, bookmark_command::Place,
                 bookmark_command::RemoveFolder>;

namespace bookmark_reply {
struct Nodes {
  std::vector<BookmarkNode> nodes;
  friend bool operator==(const Nodes&, const Nodes&) = default;
};
struct Saved {
  std::int64_t id = 0;  // the entry the command created or found
  friend bool operator==(const Saved&, const Saved&) = default;
};
struct Imported {
  bool left_out = false;    // something importable did not fit
  std::uint32_t count = 0;  // links created
  friend bool operator==(const Imported&, const Imported&) = default;
};
struct Entries {
  std::vector<BookmarkEntry> entries;
  friend bool operator==(const Entries&, const Entries&) = default;
};
struct Done {
  friend bool operator==(const Done&, const Done&) = default;
};
struct Error {
  BookmarkError code = BookmarkError::Unavailable;
  friend bool operator==(const Error&, const Error&) = default;
};
}  // namespace bookmark_reply

using BookmarkReply = std::variant<bookmark_reply::Nodes, bookmark_reply::Saved, bookmark_reply::Imported,
                                   bookmark_reply::Entries, bookmark_reply::Done, bookmark_reply::Error>;

// Runs one command on the profile's connection. Writing kinds that change several rows (AddLink, AddFolder, Move,
// Import, Create, Place) run in one store transaction, which a refusal or failure rolls back; the others write in
// single statements. Entries are stamped with `now_unix_seconds` of `clock`.
StoreResult<BookmarkReply> execute_bookmark_command(Connection& connection, const BookmarkCommand& command,
                                                    platform::Clock& clock = platform::real_clock());

// One entry with its index among its siblings, or nothing when there is no such row.
StoreResult<std::optional<BookmarkEntry>> read_bookmark_entry(Connection& connection, std::int64_t id);

// The storage actor's handler of bookmark commands; never fails. A profile that may not be used answers
// `Unavailable` without touching a database or logging; a store failure is logged on standard error as
// "store: bookmarks failed for profile {}: {}" and answered `Unavailable`.
BookmarkReply run_bookmark_command(ProfileStorageAccess& hub, core::ids::ProfileId profile,
                                   const BookmarkCommand& command, platform::Clock& clock = platform::real_clock());

}  // namespace nomvel::store
