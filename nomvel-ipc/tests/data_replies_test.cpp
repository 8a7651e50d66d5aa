// The history, bookmark and browsing-data records: the shell-only history clear that never crosses, the replies as
// the front-end reads them, the ranges in seconds and the failures as bare strings.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "nomvel/ipc/calls.hpp"
#include "nomvel/ipc/data_replies.hpp"
#include "nomvel/json/declare.hpp"
#include "nomvel/json/registry.hpp"
#include "refusal_text.hpp"

namespace nomvel::ipc {
namespace data_replies_test {

using refusal_text::read_argument_back;
using refusal_text::read_back;
using refusal_text::Row;

TEST(HistoryCallJson, TheShellsOwnClearNeverCrosses) {
  static constexpr Row rows[] = {
      {&read_argument_back<HistoryCall>, R"({"kind":"clear_since","since":1700000000})",
       "refused: unknown variant `clear_since`, expected one of `page`, `forget`, `clear`, `closed_tabs`, "
       "`reopen_closed`"},
      {&read_argument_back<HistoryCall>, R"({"kind":"page","query":"","range":"week","limit":50})",
       R"({"kind":"page","query":"","range":"week","before":null,"limit":50})"},
  };
  refusal_text::expect_rows(rows);

  json::Registry registry;
  registry.add<HistoryCall>();
  const auto* entry = registry.find("nomvel_ipc::HistoryCall");
  ASSERT_NE(entry, nullptr);
  std::size_t skipped = 0;
  for (const auto& v : entry->variants) {
    if (v.skip) {
      ++skipped;
      EXPECT_EQ(v.name, "ClearSince");
    }
  }
  EXPECT_EQ(skipped, 1u);
}

TEST(HistoryResponseJson, PagesRemovalsAndErrors) {
  using namespace history_response;
  EXPECT_EQ(json::write(HistoryResponse(Page{})), R"({"kind":"page","visits":[],"next":null})");
  const HistoryResponse page(Page{{{9007199254740993, "https://a.example/", "A", 1700000000, IconRef{"https://a.example", "3"}}},
                                  "9007199254740993"});
  const std::string page_text =
      R"({"kind":"page","visits":[{"id":"9007199254740993","url":"https://a.example/","title":"A",)"
      R"("visited_at":"1700000000","icon":{"origin":"https://a.example","revision":"3"}}],"next":"9007199254740993"})";
  EXPECT_EQ(json::write(page), page_text);
  EXPECT_EQ(read_back<HistoryResponse>(page_text), page_text);
  EXPECT_EQ(json::write(HistoryResponse(Removed{0})), R"({"kind":"removed","count":0})");
  EXPECT_EQ(json::write(HistoryResponse(Reopened{})), R"({"kind":"reopened"})");
  EXPECT_EQ(json::write(HistoryResponse(Error{HistoryError::Capacity})), R"({"kind":"error","error":"capacity"})");
  EXPECT_EQ(read_back<HistoryResponse>(R"({"kind":"page","visits":[{"id":12,"url":"u","title":"t",)"
                                       R"("visited_at":"1","icon":null}],"next":null})"),
            "refused: invalid type: integer `12`, expected a string");
}

TEST(BookmarkResponseJson, ListingsSavesAndErrors) {
  using namespace bookmark_response;
  EXPECT_EQ(json::write(BookmarkResponse(Listing{})), R"({"kind":"listing","folder":null,"path":[],"items":[]})");
  const BookmarkResponse nested(Listing{"7", {{"3", "Work"}, {"7", "Docs"}},
                                        {{"12", "Plan", "https://plan.example/", std::nullopt, 0, "7"},
                                         {"13", "Old", std::nullopt, std::nullopt, 4, "7"}}});
  const std::string nested_text =
      R"({"kind":"listing","folder":"7","path":[{"id":"3","title":"Work"},{"id":"7","title":"Docs"}],)"
      R"("items":[{"id":"12","title":"Plan","url":"https://plan.example/","icon":null,"children":0,"parent":"7"},)"
      R"({"id":"13","title":"Old","url":null,"icon":null,"children":4,"parent":"7"}]})";
  EXPECT_EQ(json::write(nested), nested_text);
  EXPECT_EQ(read_back<BookmarkResponse>(nested_text), nested_text);
  EXPECT_EQ(json::write(BookmarkResponse(Saved{})), R"({"kind":"saved","id":null})");
  EXPECT_EQ(json::write(BookmarkResponse(Saved{"42"})), R"({"kind":"saved","id":"42"})");
  EXPECT_EQ(json::write(BookmarkResponse(Error{BookmarkError::Full})), R"({"kind":"error","error":"full"})");
}

TEST(BrowsingDataResponseJson, SitesAndClears) {
  using namespace browsing_data_response;
  EXPECT_EQ(json::write(BrowsingDataResponse(Sites{{}, true})), R"({"kind":"sites","sites":[],"partial":true})");
  EXPECT_EQ(read_back<BrowsingDataResponse>(R"({"kind":"sites","sites":[],"partial":true})"),
            R"({"kind":"sites","sites":[],"partial":true})");
  EXPECT_EQ(json::write(BrowsingDataResponse(Sites{{{"a.example", true, false}}, false})),
            R"({"kind":"sites","sites":[{"site":"a.example","cookies":true,"storage":false}],"partial":false})");
  EXPECT_EQ(json::write(BrowsingDataResponse(PartlyCleared{})), R"({"kind":"partly_cleared"})");
  EXPECT_EQ(json::write(BrowsingDataResponse(Error{BrowsingDataError::Private})),
            R"({"kind":"error","error":"private"})");
}

TEST(DataErrors, CrossAsBareStrings) {
  EXPECT_EQ(json::write(HistoryError::Capacity), R"("capacity")");
  EXPECT_EQ(json::write(BookmarkError::Capacity), R"("capacity")");
  EXPECT_EQ(json::write(BrowsingDataError::Capacity), R"("capacity")");
  EXPECT_EQ(json::write(BookmarkError::Cycle), R"("cycle")");
  EXPECT_EQ(json::write(BrowsingDataRange::FourWeeks), R"("four_weeks")");
}

TEST(DataRanges, SecondsBack) {
  EXPECT_EQ(range_seconds(HistoryRange::Hour), 3'600);
  EXPECT_EQ(range_seconds(HistoryRange::Day), 86'400);
  EXPECT_EQ(range_seconds(HistoryRange::Week), 604'800);
  EXPECT_EQ(range_seconds(HistoryRange::Everything), std::nullopt);
  EXPECT_EQ(range_seconds(BrowsingDataRange::Hour), 3'600);
  EXPECT_EQ(range_seconds(BrowsingDataRange::Day), 86'400);
  EXPECT_EQ(range_seconds(BrowsingDataRange::Week), 604'800);
  EXPECT_EQ(range_seconds(BrowsingDataRange::FourWeeks), 2'419'200);
  EXPECT_EQ(range_seconds(BrowsingDataRange::Everything), std::nullopt);
}

}  // namespace data_replies_test
}  // namespace nomvel::ipc
