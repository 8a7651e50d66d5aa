// Malformed and ill-typed texts: each gives its fixed message at the line and column where reading stopped (the
// column counts the characters read on that line, so it points at the character that could not be taken).

#include <gtest/gtest.h>

#include <string>

#include "test_types.hpp"

namespace nomvel::json::test {
namespace reader_test {

struct Failure {
  const char* name;
  std::string text;
  std::string message;
  std::uint32_t line;
  std::uint32_t column;
};

template <class T>
void expect_failures(const std::vector<Failure>& cases, ReadOptions options = persisted) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read<T>(c.text, options);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().line, c.line);
    EXPECT_EQ(r.error().column, c.column);
  }
}

TEST(Reader, SyntaxFailuresCarryTheirPosition) {
  expect_failures<Point>({
      {"trailing comma in an object", R"({"x":1,})", "trailing comma", 1, 8},
      {"missing colon", R"({"x" 1})", "expected `:`", 1, 6},
      {"no comma between members", R"({"x":1 "y":2})", "expected `,` or `}`", 1, 8},
      {"member name not a string", R"({x:1})", "key must be a string", 1, 2},
      {"EOF inside an object", R"({"x":1)", "EOF while parsing an object", 1, 6},
      {"EOF after a line break", "{\n  \"x\": 1,\n  \"y\": 2\n", "EOF while parsing an object", 4, 0},
      {"empty text", "", "EOF while parsing a value", 1, 0},
      {"trailing characters", R"({"x":1,"y":2} x)", "trailing characters", 1, 15},
      {"no value can begin here", "?", "expected value", 1, 1},
      {"control byte in a string", "{\"x\x01\":1}", "control character in string", 1, 4},
      {"bad escape", R"({"\q":1})", "invalid escape", 1, 4},
      {"leading zero", R"({"x":01,"y":2})", "invalid number", 1, 7},
  });
  expect_failures<Bounded>({
      {"trailing comma in an array", R"({"items":["a",]})", "trailing comma", 1, 15},
      {"EOF inside an array", R"({"items":["a","b")", "EOF while parsing a list", 1, 17},
  });
}

TEST(Reader, RecordFailuresNameTheField) {
  expect_failures<Point>({
      {"duplicate key, before the second value", R"({"x":1,"x":2})", "duplicate field `x`", 1, 11},
      {"duplicate key with equal values", R"({"y":1,"y":1,"x":2})", "duplicate field `y`", 1, 11},
      {"unknown key", R"({"z":1})", "unknown field `z`, expected `x` or `y`", 1, 5},
      {"missing key", R"({"x":1})", "missing field `y`", 1, 7},
      {"integer one past its width", R"({"x":4294967296,"y":1})",
       "invalid value: integer `4294967296`, expected u32", 1, 15},
      {"negative integer", R"({"x":-1,"y":1})", "invalid value: integer `-1`, expected u32", 1, 7},
      {"float where an integer is due", R"({"x":1.5,"y":1})", "invalid type: floating point `1.5`, expected u32",
       1, 8},
      {"text where an integer is due", R"({"x":"7","y":1})", "invalid type: string \"7\", expected u32", 1, 8},
      {"null where an integer is due", R"({"x":null,"y":1})", "invalid type: null, expected u32", 1, 9},
      {"string for a record", R"("p")", "invalid type: string \"p\", expected struct Point", 1, 3},
      {"null for a record", "null", "invalid type: null, expected struct Point", 1, 4},
      {"array form one short", "[1]", "invalid length 1, expected struct Point with 2 elements", 1, 3},
      {"array form one too long", "[1,2,3]", "trailing characters", 1, 6},
  });
  // Two required keys absent: the first in declared order is named, whatever order the text has.
  expect_failures<Rules>({{"first missing in declared order", R"({"level":1})", "missing field `name`", 1, 11}});
}

TEST(Reader, NestingBudget) {
  // One object and n arrays: with the budget, 127 may be open at once and the 128th opener fails.
  auto nested = [](int arrays) {
    return R"({"a":0,"deep":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
  };
  EXPECT_TRUE(read<Loose>(nested(126), persisted).has_value());
  // The 127th "[" opens the 128th level; it stands after the 14 characters of {"a":0,"deep":.
  expect_failures<Loose>({
      {"128 levels", nested(127), "recursion limit exceeded", 1, 14 + 127},
      {"129 levels", nested(128), "recursion limit exceeded", 1, 14 + 127},
  });
  EXPECT_TRUE(read<Loose>(nested(128), {.rules = json::Rules::Persisted, .nesting_budget = false}).has_value());
  // Without the budget a hostile depth still ends in a failure rather than an exhausted stack.
  auto deep = read<Loose>(nested(100000), {.rules = json::Rules::Persisted, .nesting_budget = false});
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");
}

TEST(Reader, StringsDecodeEscapesAndRefuseBrokenUtf8) {
  Bounded b;
  auto ok = read<Bounded>(R"({"items":["a\tb","\u00e9","\ud83d\ude00"]})", persisted);
  ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
  EXPECT_EQ(ok->items, (std::vector<std::string>{"a\tb", "\xC3\xA9", "\xF0\x9F\x98\x80"}));
  expect_failures<Bounded>({
      {"lone surrogate", R"({"items":["\ud83d"]})", "lone surrogate in escape", 1, 17},
      {"overlong UTF-8", "{\"items\":[\"\xC0\xAF\"]}", "invalid UTF-8 in string", 1, 12},
  });
}

// A name is a stretch of the text itself; a text is too unless it held an escape, and then it is a decoded copy.
TEST(Reader, NamesStayInPlaceAndTextsCopyOnlyEscapes) {
  const std::string plain = R"({"name":"item_1","text":"a b","label":"x"})";
  const auto read_plain = read<Borrowed>(plain, persisted);
  ASSERT_TRUE(read_plain.has_value()) << read_plain.error().to_string();
  const auto inside = [&](std::string_view view) {
    return view.data() >= plain.data() && view.data() + view.size() <= plain.data() + plain.size();
  };
  EXPECT_TRUE(inside(read_plain->name));
  EXPECT_TRUE(inside(read_plain->label.value()));
  EXPECT_FALSE(read_plain->text.owned());
  EXPECT_TRUE(inside(read_plain->text.view()));
  EXPECT_EQ(read_plain->text, "a b");

  const auto escaped = read<Borrowed>(R"({"name":"","text":"say \"hi\"\n"})", persisted);
  ASSERT_TRUE(escaped.has_value()) << escaped.error().to_string();
  EXPECT_TRUE(escaped->text.owned());
  EXPECT_EQ(escaped->text, "say \"hi\"\n");
  EXPECT_EQ(escaped->name, "");
  EXPECT_EQ(escaped->label, std::nullopt);

  // The array form takes names in place as well.
  const auto array = read<Borrowed>(R"(["n","t",null])", persisted);
  ASSERT_TRUE(array.has_value()) << array.error().to_string();
  EXPECT_EQ(array->name, "n");

  // A second key of the same member reads into it, and counts as that member.
  const auto other_key = read<Borrowed>(R"({"name":"n","body":"b"})", persisted);
  ASSERT_TRUE(other_key.has_value()) << other_key.error().to_string();
  EXPECT_EQ(other_key->text, "b");

  expect_failures<Borrowed>({
      {"a name spelling a letter as an escape", R"({"name":"it\u0065m","text":""})",
       "invalid type: string \"item\", expected a borrowed string", 1, 19},
      {"a name holding an escaped slash", R"({"name":"a\/b","text":""})",
       "invalid type: string \"a/b\", expected a borrowed string", 1, 14},
      {"an optional name with an escape", R"({"name":"n","text":"","label":"\t"})",
       "invalid type: string \"\\t\", expected a borrowed string", 1, 34},
      {"both keys of one member", R"({"name":"n","text":"","body":""})", "duplicate field `body`", 1, 29},
      {"a number for a name", R"({"name":1,"text":""})", "invalid type: integer `1`, expected a borrowed string", 1, 9},
  });
}

// An array's elements are counted before any is read, passing over what its elements nest and quote.
TEST(Reader, AnnouncedElementsCountOnlyTheArraysOwn) {
  struct Case {
    const char* text;
    std::size_t count;
  };
  static const Case cases[] = {
      {"[]", 0},
      {"[ \n ]", 0},
      {"[7]", 1},
      {R"([[1,[2,3]],{"a":[4,5],"b":{"c":6}},"],[\"{",null,-1.5e3])", 5},
      {R"([[],{},""])", 3},
  };
  for (const Case& c : cases) {
    Reader reader(c.text, front_end);
    ASSERT_TRUE(reader.begin_array("a sequence")) << c.text;
    EXPECT_EQ(reader.announced_elements(), c.count) << c.text;
    EXPECT_EQ(reader.offset(), 1u) << "counting reads nothing";
  }
}

// One count of an array counts the arrays it nests as well: asked afterwards, in any order and from any reading
// point, each gives what a reader that never counted before gives.
TEST(Reader, AnnouncedElementsOfNestedArraysAgreeWithAFreshCount) {
  static const char* const texts[] = {
      R"([[1,[2,3,[]]],{"a":[4,[5,6],7],"b":"[,]"},[[[8]]],[],9])",
      R"([["]\"[",[1,2]],[{"x":[1,,]}],[3)",
      "[[1,2],\n [ 3 , 4 , 5 ] ]",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    const std::string_view whole(text);
    std::vector<std::size_t> starts;  // each offset just past a "[" outside a string
    for (std::size_t i = 0; i < whole.size(); ++i) {
      if (whole[i] == '"') {
        for (++i; i < whole.size() && whole[i] != '"'; ++i) i += whole[i] == '\\';
      } else if (whole[i] == '[') {
        starts.push_back(i + 1);
      }
    }
    const auto fresh = [&](std::size_t at) {
      Reader reader(whole, front_end);
      reader.seek(at);
      return reader.announced_elements();
    };
    // Outer first, then inwards; and inner first, then outwards.
    for (const bool outer_first : {true, false}) {
      Reader reader(whole, front_end);
      for (std::size_t n = 0; n < starts.size(); ++n) {
        const std::size_t at = outer_first ? starts[n] : starts[starts.size() - 1 - n];
        reader.seek(at);
        EXPECT_EQ(reader.announced_elements(), fresh(at)) << "at " << at;
        EXPECT_EQ(reader.offset(), at);
      }
    }
  }
  Reader reader(R"([[1,2],[3]])", front_end);
  reader.seek(1);
  EXPECT_EQ(reader.announced_elements(), 2u);
  reader.seek(2);
  EXPECT_EQ(reader.announced_elements(), 2u);
  reader.seek(8);
  EXPECT_EQ(reader.announced_elements(), 1u);
}

TEST(Reader, ErrorPrintsWithPositionOnlyWhenItHasOne) {
  EXPECT_EQ((ReadError{"trailing comma", 3, 9}.to_string()), "trailing comma at line 3 column 9");
  EXPECT_EQ((ReadError{"invalid WorkId", 0, 0}.to_string()), "invalid WorkId");
}

}  // namespace
}  // namespace nomvel::json::test
