/*
 * Compiles filter lists written as text into a FilterIndex and answers from it whether a request
 * is blocked and what a page hides. A Compiler sorts the lines into network rules, hides,
 * exceptions and scriptlet calls, and after the last line it files the network rules under tokens.
 * The finished index is shared, read-only, by the network matcher and the cosmetic engine. At
 * request time the address is cut into tokens the same way, and these pick the candidate rules for
 * the full test. Both sides must therefore agree on lower-casing, token bytes and hash.
 */
#include "nomvel/core/blocker/filter_lists.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "blocker/filter_index.hpp"
#include "blocker/sha256.hpp"
#include "nomvel/core/blocker/scriptlets.hpp"
#include "nomvel/core/hosts.hpp"
#include "nomvel/core/registrable_domain.hpp"
#include "nomvel/core/routines.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/json/writer.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::core::blocker {

namespace filter_lists {

// Capitals are not token bytes, so text has to be lower-cased before it is cut into tokens.
bool is_token_byte(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '%'; }

// Rules and requests must use this same hash to meet in a bucket. Two tokens with one hash do not
// change the answer: they add candidates, and rule_matches still tests the whole pattern.
std::uint64_t token_hash(std::string_view token) {
  std::uint64_t hash = 1469598103934665603ULL;
  for (const char c : token) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  return hash;
}

// A byte "^" stands for: anything but a letter, a digit or one of "_-.%".
bool is_separator(char c) {
  const auto u = static_cast<unsigned char>(c);
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  // These four do not match "^", although "_", "-" and "." do end a token. Bytes from 0x80 up do
  // not match it either.
  return !(c == '_' || c == '-' || c == '.' || c == '%') && u < 0x80;
}


// ---- Matching ---------------------------------------------------------------------------------------------------

// The end of the segment matched at `at`, or none. A "^" at the pattern's very end also matches the URL's end.
std::optional<std::size_t> match_segment_at(std::string_view url, std::size_t at, std::string_view segment,
                                            bool pattern_ends_here) {
  std::size_t pos = at;
  for (std::size_t i = 0; i < segment.size(); ++i) {
    const char c = segment[i];
    // The URL has run out. That is a match just when a single "^" is left at the end of the
    // pattern: "a.com^" on a URL ending in "a.com" returns the URL's size, while "a.com^^" fails.
    if (pos == url.size()) {
      const bool only_separators_left =
          pattern_ends_here && std::all_of(segment.begin() + static_cast<std::ptrdiff_t>(i), segment.end(),
                                           [](char s) { return s == '^'; });
      return only_separators_left && i + 1 == segment.size() ? std::optional(pos) : std::nullopt;
    }
    if (c == '^') {
      if (!is_separator(url[pos])) return std::nullopt;
    } else if (url[pos] != c) {
      return std::nullopt;
    }
    ++pos;
  }
  return pos;
}

// Matches segments[from..] at or after `pos`, leftmost first; the last must end at the URL's end when end-anchored.
bool match_segments_from(std::string_view url, std::size_t pos, const NetworkRule& rule, std::size_t from) {
  const auto& segments = rule.segments;
  for (std::size_t i = from; i < segments.size(); ++i) {
    const bool last = i + 1 == segments.size();
    bool found = false;
    // The position past the last character is tried too, for a final segment that is nothing but
    // "^". Taking the leftmost match loses nothing, as it leaves the most text for the segments
    // that follow.
    for (std::size_t at = pos; at <= url.size(); ++at) {
      const auto end = match_segment_at(url, at, segments[i], last);
      // With an end anchor, an early match of the last segment is passed over: for ".js|" on
      // "/a.js/b.js" the first ".js" ends at 5, and the search goes on to the one ending at 10.
      if (!end || (last && rule.end_anchor && *end != url.size())) continue;
      pos = *end;
      found = true;
      break;
    }
    if (!found) return false;
  }
  return true;
}

// Where the URL's host starts and ends.
std::pair<std::size_t, std::size_t> host_range(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return {0, 0};
  std::size_t start = scheme + 3;
  std::size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  if (const auto at = url.substr(start, end - start).rfind('@'); at != std::string_view::npos) start += at + 1;
  return {start, end};
}

bool pattern_matches(const NetworkRule& rule, std::string_view url) {
  if (rule.segments.empty()) return true;
  // Pins the first segment to one position, without sliding, and lets the others float behind it.
  const auto first_at = [&](std::size_t at) {
    const bool last = rule.segments.size() == 1;
    const auto end = match_segment_at(url, at, rule.segments[0], last);
    if (!end) return false;
    if (last) return !rule.end_anchor || *end == url.size();
    return match_segments_from(url, *end, rule, 1);
  };
  if (rule.domain_anchor) {
    const auto [start, end] = host_range(url);
    for (std::size_t at = start; at < end; ++at) {
      if ((at == start || url[at - 1] == '.') && first_at(at)) return true;
    }
    return false;
  }
  if (rule.start_anchor) return first_at(0);
  return match_segments_from(url, 0, rule, 0);
}

// Reduces the host range to the form that rule domains are compared with. A bracketed IPv6 address
// is cut after its "]", since cutting at the last colon could split the address itself.
std::string host_of(std::string_view url) {
  const auto [start, end] = host_range(url);
  std::string host = utf8::ascii_lower(url.substr(start, end - start));
  if (host.starts_with('[')) {
    if (const auto close = host.find(']'); close != std::string::npos) host.resize(close + 1);
  } else if (const auto colon = host.rfind(':'); colon != std::string::npos) {
    host.resize(colon);
  }
  while (!host.empty() && host.back() == '.') host.pop_back();
  return host;
}

bool domains_allow(const std::vector<std::string>& include, const std::vector<std::string>& exclude,
                   std::string_view host) {
  const auto matches = [&](const std::string& domain) { return host_matches_domain(domain, host); };
  // For a rule with included domains, an unknown source is a mismatch. Exclusions are tested last
  // and win over inclusions.
  if (!include.empty() && (host.empty() || std::none_of(include.begin(), include.end(), matches))) return false;
  return std::none_of(exclude.begin(), exclude.end(), matches);
}

// What one request carries for the rules, worked out once.
struct RequestFacts {
  // The views point into text the request refers to, so that text must outlive the facts.
  std::string_view url;
  std::string lowered;
  std::optional<std::string_view> source;
  std::string source_host;
  std::uint8_t type = kRequestOther;
  // Whether the request leaves the source's site; none when the source is unknown. Worked out at the first rule
  // that asks, since it needs both addresses parsed.
  mutable std::optional<std::optional<bool>> third_party;

  std::optional<bool> leaves_site() const {
    // The outer optional says whether the question has been worked out; the inner one stays empty
    // when it has no answer. An empty answer is kept too, so a failed lookup is not repeated for
    // the next rule.
    if (!third_party) {
      third_party.emplace();
      if (type == kRequestDocument) {
        *third_party = false;
      } else if (source) {
        const auto own = site_host_of_url(url);
        const auto theirs = site_host_of_url(*source);
        if (own && theirs) *third_party = *own != *theirs;
      }
    }
    return *third_party;
  }
};

RequestFacts request_facts(const FilterRequest& request) {
  RequestFacts facts;
  facts.url = request.url;
  facts.lowered = utf8::ascii_lower(request.url);
  facts.type = request.type;
  // A document's own address is its "source" for domain options.
  const std::optional<std::string_view> source =
      request.type == kRequestDocument ? std::optional(request.url) : request.source_url;
  facts.source = source;
  if (source) facts.source_host = host_of(*source);
  return facts;
}

bool rule_matches(const NetworkRule& rule, const RequestFacts& facts) {
  // A rule whose mask is 0 stops here for any request. Such page exceptions work through
  // page_excepted, which widens the mask.
  if ((rule.types & type_bit(facts.type)) == 0) return false;
  if (rule.party != kPartyAny) {
    const auto third_party = facts.leaves_site();
    // An unknown relation fails third-party and first-party rules alike.
    if (!third_party || *third_party != (rule.party == kPartyThird)) return false;
  }
  if (!domains_allow(rule.include_domains, rule.exclude_domains, facts.source_host)) return false;
  // Patterns were lower-cased at compile time unless the rule has match-case, so each must meet
  // the form of the URL it was stored for.
  return pattern_matches(rule, rule.match_case ? facts.url : std::string_view(facts.lowered));
}

// Calls `each` with every rule of the buckets the URL's tokens reach, until it answers true.
template <typename Each>
bool any_candidate(const RuleBuckets& buckets, std::string_view lowered, Each&& each) {
  // Rules without a usable token are tried whatever the URL holds, so their number weighs on each
  // lookup.
  for (const auto index : buckets.untokened) {
    if (each(index)) return true;
  }
  if (buckets.by_token.empty()) return false;
  // Remembers the first 64 distinct tokens so that a repeated one is not looked up twice. Beyond
  // 64, a repeat just tries the same rules again, which costs time but does not change the
  // callers' answers.
  std::array<std::uint64_t, 64> seen{};
  std::size_t seen_count = 0;
  for (std::size_t i = 0; i < lowered.size();) {
    if (!is_token_byte(lowered[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < lowered.size() && is_token_byte(lowered[end])) ++end;
    const auto hash = token_hash(lowered.substr(i, end - i));
    i = end;
    std::uint64_t* seen_end = seen.data() + seen_count;
    if (std::find(seen.data(), seen_end, hash) != seen_end) continue;
    if (seen_count < seen.size()) seen[seen_count++] = hash;
    const auto found = buckets.by_token.find(hash);
    if (found == buckets.by_token.end()) continue;
    for (const auto index : found->second) {
      if (each(index)) return true;
    }
  }
  return false;
}

bool page_excepted(const FilterIndex& index, std::string_view page_url, std::uint8_t what) {
  // The page is put as a request for itself, so domain and party options are judged against its
  // own address.
  FilterRequest as_document{page_url, std::nullopt, kRequestDocument};
  const auto facts = request_facts(as_document);
  for (const auto rule_index : index.page_exceptions) {
    const NetworkRule& rule = index.rules[rule_index];
    // `what` may carry several bits, and one shared bit is enough.
    if ((rule.excepts & what) == 0) continue;
    // The document option stands for the page itself, not for one of its request types.
    NetworkRule page_rule = rule;
    // Changes a copy, since the index is shared. Without the wider mask, an exception that has
    // only page options, stored with mask 0, could not match.
    page_rule.types = kAllTypes;
    if (rule_matches(page_rule, facts)) return true;
  }
  return false;
}

// ---- Parsing ----------------------------------------------------------------------------------------------------

std::optional<std::uint8_t> type_of_option(std::string_view name) {
  static const std::unordered_map<std::string_view, std::uint8_t> kTypes = {
      {"document", kRequestDocument},   {"doc", kRequestDocument},          {"subdocument", kRequestSubdocument},
      {"frame", kRequestSubdocument},   {"stylesheet", kRequestStylesheet}, {"css", kRequestStylesheet},
      {"image", kRequestImage},         {"media", kRequestMedia},           {"font", kRequestFont},
      {"script", kRequestScript},       {"xmlhttprequest", kRequestXhr},    {"xhr", kRequestXhr},
      {"ping", kRequestPing},           {"beacon", kRequestPing},           {"other", kRequestOther}};
  const auto found = kTypes.find(name);
  if (found == kTypes.end()) return std::nullopt;
  return found->second;
}

// Splits a "|"- or ","-separated domain list into included and "~"-excluded domains; false for an empty entry.
bool read_domain_list(std::string_view text, char separator, std::vector<std::string>& include,
                      std::vector<std::string>& exclude) {
  // The loop also visits the piece after a final separator, so "a.com|" and an empty text both
  // fail on an empty entry. On failure the lists may already hold earlier entries; the callers
  // drop the whole rule.
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find(separator, start);
    if (end == std::string_view::npos) end = text.size();
    auto entry = text.substr(start, end - start);
    const bool negated = entry.starts_with('~');
    if (negated) entry.remove_prefix(1);
    if (entry.empty()) return false;
    (negated ? exclude : include).push_back(utf8::ascii_lower(entry));
    start = end + 1;
  }
  return true;
}

// "+js(name, argument, …)": the arguments are separated by commas ("\\," is a comma inside one) and stand without
// the spaces around them. False for another form or a scriptlet the library does not hold.
bool read_scriptlet_call(std::string_view rule, ScriptletCall& call) {
  // A text that passes both tests has at least the five bytes "+js()", so the subtraction below
  // cannot wrap.
  if (!rule.starts_with("+js(") || !rule.ends_with(')')) return false;
  const std::string_view body = rule.substr(4, rule.size() - 5);
  // Starts with one empty part, so parts.front() exists even for an empty body. The call "+js(a,
  // b\, c)" ends up as "a" and "b, c".
  std::vector<std::string> parts(1);
  for (std::size_t at = 0; at < body.size(); ++at) {
    if (body[at] == '\\' && at + 1 < body.size() && body[at + 1] == ',') {
      parts.back().push_back(',');
      ++at;
    } else if (body[at] == ',') {
      parts.emplace_back();
    } else {
      parts.back().push_back(body[at]);
    }
  }
  for (auto& part : parts) {
    // A part made of blanks alone becomes empty but keeps its place among the arguments.
    const auto first = part.find_first_not_of(" \t");
    part = first == std::string::npos ? std::string() : part.substr(first, part.find_last_not_of(" \t") - first + 1);
  }
  const Scriptlet* scriptlet = find_scriptlet(parts.front());
  if (scriptlet == nullptr) return false;
  // The name is taken from the library's entry, not from the line.
  call.name = std::string(scriptlet->name);
  call.args.assign(std::make_move_iterator(parts.begin() + 1), std::make_move_iterator(parts.end()));
  return true;
}

// Needs rule.exception set beforehand, because some options depend on it. An unknown or empty
// option fails the whole rule, as ignoring it could make the rule match more than it says.
bool read_options(std::string_view options, NetworkRule& rule) {
  TypeMask listed = 0;
  TypeMask negated = 0;
  std::size_t start = 0;
  while (start <= options.size()) {
    auto end = options.find(',', start);
    if (end == std::string_view::npos) end = options.size();
    std::string option = utf8::ascii_lower(options.substr(start, end - start));
    start = end + 1;
    const bool not_ = option.starts_with('~');
    std::string_view name = option;
    if (not_) name.remove_prefix(1);
    if (name.starts_with("domain=")) {
      if (not_ || !read_domain_list(name.substr(7), '|', rule.include_domains, rule.exclude_domains)) {
        return false;
      }
    } else if (name == "third-party" || name == "3p") {
      // A later party option overrides an earlier one.
      rule.party = not_ ? kPartyFirst : kPartyThird;
    } else if (name == "first-party" || name == "1p") {
      rule.party = not_ ? kPartyThird : kPartyFirst;
    } else if (name == "important" && !not_) {
      rule.important = true;
    } else if (name == "match-case" && !not_) {
      rule.match_case = true;
    } else if (name == "all" && !not_) {
      // Unlike the default mask, this one includes top-level documents.
      listed = kAllTypes;
    } else if ((name == "elemhide" || name == "ehide") && rule.exception && !not_) {
      rule.excepts |= kExceptElementHiding;
    } else if ((name == "generichide" || name == "ghide") && rule.exception && !not_) {
      rule.excepts |= kExceptGenericHiding;
    } else if (const auto type = type_of_option(name)) {
      // On an exception, "document" covers the whole page and adds no request type; on a blocking
      // rule it goes into the type mask below.
      if (*type == kRequestDocument && rule.exception) {
        if (not_) return false;
        rule.excepts |= kExceptDocument;
        continue;
      }
      // XHR stands for both of the page's scripted requests.
      const TypeMask bits = static_cast<TypeMask>(
          type_bit(*type) | (*type == kRequestXhr ? type_bit(kRequestFetch) : TypeMask{0}));
      (not_ ? negated : listed) |= bits;
    } else {
      return false;
    }
  }
  // Listed types outrank negated ones: "script,~image" gives a mask of scripts only. With
  // negations alone, "~script" gives the default mask without scripts, which still leaves out
  // top-level documents.
  if (listed != 0) {
    rule.types = listed;
  } else if (negated != 0) {
    rule.types = static_cast<TypeMask>(kDefaultTypes & ~negated);
  } else if (rule.excepts != 0) {
    // So "@@||a.com^$elemhide" stops hiding on the page but lets no blocked request through.
    rule.types = 0;  // a page exception only
  }
  return true;
}

// The rule's tokens whose both ends are real boundaries of the text it must match: a request URL that matches the
// rule holds each of them as a whole token.
std::vector<std::string> bounded_tokens(const NetworkRule& rule) {
  // In "||ads.example.com^" the anchor bounds "ads" on the left, and "example" and "com" have
  // neighbours on both sides, so all three count. In "banner/ad" without anchors neither word
  // counts: the URL could hold "mybanner/ads", and a bucket chosen by "ad" would miss it.
  std::vector<std::string> tokens;
  for (std::size_t s = 0; s < rule.segments.size(); ++s) {
    // Lower-cased even for match-case rules, because the lookup reads the lowered URL.
    const std::string segment = utf8::ascii_lower(rule.segments[s]);
    for (std::size_t i = 0; i < segment.size();) {
      if (!is_token_byte(segment[i])) {
        ++i;
        continue;
      }
      std::size_t end = i;
      while (end < segment.size() && is_token_byte(segment[end])) ++end;
      const bool bounded_left = i > 0 || (s == 0 && (rule.start_anchor || rule.domain_anchor));
      const bool bounded_right = end < segment.size() || (s + 1 == rule.segments.size() && rule.end_anchor);
      // Single-byte tokens are dropped; a rule with nothing longer ends up among the untokened
      // ones.
      if (bounded_left && bounded_right && end - i >= 2) tokens.push_back(segment.substr(i, end - i));
      i = end;
    }
  }
  return tokens;
}

// A rule waiting for its bucket until every rule's tokens are counted.
struct PendingRule {
  std::uint32_t index = 0;
  bool exception = false;
  std::vector<std::uint64_t> tokens;
};

enum class LineKind : std::uint8_t { Nothing, Block, Exception, Hide, HideException, Skipped };

// Collects the results of one compilation. It takes the lines first and fill_buckets after them;
// until then the network rules are stored in `index` but sit in no bucket, where a lookup could
// not find them.
struct Compiler {
  FilterIndex index;
  std::vector<GenericCosmeticRule> generic_rules;
  std::vector<PendingRule> pending;
  // How many rules hold a token, counted once per rule and over blocks and exceptions together.
  std::unordered_map<std::uint64_t, std::uint32_t> token_counts;

  // Each rule goes into the bucket of its rarest token, so that a request looks at few rules per token.
  void fill_buckets() {
    // If "com" is held by 900 rules and "ads" by 3, a rule with both goes under "ads". One bucket
    // is enough, since a matching URL contains each of the rule's tokens. On equal counts the
    // earlier token wins.
    for (const PendingRule& rule : pending) {
      RuleBuckets& buckets = rule.exception ? index.exceptions : index.blocks;
      if (rule.tokens.empty()) {
        buckets.untokened.push_back(rule.index);
        continue;
      }
      const auto rarest = std::min_element(rule.tokens.begin(), rule.tokens.end(), [&](std::uint64_t a, std::uint64_t b) {
        return token_counts[a] < token_counts[b];
      });
      buckets.by_token[*rarest].push_back(rule.index);
    }
    pending.clear();
  }

  LineKind network_line(std::string_view line) {
    NetworkRule rule;
    if (line.starts_with("@@")) {
      rule.exception = true;
      line.remove_prefix(2);
    }
    // Options begin at the last "$", so an earlier one stays part of the pattern.
    if (const auto dollar = line.rfind('$'); dollar != std::string_view::npos) {
      if (!read_options(line.substr(dollar + 1), rule)) return LineKind::Skipped;
      line = line.substr(0, dollar);
    }
    // Regular expressions and host-file lines are another syntax.
    if ((line.size() > 1 && line.starts_with('/') && line.ends_with('/')) ||
        line.find_first_of(" \t") != std::string_view::npos) {
      return LineKind::Skipped;
    }
    if (line.starts_with("||")) {
      rule.domain_anchor = true;
      line.remove_prefix(2);
    } else if (line.starts_with('|')) {
      rule.start_anchor = true;
      line.remove_prefix(1);
    }
    if (line.ends_with('|')) {
      rule.end_anchor = true;
      line.remove_suffix(1);
    }
    const std::string pattern = rule.match_case ? std::string(line) : utf8::ascii_lower(line);
    std::size_t start = 0;
    // Cuts at wildcards and drops empty pieces: "a**b" and "a*b" both give "a" and "b".
    while (start <= pattern.size()) {
      auto end = pattern.find('*', start);
      if (end == std::string::npos) end = pattern.size();
      if (end > start) rule.segments.push_back(pattern.substr(start, end - start));
      start = end + 1;
    }
    // A leading or trailing wildcard drops its anchor.
    if (line.starts_with('*')) rule.start_anchor = rule.domain_anchor = false;
    // The anchors must be settled before bounded_tokens runs. A leftover one would mark the token
    // beside the wildcard as bounded, and the rule could land in a bucket that matching URLs do
    // not reach.
    if (line.ends_with('*')) rule.end_anchor = false;
    // A bare "*" is skipped, but "*$script" has another mask and is kept. Excluded domains alone
    // do not keep a rule: "*$domain=~a.com" is skipped.
    if (rule.segments.empty() && rule.include_domains.empty() && rule.excepts == 0 && rule.party == kPartyAny &&
        rule.types == kDefaultTypes) {
      return LineKind::Skipped;  // would match every request
    }
    const auto index_of = static_cast<std::uint32_t>(index.rules.size());
    // Read now, because the rule is moved into the index below.
    const bool exception = rule.exception;
    const bool page_exception = rule.excepts != 0;
    const TypeMask types = rule.types;
    PendingRule waiting{index_of, exception, {}};
    for (const auto& token : bounded_tokens(rule)) {
      const auto hash = token_hash(token);
      // A token that occurs twice in a pattern is counted once, so the counts stay numbers of
      // rules.
      if (std::find(waiting.tokens.begin(), waiting.tokens.end(), hash) != waiting.tokens.end()) continue;
      waiting.tokens.push_back(hash);
      ++token_counts[hash];
    }
    index.rules.push_back(std::move(rule));
    if (page_exception) index.page_exceptions.push_back(index_of);
    // A rule with an empty mask would fail the type test for any request, so it takes no bucket.
    // An exception with both page options and request types goes into both places.
    if (types != 0) pending.push_back(std::move(waiting));
    return exception ? LineKind::Exception : LineKind::Block;
  }

  LineKind scriptlet_line(std::string_view domains, std::string_view rule, bool exception) {
    // An exception would have to undo a call the program already holds for its sites: none is built.
    if (exception) return LineKind::Skipped;
    ScriptletCall call;
    if (!read_scriptlet_call(rule, call)) return LineKind::Skipped;
    if (!domains.empty() && !read_domain_list(domains, ',', call.include_domains, call.exclude_domains)) {
      return LineKind::Skipped;
    }
    index.scriptlets.push_back(std::move(call));
    // Scriptlet calls are counted as hides and so use up the same rule limit.
    return LineKind::Hide;
  }

  LineKind cosmetic_line(std::string_view domains, std::string_view selector, bool exception) {
    if (selector.starts_with("+js(")) return scriptlet_line(domains, selector, exception);
    // Procedural forms need an engine of their own in the page.
    for (const std::string_view form : {":-abp-", ":has-text(", ":style(", ":remove(", ":matches-css", ":xpath(",
                                        ":upward(", ":min-text-length(", ":watch-attr(", ":others("}) {
      if (selector.find(form) != std::string_view::npos) return LineKind::Skipped;
    }
    if (selector.starts_with('^') || !is_safe_hide_selector(selector)) {
      return LineKind::Skipped;
    }
    std::vector<std::string> include;
    std::vector<std::string> exclude;
    if (!domains.empty() && !read_domain_list(domains, ',', include, exclude)) return LineKind::Skipped;
    std::string text(selector);
    if (exception) {
      // An exception everywhere but on some domains has no place in the per-document answer.
      if (include.empty() && !exclude.empty()) return LineKind::Skipped;
      if (include.empty()) {
        // Stored twice for two readers: the set serves the engine's lookups, and the generic rule
        // cancels the policy's own hides in cosmetic_payload_for_document.
        index.generic_exceptions.insert(text);
        generic_rules.push_back(GenericCosmeticRule{text, true, {}, {}});
      }
      for (auto& domain : include) {
        // The domain is copied as a key here, before the next statement moves it away.
        index.exceptions_by_domain[domain].push_back(text);
        generic_rules.push_back(GenericCosmeticRule{text, true, {std::move(domain)}, {}});
      }
      return LineKind::HideException;
    }
    if (include.empty()) {
      // A plain class or id hide for any site stays out of the policy's rules and is looked up by
      // name, marker included. Other generic hides go to the policy and are weighed for each
      // document. A repeated name changes nothing, as emplace keeps the first entry.
      if (exclude.empty() && is_bare_class_or_id(text)) {
        index.class_id_hides.emplace(text, text);
      } else {
        generic_rules.push_back(GenericCosmeticRule{std::move(text), false, {}, std::move(exclude)});
      }
      return LineKind::Hide;
    }
    // One hide is stored per line and shared by position: "a.com,b.com##.ad" adds one entry and
    // files its index under both domains.
    const auto index_of = static_cast<std::uint32_t>(index.hides.size());
    index.hides.push_back(CosmeticRule{std::move(text), std::move(exclude)});
    for (auto& domain : include) index.hides_by_domain[std::move(domain)].push_back(index_of);
    return LineKind::Hide;
  }

  static bool is_bare_class_or_id(std::string_view selector) {
    if (selector.size() < 2 || (selector[0] != '.' && selector[0] != '#')) return false;
    // Accepts ".ad-box" but not ".ad.big" or an escaped name, since the whole text serves as the
    // lookup key for one name.
    return std::all_of(selector.begin() + 1, selector.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
  }

  LineKind line(std::string_view text) {
    while (!text.empty() && (text.back() == '\r' || text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    if (text.empty() || text.starts_with('!') || text.starts_with('[')) return LineKind::Nothing;
    // The cosmetic markers, longest first; the forms this compiler does not build are skipped whole.
    for (const std::string_view marker : {"#@?#", "#@$#", "#@%#", "#?#", "#$#", "#%#"}) {
      if (text.find(marker) != std::string_view::npos) return LineKind::Skipped;
    }
    // Tested before "##", because "a.com#@##ad", an exception for the id "#ad", contains "##" as
    // well and would be read as a hide. The first marker splits the line, so "a.com###ad" yields
    // the selector "#ad".
    if (const auto at = text.find("#@#"); at != std::string_view::npos) {
      return cosmetic_line(text.substr(0, at), text.substr(at + 3), true);
    }
    if (const auto at = text.find("##"); at != std::string_view::npos) {
      return cosmetic_line(text.substr(0, at), text.substr(at + 2), false);
    }
    if (text.find("$$") != std::string_view::npos) return LineKind::Skipped;
    return network_line(text);
  }
};

}  // namespace filter_lists

// ---- Public operations ----------------------------------------------------------------------------------------

bool NetworkFilterMatcher::blocks(const FilterRequest& request) const {
  using namespace filter_lists;
  if (!index_) return false;
  const FilterIndex& index = *index_;
  const auto facts = request_facts(request);
  bool blocked = false;
  bool important = false;
  // A plain match does not end the search, because a later important rule would overrule the
  // exceptions. The returned value is therefore not the answer: it is false when only plain rules
  // match, and `blocked` holds the result.
  static_cast<void>(any_candidate(index.blocks, facts.lowered, [&](std::uint32_t at) {
    const NetworkRule& rule = index.rules[at];
    if (!rule_matches(rule, facts)) return false;
    blocked = true;
    important = important || rule.important;
    return important;
  }));
  if (!blocked) return false;
  if (important) return true;
  // Exceptions are consulted just for requests that a rule blocks. The source page is asked first;
  // a top-level document skips that step.
  if (request.source_url && request.type != kRequestDocument &&
      page_excepted(index, *request.source_url, kExceptDocument)) {
    return false;
  }
  return !any_candidate(index.exceptions, facts.lowered,
                        [&](std::uint32_t at) { return rule_matches(index.rules[at], facts); });
}

UrlCosmeticResources ListFilterEngine::url_cosmetic_resources(const url::Url& document) const {
  using namespace filter_lists;
  UrlCosmeticResources resources;
  if (!index_) return resources;
  const FilterIndex& index = *index_;
  const std::string href(document.href());
  // Either exception clears the page: no specific hides and generic hiding off. A generichide
  // exception, tested next, leaves the specific hides in place.
  if (page_excepted(index, href, kExceptDocument | kExceptElementHiding)) {
    resources.generic_hiding_off = true;
    return resources;
  }
  resources.generic_hiding_off = page_excepted(index, href, kExceptGenericHiding);
  const std::string host = host_of(href);
  // The host and each parent domain it has, down to the last label.
  std::vector<std::string_view> domains;
  // For "shop.example.com" this gives "shop.example.com", "example.com" and "com", which serve as
  // map keys below. The pieces are views into `host`, which has to live as long as they do.
  for (std::string_view rest = host; !rest.empty();) {
    domains.push_back(rest);
    const auto dot = rest.find('.');
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  // The domain exceptions of this document; the generic ones are looked up where they are kept.
  std::unordered_set<std::string> excepted;
  // Exceptions of each level are gathered before any hide is looked at, so on "shop.example.com"
  // one listed for "example.com" also cancels a hide listed for the longer name.
  for (const auto domain : domains) {
    if (const auto found = index.exceptions_by_domain.find(std::string(domain));
        found != index.exceptions_by_domain.end()) {
      for (const auto& selector : found->second) {
        excepted.insert(selector);
        resources.exception_selectors.push_back(selector);
      }
    }
  }
  for (const auto domain : domains) {
    const auto found = index.hides_by_domain.find(std::string(domain));
    if (found == index.hides_by_domain.end()) continue;
    for (const auto at : found->second) {
      const CosmeticRule& rule = index.hides[at];
      // A line such as "a.com,~shop.a.com##.ad" is filed under "a.com" alone; its exclusion takes
      // effect here, against the full host.
      if (index.generic_exceptions.contains(rule.selector) || excepted.contains(rule.selector) ||
          !domains_allow({}, rule.exclude_domains, host)) {
        continue;
      }
      resources.hide_selectors.push_back(rule.selector);
    }
  }
  sort_unique(resources.hide_selectors);
  // The class and id lookups below binary-search this list, so it must be sorted.
  sort_unique(resources.exception_selectors);
  return resources;
}

std::vector<std::string> ListFilterEngine::hidden_class_id_selectors(const url::Url& document,
                                                                     std::span<const std::string> names) const {
  std::vector<std::string> selectors;
  if (!index_) return selectors;
  // generic_hiding_off is not looked at here; hidden_selectors_for_names tests it before it calls.
  // Repeated names give repeated selectors, which that caller removes.
  const auto resources = url_cosmetic_resources(document);
  for (const auto& name : names) {
    const auto found = index_->class_id_hides.find(name);
    if (found == index_->class_id_hides.end() || index_->generic_exceptions.contains(found->second)) continue;
    if (std::binary_search(resources.exception_selectors.begin(), resources.exception_selectors.end(), found->second))
      continue;
    selectors.push_back(found->second);
  }
  return selectors;
}

std::vector<std::string> ListFilterEngine::class_id_hides_for(const url::Url& document) const {
  std::vector<std::string> selectors;
  if (!index_) return selectors;
  const auto resources = url_cosmetic_resources(document);
  // Unlike the lookup by name, this method tests the switch itself.
  if (resources.generic_hiding_off) return selectors;
  for (const auto& [name, selector] : index_->class_id_hides) {
    if (index_->generic_exceptions.contains(selector) ||
        std::binary_search(resources.exception_selectors.begin(), resources.exception_selectors.end(), selector)) {
      continue;
    }
    selectors.push_back(selector);
  }
  // The map has no fixed order, so the sort makes the result repeatable.
  sort_unique(selectors);
  return selectors;
}

std::string_view filter_compile_failure_text(FilterCompileFailure failure) {
  switch (failure) {
    case FilterCompileFailure::TooManySources:
      return "too many filter lists";
    case FilterCompileFailure::SourceTooLarge:
      return "a filter list is too large";
    case FilterCompileFailure::TotalTooLarge:
      return "the filter lists are too large together";
    case FilterCompileFailure::TooManyLines:
      return "the filter lists have too many lines";
    case FilterCompileFailure::TooManyRules:
      return "the filter lists have too many rules";
  }
  return "the filter lists could not be compiled";
}

std::span<const ScriptletCall> scriptlet_calls(const CompiledFilterLists& compiled) {
  if (!compiled.index) return {};
  // The span points into the index and is valid while something, such as `compiled`, keeps that
  // index alive.
  return compiled.index->scriptlets;
}

Digest filter_sources_digest(std::span<const FilterSource> sources) {
  detail::Sha256 hash;
  // The number, names, texts and order of the sources enter the digest. The limits do not, though
  // they can change which lines are compiled.
  hash.bytes(filter_lists::kSourcesDigestTag).u64_le(sources.size());
  for (const auto& source : sources) hash.framed(source.name).framed(source.text);
  return hash.finish();
}

std::expected<CompiledFilterLists, FilterCompileFailure> compile_filter_lists(std::span<const FilterSource> sources,
                                                                              const BlockerLimits& limits) {
  using namespace filter_lists;
  // Sizes are settled before any line is read, so lists over a size limit cost no parsing.
  if (sources.size() > limits.max_sources) return std::unexpected(FilterCompileFailure::TooManySources);
  std::uint64_t total = 0;
  for (const auto& source : sources) {
    if (source.text.size() > limits.max_source_bytes) return std::unexpected(FilterCompileFailure::SourceTooLarge);
    total += source.text.size();
  }
  if (total > limits.max_total_source_bytes) return std::unexpected(FilterCompileFailure::TotalTooLarge);
  Compiler compiler;
  CompiledFilterLists compiled;
  std::uint64_t lines = 0;
  for (const auto& source : sources) {
    std::string_view text = source.text;
    // A list saved with a byte-order mark would otherwise lose its first rule to it.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    while (!text.empty()) {
      auto end = text.find('\n');
      if (end == std::string_view::npos) end = text.size();
      const std::string_view line = text.substr(0, end);
      // The clamp serves a last line without "\n", where end + 1 would pass the end of the text.
      text.remove_prefix(std::min(end + 1, text.size()));
      // Blank lines and comments count here too.
      if (++lines > limits.max_physical_lines) return std::unexpected(FilterCompileFailure::TooManyLines);
      if (line.size() > limits.max_line_bytes) {
        // An overlong line is skipped and counted, while exceeding the other limits fails the
        // whole compilation.
        ++compiled.counts.skipped_rules;
        continue;
      }
      switch (compiler.line(line)) {
        case LineKind::Nothing:
          continue;
        case LineKind::Block:
          ++compiled.counts.block_rules;
          break;
        case LineKind::Exception:
          ++compiled.counts.exception_rules;
          break;
        case LineKind::Hide:
          ++compiled.counts.hide_rules;
          break;
        case LineKind::HideException:
          ++compiled.counts.hide_exceptions;
          break;
        case LineKind::Skipped:
          ++compiled.counts.skipped_rules;
          continue;
      }
      const auto& counts = compiled.counts;
      // Blank, comment and skipped lines do not reach this test, so they do not use up the rule
      // limit.
      if (counts.block_rules + counts.exception_rules + counts.hide_rules + counts.hide_exceptions > limits.max_rules)
        return std::unexpected(FilterCompileFailure::TooManyRules);
    }
  }
  // Has to wait for the last source, because the choice of the rarest token needs complete counts.
  compiler.fill_buckets();
  assemble_filter_lists(compiled, std::move(compiler.index), std::move(compiler.generic_rules));
  compiled.digest = filter_sources_digest(sources);
  return compiled;
}

void assemble_filter_lists(CompiledFilterLists& compiled, FilterIndex index,
                           std::vector<GenericCosmeticRule> generic_rules) {
  // The generic data names the class and id names whose hides the page's names unlock, sorted: a document's
  // resources then tell whether the engine's generic cycle has anything to unlock, and its fingerprint changes
  // with them.
  std::vector<std::string_view> names;
  // The views point into the index's keys, so the array is written before the index is moved on.
  // Without the sort, equal indexes could give different texts and digests, as the map's order is
  // not fixed.
  names.reserve(index.class_id_hides.size());
  for (const auto& [name, selector] : index.class_id_hides) {
    if (utf8::is_valid(name)) names.push_back(name);
  }
  std::ranges::sort(names);
  std::string generic_data;
  json::Writer writer(generic_data);
  writer.begin_array();
  for (const std::string_view name : names) writer.string(name);
  writer.end_array();
  // From here on the index is const and owned jointly by the compiled result, the matcher and the
  // engine.
  auto shared = std::make_shared<const FilterIndex>(std::move(index));
  compiled.index = shared;
  compiled.network = std::make_shared<const NetworkFilterMatcher>(shared);
  auto policy = std::make_shared<CosmeticPolicy>();
  policy->generic_rules = std::move(generic_rules);
  policy->generic_data = std::move(generic_data);
  // Taken from the policy's own string, since the local one has been moved from.
  policy->generic_data_digest = detail::sha256(policy->generic_data);
  compiled.cosmetics = CompiledCosmetics{std::make_shared<const ListFilterEngine>(shared), std::move(policy), false};
}

}  // namespace nomvel::core::blocker
