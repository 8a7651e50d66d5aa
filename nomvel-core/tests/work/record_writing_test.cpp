// The writing rules every Work artifact record shares, seen from the written text: what a writer leaves out, the
// order an object value and a straight text print members in, and the reader's words for what no writer produces.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nomvel/core/work/artifact_json.hpp"
#include "nomvel/core/work/browse_collections.hpp"
#include "nomvel/core/work/limits.hpp"
#include "nomvel/core/work/objects_json.hpp"
#include "nomvel/core/work/record_media.hpp"
#include "work/record_rows.hpp"
#include "work/repeat.hpp"

namespace nomvel::core::work {
namespace work_record_writing_test {

using namespace test_ids;
using runtime::WorkExecutionLimits;

// Rows whose `out` is null must come back exactly as they went in. The second row spells out the
// empty values and must shrink to the same short text as the first.
TEST(WorkRecordWriting, LeftOutMembers) {
  // Read, then written back: an empty list, a false flag and a null optional are never written.
  expect_rows<WorkPickV1>({
      {R"({"name":"n"})", nullptr},
      {R"({"name":"n","recommended":false,"image_candidates":[],"subtitle":null,"media_attempted":false})",
       R"({"name":"n"})"},
  });
  // The rows above compare texts, and the writer drops default values, so they cannot show what an
  // absent member holds after reading. Comparing with a value built in code shows that it holds
  // the default.
  const auto bare = json::read<WorkPickV1>(R"({"name":"n"})", json::work_conventions);
  ASSERT_TRUE(bare);
  WorkPickV1 named;
  named.name = "n";
  EXPECT_EQ(*bare, named);

  // Members written always, also at zero, false or empty.
  expect_rows<WorkRouteV1>({{R"({"from":"a","to":"b","stops":0})", nullptr}});
  // `present` is written even when false, because a presence value without it is refused on
  // reading. A null `observed_at` leaves nothing behind.
  expect_rows<WorkCell>({
      {R"({"value":{"kind":"presence","present":false}})", nullptr},
      {R"({"value":{"kind":"money","amount":"9.50","currency":"EUR"}})", nullptr},
      {R"({"value":{"kind":"money","amount":"9.50","currency":"EUR","observed_at":null}})",
       R"({"value":{"kind":"money","amount":"9.50","currency":"EUR"}})"},
      // A variant without members reads past what stands beside its tag.
      {R"({"value":{"kind":"unknown","text":"x"}})", R"({"value":{"kind":"unknown"}})"},
  });
  // These values are built in code, so no reader takes part. `cells` is written even when empty,
  // unlike the empty `image_candidates` of a pick.
  EXPECT_EQ(json::write(WorkSheetRowV1{}), R"({"cells":[]})");
  // The second initializer is `evidence` and the last is `general_knowledge`; being empty and
  // false, they are left out.
  EXPECT_EQ(json::write(WorkCell{WorkPresenceValue{false}, {}, {}, false}),
            R"({"value":{"kind":"presence","present":false}})");
}

TEST(WorkRecordWriting, ObjectValueSortsWhereTextKeepsDeclarationOrder) {
  WorkListItemV1 item;
  item.title = "Call";
  item.done = true;
  // Only the first and third initializers are set, and they come out as `host` and `who`. The
  // empty ones are left out of both forms.
  item.from = WorkListFromV1{"m.example", {}, "Ann", {}, {}, {}};
  EXPECT_EQ(json::write(item), R"({"title":"Call","done":true,"from":{"host":"m.example","who":"Ann"}})");
  EXPECT_EQ(json::write_object_value(item), R"({"done":true,"from":{"host":"m.example","who":"Ann"},"title":"Call"})");

  // Every level is sorted, a tagged value's "kind" among its members.
  const WorkCriterion rating{"Score", WorkRatingCriterion{"stars", 5}};
  // The outer `kind` is an ordinary member of the criterion; the inner one is the tag that selects
  // the rating variant.
  EXPECT_EQ(json::write(rating), R"({"name":"Score","kind":{"kind":"rating","rubric":"stars","scale_max":5}})");
  EXPECT_EQ(json::write_object_value(rating),
            R"({"kind":{"kind":"rating","rubric":"stars","scale_max":5},"name":"Score"})");
  const WorkCell money{WorkMoneyValue{"9.50", "EUR", "May"}, {1}, {}, true};
  // In straight text the tag `kind` stands ahead of `amount`; here it is sorted in between
  // `currency` and `observed_at`.
  EXPECT_EQ(json::write_object_value(money),
            R"({"evidence":[1],"general_knowledge":true,)"
            R"("value":{"amount":"9.50","currency":"EUR","kind":"money","observed_at":"May"}})");

  // A browse collection travels as text, in declaration order, "kind" first.
  const collection::WorkBrowseCollection c{
      "Grinders",
      {{"price", collection::browse_value::Money{{"EUR"}}, true, collection::WorkBrowseExtraction::Generate}},
      4};
  EXPECT_EQ(json::write(c),
            R"({"title":"Grinders","columns":[{"name":"price","value":{"kind":"money","permitted_currencies":["EUR"]},)"
            R"("required":true,"extraction":"generate"}],"max_items":4})");

  // Both forms read back to the same record.
  for (const auto& text : {json::write(item), *json::write_object_value(item)}) {
    // Members are matched by name, so the sorted form with `title` last gives the same record as
    // the declared order.
    EXPECT_EQ(json::read<WorkListItemV1>(text, json::work_conventions), item) << text;
  }
}

TEST(WorkRecordWriting, ReaderMessages) {
  // Messages are compared whole, so the order of the names in each "expected one of" list is
  // pinned too.
  expect_refused<WorkPickFactV1>({{R"({"label":"a","value":"b","kind":"text","note":"c"})",
                                   "unknown field `note`, expected one of `label`, `value`, `kind`"}});
  // The array is refused because of the conventions it is read by, not its content: the same
  // `["n"]` is read under `json::persisted` below.
  expect_refused<WorkPickV1>({
      {R"({"subtitle":"s"})", "missing field `name`"},
      {R"(["n"])", "invalid type: sequence, expected struct WorkPickV1"},
  });
  // The array form, which only stored records take: one value in declaration order per member, the optional ones
  // at the end left out, never one past the last.
  expect_refused<WorkPickV1>(
      {
          {"[]", "invalid length 0, expected struct WorkPickV1 with 17 elements"},
          {R"(["n",null,[],null,false,null,null,null,[],null,null,[],false,null,null,null,null,null])",
           "trailing characters"},
      },
      json::persisted);
  // The second row has all 17 values; with one more null it is the row refused above. Arrays are
  // only read: both rows are written back as objects.
  expect_rows<WorkPickV1>(
      {{R"(["n"])", R"({"name":"n"})"},
       {R"(["n",null,[],null,false,null,null,null,[],null,null,[],false,null,null,null,null])", R"({"name":"n"})"}},
      json::persisted);
  // A u8 ends at 255, so 300 is refused and not wrapped to 44.
  expect_refused<WorkRouteV1>({
      {R"({"from":"a","to":"b","stops":1,"stops":2})", "duplicate field `stops`"},
      {R"({"from":"a","to":"b","stops":300})", "invalid value: integer `300`, expected u8"},
  });
  expect_refused<WorkPlanStepV1>(
      {{R"({"title":"Fly","kind":"Travel"})",
        "unknown variant `Travel`, expected one of `travel`, `stay`, `event`, `task`, `milestone`, `note`"}});
  // The money row shows that a variant with members refuses a stranger, where the memberless
  // `unknown` variant reads past one. Its message lists the variant's own members, without the tag
  // `kind`.
  expect_refused<WorkCell>({
      {R"({"value":{"kind":"rating","value":256}})", "invalid value: integer `256`, expected u8"},
      {R"({"value":null})", "invalid type: null, expected internally tagged enum WorkCellValue"},
      {R"({"value":{"kind":"number","value":"1"}})",
       "unknown variant `number`, expected one of `text`, `measurement`, `money`, `rating`, `presence`, `unknown`"},
      {R"({"value":{"kind":"money","amount":"1","currency":"EUR","value":"1"}})",
       "unknown field `value`, expected one of `amount`, `currency`, `observed_at`"},
      {R"({"value":{"kind":"presence"}})", "missing field `present`"},
  });
  // The criterion does have its outer `kind`; what is missing is the tag inside it.
  expect_refused<WorkCriterion>({{R"({"name":"Score","kind":{"rubric":"r","scale_max":5}})", "missing field `kind`"}});
  expect_refused<collection::WorkBrowseColumn>(
      {{R"({"name":"price","value":{"kind":"money"},"required":true,"extraction":"generate"})",
        "missing field `permitted_currencies`"}});
}

TEST(WorkRecordWriting, MediaReferencesReadThenChecked) {
  // `@WIDTH` and `@HEIGHT` stand outside quotes so that they become JSON numbers. `expand` does
  // not know these three placeholders, so the loop fills them itself.
  const std::string full =
      R"({"profile":"$PROFILE","work":"$WORK","execution":"$EXEC","attempt":"$ATTEMPT","step":"$STEP",)"
      R"("extraction":"$EXTRACTION","record":0,"source":")" +
      testing_util::repeat("a", 64) + R"(","digest":"@DIGEST","width":@WIDTH,"height":@HEIGHT,"origin":"native_crop"})";
  const std::string digest = testing_util::repeat("b", 64);
  // Each row after the first changes a single value, so a refusal has one cause: a width of 320 is
  // accepted, 321 is not.
  const struct {
    const char* name;
    std::string digest;
    const char* width;
    const char* height;
    WorkCheck check;
  } rows[] = {
      {"as stored", digest, "320", "240", kAccepted},
      {"an upper-case digest", testing_util::repeat("B", 64), "320", "240", kInvalid},
      {"a digest of 63 characters", testing_util::repeat("b", 63), "320", "240", kInvalid},
      {"width 321", digest, "321", "240", kInvalid},
      {"height 0", digest, "320", "0", kInvalid},
  };
  for (const auto& row : rows) {
    // `replace_all` edits in place, so each row needs its own copy with the placeholders still in
    // it.
    std::string text = full;
    replace_all(text, "@DIGEST", row.digest);
    replace_all(text, "@WIDTH", row.width);
    replace_all(text, "@HEIGHT", row.height);
    // The invalid rows must read as well: the reader takes a short digest or a zero height, and
    // the check below judges them. ASSERT ends the test before a failed read is dereferenced.
    const auto ref = json::read<WorkRecordMediaRefV1>(expand(text), json::work_conventions);
    ASSERT_TRUE(ref) << row.name << ": " << ref.error().to_string();
    EXPECT_EQ(record_media_ref_is_valid(*ref), row.check) << row.name;
  }
}

TEST(WorkRecordWriting, BrowseCollectionRefusalText) {
  collection::WorkBrowseCollection c{"Grinders", {}, 15};
  // Sixteen columns is the most allowed. The names c0 to c15 are distinct and text values avoid
  // the money and image_url rules, which leaves only the product with `max_items` to fail.
  for (int i = 0; i < 16; ++i) {
    c.columns.push_back(
        {"c" + std::to_string(i), collection::browse_value::Text{}, false, collection::WorkBrowseExtraction::Verbatim});
  }
  EXPECT_EQ(collection::browse_collection_refusal(c), std::nullopt);  // 17 × 15 = 255
  c.max_items = 16;                                                   // 17 × 16 = 272
  // The text lists the rules together and does not say which one was broken. Here 16 columns and
  // 16 items are each in range, but 272 exceeds 256.
  EXPECT_EQ(collection::browse_collection_refusal(c),
            "records needs a title, 1 to 32 max_items, 1 to 16 distinct ASCII column names other than name, at most "
            "three image_url columns, money only with generate, and (columns + 1) × max_items ≤ 256");
}

TEST(WorkRecordWriting, LimitsReadWithoutTheirRanges) {
  // The worker count is pasted in as text before the closing brace, so a caller can append
  // members: `1,"max_workers":1` gives that member twice.
  const auto limits = [](const char* workers) {
    return std::string(R"({"model_tokens":1000000,"cost_micro_usd":10000000,"operations":1024,)"
                       R"("timeout_seconds":3600,"max_workers":)") +
           workers + "}";
  };
  const struct {
    std::string text;
    WorkCheck check;
  } rows[] = {{limits("4"), kAccepted}, {limits("255"), kInvalid}, {limits("0"), kInvalid}};
  for (const auto& row : rows) {
    const auto read = json::read<WorkExecutionLimits>(row.text, json::work_conventions);
    ASSERT_TRUE(read) << row.text;
    EXPECT_EQ(check_execution_limits(*read), row.check) << row.text;
    // Out-of-range counts are written back as read, neither clamped nor dropped.
    EXPECT_EQ(json::write(*read), row.text);
  }
  // Unlike a range, the set of members is enforced by the reading itself: unknown, repeated and
  // absent ones are refused there.
  expect_refused<WorkExecutionLimits>({
      {limits("1,\"workers\":1"),
       "unknown field `workers`, expected one of `model_tokens`, `cost_micro_usd`, `operations`, `timeout_seconds`, "
       "`max_workers`"},
      {limits("1,\"max_workers\":1"), "duplicate field `max_workers`"},
      {R"({"model_tokens":1,"cost_micro_usd":1,"operations":1,"timeout_seconds":1})", "missing field `max_workers`"},
  });
}

}  // namespace work_record_writing_test
}  // namespace nomvel::core::work
