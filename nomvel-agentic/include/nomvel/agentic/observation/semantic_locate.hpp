#pragma once
// Search over the nodes of the observation a model last acknowledged: the model's query prepared into sorted words,
// one node matched against it, and one locate call bound to the observation, scanned and sealed with a digest.
//
// Matching is by whole words compared after Unicode lower-casing, without stemming or synonyms, so that what the
// model is told was found is exactly what it asked for. A query without any letter or digit ("$", "%") is matched as
// a literal substring instead. Term sets are fixed 512-bit sets so that a scan never allocates per node beyond the
// node's one label set.
//
// Refusals are one-byte codes returned as values; a refused binding drops the query it was given.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/agentic/observation/observation_ack.hpp"
#include "nomvel/agentic/observation/semantic_observation.hpp"
#include "nomvel/agentic/observation/semantic_wire.hpp"

namespace nomvel::agentic::agent_protocol {
class PageStateChecks;
}

namespace nomvel::agentic::observation {

inline constexpr std::size_t kMaxLocateQueryBytes = 1024;
inline constexpr std::size_t kMaxLocateTerms = 512;
// Values are matched on this many bytes only, cut back to a character boundary.
inline constexpr std::size_t kLocateValueBytes = 1024;
inline constexpr std::size_t kMaxLocateAncestors = 32;
inline constexpr std::size_t kMaxLocateFrameIdentities = 16;
inline constexpr std::string_view kLocateQueryArgumentError =
    "semantic_query must be short plain text without control characters";

// A set of query terms: bit i for the i-th term of the query's sorted term list.
struct LocateTermSet {
  std::array<std::uint64_t, kMaxLocateTerms / 64> words{};

  void set(std::size_t i) { words[i / 64] |= std::uint64_t{1} << (i % 64); }
  bool test(std::size_t i) const { return (words[i / 64] >> (i % 64) & 1) != 0; }
  LocateTermSet& operator|=(const LocateTermSet& other) {
    for (std::size_t w = 0; w < words.size(); ++w) words[w] |= other.words[w];
    return *this;
  }
  std::size_t count() const {
    std::size_t n = 0;
    for (const std::uint64_t w : words) n += static_cast<std::size_t>(std::popcount(w));
    return n;
  }
  // The terms of this set that are also in `other`.
  std::size_t count_in(const LocateTermSet& other) const {
    std::size_t n = 0;
    for (std::size_t w = 0; w < words.size(); ++w) n += static_cast<std::size_t>(std::popcount(words[w] & other.words[w]));
    return n;
  }
  bool subset_of(const LocateTermSet& other) const {
    for (std::size_t w = 0; w < words.size(); ++w) {
      if ((words[w] & ~other.words[w]) != 0) return false;
    }
    return true;
  }
  friend bool operator==(const LocateTermSet&, const LocateTermSet&) = default;
};

struct LocateQuery {
  std::string raw_text;                // 1..1,024 bytes, as the model sent it
  std::string match_text;              // normalized; the trimmed raw text for a symbol-only query
  std::vector<std::string> terms{};    // the match text's words, sorted by bytes, unique; empty when symbol-only
  LocateTermSet content{};             // the terms that are not stop words
  bool symbol_only() const { return terms.empty(); }
  friend bool operator==(const LocateQuery&, const LocateQuery&) = default;
};

// Best first; the view prints each kind's name.
enum class LocateMatchKind : std::uint8_t {
  ExactName,
  ExactText,
  ExactValue,
  ExactRole,
  NamePhrase,
  TextPhrase,
  AllTermsName,
  AllTermsText,
  AllTermsSemantics,
  PartialSemantics,
  None,
};
// "exact_name" ... "partial_semantics"; empty for `None`.
std::string_view locate_match_kind_name(LocateMatchKind kind);

struct LocateNodeMatch {
  std::uint16_t missing = 0;  // content terms the node's semantics do not cover
  LocateMatchKind kind = LocateMatchKind::None;
  friend bool operator==(const LocateNodeMatch&, const LocateNodeMatch&) = default;
};

// The words of the text in full lower case, joined by single spaces: a word character is an ASCII letter or digit,
// or a non-ASCII alphabetic or numeric character; every run of other characters separates words.
std::string normalize_match_text(std::string_view text);
// The same into `out`, which is cleared first and keeps its capacity.
void normalize_match_text_into(std::string_view text, std::string& out);

bool is_locate_stop_word(std::string_view word);
// The invisible, formatting and control characters a query may not hold; tab, line feed and carriage return pass.
bool is_query_forbidden_char(char32_t c);

// Whether a text_search scope's query may be searched for: 1 to 256 bytes of UTF-8 that is not white space alone,
// without a control character (tab and line feed included), an invisible formatting character or key material.
// It allocates nothing, so the decoding of a call may run it on every scope.
inline constexpr std::size_t kMaxTextSearchQueryBytes = 256;
bool check_text_search_query(std::string_view query);

// Refused with `kLocateQueryArgumentError`: an empty or over-long text, a forbidden character or text that is not
// UTF-8, a private-key block, white space alone, or stop words alone.
std::expected<LocateQuery, std::string_view> prepare_locate_query(std::string raw_text);

std::optional<std::size_t> find_query_term(const LocateQuery& query, std::string_view word);
// The bits of the terms among the space-separated words of a match text.
LocateTermSet query_terms_in_text(std::string_view match_text, const LocateQuery& query);
// The needle occurs with a space or an end of the haystack on both sides.
bool contains_phrase_at_word_bounds(std::string_view haystack, std::string_view needle);
// The node's match text has a word that is not generic and occurs whole as a phrase of the query.
bool text_mentioned_in_query(const LocateQuery& query, std::string_view node_match_text);

// Matches one node; `label_set` receives the terms the node lends its descendants (empty for a symbol-only query).
// `scratch` is reused across calls.
LocateNodeMatch match_locate_node(const SemanticNode& node, const LocateQuery& query, const LocateTermSet& inherited,
                                  LocateTermSet& label_set, std::string& scratch);

enum class LocateScopeKind : std::uint16_t { Initial, Region, Subtree, Table, Frame };

// What a request scans: all frames (tag 0), one node's subtree in one frame (1), or one whole frame (2).
struct LocateBoundScope {
  std::uint16_t tag = 0;
  std::uint16_t node_index = 0;
  std::uint64_t frame_number = 0;
  friend bool operator==(const LocateBoundScope&, const LocateBoundScope&) = default;
};
inline constexpr std::uint16_t kLocateScopeAll = 0;
inline constexpr std::uint16_t kLocateScopeSubtree = 1;
inline constexpr std::uint16_t kLocateScopeFrame = 2;

enum class LocateFailure : std::uint8_t {
  AckMismatch = 3,       // the acknowledgement is not the snapshot's
  FrameIdentities = 4,   // the frame identities are not the snapshot's frames, or miss the target's frame
  TargetRef = 5,         // no node has the target ref, or it does not resolve
  TargetRole = 6,        // the target's role does not suit the scope
  FrameTarget = 7,       // a frame scope without an observed child frame in the snapshot
  SnapshotChanged = 8,   // the snapshot changed between binding and the run
  ViewOverLimit = 4,     // the view would pass its byte limit
  ViewInconsistent = 5,  // the result contradicts itself
};

// The call a request, its result and the result's view belong to: the observation acknowledged at binding, the
// snapshot's own key and numbers, and the caller's nonzero call number.
struct LocateCallIdentity {
  ObservationAck ack{};
  PageContextKey snapshot_key{};
  std::uint64_t call_number = 0;
  std::uint64_t invocation = 0;
  std::uint64_t generation = 0;  // the view prints it
  friend bool operator==(const LocateCallIdentity&, const LocateCallIdentity&) = default;
};

struct LocateRequest {
  LocateCallIdentity call{};
  LocateBoundScope scope{};
  LocateQuery query{};
  LocateScopeKind requested_kind = LocateScopeKind::Initial;
  std::uint16_t target_ref = 0;
  std::uint8_t result_limit = 0;
};

inline constexpr std::uint8_t kLocateDisclosureCollapsed = 0;
inline constexpr std::uint8_t kLocateDisclosureExpanded = 1;
inline constexpr std::uint8_t kLocateNotDisclosure = 2;

struct LocateEntry {
  std::uint16_t ref = 0;
  std::uint8_t operations = 0;
  SemanticRole role = SemanticRole::Group;
  LocateMatchKind kind = LocateMatchKind::None;
  Sensitivity sensitivity = Sensitivity::Public;  // never secret
  std::uint8_t disclosure = kLocateNotDisclosure;
  std::uint8_t source = kNodeSourcePage;
  bool actionable = false;
  friend bool operator==(const LocateEntry&, const LocateEntry&) = default;
};

struct LocateCounters {
  std::uint16_t scanned = 0;
  std::uint16_t matched = 0;
  std::uint16_t withheld_secret = 0;
  std::uint8_t matches = 0;
  bool truncated = false;
  friend bool operator==(const LocateCounters&, const LocateCounters&) = default;
};

struct LocateResult {
  ObservationDigest digest{};
  LocateCallIdentity call{};
  LocateCounters counters{};
  std::vector<LocateEntry> entries{};  // in rank order
  friend bool operator==(const LocateResult&, const LocateResult&) = default;
};

// Binds a prepared query and a scope to the observation the model acknowledged, whose frames it was shown under
// `frame_identities`. The ref of a scoped target must still resolve through `checks`.
std::expected<LocateRequest, LocateFailure> bind_locate_request(
    std::uint64_t call_number, const SemanticObservation& snapshot, const ObservationAck& ack,
    std::span<const PageContextIdentity> frame_identities, LocateQuery query, LocateScopeKind scope_kind,
    std::uint16_t target_ref, std::uint8_t result_limit, const agent_protocol::PageStateChecks& checks);

// Scans the scope once and keeps the best `result_limit` matches; secret nodes are counted, never listed.
std::expected<LocateResult, LocateFailure> run_locate(const SemanticObservation& snapshot,
                                                      const LocateRequest& request);

ObservationDigest locate_result_digest(const LocateRequest& request, std::span<const LocateEntry> entries,
                                       const LocateCounters& counters);

bool locate_result_matches_observation(const LocateResult& result, const ObservationAck& ack);

}  // namespace nomvel::agentic::observation
