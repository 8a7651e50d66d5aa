// The items of a run's execution held to their JSON bound, on a stand-in item record written by the JSON writer and
// counted at every write.

#include "nomvel/app/work_runtime/output_bounds.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/core/utf8.hpp"
#include "nomvel/json/writer.hpp"

namespace nomvel::app::work_runtime {
namespace {

// An absent body and an empty one are different items here: the first leaves the "body" key out of
// the JSON, the second writes the key with an empty string. A cut must therefore never turn the
// one into the other.
struct StandInItem {
  std::optional<std::string> body;
  double score = 0;
};

// Adapts StandInItem to the form the cutting code works through: one function gives the JSON
// length or the writer's message, the other a pointer to the body, null when there is none. The
// first lambda captures `this`, so a copied CountingForm would go on counting in the object it was
// copied from.
struct CountingForm {
  int writes = 0;
  ExecutionItemsForm<StandInItem> form{
      [this](const std::vector<StandInItem>& items) -> std::expected<std::size_t, std::string> {
        ++writes;
        std::string out;
        json::Writer writer(out);
        writer.begin_array();
        for (const StandInItem& item : items) {
          writer.begin_object();
          if (item.body) {
            writer.key("body");
            writer.string(*item.body);
          }
          writer.key("score");
          writer.real(item.score);
          writer.end_object();
        }
        writer.end_array();
        if (writer.failure()) return std::unexpected(writer.failure()->message);
        return out.size();
      },
      [](StandInItem& item) { return item.body ? &*item.body : nullptr; }};
  std::size_t length(const std::vector<StandInItem>& items) {
    const auto written = form.json_length(items);
    // Measuring by the test itself is taken back out of the count, so `writes` holds what
    // fit_execution_items caused. A failed write reads as length 0.
    --writes;
    return written.value_or(0);
  }
};

// One bodyless item and one whose body of `unit` repeated makes the JSON exactly `bytes` long.
std::vector<StandInItem> stand_in_items_of_length(std::size_t bytes, std::string_view unit) {
  std::vector<StandInItem> items{{std::nullopt, 1.5}, {std::string(), 2.5}};
  // Measured with the second body still empty, so `room` is what the body may add. `bytes` must be
  // at least that length, or the unsigned subtraction wraps.
  CountingForm measure;
  // The writer escapes none of these characters, so the body adds its own bytes.
  const std::size_t room = bytes - measure.length(items);
  for (std::size_t i = 0; i < room / unit.size(); ++i) items[1].body->append(unit);
  // The remainder is filled with one-byte characters to hit the length exactly: an odd room with a
  // two-byte unit takes one 'x'.
  items[1].body->append(room % unit.size(), 'x');
  return items;
}

TEST(FitExecutionItems, KeepsFittingItemsAndCutsOthersByTheLongestBodyThatFits) {
  struct Case {
    const char* name;
    std::size_t bytes;
    std::string_view unit;
    bool unchanged;
  };
  const Case cases[] = {
      {"exactly the bound", kExecutionItemsMaxBytes, "a", true},
      {"one byte over", kExecutionItemsMaxBytes + 1, "a", false},
      {"two-byte characters one byte over", kExecutionItemsMaxBytes + 1, "\xC3\xA9", false},
      {"far over", 40'000, "\xE2\x82\xAC", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CountingForm counting;
    const auto items = stand_in_items_of_length(c.bytes, c.unit);
    ASSERT_EQ(counting.length(items), c.bytes);
    const auto fitted = fit_execution_items(items, counting.form);
    ASSERT_TRUE(fitted.has_value());
    // The longest row has fewer than 13,334 three-byte characters. Halving that range takes at
    // most 14 steps, which with one write of the whole list makes 15; trying lengths one by one
    // would go far beyond it.
    EXPECT_LE(counting.writes, 15);
    if (c.unchanged) {
      EXPECT_EQ(counting.writes, 1);
      EXPECT_EQ((*fitted)[1].body, items[1].body);
      continue;
    }
    // The cut is counted in characters, not bytes, because the floor and the step to the next
    // longer cut below are in characters.
    const auto cut = core::utf8::count_chars(*(*fitted)[1].body);
    ASSERT_TRUE(cut.has_value());
    EXPECT_GE(*cut, kExecutionItemBodyFloor);
    EXPECT_LE(counting.length(*fitted), kExecutionItemsMaxBytes);
    // One character more would not fit: the cut is the longest.
    EXPECT_GT(counting.length(copy_execution_items_cut(items, counting.form, *cut + 1)), kExecutionItemsMaxBytes);
    EXPECT_FALSE((*fitted)[0].body.has_value());
    EXPECT_EQ((*fitted)[0].score, 1.5);
  }
}

TEST(FitExecutionItems, RefusesItemsTooLargeAtTheShortestBodyAndPassesTheWritersFailure) {
  CountingForm counting;
  std::vector<StandInItem> many(60, StandInItem{std::string(300, 'b'), 1.0});
  EXPECT_EQ(fit_execution_items(many, counting.form), std::unexpected(ExecutionItemsRefusal{true, {}}));
  // Two writes show that no search is made once the shortest bodies are known not to fit; 60
  // bodies of 300 bytes are 18,000 bytes before any JSON around them.
  EXPECT_EQ(counting.writes, 2);

  auto broken = stand_in_items_of_length(kExecutionItemsMaxBytes + 1, "a");
  // JSON has no form for NaN, so the writer fails. The score is replaced after the list was sized,
  // and the refusal must carry the writer's message instead of being reported as too large.
  broken[0].score = std::numeric_limits<double>::quiet_NaN();
  const auto refused = fit_execution_items(broken, counting.form);
  ASSERT_FALSE(refused.has_value());
  EXPECT_FALSE(refused.error().too_large);
  EXPECT_FALSE(refused.error().writer_failure.empty());
}

}  // namespace
}  // namespace nomvel::app::work_runtime
