#pragma once
// Small records that exercise each rule of the codec.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nomvel/json/json.hpp"

namespace nomvel::json::test {

struct Point {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

// Skips whatever it does not name.
struct Loose {
  std::uint8_t a = 0;
  friend bool operator==(const Loose&, const Loose&) = default;
};

// One field of each rule.
struct Rules {
  std::string name;                  // required
  std::optional<std::string> note;   // null when none
  std::uint16_t level = 0;           // default when missing
  std::optional<std::int32_t> bias;  // omitted when none
  std::vector<std::string> tags;     // omitted when empty
  bool pinned = false;               // omitted when false
  std::uint64_t stamp_ms = 0;        // decimal text
  friend bool operator==(const Rules&, const Rules&) = default;
};

// Counts left out when zero.
struct Tally {
  std::uint32_t changed = 0;                // always written
  std::uint32_t ahead = 0;                  // omitted when zero
  std::optional<std::uint32_t> reviews;     // omitted when none or zero
  friend bool operator==(const Tally&, const Tally&) = default;
};

enum class Color : std::uint8_t { DeepRed, Green, XBlue };

struct Circle {
  std::uint32_t radius = 0;
  friend bool operator==(const Circle&, const Circle&) = default;
};
struct Rect {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<Color> color;
  friend bool operator==(const Rect&, const Rect&) = default;
};
struct Blank {
  friend bool operator==(const Blank&, const Blank&) = default;
};
// Internally tagged by "kind".
using Shape = std::variant<Circle, Rect, Blank>;

struct Leaf {
  std::uint32_t id = 0;
  friend bool operator==(const Leaf&, const Leaf&) = default;
};
struct Folder {
  std::string name;
  friend bool operator==(const Folder&, const Folder&) = default;
};
struct Root {
  friend bool operator==(const Root&, const Root&) = default;
};
// Externally tagged: "Root", {"Leaf": 7}, {"Folder": {"name": "x"}}.
using Node = std::variant<Root, Leaf, Folder>;

struct Drawing {
  std::vector<Shape> shapes;
  Node node;
  friend bool operator==(const Drawing&, const Drawing&) = default;
};

struct Tree {
  std::vector<Tree> children;
  friend bool operator==(const Tree&, const Tree&) = default;
};

struct Bounded {
  std::vector<std::string> items;
  friend bool operator==(const Bounded&, const Bounded&) = default;
};

struct Scaled {
  double zoom = 1.0;
  std::vector<double> values;
  friend bool operator==(const Scaled&, const Scaled&) = default;
};

// Holders of a real whose declarations do not say so: one with a real of its own, one holding a value that has one.
struct Gauge {
  std::optional<double> level;
};
struct Dial {
  std::string label;
  std::vector<Scaled> scales;
};

// Lists of small integers stay arrays of numbers; lists nest.
struct Grid {
  std::vector<std::uint8_t> bytes;
  std::vector<std::vector<std::string>> rows;
  friend bool operator==(const Grid&, const Grid&) = default;
};

struct Nothing {
  friend bool operator==(const Nothing&, const Nothing&) = default;
};

// Tagged records nested in tagged records: internally tagged by "kind", a link holding the rest of the chain.
struct ChainEnd {
  std::uint32_t n = 0;
  friend bool operator==(const ChainEnd&, const ChainEnd&) = default;
};
struct ChainLink;
using Chain = std::variant<ChainEnd, ChainLink>;
struct ChainLink {
  std::string label;
  std::vector<Chain> next;
  friend bool operator==(const ChainLink&, const ChainLink&) = default;
};

// A name taken in place beside a text that is copied only when it held escapes (given as "text" or "body").
struct Borrowed {
  std::string_view name;
  Text text;
  std::optional<std::string_view> label;
};

NOMVEL_JSON_TYPE(Point);
NOMVEL_JSON_TYPE(Borrowed);
NOMVEL_JSON_TYPE(Grid);
NOMVEL_JSON_TYPE(Nothing);
NOMVEL_JSON_TYPE(Loose);
NOMVEL_JSON_TYPE(Rules);
NOMVEL_JSON_TYPE(Tally);
NOMVEL_JSON_TYPE(Color);
NOMVEL_JSON_TYPE(Shape);
NOMVEL_JSON_TYPE(Node);
NOMVEL_JSON_TYPE(Drawing);
NOMVEL_JSON_TYPE(Tree);
NOMVEL_JSON_TYPE(Bounded);
NOMVEL_JSON_TYPE(Scaled);
NOMVEL_JSON_HOLDS_REALS(Scaled);
NOMVEL_JSON_TYPE(Gauge);
NOMVEL_JSON_TYPE(Dial);
NOMVEL_JSON_TYPE(Chain);

inline constexpr std::size_t kBoundedLimit = 3;

}  // namespace nomvel::json::test
