#include "nomvel/agentic/agent_policy/navigation/navigation_rules.hpp"

#include <algorithm>

#include "agent_policy/policy_tags.hpp"
#include "agent_policy/sorted_lists.hpp"
#include "agent_protocol/sha256.hpp"

namespace nomvel::agentic::agent_policy {

PolicyDigest exact_target_digest(std::string_view target) {
  agent_protocol::Sha256 hash;
  hash.bytes(kExactTargetTag);
  hash.bytes(target);
  const auto digest = hash.finish();
  PolicyDigest out{};
  std::copy(digest.begin(), digest.end(), out.begin());
  return out;
}

bool site_in_sorted_list(std::span<const std::string> site_roots, std::string_view url) {
  auto root = observation::web_origin_root(url);
  return root && in_sorted(site_roots, root->href());
}

std::expected<CountRecord, std::uint8_t> check_count_record(const CountRecord& c) {
  const bool bounded =
      std::all_of(c.begin(), c.begin() + 7, [](std::uint8_t count) { return count <= 8; }) && c[7] <= 2 && c[8] <= 16;
  if (!bounded) return std::unexpected(std::uint8_t{8});
  // Bounded counts cannot overflow their sum.
  const bool coherent = c[2] + c[3] == c[0] && c[0] >= c[6] && c[1] >= c[5] && c[1] >= c[4] && c[0] >= c[1];
  if (!coherent) return std::unexpected(std::uint8_t{9});
  return c;
}

}  // namespace nomvel::agentic::agent_policy
