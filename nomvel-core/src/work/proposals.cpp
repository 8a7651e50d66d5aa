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
    total += *size;
  }
  if (total > kPlanTextBytes) return kCapacity;

  std::bitset<kProposalKeysMax> keys;
  for (const auto& node : nodes) {
    if (node.key >= kProposalKeysMax || keys.test(node.key)) return kInvalid;
    keys.set(node.key);
  }

  // Placeholder identifiers (the key plus one) let the plan draft check judge the graph without minting anything.
  const auto placeholder = [](std::uint8_t key) { return ids::WorkPlanNodeId(Ulid{0, std::uint64_t{key} + 1}); };
  const auto draft = to_draft(proposal, ids::WorkPlanId(Ulid{0, 1}), placeholder, keys);
  if (!draft) return kInvalid;
  return plan_draft_is_valid(*draft);
}

std::expected<WorkPlanDraft, WorkRefusal> plan_from_proposal(const WorkPlanProposal& proposal) {
  if (const WorkCheck c = validate_plan_proposal(proposal); !c) return std::unexpected(c.refusal());
  const auto plan = ids::WorkPlanId::generate();
  std::array<ids::WorkPlanNodeId, kProposalKeysMax> minted{};
  std::bitset<kProposalKeysMax> keys;
  for (const auto& node : proposal.nodes) {
    minted[node.key] = ids::WorkPlanNodeId::generate();
    keys.set(node.key);
  }
  auto draft = to_draft(proposal, plan, [&](std::uint8_t key) { return minted[key]; }, keys);
  if (!draft) return std::unexpected(WorkRefusal::Invalid);
  return std::move(*draft);
}

}  // namespace nomvel::core::work::proposal
