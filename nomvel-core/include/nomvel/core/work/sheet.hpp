#pragma once
// Data of the "sheet" object (real data in typed columns, every cell matching its column's type, no sentences) and
// of the "plot" object (a chart in one of a catalogue of styles, whose values are the model's knowledge rather than
// observations, with a stated basis).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/core/work/plan_objects.hpp"
#include "nomvel/core/work/record_media.hpp"

namespace nomvel::core::work {

// ---- "sheet" ----------------------------------------------------------------------------------------------------

// What a non-empty cell of the column must be. The order is the order of the wire texts.
enum class WorkSheetColumnKindV1 : std::uint8_t {
  Text,      // at most 200 characters
  Number,    // a plain number
  Money,     // a plain number
  Percent,   // a plain number
  Date,      // at most 32 characters
  Duration,  // at most 16 characters
  YesNo,     // "yes", "no", "partial" or "unknown"
  Rating,    // value "/" maximum, such as "4/5"
  Link,      // an https URL
  Entity,    // at most 40 characters
  Tag,       // at most 16 characters
};
inline constexpr std::array<std::string_view, 11> kWorkSheetColumnKindTexts = {
    "text", "number", "money", "percent", "date", "duration", "yes_no", "rating", "link", "entity", "tag"};

// Which value of the column is best.
enum class WorkSheetBestV1 : std::uint8_t { Max, Min };
inline constexpr std::array<std::string_view, 2> kWorkSheetBestTexts = {"max", "min"};

struct WorkSheetColumnV1 {
  std::string label;  // at most 24 characters, unique ignoring case and surrounding white space
  WorkSheetColumnKindV1 kind = WorkSheetColumnKindV1::Text;
  std::optional<std::string> unit;      // at most 12 characters
  std::optional<std::string> currency;  // three capital letters; required for a money column
  std::optional<WorkSheetBestV1> best;
  friend bool operator==(const WorkSheetColumnV1&, const WorkSheetColumnV1&) = default;
};

// The picture of the thing a row describes.
struct WorkSheetEntityV1 {
  std::optional<WorkRecordMediaRefV1> record_media;
  bool media_attempted = false;
  std::optional<std::string> logo_host;  // a bare host name
  std::optional<std::string> image;      // an https URL
  friend bool operator==(const WorkSheetEntityV1&, const WorkSheetEntityV1&) = default;
};

struct WorkSheetRowV1 {
  std::vector<std::string> cells;  // one per column, in column order; an empty text means unknown
  std::optional<WorkSheetEntityV1> entity;
  std::optional<std::uint16_t> source;
  friend bool operator==(const WorkSheetRowV1&, const WorkSheetRowV1&) = default;
};

struct WorkSheetData {
  std::vector<WorkSheetColumnV1> columns;  // 1 to 10
  std::vector<WorkSheetRowV1> rows;        // 1 to 200 (0 where the caller allows empty objects)
  std::optional<std::string> note;         // one line, at most 200 characters
  friend bool operator==(const WorkSheetData&, const WorkSheetData&) = default;
};

// ---- "plot" -----------------------------------------------------------------------------------------------------

enum class WorkPlotStyleV1 : std::uint8_t {
  Bar,
  BarHorizontal,
  BarStacked,
  BarGrouped,
  Line,
  Area,
  AreaStacked,
  Donut,
  Radial,
  Radar,
  Range,
};
inline constexpr std::array<std::string_view, 11> kWorkPlotStyleTexts = {
    "bar",  "bar_horizontal", "bar_stacked", "bar_grouped", "line", "area",
    "area_stacked", "donut", "radial",      "radar",       "range"};

enum class WorkPlotAxisKindV1 : std::uint8_t { Category, Time, Linear };
inline constexpr std::array<std::string_view, 3> kWorkPlotAxisKindTexts = {"category", "time", "linear"};

enum class WorkPlotFormatV1 : std::uint8_t { Number, Money, Duration, Percent, Bytes };
inline constexpr std::array<std::string_view, 5> kWorkPlotFormatTexts = {"number", "money", "duration", "percent",
                                                                         "bytes"};

struct WorkPlotXV1 {
  std::optional<std::string> label;  // at most 24 characters
  WorkPlotAxisKindV1 kind = WorkPlotAxisKindV1::Category;
  friend bool operator==(const WorkPlotXV1&, const WorkPlotXV1&) = default;
};

struct WorkPlotYV1 {
  std::optional<std::string> label;  // at most 24 characters
  std::optional<std::string> unit;   // at most 12 characters
  WorkPlotFormatV1 format = WorkPlotFormatV1::Number;
  std::optional<std::string> currency;  // three capital letters; required for money
  friend bool operator==(const WorkPlotYV1&, const WorkPlotYV1&) = default;
};

// Values are decimal texts so that they stay exact; a missing y is a gap.
struct WorkPlotPointV1 {
  std::string x;                   // at most 24 characters
  std::optional<std::string> y;    // a plain number
  std::optional<std::string> y2;   // a plain number; only for "range"
  friend bool operator==(const WorkPlotPointV1&, const WorkPlotPointV1&) = default;
};

struct WorkPlotSeriesV1 {
  std::string name;                     // at most 24 characters
  std::vector<WorkPlotPointV1> points;  // 1 to 60
  friend bool operator==(const WorkPlotSeriesV1&, const WorkPlotSeriesV1&) = default;
};

struct WorkPlotData {
  WorkPlotStyleV1 style = WorkPlotStyleV1::Bar;
  WorkPlotXV1 x;
  WorkPlotYV1 y;
  std::vector<WorkPlotSeriesV1> series;  // 1 to 8
  std::optional<WorkLabelledV1> headline;  // label at most 24 characters, value at most 20
  std::string basis;  // what the values are and where they come from, 1 to 120 characters
  bool knowledge = false;
  friend bool operator==(const WorkPlotData&, const WorkPlotData&) = default;
};

}  // namespace nomvel::core::work
