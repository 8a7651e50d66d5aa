#include "nomvel/app/bridge/list_checks.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace list_checks_test {

using namespace nomvel::app::bridge;
using nlohmann::json;

Id128 id(std::uint8_t n) {
  Id128 out{};
  out[15] = n;
  return out;
}

TEST(AnyEntryEquals, ValuesMatchWithinTheirKindAndObjectsWhateverTheirKeyOrder) {
  const struct {
    const char* name;
    json offered;
    json chosen;
    bool equal;
  } cases[] = {
      {"integer against float", json(1), json(1.0), false},
      {"float against integer", json(2.0), json(2), false},
      {"floats numerically", json(0.5), json(0.5), true},
      {"signed against unsigned", json(std::int64_t{7}), json(std::uint64_t{7}), true},
      {"negative against unsigned", json(std::int64_t{-1}), json(std::uint64_t{0xFFFFFFFFFFFFFFFF}), false},
      {"null", json(nullptr), json(nullptr), true},
      {"null against false", json(nullptr), json(false), false},
      {"booleans", json(true), json(false), false},
      {"texts byte for byte", json("a"), json("A"), false},
      {"objects with keys in another order", json::parse(R"({"a":1,"b":[true]})"), json::parse(R"({"b":[true],"a":1})"),
       true},
      {"object missing a key", json::parse(R"({"a":1,"b":2})"), json::parse(R"({"a":1,"c":2})"), false},
      {"object with an integer against a float", json::parse(R"({"a":1})"), json::parse(R"({"a":1.0})"), false},
      {"arrays in another order", json::parse("[1,2]"), json::parse("[2,1]"), false},
      {"arrays of another length", json::parse("[1]"), json::parse("[1,1]"), false},
      {"equal nested arrays", json::parse(R"([[1,"x"],{}])"), json::parse(R"([[1,"x"],{}])"), true},
  };
  for (const auto& c : cases) {
    const std::vector<OfferedEntry> offered = {{"search", "web", json("other")}, {"search", "web", c.offered}};
    EXPECT_EQ(any_entry_equals(offered, {"search", "web", c.chosen}), c.equal) << c.name;
  }
  const std::vector<OfferedEntry> offered = {{"search", "web", json(1)}};
  EXPECT_FALSE(any_entry_equals(offered, {"search", "Web", json(1)}));
  EXPECT_FALSE(any_entry_equals(offered, {"Search", "web", json(1)}));
  EXPECT_FALSE(any_entry_equals({}, {"search", "web", json(1)}));
}

TEST(AnyActiveRecordHoldsEntry, OnlyActiveRecordsWithAnEntryInForceMatch) {
  const ExtensionEntryRequest request{id(1), id(2), id(3)};
  const struct {
    const char* name;
    ExtensionRecord record;
    bool holds;
  } cases[] = {
      {"state 1", {id(1), 1, {{id(3), id(2), 0}}}, true},
      {"state 2", {id(1), 2, {{id(9), id(9), 0}, {id(3), id(2), 0}}}, true},
      {"state 0", {id(1), 0, {{id(3), id(2), 0}}}, false},
      {"state 3", {id(1), 3, {{id(3), id(2), 0}}}, false},
      {"the entry's flag set", {id(1), 1, {{id(3), id(2), 1}}}, false},
      {"first compared with B, second with C", {id(1), 1, {{id(2), id(3), 0}}}, false},
      {"another record", {id(4), 1, {{id(3), id(2), 0}}}, false},
      {"no entries", {id(1), 1, {}}, false},
  };
  for (const auto& c : cases) {
    const std::vector<ExtensionRecord> records = {{id(7), 1, {{id(3), id(2), 0}}}, c.record};
    EXPECT_EQ(any_active_record_holds_entry(records, request), c.holds) << c.name;
  }
}

TEST(AnyEnabledEntryNamed, TheNameOfAnEnabledRecordOnly) {
  const std::vector<StoredStyleRecord> records = {
      {"1", "Dark reader", "a.example", "", 0}, {"2", "Wide", "a.example", "", 1}, {"3", "Odd", "a.example", "", 2}};
  EXPECT_FALSE(any_enabled_entry_named(records, "Dark reader"));
  EXPECT_TRUE(any_enabled_entry_named(records, "Wide"));
  EXPECT_FALSE(any_enabled_entry_named(records, "wide"));
  EXPECT_FALSE(any_enabled_entry_named(records, "Odd"));
  EXPECT_FALSE(any_enabled_entry_named(records, "a.example"));
}

TEST(DesktopTaskWaker, WakingCallsWithTheValueAndACopyOfItsTextAndSpendsOnlyItsOwnHold) {
  struct Calls {
    std::vector<std::pair<Id128, std::string>> seen;
  };
  const auto recorded = std::make_shared<Calls>();
  const std::weak_ptr<Calls> spy = recorded;
  DesktopTaskWaker waker(id(5), "0000000000000000000000005", [calls = recorded](const Id128& value, std::string text) {
    calls->seen.emplace_back(value, std::move(text));
  });
  EXPECT_EQ(spy.use_count(), 2);
  EXPECT_EQ(waker.holds(), 1);

  waker.wake_by_ref();
  EXPECT_EQ(waker.holds(), 1);
  DesktopTaskWaker copy = waker.clone();
  EXPECT_EQ(waker.holds(), 2);

  std::move(copy).wake();
  EXPECT_EQ(copy.holds(), 0);
  EXPECT_EQ(waker.holds(), 1);
  ASSERT_EQ(recorded->seen.size(), 2u);
  for (const auto& [value, text] : recorded->seen) {
    EXPECT_EQ(value, id(5));
    EXPECT_EQ(text, "0000000000000000000000005");
  }
  std::move(copy).wake();  // a spent hold calls nothing
  EXPECT_EQ(recorded->seen.size(), 2u);

  std::move(waker).wake();
  EXPECT_EQ(recorded->seen.size(), 3u);
  EXPECT_EQ(spy.use_count(), 1) << "only the test's view is left once the last hold is spent";
}

}  // namespace list_checks_test
