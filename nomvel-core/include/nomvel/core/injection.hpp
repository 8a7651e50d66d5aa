#pragma once
// Match patterns and injection grants: where injected content (userscripts, styles, the browser's own scripts) may
// run. A pattern is parsed once into its canonical text and a compiled form that a matcher works from, and shared by
// reference count between the grants that hold it. Everything here is pure and answers refusals as values.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace nomvel::core {

inline constexpr std::size_t kMatchPatternMaxBytes = 2048;
inline constexpr std::size_t kMatchPatternMaxWildcards = 64;
inline constexpr std::size_t kInjectionGrantMaxPatterns = 128;
inline constexpr std::string_view kAllUrlsPatternText = "<all_urls>";

enum class SchemePattern : std::uint8_t { Http, Https, File, AnyWeb };

// "http", "https", "file" or "*".
std::string_view scheme_pattern_text(SchemePattern scheme);

struct Ipv4Address {
  std::uint32_t value = 0;  // host byte order: 1.2.3.4 is 0x01020304
  friend bool operator==(const Ipv4Address&, const Ipv4Address&) = default;
};

struct Ipv6Address {
  std::array<std::uint16_t, 8> pieces{};
  friend bool operator==(const Ipv6Address&, const Ipv6Address&) = default;
};

struct AnyHost {
  friend bool operator==(const AnyHost&, const AnyHost&) = default;
};
// One host: a domain (as the URL parser writes it: lower case, ASCII) or an address.
struct ExactHost {
  std::variant<std::string, Ipv4Address, Ipv6Address> host;
  friend bool operator==(const ExactHost&, const ExactHost&) = default;
};
// The domain and every host below it; never an address.
struct SubdomainsHost {
  std::string domain;
  friend bool operator==(const SubdomainsHost&, const SubdomainsHost&) = default;
};
// Only with the scheme "file".
struct NoHost {
  friend bool operator==(const NoHost&, const NoHost&) = default;
};
using HostPattern = std::variant<AnyHost, ExactHost, SubdomainsHost, NoHost>;

// A stretch of path text between wildcards, with its Knuth-Morris-Pratt failure table (one entry per byte) so a
// matcher can find it in linear time.
struct GlobPiece {
  std::string bytes;
  std::vector<std::uint16_t> failure;
};

struct PathPattern {
  // The path text without its final "/*", when the text is at least 3 bytes and ends so.
  std::optional<std::string> directory_prefix;
  // The normalised path, then "?" and the query when the pattern has one.
  std::string text;
  std::vector<GlobPiece> pieces;
  bool starts_with_wildcard = false;
  bool ends_with_wildcard = false;
  bool has_wildcard = false;
};

struct ParsedMatchPattern {
  std::string text;  // canonical, at most 2,048 bytes
  PathPattern path;
  HostPattern host;
  std::optional<std::uint16_t> port;  // absent: any port
  SchemePattern scheme = SchemePattern::AnyWeb;
};

class MatchPattern;
using SharedMatchPattern = std::shared_ptr<const MatchPattern>;

// Either the all-URLs pattern or a parsed pattern. Built only by `parse_match_pattern` and
// `all_urls_match_pattern`, immutable afterwards.
class MatchPattern {
 public:
  bool is_all_urls() const { return !parsed_; }
  // "<all_urls>" for the all-URLs pattern.
  std::string_view text() const { return parsed_ ? std::string_view(parsed_->text) : kAllUrlsPatternText; }
  // Null for the all-URLs pattern.
  const ParsedMatchPattern* parsed() const { return parsed_ ? &*parsed_ : nullptr; }

 private:
  MatchPattern() = default;
  explicit MatchPattern(ParsedMatchPattern parsed) : parsed_(std::move(parsed)) {}
  friend struct MatchPatternFactory;

  std::optional<ParsedMatchPattern> parsed_;
};

// The refusal of one pattern text; alternatives in their fixed order.
struct MatchPatternError {
  struct Empty {
    friend bool operator==(const Empty&, const Empty&) = default;
  };
  // The text, or the normalised path or canonical text built from it, exceeds the limit (bytes).
  struct TooLong {
    std::uint64_t length = 0;
    std::uint64_t limit = kMatchPatternMaxBytes;
    friend bool operator==(const TooLong&, const TooLong&) = default;
  };
  struct ControlCharacter {
    friend bool operator==(const ControlCharacter&, const ControlCharacter&) = default;
  };
  struct MissingSchemeSeparator {
    friend bool operator==(const MissingSchemeSeparator&, const MissingSchemeSeparator&) = default;
  };
  struct UnsupportedScheme {
    friend bool operator==(const UnsupportedScheme&, const UnsupportedScheme&) = default;
  };
  struct EmptyHost {
    friend bool operator==(const EmptyHost&, const EmptyHost&) = default;
  };
  struct InvalidHost {
    friend bool operator==(const InvalidHost&, const InvalidHost&) = default;
  };
  struct InvalidWildcard {
    friend bool operator==(const InvalidWildcard&, const InvalidWildcard&) = default;
  };
  struct InvalidPort {
    friend bool operator==(const InvalidPort&, const InvalidPort&) = default;
  };
  struct MissingPath {
    friend bool operator==(const MissingPath&, const MissingPath&) = default;
  };
  struct InvalidPath {
    friend bool operator==(const InvalidPath&, const InvalidPath&) = default;
  };
  struct FragmentNotAllowed {
    friend bool operator==(const FragmentNotAllowed&, const FragmentNotAllowed&) = default;
  };
  struct TooManyWildcards {
    std::uint64_t count = 0;
    std::uint64_t limit = kMatchPatternMaxWildcards;
    friend bool operator==(const TooManyWildcards&, const TooManyWildcards&) = default;
  };

  std::variant<Empty, TooLong, ControlCharacter, MissingSchemeSeparator, UnsupportedScheme, EmptyHost, InvalidHost,
               InvalidWildcard, InvalidPort, MissingPath, InvalidPath, FragmentNotAllowed, TooManyWildcards>
      value;

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  friend bool operator==(const MatchPatternError&, const MatchPatternError&) = default;
};

// A text that is not valid UTF-8 holds no well-formed characters to check and is refused as `ControlCharacter`.
std::expected<SharedMatchPattern, MatchPatternError> parse_match_pattern(std::string_view text);
// One shared instance.
SharedMatchPattern all_urls_match_pattern();

// True for the all-URLs pattern and for a pattern whose path text is exactly "/*".
bool is_origin_wide(const MatchPattern& pattern);

// Saturating estimates of the bytes a pattern or grant keeps in memory, computed from the record alone.
std::uint64_t match_pattern_retained_bytes(const MatchPattern& pattern);

// A flat view of a pattern for callers that describe it (the userscript capabilities).
struct AllUrlsSummary {
  friend bool operator==(const AllUrlsSummary&, const AllUrlsSummary&) = default;
};
enum class SummaryHostKind : std::uint8_t { Any, Domain, Ipv4, Ipv6, Subdomains, NoHost };
struct PatternSummary {
  SchemePattern scheme = SchemePattern::AnyWeb;
  SummaryHostKind host_kind = SummaryHostKind::Any;
  std::string domain;  // for `Domain` and `Subdomains` only
  std::optional<std::uint16_t> port;
  std::string path;
  friend bool operator==(const PatternSummary&, const PatternSummary&) = default;
};
using MatchPatternSummary = std::variant<AllUrlsSummary, PatternSummary>;
MatchPatternSummary summarize_match_pattern(const MatchPattern& pattern);

struct InjectionGrant {
  std::vector<SharedMatchPattern> matches;  // never empty
  std::vector<SharedMatchPattern> excludes;
  bool option_a = false;  // carries no rule of its own, but a grant with it is not an all-URLs grant
  bool option_b = false;  // every match pattern must cover whole origins
};

enum class PatternList : std::uint8_t { Matches, Excludes };

struct InjectionGrantError {
  struct Pattern {
    MatchPatternError error;
    PatternList list = PatternList::Matches;
    std::uint32_t index = 0;  // zero-based within `list`
    friend bool operator==(const Pattern&, const Pattern&) = default;
  };
  struct NoMatchPatterns {
    friend bool operator==(const NoMatchPatterns&, const NoMatchPatterns&) = default;
  };
  struct TooManyPatterns {
    std::uint64_t count = 0;
    std::uint64_t limit = kInjectionGrantMaxPatterns;
    friend bool operator==(const TooManyPatterns&, const TooManyPatterns&) = default;
  };
  struct NotOriginWide {
    std::uint32_t index = 0;
    friend bool operator==(const NotOriginWide&, const NotOriginWide&) = default;
  };

  std::variant<Pattern, NoMatchPatterns, TooManyPatterns, NotOriginWide> value;

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  friend bool operator==(const InjectionGrantError&, const InjectionGrantError&) = default;
};

// Parses matches, then exclusions, keeping their order. All patterns parse or no grant is built.
std::expected<InjectionGrant, InjectionGrantError> compile_injection_grant(std::span<const std::string_view> matches,
                                                                           std::span<const std::string_view> excludes,
                                                                           bool option_a, bool option_b);
// The all-URLs pattern alone, no exclusions, both options false.
InjectionGrant all_urls_injection_grant();
// True exactly for one "<all_urls>" match, no exclusions and both options false; the page engine supports no other
// match set.
bool grants_all_urls(const InjectionGrant& grant);

std::uint64_t grant_retained_bytes(const InjectionGrant& grant);

}  // namespace nomvel::core
