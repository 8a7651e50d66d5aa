// Records, enumerations and unions written and read back through their declarations.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "nomvel/json/registry.hpp"
#include "nomvel/json/writer.hpp"
#include "test_types.hpp"

namespace nomvel::json::test {
namespace codec_test {

template <class T>
std::string message_of(std::string_view text) {
  auto r = read<T>(text);
  return r ? std::string("(read)") : r.error().message;
}

TEST(Writer, StringEscapes) {
  std::string out;
  append_escaped(out, "t\tq\"b\\u\x1F d\x7F e\xC3\xA9 /\b\f\n\r\x01");
  EXPECT_EQ(out, "\"t\\tq\\\"b\\\\u\\u001f d\x7F e\xC3\xA9 /\\b\\f\\n\\r\\u0001\"");
}

TEST(Writer, RealForms) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {1.0, "1.0"},
      {0.5, "0.5"},
      {-2.5, "-2.5"},
      {0.0, "0.0"},
      {1.5e22, "1.5e+22"},
      {1e-7, "1e-7"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456.789, "123456.789"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {5e-324, "5e-324"},
  };
  for (const auto& c : cases) {
    std::string out;
    Writer(out).real(c.value);
    EXPECT_EQ(out, c.text);
  }
  for (double v : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    std::string out;
    Writer(out).real(v);
    EXPECT_EQ(out, "null");
  }
}

TEST(Codec, RealsReadBackToTheSameDouble) {
  Scaled s{1.0, {0.1, 1e300, -3.25e-200, 1.5e22, 7.0}};
  const auto text = write(s);
  EXPECT_EQ(text, R"({"zoom":1.0,"values":[0.1,1e+300,-3.25e-200,1.5e+22,7.0]})");
  EXPECT_EQ(read<Scaled>(text), s);
  // A non-finite value is written as null, which then fails to read as a real.
  EXPECT_EQ(write(Scaled{std::nan(""), {}}), R"({"zoom":null,"values":[]})");
  EXPECT_EQ(message_of<Scaled>(R"({"zoom":null,"values":[]})"), "invalid type: null, expected f64");
}

TEST(Codec, FieldRules) {
  Rules bare;
  bare.name = "n";
  EXPECT_EQ(write(bare), R"({"name":"n","note":null,"level":0,"stamp_ms":"0"})");

  Rules full{"n", "x", 3, -4, {"a"}, true, 1712345678901};
  const auto text = write(full);
  EXPECT_EQ(text, R"({"name":"n","note":"x","level":3,"bias":-4,"tags":["a"],"pinned":true,"stamp_ms":"1712345678901"})");
  EXPECT_EQ(read<Rules>(text), full);

  // Missing keys read as none, the default, empty or false; an optional key also takes null.
  EXPECT_EQ(read<Rules>(R"({"name":"n"})"), bare);
  EXPECT_EQ(read<Rules>(R"({"name":"n","note":null,"bias":null})"), bare);
  // A defaulted key that is not optional does not take null.
  EXPECT_EQ(message_of<Rules>(R"({"name":"n","level":null})"), "invalid type: null, expected u16");
  // The array form: defaulted keys may be left off at the end only.
  EXPECT_EQ(read<Rules>(R"(["n",null])"), bare);
  EXPECT_EQ(message_of<Rules>(R"(["n"])"), "invalid length 1, expected struct Rules with 7 elements");
  // Decimal text is read only in canonical form and only from a string.
  for (const char* bad : {R"("07")", R"("+7")", R"("")", R"("18446744073709551616")"}) {
    EXPECT_EQ(message_of<Rules>(std::string(R"({"name":"n","stamp_ms":)") + bad + "}"),
              std::string("invalid value: string ") + bad + ", expected a decimal integer text");
  }
  EXPECT_EQ(message_of<Rules>(R"({"name":"n","stamp_ms":7})"),
            "invalid type: integer `7`, expected a string");
}

TEST(Codec, ZeroCounts) {
  // A zero count is left out unless it is always written; an optional count also when it holds zero.
  EXPECT_EQ(write(Tally{}), R"({"changed":0})");
  EXPECT_EQ(write(Tally{0, 0, 0}), R"({"changed":0})");
  EXPECT_EQ(write(Tally{2, 1, 4}), R"({"changed":2,"ahead":1,"reviews":4})");
  EXPECT_EQ(read<Tally>(R"({"changed":2,"ahead":1,"reviews":4})"), (Tally{2, 1, 4}));
  // Left-out keys read back as zero and none.
  EXPECT_EQ(read<Tally>(R"({"changed":0})"), Tally{});
  EXPECT_EQ(message_of<Tally>(R"({"ahead":1})"), "missing field `changed`");
}

TEST(Codec, KeyPolicies) {
  // An ignoring record skips members it does not name, whatever their value; a refusing one fails.
  EXPECT_EQ(read<Loose>(R"({"z":{"q":[1,null]},"a":2,"w":null})"), Loose{2});
  EXPECT_EQ(message_of<Point>(R"({"x":1,"y":2,"w":null})"), "unknown field `w`, expected `x` or `y`");
  EXPECT_EQ(message_of<Rules>(R"({"nam":"n"})"),
            "unknown field `nam`, expected one of `name`, `note`, `level`, `bias`, `tags`, `pinned`, `stamp_ms`");
  // Keys in any order; the array form reads the same.
  EXPECT_EQ(read<Point>(R"( { "y" : 2 , "x" : 1 } )"), (Point{1, 2}));
  EXPECT_EQ(read<Point>("[1,2]"), (Point{1, 2}));
}

TEST(Codec, UnitEnumerations) {
  Rect r{1, 2, Color::DeepRed};
  EXPECT_EQ(write(Shape{r}), R"({"kind":"rect","width":1,"height":2,"color":"deep_red"})");
  EXPECT_EQ(write(Shape{Rect{1, 2, Color::XBlue}}), R"({"kind":"rect","width":1,"height":2,"color":"xblue"})");
  const struct {
    const char* text;
    const char* outcome;  // the message, or "" when it reads as DeepRed
  } cases[] = {
      {R"("deep_red")", ""},
      {R"({"deep_red":null})", ""},
      {R"( { "deep_red" : null } )", ""},
      {R"("DeepRed")", "unknown variant `DeepRed`, expected one of `deep_red`, `green`, `xblue`"},
      {R"("x_blue")", "unknown variant `x_blue`, expected one of `deep_red`, `green`, `xblue`"},
      {R"({"deep_red":true})", "invalid type: boolean `true`, expected unit"},
      {R"({})", "expected value"},
      {R"({"deep_red":null,"green":null})", "expected value"},
      {R"({"deep_red":null)", "EOF while parsing an object"},
      {"3", "expected value"},
      {"[]", "expected value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = read<Color>(c.text);
    if (*c.outcome == '\0') {
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      EXPECT_EQ(*got, Color::DeepRed);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message, c.outcome);
    }
  }
}

TEST(Codec, InternallyTaggedUnions) {
  const Shape circle = Circle{5};
  EXPECT_EQ(write(circle), R"({"kind":"circle","radius":5})");
  EXPECT_EQ(write(Shape{Blank{}}), R"({"kind":"blank"})");
  // The tag may stand anywhere; the array form names the variant first.
  EXPECT_EQ(read<Shape>(R"({"radius":5,"kind":"circle"})"), circle);
  EXPECT_EQ(read<Shape>(R"({"kind":"circle","radius":5})"), circle);
  EXPECT_EQ(read<Shape>(R"(["circle",5])"), circle);
  EXPECT_EQ(read<Shape>(R"({"width":3,"kind":"rect"})"), (Shape{Rect{3, 0, std::nullopt}}));
  // A variant without fields reads past keys beside the tag.
  EXPECT_EQ(read<Shape>(R"({"x":[1],"kind":"blank","y":{}})"), Shape{Blank{}});

  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {R"("circle")", "invalid type: string \"circle\", expected internally tagged enum Shape"},
      {"7", "invalid type: integer `7`, expected internally tagged enum Shape"},
      {"null", "invalid type: null, expected internally tagged enum Shape"},
      {R"({"radius":5})", "missing field `kind`"},
      {"[]", "missing field `kind`"},
      {R"({"kind":"circle","radius":5,"kind":"circle"})", "duplicate field `kind`"},
      {R"({"radius":5,"kind":"circle","kind":"rect"})", "duplicate field `kind`"},
      {R"({"kind":"Circle"})", "unknown variant `Circle`, expected one of `circle`, `rect`, `blank`"},
      {R"({"kind":3})", "invalid type: integer `3`, expected variant identifier"},
      {R"({"kind":"circle"})", "missing field `radius`"},
      {R"({"color":"green","kind":"circle"})", "unknown field `color`, expected `radius`"},
      {R"({"radius":5,"radius":6,"kind":"circle"})", "duplicate field `radius`"},
      {R"({"kind":"circle","radius":5,"radius":6})", "duplicate field `radius`"},
      {R"(["rect"])", "invalid length 0, expected struct variant Shape::Rect with 3 elements"},
      {R"(["circle",5,6])", "trailing characters"},
      // With the tag later the whole object is taken in first, so its syntax fails before its fields do.
      {R"({"bogus":1,"kind":"circle",})", "trailing comma"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(message_of<Shape>(c.text), c.message);
  }
}

TEST(Codec, EnumerationsInsideATaggedRecordReadAsBufferedValues) {
  // Outside a tagged record a value of another kind cannot begin an enumeration; inside, it is of the wrong type.
  const struct {
    const char* color;
    const char* message;
  } cases[] = {
      {"3", "invalid type: integer `3`, expected string or map"},
      {"[]", "invalid type: sequence, expected string or map"},
      {"{}", "invalid value: map, expected map with a single key"},
      {R"({"green":null,"deep_red":null})", "invalid value: map, expected map with a single key"},
      {R"("Green")", "unknown variant `Green`, expected one of `deep_red`, `green`, `xblue`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.color);
    EXPECT_EQ(message_of<Shape>(std::string(R"({"kind":"rect","width":1,"color":)") + c.color + "}"), c.message);
    EXPECT_EQ(message_of<Shape>(std::string(R"({"width":1,"color":)") + c.color + R"(,"kind":"rect"})"), c.message);
  }
  EXPECT_EQ(message_of<Shape>(R"(["rect",1,2,3])"), "invalid type: integer `3`, expected string or map");
}

TEST(Codec, FailuresInsideATaggedRecordKeepTheirPosition) {
  // Members read after the tag was found still report where they stand in the text.
  auto r = read<Shape>("{\"radius\":-1,\n\"kind\":\"circle\"}");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "invalid value: integer `-1`, expected u32 at line 1 column 12");
  r = read<Shape>("{\"radius\":1,\n\"kind\":\"circle\"\n}");
  ASSERT_TRUE(r.has_value());
  r = read<Shape>("{\"width\":1,\n\"kind\":\"circle\"\n}");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "unknown field `width`, expected `radius` at line 1 column 9");
  r = read<Shape>("{\"kind\":\"rect\",\"height\":1\n}");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "missing field `width` at line 2 column 1");
}

TEST(Codec, ExternallyTaggedUnions) {
  const struct {
    Node node;
    const char* text;
  } forms[] = {
      {Root{}, R"("Root")"},
      {Leaf{7}, R"({"Leaf":7})"},
      {Folder{"a"}, R"({"Folder":{"name":"a"}})"},
  };
  for (const auto& f : forms) {
    EXPECT_EQ(write(f.node), f.text);
    EXPECT_EQ(read<Node>(f.text), f.node);
  }
  EXPECT_EQ(read<Node>(R"({"Root":null})"), Node{Root{}});
  EXPECT_EQ(read<Node>(R"({"Folder":["a"]})"), Node{Folder{"a"}});
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {R"("Folder")", "invalid type: unit variant, expected struct variant"},
      {R"("Leaf")", "invalid type: unit variant, expected newtype variant"},
      {R"("root")", "unknown variant `root`, expected one of `Root`, `Leaf`, `Folder`"},
      {R"({"Folder":[]})", "invalid length 0, expected struct variant Node::Folder with 1 element"},
      {R"({"Folder":"a"})", "invalid type: string \"a\", expected struct variant Node::Folder"},
      {R"({"Leaf":7,"Root":null})", "expected value"},
      {R"({3:1})", "key must be a string"},
      {"[]", "expected value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(message_of<Node>(c.text), c.message);
  }
}

TEST(Codec, NestedRecordsRoundTrip) {
  Drawing d{{Circle{1}, Rect{2, 3, Color::Green}, Blank{}}, Folder{"f\"q"}};
  const auto text = write(d);
  EXPECT_EQ(text,
            R"({"shapes":[{"kind":"circle","radius":1},{"kind":"rect","width":2,"height":3,"color":"green"},)"
            R"({"kind":"blank"}],"node":{"Folder":{"name":"f\"q"}}})");
  EXPECT_EQ(read<Drawing>(text), d);
  Tree t{{Tree{}, Tree{{Tree{}}}}};
  EXPECT_EQ(write(t), R"({"children":[{"children":[]},{"children":[{"children":[]}]}]})");
  EXPECT_EQ(read<Tree>(write(t)), t);
}

TEST(Codec, BoundedArrays) {
  EXPECT_EQ(read<Bounded>(R"({"items":["a","b","c"]})"), (Bounded{{"a", "b", "c"}}));
  EXPECT_EQ(read<Bounded>(R"({"items":[]})"), Bounded{});
  const struct {
    const char* text;
    const char* message;
    std::uint32_t column;
  } cases[] = {
      {R"({"items":["a","b","c","d"]})", "array exceeds persistence limit", 23},
      // The surplus element is refused before it is read, so even a malformed one fails the same way.
      {R"({"items":["a","b","c",?]})", "array exceeds persistence limit", 23},
      {R"({"items":["a","toolong"]})", "array element exceeds persistence limit", 23},
      {R"({"items":{}})", "invalid type: map, expected an array with at most 3 bounded elements", 10},
      {R"({"items":["a",1]})", "invalid type: integer `1`, expected a string", 15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = read<Bounded>(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().column, c.column);
  }
}

TEST(Codec, ListsOfSmallIntegersAndNestedLists) {
  const Grid g{{0, 255}, {{"a"}, {}, {"b", "c"}}};
  EXPECT_EQ(write(g), R"({"bytes":[0,255],"rows":[["a"],[],["b","c"]]})");
  EXPECT_EQ(read<Grid>(write(g)), g);
  EXPECT_EQ(message_of<Grid>(R"({"bytes":[256],"rows":[]})"), "invalid value: integer `256`, expected u8");
  EXPECT_EQ(message_of<Grid>(R"({"bytes":"AA","rows":[]})"), "invalid type: string \"AA\", expected a sequence");
  Registry r;
  r.add<Grid>();
  EXPECT_EQ(r.find("test::Grid")->fields[0].type.to_string(), "list<u8>");
  EXPECT_EQ(r.find("test::Grid")->fields[1].type.to_string(), "list<list<string>>");
}

TEST(Codec, RecordWithoutFields) {
  EXPECT_EQ(write(Nothing{}), "{}");
  EXPECT_EQ(read<Nothing>(" { } "), Nothing{});
  EXPECT_EQ(read<Nothing>("[]"), Nothing{});
  EXPECT_EQ(message_of<Nothing>(R"({"a":1})"), "unknown field `a`, there are no fields");
}

TEST(Codec, ReadsFromBytes) {
  const std::string text = R"({"x":1,"y":2})";
  auto r = read_bytes<Point>(std::as_bytes(std::span(text.data(), text.size())));
  EXPECT_EQ(r, (Point{1, 2}));
}

}  // namespace
}  // namespace nomvel::json::test
