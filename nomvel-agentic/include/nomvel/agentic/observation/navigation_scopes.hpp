#pragma once
// Where an agent context may navigate: the address it started from, the patterns or the site it may open further
// addresses under, and how often. The policy asks the scope before every navigation and the controller when it checks
// a proposed link; the scope only stores the two limits, counting against them is the policy's.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/agentic/observation/url_rules.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::agentic::observation {

inline constexpr std::size_t kMaxPathPrefixBytes = 1024;
inline constexpr std::size_t kMaxScopePatterns = 8;
inline constexpr std::uint64_t kMaxScopeNavigations = 16;
inline constexpr std::uint64_t kMaxScopeRevisits = 4;
inline constexpr std::size_t kMaxScopeUrlBytes = 8192;
// The only refusal of the scope builders.
inline constexpr std::uint8_t kScopeRefused = 0;

inline constexpr std::uint8_t kScopeKindPatterns = 1;
inline constexpr std::uint8_t kScopeKindPublicWeb = 2;
inline constexpr std::uint8_t kScopeKindSite = 3;

struct UrlPattern {
  std::string origin;       // an origin root's text: "scheme://host[:port]/"
  std::string path_prefix;  // begins and ends with "/"
  bool query_allowed = false;
  bool fragment_allowed = false;
  friend auto operator<=>(const UrlPattern&, const UrlPattern&) = default;
};

struct NavigationScope {
  url::Url start;
  std::string start_origin;
  std::string start_path_prefix;
  std::vector<UrlPattern> patterns;  // sorted, distinct
  std::uint64_t navigation_limit = 0;
  std::uint64_t revisit_limit = 0;
  std::uint8_t kind = kScopeKindPatterns;  // 0 acts as patterns that exclude the start address
  UrlRule rule = 0;
  friend bool operator==(const NavigationScope&, const NavigationScope&) = default;
};

using ScopeResult = std::expected<NavigationScope, std::uint8_t>;

// https on port 443, no fragment, visible to a model, and a dotted domain host outside the private and reserved
// names ("localhost", "local", "internal", "lan", "home", "test", "invalid", "example", "onion").
bool is_public_https_url(const url::Url& url);

std::expected<UrlPattern, std::uint8_t> make_url_pattern(const url::Url& origin_root, std::string path_prefix,
                                                         bool query_allowed, bool fragment_allowed);
bool pattern_admits_url(const UrlPattern& pattern, const url::Url& url);

ScopeResult navigation_scope_from_patterns(const url::Url& start, std::vector<UrlPattern> patterns,
                                           std::uint64_t navigation_limit, std::uint64_t revisit_limit);
ScopeResult public_web_scope_from_url(const url::Url& start, std::uint64_t navigation_limit,
                                      std::uint64_t revisit_limit);
// A public-web scope that permits no navigation at all.
ScopeResult pinned_web_scope_from_url(const url::Url& start);
ScopeResult rule_scope_from_url(const url::Url& start, UrlRule rule);
ScopeResult site_scope_from_url(const url::Url& start, std::uint64_t navigation_limit);

bool scope_admits_url(const NavigationScope& scope, const url::Url& url);
// The lighter test of a text: for a site scope only that it parses as a web address of the start's site, for a
// public-web scope that it is a public https address, for patterns that it is one of their origins.
bool scope_admits_url_text(const NavigationScope& scope, std::string_view text);

}  // namespace nomvel::agentic::observation
