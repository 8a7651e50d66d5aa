/*
 * Turns a search engine's result page into plain web results. resolve_search_result_link unwraps
 * the engine's redirect links until an address off the engine's hosts appears;
 * read_search_result_page gathers such links from the first frame, drops advertisements and
 * repeats, and gives each a title and, where found, a snippet. If nothing is left, known phrases
 * decide whether the page is a challenge, a no-results page, a consent page or something else. The
 * reader works in passes, since the next candidate's place bounds a result's block, and it relies
 * on parents standing before their children.
 */
#include "nomvel/agentic/provider_transport/decision/result_links.hpp"

#include <sodium.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <vector>

#include "nomvel/agentic/observation/decision_steps.hpp"
#include "nomvel/agentic/observation/extraction_text.hpp"
#include "nomvel/core/hosts.hpp"
#include "nomvel/core/utf8.hpp"

namespace nomvel::agentic::provider_transport {

namespace result_links {

constexpr std::array<std::string_view, 12> kAdLabels = {
    "ad",      "ads",     "sponsored", "sponsored result", "sponsored results", "promoted",
    "anzeige", "annonce", "publicité", "anuncio",          "patrocinado",       "gesponsert"};

constexpr std::array<std::string_view, 2> kUrlPathNames = {"q", "url"};
constexpr std::array<std::string_view, 1> kBingClickNames = {"u"};
constexpr std::array<std::string_view, 1> kDuckDuckGoNames = {"uddg"};
constexpr std::array<std::string_view, 4> kOtherPathNames = {"url", "u", "dest", "target"};

// The host as it is compared: no trailing dots, ASCII lower case, one leading "www." less.
std::string comparable_host(std::string_view host) {
  while (host.ends_with('.')) host.remove_suffix(1);
  std::string out(host);
  for (char& c : out) c = core::utf8::ascii_lower(c);
  if (out.starts_with("www.")) out.erase(0, 4);
  return out;
}

bool fits_first_engine_pattern(std::string_view host) {
  if (!host.starts_with(kFirstEngineCompany) || host.size() <= kFirstEngineCompany.size() ||
      host[kFirstEngineCompany.size()] != '.') {
    return false;
  }
  std::string_view rest = host.substr(kFirstEngineCompany.size() + 1);
  while (true) {
    const std::size_t dot = rest.find('.');
    // Each label after the name may have three characters at most: "co.uk" passes with 2 and 2,
    // "info" fails with 4. substr with npos takes the last label whole.
    if (rest.substr(0, dot).size() >= 4) return false;
    if (dot == std::string_view::npos) return true;
    rest.remove_prefix(dot + 1);
  }
}

bool engine_side(const SearchEngineContext& engine, std::string_view host) {
  const auto any = [&](std::span<const std::string_view> hosts) {
    return std::ranges::any_of(hosts, [&](std::string_view h) { return core::host_matches_domain(h, host); });
  };
  // Advertising hosts count as the engine's side for each kind, so a link to one is unwrapped or
  // dropped, never returned as a result.
  if (any(kAdvertisingHosts)) return true;
  switch (engine.kind) {
    case 0:
      return fits_first_engine_pattern(host) || core::host_matches_domain(kFirstEngineImageHost, host);
    case 1:
      return any(kDuckDuckGoHosts);
    case 2:
      return any(kBingHosts);
    case 3:
      return core::host_matches_domain(kBraveSearchHost, host);
    case 4: {
      if (!engine.host) return false;
      const std::string own = comparable_host(*engine.host);
      return !own.empty() && core::host_matches_domain(own, host);
    }
    default:
      return false;
  }
}

// The target of a "/ck/a" link's "u": "a1", then the address in URL-safe Base64, its padding ignored.
std::optional<std::string> bing_click_target(std::string_view value) {
  // Value "a1aGk=" loses its prefix and padding, and "aGk" decodes to "hi".
  if (!value.starts_with("a1")) return std::nullopt;
  std::string_view encoded = value.substr(2);
  while (encoded.ends_with('=')) encoded.remove_suffix(1);
  std::string decoded(encoded.size(), '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // Given an end pointer, the decoder can succeed after stopping at a foreign character, so the
  // pointer must be compared with the end of the input or a cut address would pass. Decoded bytes
  // are never more than encoded ones, so the buffer is large enough.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(decoded.data()), decoded.size(), encoded.data(),
                        encoded.size(), nullptr, &length, &end, sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0 ||
      end != encoded.data() + encoded.size()) {
    return std::nullopt;
  }
  decoded.resize(length);
  return decoded;
}

// The target an engine link carries, as text; nothing for an advertisement or a link that carries none.
std::optional<std::string> redirect_target(const url::Url& address) {
  const std::string_view path = address.path();
  // Each path form is read with its own parameter names, and the first form that fits returns
  // without trying the later ones.
  if (path == "/url") return query_parameter_value(address, kUrlPathNames);
  if (path == "/ck/a") {
    const auto value = query_parameter_value(address, kBingClickNames);
    return value ? bing_click_target(*value) : std::nullopt;
  }
  if (path.starts_with("/l")) return query_parameter_value(address, kDuckDuckGoNames);
  // These tests must precede the generic names below, which would otherwise unwrap a click link
  // that has a "url" or "dest" pair.
  if (path.size() < 2 || path.contains("aclk") || path.contains("y.js")) return std::nullopt;
  return query_parameter_value(address, kOtherPathNames);
}

}  // namespace result_links

std::optional<std::string> query_parameter_value(const url::Url& address, std::span<const std::string_view> names) {
  const auto query = address.query();
  if (!query) return std::nullopt;
  for (url::FormPair& pair : url::parse_form_urlencoded(*query)) {
    // The order of the query decides, not the order of names: "url=A&q=B" gives A for the names
    // "q" and "url". The value can be moved out since the parsed list dies with the loop.
    if (std::ranges::find(names, pair.name) != names.end()) return std::move(pair.value);
  }
  return std::nullopt;
}

std::optional<std::string> resolve_search_result_link(const SearchEngineContext& engine, const url::Url* address) {
  using namespace result_links;
  // Owns the address that the pointer refers to after the first hop, so it has to outlive each
  // turn of the loop.
  std::optional<url::Url> followed;
  // With a bound of 2, the given address and two unwrapped ones are examined; a chain still on the
  // engine's side after that gives nothing.
  for (std::size_t hop = 0; hop <= kMaxResultLinkHops; ++hop) {
    if (address == nullptr) return std::nullopt;
    if (address->scheme() != "https" && address->scheme() != "http") return std::nullopt;
    const std::string host = comparable_host(address->host());
    if (!engine_side(engine, host)) {
      // The fragment is left out, so links to two places on one page give the same text. Addresses
      // that carry a user name or password, or are too long, are refused whole.
      const std::string_view target = address->href_without_fragment();
      if (target.size() > kMaxResultLinkBytes || !address->username().empty() || !address->password().empty()) {
        return std::nullopt;
      }
      return std::string(target);
    }
    const auto target = redirect_target(*address);
    if (!target) return std::nullopt;
    // target is a string of its own, so overwriting followed is allowed although address may still
    // point into it.
    followed = url::parse(*target);
    address = followed ? &*followed : nullptr;
  }
  return std::nullopt;
}

// Folds white space and case, trims the ends and compares the rest whole: " - Sponsored: " becomes
// "sponsored" and matches, while "address" does not match "ad".
bool is_ad_label(std::string_view text) {
  using result_links::kAdLabels;
  // Collapsed and lower-cased first, so the trim below sees single spaces only inside the label.
  std::string collapsed;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t start = at;
    std::size_t next = at;
    const auto c = core::utf8::next(text, next);
    at = c ? next : at + 1;
    if (!c) {
      collapsed.append(text.substr(start, 1));
    } else if (core::utf8::is_white_space(*c)) {
      if (!collapsed.empty() && collapsed.back() != ' ') collapsed += ' ';
    } else {
      collapsed.append(text.substr(start, at - start));
    }
  }
  const std::string lower = core::utf8::to_lower_full(collapsed);
  // The label without what is no letter or digit at its ends.
  const auto size = static_cast<std::int32_t>(lower.size());
  std::int32_t begin = 0;
  std::int32_t end = size;
  while (begin < end) {
    std::int32_t next = begin;
    UChar32 c = 0;
    U8_NEXT(lower.data(), next, size, c);
    // U8_NEXT gives a negative value for ill-formed bytes, which are trimmed like punctuation.
    if (c >= 0 && u_isalnum(c)) break;
    begin = next;
  }
  while (end > begin) {
    std::int32_t previous = end;
    UChar32 c = 0;
    U8_PREV(lower.data(), 0, previous, c);
    if (c >= 0 && u_isalnum(c)) break;
    end = previous;
  }
  const std::string_view label(lower.data() + begin, static_cast<std::size_t>(end - begin));
  return std::ranges::find(kAdLabels, label) != kAdLabels.end();
}

}  // namespace nomvel::agentic::provider_transport

namespace nomvel::agentic::provider_transport {

namespace result_pages {

namespace obs = observation;

constexpr std::string_view kChallengePhrases[] = {"unusual traffic",        "not a robot",
                                                  "are you a robot",        "captcha",
                                                  "verify you are human",   "verify you're human",
                                                  "confirm you are human",  "confirm you're human",
                                                  "confirm you're a human", "bots use duckduckgo too",
                                                  "solve the challenge",    "automated queries",
                                                  "checking your browser",  "just a moment",
                                                  "press and hold"};
constexpr std::string_view kNoResultPhrases[] = {
    "did not match any documents", "no results found",    "no results for",        "there are no results",
    "no results were found",       "returned no results", "not many great matches"};
// Words as broad as "cookie" occur on many pages, so this list is tried last and only when no
// result was read.
constexpr std::string_view kConsentPhrases[] = {"before you continue", "accept all", "reject all",
                                                "we use cookies",      "cookie",     "consent"};
// With the link at node 10, nodes 11 to 14 are searched for a label.
constexpr std::size_t kAdLabelLookAhead = 4;
constexpr std::size_t kShortLeadingWords = 8;
constexpr std::size_t kMaxDisplayAddressWords = 10;

// The node's name when it has one, else its text, white space collapsed; none when that leaves nothing.
std::optional<std::string> search_node_text(const obs::SemanticNode& node) {
  for (const auto* field : {&node.name, &node.text}) {
    if (!*field) continue;
    std::string collapsed = obs::collapse_whitespace(**field);
    if (!collapsed.empty()) return collapsed;
  }
  return std::nullopt;
}

std::string first_chars_of(std::string_view text, std::size_t count) {
  return std::string(core::utf8::first_chars(text, count));
}

bool is_ancestor(std::span<const obs::SemanticNode> nodes, std::size_t ancestor, std::size_t index) {
  // index trails one step behind, so each parent is compared with the node just left and a parent
  // link that does not lead backward ends the walk.
  for (auto parent = nodes[index].parent; parent && *parent < index; parent = nodes[*parent].parent) {
    if (*parent == ancestor) return true;
    index = *parent;
  }
  return false;
}

// The link's text without the display address and the path crumbs engines print before a title.
std::string title_from_link_text(std::string_view text) {
  std::vector<std::string_view> words;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t space = text.find(' ', at);
    words.push_back(text.substr(at, space == std::string_view::npos ? std::string_view::npos : space - at));
    if (space == std::string_view::npos) break;
    at = space + 1;
  }
  std::size_t skip = 0;
  while (skip < words.size() && skip < kMaxDisplayAddressWords) {
    // In "shop.test › books › Old Maps" the words up to the second mark are dropped, being marks
    // or standing right before one, and "Old Maps" remains.
    const bool crumb = words[skip] == "\u203a" || (skip + 1 < words.size() && words[skip + 1] == "\u203a");
    if (!crumb && !obs::looks_like_address_text(words[skip])) break;
    ++skip;
  }
  std::string title;
  for (std::size_t i = skip; i < words.size(); ++i) {
    if (!title.empty()) title += ' ';
    title += words[i];
  }
  return title;
}

// The first node whose lower-cased text holds one of the phrases.
std::optional<std::size_t> find_phrase_node(std::span<const obs::SemanticNode> nodes,
                                            std::span<const std::string_view> phrases) {
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const auto text = search_node_text(nodes[i]);
    if (!text) continue;
    const std::string lower = core::utf8::to_lower_full(*text);
    if (std::ranges::any_of(phrases, [&](std::string_view phrase) { return lower.contains(phrase); })) return i;
  }
  return std::nullopt;
}

// The marks every node inherits from its parent: inside one of the four chrome landmarks, inside the main one.
struct NodeMarks {
  std::vector<bool> chrome;
  std::vector<bool> main;
  bool has_main = false;
};
NodeMarks mark_nodes(std::span<const obs::SemanticNode> nodes) {
  using obs::LandmarkKind;
  NodeMarks marks{std::vector<bool>(nodes.size()), std::vector<bool>(nodes.size()), false};
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const obs::SemanticNode& node = nodes[i];
    // The parent's marks are final by now, so one forward pass reaches the whole subtree. A main
    // landmark inside a chrome one carries both marks, and the reader drops its links as chrome.
    if (node.parent && *node.parent < i) {
      marks.chrome[i] = marks.chrome[*node.parent];
      marks.main[i] = marks.main[*node.parent];
    }
    if (node.role != obs::SemanticRole::Landmark) continue;
    if (node.landmark == LandmarkKind::Main) {
      marks.main[i] = true;
      // Lets the reader accept links anywhere on a page that has no main landmark; without it such
      // a page would give no results.
      marks.has_main = true;
    } else if (node.landmark == LandmarkKind::Navigation || node.landmark == LandmarkKind::Banner ||
               node.landmark == LandmarkKind::Complementary || node.landmark == LandmarkKind::Contentinfo) {
      marks.chrome[i] = true;
    }
  }
  return marks;
}

// index is the link's place in the frame's nodes; since candidates are gathered in document order,
// the next one's index ends this one's block.
struct Candidate {
  std::size_t index = 0;
  std::string title;
  std::string target;
};

// The heading inside the link or around it, else the link's own text without its display address.
std::string candidate_title(std::span<const obs::SemanticNode> nodes, std::size_t link) {
  for (std::size_t i = link + 1; i < nodes.size() && is_ancestor(nodes, link, i); ++i) {
    if (nodes[i].role != obs::SemanticRole::Heading) continue;
    if (auto text = search_node_text(nodes[i])) return first_chars_of(*text, kMaxResultTitleChars);
  }
  std::size_t index = link;
  for (auto parent = nodes[index].parent; parent && *parent < index; parent = nodes[*parent].parent) {
    if (nodes[*parent].role == obs::SemanticRole::Heading) {
      if (auto text = search_node_text(nodes[*parent])) return first_chars_of(*text, kMaxResultTitleChars);
    }
    index = *parent;
  }
  const auto text = search_node_text(nodes[link]);
  return text ? first_chars_of(title_from_link_text(*text), kMaxResultTitleChars) : std::string();
}

bool carries_ad_label(const obs::SemanticNode& node) {
  const auto text = search_node_text(node);
  return text && is_ad_label(*text);
}

// Looks in three places: the ancestors' text, the nodes just after the link, and the words of the
// block's first text. One label in any of them is enough.
bool is_advertisement(std::span<const obs::SemanticNode> nodes, std::size_t link, std::size_t block_end) {
  std::size_t index = link;
  for (auto parent = nodes[index].parent; parent && *parent < index; parent = nodes[*parent].parent) {
    if (carries_ad_label(nodes[*parent])) return true;
    index = *parent;
  }
  for (std::size_t i = link + 1; i < nodes.size() && i <= link + kAdLabelLookAhead; ++i) {
    if (carries_ad_label(nodes[i])) return true;
  }
  for (std::size_t i = link; i < block_end; ++i) {
    const auto text = search_node_text(nodes[i]);
    if (!text) continue;
    const std::string_view leading = *text;
    // Only the first text of the block is judged, and a long one is taken for prose, where a word
    // such as "promoted" proves nothing. Collapsed text has single spaces, so spaces plus one is
    // the word count.
    if (static_cast<std::size_t>(std::ranges::count(leading, ' ')) + 1 > kShortLeadingWords) return false;
    for (std::size_t at = 0; at <= leading.size();) {
      const std::size_t space = std::min(leading.find(' ', at), leading.size());
      if (is_ad_label(leading.substr(at, space - at))) return true;
      at = space + 1;
    }
    return false;
  }
  return false;
}

// Host without "www.", path without its trailing "/", and the query: one key per page however it was linked.
std::optional<std::string> duplicate_key(std::string_view target) {
  const auto address = url::parse(target);
  if (!address) return std::nullopt;
  std::string_view host = address->host();
  if (host.starts_with("www.")) host.remove_prefix(4);
  std::string_view path = address->path();
  while (path.ends_with('/')) path.remove_suffix(1);
  // The scheme is left out, so the http and https forms of a page count once. The query stays, as
  // it can select another page.
  std::string key = std::string(host) + std::string(path);
  if (const auto query = address->query()) key += "?" + std::string(*query);
  return key;
}

}  // namespace result_pages

// First gathers the links that resolve, then filters and fills in. results and groups grow
// together: groups[n] holds the refs of the link and, if found, the snippet of results[n]. With no
// results, groups instead names the node that explains the status.
SearchResultPage read_search_result_page(const SearchEngineContext& engine,
                                         const observation::SemanticSnapshot* snapshot) {
  using namespace result_pages;
  SearchResultPage page;
  if (snapshot == nullptr || snapshot->frames.empty()) {
    page.status = kResultPageOther;
    return page;
  }
  const std::span<const obs::SemanticNode> nodes = snapshot->frames.front().nodes;
  const NodeMarks marks = mark_nodes(nodes);
  std::vector<Candidate> candidates;
  // Parents come first, so a node's flag is known from its parent's before it is read.
  std::vector<bool> taken(nodes.size());
  std::vector<bool> inside_taken(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const obs::SemanticNode& node = nodes[i];
    // A link inside an accepted link is skipped, as it belongs to the same result; one inside a
    // link that did not resolve still gets its chance.
    if (node.parent && *node.parent < i) inside_taken[i] = taken[*node.parent] || inside_taken[*node.parent];
    if (node.role != obs::SemanticRole::Link || marks.chrome[i] || (marks.has_main && !marks.main[i])) continue;
    if (inside_taken[i]) continue;
    const auto target = resolve_search_result_link(engine, node.destination ? &*node.destination : nullptr);
    if (!target) continue;
    candidates.push_back({i, candidate_title(nodes, i), *target});
    taken[i] = true;
  }
  std::vector<std::string> seen;
  for (std::size_t c = 0; c < candidates.size() && page.results.size() < kMaxSearchResults; ++c) {
    const Candidate& candidate = candidates[c];
    // Candidates dropped as advertisements still end the block before them, so a result cannot
    // borrow its snippet from one.
    const std::size_t block_end = c + 1 < candidates.size() ? candidates[c + 1].index : nodes.size();
    // Tested before the key is stored, so an advertisement does not keep out a later ordinary
    // result for the same page.
    if (candidate.title.empty() || is_advertisement(nodes, candidate.index, block_end)) continue;
    const auto key = duplicate_key(candidate.target);
    if (!key || std::ranges::find(seen, *key) != seen.end()) continue;
    seen.push_back(*key);
    std::vector<std::uint16_t> group{nodes[candidate.index].ref};
    std::string snippet;
    for (std::size_t i = candidate.index + 1; i < block_end; ++i) {
      const obs::SemanticNode& node = nodes[i];
      // The snippet lies where results do: never in the page's chrome or outside its main landmark.
      if (is_ancestor(nodes, candidate.index, i) || node.role == obs::SemanticRole::Link ||
          node.role == obs::SemanticRole::Heading || marks.chrome[i] || (marks.has_main && !marks.main[i])) {
        continue;
      }
      const auto text = search_node_text(node);
      if (!text || *text == candidate.title || obs::looks_like_address_text(*text)) continue;
      snippet = first_chars_of(*text, kMaxResultSnippetChars);
      group.push_back(node.ref);
      break;
    }
    page.results.push_back({candidate.title, candidate.target, std::move(snippet)});
    page.groups.push_back(std::move(group));
  }
  // status keeps its initial value when there are results, so a cookie notice beside them changes
  // nothing.
  if (!page.results.empty()) return page;
  const std::pair<std::span<const std::string_view>, std::uint8_t> lists[] = {
      {kChallengePhrases, kResultPageChallenge},
      {kNoResultPhrases, kResultPageNoResults},
      {kConsentPhrases, kResultPageConsent},
  };
  // List order decides, not page order: a page with both a cookie notice and a captcha counts as a
  // challenge.
  for (const auto& [phrases, status] : lists) {
    if (const auto found = find_phrase_node(nodes, phrases)) {
      page.status = status;
      page.groups.push_back({nodes[*found].ref});
      return page;
    }
  }
  page.status = kResultPageOther;
  const auto with_text =
      std::ranges::find_if(nodes, [](const obs::SemanticNode& n) { return search_node_text(n).has_value(); });
  // Added even when no node has text, so this path always leaves one group, possibly empty; the
  // return for a missing snapshot leaves none.
  page.groups.emplace_back();
  if (with_text != nodes.end()) page.groups.back().push_back(with_text->ref);
  return page;
}

}  // namespace nomvel::agentic::provider_transport
