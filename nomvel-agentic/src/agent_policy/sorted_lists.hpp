#pragma once
// Membership in the run's and the grants' sorted lists: profiles, source keys and address texts (bytewise).

#include <algorithm>
#include <span>
#include <string>
#include <string_view>

#include "nomvel/agentic/agent_policy/source_records.hpp"

namespace nomvel::agentic::agent_policy {

inline bool in_sorted(std::span<const Id128> list, const Id128& id) {
  return std::binary_search(list.begin(), list.end(), id);
}
inline bool in_sorted(std::span<const SourceKey> list, const SourceKey& key) {
  return std::binary_search(list.begin(), list.end(), key);
}
inline bool in_sorted(std::span<const std::string> list, std::string_view text) {
  return std::binary_search(list.begin(), list.end(), text,
                            [](std::string_view a, std::string_view b) { return a < b; });
}

}  // namespace nomvel::agentic::agent_policy
