#pragma once
// Whether the page in front may be read at all, and the closed form of one step of the `act` tool. Both are pure.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/ipc/page_assist.hpp"
#include "nomvel/page_assist/readout/page_step_grammar.hpp"

namespace nomvel::page_assist {

// What the availability check gathered of the tab in front.
struct PageAssistPageFacts {
  std::optional<std::string> url;
  bool ai_on = false;
  bool private_window = false;
  bool internal = false;  // no registrable site, or the page port marks the page as not a web page
  bool sensitive = false;
  bool loading = false;
  bool has_model = false;
  bool can_read_pages = false;
};

// The first reason that applies, in the order reasons win: ai_off, private, unsupported, not_web (internal, then no
// web address), sensitive, no_model, loading; otherwise ready. Never unavailable: that is the caller's, for a tab
// that is gone.
ipc::page_assist::PageAssistAvailabilityV1 page_assist_fault(const PageAssistPageFacts& facts);

inline constexpr std::size_t kMaxPageStepValueChars = 256;

// One step as the `act` tool's `verb`, `ref` and `value` give it; nothing for a step that is refused. An empty value
// counts as none.
std::optional<PageStep> parse_page_step(std::string_view verb, std::optional<std::string_view> ref,
                                        std::optional<std::string_view> value);

}  // namespace nomvel::page_assist
