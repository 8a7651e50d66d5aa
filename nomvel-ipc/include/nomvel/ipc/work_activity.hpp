#pragma once
// The Work records beside the calls (module "nomvel_ipc::work"): the activity poll with its transient signals and
// page frames, and the preview of the context manifest that the composer shows before a request is sent. Signals and
// frames belong to one runtime session and one durable revision and never alter durable state.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "nomvel/core/work/context.hpp"
#include "nomvel/core/work/ids.hpp"
#include "nomvel/core/work/revision.hpp"
#include "nomvel/ipc/work.hpp"
#include "nomvel/json/json.hpp"

namespace nomvel::ipc::work {

// ---- Activity ---------------------------------------------------------------------------------------------------

enum class WorkActivityV1 : std::uint8_t {
  Planning,
  Delegating,
  Searching,
  Reading,
  Interacting,
  Verifying,
  Recovering,
  // The hosted page waits while its window is hidden or minimized.
  Paused,
  Comparing,
  ProducingArtifact,
  WaitingForApproval,
  WaitingForHuman,
  Cancelling,
  Finishing,
};

// What one attempt of one plan node is doing now. The front-end shows it only while its owner, Work and basis
// revision match what it shows; a stale or reordered signal changes nothing durable.
struct WorkSignalV1 {
  std::uint16_t version = kWorkContractVersion;
  work_ids::WorkRuntimeSessionId owner;
  std::string profile;
  work_ids::WorkId work;
  core_work::WorkRevision basis_revision;
  work_ids::WorkExecutionId execution;
  work_ids::WorkPlanNodeId node;
  work_ids::WorkAttemptId attempt;
  WorkActivityV1 activity = WorkActivityV1::Planning;
  friend bool operator==(const WorkSignalV1&, const WorkSignalV1&) = default;
};

// The newest frame of a page; the image itself travels apart, by its generation.
struct WorkPageFrameV1 {
  std::uint32_t generation = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const WorkPageFrameV1&, const WorkPageFrameV1&) = default;
};

// A page that one browser step opened. Frames are transient and shown to the person only.
struct WorkPageV1 {
  work_ids::WorkExecutionId execution;
  work_ids::WorkAttemptId attempt;
  work_ids::WorkStepId step;
  std::string url;
  bool live = false;
  std::optional<WorkPageFrameV1> frame;
  // None when the lead reads the page itself.
  std::optional<work_ids::WorkPartId> part;
  // The public title once the page was read; never the title of a signed-in page.
  std::optional<std::string> title;
  friend bool operator==(const WorkPageV1&, const WorkPageV1&) = default;
};

struct WorkActivityResponseV1 {
  std::uint16_t version = kWorkContractVersion;
  std::string profile;
  work_ids::WorkId work;
  std::vector<WorkSignalV1> signals;
  std::vector<WorkPageV1> pages;
  // None when the poll succeeded.
  std::optional<WorkFailureV1> error;
  friend bool operator==(const WorkActivityResponseV1&, const WorkActivityResponseV1&) = default;
};

NOMVEL_JSON_TYPE(WorkActivityV1);
NOMVEL_JSON_TYPE(WorkSignalV1);
NOMVEL_JSON_TYPE(WorkPageFrameV1);
NOMVEL_JSON_TYPE(WorkPageV1);
NOMVEL_JSON_TYPE(WorkActivityResponseV1);

// ---- Context preview --------------------------------------------------------------------------------------------

// Computed by the same admission that later binds the context to the operation; bodies never cross here.
namespace context_preview {
struct Admitted {
  core_work::context::WorkContextDisclosureV1 disclosure;
  friend bool operator==(const Admitted&, const Admitted&) = default;
};
struct Refused {
  WorkFailureV1 error = WorkFailureV1::Invalid;
  friend bool operator==(const Refused&, const Refused&) = default;
};
using WorkContextPreviewV1 = std::variant<Admitted, Refused>;
NOMVEL_JSON_TYPE(WorkContextPreviewV1);
}  // namespace context_preview
using context_preview::WorkContextPreviewV1;

}  // namespace nomvel::ipc::work
