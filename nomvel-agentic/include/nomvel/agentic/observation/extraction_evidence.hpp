#pragma once
// How an extracted value is tied to the evidence of a bounded read: its "@r" refs resolved into citations of the
// read's fragments, the fragment that best shows a text, and the link destination, media source or page address a
// url value stands for. Everything here is a pure function over the read; the only state changed is the shared
// citation list and the counters of the extraction in progress.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/agentic/observation/extraction_text.hpp"
#include "nomvel/agentic/observation/semantic_extract.hpp"
#include "nomvel/agentic/observation/semantic_read.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::agentic::observation {

inline constexpr std::size_t kMaxValueSourceRefs = 4;
inline constexpr std::size_t kMaxExtractionCitations = 1024;
inline constexpr std::uint64_t kMaxExtractionValues = 256;
inline constexpr std::uint64_t kMaxExtractionValueBytes = 65'536;

// The counters of one extraction, shared by every level of it. A failed optional attempt restores a copy taken
// before it, so a rollback costs no allocation.
struct ExtractionBudget {
  ActionDigest result_digest{};
  std::uint64_t value_count = 0;
  std::uint64_t value_bytes = 0;
  std::uint64_t private_sources = 0;
  std::uint64_t omitted = 0;  // fields, rows and list items left out
  friend bool operator==(const ExtractionBudget&, const ExtractionBudget&) = default;
};

// Which citations of the result one value stands on: `count` of them from `start`.
struct ValueSources {
  ActionDigest result_digest{};
  std::uint16_t start = 0;
  std::uint8_t count = 0;
  friend bool operator==(const ValueSources&, const ValueSources&) = default;
};

// The fragment of `ref`, when the read holds it.
const ReadFragment* fragment_by_ref(const BoundedRead& read, std::uint16_t ref);
// Delivered and public, or private while the run permits private fragments.
bool fragment_is_citable(const ReadFragment& fragment, bool private_permitted);
// The text a fragment carries, whole or as read; none for booleans and ordinals.
std::optional<std::string_view> fragment_content_text(const ReadFragment& fragment);
std::string fragment_ref_text(std::uint16_t ref);

// One to four strict "@r" refs, each of a delivered fragment that may be cited, appended to the citations in
// ascending order without repeats. A refusal leaves what it appended; the caller cuts the list back.
std::expected<ValueSources, ExtractionRefusal> resolve_value_sources(std::span<const std::string> refs,
                                                                     const BoundedRead& read, bool private_permitted,
                                                                     std::vector<ReadFragment>& citations,
                                                                     ExtractionBudget& budget);
// The citable strict refs, ascending, without repeats, at most four; the refs as given when none survives, so that
// `resolve_value_sources` says why.
std::vector<std::string> normalize_source_refs(std::span<const std::string> refs, const BoundedRead& read,
                                               bool private_permitted);

// The given refs when one of them may be cited; else the single ref of the citable fragment whose collapsed text
// best holds the value (equal before containing, then shorter, then lower); else the refs as given.
std::vector<std::string> choose_text_sources(std::string_view text, std::span<const std::string> refs,
                                             const BoundedRead& read, bool private_permitted);

bool is_price_like(const SchemaField& field);
// For a price-like field, the text's one money mention when it holds exactly one; else the text.
std::string_view price_portion(const SchemaField& field, std::string_view text);

struct UrlToken {
  std::string token;
  std::size_t offset = 0;
  std::string url;
  friend bool operator==(const UrlToken&, const UrlToken&) = default;
};
// The path-absolute ("/x") and https tokens of a text, resolved against the base and kept when the result is a
// citable web address. Plain http tokens are never taken.
std::vector<UrlToken> scan_text_urls(std::string_view text, const url::Url& base);

// Both fragments lie on one node of one frame of one generation.
bool same_fragment_node(const ReadFragment& a, const ReadFragment& b);

struct LinkResult {
  std::string url;
  std::uint16_t ref = 0;
  friend bool operator==(const LinkResult&, const LinkResult&) = default;
};

struct TextContainment {
  bool equal = false;
  std::size_t collapsed_bytes = 0;
  std::uint16_t ref = 0;
};
// Whether the fragment's collapsed readable text holds the value; none when it has no such text or does not.
std::optional<TextContainment> text_fragment_contains(std::string_view value, const ReadFragment& fragment);
// A fragment of the wanted kind with a citable URL that is the value, or, for a value starting with "/", whose URL
// continues after "://" and its host with exactly the value.
std::optional<LinkResult> link_matches_value(FragmentKind kind, std::string_view value, const ReadFragment& fragment);

// The first Text value of a row and its record group: its cited refs with every name, text and link fragment of
// the same record.
struct RowAnchor {
  std::string text;
  std::vector<std::uint16_t> group;
};

// The link destination, media source or page address (by `kind`) a url or image value stands for, searched in a
// fixed order of ever weaker evidence; `SourceInvalid` when nothing is found.
std::expected<LinkResult, ExtractionRefusal> find_value_link(std::optional<std::string_view> value,
                                                             std::span<const std::string> refs, const BoundedRead& read,
                                                             FragmentKind kind, const RowAnchor* anchor);

// The money text the first candidate whose money mentions include it, with that candidate's ref.
std::optional<CitedText> money_span_in_candidates(std::optional<std::string_view> money,
                                                  std::span<const CitedText> candidates);

}  // namespace nomvel::agentic::observation
