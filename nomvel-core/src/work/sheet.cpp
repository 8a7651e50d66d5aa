/*
 * Validates the contents of sheet and plot objects and refuses at the first field that breaks a
 * rule. For a sheet, the columns are checked first, because their kinds decide what each cell in
 * the rows may hold. For a plot, the axes and series come first, and the y values gathered from
 * all points are then judged together. Every check receives the same WorkObjectValidation, through
 * which refusals are made, with a field path, a code and, for list entries, their indexes.
 */
#include "nomvel/core/work/sheet.hpp"

#include <algorithm>
#include <functional>
#include <set>
#include <span>

#include "nomvel/core/utf8.hpp"
#include "nomvel/core/work/links.hpp"
#include "work/object_fields.hpp"
#include "work/object_kinds.hpp"

namespace nomvel::core::work {

namespace {
// These codes accompany the field path in a refusal. Several fields can share one: the labels,
// unit and currency of the axes all use kAxes, so the path is what tells them apart.
constexpr std::uint8_t kColumns = 85;
constexpr std::uint8_t kColumn = 86;
constexpr std::uint8_t kRows = 87;
constexpr std::uint8_t kCell = 88;
constexpr std::uint8_t kEntity = 89;
constexpr std::uint8_t kNote = 90;
constexpr std::uint8_t kAxes = 91;
constexpr std::uint8_t kSeries = 92;
constexpr std::uint8_t kStyleShape = 93;
constexpr std::uint8_t kPoint = 94;
constexpr std::uint8_t kValues = 95;
constexpr std::uint8_t kHeadline = 96;
constexpr std::uint8_t kBasis = 97;

constexpr std::uint32_t kMaxSheetColumns = 10;
constexpr std::uint32_t kSheetLabelChars = 24;
constexpr std::uint32_t kUnitChars = 12;
constexpr std::uint32_t kMaxSheetRows = 200;
constexpr std::uint32_t kNoteChars = 200;
constexpr std::uint32_t kMinRatingMax = 1;
constexpr std::uint32_t kMaxRatingMax = 10;

constexpr std::uint32_t kMaxSheetSeries = 8;
constexpr std::uint32_t kSeriesNameChars = 24;
constexpr std::uint32_t kMaxSheetPoints = 60;
constexpr std::size_t kMinRadarPoints = 3;
constexpr std::uint32_t kPointXChars = 24;
constexpr std::uint32_t kHeadlineLabelChars = 24;
constexpr std::uint32_t kHeadlineValueChars = 20;
constexpr std::uint32_t kBasisChars = 120;

using Kind = WorkSheetColumnKindV1;

// The character limit of a column kind whose cells are short free texts; none for the kinds with a form.
std::optional<std::uint32_t> cell_chars(Kind kind) {
  // Having a limit also marks a kind as free text: cell_matches then checks length instead of
  // form, and check_row reports a measured fault. A new kind listed in neither this switch nor the
  // one in cell_matches has all its non-empty cells refused.
  switch (kind) {
    case Kind::Text:
      return 200;
    case Kind::Date:
      return 32;
    case Kind::Duration:
      return 16;
    case Kind::Entity:
      return 40;
    case Kind::Tag:
      return 16;
    default:
      return std::nullopt;
  }
}

// Text, Entity, Tag and Link columns may not set best. Date and Duration may, although their cells
// are checked only as short text.
bool best_allowed(Kind kind) {
  switch (kind) {
    case Kind::Number:
    case Kind::Money:
    case Kind::Percent:
    case Kind::Date:
    case Kind::Duration:
    case Kind::YesNo:
    case Kind::Rating:
      return true;
    default:
      return false;
  }
}

// "value/maximum": a maximum of 1 to 10 written as an optionally signed whole number, a plain-number value from 0
// to that maximum.
bool is_rating_cell(std::string_view cell) {
  // Splits at the first slash, so "4/5/5" leaves "5/5" as the maximum and fails the digit test.
  const std::size_t slash = cell.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view max_text = cell.substr(slash + 1);
  // One plus sign is dropped. A second one, or a minus sign, is refused by the digit test.
  if (max_text.starts_with('+')) max_text.remove_prefix(1);
  if (max_text.empty()) return false;
  std::uint32_t max = 0;
  for (char c : max_text) {
    if (c < '0' || c > '9') return false;
    // For "100" the steps give 1, 10, then min(100, 11) = 11, which the range test refuses.
    // Staying at 11 keeps long digit strings from overflowing, and leading zeros do no harm.
    max = std::min(max * 10 + static_cast<std::uint32_t>(c - '0'), kMaxRatingMax + 1);  // saturates past the limit
  }
  if (max < kMinRatingMax || max > kMaxRatingMax) return false;
  const auto value = read_plain_number(cell.substr(0, slash));
  // Both ends are allowed: "0/5" and "5/5" pass, "6/5" does not.
  return value && *value >= 0 && *value <= max;
}

// A non-empty cell: no control character, no white space at either end, then the form of its column.
bool cell_matches(std::string_view cell, Kind kind) {
  // Counts characters rather than bytes, so an accented letter stored in two bytes counts once.
  // Malformed UTF-8 ends the check with a refusal.
  std::size_t pos = 0, chars = 0;
  while (pos < cell.size()) {
    const auto c = utf8::next(cell, pos);
    if (!c || utf8::is_control(*c)) return false;
    ++chars;
  }
  if (utf8::trim_white_space(cell).size() != cell.size()) return false;
  // This must come before the switch, where the free-text kinds would fall to the default and be
  // refused.
  if (const auto limit = cell_chars(kind)) return chars <= *limit;
  switch (kind) {
    case Kind::Number:
    case Kind::Money:
    case Kind::Percent:
      return is_plain_number(cell);
    case Kind::YesNo:
      return cell == "yes" || cell == "no" || cell == "partial" || cell == "unknown";
    case Kind::Rating:
      return is_rating_cell(cell);
    case Kind::Link:
      return check_work_url_text(cell).has_value();
    default:
      return false;
  }
}

WorkCheck check_columns(std::span<const WorkSheetColumnV1> columns, WorkObjectValidation& v) {
  // Passes false where the row count passes v.allow_empty(), so the leave to be empty covers rows
  // but not columns.
  NOMVEL_WORK_CHECK(check_list_count(columns.size(), kMaxSheetColumns, false, "columns", kColumns, v));
  std::set<std::string> labels;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const auto& column = columns[i];
    const auto at = FieldIndexes::of(i);
    NOMVEL_WORK_CHECK(v.check_object_text(column.label, kSheetLabelChars, "columns[].label", kColumn, at));
    NOMVEL_WORK_CHECK(v.check_optional_object_text(column.unit, kUnitChars, "columns[].unit", kColumn, at));
    // Labels are compared trimmed and in lower case, so "Price" and "PRICE" clash and the later
    // column is the one refused.
    if (!labels.insert(utf8::to_lower_full(utf8::trim_white_space(column.label))).second) {
      return v.refuse_field("columns[].label", kColumn, at);
    }
    // A currency that is given must be a valid code whatever the kind; a missing one is refused
    // only for Money.
    const bool currency_ok = column.currency ? is_currency_code(*column.currency) : column.kind != Kind::Money;
    if (!currency_ok) return v.refuse_field("columns[].currency", kColumn, at);
    if (column.best && !best_allowed(column.kind)) return v.refuse_field("columns[].best", kColumn, at);
  }
  return kAccepted;
}

WorkCheck check_row(const WorkSheetRowV1& row, std::size_t r, std::span<const WorkSheetColumnV1> columns,
                    WorkObjectValidation& v) {
  const auto at = FieldIndexes::of(r);
  // Cells pair with columns by position, so the counts must match before columns[c] is read below.
  // An unknown value still needs its empty cell.
  if (row.cells.size() != columns.size()) {
    return v.refuse_items("rows[].cells", static_cast<std::uint32_t>(columns.size()), row.cells.size(), kRows, at);
  }
  for (std::size_t c = 0; c < row.cells.size(); ++c) {
    const std::string& cell = row.cells[c];
    if (cell.empty()) continue;  // unknown
    const Kind kind = columns[c].kind;
    if (!cell_matches(cell, kind)) {
      const auto cell_at = FieldIndexes::of(r, c);
      // A free-text kind has a limit to report, so the refusal carries that limit and the measured
      // count. The other kinds report only the field.
      if (const auto limit = cell_chars(kind)) {
        const auto measure = measure_object_text(cell);
        return v.refuse_fault(
            make_work_field_fault(measure.kind, kCell, "rows[].cells[]", *limit, measure.count, cell_at));
      }
      return v.refuse_field("rows[].cells[]", kCell, cell_at);
    }
    // Passes the size in bytes, unlike the cell limits above. Empty cells never get here.
    NOMVEL_WORK_CHECK(v.add_text(cell.size()));
  }
  if (row.entity) {
    const auto& e = *row.entity;
    // Each part is checked only when present, so an entity with none of them passes.
    const bool ok = (!e.logo_host || is_valid_host_name(*e.logo_host)) && (!e.image || check_work_url_text(*e.image)) &&
                    (!e.record_media || record_media_ref_is_valid(*e.record_media));
    if (!ok) return v.refuse_field("rows[].entity", kEntity, at);
  }
  return check_source_index(row.source, "rows[].source", at, v);
}

WorkCheck check_axes(const WorkPlotXV1& x, const WorkPlotYV1& y, WorkObjectValidation& v) {
  NOMVEL_WORK_CHECK(v.check_optional_object_text(x.label, kSheetLabelChars, "x.label", kAxes));
  NOMVEL_WORK_CHECK(v.check_optional_object_text(y.label, kSheetLabelChars, "y.label", kAxes));
  NOMVEL_WORK_CHECK(v.check_optional_object_text(y.unit, kUnitChars, "y.unit", kAxes));
  // Same currency rule as for columns, with the Money format in place of the Money kind.
  const bool currency_ok = y.currency ? is_currency_code(*y.currency) : y.format != WorkPlotFormatV1::Money;
  return currency_ok ? kAccepted : v.refuse_field("y.currency", kAxes);
}

// Checks one point and adds its y, when it has one, to `values`.
WorkCheck check_point(const WorkPlotPointV1& point, WorkPlotStyleV1 style, FieldIndexes at, std::vector<double>& values,
                      WorkObjectValidation& v) {
  NOMVEL_WORK_CHECK(v.check_object_text(point.x, kPointXChars, "series[].points[].x", kPoint, at));
  // An absent y is allowed, but a y that is present and unreadable is not. The next line tells the
  // two apart by testing point.y as well as the parsed number.
  const auto y = point.y ? read_plain_number(*point.y) : std::nullopt;
  bool ok = (!point.y || y) && (!point.y2 || is_plain_number(*point.y2));
  // A Range point needs both y and y2 or neither; in any other style a y2 is refused. Only y goes
  // into values, so y2 has no say in the final test on them.
  if (style == WorkPlotStyleV1::Range) {
    ok = ok && point.y.has_value() == point.y2.has_value();
  } else {
    ok = ok && !point.y2;
  }
  if (!ok) return v.refuse_field("series[].points[]", kPoint, at);
  if (y) values.push_back(*y);
  return kAccepted;
}
}  // namespace

WorkCheck check_object_fields(const WorkSheetData& data, WorkObjectValidation& v) {
  NOMVEL_WORK_CHECK(check_columns(data.columns, v));
  NOMVEL_WORK_CHECK(check_list_count(data.rows.size(), kMaxSheetRows, v.allow_empty(), "rows", kRows, v));
  for (std::size_t r = 0; r < data.rows.size(); ++r) NOMVEL_WORK_CHECK(check_row(data.rows[r], r, data.columns, v));
  return v.check_optional_object_text(data.note, kNoteChars, "note", kNote);
}

WorkCheck check_object_fields(const WorkPlotData& data, WorkObjectValidation& v) {
  NOMVEL_WORK_CHECK(check_axes(data.x, data.y, v));
  NOMVEL_WORK_CHECK(check_list_count(data.series.size(), kMaxSheetSeries, false, "series", kSeries, v));
  // These two styles take exactly one series. The refusal uses kStyleShape because the same count
  // would be fine in another style.
  const bool single_series = data.style == WorkPlotStyleV1::Donut || data.style == WorkPlotStyleV1::Radial;
  if (single_series && data.series.size() != 1) return v.refuse_field("series", kStyleShape);

  // Shared by all series, so flat series at different levels still pass: 5, 5 and 7, 7 give 5, 5,
  // 7, 7, which are not all equal.
  std::vector<double> values;
  for (std::size_t s = 0; s < data.series.size(); ++s) {
    const auto& series = data.series[s];
    const auto at = FieldIndexes::of(s);
    NOMVEL_WORK_CHECK(v.check_object_text(series.name, kSeriesNameChars, "series[].name", kSeries, at));
    NOMVEL_WORK_CHECK(check_list_count(series.points.size(), kMaxSheetPoints, false, "series[].points", kSeries, v, at));
    // Counts points, including those without a y.
    if (data.style == WorkPlotStyleV1::Radar && series.points.size() < kMinRadarPoints) {
      return v.refuse_field("series[].points", kStyleShape, at);
    }
    for (std::size_t p = 0; p < series.points.size(); ++p) {
      NOMVEL_WORK_CHECK(check_point(series.points[p], data.style, FieldIndexes::of(s, p), values, v));
    }
  }
  // A chart of nothing, or of one value repeated, says less than the figure itself would.
  const bool all_equal = std::adjacent_find(values.begin(), values.end(), std::not_equal_to<>()) == values.end();
  // all_equal holds when no two neighbours differ. A single value passes, 5, 5, 5 is refused, and
  // so is a plot in which no point has a y.
  if (values.empty() || (values.size() >= 2 && all_equal)) return v.refuse_field("series", kValues);

  // The headline may be left out, but one that is present needs both its label and its value to
  // pass.
  if (data.headline) {
    NOMVEL_WORK_CHECK(v.check_object_text(data.headline->label, kHeadlineLabelChars, "headline.label", kHeadline));
    NOMVEL_WORK_CHECK(v.check_object_text(data.headline->value, kHeadlineValueChars, "headline.value", kHeadline));
  }
  // Unlike the note on a sheet, the basis goes through the non-optional text check.
  return v.check_object_text(data.basis, kBasisChars, "basis", kBasis);
}

}  // namespace nomvel::core::work
