#pragma once
// The one entry through which the storage actor serves a profile's Work requests. The person's authoring commands
// (create, edit, delete) are applied at most once per command id: the first application stores an immutable receipt
// beside the SHA-256 of the command's text, and a repeat of the same command is answered from that receipt without
// looking at the Work again, so a reply lost on its way back can be asked for again without a second effect. Every
// other kind is handed, with the same connection, to the operation that owns it. Runs on the storage actor's thread
// inside the transaction the actor opened for the request; a refusal leaves the actor to roll everything back.

#include <cstdint>
#include <variant>
#include <vector>

#include "nomvel/core/work/authoring.hpp"
#include "nomvel/core/work/authoring_intents.hpp"
#include "nomvel/core/work/ids.hpp"
#include "nomvel/core/work/projection.hpp"
#include "nomvel/core/work/revision.hpp"
#include "nomvel/core/work/store_gate.hpp"
#include "nomvel/store/connection.hpp"
#include "nomvel/store/hub/work_document.hpp"
#include "nomvel/store/hub/work_environments.hpp"
#include "nomvel/store/hub/work_run_commands.hpp"
#include "nomvel/store/hub/work_settlements.hpp"
#include "nomvel/store/work_refusal.hpp"

namespace nomvel::store {

// The receipts kept for replays. Reaching the bound drops the oldest receipts rather than refusing every later
// command of the profile for good; a command replayed after this many newer ones is applied again.
inline constexpr std::uint64_t kWorkAuthoringReceiptsMax = 4096;
// The text of an authoring command, beyond which it is refused as too large.
inline constexpr std::size_t kWorkAuthoringIntentBytes = 262'144;

// The outcome of one authoring command: its receipt, and whether it was applied now (false for a replay).
struct WorkAuthoringOutcome {
  core::work::authoring::WorkAuthoringReceipt receipt;
  bool applied = false;
  friend bool operator==(const WorkAuthoringOutcome&, const WorkAuthoringOutcome&) = default;
};

// A Work that was deleted; the actor then removes its record media.
struct WorkDeletionNotice {
  core::work::ids::WorkId work;
  friend bool operator==(const WorkDeletionNotice&, const WorkDeletionNotice&) = default;
};

// The answer of a Work request, one alternative per operation.
struct WorkStoreReply {
  std::variant<WorkAuthoringOutcome, WorkEnvironmentOutcome, WorkSettlementReply, WorkRunCommandReply,
               core::work::runtime::WorkRuntimeProjection, WorkDeletionNotice, core::work::WorkSnapshot,
               std::vector<core::work::WorkRevision>, core::work::WorkPlanRevision, WorkListPage>
      value;
  // Special members in the .cpp: the alternatives hold whole snapshots, projections and environments.
  WorkStoreReply();
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, WorkStoreReply>)
  WorkStoreReply(T&& alternative) : value(std::forward<T>(alternative)) {}
  WorkStoreReply(const WorkStoreReply&);
  WorkStoreReply(WorkStoreReply&&) noexcept;
  WorkStoreReply& operator=(const WorkStoreReply&);
  WorkStoreReply& operator=(WorkStoreReply&&) noexcept;
  ~WorkStoreReply();
};

// Serves one request. The authoring command is served here; the reads and edits of Works, the run commands, the
// settlements and the environment calls go to their operations with the same connection and caller; the kinds the
// actor serves elsewhere (record media, personal requests, access settings, context lookups, evidence) are Invalid
// here. An authoring command refuses: Capacity for a text over 262,144 bytes; Conflict for a command id reused with
// another command; Invalid for a stored receipt that names another command or Work, or an inner answer that is
// neither a Work nor a deletion; and the inner request's own refusal unchanged.
WorkStoreResult<WorkStoreReply> apply_work_authoring_command(Connection& connection, const WorkRunCaller& caller,
                                                             const core::work::store::WorkStoreRequest& request);

}  // namespace nomvel::store
