#pragma once
// Before a step of the act tool runs: whether it suits the passage it names, and the label the person sees for it
// in the reply's steps. Both read the lettered page of the tab (its nodes, by passage number). Also the reading of
// one item the show-items tool names.

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "nomvel/ipc/page_assist.hpp"
#include "nomvel/page_assist/readout/page_readout.hpp"
#include "nomvel/page_assist/readout/page_step_grammar.hpp"

namespace nomvel::page_assist {

inline constexpr std::size_t kStepLabelNameChars = 48;
inline constexpr std::size_t kStepLabelValueChars = 40;
inline constexpr std::size_t kShownItemTitleChars = 140;
inline constexpr std::size_t kShownItemMetaChars = 40;
inline constexpr std::size_t kShownItemMetaTexts = 4;

// None: the step runs. Otherwise why it does not: `Unsuitable` (the passage is not one the verb can use, or there is
// no such passage) or `Refused` (a secret, a protected field or a link to another site).
std::optional<ipc::page_assist::PageAssistStepReasonV1> page_step_verdict(const PageStep& step,
                                                                          std::span<const PageNode> page);

// "Click “Name”", "Type “v” into “Name”", "Choose “v” in “Name”", "Press Return in “Name”", "Scroll to “Name”";
// the verb's text alone (a scroll's direction) without a name.
std::string page_step_label(const PageStep& step, std::span<const PageNode> page);

struct ShownItem {
  std::optional<std::string> ref;  // the item's main passage reference, as the model wrote it
  std::string title;
  std::vector<std::string> meta;
  bool operator==(const ShownItem&) const = default;
};

// One element of the show-items tool's "items": an object with a "title" text (collapsed, cut at a word to 140),
// an optional "ref" text and up to 4 "meta" texts (each cut to 40); nothing without a title.
std::optional<ShownItem> read_shown_item(const nlohmann::json& element);

}  // namespace nomvel::page_assist
