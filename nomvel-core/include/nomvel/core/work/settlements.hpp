#pragma once
// What the run loop reports about a running execution, one record per kind: attempts starting and settling, steps
// recorded and settled, commands and their output, lead-run parts and inputs, a raised budget, a cancellation taking
// effect. The request check looks at their texts and bounds; the store checks them again against the stored run.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "nomvel/base/out_of_line_variant.hpp"
#include "nomvel/core/work/artifact.hpp"
#include "nomvel/core/work/ids.hpp"
#include "nomvel/core/work/limits.hpp"
#include "nomvel/core/work/parts.hpp"
#include "nomvel/core/work/runtime.hpp"

namespace nomvel::core::work {

namespace settlement {
namespace rt = ::nomvel::core::work::runtime;

struct ReadDisclosure {
  ids::WorkExecutionId execution;
  ids::WorkAttemptId attempt;
  ids::WorkStepId step;
  // Whether the read showed the model a picture of the page, and under which consent.
  bool disclosed = false;
  rt::WorkPageImageDisclosureV1 disclosure = rt::WorkPageImageDisclosureV1::PublicIsolated;
  friend bool operator==(const ReadDisclosure&, const ReadDisclosure&) = default;
};
struct ReadTitle {
  ids::WorkExecutionId execution;
  ids::WorkAttemptId attempt;
  ids::WorkStepId step;
  std::string title;
  friend bool operator==(const ReadTitle&, const ReadTitle&) = default;
};
struct AttemptSettled {
  ids::WorkExecutionId execution;
  ids::WorkAttemptId attempt;
  rt::WorkAttemptStatus status = rt::WorkAttemptStatus::Succeeded;
  std::optional<rt::WorkUsage> usage;
  std::vector<artifact::WorkArtifactV1> artifacts;
  std::optional<rt::WorkInterventionV1> intervention;
  friend bool operator==(const AttemptSettled&, const AttemptSettled&) = default;
};
struct SearchAttemptSettled {
  AttemptSettled settled;
  rt::WorkProviderSearchRecordV1 search;
  friend bool operator==(const SearchAttemptSettled&, const SearchAttemptSettled&) = default;
};
struct AttemptStarted {
  ids::WorkExecutionId execution;
  ids::WorkAttemptId attempt;
  ids::WorkPlanNodeId node;
  friend bool operator==(const AttemptStarted&, const AttemptStarted&) = default;
};
struct DelegatedAttemptStarted {
  ids::WorkExecutionId execution;
  ids::WorkAttemptId attempt;
  ids::WorkPlanNodeId node;
  ids::WorkAttemptId parent;
  friend bool operator==(const DelegatedAttemptStarted&, const DelegatedAttemptStarted&) = default;
};
struct CancelSettled {
  ids::WorkExecutionId execution;
  friend bool operator==(const CancelSettled&, const CancelSettled&) = default;
};
// The artifacts a step delivers may revise earlier ones (`revises`); the revisions are read from them.
struct StepRecorded {
  ids::WorkExecutionId execution;
  ids::WorkAttemptId attempt;
  rt::WorkStepFact step;
  std::vector<artifact::WorkArtifactV1> artifacts;
  std::optional<rt::WorkProviderSearchRecordV1> search;
  std::optional<rt::WorkFileRecordV1> file;
  // What the page a read step read showed; a step carries at most one of its three records.
  std::optional<rt::WorkPageRecordV1> page;
  friend bool operator==(const StepRecorded&, const StepRecorded&) = default;
};
struct CommandOutput {
  ids::WorkExecutionId execution;
  ids::WorkAttemptId attempt;
  ids::WorkStepId step;
  std::string text;
  std::uint32_t bytes = 0;
  friend bool operator==(const CommandOutput&, const CommandOutput&) = default;
};
struct CommandSettled {
  ids::WorkExecutionId execution;
  ids::WorkAttemptId attempt;
  ids::WorkStepId step;
  rt::WorkStepStatus status = rt::WorkStepStatus::Succeeded;
  rt::WorkCommandRecordV1 record;
  friend bool operator==(const CommandSettled&, const CommandSettled&) = default;
};
struct StepSettled {
  ids::WorkExecutionId execution;
  ids::WorkAttemptId attempt;
  ids::WorkStepId step;
  rt::WorkStepStatus status = rt::WorkStepStatus::Succeeded;
  std::optional<rt::WorkUsage> usage;
  std::vector<artifact::WorkArtifactV1> artifacts;
  std::optional<ids::WorkArtifactId> evidence;
  std::optional<rt::WorkProviderSearchRecordV1> search;
  std::optional<rt::WorkFileRecordV1> file;
  std::optional<std::string> note;
  std::optional<rt::WorkStepMeasurementsV1> measurements;
  // What the page a read step read showed, when the step cites it as its evidence; at most one of the three records.
  std::optional<rt::WorkPageRecordV1> page;
  friend bool operator==(const StepSettled&, const StepSettled&) = default;
};
struct LimitsRaised {
  ids::WorkExecutionId execution;
  ids::WorkAttemptId attempt;
  rt::WorkExecutionLimits limits;
  friend bool operator==(const LimitsRaised&, const LimitsRaised&) = default;
};
struct PartRecorded {
  ids::WorkExecutionId execution;
  ids::WorkAttemptId attempt;
  parts::WorkPartFactV1 part;
  friend bool operator==(const PartRecorded&, const PartRecorded&) = default;
};
struct InputRecorded {
  ids::WorkExecutionId execution;
  ids::WorkAttemptId attempt;
  parts::WorkInputFactV1 input;
  friend bool operator==(const InputRecorded&, const InputRecorded&) = default;
};
}  // namespace settlement

// The run loop's settlements, in their order of kinds; never stored or sent over IPC. Copied, moved, compared and
// destroyed out of line (store_gate.cpp).
using WorkRunSettlement = base::OutOfLineVariant<
    std::variant<settlement::ReadDisclosure, settlement::ReadTitle, settlement::SearchAttemptSettled,
                 settlement::AttemptStarted, settlement::DelegatedAttemptStarted, settlement::AttemptSettled,
                 settlement::CancelSettled, settlement::StepRecorded, settlement::CommandOutput,
                 settlement::CommandSettled, settlement::StepSettled, settlement::LimitsRaised,
                 settlement::PartRecorded, settlement::InputRecorded>>;

// The execution a fact reports about.
ids::WorkExecutionId execution_of(const WorkRunSettlement& settlement);

}  // namespace nomvel::core::work

// Compiled once, in store_gate.cpp: a batch that also holds another union's owner sees the members' definitions
// and would otherwise compile them again.
extern template class nomvel::base::OutOfLineVariant<nomvel::core::work::WorkRunSettlement::Union>;
