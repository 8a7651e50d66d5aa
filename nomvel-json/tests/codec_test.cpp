// Records, enumerations and unions written and read back through their declarations.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <limits>
#include <string>

#include "nomvel/json/registry.hpp"
#include "nomvel/json/writer.hpp"
#include "test_types.hpp"

namespace nomvel::json::test {
namespace codec_test {

template <class T>
std::string message_of(std::string_view text, ReadOptions options = persisted) {
  auto r = read<T>(text, options);
  return r ? std::string("(read)") : r.error().message;
}

TEST(Writer, StringEscapes) {
  std::string out;
  append_escaped(out, "t\tq\"b\\u\x1F d\x7F e\xC3\xA9 /\b\f\n\r\x01");
  EXPECT_EQ(out, "\"t\\tq\\\"b\\\\u\\u001f d\x7F e\xC3\xA9 /\\b\\f\\n\\r\\u0001\"");
}

TEST(Writer, IllFormedUtf8BecomesTheReplacementCharacter) {
  // Each ill-formed sequence (the longest start of a well-formed one, or a byte that starts none) is one U+FFFD;
  // what is written then reads back.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"abc\xff", "abc\xEF\xBF\xBD"},
      {"\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"a\xC3", "a\xEF\xBF\xBD"},
      {"\xE2\x82x", "\xEF\xBF\xBDx"},
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                                  // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                  // a surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
      {"\xC3\xA9\xF0\x9F\x98\x80\xE2\x82\xAC", "\xC3\xA9\xF0\x9F\x98\x80\xE2\x82\xAC"},
      {"q\"\xff\n", "q\\\"\xEF\xBF\xBD\\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out;
    append_escaped(out, c.in);
    EXPECT_EQ(out, std::string("\"") + c.out + "\"");
    Rules rules;
    rules.name = c.in;
    const auto text = write(rules);
    for (const auto options : {persisted, work_conventions}) {
      auto back = read<Rules>(text, options);
      ASSERT_TRUE(back.has_value()) << back.error().to_string();
      EXPECT_EQ(write(*back), text);
    }
  }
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
      {4.0, "4.0"},
      {0.25, "0.25"},
      {1e21, "1e+21"},
      {1.5e-7, "1.5e-7"},
      {-0.0, "-0.0"},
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

TEST(Writer, EveryFiniteRealReadsBackToTheSameDouble) {
  std::mt19937_64 random(20261217);
  std::string out;
  for (int i = 0; i < 20000; ++i) {
    // Any bit pattern: every exponent and sign, subnormals included; non-finite patterns are skipped.
    const double value = std::bit_cast<double>(random());
    if (!std::isfinite(value)) continue;
    out.clear();
    Writer(out).real(value);
    double back = 0;
    Reader reader(out, work_conventions);
    ASSERT_TRUE(reader.read_f64(back) && reader.finish()) << out;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(value)) << out;
  }
}

TEST(Codec, RealsReadBackToTheSameDouble) {
  Scaled s{1.0, {0.1, 1e300, -3.25e-200, 1.5e22, 7.0}};
  const auto text = write_checked(s);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"({"zoom":1.0,"values":[0.1,1e+300,-3.25e-200,1.5e+22,7.0]})");
  EXPECT_EQ(read<Scaled>(*text, persisted), s);
  // The null a NaN would have to be written as fails to read as a real.
  EXPECT_EQ(message_of<Scaled>(R"({"zoom":null,"values":[]})"), "invalid type: null, expected f64");
}

// A type whose values can hold a real has no plain write, which would have to give a NaN that null: only the
// checked write, which refuses it, takes such a value. A type without reals keeps both.
template <class T>
concept PlainlyWritable = requires(std::string& out, const T& value) {
  write(value);
  append(out, value);
};
static_assert(HoldsReals<Scaled> && !PlainlyWritable<Scaled>);
static_assert(!HoldsReals<Point> && PlainlyWritable<Point>);

// A checked write gives only what reads back: each kind of real, in a field and in a list, is written and read back
// bit for bit, or refused with the key it stands under and nothing written.
TEST(Codec, CheckedWriteRefusesWhatWouldNotReadBack) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const struct {
    const char* name;
    double value;
    bool finite;
  } kinds[] = {
      {"plain", 1.0, true},         {"fraction", 0.3, true},     {"exponent", 1.5e22, true},
      {"small exponent", 1e-7, true}, {"subnormal", 5e-324, true}, {"minus zero", -0.0, true},
      {"largest", 1.7976931348623157e308, true}, {"NaN", std::nan(""), false},
      {"infinity", kInf, false},    {"minus infinity", -kInf, false},
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.name);
    for (const bool in_list : {false, true}) {
      const Scaled value = in_list ? Scaled{1.0, {0.5, k.value}} : Scaled{k.value, {}};
      std::string out = "kept";
      const auto appended = append_checked(out, value);
      const auto written = write_checked(value);
      if (!k.finite) {
        ASSERT_FALSE(written.has_value());
        EXPECT_EQ(written.error().message,
                  in_list ? "non-finite real in field `values`" : "non-finite real in field `zoom`");
        ASSERT_FALSE(appended.has_value());
        EXPECT_EQ(out, "kept");
        continue;
      }
      ASSERT_TRUE(written.has_value()) << written.error().message;
      ASSERT_TRUE(appended.has_value());
      EXPECT_EQ(out, "kept" + *written);
      const auto back = read<Scaled>(*written, persisted);
      ASSERT_TRUE(back.has_value()) << back.error().to_string();
      const double got = in_list ? back->values.at(1) : back->zoom;
      EXPECT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(k.value));
    }
  }
}

TEST(Codec, FieldRules) {
  Rules bare;
  bare.name = "n";
  EXPECT_EQ(write(bare), R"({"name":"n","note":null,"level":0,"stamp_ms":"0"})");

  Rules full{"n", "x", 3, -4, {"a"}, true, 1712345678901};
  const auto text = write(full);
  EXPECT_EQ(text, R"({"name":"n","note":"x","level":3,"bias":-4,"tags":["a"],"pinned":true,"stamp_ms":"1712345678901"})");
  EXPECT_EQ(read<Rules>(text, persisted), full);

  // Missing keys read as none, the default, empty or false; an optional key also takes null.
  EXPECT_EQ(read<Rules>(R"({"name":"n"})", persisted), bare);
  EXPECT_EQ(read<Rules>(R"({"name":"n","note":null,"bias":null})", persisted), bare);
  // A defaulted key that is not optional does not take null.
  EXPECT_EQ(message_of<Rules>(R"({"name":"n","level":null})"), "invalid type: null, expected u16");
  // The array form: defaulted keys may be left off at the end only.
  EXPECT_EQ(read<Rules>(R"(["n",null])", persisted), bare);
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
  // A zero count is left out unless it is always written; an optional count only when it holds nothing, so that
  // the zero it holds reads back.
  EXPECT_EQ(write(Tally{}), R"({"changed":0})");
  EXPECT_EQ(write(Tally{0, 0, 0}), R"({"changed":0,"reviews":0})");
  EXPECT_EQ(read<Tally>(write(Tally{0, 0, 0}), persisted), (Tally{0, 0, 0}));
  EXPECT_EQ(read<Tally>(R"({"changed":0,"reviews":0})", work_conventions), (Tally{0, 0, 0}));
  EXPECT_EQ(write(Tally{2, 1, 4}), R"({"changed":2,"ahead":1,"reviews":4})");
  EXPECT_EQ(read<Tally>(R"({"changed":2,"ahead":1,"reviews":4})", persisted), (Tally{2, 1, 4}));
  // Left-out keys read back as zero and none.
  EXPECT_EQ(read<Tally>(R"({"changed":0})", persisted), Tally{});
  EXPECT_EQ(message_of<Tally>(R"({"ahead":1})"), "missing field `changed`");
}

TEST(Codec, KeyPolicies) {
  // An ignoring record skips members it does not name, whatever their value; a refusing one fails.
  EXPECT_EQ(read<Loose>(R"({"z":{"q":[1,null]},"a":2,"w":null})", persisted), Loose{2});
  EXPECT_EQ(message_of<Point>(R"({"x":1,"y":2,"w":null})"), "unknown field `w`, expected `x` or `y`");
  EXPECT_EQ(message_of<Rules>(R"({"nam":"n"})"),
            "unknown field `nam`, expected one of `name`, `note`, `level`, `bias`, `tags`, `pinned`, `stamp_ms`");
  // Keys in any order; the array form reads the same.
  EXPECT_EQ(read<Point>(R"( { "y" : 2 , "x" : 1 } )", persisted), (Point{1, 2}));
  EXPECT_EQ(read<Point>("[1,2]", persisted), (Point{1, 2}));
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
    auto got = read<Color>(c.text, persisted);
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
  EXPECT_EQ(read<Shape>(R"({"radius":5,"kind":"circle"})", persisted), circle);
  EXPECT_EQ(read<Shape>(R"({"kind":"circle","radius":5})", persisted), circle);
  EXPECT_EQ(read<Shape>(R"(["circle",5])", persisted), circle);
  EXPECT_EQ(read<Shape>(R"({"width":3,"kind":"rect"})", persisted), (Shape{Rect{3, 0, std::nullopt}}));
  // A variant without fields reads past keys beside the tag under the Work record conventions.
  EXPECT_EQ(read<Shape>(R"({"x":[1],"kind":"blank","y":{}})", work_conventions), Shape{Blank{}});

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
      // The elements after the tag were taken in whole, so surplus ones are counted.
      {R"(["circle",5,6])", "invalid length 2, expected 1 element in sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(message_of<Shape>(c.text), c.message);
  }
}

TEST(Codec, OneInputFailsOneWayWhereverItsTagStands) {
  // The whole object is taken in first (its syntax, its nesting, its one tag), then read as the variant's fields.
  const struct {
    const char* tag_first;
    const char* tag_later;
    const char* message;
  } cases[] = {
      {R"({"kind":"circle","zz":1,"kind":"rect"})", R"({"zz":1,"kind":"circle","kind":"rect"})",
       "duplicate field `kind`"},
      {R"({"kind":"circle","radius":"x",})", R"({"radius":"x","kind":"circle",})", "trailing comma"},
      {R"({"kind":"circle","bogus":1,})", R"({"bogus":1,"kind":"circle",})", "trailing comma"},
      {R"({"kind":"circle","radius":[1,}]})", R"({"radius":[1,}],"kind":"circle"})", "expected value"},
      {R"({"kind":"circle","radius":5,"radius":6})", R"({"radius":5,"radius":6,"kind":"circle"})",
       "duplicate field `radius`"},
      {R"({"kind":"circle","bogus":1})", R"({"bogus":1,"kind":"circle"})", "unknown field `bogus`, expected `radius`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag_first);
    for (const auto rules : {persisted, work_conventions}) {
      EXPECT_EQ(message_of<Shape>(c.tag_first, rules), c.message);
      EXPECT_EQ(message_of<Shape>(c.tag_later, rules), c.message);
    }
  }
}

// A chain of tagged records `depth` deep as text, each tag first or last, the innermost member given whole.
std::string chain_text(std::size_t depth, bool tags_last, std::string_view innermost) {
  std::string text = std::string("{") + (tags_last ? "" : R"("kind":"end",)") + std::string(innermost) +
                     (tags_last ? R"(,"kind":"end"})" : "}");
  for (std::size_t i = depth; i-- > 1;) {
    const std::string label = R"("label":"l)" + std::to_string(i) + R"(","next":[)" + text + "]";
    text = tags_last ? "{" + label + R"(,"kind":"link"})" : R"({"kind":"link",)" + label + "}";
  }
  return text;
}

TEST(Codec, NestedTaggedRecordsReadAndFailAlikeWhereverTheirTagsStand) {
  for (const std::size_t depth : {std::size_t{1}, std::size_t{2}, std::size_t{40}}) {
    SCOPED_TRACE(depth);
    const auto first = read<Chain>(chain_text(depth, false, R"("n":7)"), persisted);
    const auto last = read<Chain>(chain_text(depth, true, R"("n":7)"), persisted);
    ASSERT_TRUE(first.has_value()) << first.error().to_string();
    ASSERT_TRUE(last.has_value()) << last.error().to_string();
    EXPECT_EQ(*first, *last);
    const Chain* end = &*first;
    for (std::size_t i = 1; i < depth; ++i) end = &std::get<ChainLink>(*end).next.at(0);
    EXPECT_EQ(std::get<ChainEnd>(*end).n, 7u);
    // A fault at the innermost record is reported the same way from each tag position; the whole text is taken in
    // before its fields are read, so the syntax fault wins over the unknown key.
    const struct {
      const char* innermost;
      const char* message;
    } faults[] = {
        {R"("n":7,"x":1)", "unknown field `x`, expected `n`"},
        {R"("n":[1,])", "trailing comma"},
        {R"("x":1,"n":[1,])", "trailing comma"},
    };
    for (const auto& f : faults) {
      SCOPED_TRACE(f.innermost);
      EXPECT_EQ(message_of<Chain>(chain_text(depth, false, f.innermost)), f.message);
      EXPECT_EQ(message_of<Chain>(chain_text(depth, true, f.innermost)), f.message);
    }
  }
}

TEST(Codec, TheTwoReadingRuleSets) {
  // The stored form also takes the array forms and an enumeration's object of one key, which the Work record
  // conventions do not; a variant without fields passes over keys beside its tag under the conventions only.
  const struct {
    std::string (*read)(std::string_view, ReadOptions);
    const char* text;
    const char* persisted;  // the message, or "(read)"
    const char* work_conventions;
  } cases[] = {
      {message_of<Point>, "[1,2]", "(read)", "invalid type: sequence, expected struct Point"},
      {message_of<Nothing>, "[]", "(read)", "invalid type: sequence, expected struct Nothing"},
      {message_of<Shape>, R"(["circle",5])", "(read)", "invalid type: sequence, expected internally tagged enum Shape"},
      {message_of<Shape>, R"(["blank"])", "(read)", "invalid type: sequence, expected internally tagged enum Shape"},
      {message_of<Shape>, R"({"kind":"blank","x":1})", "unknown field `x`, there are no fields", "(read)"},
      {message_of<Shape>, R"({"x":[1],"kind":"blank"})", "unknown field `x`, there are no fields", "(read)"},
      {message_of<Shape>, R"({"kind":"blank"})", "(read)", "(read)"},
      {message_of<Color>, R"({"green":null})", "(read)", "invalid type: map, expected a string"},
      {message_of<Color>, R"("green")", "(read)", "(read)"},
      {message_of<Color>, "3", "expected value", "invalid type: integer `3`, expected a string"},
      {message_of<Color>, R"("Green")", "unknown variant `Green`, expected one of `deep_red`, `green`, `xblue`",
       "unknown variant `Green`, expected one of `deep_red`, `green`, `xblue`"},
      {message_of<Shape>, R"({"kind":"rect","width":1,"color":{"green":null}})", "(read)",
       "invalid type: map, expected a string"},
      // The session family's externally tagged values keep their one form under both.
      {message_of<Node>, R"({"Leaf":7})", "(read)", "(read)"},
      // Records that pass over unknown keys do so under both rule sets.
      {message_of<Loose>, R"({"a":1,"z":[]})", "(read)", "(read)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.read(c.text, persisted), c.persisted);
    EXPECT_EQ(c.read(c.text, work_conventions), c.work_conventions);
  }
}

TEST(Codec, MinusZeroIsNoInteger) {
  EXPECT_EQ(message_of<Point>(R"({"x":-0,"y":0})"), "invalid type: floating point `-0.0`, expected u32");
  EXPECT_EQ(message_of<Rules>(R"({"name":"n","bias":-0})"), "invalid type: floating point `-0.0`, expected i32");
  EXPECT_EQ(read<Scaled>(R"({"zoom":-0,"values":[]})", persisted)->zoom, 0.0);
  EXPECT_TRUE(std::signbit(read<Scaled>(R"({"zoom":-0,"values":[]})", persisted)->zoom));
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
  auto r = read<Shape>("{\"radius\":-1,\n\"kind\":\"circle\"}", persisted);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "invalid value: integer `-1`, expected u32 at line 1 column 12");
  r = read<Shape>("{\"radius\":1,\n\"kind\":\"circle\"\n}", persisted);
  ASSERT_TRUE(r.has_value());
  r = read<Shape>("{\"width\":1,\n\"kind\":\"circle\"\n}", persisted);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "unknown field `width`, expected `radius` at line 1 column 9");
  r = read<Shape>("{\"kind\":\"rect\",\"height\":1\n}", persisted);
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
    EXPECT_EQ(read<Node>(f.text, persisted), f.node);
  }
  EXPECT_EQ(read<Node>(R"({"Root":null})", persisted), Node{Root{}});
  EXPECT_EQ(read<Node>(R"({"Folder":["a"]})", persisted), Node{Folder{"a"}});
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
  EXPECT_EQ(read<Drawing>(text, persisted), d);
  Tree t{{Tree{}, Tree{{Tree{}}}}};
  EXPECT_EQ(write(t), R"({"children":[{"children":[]},{"children":[{"children":[]}]}]})");
  EXPECT_EQ(read<Tree>(write(t), persisted), t);
}

TEST(Codec, BoundedArrays) {
  EXPECT_EQ(read<Bounded>(R"({"items":["a","b","c"]})", persisted), (Bounded{{"a", "b", "c"}}));
  EXPECT_EQ(read<Bounded>(R"({"items":[]})", persisted), Bounded{});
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
    auto r = read<Bounded>(c.text, persisted);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().column, c.column);
  }
}

TEST(Codec, ListsOfSmallIntegersAndNestedLists) {
  const Grid g{{0, 255}, {{"a"}, {}, {"b", "c"}}};
  EXPECT_EQ(write(g), R"({"bytes":[0,255],"rows":[["a"],[],["b","c"]]})");
  EXPECT_EQ(read<Grid>(write(g), persisted), g);
  EXPECT_EQ(message_of<Grid>(R"({"bytes":[256],"rows":[]})"), "invalid value: integer `256`, expected u8");
  EXPECT_EQ(message_of<Grid>(R"({"bytes":"AA","rows":[]})"), "invalid type: string \"AA\", expected a sequence");
  Registry r;
  r.add<Grid>();
  EXPECT_EQ(r.find("test::Grid")->fields[0].type.to_string(), "list<u8>");
  EXPECT_EQ(r.find("test::Grid")->fields[1].type.to_string(), "list<list<string>>");
}

TEST(Codec, RecordWithoutFields) {
  EXPECT_EQ(write(Nothing{}), "{}");
  EXPECT_EQ(read<Nothing>(" { } ", persisted), Nothing{});
  EXPECT_EQ(read<Nothing>("[]", persisted), Nothing{});
  EXPECT_EQ(message_of<Nothing>(R"({"a":1})"), "unknown field `a`, there are no fields");
}

TEST(Codec, ReadsFromBytes) {
  const std::string text = R"({"x":1,"y":2})";
  auto r = read_bytes<Point>(std::as_bytes(std::span(text.data(), text.size())), persisted);
  EXPECT_EQ(r, (Point{1, 2}));
}

}  // namespace
}  // namespace nomvel::json::test
