#pragma once
// The exceptions of the same-site rule (`observation::same_registrable_domain` is the rule itself): one brand under
// several ICANN country suffixes, and the one sign-in host that serves another site. Pure functions over the
// public-suffix list; anything that cannot be decided is false.

#include <optional>
#include <string_view>

#include "nomvel/url/url.hpp"

namespace nomvel::agentic::agent_policy {

// The part of `domain` left of its public suffix, without the dot, borrowed from `domain`; none when the list names
// no suffix of it, the suffix is a private-section one, or nothing stands left of it.
std::optional<std::string_view> public_suffix_stem(std::string_view domain);

// Two registrable domains of one brand: equal stems under ICANN suffixes, and the stem a brand label.
bool same_site_hosts(std::string_view a, std::string_view b);

// `host` is the sign-in host and `domain` the video site's registrable domain, byte for byte.
bool is_sign_in_pair(std::string_view host, std::string_view domain);

// Whether the person, holding a page handed over at `handed_over_at`, may move it to `moved_to` and still hand it
// back: the same-site rule, brand and sign-in exceptions included.
bool hand_over_move_allowed(const url::Url& handed_over_at, const url::Url& moved_to);

}  // namespace nomvel::agentic::agent_policy
