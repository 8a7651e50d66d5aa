/*
 * Turns a proposed plan, whose nodes name one another by small integer keys, into a draft with
 * generated identifiers, and turns user edits into work events. Validation builds the same draft
 * with placeholder identifiers, so checking an edit generates nothing. On the converting path only
 * a replaced draft is validated; the other edits are checked by user_edit_is_valid.
 */
#include "nomvel/core/work/proposals.hpp"

#include <array>
#include <bitset>

namespace nomvel::core::work::proposal {

namespace {

// Turns keys into node identifiers through `id_of`; false when a dependency names a key no node has.
template <class IdOf>
std::optional<WorkPlanDraft> to_draft(const WorkPlanProposal& proposal, ids::WorkPlanId plan, IdOf id_of,
                                      const std::bitset<kProposalKeysMax>& keys) {
  WorkPlanDraft draft;
  draft.id = plan;
  draft.nodes.reserve(proposal.nodes.size());
  for (const auto& node : proposal.nodes) {
    WorkPlanNode out;
    out.id = id_of(node.key);
    out.objective = node.objective;
    out.outputs = node.outputs;
    out.dependencies.reserve(node.dependencies.size());
    for (const std::uint8_t dep : node.dependencies) {
      // The range test must come first, because bitset::test throws on a position outside the set
      // and id_of may index an array with the key.
      if (dep >= kProposalKeysMax || !keys.test(dep)) return std::nullopt;
      out.dependencies.push_back(id_of(dep));
    }
    draft.nodes.push_back(std::move(out));
  }
  return draft;
}

}  // namespace

WorkCheck validate_plan_proposal(const WorkPlanProposal& proposal) {
  const auto& nodes = proposal.nodes;
  if (nodes.empty() || nodes.size() > kPlanNodesMax) return kInvalid;

  std::size_t total = 0;
  for (const auto& node : nodes) {
    if (node.dependencies.size() > kPlanNodeDependenciesMax) return kInvalid;
    const auto size = node_outputs_size(node.objective, node.outputs);
    if (!size) return WorkCheck::refused(size.error());
    // The sizes are summed over all nodes and compared once after the loop, so a total exactly
    // equal to kPlanTextBytes is still accepted.
    total += *size;
  }
  if (total > kPlanTextBytes) return kCapacity;

  std::bitset<kProposalKeysMax> keys;
  for (const auto& node : nodes) {
    // A repeated key is refused because both nodes would receive the same identifier and a
    // dependency on it would be ambiguous.
    if (node.key >= kProposalKeysMax || keys.test(node.key)) return kInvalid;
    keys.set(node.key);
  }

  // Placeholder identifiers (the key plus one) let the plan draft check judge the graph without minting anything.
  const auto placeholder = [](std::uint8_t key) { return ids::WorkPlanNodeId(Ulid{0, std::uint64_t{key} + 1}); };
  // Equal keys give equal placeholders, so the edges keep their shape: a node with key 3 that
  // depends on key 0 becomes node 4 depending on node 1.
  const auto draft = to_draft(proposal, ids::WorkPlanId(Ulid{0, 1}), placeholder, keys);
  if (!draft) return kInvalid;
  return plan_draft_is_valid(*draft);
}

std::expected<WorkPlanDraft, WorkRefusal> plan_from_proposal(const WorkPlanProposal& proposal) {
  // This has to run before the loop below, which indexes minted by node.key with no bounds check
  // of its own.
  if (const WorkCheck c = validate_plan_proposal(proposal); !c) return std::unexpected(c.refusal());
  const auto plan = ids::WorkPlanId::generate();
  std::array<ids::WorkPlanNodeId, kProposalKeysMax> minted{};
  std::bitset<kProposalKeysMax> keys;
  for (const auto& node : proposal.nodes) {
    minted[node.key] = ids::WorkPlanNodeId::generate();
    keys.set(node.key);
  }
  // Every identifier is generated before the draft is built, so a node may depend on one that
  // comes later in the list.
  auto draft = to_draft(proposal, plan, [&](std::uint8_t key) { return minted[key]; }, keys);
  // Validation has already ruled out unknown dependencies, the one reason to_draft fails; the test
  // keeps the dereference below defined.
  if (!draft) return std::unexpected(WorkRefusal::Invalid);
  return std::move(*draft);
}

}  // namespace nomvel::core::work::proposal

namespace nomvel::core::work {

namespace {

// With mint false an opened question gets a default identifier, so that event serves for checking
// and not for storing.
std::expected<WorkEvent, WorkRefusal> to_event(const WorkUserEdit& edit, bool mint) {
  return std::visit(
      [&](const auto& e) -> std::expected<WorkEvent, WorkRefusal> {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, user_edit::SetObjective>) {
          return work_event::EditObjective{e.objective};
        } else if constexpr (std::is_same_v<E, user_edit::OpenQuestion>) {
          const auto id = mint ? ids::WorkQuestionId::generate() : ids::WorkQuestionId{};
          return work_event::OpenQuestion{id, e.prompt, e.options};
        } else if constexpr (std::is_same_v<E, user_edit::AnswerQuestion>) {
          return work_event::AnswerQuestion{e.id, e.answer};
        } else if constexpr (std::is_same_v<E, user_edit::DismissQuestion>) {
          return work_event::DismissQuestion{e.id};
        } else if constexpr (std::is_same_v<E, user_edit::ReplaceDraft>) {
          // This generates identifiers whatever mint says, which is why user_edit_is_valid handles
          // ReplaceDraft before it calls to_event.
          auto draft = proposal::plan_from_proposal(e.proposal);
          if (!draft) return std::unexpected(draft.error());
          return work_event::ReplaceDraft{std::move(*draft)};
        } else if constexpr (std::is_same_v<E, user_edit::Archive>) {
          return work_event::Archive{};
        } else if constexpr (std::is_same_v<E, user_edit::Restore>) {
          return work_event::Restore{};
        } else {
          // Every alternative not named above ends here, so a new kind of edit needs its own
          // branch before this one.
          return work_event::CompactHistory{};
        }
      },
      edit);
}

}  // namespace

std::expected<WorkEvent, WorkRefusal> user_edit_to_event(const WorkUserEdit& edit) { return to_event(edit, true); }

WorkCheck user_edit_is_valid(const WorkUserEdit& edit) {
  if (const auto* replace = std::get_if<user_edit::ReplaceDraft>(&edit)) {
    return proposal::validate_plan_proposal(replace->proposal);
  }
  const auto event = to_event(edit, false);
  if (!event) return WorkCheck::refused(event.error());
  return check_work_event(*event);
}

// A creation is held to the text limit on its objective, an edit goes through the full edit check,
// and other intents are accepted as they are.
WorkCheck author_request_is_valid(const WorkAuthoringIntent& intent) {
  if (const auto* create = std::get_if<authoring_intent::Create>(&intent)) {
    return check_text_limit(create->objective, kCreateObjectiveBytes);
  }
  if (const auto* edit = std::get_if<authoring_intent::Edit>(&intent)) return user_edit_is_valid(edit->edit);
  return kAccepted;
}

}  // namespace nomvel::core::work
