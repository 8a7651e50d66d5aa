#pragma once
// The approval of a wide plan, the largest Work command of the benchmarks: many nodes, each with its capability and
// limits, one under the other, grown for as long as the caller's measure of the command still fits.

#include <optional>

#include "nomvel/ipc/work.hpp"

namespace wide_approval {

template <class Fits>
nomvel::ipc::work::WorkCommandV1 widest_approval(Fits fits) {
  namespace core_work = nomvel::core::work;
  nomvel::ipc::work::WorkCommandV1 command;
  command.work = *core_work::ids::WorkId::parse_canonical("01HZX3K7M8N9P0Q1R2S3T4V5W6");
  command.command = *core_work::ids::WorkCommandId::parse_canonical("01HZX3K7M8N9P0Q1R2S3T4V5C0");
  core_work::runtime::WorkExecutionSpec spec;
  spec.request = "Compare the three laptops the person shortlisted and draft a summary";
  nomvel::ipc::work::WorkCommandV1 widest = command;
  std::optional<core_work::ids::WorkPlanNodeId> parent;
  for (;;) {
    auto& node = spec.nodes.emplace_back();
    node.node = core_work::ids::WorkPlanNodeId::generate();
    node.parent = parent;
    parent = node.node;
    node.capability = core_work::runtime::capability::Synthesize{};
    node.limits = {4000, 1'000'000, 30, 900, 2};
    command.intent = core_work::runtime::intent::Approve{spec};
    if (!fits(command)) return widest;
    widest = command;
  }
}

}  // namespace wide_approval
