#pragma once
// Rows run on each of the three roads artifact data arrives on: stored text, a member of an enclosing record, and a
// value tree the lead parsed. A rule that holds on one road and not on another shows as the one column that differs.

#include <gtest/gtest.h>

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/core/work/artifact_json.hpp"
#include "nomvel/json/json.hpp"
#include "record_rows.hpp"

namespace nomvel::core::work::test_roads {

using test_ids::expand;

enum class Road { Stored, Member, Tree };
inline constexpr std::array kRoads = {Road::Stored, Road::Member, Road::Tree};
inline constexpr const char* kRoadNames[] = {"stored text", "member list", "value tree"};

// The data written back, or "refused: <message>".
inline std::string artifact_on(Road road, std::string_view text) {
  const auto data = road == Road::Stored   ? read_stored_artifact_data(text)
                    : road == Road::Member ? read_artifact_data_member(text)
                                           : read_artifact_data_tree(text);
  return data ? json::write(*data) : "refused: " + data.error().message;
}

// An element record on a road: the store's rules, the member reading, or the front-end rules a parsed tree is read by.
template <class T>
std::string element_on(Road road, const std::string& row) {
  const std::string text = expand(row);
  const auto value = road == Road::Stored   ? json::read<T>(text, json::persisted)
                     : road == Road::Member ? json::read_member<T>(text)
                                            : json::read<T>(text, json::front_end);
  return value ? json::write(*value) : "refused: " + value.error().message;
}

// What each road gives; null: the input written back as it stood.
struct RoadRow {
  std::string in;
  std::array<const char*, 3> out;
};

inline void expect_artifact_rows(const std::vector<RoadRow>& rows) {
  for (const auto& row : rows) {
    for (const Road road : kRoads) {
      const auto i = static_cast<std::size_t>(road);
      const char* out = row.out[i];
      EXPECT_EQ(artifact_on(road, row.in), out ? std::string(out) : row.in) << kRoadNames[i] << ": " << row.in;
    }
  }
}

template <class T>
void expect_element_rows(const std::vector<RoadRow>& rows, std::span<const Road> roads = kRoads) {
  for (const auto& row : rows) {
    for (const Road road : roads) {
      const auto i = static_cast<std::size_t>(road);
      const char* out = row.out[i];
      EXPECT_EQ(element_on<T>(road, row.in), expand(out ? std::string(out) : row.in))
          << kRoadNames[i] << ": " << row.in;
    }
  }
}

// The same outcome on every road.
constexpr std::array<const char*, 3> all(const char* out) { return {out, out, out}; }

}  // namespace nomvel::core::work::test_roads
