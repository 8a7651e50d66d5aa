/*
 * Parses match patterns into a compiled form and combines them into grants that say where content
 * may be injected. A pattern is split into scheme, host, port and path; host and path go through
 * the URL parser, so that a pattern is stored in the same spelling as parsed URLs. The path is cut
 * at its wildcards into literal pieces, each with a prefix table for searching. The canonical text
 * is then put together from the parsed parts. Size estimates and summaries are derived from the
 * compiled form, and patterns are shared through immutable pointers.
 */
#include "nomvel/core/injection.hpp"

#include <limits>

#include "control_text.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::core {

// A default-constructed pattern stands for all URLs and has no parsed parts, which is why the
// functions below test parsed() for null before using it.
struct MatchPatternFactory {
  static SharedMatchPattern all_urls() { return SharedMatchPattern(new MatchPattern()); }
  static SharedMatchPattern parsed(ParsedMatchPattern p) { return SharedMatchPattern(new MatchPattern(std::move(p))); }
};

namespace {

using E = MatchPatternError;
using PatternResult = std::expected<SharedMatchPattern, MatchPatternError>;

// Paths are normalised against a host that can never resolve, so nothing about the host leaks into the path.
constexpr std::string_view kPlaceholderOrigin = "https://match-pattern.invalid";

constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

// Comparing with the maximum minus b keeps the test itself from wrapping. Results stick at the
// maximum, so an oversized estimate can never look small.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kMax64 - b ? kMax64 : a + b; }
// The test for zero protects the division.
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) { return b != 0 && a > kMax64 / b ? kMax64 : a * b; }

template <class T>
std::unexpected<MatchPatternError> pattern_failure(T alternative) {
  return std::unexpected(MatchPatternError{alternative});
}

struct HostPart {
  HostPattern host;
  std::string text;  // as the canonical text writes it
};

// The URL parser writes an IPv4 host as four decimal octets; this reads that form back into its value.
std::optional<Ipv4Address> read_dotted_ipv4(std::string_view text) {
  std::uint32_t value = 0;
  for (int octet = 0; octet < 4; ++octet) {
    if (octet > 0) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
    std::uint32_t part = 0;
    std::size_t digits = 0;
    // At most three digits are taken, so part stays below 1,000 and cannot overflow; a fourth
    // digit then fails as a missing dot or as trailing text.
    while (digits < text.size() && digits < 3 && text[digits] >= '0' && text[digits] <= '9')
      part = part * 10 + static_cast<std::uint32_t>(text[digits++] - '0');
    if (digits == 0 || part > 255) return std::nullopt;
    text.remove_prefix(digits);
    value = value << 8 | part;
  }
  if (!text.empty()) return std::nullopt;
  return Ipv4Address{value};
}

// A single host as the URL parser reads it in an http URL: a domain, an IPv4 or a bracketed IPv6 address.
std::expected<HostPart, MatchPatternError> parse_exact_host(std::string_view host) {
  if (host.empty()) return pattern_failure(E::EmptyHost{});
  // Delimiters are refused up front because the probe can hide them: "@host" parses with an empty
  // user name, which the test below would let through.
  if (host.find_first_of("/?#@") != std::string_view::npos) return pattern_failure(E::InvalidHost{});
  std::string probe = "http://";
  probe.append(host);
  probe += '/';
  const auto url = url::parse(probe);
  // The text must have been read as a host and nothing else, so any other URL part that appears
  // means it was split differently than intended.
  if (!url || !url->username().empty() || !url->password().empty() || url->port() || url->query() ||
      url->fragment() || url->path() != "/")
    return pattern_failure(E::InvalidHost{});
  // The parser's spelling is kept, not the input's, so different spellings of one host give the
  // same pattern.
  const std::string text(url->host());
  switch (url->host_kind()) {
    case url::HostKind::Domain:
      if (text.empty()) break;
      return HostPart{ExactHost{text}, text};
    case url::HostKind::Ipv4:
      if (const auto v4 = read_dotted_ipv4(text)) return HostPart{ExactHost{*v4}, text};
      break;
    case url::HostKind::Ipv6:
      // Strips the brackets before parsing; the length test keeps size - 2 from wrapping below
      // zero.
      if (const auto v6 = text.size() < 2 ? std::nullopt : url::parse_ipv6(std::string_view(text).substr(1, text.size() - 2)))
        return HostPart{ExactHost{Ipv6Address{*v6}}, text};
      break;
    default:
      break;
  }
  return pattern_failure(E::InvalidHost{});
}

// A star may only be the whole host or the leading label: "*" and "*.example.com" pass, while
// "a*.com" and "*.*.com" are refused.
std::expected<HostPart, MatchPatternError> parse_host(std::string_view host) {
  if (host == "*") return HostPart{AnyHost{}, "*"};
  if (host.starts_with("*.")) {
    const auto rest = host.substr(2);
    if (rest.find('*') != std::string_view::npos) return pattern_failure(E::InvalidWildcard{});
    auto exact = parse_exact_host(rest);
    if (!exact) return std::unexpected(exact.error());
    // parse_exact_host succeeds only with an ExactHost, so this get cannot throw. A null domain
    // means an IP address, which has no subdomains: "*.10.0.0.1" is refused.
    const auto* domain = std::get_if<std::string>(&std::get<ExactHost>(exact->host).host);
    if (!domain) return pattern_failure(E::InvalidWildcard{});
    return HostPart{SubdomainsHost{*domain}, "*." + *domain};
  }
  if (host.find('*') != std::string_view::npos) return pattern_failure(E::InvalidWildcard{});
  return parse_exact_host(host);
}

// "*" or one or more ASCII digits of a value that fits 16 bits; leading zeros are allowed.
std::expected<std::optional<std::uint16_t>, MatchPatternError> parse_port(std::string_view port) {
  // This is success with an empty value, meaning any port, and not an error.
  if (port == "*") return std::nullopt;
  if (port.empty()) return pattern_failure(E::InvalidPort{});
  std::uint32_t value = 0;
  for (const char c : port) {
    if (c < '0' || c > '9') return pattern_failure(E::InvalidPort{});
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Testing after each digit keeps value at 655,359 or less, so a long run of digits cannot
    // overflow it. "0080" gives 80.
    if (value > 0xFFFF) return pattern_failure(E::InvalidPort{});
  }
  return static_cast<std::uint16_t>(value);
}

// The path (and query) as the URL parser normalises it: dot segments resolved, unsafe bytes percent-encoded.
std::expected<std::string, MatchPatternError> normalise_path(std::string_view path) {
  if (path.find('#') != std::string_view::npos) return pattern_failure(E::FragmentNotAllowed{});
  // The path must begin with "/", as the caller ensures by cutting at the first slash; otherwise
  // its start would join the placeholder's host name.
  std::string probe(kPlaceholderOrigin);
  probe.append(path);
  const auto url = url::parse(probe);
  if (!url) return pattern_failure(E::InvalidPath{});
  if (url->fragment()) return pattern_failure(E::FragmentNotAllowed{});
  std::string out(url->path());
  if (const auto query = url->query()) {
    out += '?';
    out.append(*query);
  }
  // Percent-encoding can lengthen the text, as a space becomes the three bytes "%20", so the limit
  // on the input does not cover the result.
  if (out.size() > kMatchPatternMaxBytes) return pattern_failure(E::TooLong{out.size(), kMatchPatternMaxBytes});
  return out;
}

// Knuth-Morris-Pratt prefix function: entry i is the length of the longest proper border of bytes[0..i].
std::vector<std::uint16_t> failure_table(std::string_view bytes) {
  std::vector<std::uint16_t> table(bytes.size(), 0);
  std::size_t border = 0;
  // Starts at 1 because a single byte has no proper border. For "aabaa" the table becomes 0, 1, 0,
  // 1, 2; on a mismatch the loop falls back to the next shorter border.
  for (std::size_t i = 1; i < bytes.size(); ++i) {
    while (border > 0 && bytes[i] != bytes[border]) border = table[border - 1];
    if (bytes[i] == bytes[border]) ++border;
    // A piece is at most 2,048 bytes, so a border always fits.
    table[i] = static_cast<std::uint16_t>(border);
  }
  return table;
}

std::expected<PathPattern, MatchPatternError> compile_path(std::string text) {
  std::size_t stars = 0;
  for (const char c : text) stars += c == '*';
  if (stars > kMatchPatternMaxWildcards) return pattern_failure(E::TooManyWildcards{stars, kMatchPatternMaxWildcards});
  PathPattern out;
  std::size_t start = 0;
  while (start <= text.size()) {
    // Taking the smaller value turns "no further star" into the end of the text, so the last piece
    // needs no special case.
    const auto star = std::min(text.find('*', start), text.size());
    // Neighbouring stars and stars at either end would give empty pieces, which are skipped.
    if (star > start) {
      const std::string_view piece(text.data() + start, star - start);
      out.pieces.push_back(GlobPiece{std::string(piece), failure_table(piece)});
    }
    start = star + 1;
  }
  out.has_wildcard = stars > 0;
  out.starts_with_wildcard = text.starts_with('*');
  out.ends_with_wildcard = text.ends_with('*');
  if (text.size() >= 3 && text.ends_with("/*")) out.directory_prefix = text.substr(0, text.size() - 2);
  // Moved last because the lines above still read the text; the pieces own copies and do not
  // depend on it.
  out.text = std::move(text);
  return out;
}

}  // namespace

std::string_view scheme_pattern_text(SchemePattern scheme) {
  switch (scheme) {
    case SchemePattern::Http:
      return "http";
    case SchemePattern::Https:
      return "https";
    case SchemePattern::File:
      return "file";
    case SchemePattern::AnyWeb:
      break;
  }
  return "*";
}

SharedMatchPattern all_urls_match_pattern() {
  // Built on the first call, once even if several threads arrive together, and then shared by all
  // callers.
  static const SharedMatchPattern pattern = MatchPatternFactory::all_urls();
  return pattern;
}

// Cheap tests on the whole text come first, then scheme, host, port and path in that order, so a
// text with several faults reports the earliest one.
PatternResult parse_match_pattern(std::string_view text) {
  if (text.empty()) return pattern_failure(E::Empty{});
  if (text.size() > kMatchPatternMaxBytes) return pattern_failure(E::TooLong{text.size(), kMatchPatternMaxBytes});
  if (detail::has_control_or_malformed(text)) return pattern_failure(E::ControlCharacter{});
  if (text == kAllUrlsPatternText) return all_urls_match_pattern();

  const auto separator = text.find("://");
  if (separator == std::string_view::npos) return pattern_failure(E::MissingSchemeSeparator{});
  const auto scheme_text = text.substr(0, separator);
  SchemePattern scheme;
  if (scheme_text == "*") {
    scheme = SchemePattern::AnyWeb;
  } else if (scheme_text == "https") {
    scheme = SchemePattern::Https;
  } else if (scheme_text == "http") {
    scheme = SchemePattern::Http;
  } else if (scheme_text == "file") {
    scheme = SchemePattern::File;
  } else {
    return pattern_failure(E::UnsupportedScheme{});
  }

  const auto rest = text.substr(separator + 3);
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return pattern_failure(E::MissingPath{});
  const auto authority = rest.substr(0, slash);

  HostPart host{NoHost{}, {}};
  std::optional<std::uint16_t> port;
  if (scheme == SchemePattern::File) {
    if (!authority.empty()) return pattern_failure(E::InvalidHost{});
  } else {
    if (authority.empty()) return pattern_failure(E::EmptyHost{});
    std::string_view host_text = authority;
    std::optional<std::string_view> port_text;
    // An IPv6 address contains colons itself, so the port is looked for only after the bracket:
    // "[::1]:8080" splits into "[::1]" and "8080".
    if (authority.front() == '[') {
      const auto close = authority.find(']');
      if (close == std::string_view::npos) return pattern_failure(E::InvalidHost{});
      host_text = authority.substr(0, close + 1);
      const auto after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after.front() != ':') return pattern_failure(E::InvalidHost{});
        port_text = after.substr(1);
      }
    } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
      host_text = authority.substr(0, colon);
      // A second colon outside brackets is refused, so a bare "::1" is not mistaken for a host
      // with a port.
      if (host_text.find(':') != std::string_view::npos) return pattern_failure(E::InvalidHost{});
      port_text = authority.substr(colon + 1);
    }
    auto parsed_host = parse_host(host_text);
    if (!parsed_host) return std::unexpected(parsed_host.error());
    host = std::move(*parsed_host);
    if (port_text) {
      auto parsed_port = parse_port(*port_text);
      if (!parsed_port) return std::unexpected(parsed_port.error());
      port = *parsed_port;
    }
  }

  auto path_text = normalise_path(rest.substr(slash));
  if (!path_text) return std::unexpected(path_text.error());
  auto path = compile_path(std::move(*path_text));
  if (!path) return std::unexpected(path.error());

  std::string canonical(scheme_pattern_text(scheme));
  canonical += "://";
  canonical += host.text;
  if (port) {
    canonical += ':';
    canonical += std::to_string(*port);
  }
  canonical += path->text;
  // Scheme, host and a path that grew while being normalised can together exceed the limit even
  // when the input did not.
  if (canonical.size() > kMatchPatternMaxBytes) return pattern_failure(E::TooLong{canonical.size(), kMatchPatternMaxBytes});

  return MatchPatternFactory::parsed(
      ParsedMatchPattern{std::move(canonical), std::move(*path), std::move(host.host), port, scheme});
}

bool is_origin_wide(const MatchPattern& pattern) {
  const auto* parsed = pattern.parsed();
  return !parsed || parsed->path.text == "/*";
}

std::uint64_t match_pattern_retained_bytes(const MatchPattern& pattern) {
  const auto* p = pattern.parsed();
  if (!p) return 160 + kAllUrlsPatternText.size();
  std::uint64_t bytes = sat_add(160, p->text.size());
  if (const auto* exact = std::get_if<ExactHost>(&p->host)) {
    if (const auto* domain = std::get_if<std::string>(&exact->host)) bytes = sat_add(bytes, sat_add(16, domain->size()));
  } else if (const auto* sub = std::get_if<SubdomainsHost>(&p->host)) {
    bytes = sat_add(bytes, sat_add(16, sub->domain.size()));
  }
  bytes = sat_add(bytes, sat_add(16, p->path.text.size()));
  bytes = sat_add(bytes, sat_add(16, sat_mul(32, p->path.pieces.size())));
  for (const auto& piece : p->path.pieces) {
    bytes = sat_add(bytes, sat_add(16, piece.bytes.size()));
    bytes = sat_add(bytes, sat_add(16, sat_mul(2, piece.failure.size())));
  }
  if (p->path.directory_prefix) bytes = sat_add(bytes, sat_add(16, p->path.directory_prefix->size()));
  return bytes;
}

MatchPatternSummary summarize_match_pattern(const MatchPattern& pattern) {
  const auto* p = pattern.parsed();
  if (!p) return AllUrlsSummary{};
  // The domain is filled only for exact domains and subdomain patterns; for an IP address the
  // summary gives the kind, not the address.
  PatternSummary out;
  out.scheme = p->scheme;
  out.port = p->port;
  out.path = p->path.text;
  if (std::holds_alternative<AnyHost>(p->host)) {
    out.host_kind = SummaryHostKind::Any;
  } else if (const auto* exact = std::get_if<ExactHost>(&p->host)) {
    if (const auto* domain = std::get_if<std::string>(&exact->host)) {
      out.host_kind = SummaryHostKind::Domain;
      out.domain = *domain;
    } else {
      out.host_kind = std::holds_alternative<Ipv4Address>(exact->host) ? SummaryHostKind::Ipv4 : SummaryHostKind::Ipv6;
    }
  } else if (const auto* sub = std::get_if<SubdomainsHost>(&p->host)) {
    out.host_kind = SummaryHostKind::Subdomains;
    out.domain = sub->domain;
  } else {
    out.host_kind = SummaryHostKind::NoHost;
  }
  return out;
}

std::expected<InjectionGrant, InjectionGrantError> compile_injection_grant(std::span<const std::string_view> matches,
                                                                           std::span<const std::string_view> excludes,
                                                                           bool option_a, bool option_b) {
  using G = InjectionGrantError;
  InjectionGrant grant;
  grant.option_a = option_a;
  grant.option_b = option_b;
  // One counter over both lists: the 129th text is refused unread, whatever it holds.
  std::uint64_t counter = 0;
  const auto take = [&](std::span<const std::string_view> texts, PatternList list,
                        std::vector<SharedMatchPattern>& out) -> std::optional<InjectionGrantError> {
    // Capped so that an oversized list cannot cause a large reservation before it is refused.
    out.reserve(std::min(texts.size(), kInjectionGrantMaxPatterns));
    for (std::size_t i = 0; i < texts.size(); ++i) {
      // The count runs on from matches into excludes, while the index in a pattern error starts
      // again at 0 for each list.
      if (++counter > kInjectionGrantMaxPatterns) return G{G::TooManyPatterns{counter, kInjectionGrantMaxPatterns}};
      auto pattern = parse_match_pattern(texts[i]);
      if (!pattern) return G{G::Pattern{pattern.error(), list, static_cast<std::uint32_t>(i)}};
      out.push_back(std::move(*pattern));
    }
    return std::nullopt;
  };
  if (auto error = take(matches, PatternList::Matches, grant.matches)) return std::unexpected(std::move(*error));
  if (auto error = take(excludes, PatternList::Excludes, grant.excludes)) return std::unexpected(std::move(*error));
  // Tested after both lists are parsed, so a bad exclude is reported ahead of missing matches.
  if (grant.matches.empty()) return std::unexpected(G{G::NoMatchPatterns{}});
  // With option_b set, every match must cover whole origins, and the error names the first that
  // does not. Excludes are not restricted.
  if (option_b) {
    for (std::size_t i = 0; i < grant.matches.size(); ++i)
      if (!is_origin_wide(*grant.matches[i])) return std::unexpected(G{G::NotOriginWide{static_cast<std::uint32_t>(i)}});
  }
  return grant;
}

InjectionGrant all_urls_injection_grant() { return InjectionGrant{{all_urls_match_pattern()}, {}, false, false}; }

bool grants_all_urls(const InjectionGrant& grant) {
  // Compares the text and not the pointer, and a second match, an exclude or either option makes
  // the answer false.
  return grant.matches.size() == 1 && grant.matches.front()->text() == kAllUrlsPatternText && grant.excludes.empty() &&
         !grant.option_a && !grant.option_b;
}

std::uint64_t grant_retained_bytes(const InjectionGrant& grant) {
  std::uint64_t bytes = 40;
  if (!grant.matches.empty()) bytes = sat_add(bytes, 16);
  if (!grant.excludes.empty()) bytes = sat_add(bytes, 16);
  for (const auto& p : grant.matches) bytes = sat_add(bytes, match_pattern_retained_bytes(*p));
  for (const auto& p : grant.excludes) bytes = sat_add(bytes, match_pattern_retained_bytes(*p));
  return bytes;
}

}  // namespace nomvel::core
