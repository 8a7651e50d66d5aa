#pragma once
// The one-click starts the panel offers for the page in front: up to three questions chosen from what the page's
// readout counted, then up to three restyles when the site has room for one more stored style.

#include <cstdint>
#include <vector>

#include "nomvel/ipc/page_assist.hpp"
#include "nomvel/page_assist/readout/page_readout.hpp"

namespace nomvel::page_assist {

// The kinds of page the suggestions tell apart, as values 0 to 5.
enum class SuggestionPageKind : std::uint8_t { Article = 0, Product = 1, HowTo = 2, List = 3, Dense = 4, Other = 5 };

// What the page's readout counted.
struct SuggestionFacts {
  std::uint32_t words = 0;
  std::uint16_t numbers = 0;
  std::uint16_t currency_marks = 0;
  std::uint16_t cells = 0;
  std::uint16_t steps = 0;
  SuggestionPageKind kind = SuggestionPageKind::Other;
};

SuggestionFacts suggestion_facts_of(const PageReadout& readout);

// The questions first, at most three, then the restyles when `style_room`.
std::vector<ipc::page_assist::PageAssistSuggestionV1> page_assist_suggestions(const SuggestionFacts& facts,
                                                                              bool style_room);

}  // namespace nomvel::page_assist
