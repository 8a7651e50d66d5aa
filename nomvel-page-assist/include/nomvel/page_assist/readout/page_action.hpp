#pragma once
// The preparation of one act step against the page's current semantic model: which control the verb may use, the
// label the person sees, the browser action bound to the node, and the confirm category of what the step commits.
// It never runs anything; a refusal is a code.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "nomvel/agentic/observation/semantic_action.hpp"
#include "nomvel/ipc/page_assist.hpp"
#include "nomvel/page_assist/readout/page_step_grammar.hpp"

namespace nomvel::page_assist {

namespace obs = agentic::observation;

// "that passage is not a control this verb can use"
inline constexpr std::uint8_t kStepNotAControl = 1;
// "a secret, a protected field or a link to another site"
inline constexpr std::uint8_t kStepProtected = 2;
inline constexpr std::size_t kStepTargetNameChars = 60;

// The page's semantic model as the step is prepared on it: the observation the model saw, one identity per frame,
// the page's registrable site (a link opened must stay on it) and the caller's nonzero name of the action.
struct PageActionModel {
  const obs::SemanticObservation* observation = nullptr;
  std::span<const obs::PageContextIdentity> identities;
  std::string_view site;
  std::uint64_t action_number = 1;
};

// Site work's effect classification of a step: the confirm category of what the action commits on that node, or
// none for a step that commits nothing.
using StepEffectClass = std::function<std::optional<ipc::page_assist::WorkConfirmCategoryV1>(
    obs::PageActionKind kind, const obs::SemanticNode& target, const obs::SemanticSnapshot& model)>;

// A scroll of the whole page, for a scroll without target.
struct PageScrollAction {
  obs::ScrollDirection direction = obs::ScrollDirection::Down;
  bool operator==(const PageScrollAction&) const = default;
};

struct PreparedPageStep {
  std::string label;
  std::variant<PageScrollAction, obs::PreparedPageAction> action;
  std::optional<ipc::page_assist::WorkConfirmCategoryV1> category;
};

// `target` is a node of the model's snapshot, or none. The label: "Click \"{name}\"", "Expand", "Type into",
// "Choose \"{value}\" in", "Check", "Uncheck", "Scroll to", "Open", "Press Return in", or "Scroll up" / "Scroll
// down" without target; the name is the node's name (else its text), collapsed, its first 60 characters with "…"
// when longer, double quotation marks made apostrophes.
std::expected<PreparedPageStep, std::uint8_t> describe_page_action(const PageActionModel& model,
                                                                   const obs::SemanticNode* target,
                                                                   const PageStep& step,
                                                                   const StepEffectClass& effect_class);

}  // namespace nomvel::page_assist
