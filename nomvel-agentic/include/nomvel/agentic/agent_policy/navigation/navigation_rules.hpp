#pragma once
// The navigation policy's small pure rules: the identity of a requested address, exactly as written; whether an
// address's site root is in a sorted list; and the bounds on the engine's nine-count record.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "nomvel/agentic/agent_policy/run_ledger.hpp"

namespace nomvel::agentic::agent_policy {

// Two addresses are one target exactly when these are equal: no normalisation, so "/a" and "/a/" differ.
PolicyDigest exact_target_digest(std::string_view target);

// The address's site root, searched bytewise in a list sorted the same way; false without a site root.
bool site_in_sorted_list(std::span<const std::string> site_roots, std::string_view url);

using CountRecord = std::array<std::uint8_t, 9>;
// 8 when a count passes its bound (c0..c6 at most 8, c7 at most 2, c8 at most 16); 9 when the counts do not hold
// together (c2 + c3 = c0, c0 >= c6, c1 >= c5, c1 >= c4, c0 >= c1).
std::expected<CountRecord, std::uint8_t> check_count_record(const CountRecord& counts);

}  // namespace nomvel::agentic::agent_policy
