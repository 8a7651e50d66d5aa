#include "nomvel/page_assist/readout/page_action.hpp"

#include <algorithm>
#include <initializer_list>
#include <vector>

#include "nomvel/agentic/observation/semantic_action_wire.hpp"
#include "nomvel/core/registrable_domain.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/page_assist/text_rules.hpp"

namespace nomvel::page_assist {
namespace {

namespace utf8 = core::utf8;
using Role = obs::SemanticRole;
using Category = ipc::page_assist::WorkConfirmCategoryV1;
using V = PageStepVerb;

// The state index a check step's wait and verification name: the checked state.
constexpr std::uint8_t kCheckedStateIndex = 0;
constexpr std::uint32_t kStepSettleMillis = 1'000;

bool role_in(Role role, std::initializer_list<Role> roles) { return obs::role_is_any_of(role, roles); }

bool clickable(Role role) {
  return role_in(role, {Role::Link, Role::Button, Role::Checkbox, Role::Radio, Role::Combobox, Role::Option, Role::Tab,
                        Role::MenuItem});
}

struct NodePlace {
  const obs::SemanticFrame* frame = nullptr;
  std::size_t position = 0;
};

// Where the node stands in the model; none for a node of another model.
std::optional<NodePlace> place_of(const obs::SemanticSnapshot& snapshot, const obs::SemanticNode* node) {
  for (const obs::SemanticFrame& frame : snapshot.frames) {
    for (std::size_t i = 0; i < frame.nodes.size(); ++i) {
      if (&frame.nodes[i] == node) return NodePlace{&frame, i};
    }
  }
  return std::nullopt;
}

bool has_nodes(const obs::SemanticSnapshot& snapshot) {
  return std::any_of(snapshot.frames.begin(), snapshot.frames.end(),
                     [](const obs::SemanticFrame& frame) { return !frame.nodes.empty(); });
}

std::string apostrophes(std::string text) {
  std::replace(text.begin(), text.end(), '"', '\'');
  return text;
}

// The first `limit` characters of the collapsed text, with "…" when there were more.
std::string label_text(std::string_view text, std::size_t limit, bool ellipsis) {
  const std::string collapsed = collapse_text_whitespace(text);
  std::string cut(utf8::first_chars(collapsed, limit));
  if (ellipsis && cut.size() < collapsed.size()) cut += kEllipsis;
  return apostrophes(std::move(cut));
}

std::string target_name(const obs::SemanticNode& node) {
  const std::optional<std::string>& name = node.name && !node.name->empty() ? node.name : node.text;
  return label_text(name.value_or(""), kStepTargetNameChars, true);
}

std::string folded(std::string_view text) { return utf8::to_lower_full(utf8::trim_white_space(text)); }

// The first option among the node's descendants named as the value, both trimmed and lower-cased.
const obs::SemanticNode* option_named(const NodePlace& place, std::string_view value) {
  const std::string wanted = folded(value);
  const auto& nodes = place.frame->nodes;
  const std::uint8_t depth = nodes[place.position].depth;
  for (std::size_t i = place.position + 1; i < nodes.size() && nodes[i].depth > depth; ++i) {
    if (nodes[i].role == Role::Option && nodes[i].name && folded(*nodes[i].name) == wanted) return &nodes[i];
  }
  return nullptr;
}

std::optional<std::string> site_of(std::string_view address) {
  if (auto site = core::registrable_domain_of_url(address)) return site;
  return std::nullopt;
}

obs::ActionEffect action_effect(std::optional<Category> category, V verb) {
  if (!category) {
    return verb == V::Fill || verb == V::Select || verb == V::Check || verb == V::Uncheck
               ? obs::ActionEffect::LocalWrite
               : obs::ActionEffect::Read;
  }
  switch (*category) {
    case Category::Communication:
      return obs::ActionEffect::Communication;
    case Category::Purchase:
      return obs::ActionEffect::Purchase;
    case Category::Destructive:
      return obs::ActionEffect::Destructive;
    default:
      return obs::ActionEffect::ExternalWrite;
  }
}

struct Plan {
  std::string label;
  obs::PageActionPayload payload;
  obs::ActionVerification verification;
  obs::WaitCondition wait = obs::WaitCondition::of(obs::WaitKind::Immediate);
};

// The label and the action of the verb on the node, or why the verb cannot use it.
std::expected<Plan, std::uint8_t> plan_step(const PageActionModel& model, const NodePlace& place,
                                            const PageStep& step) {
  const obs::SemanticNode& node = place.frame->nodes[place.position];
  const std::string name = "\"" + target_name(node) + "\"";
  const std::uint16_t ref = node.ref;
  const auto page_changed = obs::ActionVerification::of(obs::VerificationKind::PageChanged);
  switch (step.verb) {
    case V::Click:
    case V::Expand:
      if (!clickable(node.role)) break;
      return Plan{(step.verb == V::Click ? "Click " : "Expand ") + name, obs::ClickPayload{ref}, page_changed};
    case V::Fill: {
      if (!role_in(node.role, {Role::Textbox, Role::Searchbox, Role::Combobox, Role::Spinbutton}) || !step.value) {
        break;
      }
      auto safe = obs::is_model_safe_text(*step.value);
      if (!safe) break;
      return Plan{"Type into " + name, obs::FillPayload{std::move(*safe), ref},
                  obs::ActionVerification::of(obs::VerificationKind::TargetValueMatchesInput)};
    }
    case V::Select: {
      if (!role_in(node.role, {Role::Combobox, Role::Listbox}) || !step.value) break;
      const obs::SemanticNode* option = option_named(place, *step.value);
      if (!option) break;
      return Plan{"Choose \"" + label_text(*step.value, kStepTargetNameChars, false) + "\" in " + name,
                  obs::SelectPayload{ref, option->ref},
                  obs::ActionVerification::of(obs::VerificationKind::TargetSelectionMatchesOption)};
    }
    case V::Check:
    case V::Uncheck: {
      if (!role_in(node.role, {Role::Checkbox, Role::Radio})) break;
      const bool on = step.verb == V::Check;
      return Plan{(on ? "Check " : "Uncheck ") + name, obs::ClickPayload{ref},
                  obs::ActionVerification::target_state(kCheckedStateIndex, on),
                  obs::WaitCondition::target_state(kCheckedStateIndex, on)};
    }
    case V::Scroll:
      return Plan{"Scroll to " + name, obs::ScrollPayload{ref, obs::ScrollDirection::Down, obs::ScrollAmount::IntoView},
                  obs::ActionVerification::of(obs::VerificationKind::ScrollPositionChanged)};
    case V::Open: {
      if (node.role != Role::Link) break;
      if (!node.destination) return std::unexpected(kStepNotAControl);
      const std::optional<std::string> site = site_of(node.destination->href());
      if (!site || *site != model.site) return std::unexpected(kStepProtected);
      return Plan{"Open " + name, obs::ClickPayload{ref}, page_changed};
    }
    case V::Submit:
      if (!role_in(node.role, {Role::Textbox, Role::Searchbox, Role::Combobox})) break;
      return Plan{"Press Return in " + name, obs::PressPayload{ref, obs::PressKey::Enter}, page_changed};
  }
  return std::unexpected(kStepNotAControl);
}

}  // namespace

std::expected<PreparedPageStep, std::uint8_t> describe_page_action(const PageActionModel& model,
                                                                   const obs::SemanticNode* target,
                                                                   const PageStep& step,
                                                                   const StepEffectClass& effect_class) {
  if (!model.observation || !has_nodes(model.observation->snapshot)) return std::unexpected(kStepNotAControl);
  const obs::SemanticSnapshot& snapshot = model.observation->snapshot;
  if (!target && step.verb == V::Scroll) {
    const bool up = step.direction == PageStepDirection::Up;
    return PreparedPageStep{up ? "Scroll up" : "Scroll down",
                            PageScrollAction{up ? obs::ScrollDirection::Up : obs::ScrollDirection::Down}, std::nullopt};
  }
  if (!target) return std::unexpected(kStepNotAControl);
  const std::optional<NodePlace> place = place_of(snapshot, target);
  if (!place) return std::unexpected(kStepNotAControl);
  // Whatever the verb, a secret or protected field is the person's alone.
  if (target->role == Role::Password || target->sensitivity != obs::Sensitivity::Public) {
    return std::unexpected(kStepProtected);
  }
  auto plan = plan_step(model, *place, step);
  if (!plan) return std::unexpected(plan.error());

  const obs::PageActionKind kind = obs::page_action_kind(plan->payload);
  std::optional<Category> category = effect_class ? effect_class(kind, *target, snapshot) : std::nullopt;
  auto proposal = obs::assemble_page_action(std::move(plan->payload), action_effect(category, step.verb), plan->wait,
                                            plan->verification, kStepSettleMillis);
  if (!proposal) return std::unexpected(kStepNotAControl);
  std::vector<obs::ProposedPageAction> proposals;
  proposals.push_back(std::move(*proposal));
  auto batch =
      obs::prepare_semantic_action(model.action_number, *model.observation, model.identities, std::move(proposals));
  if (!batch || batch->actions.size() != 1) return std::unexpected(kStepNotAControl);
  return PreparedPageStep{std::move(plan->label), std::move(batch->actions.front()), category};
}

}  // namespace nomvel::page_assist
