#include "nomvel/agentic/observation/navigation_scopes.hpp"

#include <algorithm>
#include <array>

#include "nomvel/agentic/observation/citable_url.hpp"
#include "nomvel/agentic/observation/semantic_wire.hpp"
#include "nomvel/core/navigation.hpp"

namespace nomvel::agentic::observation {

namespace {

constexpr std::array<std::string_view, 9> kPrivateHostNames{"localhost", "local",   "internal", "lan",  "home",
                                                            "test",      "invalid", "example",  "onion"};

std::optional<std::string> origin_text_of(const url::Url& url) {
  auto root = web_origin_root(url.href());
  if (!root) return std::nullopt;
  return std::string(root->href());
}

bool has_dot_segment(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    const std::string_view segment = path.substr(start, slash - start);
    if (segment == "." || segment == "..") return true;
    start = slash + 1;
  }
  return false;
}

UrlPattern whole_origin_pattern(std::string origin) { return UrlPattern{std::move(origin), "/", true, false}; }

}  // namespace

bool is_public_https_url(const url::Url& url) {
  if (url.scheme() != "https" || url.href().size() > kMaxScopeUrlBytes) return false;
  if (url.port() && *url.port() != 443) return false;
  if (url.fragment() || !url_visible_to_model(url)) return false;
  if (url.host_kind() != url::HostKind::Domain) return false;
  std::string_view host = url.host();
  while (host.ends_with('.')) host.remove_suffix(1);
  if (host.find('.') == std::string_view::npos) return false;
  return std::ranges::none_of(kPrivateHostNames, [&](std::string_view name) {
    return host == name ||
           (host.size() > name.size() && host.ends_with(name) && host[host.size() - name.size() - 1] == '.');
  });
}

std::expected<UrlPattern, std::uint8_t> make_url_pattern(const url::Url& origin_root, std::string path_prefix,
                                                         bool query_allowed, bool fragment_allowed) {
  const bool sound = !path_prefix.empty() && path_prefix.size() <= kMaxPathPrefixBytes &&
                     path_prefix.starts_with('/') && path_prefix.ends_with('/') &&
                     path_prefix.find_first_of("?#\\") == std::string::npos && !has_dot_segment(path_prefix) &&
                     path_escapes_are_safe(path_prefix);
  if (!sound) return std::unexpected(kScopeRefused);
  return UrlPattern{std::string(origin_root.href()), std::move(path_prefix), query_allowed, fragment_allowed};
}

bool pattern_admits_url(const UrlPattern& pattern, const url::Url& url) {
  const auto origin = origin_text_of(url);
  if (!origin || *origin != pattern.origin) return false;
  if (!url.username().empty() || !url.password().empty()) return false;
  if (!url.path().starts_with(pattern.path_prefix) || !path_escapes_are_safe(url.path())) return false;
  if (url.query() && !pattern.query_allowed) return false;
  return !url.fragment() || pattern.fragment_allowed;
}

ScopeResult navigation_scope_from_patterns(const url::Url& start, std::vector<UrlPattern> patterns,
                                           std::uint64_t navigation_limit, std::uint64_t revisit_limit) {
  const auto start_origin = origin_text_of(start);
  if (!start_origin) return std::unexpected(kScopeRefused);
  if (patterns.empty() || patterns.size() > kMaxScopePatterns) return std::unexpected(kScopeRefused);
  std::ranges::sort(patterns);
  if (std::ranges::adjacent_find(patterns) != patterns.end()) return std::unexpected(kScopeRefused);
  if (start.href().size() > kMaxScopeUrlBytes || revisit_limit < 1 || revisit_limit > kMaxScopeRevisits ||
      navigation_limit < 1 || navigation_limit > kMaxScopeNavigations || !url_visible_to_model(start))
    return std::unexpected(kScopeRefused);
  const auto own = std::ranges::find_if(
      patterns, [&](const UrlPattern& p) { return p.origin == *start_origin && pattern_admits_url(p, start); });
  if (own == patterns.end()) return std::unexpected(kScopeRefused);
  std::string prefix = own->path_prefix;
  return NavigationScope{.start = start,
                         .start_origin = *start_origin,
                         .start_path_prefix = std::move(prefix),
                         .patterns = std::move(patterns),
                         .navigation_limit = navigation_limit,
                         .revisit_limit = revisit_limit,
                         .kind = kScopeKindPatterns,
                         .rule = 0};
}

namespace {

ScopeResult single_pattern_scope(const url::Url& start, std::uint64_t navigation_limit, std::uint64_t revisit_limit) {
  auto origin = origin_text_of(start);
  if (!origin) return std::unexpected(kScopeRefused);
  return navigation_scope_from_patterns(start, {whole_origin_pattern(std::move(*origin))}, navigation_limit,
                                        revisit_limit);
}

}  // namespace

ScopeResult public_web_scope_from_url(const url::Url& start, std::uint64_t navigation_limit,
                                      std::uint64_t revisit_limit) {
  if (!is_public_https_url(start)) return std::unexpected(kScopeRefused);
  auto scope = single_pattern_scope(start, navigation_limit, revisit_limit);
  if (scope) {
    scope->kind = kScopeKindPublicWeb;
    scope->rule = 3;
  }
  return scope;
}

ScopeResult pinned_web_scope_from_url(const url::Url& start) {
  auto scope = public_web_scope_from_url(start, 1, 1);
  if (scope) scope->navigation_limit = 0;
  return scope;
}

ScopeResult rule_scope_from_url(const url::Url& start, UrlRule rule) {
  if (!url_meets_scheme_rule(rule, start)) return std::unexpected(kScopeRefused);
  auto scope = single_pattern_scope(start, 1, 1);
  if (scope) {
    scope->navigation_limit = 0;
    scope->rule = rule;
  }
  return scope;
}

ScopeResult site_scope_from_url(const url::Url& start, std::uint64_t navigation_limit) {
  if (!url_meets_scheme_rule(6, start)) return std::unexpected(kScopeRefused);
  auto scope = single_pattern_scope(start, navigation_limit, 2);
  if (scope) {
    scope->kind = kScopeKindSite;
    scope->rule = 6;
  }
  return scope;
}

bool scope_admits_url(const NavigationScope& scope, const url::Url& url) {
  switch (scope.kind) {
    case kScopeKindSite:
      return url_meets_scheme_rule(6, url) && same_site_urls(scope.start, url) &&
             url.href().size() <= kMaxScopeUrlBytes && path_escapes_are_safe(url.path());
    case kScopeKindPublicWeb:
      return is_public_https_url(url) && path_escapes_are_safe(url.path());
    default: {
      if (url.href().size() > kMaxScopeUrlBytes) return false;
      if (std::ranges::none_of(scope.patterns, [&](const UrlPattern& p) { return pattern_admits_url(p, url); }))
        return false;
      if (scope.kind != 0) return true;
      return url.path().find('%') == std::string_view::npos && url.href() != scope.start.href();
    }
  }
}

bool scope_admits_url_text(const NavigationScope& scope, std::string_view text) {
  switch (scope.kind) {
    case kScopeKindSite: {
      const auto url = url::parse(text);
      return url && core::is_web_scheme(url->scheme()) && core::is_public_web_url(*url) &&
             same_site_urls(scope.start, *url);
    }
    case kScopeKindPublicWeb: {
      const auto url = url::parse(text);
      return url && is_public_https_url(*url);
    }
    default:
      return std::ranges::any_of(scope.patterns, [&](const UrlPattern& p) { return p.origin == text; });
  }
}

}  // namespace nomvel::agentic::observation
