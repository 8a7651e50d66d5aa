/*
 * Sends history calls through run_history_call, and typed text through history_suggestions_for,
 * against a fake store that logs what reaches it. The tests compare the answer with that log: a
 * refused call must leave the log empty, and a removal must reach the store in a set order. The
 * fake's replies are fixed or computed from the query, so expected counts and cursors can be
 * worked out by hand. Its log grows until a test clears it, so the table cases each build a new
 * port.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/app/shell/history_calls.hpp"

namespace history_calls_test {

using namespace nomvel::app;

const nomvel::core::ids::ProfileId kProfile(nomvel::core::Ulid{1, 1});
// In seconds, as the ranges below show: an hour back is 1,000,000 - 3,600 = 996,400.
constexpr std::int64_t kNow = 1'000'000;

// Logs every store call; pages hold `page_rows` visits with ids counting down from the cursor.
class HistoryCallsPort final : public AppStorePort {
 public:
  std::expected<std::vector<HistoryPageVisit>, HistoryPageReadFailure> read_history_export_page(
      nomvel::core::ids::ProfileId, const HistoryPageQuery& query) override {
    calls.push_back("page");
    last_query = query;
    if (fail) return std::unexpected(HistoryPageReadFailure::timed_out);
    std::vector<HistoryPageVisit> visits;
    // The cursor is exclusive: 100 with a limit of 5 gives ids 99 down to 95, and no cursor starts
    // at 999. The page ends at the smaller of the limit and page_rows, which is how a test gets a
    // short page.
    for (std::int64_t id = query.before.value_or(1000) - 1; visits.size() < std::min(query.limit, page_rows); --id) {
      visits.push_back({id, "https://a.example/", "A", id});
    }
    return visits;
  }
  std::vector<HistoryPageVisit> search_history_records(nomvel::core::ids::ProfileId, std::string_view text,
                                                       std::uint32_t limit) override {
    calls.push_back("search " + std::string(text) + " " + std::to_string(limit));
    return {{1, "https://a.example/", "A", 1}};
  }
  std::optional<std::uint64_t> forget_history_urls(nomvel::core::ids::ProfileId,
                                                   const std::vector<std::string>& urls) override {
    calls.push_back("forget " + std::to_string(urls.size()));
    // Fixed, and unlike the one address the test passes, so the answer is seen to carry the
    // store's count and not the length of the list.
    return 3;
  }
  void begin_history_removal(nomvel::core::ids::ProfileId, std::optional<std::int64_t> since) override {
    calls.push_back("begin " + (since ? std::to_string(*since) : std::string("all")));
  }
  std::optional<std::uint64_t> remove_history_visits(nomvel::core::ids::ProfileId,
                                                     std::optional<std::int64_t> since) override {
    calls.push_back("remove " + (since ? std::to_string(*since) : std::string("all")));
    if (fail) return std::nullopt;
    return 7;
  }

  std::uint32_t page_rows = 5;
  bool fail = false;
  std::vector<std::string> calls;
  HistoryPageQuery last_query;
};

TEST(HistoryCalls, PagesTakeTheirRangeAndCursor) {
  const struct {
    const char* name;
    HistoryRange range;
    std::optional<std::string> before;
    std::optional<std::int64_t> since;
    // What the text in `before` must become. "12a" and "" both give no cursor, so a number
    // followed by other characters is not cut down to 12.
    std::optional<std::int64_t> cursor;
  } cases[] = {
      {"hour", HistoryRange::Hour, "500", kNow - 3'600, 500},
      {"day", HistoryRange::Day, std::nullopt, kNow - 86'400, std::nullopt},
      {"week", HistoryRange::Week, "12a", kNow - 604'800, std::nullopt},
      {"everything", HistoryRange::Everything, "", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    HistoryCallsPort port;
    run_history_call(port, kProfile, HistoryPageCall{"news", c.range, c.before, 5}, kNow);
    EXPECT_EQ(port.last_query.since, c.since) << c.name;
    EXPECT_EQ(port.last_query.before, c.cursor) << c.name;
    EXPECT_EQ(port.last_query.text, "news") << c.name;
  }
}

TEST(HistoryCalls, OnlyAFullPageGivesTheNextCursor) {
  HistoryCallsPort port;
  // Ids 99 to 95 fill the limit of 5, so the last id becomes the cursor and the next page would
  // start at 94.
  const auto full = std::get<HistoryPageAnswer>(run_history_call(port, kProfile, HistoryPageCall{"", {}, "100", 5}, kNow));
  EXPECT_EQ(full.visits.size(), 5u);
  EXPECT_EQ(full.next_cursor, "95");
  // The fake stops at 5 rows while 6 were asked for; the short page marks the end, so no cursor is
  // given.
  const auto part = std::get<HistoryPageAnswer>(run_history_call(port, kProfile, HistoryPageCall{"", {}, "100", 6}, kNow));
  EXPECT_EQ(part.visits.size(), 5u);
  EXPECT_FALSE(part.next_cursor);
  port.fail = true;
  EXPECT_EQ(std::get<HistoryPageAnswer>(run_history_call(port, kProfile, HistoryPageCall{"", {}, {}, 5}, kNow)),
            HistoryPageAnswer{});
}

TEST(HistoryCalls, ArgumentsOutsideTheLimitsMakeNoStoreCall) {
  // One byte over the limit; the 4,096 bytes used further down are still accepted.
  const std::string long_text(4'097, 'a');
  const struct {
    const char* name;
    HistoryCall call;
  } cases[] = {
      {"page text of 4,097 bytes", HistoryPageCall{long_text, HistoryRange::Everything, {}, 5}},
      {"page limit 0", HistoryPageCall{"", HistoryRange::Everything, {}, 0}},
      {"forget nothing", HistoryForgetCall{}},
      {"forget 101", HistoryForgetCall{std::vector<std::string>(101, "https://a.example/")}},
  };
  for (const auto& c : cases) {
    HistoryCallsPort port;
    const auto answer = run_history_call(port, kProfile, c.call, kNow);
    EXPECT_TRUE(port.calls.empty()) << c.name;
    // The table mixes page and removal calls, so the answer's type picks the check. A new case
    // with a third type of answer would be checked only for making no store call.
    if (const auto* page = std::get_if<HistoryPageAnswer>(&answer)) {
      EXPECT_TRUE(page->visits.empty()) << c.name;
    }
    if (const auto* removal = std::get_if<HistoryRemovalAnswer>(&answer)) {
      EXPECT_FALSE(removal->ok) << c.name;
    }
  }
  HistoryCallsPort port;
  EXPECT_TRUE(history_suggestions_for(port, kProfile, long_text).empty());
  EXPECT_TRUE(port.calls.empty());
  EXPECT_EQ(history_suggestions_for(port, kProfile, std::string(4'096, 'b')).size(), 1u);
  EXPECT_EQ(port.calls.back(), std::string("search ") + std::string(4'096, 'b') + " 10");
}

TEST(HistoryCalls, RemovalsAndCallsAnsweredElsewhere) {
  HistoryCallsPort port;
  EXPECT_EQ(run_history_call(port, kProfile, HistoryForgetCall{{"https://a.example/"}}, kNow),
            HistoryCallAnswer(HistoryRemovalAnswer{true, 3}));
  EXPECT_EQ(run_history_call(port, kProfile, HistoryClearCall{}, kNow), HistoryCallAnswer(HistoryRemovalAnswer{true, 7}));
  EXPECT_EQ(run_history_call(port, kProfile, HistoryClearSinceCall{500}, kNow),
            HistoryCallAnswer(HistoryRemovalAnswer{true, 7}));
  // Both clearing calls announce the removal before removing, with the same bound each time;
  // forgetting addresses has no such first step.
  EXPECT_EQ(port.calls, (std::vector<std::string>{"forget 1", "begin all", "remove all", "begin 500", "remove 500"}));
  port.fail = true;
  EXPECT_EQ(run_history_call(port, kProfile, HistoryClearCall{}, kNow), HistoryCallAnswer(HistoryRemovalAnswer{}));
  for (const HistoryCall& call : {HistoryCall(HistoryClosedTabsCall{}), HistoryCall(HistoryReopenClosedCall{})}) {
    // The removals above left entries in the shared port's log, which would fail the empty check.
    port.calls.clear();
    EXPECT_EQ(run_history_call(port, kProfile, call, kNow), HistoryCallAnswer(HistoryUnsupported{}));
    EXPECT_TRUE(port.calls.empty());
  }
}

}  // namespace history_calls_test
