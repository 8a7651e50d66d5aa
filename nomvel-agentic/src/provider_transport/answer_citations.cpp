/*
 * Turns the sources of a model's search into citations that point at character ranges of its
 * answer. A source needs a plain web URL and a label to count, and a URL already cited is skipped.
 * The range is looked up by the quoted text first, then by the label, and falls back to the whole
 * answer.
 */
#include "nomvel/agentic/provider_transport/answer_citations.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include "nomvel/core/utf8.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::agentic::provider_transport {

namespace {

namespace utf8 = core::utf8;

// Characters counted as the bytes that begin one: the answer was cut at boundaries, and a stray byte still counts
// once rather than making every later index unknown.
std::size_t lead_bytes(std::string_view text) {
  // UTF-8 continuation bytes look like 10xxxxxx and are left out, so a two-byte letter counts
  // once.
  return static_cast<std::size_t>(
      std::ranges::count_if(text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::uint32_t index_value(std::size_t n) {
  return static_cast<std::uint32_t>(std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

std::optional<url::Url> citable_url(std::string_view text) {
  if (text.size() > kMaxCitationUrlBytes) return std::nullopt;
  auto parsed = url::parse(text);
  if (!parsed || (parsed->scheme() != "https" && parsed->scheme() != "http")) return std::nullopt;
  if (!parsed->has_host() || parsed->host().empty()) return std::nullopt;
  // A URL with a user name or password is dropped, so credentials do not end up in a citation.
  if (!parsed->username().empty() || !parsed->password().empty()) return std::nullopt;
  return parsed;
}

std::string label_of(const LeadSearchSource& source, const url::Url& url) {
  const std::string_view title = utf8::trim_white_space(utf8::first_chars(source.title, kMaxCitationLabelChars));
  if (!title.empty()) return std::string(title);
  std::string_view host = url.host();
  while (host.starts_with("www.")) host.remove_prefix(4);
  return std::string(host);
}

// The phrase's first exact occurrence as a character range, when it is long enough to mean something.
std::optional<std::pair<std::size_t, std::size_t>> phrase_range(std::string_view answer, std::string_view phrase) {
  const std::size_t chars = lead_bytes(phrase);
  if (chars < kMinCitedPhraseChars) return std::nullopt;
  const std::size_t at = answer.find(phrase);
  if (at == std::string_view::npos) return std::nullopt;
  // find() gives a byte offset, while citations count characters, so the text before the match is
  // counted again. In "é abcdef" a match at byte 3 starts at character 2.
  const std::size_t start = lead_bytes(answer.substr(0, at));
  return std::pair{start, start + chars};
}

}  // namespace

std::vector<AnswerCitation> cite_model_search_sources(std::string_view answer,
                                                      std::span<const LeadSearchSource> sources) {
  std::vector<AnswerCitation> citations;
  const std::size_t length = lead_bytes(answer);
  if (length == 0) return citations;
  for (const LeadSearchSource& source : sources) {
    if (citations.size() == kMaxAnswerCitations) break;
    const auto url = citable_url(source.url);
    if (!url) continue;
    // Compared as given, so two spellings of one address count as two sources. The first one wins.
    if (std::ranges::any_of(citations, [&](const AnswerCitation& c) { return c.url == source.url; })) continue;
    std::string label = label_of(source, *url);
    if (label.empty()) continue;
    auto range = phrase_range(answer, utf8::trim_white_space(source.cited_text));
    if (!range) range = phrase_range(answer, label);
    // End is exclusive: an unmatched source for a 40-character answer gets 0 to 40.
    const auto [start, end] = range.value_or(std::pair<std::size_t, std::size_t>{0, length});
    const std::size_t cut = std::min(end, length);
    if (start >= cut) continue;
    citations.push_back({source.url, std::move(label), index_value(start), index_value(cut)});
  }
  return citations;
}

}  // namespace nomvel::agentic::provider_transport
