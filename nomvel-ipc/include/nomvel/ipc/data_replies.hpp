#pragma once
// The replies of the history list, the Bookmarks panel and the browsing-data surfaces (module "nomvel_ipc"), with
// the views they list, the closed failures they carry and the bounds the shell keeps for these calls. Row ids and
// Unix seconds cross as decimal text, so the front-end never parses a 64-bit integer as a JSON number.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "nomvel/ipc/calls.hpp"
#include "nomvel/ipc/tab.hpp"
#include "nomvel/json/json.hpp"

namespace nomvel::ipc {

// History and bookmark requests that may wait for their answers at once; one more is answered `capacity`.
inline constexpr std::size_t kMaxHistoryCallsInFlight = 8;
inline constexpr std::size_t kMaxBookmarkCallsInFlight = 8;
// Bookmarks and folders of one profile together; one more is answered `full`.
inline constexpr std::size_t kMaxBookmarkEntries = 50'000;

// How many seconds before now the range reaches; none for `everything`.
std::optional<std::int64_t> range_seconds(HistoryRange range);
std::optional<std::int64_t> range_seconds(BrowsingDataRange range);

// ---- History ------------------------------------------------------------------------------------------------------

// One recorded visit; visits are not merged by address.
struct HistoryVisitView {
  // The row id, and the cursor `before` echoes.
  std::int64_t id = 0;
  std::string url;
  std::string title;
  // Unix seconds.
  std::int64_t visited_at = 0;
  std::optional<IconRef> icon;
  friend bool operator==(const HistoryVisitView&, const HistoryVisitView&) = default;
};
NOMVEL_JSON_TYPE(HistoryVisitView);

namespace history_response {
// One page of visits, newest first; `next` is the cursor of the following page, none once the list is exhausted.
struct Page {
  std::vector<HistoryVisitView> visits;
  std::optional<std::string> next;
  friend bool operator==(const Page&, const Page&) = default;
};
// What a forget or a clear removed; zero is a success that matched nothing.
struct Removed {
  std::uint32_t count = 0;
  friend bool operator==(const Removed&, const Removed&) = default;
};
struct ClosedTabs {
  std::vector<ClosedTabView> tabs;
  friend bool operator==(const ClosedTabs&, const ClosedTabs&) = default;
};
struct Reopened {
  friend bool operator==(const Reopened&, const Reopened&) = default;
};
struct Error {
  HistoryError error = HistoryError::Invalid;
  friend bool operator==(const Error&, const Error&) = default;
};
using HistoryResponse = std::variant<Page, Removed, ClosedTabs, Reopened, Error>;
NOMVEL_JSON_TYPE(HistoryResponse);
}  // namespace history_response
using history_response::HistoryResponse;

// ---- Bookmarks ----------------------------------------------------------------------------------------------------

// One folder on the way from the top level to a listed folder.
struct BookmarkCrumb {
  std::string id;
  std::string title;
  friend bool operator==(const BookmarkCrumb&, const BookmarkCrumb&) = default;
};
NOMVEL_JSON_TYPE(BookmarkCrumb);

// One bookmark, or a folder (no `url`).
struct BookmarkView {
  std::string id;
  std::string title;
  std::optional<std::string> url;
  std::optional<IconRef> icon;
  // A folder's direct children.
  std::uint32_t children = 0;
  // None at the top level.
  std::optional<std::string> parent;
  friend bool operator==(const BookmarkView&, const BookmarkView&) = default;
};
NOMVEL_JSON_TYPE(BookmarkView);

enum class BookmarkError : std::uint8_t { Missing, Full, Cycle, Invalid, Unavailable, Capacity };
NOMVEL_JSON_TYPE(BookmarkError);

namespace bookmark_response {
// A folder's contents and the folders from the top level down to it, itself last; the top level has no folder and
// an empty path.
struct Listing {
  std::optional<std::string> folder;
  std::vector<BookmarkCrumb> path;
  std::vector<BookmarkView> items;
  friend bool operator==(const Listing&, const Listing&) = default;
};
struct Results {
  std::vector<BookmarkView> items;
  friend bool operator==(const Results&, const Results&) = default;
};
// A write applied; `id` names what an add created, and is none for the other writes.
struct Saved {
  std::optional<std::string> id;
  friend bool operator==(const Saved&, const Saved&) = default;
};
struct Error {
  BookmarkError error = BookmarkError::Invalid;
  friend bool operator==(const Error&, const Error&) = default;
};
using BookmarkResponse = std::variant<Listing, Results, Saved, Error>;
NOMVEL_JSON_TYPE(BookmarkResponse);
}  // namespace bookmark_response
using bookmark_response::BookmarkResponse;

// ---- Browsing data ------------------------------------------------------------------------------------------------

// A site the profile holds data for, named as `ForgetSite` takes it back.
struct SiteDataView {
  std::string site;
  bool cookies = false;
  bool storage = false;
  friend bool operator==(const SiteDataView&, const SiteDataView&) = default;
};
NOMVEL_JSON_TYPE(SiteDataView);

enum class BrowsingDataError : std::uint8_t { Invalid, Unavailable, Capacity, Failed, Private };
NOMVEL_JSON_TYPE(BrowsingDataError);

namespace browsing_data_response {
struct Cleared {
  friend bool operator==(const Cleared&, const Cleared&) = default;
};
// Removed, but some of it may remain: the engine would not delete everything or could not reach every place.
struct PartlyCleared {
  friend bool operator==(const PartlyCleared&, const PartlyCleared&) = default;
};
// `partial`: the engine names sites only by some of what it holds, so the list may miss sites.
struct Sites {
  std::vector<SiteDataView> sites;
  bool partial = false;
  friend bool operator==(const Sites&, const Sites&) = default;
};
struct Error {
  BrowsingDataError error = BrowsingDataError::Invalid;
  friend bool operator==(const Error&, const Error&) = default;
};
using BrowsingDataResponse = std::variant<Cleared, PartlyCleared, Sites, Error>;
NOMVEL_JSON_TYPE(BrowsingDataResponse);
}  // namespace browsing_data_response
using browsing_data_response::BrowsingDataResponse;

}  // namespace nomvel::ipc
