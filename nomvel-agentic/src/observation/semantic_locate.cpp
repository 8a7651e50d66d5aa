/*
 * Finds the nodes of a page snapshot that best answer a short text query and returns them as a
 * ranked, bounded and digested list. A query is first prepared into normalized match text and
 * sorted terms, then bound to one snapshot and scope, then run over the frames in order. Each
 * node's name, text, value, role and states become term sets whose bits index the query's terms,
 * and nodes also take label words from their ancestors. The strongest way a node matches picks its
 * kind, which leads the ranking. Binding stores the snapshot's acknowledgement digest, and a run
 * against a snapshot with another digest fails.
 */
#include "nomvel/agentic/observation/semantic_locate.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <variant>

#include "nomvel/agentic/agent_protocol/observation_text.hpp"
#include "nomvel/agentic/agent_protocol/page_state_checks.hpp"
#include "nomvel/agentic/observation/digest_tags.hpp"
#include "nomvel/core/credential_text.hpp"
#include "nomvel/core/utf8.hpp"
#include "observation/digest_writer.hpp"

namespace nomvel::agentic::observation {

namespace {

// Stop words still become query terms and still count in phrase and exact tests. They are left out
// only of the content set, so "the save" needs just "save" for an all-terms match.
constexpr std::array<std::string_view, 11> kLocateStopWords = {"a",  "an",  "in",   "on",   "at",  "of",
                                                               "to", "the", "for", "with", "from"};

// The state bits whose words a node answers to.
constexpr std::size_t kLocateStateBits = 7;

// Role and widget words that name what a node is rather than which node it is.
constexpr std::array<std::string_view, 41> kLocateGenericWords = {
    "tab",      "row",      "link",     "cell",      "text",      "list",      "item",    "menu",
    "group",    "radio",    "table",    "image",     "frame",     "input",     "field",   "region",
    "button",   "option",   "slider",   "header",    "dialog",    "status",    "select",  "choice",
    "heading",  "section",  "textbox",  "listbox",   "control",   "document",  "landmark", "password",
    "checkbox", "combobox", "progress", "boundary",  "selector",  "dropdown",  "paragraph", "searchbox",
    "spinbutton"};

// Aliases are added to a node's role terms, so a query may say "field" for a textbox. They count
// towards all-terms matches but not towards an exact role match, which compares the role's own
// name.
constexpr std::array<std::string_view, 2> kLocateInputAliases = {"input", "field"};
constexpr std::array<std::string_view, 2> kLocateChoiceAliases = {"choice", "control"};
constexpr std::array<std::string_view, 4> kLocateSelectAliases = {"select", "selector", "dropdown", "choice"};

// Indexed by the numeric value of LocateMatchKind, so the order here must stay the order of the
// enum. The same values rank candidates, with the lower one first.
constexpr std::array<std::string_view, 10> kLocateMatchKindNames = {
    "exact_name",  "exact_text",     "exact_value",    "exact_role",          "name_phrase",
    "text_phrase", "all_terms_name", "all_terms_text", "all_terms_semantics", "partial_semantics"};

template <std::size_t N>
bool locate_word_in(const std::array<std::string_view, N>& words, std::string_view word) {
  return std::ranges::find(words, word) != words.end();
}

// Every word that does not single a node out: the stop words, the state words and the role and widget words,
// sorted once so that a lookup is a binary search.
constexpr auto kLocateGenericSorted = [] {
  // The size is the exact sum of the three lists. A spare slot would stay an empty string and
  // count as a generic word.
  std::array<std::string_view, kLocateStopWords.size() + kLocateStateBits + kLocateGenericWords.size()> all{};
  constexpr std::array<std::string_view, kLocateStateBits> state_words = {
      "checked", "selected", "expanded", "disabled", "required", "invalid", "focused"};
  // Each copy starts where the last one ended, so the lists lie end to end before the sort.
  auto out = std::ranges::copy(kLocateStopWords, all.begin()).out;
  out = std::ranges::copy(state_words, out).out;
  std::ranges::copy(kLocateGenericWords, out);
  std::ranges::sort(all);
  return all;
}();

bool is_locate_generic_word(std::string_view word) { return std::ranges::binary_search(kLocateGenericSorted, word); }

std::span<const std::string_view> locate_role_aliases(SemanticRole role) {
  switch (role) {
    case SemanticRole::Textbox:
    case SemanticRole::Searchbox:
    case SemanticRole::Spinbutton:
      return kLocateInputAliases;
    case SemanticRole::Checkbox:
    case SemanticRole::Radio:
      return kLocateChoiceAliases;
    case SemanticRole::Combobox:
    case SemanticRole::Listbox:
      return kLocateSelectAliases;
    default:
      return {};
  }
}

// Decides what splits words: anything that is not a letter or digit is a gap, so "user_name" reads
// as the two words "user name".
bool is_locate_word_char(char32_t c) {
  if (c < 0x80) return core::utf8::is_ascii_alnum(static_cast<char>(c));
  // Below U+00AA no character is alphabetic and below U+00B2 none is numeric.
  return c >= 0xAA && core::utf8::is_alphanumeric(c);
}

// Calls `visit` with each space-separated word of a match text.
template <typename Visit>
void for_each_locate_word(std::string_view match_text, Visit&& visit) {
  // For "save file" this visits bytes 0 to 4 and 5 to 9, then start becomes 10, past the size of
  // 9, and the loop ends. Empty stretches between spaces are skipped.
  std::size_t start = 0;
  while (start < match_text.size()) {
    std::size_t end = match_text.find(' ', start);
    if (end == std::string_view::npos) end = match_text.size();
    if (end > start) visit(match_text.substr(start, end - start));
    start = end + 1;
  }
}

// The value's text as matching reads it: its first bytes only, cut back to a character boundary.
std::optional<std::string_view> locate_value_text(const SemanticNode& node) {
  const auto* text = std::get_if<std::string>(&node.value);
  // A value held as something other than a string has no text to match.
  if (text == nullptr) return std::nullopt;
  const std::string_view whole = *text;
  // The cut falls on a character boundary, because a character split in half could not be decoded
  // by the normalizer.
  return whole.substr(0, core::utf8::floor_char_boundary(whole, std::min(whole.size(), kLocateValueBytes)));
}

// Handles a query with no letters or digits, such as "+", by comparing it byte for byte with the
// raw fields, since normalizing them would drop the very characters sought. Both equality and
// containment are tried on name, then text, then value. Role, states and ancestors play no part.
LocateNodeMatch match_symbol_query(const SemanticNode& node, const LocateQuery& query) {
  const std::string_view literal = query.match_text;
  const std::optional<std::string_view> value = locate_value_text(node);
  // An absent field neither equals nor holds anything. The literal is not empty, as query
  // preparation refuses blank input. An empty one would be found in every present field.
  const auto equals = [&](const auto& text) { return text && std::string_view(*text) == literal; };
  const auto holds = [&](const auto& text) { return text && std::string_view(*text).find(literal) != std::string_view::npos; };
  LocateMatchKind kind = LocateMatchKind::None;
  if (equals(node.name)) {
    kind = LocateMatchKind::ExactName;
  } else if (equals(node.text)) {
    kind = LocateMatchKind::ExactText;
  } else if (equals(value)) {
    kind = LocateMatchKind::ExactValue;
  } else if (holds(node.name)) {
    kind = LocateMatchKind::NamePhrase;
  } else if (holds(node.text)) {
    kind = LocateMatchKind::TextPhrase;
  } else if (holds(value)) {
    // Containment in the value has no phrase kind of its own, so it is given the weakest one.
    kind = LocateMatchKind::PartialSemantics;
  }
  // There are no terms to miss here, so candidates of the same kind are ordered by actionability
  // and position alone.
  return LocateNodeMatch{.missing = 0, .kind = kind};
}

// Words that are not in the query are dropped, so a set holds only query term indexes.
void add_locate_term(LocateTermSet& set, const LocateQuery& query, std::string_view word) {
  if (const auto index = find_query_term(query, word)) set.set(*index);
}

// One field of a node against the query: its term set and whether it equals or holds the query.
struct LocateFieldMatch {
  // Bits of the query terms found in the field, in any order.
  LocateTermSet terms{};
  // The normalized field equals the whole normalized query, so "Save File!" is exact for "save
  // file".
  bool exact = false;
  // The query stands in the field as a run of whole words.
  bool phrase = false;
  // The reverse of phrase: the field stands in the query. It stays false unless the caller asks
  // for the test.
  bool mentioned = false;
};

// Normalizes the field into the shared scratch buffer and runs the tests on that. The result keeps
// no view of the buffer, so the next field may overwrite it.
LocateFieldMatch match_locate_field(std::string_view field, const LocateQuery& query, std::string& scratch,
                                    bool mention_test) {
  normalize_match_text_into(field, scratch);
  LocateFieldMatch match{.terms = query_terms_in_text(scratch, query),
                         .exact = scratch == query.match_text,
                         .phrase = contains_phrase_at_word_bounds(scratch, query.match_text)};
  if (mention_test) match.mentioned = text_mentioned_in_query(query, scratch);
  return match;
}

// The expanded state is read only for nodes whose native activation is a disclosure. Another node
// with that bit still reports "not a disclosure".
std::uint8_t locate_disclosure(const SemanticNode& node) {
  if (node.native_activation != NativeActivation::Disclosure) return kLocateNotDisclosure;
  return (node.states & kStateExpanded) != 0 ? kLocateDisclosureExpanded : kLocateDisclosureCollapsed;
}

// The target roles each scoped kind accepts.
bool locate_role_suits(LocateScopeKind kind, SemanticRole role) {
  switch (kind) {
    case LocateScopeKind::Region:
      return role == SemanticRole::Group || role == SemanticRole::Document || role == SemanticRole::Landmark ||
             role == SemanticRole::Dialog;
    case LocateScopeKind::Subtree:
      return role != SemanticRole::FrameBoundary;
    case LocateScopeKind::Table:
      return role == SemanticRole::Table;
    case LocateScopeKind::Frame:
      return role == SemanticRole::FrameBoundary;
    case LocateScopeKind::Initial:
      return true;
  }
  return false;
}

const SemanticFrame* locate_frame_by_number(const SemanticObservation& snapshot, std::uint64_t frame_number) {
  for (const SemanticFrame& frame : snapshot.snapshot.frames) {
    if (frame.identity.frame_number == frame_number) return &frame;
  }
  return nullptr;
}

// Accepts the identities only if they cover the snapshot's frames one to one, in any order. The
// counts are equal, the frame numbers are distinct and each one finds a frame, so no frame is left
// over. An empty list is refused.
bool locate_identities_match(const SemanticObservation& snapshot, std::span<const PageContextIdentity> identities) {
  if (identities.empty() || identities.size() > kMaxLocateFrameIdentities ||
      identities.size() != snapshot.snapshot.frames.size()) {
    return false;
  }
  for (std::size_t i = 0; i < identities.size(); ++i) {
    const PageContextIdentity& identity = identities[i];
    if (identity.key != snapshot.header.context) return false;
    for (std::size_t earlier = 0; earlier < i; ++earlier) {
      if (identities[earlier].frame_number == identity.frame_number) return false;
    }
    const SemanticFrame* frame = locate_frame_by_number(snapshot, identity.frame_number);
    // The number alone is not enough: the rest of the identity must equal that of the snapshot's
    // frame too.
    if (frame == nullptr || !(frame->identity == identity)) return false;
  }
  return true;
}

// The entry goes into the result, while the other two fields serve only the ranking.
struct LocateCandidate {
  LocateEntry entry{};
  // Position among the scanned nodes, counted across frames. It settles ties, so equal matches
  // keep snapshot order.
  std::uint16_t ordinal = 0;
  // Number of content terms the node and its inherited labels do not supply.
  std::uint16_t missing = 0;
};

// Orders by kind, then fewer missing terms, then actionable nodes first, then position. A weaker
// kind thus never passes a stronger one, however few terms it misses.
bool locate_candidate_before(const LocateCandidate& a, const LocateCandidate& b) {
  if (a.entry.kind != b.entry.kind) return a.entry.kind < b.entry.kind;
  if (a.missing != b.missing) return a.missing < b.missing;
  if (a.entry.actionable != b.entry.actionable) return a.entry.actionable;
  return a.ordinal < b.ordinal;
}

// Keeps the list sorted and no longer than the limit. With limit 2 and an exact name and a name
// phrase kept, a new exact text goes in second and the name phrase falls off the end. A limit of 0
// keeps nothing.
void rank_locate_candidate(std::vector<LocateCandidate>& ranked, std::size_t limit, const LocateCandidate& candidate) {
  const auto place = std::ranges::find_if(
      ranked, [&](const LocateCandidate& kept) { return locate_candidate_before(candidate, kept); });
  if (ranked.size() < limit) {
    ranked.insert(place, candidate);
  } else if (place != ranked.end()) {
    ranked.insert(place, candidate);
    ranked.pop_back();
  }
}

// Walks from the node up to the scope's node. With scope node 2, node 5 under 3 under 2 is inside.
// A walk that runs out of parents is outside, and the scope's node itself is inside.
bool locate_node_in_scope(const SemanticFrame& frame, std::size_t index, const LocateBoundScope& scope) {
  if (scope.tag == kLocateScopeAll) return true;
  if (frame.identity.frame_number != scope.frame_number) return false;
  if (scope.tag == kLocateScopeFrame) return true;
  std::size_t current = index;
  while (current != scope.node_index) {
    const auto& parent = frame.nodes[current].parent;
    // Each step must go to a lower index. This bounds the walk even if the parent links form a
    // loop.
    if (!parent || *parent >= current) return false;
    current = *parent;
  }
  return true;
}

// Joins the label sets of the ancestors up to a fixed depth. It relies on nodes being visited in
// index order, so that each ancestor's set is filled before a descendant asks for it. The node's
// own labels are not included.
LocateTermSet locate_inherited_set(const SemanticFrame& frame, std::size_t index,
                                   std::span<const LocateTermSet> labels) {
  LocateTermSet inherited{};
  std::size_t current = index;
  for (std::size_t walked = 0; walked < kMaxLocateAncestors; ++walked) {
    const auto& parent = frame.nodes[current].parent;
    if (!parent || *parent >= current) break;
    current = *parent;
    inherited |= labels[current];
  }
  return inherited;
}

std::string_view locate_sensitivity_word(Sensitivity sensitivity) {
  return sensitivity == Sensitivity::Public ? "public" : "sensitive";
}

// Every source other than the page is written as "browser".
std::string_view locate_source_word(std::uint8_t source) { return source == kNodeSourcePage ? "page" : "browser"; }

// The disclosure as the digest writes it: 0 stays for "not a disclosure".
std::uint8_t locate_disclosure_digest_code(std::uint8_t disclosure) {
  switch (disclosure) {
    case kLocateDisclosureCollapsed:
      return 1;
    case kLocateDisclosureExpanded:
      return 2;
    default:
      return 0;
  }
}

}  // namespace

// A value beyond the table gives an empty name rather than reading past its end.
std::string_view locate_match_kind_name(LocateMatchKind kind) {
  const auto index = static_cast<std::size_t>(kind);
  return index < kLocateMatchKindNames.size() ? kLocateMatchKindNames[index] : std::string_view{};
}

// Lowercases the text and turns each run of other characters into one space, so "  Save, File! "
// becomes "save file". Queries and node fields must both go through here, or the same words would
// compare unequal.
void normalize_match_text_into(std::string_view text, std::string& out) {
  out.clear();
  bool gap = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const auto c = core::utf8::next(text, pos);
    if (!c) break;  // the texts matched are valid UTF-8; a broken tail matches nothing
    if (!is_locate_word_char(*c)) {
      // A gap is only remembered here and written before the next word character, so no space
      // appears at the start or end.
      gap = !out.empty();
      continue;
    }
    if (gap) out.push_back(' ');
    gap = false;
    if (*c < 0x80) {
      out.push_back(core::utf8::ascii_lower(static_cast<char>(*c)));
    } else {
      // Full lowercasing may give more than one character, so the whole result is appended.
      out += core::utf8::to_lower_full(text.substr(start, pos - start));
    }
  }
}

std::string normalize_match_text(std::string_view text) {
  std::string out;
  normalize_match_text_into(text, out);
  return out;
}

bool is_locate_stop_word(std::string_view word) { return locate_word_in(kLocateStopWords, word); }

bool is_query_forbidden_char(char32_t c) {
  // These three pass although they are control characters. The normalizer later treats them as
  // gaps between words.
  if (c == '\t' || c == '\n' || c == '\r') return false;
  // The ranges cover control characters and invisible formatting characters, which would let a
  // query contain text a reader cannot see.
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0xAD || c == 0x61C || c == 0x180E ||
         (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) ||
         (c >= 0x2066 && c <= 0x206F) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB) || c == 0xE0001 ||
         (c >= 0xE0020 && c <= 0xE007F);
}

bool check_text_search_query(std::string_view query) {
  if (query.empty() || query.size() > kMaxTextSearchQueryBytes) return false;
  // The query is matched inside one passage: a line break could never match and a tab only by accident.
  if (!is_visible_text(query, false) || core::utf8::trim_white_space(query).empty()) return false;
  return !core::contains_private_key_block(query);
}

// Turns raw input into a query whose terms are sorted and distinct, or refuses it with one fixed
// error. "the Save button the" gives the terms "button", "save", "the", with content bits 0 and 1
// set.
std::expected<LocateQuery, std::string_view> prepare_locate_query(std::string raw_text) {
  const auto refused = std::unexpected(kLocateQueryArgumentError);
  if (raw_text.empty() || raw_text.size() > kMaxLocateQueryBytes) return refused;
  for (std::size_t pos = 0; pos < raw_text.size();) {
    const auto c = core::utf8::next(raw_text, pos);
    // Invalid UTF-8 is refused here, so the later steps work on text that decodes to its end.
    if (!c || is_query_forbidden_char(*c)) return refused;
  }
  if (core::contains_private_key_block(raw_text)) return refused;

  LocateQuery query{.raw_text = {}, .match_text = normalize_match_text(raw_text)};
  // No letter or digit was found, so the trimmed text itself becomes the match text, with its case
  // and inner spacing kept. The terms and content stay empty.
  if (query.match_text.empty()) {
    const std::string_view trimmed = core::utf8::trim_white_space(raw_text);
    if (trimmed.empty()) return refused;
    // The trimmed view points into raw_text, so it must be copied before raw_text is moved away.
    query.match_text = std::string(trimmed);
    query.raw_text = std::move(raw_text);
    return query;
  }
  for_each_locate_word(query.match_text, [&](std::string_view word) { query.terms.emplace_back(word); });
  // Sorting puts repeats side by side for the removal below and makes the binary search in
  // find_query_term valid. A term's final position is its bit number, so the terms must not be
  // reordered after this.
  std::ranges::sort(query.terms);
  const auto repeated = std::ranges::unique(query.terms);
  query.terms.erase(repeated.begin(), repeated.end());
  // Tested after repeats are gone, so saying a word twice costs nothing, and before bits are set,
  // so each index stays below the limit.
  if (query.terms.size() > kMaxLocateTerms) return refused;
  for (std::size_t i = 0; i < query.terms.size(); ++i) {
    if (!is_locate_stop_word(query.terms[i])) query.content.set(i);
  }
  // A query of stop words alone, such as "in the", is refused. An empty content set would be a
  // subset of every node's terms and match them all.
  if (query.content.count() == 0) return refused;
  query.raw_text = std::move(raw_text);
  return query;
}

// The index returned is the bit for that term in every LocateTermSet built from this query. The
// word must already be normalized.
std::optional<std::size_t> find_query_term(const LocateQuery& query, std::string_view word) {
  const auto found = std::ranges::lower_bound(query.terms, word, std::less<>{});
  if (found == query.terms.end() || *found != word) return std::nullopt;
  return static_cast<std::size_t>(found - query.terms.begin());
}

LocateTermSet query_terms_in_text(std::string_view match_text, const LocateQuery& query) {
  LocateTermSet set{};
  for_each_locate_word(match_text, [&](std::string_view word) { add_locate_term(set, query, word); });
  return set;
}

// Finds the needle only where spaces or the ends of the text surround it. In "autosave save",
// "save" is found first at 4, where the byte before it is "o", and then at 9, which passes. An
// empty needle is never found.
bool contains_phrase_at_word_bounds(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return false;
  for (std::size_t at = haystack.find(needle); at != std::string_view::npos; at = haystack.find(needle, at + 1)) {
    const std::size_t end = at + needle.size();
    const bool open = at == 0 || haystack[at - 1] == ' ';
    const bool close = end == haystack.size() || haystack[end] == ' ';
    if (open && close) return true;
  }
  return false;
}

// Tells whether the query names this node among other words: "save" is mentioned in "click the
// save button". At least one word must be specific, or a node named just "button" would be
// mentioned by every query with that word.
bool text_mentioned_in_query(const LocateQuery& query, std::string_view node_match_text) {
  if (node_match_text.empty()) return false;
  bool specific = false;
  for_each_locate_word(node_match_text, [&](std::string_view word) { specific = specific || !is_locate_generic_word(word); });
  return specific && contains_phrase_at_word_bounds(query.match_text, node_match_text);
}

// Matches one node and leaves its own label terms in label_set for its descendants. A textbox
// named "Email" answers "email field" with the name giving "email" and an alias giving "field", so
// it is AllTermsSemantics with nothing missing. For "click email field" one term is missing and
// the name is mentioned, so it is PartialSemantics.
LocateNodeMatch match_locate_node(const SemanticNode& node, const LocateQuery& query, const LocateTermSet& inherited,
                                  LocateTermSet& label_set, std::string& scratch) {
  // Cleared first so that the symbol path, which returns early, leaves no labels behind.
  label_set = LocateTermSet{};
  if (query.symbol_only()) return match_symbol_query(node, query);

  // An absent field keeps this empty match. As content is not empty, that can never pass the
  // subset tests below.
  LocateFieldMatch name{};
  if (node.name) name = match_locate_field(*node.name, query, scratch, true);
  LocateFieldMatch text{};
  if (node.text) text = match_locate_field(*node.text, query, scratch, false);
  LocateFieldMatch value{};
  if (const auto value_text = locate_value_text(node)) value = match_locate_field(*value_text, query, scratch, true);
  LocateFieldMatch role = match_locate_field(agent_protocol::semantic_role_name(node.role), query, scratch, false);
  for (const std::string_view alias : locate_role_aliases(node.role)) add_locate_term(role.terms, query, alias);

  // Only name, text and role are lent to descendants. Value and states describe this node alone,
  // and inherited words are kept out because each descendant walks its ancestors itself.
  label_set = name.terms;
  label_set |= text.terms;
  label_set |= role.terms;

  LocateTermSet semantics = label_set;
  semantics |= value.terms;
  for (std::size_t bit = 0; bit < kLocateStateBits; ++bit) {
    // The bit position must agree with the word that node_state_word gives for the same index.
    if ((node.states >> bit & 1) != 0) add_locate_term(semantics, query, agent_protocol::node_state_word(bit));
  }
  if (node.native_activation == NativeActivation::Disclosure) {
    add_locate_term(semantics, query, "disclosure");
    // Adds a word for the closed state too, which has no bit of its own among the states.
    add_locate_term(semantics, query, (node.states & kStateExpanded) != 0 ? "expanded" : "collapsed");
  }
  // Inherited terms enter only the semantics set, so an ancestor can complete the terms, as with
  // "billing edit" for an "Edit" node under "Billing", but cannot make a node exact or a phrase.
  // If an ancestor holds every content term, its descendants within reach match as well, at this
  // weaker kind.
  semantics |= inherited;

  // Counts content terms only, so a missing stop word costs nothing.
  const auto missing = static_cast<std::uint16_t>(query.content.count() - query.content.count_in(semantics));
  // The tests run from strongest to weakest and the first success wins. A node that has only some
  // of the terms, and whose name and value are not mentioned in the query, stays None and is left
  // out.
  LocateMatchKind kind = LocateMatchKind::None;
  if (name.exact) {
    kind = LocateMatchKind::ExactName;
  } else if (text.exact) {
    kind = LocateMatchKind::ExactText;
  } else if (value.exact) {
    kind = LocateMatchKind::ExactValue;
  } else if (role.exact) {
    kind = LocateMatchKind::ExactRole;
  } else if (name.phrase) {
    kind = LocateMatchKind::NamePhrase;
  } else if (text.phrase) {
    kind = LocateMatchKind::TextPhrase;
  } else if (query.content.subset_of(name.terms)) {
    kind = LocateMatchKind::AllTermsName;
  } else if (query.content.subset_of(text.terms)) {
    kind = LocateMatchKind::AllTermsText;
  } else if (query.content.subset_of(semantics)) {
    kind = LocateMatchKind::AllTermsSemantics;
  } else if (name.mentioned || value.mentioned) {
    kind = LocateMatchKind::PartialSemantics;
  }
  return LocateNodeMatch{.missing = missing, .kind = kind};
}

// Ties a query to one snapshot and resolves its scope once, so that the search needs only a frame
// number and a node index. The acknowledgement and frame identities are checked before the target
// is looked up. The first failing check decides the error.
std::expected<LocateRequest, LocateFailure> bind_locate_request(
    std::uint64_t call_number, const SemanticObservation& snapshot, const ObservationAck& ack,
    std::span<const PageContextIdentity> frame_identities, LocateQuery query, LocateScopeKind scope_kind,
    std::uint16_t target_ref, std::uint8_t result_limit, const agent_protocol::PageStateChecks& checks) {
  if (!observation_ack_matches(ack, snapshot)) return std::unexpected(LocateFailure::AckMismatch);
  if (!locate_identities_match(snapshot, frame_identities)) return std::unexpected(LocateFailure::FrameIdentities);

  LocateBoundScope scope{};
  // The initial scope has no target, so target_ref is not checked for it and the scope keeps its
  // default.
  if (scope_kind != LocateScopeKind::Initial) {
    const SemanticFrame* target_frame = nullptr;
    std::size_t target_index = 0;
    for (const SemanticFrame& frame : snapshot.snapshot.frames) {
      const auto found = std::ranges::find(frame.nodes, target_ref, &SemanticNode::ref);
      if (found != frame.nodes.end()) {
        target_frame = &frame;
        target_index = static_cast<std::size_t>(found - frame.nodes.begin());
        break;
      }
    }
    if (target_frame == nullptr) return std::unexpected(LocateFailure::TargetRef);
    if (std::ranges::find(frame_identities, target_frame->identity) == frame_identities.end()) {
      return std::unexpected(LocateFailure::FrameIdentities);
    }
    if (!checks.resolve_snapshot_ref(snapshot, target_ref, SnapshotNode{.frame = target_frame, .node_position = target_index})) {
      return std::unexpected(LocateFailure::TargetRef);
    }
    const SemanticNode& target = target_frame->nodes[target_index];
    // Region, table and subtree all bind to the same subtree scope below. The kind only limits
    // which roles the target may have.
    if (!locate_role_suits(scope_kind, target.role)) return std::unexpected(LocateFailure::TargetRole);
    // The target is the host node, but the search runs in the frame it hosts. That frame must have
    // been observed and be present in this snapshot.
    if (scope_kind == LocateScopeKind::Frame) {
      const auto& links = snapshot.snapshot.frame_links;
      const auto link = std::ranges::find_if(links, [&](const FrameLink& l) {
        return l.host_frame_number == target_frame->identity.frame_number && l.host_ref == target_ref;
      });
      if (link == links.end()) return std::unexpected(LocateFailure::FrameTarget);
      const auto* observed = std::get_if<FrameObserved>(&link->outcome);
      if (observed == nullptr || locate_frame_by_number(snapshot, observed->child_frame_number) == nullptr) {
        return std::unexpected(LocateFailure::FrameTarget);
      }
      scope = LocateBoundScope{.tag = kLocateScopeFrame, .node_index = 0, .frame_number = observed->child_frame_number};
    } else {
      scope = LocateBoundScope{.tag = kLocateScopeSubtree,
                               .node_index = static_cast<std::uint16_t>(target_index),
                               .frame_number = target_frame->identity.frame_number};
    }
  }
  // The call keeps the snapshot's digest, which run_locate compares before it reads any node.
  return LocateRequest{.call = LocateCallIdentity{.ack = observation_ack_digest(snapshot),
                                          .snapshot_key = snapshot.header.context,
                                          .call_number = call_number,
                                          .invocation = snapshot.header.invocation,
                                          .generation = snapshot.header.generation},
                       .scope = scope,
                       .query = std::move(query),
                       .requested_kind = scope_kind,
                       .target_ref = target_ref,
                       .result_limit = result_limit};
}

// Scans the frames in order, ranks the matches and returns the best ones with counters and a
// digest. The nodes of a frame are visited by rising index, which the inherited labels depend on.
std::expected<LocateResult, LocateFailure> run_locate(const SemanticObservation& snapshot,
                                                      const LocateRequest& request) {
  if (observation_ack_digest(snapshot) != request.call.ack) return std::unexpected(LocateFailure::SnapshotChanged);

  std::vector<LocateCandidate> ranked;
  // One more than the limit, because ranking inserts a candidate before it drops the last one.
  ranked.reserve(static_cast<std::size_t>(request.result_limit) + 1);
  LocateCounters counters{};
  std::uint16_t ordinal = 0;
  std::string scratch;
  std::vector<LocateTermSet> labels;
  const LocateTermSet no_inherited{};
  for (const SemanticFrame& frame : snapshot.snapshot.frames) {
    // Parent indexes are local to a frame, so labels start afresh for each frame and do not pass
    // from a host to its child frame.
    labels.assign(frame.nodes.size(), LocateTermSet{});
    for (std::size_t i = 0; i < frame.nodes.size(); ++i) {
      const SemanticNode& node = frame.nodes[i];
      const bool secret = node.sensitivity == Sensitivity::Secret;
      if (!locate_node_in_scope(frame, i, request.scope)) {
        // Matched only so that the node lends its words to descendants inside the scope.
        if (!secret) match_locate_node(node, request.query, no_inherited, labels[i], scratch);
        continue;
      }
      ++counters.scanned;
      // Counted before the secret test, so withheld nodes take a position too.
      ++ordinal;
      // A secret node is counted as scanned and withheld but never matched. Its label set stays
      // empty, so its words do not reach descendants either.
      if (secret) {
        ++counters.withheld_secret;
        continue;
      }
      const LocateTermSet inherited = locate_inherited_set(frame, i, labels);
      const LocateNodeMatch match = match_locate_node(node, request.query, inherited, labels[i], scratch);
      if (match.kind == LocateMatchKind::None) continue;
      // Counts every match, including those the limit will push out.
      ++counters.matched;
      rank_locate_candidate(ranked, request.result_limit,
                            LocateCandidate{.entry = LocateEntry{.ref = node.ref,
                                                                 .operations = node.operations,
                                                                 .role = node.role,
                                                                 .kind = match.kind,
                                                                 .sensitivity = node.sensitivity,
                                                                 .disclosure = locate_disclosure(node),
                                                                 .source = node.source == kNodeSourcePage
                                                                               ? kNodeSourcePage
                                                                               : std::uint8_t{1},
                                                                 .actionable = node.operations != 0},
                                            .ordinal = ordinal,
                                            .missing = match.missing});
    }
  }

  LocateResult result{.call = request.call};
  result.entries.reserve(ranked.size());
  for (const LocateCandidate& candidate : ranked) result.entries.push_back(candidate.entry);
  // The list is no longer than result_limit, an 8-bit number, so the count fits.
  counters.matches = static_cast<std::uint8_t>(result.entries.size());
  // With 12 nodes matched and a limit of 5, matches is 5 and truncated is true.
  counters.truncated = counters.matches < counters.matched;
  result.counters = counters;
  // Taken last, since it covers the entries and the final counters.
  result.digest = locate_result_digest(request, result.entries, counters);
  return result;
}

// Hashes the request together with its outcome. The order and width of the writes define the
// digest, so moving, adding or resizing one changes the digest of every result.
ObservationDigest locate_result_digest(const LocateRequest& request, std::span<const LocateEntry> entries,
                                       const LocateCounters& counters) {
  return digest_of([&](DigestWriter& writer) {
    writer.domain_tag(kLocateResultDigestTag);
    const ObservationDigest& ack_digest = request.call.ack.digest;
    writer.u64(request.call.call_number);
    writer.raw(std::string_view(reinterpret_cast<const char*>(ack_digest.data()), ack_digest.size()));
    writer.text(request.query.raw_text);
    // The initial scope is written as a bare 0, without the ref, so a target_ref passed with it
    // has no effect on the digest. The other kinds write their ref as well.
    if (request.requested_kind == LocateScopeKind::Initial) {
      writer.u8(0);
    } else {
      writer.u8(static_cast<std::uint8_t>(request.requested_kind));
      writer.u16(request.target_ref);
    }
    writer.u8(request.result_limit);
    writer.u16(counters.scanned);
    writer.u16(counters.matched);
    writer.u8(counters.matches);
    writer.u16(counters.withheld_secret);
    writer.u8(counters.truncated ? 1 : 0);
    // The count goes ahead of the entries, which marks how many follow.
    writer.u64(entries.size());
    for (const LocateEntry& entry : entries) {
      writer.u16(entry.ref);
      writer.text(agent_protocol::semantic_role_name(entry.role));
      // The kind is written one higher than its enum value, so the first kind is 1.
      writer.u8(static_cast<std::uint8_t>(static_cast<std::uint8_t>(entry.kind) + 1));
      writer.text(locate_sensitivity_word(entry.sensitivity));
      writer.text(locate_source_word(entry.source));
      writer.u8(entry.actionable ? 1 : 0);
      writer.u8(entry.operations);
      writer.u8(locate_disclosure_digest_code(entry.disclosure));
    }
  });
}

// Compares the whole stored acknowledgement, so a result from another observation does not match
// even if its entries are the same.
bool locate_result_matches_observation(const LocateResult& result, const ObservationAck& ack) {
  return result.call.ack == ack;
}

}  // namespace nomvel::agentic::observation
