/*
 * Builds the delimited text blocks that carry a page, an element or a selection, and picks the
 * words that stand for the person's message. A block opens with a <<< line and closes with a >>>
 * line. Page-derived values pass through neutralise_block_markers on their way in, so a readout
 * that itself contains PAGE>>> cannot end its block early; `letter` goes in as given.
 */
#include "nomvel/page_assist/stream/fences.hpp"

#include <fmt/format.h>

#include <array>

#include "nomvel/page_assist/text_rules.hpp"

namespace nomvel::page_assist {

namespace {

// suggestion_prompt picks an entry by the suggestion's numeric value, so moving a line here
// changes what another suggestion sends.
constexpr std::array<std::string_view, 11> kSuggestionPrompts{
    "Summarize this page.",
    "What are the key points of this page?",
    "List the most important numbers on this page as figures, each with its label.",
    "What's the catch? Point out fine print, conditions, fees, limits or anything easy to miss.",
    "Explain this page in plain language.",
    "List the steps this page describes, in order.",
    "Compare the options this page offers and say who each suits.",
    "What's worth opening on this page? Show the few best as items.",
    "Redesign this site: a refined, modern look that keeps its identity, with a clear type scale and a comfortable "
    "reading width.",
    "Make this site dark: dark backgrounds, light readable text.",
    "Make this site easier to read: larger text, comfortable line length and spacing.",
};

// Collapsing comes before defusing because it drops zero-width characters: a marker split by one
// becomes whole first and is then defused. Defusing swaps each bracket for one other character, so
// the character count set by the cut still holds.
std::string prepared(std::string_view text, std::size_t chars) {
  return neutralise_block_markers(truncate_text_at_word(collapse_text_whitespace(text), chars));
}

}  // namespace

std::string page_block_text(std::string_view letter, std::string_view host, std::optional<std::string_view> title,
                            std::string_view readout) {
  // The readout keeps its line breaks and is not cut here, unlike the title. An absent title
  // leaves the title line in place with nothing after its label.
  return fmt::format("<<<PAGE {}\nhost: {}\ntitle: {}\n{}\nPAGE>>>", letter, neutralise_block_markers(host),
                     title ? prepared(*title, kBlockTitleChars) : std::string(), neutralise_block_markers(readout));
}

std::string element_block_text(std::string_view host, std::string_view name, std::optional<std::string_view> selector,
                               std::string_view text) {
  // The line brings its own line break, so a missing selector leaves no blank line between name
  // and text.
  const std::string selector_line = selector ? fmt::format("selector: {}\n", neutralise_block_markers(*selector)) : "";
  return fmt::format("<<<ELEMENT\nhost: {}\nname: {}\n{}{}\nELEMENT>>>", neutralise_block_markers(host),
                     prepared(name, kBlockNameChars), selector_line, prepared(text, kBlockTextChars));
}

std::string selection_block_text(std::string_view letter, std::string_view text) {
  return fmt::format("<<<SELECTION on page {}\n{}\nSELECTION>>>", letter, prepared(text, kBlockTextChars));
}

std::string_view suggestion_prompt(ipc::page_assist::PageAssistSuggestionV1 suggestion) {
  const auto index = static_cast<std::size_t>(suggestion);
  // A value past the table falls back to the first prompt instead of reading out of bounds.
  return index < kSuggestionPrompts.size() ? kSuggestionPrompts[index] : kSuggestionPrompts[0];
}

std::string person_text_for_model(std::string_view text,
                                  std::optional<ipc::page_assist::PageAssistSuggestionV1> suggestion) {
  std::string words = collapse_text_whitespace(text);
  // Typed words win over the suggestion; its prompt is used only when the text collapses to
  // nothing, as a lone line break does.
  if (words.empty() && suggestion) return std::string(suggestion_prompt(*suggestion));
  return words;
}

}  // namespace nomvel::page_assist
