/*
 * Declares the JSON shapes of the history, bookmark, site data and browsing data replies, and
 * turns the two time range choices into seconds. A NOMVEL_JSON_TYPE body pairs wire keys, given as
 * string literals, with C++ members and builds one declaration from them. The reply unions name
 * their variant in a "kind" key beside the variant's own fields, so a reader looks at kind first
 * and then at the fields that belong to it. The range functions stand apart from the declarations
 * and share only the constants below.
 */
#include "nomvel/ipc/data_replies.hpp"

#include "module_paths.hpp"
#include "nomvel/json/declare.hpp"

namespace nomvel::ipc {

namespace {
constexpr std::int64_t kHourSeconds = 3'600;
constexpr std::int64_t kDaySeconds = 86'400;
constexpr std::int64_t kWeekSeconds = 604'800;
// 28 days of 86,400 seconds, which is 4 times kWeekSeconds and not a calendar month.
constexpr std::int64_t kFourWeeksSeconds = 2'419'200;
}  // namespace

// Gives the length of a history range in seconds, with nullopt rather than 0 meaning no time
// limit. Day gives 86,400 and Everything gives nullopt, so a caller has to test the result before
// doing arithmetic with it.
std::optional<std::int64_t> range_seconds(HistoryRange range) {
  // There is no default label, so a compiler that warns about unhandled enumerators can point at a
  // newly added one.
  switch (range) {
    case HistoryRange::Hour: return kHourSeconds;
    case HistoryRange::Day: return kDaySeconds;
    case HistoryRange::Week: return kWeekSeconds;
    case HistoryRange::Everything: return std::nullopt;
  }
  // Reached only by a value that no case names. It gives the same nullopt as Everything, so a new
  // enumerator without its own case would read as unlimited.
  return std::nullopt;
}

// Same contract as the history overload, with FourWeeks added. The two enums are separate types,
// so the argument picks the overload, and a range added to one list does not appear in the other.
std::optional<std::int64_t> range_seconds(BrowsingDataRange range) {
  switch (range) {
    case BrowsingDataRange::Hour: return kHourSeconds;
    case BrowsingDataRange::Day: return kDaySeconds;
    case BrowsingDataRange::Week: return kWeekSeconds;
    case BrowsingDataRange::FourWeeks: return kFourWeeksSeconds;
    case BrowsingDataRange::Everything: return std::nullopt;
  }
  return std::nullopt;
}

// id and visited_at travel as decimal text, not as JSON numbers. A reader that holds numbers as
// doubles is exact only up to 2^53, so 9007199254740993 would arrive changed as a number but
// survives as text.
NOMVEL_JSON_TYPE(HistoryVisitView) {
  using V = HistoryVisitView;
  // The function-local static is initialized once, on the first call, and later calls reuse the
  // finished declaration. The string is the wire key: renaming the C++ member leaves the JSON as
  // it is, while editing the string changes what the other side sees.
  static const auto& decl = json::record<V>(modules::kLib, "HistoryVisitView")
                                .decimal_text_field("id", &V::id, json::required)
                                .field("url", &V::url, json::required)
                                .field("title", &V::title, json::required)
                                .decimal_text_field("visited_at", &V::visited_at, json::required)
                                .field("icon", &V::icon, json::null_when_none)
                                .build();
  return decl;
}

namespace history_response {
// The variant name passes through SnakeCase into the kind key, so ClosedTabs becomes "closed_tabs"
// and Removed goes out as {"kind":"removed","count":3}. Reopened is a unit and has no fields
// beside its kind. A Page with nothing in next writes null there.
NOMVEL_JSON_TYPE(HistoryResponse) {
  static const auto& decl =
      json::tagged_union<HistoryResponse>(modules::kLib, "HistoryResponse", {}, json::Tagging::internal("kind"))
          .rename_all(json::Rename::SnakeCase)
          .variant<Page>("Page", {},
                         json::fields<Page>()
                             .field("visits", &Page::visits, json::required)
                             .field("next", &Page::next, json::null_when_none))
          .variant<Removed>("Removed", {}, json::fields<Removed>().field("count", &Removed::count, json::required))
          .variant<ClosedTabs>("ClosedTabs", {},
                               json::fields<ClosedTabs>().field("tabs", &ClosedTabs::tabs, json::required))
          .unit<Reopened>("Reopened")
          .variant<Error>("Error", {}, json::fields<Error>().field("error", &Error::error, json::required))
          .build();
  return decl;
}
}  // namespace history_response

NOMVEL_JSON_TYPE(BookmarkCrumb) {
  using C = BookmarkCrumb;
  static const auto& decl = json::record<C>(modules::kLib, "BookmarkCrumb")
                                .field("id", &C::id, json::required)
                                .field("title", &C::title, json::required)
                                .build();
  return decl;
}

// url, icon and parent may be null, but children is required, so an entry with no children still
// carries that key.
NOMVEL_JSON_TYPE(BookmarkView) {
  using V = BookmarkView;
  static const auto& decl = json::record<V>(modules::kLib, "BookmarkView")
                                .field("id", &V::id, json::required)
                                .field("title", &V::title, json::required)
                                .field("url", &V::url, json::null_when_none)
                                .field("icon", &V::icon, json::null_when_none)
                                .field("children", &V::children, json::required)
                                .field("parent", &V::parent, json::null_when_none)
                                .build();
  return decl;
}

// SnakeCase sets the wire spelling, so Unavailable is "unavailable". Renaming a string here
// changes the protocol even if the enumerator keeps its name.
NOMVEL_JSON_TYPE(BookmarkError) {
  using E = BookmarkError;
  static const auto& decl = json::enumeration<E>(modules::kLib, "BookmarkError")
                                .rename_all(json::Rename::SnakeCase)
                                .value(E::Missing, "Missing")
                                .value(E::Full, "Full")
                                .value(E::Cycle, "Cycle")
                                .value(E::Invalid, "Invalid")
                                .value(E::Unavailable, "Unavailable")
                                .value(E::Capacity, "Capacity")
                                .build();
  return decl;
}

namespace bookmark_response {
// The variant structs live in this nested namespace because the other reply unions have an Error
// of their own. Listing may have a null folder while path and items are required, and Saved may
// have a null id, so a reader has to cope with a successful save that names no entry.
NOMVEL_JSON_TYPE(BookmarkResponse) {
  static const auto& decl =
      json::tagged_union<BookmarkResponse>(modules::kLib, "BookmarkResponse", {}, json::Tagging::internal("kind"))
          .rename_all(json::Rename::SnakeCase)
          .variant<Listing>("Listing", {},
                            json::fields<Listing>()
                                .field("folder", &Listing::folder, json::null_when_none)
                                .field("path", &Listing::path, json::required)
                                .field("items", &Listing::items, json::required))
          .variant<Results>("Results", {}, json::fields<Results>().field("items", &Results::items, json::required))
          .variant<Saved>("Saved", {}, json::fields<Saved>().field("id", &Saved::id, json::null_when_none))
          .variant<Error>("Error", {}, json::fields<Error>().field("error", &Error::error, json::required))
          .build();
  return decl;
}
}  // namespace bookmark_response

NOMVEL_JSON_TYPE(SiteDataView) {
  using V = SiteDataView;
  static const auto& decl = json::record<V>(modules::kLib, "SiteDataView")
                                .field("site", &V::site, json::required)
                                .field("cookies", &V::cookies, json::required)
                                .field("storage", &V::storage, json::required)
                                .build();
  return decl;
}

// Shares Invalid, Unavailable and Capacity with BookmarkError, yet it is a separate enum with its
// own list, so a value added to one has to be added to the other by hand.
NOMVEL_JSON_TYPE(BrowsingDataError) {
  using E = BrowsingDataError;
  static const auto& decl = json::enumeration<E>(modules::kLib, "BrowsingDataError")
                                .rename_all(json::Rename::SnakeCase)
                                .value(E::Invalid, "Invalid")
                                .value(E::Unavailable, "Unavailable")
                                .value(E::Capacity, "Capacity")
                                .value(E::Failed, "Failed")
                                .value(E::Private, "Private")
                                .build();
  return decl;
}

namespace browsing_data_response {
// Cleared and PartlyCleared are two units, not one variant with a flag, so a partial clear arrives
// as {"kind":"partly_cleared"} and gives no detail. Sites does use a flag: partial is required, so
// the key is there even when it is false.
NOMVEL_JSON_TYPE(BrowsingDataResponse) {
  static const auto& decl =
      json::tagged_union<BrowsingDataResponse>(modules::kLib, "BrowsingDataResponse", {},
                                               json::Tagging::internal("kind"))
          .rename_all(json::Rename::SnakeCase)
          .unit<Cleared>("Cleared")
          .unit<PartlyCleared>("PartlyCleared")
          .variant<Sites>("Sites", {},
                          json::fields<Sites>()
                              .field("sites", &Sites::sites, json::required)
                              .field("partial", &Sites::partial, json::required))
          .variant<Error>("Error", {}, json::fields<Error>().field("error", &Error::error, json::required))
          .build();
  return decl;
}
}  // namespace browsing_data_response

}  // namespace nomvel::ipc
