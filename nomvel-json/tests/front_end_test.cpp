// The front-end's reading rules and the name tables: members taken in key order, failures without a position, tags
// given by position only inside another tagged record's body, and the identification of names.

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "nomvel/json/declare.hpp"
#include "nomvel/json/names.hpp"
#include "test_types.hpp"

namespace nomvel::json::test::front_end_test {

struct Framed {
  Shape shape;
  friend bool operator==(const Framed&, const Framed&) = default;
};
struct Empty {
  friend bool operator==(const Empty&, const Empty&) = default;
};
// A tagged record whose body holds another tagged record.
using Scene = std::variant<Framed, Empty>;
NOMVEL_JSON_TYPE(Scene) {
  static const auto& d = tagged_union<Scene>("nomvel_json::test", "Scene", {}, Tagging::internal("kind"))
                             .rename_all(Rename::SnakeCase)
                             .variant<Framed>("Framed", {}, fields<Framed>().field("shape", &Framed::shape, required))
                             .unit<Empty>("Empty")
                             .build();
  return d;
}

template <class T>
std::string read_back(std::string_view text) {
  const auto read = json::read<T>(text, front_end);
  return read ? write(*read) : "refused: " + read.error().to_string();
}

using Read = std::string (*)(std::string_view);
struct Row {
  Read read;
  const char* text;
  const char* result;
};

TEST(FrontEndRules, TagsByPositionOnlyInsideATaggedBody) {
  static constexpr Row rows[] = {
      {&read_back<Scene>, R"({"kind":"framed","shape":{"kind":2}})", R"({"kind":"framed","shape":{"kind":"blank"}})"},
      {&read_back<Scene>, R"({"kind":"framed","shape":{"radius":4,"kind":0}})",
       R"({"kind":"framed","shape":{"kind":"circle","radius":4}})"},
      {&read_back<Scene>, R"({"kind":"framed","shape":[1,3]})",
       R"({"kind":"framed","shape":{"kind":"rect","width":3,"height":0}})"},
      {&read_back<Scene>, R"({"kind":"framed","shape":{"kind":3}})",
       "refused: invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {&read_back<Scene>, R"({"kind":"framed","shape":{"kind":-1}})",
       "refused: invalid type: integer `-1`, expected variant identifier"},
      {&read_back<Scene>, R"({"kind":0})", "refused: invalid type: integer `0`, expected variant identifier"},
      {&read_back<Drawing>, R"({"node":"Root","shapes":[{"kind":2}]})",
       "refused: invalid type: integer `2`, expected variant identifier"},
      // A variant without fields passes over whatever stands beside its tag.
      {&read_back<Scene>, R"({"kind":"empty","shape":{"kind":9}})", R"({"kind":"empty"})"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.read(row.text), row.result) << row.text;
}

TEST(FrontEndRules, FailuresCarryNoPosition) {
  static constexpr Row rows[] = {
      {&read_back<Point>, "{\n\"x\": 1,\n\"y\": true}", "refused: invalid type: boolean `true`, expected u32"},
      {&read_back<Point>, "{\n\"x\": 1\n", "refused: EOF while parsing an object"},
      {&read_back<Point>, "{\n\"x\": 1,\n", "refused: EOF while parsing a value"},
      {&read_back<Point>, "{\"x\": 1} x", "refused: trailing characters"},
      // Key order: "x" is refused before "y" is looked at, whatever their order in the text.
      {&read_back<Point>, R"({"y":-1,"x":1.5})", "refused: invalid type: floating point `1.5`, expected u32"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.read(row.text), row.result) << row.text;
}

TEST(FrontEndRules, KeyOrderedTextSortsByBytesAndKeepsRepeatedKeys) {
  EXPECT_EQ(key_ordered_text(R"( {"\u00e9":1, "a":{"d":[{"z":1,"y":"\u0041"}],"c":2}, "B":3, "a":0} )").value(),
            "{\"B\":3,\"a\":{\"c\":2,\"d\":[{\"y\":\"\\u0041\",\"z\":1}]},\"a\":0,\"\xC3\xA9\":1}");
  EXPECT_EQ(key_ordered_text(R"({"a":1,})").error(), (ReadError{"trailing comma", 0, 0}));
}

constexpr std::string_view kPageFields[] = {"query", "range", "before", "limit"};
constexpr std::string_view kRanges[] = {"hour", "day", "week", "everything"};

std::span<const std::byte> bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

TEST(NameTables, IdentifyFieldsAndVariantsExactly) {
  const NameTable closed{kPageFields, Policy::Closed};
  const NameTable open{kPageFields, Policy::Open};
  EXPECT_EQ(identify_field(closed, "limit").value(), FieldMatch(3));
  EXPECT_EQ(identify_field(open, "before").value(), FieldMatch(2));
  EXPECT_EQ(identify_field(open, "Limit").value(), FieldMatch());
  EXPECT_EQ(identify_field(closed, "limit ").error(),
            "unknown field `limit `, expected one of `query`, `range`, `before`, `limit`");
  EXPECT_EQ(identify_field(closed, bytes("qu\xFF" "ery")).error(),
            "unknown field `qu\xEF\xBF\xBD" "ery`, expected one of `query`, `range`, `before`, `limit`");
  EXPECT_EQ(identify_field(closed, bytes("range")).value(), FieldMatch(1));
  EXPECT_EQ(identify_field(closed, std::uint64_t{3}).value(), FieldMatch(3));
  EXPECT_EQ(identify_field(closed, std::uint64_t{4}).error(),
            "invalid value: integer `4`, expected field index 0 <= i < 4");
  EXPECT_EQ(identify_field(open, std::uint64_t{4}).value(), FieldMatch());
  EXPECT_EQ(identify_field(NameTable{std::span<const std::string_view>(kPageFields, 1)}, "x").error(),
            "unknown field `x`, expected `query`");
  EXPECT_EQ(identify_field(NameTable{std::span<const std::string_view>(kPageFields, 2)}, "x").error(),
            "unknown field `x`, expected `query` or `range`");
  EXPECT_EQ(identify_field(NameTable{}, "x").error(), "unknown field `x`, there are no fields");

  EXPECT_EQ(identify_variant(kRanges, "week").value(), 2u);
  for (std::string_view miss : {"Week", "week ", " week", "wee", ""}) {
    EXPECT_EQ(identify_variant(kRanges, miss).error(),
              "unknown variant `" + std::string(miss) + "`, expected one of `hour`, `day`, `week`, `everything`");
  }
  EXPECT_EQ(identify_variant(kRanges, bytes("d\xC3")).error(),
            "unknown variant `d\xEF\xBF\xBD`, expected one of `hour`, `day`, `week`, `everything`");
  EXPECT_EQ(identify_variant(kRanges, std::uint64_t{0}).value(), 0u);
  EXPECT_EQ(identify_variant(kRanges, std::uint64_t{4}).error(),
            "invalid value: integer `4`, expected variant index 0 <= i < 4");
  EXPECT_EQ(identify_variant({}, "x").error(), "unknown variant `x`, there are no variants");
}

TEST(NameTables, LossyTextReplacesEachIllFormedSequence) {
  EXPECT_EQ(lossy_utf8("a\xE2\x82z\xF0\x9F\x98\x80\x80"), "a\xEF\xBF\xBDz\xF0\x9F\x98\x80\xEF\xBF\xBD");
  EXPECT_EQ(lossy_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace nomvel::json::test::front_end_test
