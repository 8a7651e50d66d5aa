#pragma once
// The one gate every request to the Work store passes, where it is built and again inside the storage actor, before
// anything is read or written: the request's kind decides which record checks run, in which order. A request also
// says who built it, so that what only the person may do (approve, review, begin an agent, decide or answer a held
// step, steer a run, consent to a context source) cannot arrive from the run loop, the step execution or a tool as if
// the person had done it.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "nomvel/base/out_of_line_variant.hpp"
#include "nomvel/core/work/authoring.hpp"
#include "nomvel/core/work/check.hpp"
#include "nomvel/core/work/context.hpp"
#include "nomvel/core/work/environment.hpp"
#include "nomvel/core/work/evidence_link.hpp"
#include "nomvel/core/work/ids.hpp"
#include "nomvel/core/work/intents.hpp"
#include "nomvel/core/work/limits.hpp"
#include "nomvel/core/work/local.hpp"
#include "nomvel/core/work/memory_facts.hpp"
#include "nomvel/core/work/parts.hpp"
#include "nomvel/core/work/proposals.hpp"
#include "nomvel/core/work/sites.hpp"
#include "nomvel/core/work/record_media.hpp"
#include "nomvel/core/work/revision.hpp"
#include "nomvel/core/work/runtime.hpp"
#include "nomvel/core/work/settlements.hpp"

inline constexpr std::size_t kRecordMediaBytesMax = 65'536;
inline constexpr std::size_t kContextLookupKeyBytes = 128;
inline constexpr std::size_t kObjectiveBytes = 8'192;
inline constexpr std::size_t kStepAnswerBytes = 8'192;
inline constexpr std::size_t kSteerMessageBytes = 8'192;
inline constexpr std::size_t kRuntimeNoteBytes = 512;
inline constexpr std::size_t kEditSourcesMax = 64;
inline constexpr std::size_t kRuntimeOutputsMax = 64;
inline constexpr std::uint16_t kListLimitMax = 32;
inline constexpr std::size_t kMediaReceiptRequestBytes = 524'288;

namespace nomvel::ipc {
// The front-end contract's conversion of the person's own Work calls: the one place that may stamp a request as the
// person's (see `WorkStoreRequest`).
class WorkCallConversion;
}  // namespace nomvel::ipc

namespace nomvel::core::work::store {

// Who built a request. Only the person's own front-end command may carry the person's approvals, answers, messages
// and consents, so the person is never the value a request gets without saying so.
enum class WorkRequestOrigin : std::uint8_t { RunLoop, StepExecution, PersonalTools, Person };
// The origins any code may name when it builds a request: every one but the person.
enum class WorkModelOrigin : std::uint8_t { RunLoop, StepExecution, PersonalTools };

namespace request {
struct StoreRecordMedia {
  WorkRecordMediaRefV1 ref;
  // The PNG bytes of the picture.
  std::vector<std::uint8_t> picture;
  friend bool operator==(const StoreRecordMedia&, const StoreRecordMedia&) = default;
};
// A picture is read through the artifact that shows it: the store serves it only when that artifact of the Work
// holds the reference and the reference names the artifact's own profile, Work and execution.
struct ReadRecordMedia {
  ids::WorkId work;
  ids::WorkArtifactId artifact;
  WorkRecordMediaRefV1 ref;
  friend bool operator==(const ReadRecordMedia&, const ReadRecordMedia&) = default;
};
struct Personal {
  personal::PersonalRequest request;
  friend bool operator==(const Personal&, const Personal&) = default;
};
// The profile's per-site answers. With a host, that host's standing answer becomes `access` first (none clears it);
// without one the list is only read. The answer is the whole list after the change.
struct SiteAccess {
  std::optional<std::string> host;
  std::optional<WorkSiteAccessV1> access = std::nullopt;
  friend bool operator==(const SiteAccess&, const SiteAccess&) = default;
};
// The profile's remembered screenshot origins. With an origin, it is added (`allow`) or removed first; the answer is
// the whole list after the change.
struct ScreenshotSites {
  std::optional<std::string> origin;
  bool allow = false;
  friend bool operator==(const ScreenshotSites&, const ScreenshotSites&) = default;
};
struct ContextLookup {
  std::array<std::string, 2> keys;
  friend bool operator==(const ContextLookup&, const ContextLookup&) = default;
};
struct Environment {
  environment::WorkEnvironmentCall call;
  // Stamped by the shell from its own state; whatever the sender put here is overwritten.
  environment::WorkEnvironmentAdmission admission;
  friend bool operator==(const Environment&, const Environment&) = default;
};
struct Author {
  ids::WorkCommandId command;
  WorkAuthoringIntent intent;
  friend bool operator==(const Author&, const Author&) = default;
};
struct Evidence {
  ids::WorkId work;
  WorkEvidenceLink link;
  friend bool operator==(const Evidence&, const Evidence&) = default;
};
// The agent's turn in the attempt is over: its outcome follows from the steps it recorded.
struct UpdateExecution {
  ids::WorkId work;
  ids::WorkExecutionId execution;
  ids::WorkAttemptId attempt;
  friend bool operator==(const UpdateExecution&, const UpdateExecution&) = default;
};
struct Projection {
  ids::WorkId work;
  friend bool operator==(const Projection&, const Projection&) = default;
};
// Issued by the program itself; run as a command with the intent "acknowledge_interruption".
struct AcknowledgeInterruption {
  ids::WorkCommandId command;
  ids::WorkId work;
  WorkRevision expected;
  ids::WorkExecutionId execution;
  friend bool operator==(const AcknowledgeInterruption&, const AcknowledgeInterruption&) = default;
};
struct Execute {
  ids::WorkCommandId command;
  ids::WorkId work;
  WorkRevision expected;
  runtime::WorkRuntimeIntent intent;
  friend bool operator==(const Execute&, const Execute&) = default;
};
// A run command that carries the context disclosed to the run it starts.
struct Start {
  ids::WorkCommandId command;
  ids::WorkId work;
  WorkRevision expected;
  context::WorkContextDisclosureV1 disclosure;
  runtime::WorkRuntimeIntent intent;
  friend bool operator==(const Start&, const Start&) = default;
};
struct Runtime {
  ids::WorkId work;
  WorkRevision expected;
  WorkRunSettlement settlement;
  friend bool operator==(const Runtime&, const Runtime&) = default;
};
// Deleted only at the expected revision.
struct DeleteWork {
  ids::WorkId work;
  WorkRevision expected;
  friend bool operator==(const DeleteWork&, const DeleteWork&) = default;
};
struct CreateWork {
  ids::WorkId work;
  std::string objective;
  WorkAuthor author = WorkAuthor::User;
  friend bool operator==(const CreateWork&, const CreateWork&) = default;
};
struct ReadWork {
  ids::WorkId work;
  friend bool operator==(const ReadWork&, const ReadWork&) = default;
};
// An edit at the expected revision; `author` is the one the sender vouches for.
struct WorkEvent {
  ids::WorkId work;
  WorkRevision expected;
  work::WorkEvent event;
  WorkAuthor author = WorkAuthor::User;
  friend bool operator==(const WorkEvent&, const WorkEvent&) = default;
};
struct PlanHistory {
  ids::WorkId work;
  friend bool operator==(const PlanHistory&, const PlanHistory&) = default;
};
struct Plan {
  ids::WorkId work;
  WorkRevision plan_revision;
  friend bool operator==(const Plan&, const Plan&) = default;
};
struct List {
  std::optional<ids::WorkId> after;
  std::uint16_t limit = 0;
  friend bool operator==(const List&, const List&) = default;
};
// The media an earlier resource request stored, found through that request's receipt: its request id, the request
// as it was written (whose SHA-256 keys the receipt) and the digest text the media must have.
struct MediaByReceipt {
  std::string request_id;
  std::string request;
  std::string digest;
  friend bool operator==(const MediaByReceipt&, const MediaByReceipt&) = default;
};
}  // namespace request

// Copied, moved, compared and destroyed out of line (store_gate.cpp): every file that builds a request hands one of
// these to its constructor, and destroying that argument is a visit of every kind.
using WorkStoreRequestKind = base::OutOfLineVariant<
    std::variant<request::StoreRecordMedia, request::ReadRecordMedia, request::Personal, request::SiteAccess,
                 request::ScreenshotSites, request::ContextLookup, request::Environment, request::Author,
                 request::Evidence, request::UpdateExecution, request::Projection, request::AcknowledgeInterruption,
                 request::Execute, request::Start, request::Runtime, request::DeleteWork, request::CreateWork,
                 request::ReadWork, request::WorkEvent, request::PlanHistory, request::Plan, request::List,
                 request::MediaByReceipt>>;

// A request and who built it. Any code may build one under a model-side origin; the person's origin is stamped only
// by the front-end conversion (`nomvel::ipc::WorkCallConversion`), which alone reaches the constructor that takes
// it. Neither part can be changed afterwards, so a person's request cannot be refilled with another kind.
class WorkStoreRequest {
 public:
  explicit WorkStoreRequest(WorkStoreRequestKind kind);
  WorkStoreRequest(WorkModelOrigin origin, WorkStoreRequestKind kind);
  // Out of line, so that a file that copies, moves or compares a request does not instantiate the union's copy,
  // move and comparison over all its kinds again.
  WorkStoreRequest(const WorkStoreRequest&);
  WorkStoreRequest(WorkStoreRequest&&) noexcept;
  WorkStoreRequest& operator=(const WorkStoreRequest&);
  WorkStoreRequest& operator=(WorkStoreRequest&&) noexcept;
  ~WorkStoreRequest();

  WorkRequestOrigin origin() const { return origin_; }
  const WorkStoreRequestKind& kind() const { return kind_; }
  // The same request with the environment admission the shell established; any other kind is returned unchanged.
  // Only the admission changes, so the origin stays bound to what its sender built.
  WorkStoreRequest with_environment_admission(environment::WorkEnvironmentAdmission admission) const;

  friend bool operator==(const WorkStoreRequest&, const WorkStoreRequest&);

 private:
  friend class nomvel::ipc::WorkCallConversion;
  struct PersonStamp {};
  WorkStoreRequest(PersonStamp, WorkStoreRequestKind kind);

  WorkRequestOrigin origin_;
  WorkStoreRequestKind kind_;
};

// Whether the request may carry what only the person may decide; `Invalid` when it may not.
WorkCheck request_origin_is_valid(const WorkStoreRequest& request);

// The origin rule, then the checks of the request's kind; the first refusal is the answer. Never changes the
// request and never logs.
WorkCheck validate_work_record(const WorkStoreRequest& request);

}  // namespace nomvel::core::work::store

// Compiled once, in store_gate.cpp: a batch that also holds another union's owner sees the members' definitions
// and would otherwise compile them again.
extern template class nomvel::base::OutOfLineVariant<nomvel::core::work::store::WorkStoreRequestKind::Union>;
