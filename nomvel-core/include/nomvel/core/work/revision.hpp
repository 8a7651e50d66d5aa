#pragma once
// A Work's revision: an ordered number from 1 to 2^63 - 1, safe in SQLite and in the front-end. It travels as decimal
// text in a JSON string, never as a JSON number, so a front-end number can never round a later revision into an
// earlier one.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/json/json.hpp"

namespace nomvel::core::work {

class WorkRevision {
 public:
  static constexpr std::int64_t kMax = INT64_MAX;

  // The first revision.
  constexpr WorkRevision() = default;
  static constexpr std::optional<WorkRevision> from_value(std::int64_t value) {
    if (value < 1) return std::nullopt;
    return WorkRevision(value);
  }

  constexpr std::int64_t value() const { return value_; }
  // Nothing past the largest revision.
  constexpr std::optional<WorkRevision> next() const {
    if (value_ == kMax) return std::nullopt;
    return WorkRevision(value_ + 1);
  }

  friend constexpr auto operator<=>(WorkRevision, WorkRevision) = default;

 private:
  constexpr explicit WorkRevision(std::int64_t value) : value_(value) {}
  std::int64_t value_ = 1;
};

// Only the canonical text: digits, no sign, no leading zero, from 1 to 2^63 - 1.
std::optional<WorkRevision> parse_work_revision(std::string_view text);
std::string format_work_revision(WorkRevision revision);

// The JSON reader and writer: a JSON string holding the canonical text; any other text fails with
// "invalid Work revision", any other kind of value as an invalid type.
bool read_work_revision(json::Reader& reader, WorkRevision& out);
void write_work_revision(json::Writer& writer, WorkRevision revision);

NOMVEL_JSON_TYPE(WorkRevision);

}  // namespace nomvel::core::work
