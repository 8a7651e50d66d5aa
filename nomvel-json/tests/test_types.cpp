/*
 * Builds, for each test type declared in the header, the descriptor that ties its C++ members to
 * JSON keys and rules. Each definition runs a builder chain inside a function-local static, so the
 * chain executes once, on first use, and later calls return the same object. Records, enumerations
 * and tagged unions each have their own builder; the variants of a union list their fields through
 * a nested one.
 */
#include "test_types.hpp"

#include "nomvel/json/declare.hpp"

namespace nomvel::json::test {

namespace test_types {
constexpr std::string_view kModule = "test";
}
using test_types::kModule;

// With the tag in the same object as the fields, a link holding one end reads
// {"kind":"link","label":"a","next":[{"kind":"end","n":3}]}. Chain contains itself through `next`,
// so nothing in the builder chain may call back into this function: re-entering a static's
// initializer is undefined behavior.
NOMVEL_JSON_TYPE(Chain) {
  static const auto& d = tagged_union<Chain>(kModule, "Chain", {}, Tagging::internal("kind"))
                             .rename_all(Rename::SnakeCase)
                             .variant<ChainEnd>("End", {}, fields<ChainEnd>().field("n", &ChainEnd::n, required))
                             .variant<ChainLink>("Link", {},
                                                 fields<ChainLink>()
                                                     .field("label", &ChainLink::label, required)
                                                     .field("next", &ChainLink::next, required))
                             .build();
  return d;
}

NOMVEL_JSON_TYPE(Point) {
  static const auto& d = record<Point>(kModule, "Point")
                             .field("x", &Point::x, required)
                             .field("y", &Point::y, required)
                             .build();
  return d;
}

// `also_read_as` applies to the field just before it, so it has to stay directly after `text`.
// `name` and `label` are string views, so a decoded value must not outlive the input it was read
// from.
NOMVEL_JSON_TYPE(Borrowed) {
  static const auto& d = record<Borrowed>(kModule, "Borrowed")
                             .field("name", &Borrowed::name, required)
                             .field("text", &Borrowed::text, required)
                             .also_read_as("body")
                             .field("label", &Borrowed::label, omit_when_none)
                             .build();
  return d;
}

NOMVEL_JSON_TYPE(Grid) {
  static const auto& d = record<Grid>(kModule, "Grid")
                             .field("bytes", &Grid::bytes, required)
                             .field("rows", &Grid::rows, required)
                             .build();
  return d;
}

NOMVEL_JSON_TYPE(Nothing) {
  static const auto& d = record<Nothing>(kModule, "Nothing").build();
  return d;
}

// {"a":1,"b":2} reads as a = 1; the other records here do not ask for unknown keys to be ignored.
NOMVEL_JSON_TYPE(Loose) {
  static const auto& d = record<Loose>(kModule, "Loose").field("a", &Loose::a, required).ignore_unknown_keys().build();
  return d;
}

// With no bias, no tags and pinned false, those three keys are left out, while an empty note is
// still written as null. A stamp of 1500 travels as the text "1500", which keeps all digits of a
// 64-bit value even for readers that hold numbers as doubles.
NOMVEL_JSON_TYPE(Rules) {
  static const auto& d = record<Rules>(kModule, "Rules", " Every rule once.")
                             .field("name", &Rules::name, required, " The name.")
                             .field("note", &Rules::note, null_when_none)
                             .field("level", &Rules::level, default_when_missing)
                             .field("bias", &Rules::bias, omit_when_none)
                             .field("tags", &Rules::tags, omit_when_empty)
                             .field("pinned", &Rules::pinned, omit_when_false)
                             .decimal_text_field("stamp_ms", &Rules::stamp_ms, default_when_missing)
                             .build();
  return d;
}

// A `reviews` of 0 and an absent one give the same JSON, so the output cannot tell them apart:
// changed = 5 with both other counts zero is just {"changed":5}.
NOMVEL_JSON_TYPE(Tally) {
  static const auto& d = record<Tally>(kModule, "Tally")
                             .field("changed", &Tally::changed, required)
                             .field("ahead", &Tally::ahead, omit_when_zero)
                             .field("reviews", &Tally::reviews, omit_when_zero)
                             .build();
  return d;
}

// DeepRed becomes "deep_red" by the rename rule; XBlue names its JSON form itself, since splitting
// at capitals would give "x_blue".
NOMVEL_JSON_TYPE(Color) {
  static const auto& d = enumeration<Color>(kModule, "Color")
                             .rename_all(Rename::SnakeCase)
                             .value(Color::DeepRed, "DeepRed", " The first.")
                             .value(Color::Green, "Green")
                             .value(Color::XBlue, "XBlue", {}, {.json_name = "xblue"})
                             .build();
  return d;
}

// {"kind":"rect","width":4} is a whole Rect: height falls back to 0 and color to none. The fields
// share one object with the tag, so no variant may have a field called "kind".
NOMVEL_JSON_TYPE(Shape) {
  static const auto& d = tagged_union<Shape>(kModule, "Shape", {}, Tagging::internal("kind"))
                             .rename_all(Rename::SnakeCase)
                             .variant<Circle>("Circle", {}, fields<Circle>().field("radius", &Circle::radius, required))
                             .variant<Rect>("Rect", " Four corners.",
                                            fields<Rect>()
                                                .field("width", &Rect::width, required)
                                                .field("height", &Rect::height, default_when_missing)
                                                .field("color", &Rect::color, omit_when_none))
                             .unit<Blank>("Blank")
                             .build();
  return d;
}

// No rename rule is set, so the variant names appear as spelled here. `newtype` takes the member
// itself as the payload, which is why a Leaf has no "id" key.
NOMVEL_JSON_TYPE(Node) {
  static const auto& d = tagged_union<Node>(kModule, "Node", {}, Tagging::external())
                             .unit<Root>("Root")
                             .newtype<Leaf>("Leaf", &Leaf::id)
                             .variant<Folder>("Folder", {}, fields<Folder>().field("name", &Folder::name, required))
                             .build();
  return d;
}

// Puts both tagging styles in one value, as in
// {"shapes":[{"kind":"circle","radius":2}],"node":{"Leaf":7}}.
NOMVEL_JSON_TYPE(Drawing) {
  static const auto& d = record<Drawing>(kModule, "Drawing")
                             .field("shapes", &Drawing::shapes, required)
                             .field("node", &Drawing::node, required)
                             .build();
  return d;
}

// `children` is required, so the recursion ends in an explicit empty list: the smallest tree is
// {"children":[]}.
NOMVEL_JSON_TYPE(Tree) {
  static const auto& d = record<Tree>(kModule, "Tree").field("children", &Tree::children, required).build();
  return d;
}

// The check on each item counts bytes, not characters: "abcd" passes and "abcde" does not, and two
// accented letters of two UTF-8 bytes each already use up the 4.
NOMVEL_JSON_TYPE(Bounded) {
  static const auto& d =
      record<Bounded>(kModule, "Bounded")
          .bounded_field("items", &Bounded::items, kBoundedLimit,
                         [](const std::string& s) { return s.size() <= 4; }, required)
          .build();
  return d;
}

NOMVEL_JSON_TYPE(Scaled) {
  static const auto& d = record<Scaled>(kModule, "Scaled")
                             .field("zoom", &Scaled::zoom, required)
                             .field("values", &Scaled::values, required)
                             .build();
  return d;
}

// Gauge and Dial go without the NOMVEL_JSON_HOLDS_REALS mark that Scaled has in the header; adding
// it to either would remove the case it stands for.
NOMVEL_JSON_TYPE(Gauge) {
  static const auto& d = record<Gauge>(kModule, "Gauge").field("level", &Gauge::level, omit_when_none).build();
  return d;
}

NOMVEL_JSON_TYPE(Dial) {
  static const auto& d = record<Dial>(kModule, "Dial")
                             .field("label", &Dial::label, required)
                             .field("scales", &Dial::scales, required)
                             .build();
  return d;
}

}  // namespace nomvel::json::test
