#pragma once
// What the model is given of pages and of the person: page text only inside fenced blocks whose markers the page
// cannot write itself (every copy inside is defused), and the person's words cleaned, or a suggestion's prompt in
// their place.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/ipc/page_assist.hpp"

namespace nomvel::page_assist {

inline constexpr std::size_t kBlockTitleChars = 200;
inline constexpr std::size_t kBlockNameChars = 64;
inline constexpr std::size_t kBlockTextChars = 4'000;

// "<<<PAGE {letter}\nhost: {host}\ntitle: {title}\n{readout}\nPAGE>>>": the title collapsed and cut to 200 (an absent
// one empty), the host, the title and the readout defused.
std::string page_block_text(std::string_view letter, std::string_view host, std::optional<std::string_view> title,
                            std::string_view readout);
// "<<<ELEMENT\nhost: …\nname: …\n[selector: …\n]{text}\nELEMENT>>>": the name collapsed and cut to 64, the text to
// 4,000, everything defused.
std::string element_block_text(std::string_view host, std::string_view name, std::optional<std::string_view> selector,
                               std::string_view text);
// "<<<SELECTION on page {letter}\n{text}\nSELECTION>>>", the text collapsed, cut to 4,000 and defused.
std::string selection_block_text(std::string_view letter, std::string_view text);

// The fixed words a suggestion stands for when the person sends it without words of their own.
std::string_view suggestion_prompt(ipc::page_assist::PageAssistSuggestionV1 suggestion);
// The person's words collapsed; the suggestion's prompt when they are empty.
std::string person_text_for_model(std::string_view text,
                                  std::optional<ipc::page_assist::PageAssistSuggestionV1> suggestion);

}  // namespace nomvel::page_assist
