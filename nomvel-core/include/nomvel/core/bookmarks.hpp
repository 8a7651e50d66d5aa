#pragma once
// Bookmark titles as they are stored, and the two export writers: bookmarks as a Netscape bookmark file (the HTML
// form other browsers import) and history as CSV lines. All of them are pure and cannot fail.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace nomvel::core {

inline constexpr std::size_t kMaxBookmarkTitleBytes = 512;
// Folders listed at a depth above this are left out with everything below them; it also ends a cycle of parents.
inline constexpr std::size_t kMaxBookmarkExportFolderDepth = 31;

inline constexpr std::string_view kBookmarkHtmlHeader =
    "<!DOCTYPE NETSCAPE-Bookmark-file-1>\n"
    "<!-- This is an automatically generated file.\n"
    "     It will be read and overwritten.\n"
    "     DO NOT EDIT! -->\n"
    "<META HTTP-EQUIV=\"Content-Type\" CONTENT=\"text/html; charset=UTF-8\">\n"
    "<TITLE>Bookmarks</TITLE>\n"
    "<H1>Bookmarks</H1>\n";

// Written once before the first page of rows.
inline constexpr std::string_view kHistoryCsvHeader = "date,title,url\r\n";

// One line of single-spaced words, at most 512 bytes of whole characters: every run of white space and control
// characters becomes one space, none at either end. Ill-formed UTF-8 becomes U+FFFD.
std::string compact_bookmark_title(std::string_view text);

struct BookmarkRow {
  std::int64_t id = 0;
  std::optional<std::int64_t> parent;  // absent at the top level
  std::string title;
  std::optional<std::string> url;  // absent for a folder
};

// The whole file for a profile's rows, which come in the order they are to appear among their siblings. Rows that
// no reached folder holds are not written, and a folder's id is listed once: a later folder row reusing it is left
// out, so a damaged tree cannot repeat a subtree.
std::string export_bookmarks_html(std::span<const BookmarkRow> rows);

struct HistoryRow {
  std::string url;
  std::string title;
  std::int64_t visit_time = 0;  // Unix seconds
};

// Appends "date,title,url" lines, each ending in CR LF, with the date in UTC as "YYYY-MM-DDTHH:MM:SSZ".
void write_history_csv_rows(std::span<const HistoryRow> rows, std::string& out);

}  // namespace nomvel::core
