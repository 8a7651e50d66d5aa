#pragma once
// Small per-element steps the lead's operations run their lists through: the record names a part asks for, the
// label names of an item view, and which entries of a project listing sit at its top. Each takes one element and
// keeps no state.

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace nomvel::app::work_lead {

inline constexpr std::size_t kRequestedRecordNames = 12;
inline constexpr std::size_t kRequestedRecordNameBytes = 40;

// The string items of a part request's "records" array, at most the first 12, each trimmed and clipped to 40 bytes
// with "…"; nothing when the member is absent or no array. Items that are no strings do not count.
std::vector<std::string> requested_record_names(const nlohmann::json* records);
// The string "name" of every item that is an object, in order.
std::vector<std::string> label_names(const nlohmann::json& items);
// An entry of a project listing at its top: its name holds no "/".
bool is_top_level_entry(std::string_view name);

}  // namespace nomvel::app::work_lead
