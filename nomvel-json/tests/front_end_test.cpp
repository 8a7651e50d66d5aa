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

struct Placed {
  Point at;
  friend bool operator==(const Placed&, const Placed&) = default;
};
// A tagged record whose body holds a plain record.
using Mark = std::variant<Placed>;
NOMVEL_JSON_TYPE(Mark) {
  static const auto& d = tagged_union<Mark>("nomvel_json::test", "Mark", {}, Tagging::internal("kind"))
                             .rename_all(Rename::SnakeCase)
                             .variant<Placed>("Placed", {}, fields<Placed>().field("at", &Placed::at, required))
                             .build();
  return d;
}

// A tagged record whose positions only the store reads (older stored texts carry them), inside and outside another
// tagged record's body.
struct Pinned {
  std::uint32_t at = 0;
  friend bool operator==(const Pinned&, const Pinned&) = default;
};
using Stored = std::variant<Empty, Pinned>;
NOMVEL_JSON_TYPE(Stored) {
  static const auto& d = tagged_union<Stored>("nomvel_json::test", "Stored", {}, Tagging::internal("kind"))
                             .tag_positions_under(json::Rules::Persisted)
                             .rename_all(Rename::SnakeCase)
                             .unit<Empty>("Empty")
                             .variant<Pinned>("Pinned", {}, fields<Pinned>().field("at", &Pinned::at, required))
                             .build();
  return d;
}
struct Holder {
  Stored stored;
  friend bool operator==(const Holder&, const Holder&) = default;
};
using Held = std::variant<Holder>;
NOMVEL_JSON_TYPE(Held) {
  static const auto& d = tagged_union<Held>("nomvel_json::test", "Held", {}, Tagging::internal("kind"))
                             .rename_all(Rename::SnakeCase)
                             .variant<Holder>("Holder", {}, fields<Holder>().field("stored", &Holder::stored, required))
                             .build();
  return d;
}

template <class T>
std::string read_back(std::string_view text, ReadOptions options) {
  const auto read = json::read<T>(text, options);
  return read ? write(*read) : "refused: " + read.error().to_string();
}
template <class T>
std::string read_back(std::string_view text) {
  return read_back<T>(text, front_end);
}
template <class T>
std::string read_stored_back(std::string_view text) {
  return read_back<T>(text, persisted);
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

TEST(FrontEndRules, AUnionStatingItsPositionalRulesTakesPositionsUnderThoseOnly) {
  static constexpr Row rows[] = {
      {&read_stored_back<Stored>, R"({"kind":1,"at":4})", R"({"kind":"pinned","at":4})"},
      {&read_stored_back<Held>, R"({"kind":"holder","stored":{"kind":1,"at":4}})",
       R"({"kind":"holder","stored":{"kind":"pinned","at":4}})"},
      {&read_stored_back<Stored>, R"({"kind":2})",
       "refused: invalid value: integer `2`, expected variant index 0 <= i < 2 at line 1 column 9"},
      {&read_back<Held>, R"({"kind":"holder","stored":{"kind":1,"at":4}})",
       "refused: invalid type: integer `1`, expected variant identifier"},
      {&read_back<Stored>, R"({"kind":"pinned","at":4})", R"({"kind":"pinned","at":4})"},
      // A union that states nothing keeps the front-end's positions inside a tagged body and the store's refusal.
      {&read_stored_back<Scene>, R"({"kind":"framed","shape":{"kind":2}})",
       "refused: invalid type: integer `2`, expected variant identifier at line 1 column 34"},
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

TEST(FrontEndRules, KeyOrderedTextSortsByBytesAndKeepsTheLastOfARepeatedKey) {
  EXPECT_EQ(key_ordered_text(R"( {"\u00e9":1, "a":{"d":[{"z":1,"y":"\u0041","z":2}],"c":2}, "B":3, "a":0} )").value(),
            "{\"B\":3,\"a\":0,\"\xC3\xA9\":1}");
  EXPECT_EQ(key_ordered_text(R"({"a":{"d":[{"z":1,"y":"\u0041","z":2}],"c":2}})").value(),
            R"({"a":{"c":2,"d":[{"y":"\u0041","z":2}]}})");
  // Repeated keys at every level, each object ordered on its own.
  EXPECT_EQ(key_ordered_text(R"({"b":{"z":[{"k":1,"a":2,"k":3}],"a":{"y":1}},"a":[{"c":1,"b":[2, 1]}],)"
                             R"("b":{"z":[{"k":1,"a":2,"k":3}],"a":{"y":1,"x":2,"y":0}}})")
                .value(),
            R"({"a":[{"b":[2,1],"c":1}],"b":{"a":{"x":2,"y":0},"z":[{"a":2,"k":3}]}})");
  // "\u0061" is the key "a": one key, however it is written.
  EXPECT_EQ(key_ordered_text(R"({"a":1,"\u0061":2})").value(), R"({"a":2})");
  EXPECT_EQ(key_ordered_text(R"({"a":1,})").error(), (ReadError{"trailing comma", 0, 0}));
  // A value that is dropped is still part of the call: its syntax and its nesting are checked.
  EXPECT_EQ(key_ordered_text(R"({"a":[1,],"a":0})").error(), (ReadError{"trailing comma", 0, 0}));
  EXPECT_EQ(key_ordered_text(R"({"a":)" + std::string(128, '[') + std::string(128, ']') + R"(,"a":0})").error(),
            (ReadError{"recursion limit exceeded", 0, 0}));
}

TEST(FrontEndRules, ARepeatedKeyReadsWithItsLastValue) {
  static constexpr Row rows[] = {
      {&read_back<Point>, R"({"x":1,"y":2,"x":3})", R"({"x":3,"y":2})"},
      {&read_back<Point>, R"({"x":"bad","y":2,"x":3})", R"({"x":3,"y":2})"},
      {&read_back<Point>, R"({"x":3,"y":2,"x":"bad"})", R"(refused: invalid type: string "bad", expected u32)"},
      // The tag as well: the variant is the one named last, and its fields are read as it declares them.
      {&read_back<Shape>, R"({"kind":"blank","radius":4,"kind":"circle"})", R"({"kind":"circle","radius":4})"},
      {&read_back<Mark>, R"({"kind":"placed","at":{"y":1,"x":2,"y":5}})", R"({"kind":"placed","at":{"x":2,"y":5}})"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.read(row.text), row.result) << row.text;
}

// Elements are read one by one: a fault in an element is met before a surplus of elements is. A surplus is named by
// where the array stands: the whole length of an argument's own array, the length after the tag of a variant's, and
// the length of a record's array inside a tagged record's body.
TEST(FrontEndRules, ArrayFormLengths) {
  static constexpr Row rows[] = {
      {&read_back<Point>, "[1,2,3]", "refused: invalid length 3, expected fewer elements in array"},
      {&read_back<Point>, "[1]", "refused: invalid length 1, expected struct Point with 2 elements"},
      {&read_back<Point>, R"([1,"y",3])", R"(refused: invalid type: string "y", expected u32)"},
      {&read_back<Shape>, R"(["circle",1,2])", "refused: invalid length 2, expected 1 element in sequence"},
      {&read_back<Shape>, R"(["rect",1,2,null,4])", "refused: invalid length 4, expected 3 elements in sequence"},
      {&read_back<Shape>, R"(["rect","w",2,null,4])", R"(refused: invalid type: string "w", expected u32)"},
      {&read_back<Shape>, R"(["blank",1])", "refused: invalid length 1, expected 0 elements in sequence"},
      {&read_back<Shape>, R"(["blank"])", R"({"kind":"blank"})"},
      {&read_back<Shape>, R"(["circle"])",
       "refused: invalid length 0, expected struct variant Shape::Circle with 1 element"},
      {&read_back<Shape>, "[]", "refused: missing field `kind`"},
      {&read_back<Mark>, R"(["placed",[1,2]])", R"({"kind":"placed","at":{"x":1,"y":2}})"},
      {&read_back<Mark>, R"(["placed",[1,2,3]])", "refused: invalid length 3, expected 2 elements in sequence"},
      {&read_back<Mark>, R"({"kind":"placed","at":[1,2,3,4]})",
       "refused: invalid length 4, expected 2 elements in sequence"},
      {&read_back<Mark>, R"({"kind":"placed","at":[1]})",
       "refused: invalid length 1, expected struct Point with 2 elements"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.read(row.text), row.result) << row.text;
}

// How a refusal names the value it met: reals in their shortest digits, plain from 10^-5 up to 10^16 and with an
// exponent (no plus sign) outside; strings with the escapes a reader can see.
TEST(FrontEndRules, FoundValues) {
  struct Case {
    const char* value;
    const char* found;
  };
  static constexpr Case cases[] = {
      {"1e20", "floating point `1e20`"},
      {"18446744073709551616", "floating point `1.8446744073709552e19`"},
      {"-18446744073709551617", "floating point `-1.8446744073709552e19`"},
      {"1.5", "floating point `1.5`"},
      {"2.0", "floating point `2.0`"},
      {"2e0", "floating point `2.0`"},
      {"1e16", "floating point `1e16`"},
      {"9999999999999998.0", "floating point `9999999999999998.0`"},
      {"0.00001", "floating point `0.00001`"},
      {"0.000001", "floating point `1e-6`"},
      {"-0", "floating point `-0.0`"},
      {"1.25e-300", "floating point `1.25e-300`"},
      {R"("q\"b\\s")", R"(string "q\"b\\s")"},
      {R"("\n\r\t\u0000")", R"(string "\n\r\t\0")"},
      {R"("\u0001\b\f\u001f\u007f")", R"(string "\u{1}\u{8}\u{c}\u{1f}\u{7f}")"},
      {R"("/ é 😀 a b")", R"(string "/ é 😀 a b")"},
      // The class escaped: no glyph of its own (format, private use, unassigned), a separator other than the space,
      // and a combining mark with nothing to sit on.
      {R"("a\u00adb\u200bc\ufeff")", R"(string "a\u{ad}b\u{200b}c\u{feff}")"},
      {R"("\u2028\u2029\u00a0\u3000")", R"(string "\u{2028}\u{2029}\u{a0}\u{3000}")"},
      {R"("\ue000\u0378\udbff\udfff")", R"(string "\u{e000}\u{378}\u{10ffff}")"},
      {R"("\u0301e\u0301\n\u0301")", "string \"\\u{301}e\xCC\x81\\n\\u{301}\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const std::string text = std::string(R"({"x":)") + c.value + R"(,"y":0})";
    EXPECT_EQ(read_back<Point>(text), "refused: invalid type: " + std::string(c.found) + ", expected u32");
  }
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
