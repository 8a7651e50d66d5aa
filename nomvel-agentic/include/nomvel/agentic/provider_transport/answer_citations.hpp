#pragma once
// The citations of a model-side web search's answer: for each usable source the provider's search collected, a
// short label and the range of the answer text it supports. Indexes count characters (Unicode scalar values), the
// unit the Work records and the front-end count in.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/agentic/provider_transport/search_ledger.hpp"

namespace nomvel::agentic::provider_transport {

inline constexpr std::size_t kMaxAnswerCitations = 64;
inline constexpr std::size_t kMaxCitationLabelChars = 200;
inline constexpr std::size_t kMaxCitationUrlBytes = 2'048;
// A phrase this short matches too easily by chance to stand for what a source supports.
inline constexpr std::size_t kMinCitedPhraseChars = 8;

struct AnswerCitation {
  // Exactly as the provider gave it.
  std::string url;
  // The start of the source's title, else its host without leading "www.".
  std::string label;
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  friend bool operator==(const AnswerCitation&, const AnswerCitation&) = default;
};

// Sources in order until 64 citations exist. A source is left out when its URL is not http(s) with a host and no
// credentials within 2,048 bytes, repeats an earlier citation's URL, or has neither title nor host to show. Its
// range is its cited text's first occurrence, else its label's (either only when longer than 7 characters), else
// the whole answer; an empty answer cites nothing. Never fails.
std::vector<AnswerCitation> cite_model_search_sources(std::string_view answer,
                                                      std::span<const LeadSearchSource> sources);

}  // namespace nomvel::agentic::provider_transport
