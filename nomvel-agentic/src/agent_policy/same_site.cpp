/*
 * Decides when two hosts or addresses belong together for the agent policy, by public suffix, a
 * fixed list of brand labels, one fixed host pair, or the registrable domain.
 */
#include "nomvel/agentic/agent_policy/same_site.hpp"

#include <algorithm>

#include "nomvel/agentic/agent_policy/same_site_exceptions.hpp"
#include "nomvel/agentic/observation/url_rules.hpp"
#include "nomvel/core/registrable_domain.hpp"

namespace nomvel::agentic::agent_policy {

// The result is a view into the caller's text. For "shop.co.uk" with the listed suffix "co.uk",
// start is 5, so the first 4 bytes, "shop", are returned.
std::optional<std::string_view> public_suffix_stem(std::string_view domain) {
  const auto suffix = core::listed_public_suffix(domain);
  if (!suffix || !suffix->icann) return std::nullopt;
  // The suffix starts after a dot, so it is shorter than the domain by at least that byte.
  if (suffix->start == 0) return std::nullopt;
  return domain.substr(0, suffix->start - 1);
}

// Equal hosts do not match by that alone: both need a stem, and the shared stem must be a listed
// brand label.
bool same_site_hosts(std::string_view a, std::string_view b) {
  const auto first = public_suffix_stem(a);
  const auto second = public_suffix_stem(b);
  if (!first || !second || *first != *second) return false;
  return std::ranges::find(kSameSiteBrandLabels, *first) != kSameSiteBrandLabels.end();
}

bool is_sign_in_pair(std::string_view host, std::string_view domain) {
  return host == kSignInHost && domain == kSignInDomain;
}

bool hand_over_move_allowed(const url::Url& handed_over_at, const url::Url& moved_to) {
  return observation::same_registrable_domain(handed_over_at, moved_to);
}

}  // namespace nomvel::agentic::agent_policy
