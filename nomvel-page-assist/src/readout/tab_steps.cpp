/*
 * Reads a tab through a numbered request, finds in the fresh reading a node that was read earlier,
 * and carries a step on it through to its outcome. The calls go in order: tab_look builds the
 * request, read_tab_look checks the answer against it, prepare_tab_step describes the action,
 * tab_step_command encodes it, and tab_step_outcome turns the reply into a code. The TabLook must
 * be kept until prepare_tab_step, which uses its identity again. The look counter is the only
 * state shared between calls.
 */
#include "nomvel/page_assist/readout/tab_steps.hpp"

#include <algorithm>
#include <atomic>
#include <initializer_list>
#include <utility>

#include "nomvel/agentic/observation/semantic_approval.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/page_assist/text_rules.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::page_assist {
namespace {

using Role = obs::SemanticRole;

// A look reads what one page view of the person's tab shows, as the agent's first look does.
constexpr obs::RuntimeReadBudget kLookBudget{.nodes = 512,
                                             .text_bytes = 131'072,
                                             .wire_bytes = kTabLookWireBytes,
                                             .visits = 32'768,
                                             .geometry = true,
                                             .link_queries = false};

// Every look takes the next number, so that an action names the runtime's latest look and no other.
std::uint64_t next_look_number() {
  // Numbers start at 1. Relaxed order is enough, since the threads need distinct numbers and no
  // other data is published through the counter.
  static std::atomic<std::uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

// The name comes first, and the text stands in when the name is missing or empty. Matching, effect
// class and step identity all use this text, so a change here shifts all three together.
// Collapsing the white space keeps a mere change of spacing from looking like a rename.
std::string node_text(const obs::SemanticNode& node) {
  const std::optional<std::string>& text = node.name && !node.name->empty() ? node.name : node.text;
  return collapse_text_whitespace(text.value_or(""));
}

using Category = ipc::page_assist::WorkConfirmCategoryV1;

// The words match anywhere in the name, so "pay" also covers "payment". The name must already be
// in lower case, as the words are.
bool names_any(std::string_view name, std::initializer_list<std::string_view> words) {
  return std::ranges::any_of(words,
                             [name](std::string_view word) { return name.find(word) != std::string_view::npos; });
}

}  // namespace

std::optional<ipc::page_assist::WorkConfirmCategoryV1> tab_step_effect_class(obs::PageActionKind kind,
                                                                             const obs::SemanticNode& target,
                                                                             const obs::SemanticSnapshot&) {
  // Enter in a field sends its form.
  if (kind == obs::PageActionKind::Press) return Category::Save;
  // A click on a link, a checkbox or another role has no category, and neither has any action but
  // Press and Click.
  if (kind != obs::PageActionKind::Click || !obs::role_is_any_of(target.role, {Role::Button, Role::MenuItem})) {
    return std::nullopt;
  }
  const std::string name = core::utf8::to_lower_full(node_text(target));
  // The lists are tried in order and the first match decides: "Remove comment" is Destructive, not
  // Communication. A button that matches none of them counts as Save, so no button click goes
  // without a category.
  if (names_any(name, {"buy", "pay", "order", "checkout", "check out", "purchase", "subscribe", "book"})) {
    return Category::Purchase;
  }
  if (names_any(name, {"delete", "remove", "discard", "cancel", "close account", "unsubscribe"})) {
    return Category::Destructive;
  }
  if (names_any(name, {"send", "post", "reply", "comment", "share", "publish", "invite", "message"})) {
    return Category::Communication;
  }
  return Category::Save;
}

std::optional<TabLook> tab_look(std::string_view address) {
  auto origin = url::parse(address);
  if (!origin) return std::nullopt;
  obs::PageContextIdentity identity{.key = {},
                                    .frame_number = obs::kTopFrameNumber,
                                    .second_frame_number = 10,
                                    .origin = std::move(*origin),
                                    .trust = obs::PageTrust::Same};
  identity.key.ids[0][0] = 1;
  identity.key.kind = 1;
  const std::uint64_t number = next_look_number();
  obs::SemanticReadRequest read;
  read.context = identity.key;
  // Taken from the same budget that is encoded below, so that the two limits cannot drift apart.
  read.caps = obs::ReadCaps{.text_bytes = kLookBudget.text_bytes, .nodes = kLookBudget.nodes, .flags = 0};
  // One number serves as invocation, generation and chain start, and is passed to the encoder as
  // well, which ties the request to this one look.
  read.invocation = number;
  read.generation = number;
  read.chain[0] = number;
  auto pending = obs::encode_observation_request(read, identity, number, number, kLookBudget);
  if (!pending) return std::nullopt;
  return TabLook{std::move(identity), std::move(read), std::move(*pending)};
}

// The answer passes three stages, each of which can reject it: it is read against the pending
// request, bound to the context that was asked for, and assembled. The caller gets no value in
// each case and cannot tell which stage failed.
std::optional<obs::SemanticObservation> read_tab_look(const TabLook& look, std::string_view answer) {
  auto frame = obs::read_runtime_reply(look.pending, answer);
  if (!frame) return std::nullopt;
  auto bound = obs::bind_observation_to_context(look.read, std::move(*frame));
  if (!bound) return std::nullopt;
  auto observation = obs::assemble_observation(std::move(*bound));
  if (!observation) return std::nullopt;
  return std::move(*observation);
}

const obs::SemanticNode* node_of_read_node(const obs::SemanticObservation& observation, const obs::SemanticNode& read) {
  for (const obs::SemanticFrame& frame : observation.snapshot.frames) {
    for (const obs::SemanticNode& node : frame.nodes) {
      // The key alone does not settle it. A control that kept its key but changed its role or text
      // is not found, and prepare_tab_step then reports a changed page. The pointer returned leads
      // into the observation.
      if (node.runtime_key == read.runtime_key && node.role == read.role && node_text(node) == node_text(read)) {
        return &node;
      }
    }
  }
  return nullptr;
}

std::expected<TabStep, std::uint8_t> prepare_tab_step(const TabLook& look, const obs::SemanticObservation& observation,
                                                      std::string_view site, const obs::SemanticNode* read,
                                                      const PageStep& step) {
  // A scroll of the whole page has no node of its own to act on here.
  if (!step.target || read == nullptr) return std::unexpected(kTabStepUnsuitable);
  const obs::SemanticNode* node = node_of_read_node(observation, *read);
  // The passage was read from the page as it was: a page that no longer shows it has changed.
  if (node == nullptr) return std::unexpected(kTabStepPageChanged);
  // Borrows the observation, the look's identity and the site, so it must not outlive this call.
  // The identity is passed as a span of one.
  const PageActionModel model{&observation, std::span(&look.identity, 1), site, observation.header.invocation};
  auto prepared = describe_page_action(model, node, step, tab_step_effect_class);
  // Only kStepProtected becomes a refusal; every other error means that the step does not suit the
  // node.
  if (!prepared) return std::unexpected(prepared.error() == kStepProtected ? kTabStepRefused : kTabStepUnsuitable);
  if (!std::holds_alternative<obs::PreparedPageAction>(prepared->action)) return std::unexpected(kTabStepUnsuitable);
  // Renamed between its confirmation and its run, the control is not the one the person confirmed.
  std::string identity = std::to_string(node->runtime_key) + ":" + std::to_string(static_cast<unsigned>(node->role)) +
                         ":" + node_text(*node);
  // For runtime key 17, role number 3 and the text Send the identity is 17:3:Send.
  return TabStep{std::move(identity), std::move(*prepared)};
}

std::expected<obs::PendingAction, std::uint8_t> tab_step_command(const TabStep& step,
                                                                 const obs::SemanticObservation& observation) {
  const auto* action = std::get_if<obs::PreparedPageAction>(&step.prepared.action);
  if (action == nullptr || observation.snapshot.frames.empty()) return std::unexpected(kTabStepUnsuitable);
  // Approval is made against the first frame of the observation given here, which may be newer
  // than the one the step was prepared from. When it fails, the page is reported as changed.
  const auto approval = obs::prepare_approval(*action, observation.snapshot.frames.front());
  if (!approval) return std::unexpected(kTabStepPageChanged);
  auto pending = obs::encode_action_request(obs::action_to_send(*approval, false, false, 0, 0));
  if (!pending) return std::unexpected(kTabStepUnsuitable);
  return std::move(*pending);
}

// No value means that the verdict holds no fault. The codes are tested from the gravest down:
// first faults where the action may have taken effect, then refusals, then a changed page.
std::optional<std::uint8_t> tab_step_outcome(const obs::PendingAction& action, std::string_view answer) {
  const obs::ActionVerdict verdict = obs::action_verdict_from_relay(action, answer);
  const auto* fault = std::get_if<std::uint8_t>(&verdict);
  if (fault == nullptr) return std::nullopt;
  // An action that may have reached the page is never reported as one that could run again.
  if (obs::action_fault_applied(*fault) || *fault >= obs::kVerdictTooLong) return kTabStepNoEffect;
  // Compares through action_fault_code, so the lists below can name faults by word and need not
  // know their numbers.
  const auto is = [fault](std::initializer_list<std::string_view> words) {
    return std::ranges::any_of(words,
                               [fault](std::string_view word) { return obs::action_fault_code(word) == *fault; });
  };
  if (is({"credential_boundary", "target_disabled"})) return kTabStepRefused;
  if (is({"document_loading", "target_changed", "stale_reference", "target_operations_changed",
          "target_descriptor_incomplete", "target_name_changed", "target_state_changed", "target_descriptor_changed",
          "target_occluded", "target_geometry_changed"})) {
    return kTabStepPageChanged;
  }
  // Faults on neither list end here, so a new fault word must be added above if it means a refusal
  // or a changed page.
  return kTabStepUnsuitable;
}

}  // namespace nomvel::page_assist
