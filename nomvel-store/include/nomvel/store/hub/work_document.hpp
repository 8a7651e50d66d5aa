#pragma once
// The Work document store inside one profile's database: the works row with its questions, plans and plan nodes
// read back into records with every bound checked again (a damaged or tampered database yields a refusal, never an
// oversized or inconsistent record), plan revisions written, a Work's revision advanced by compare-and-swap, and its
// journal of one event per revision. Every operation runs on the storage actor's thread, on the profile's
// connection, inside the transaction the actor opened for the request; none commits or rolls back.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/core/ids.hpp"
#include "nomvel/core/work/authoring.hpp"
#include "nomvel/core/work/authoring_intents.hpp"
#include "nomvel/core/work/ids.hpp"
#include "nomvel/core/work/port.hpp"
#include "nomvel/core/work/projection.hpp"
#include "nomvel/platform/clock.hpp"
#include "nomvel/store/connection.hpp"
#include "nomvel/store/hub/work_runtime.hpp"
#include "nomvel/store/work_refusal.hpp"

namespace nomvel::store {

// The kinds of the Work journal, stored as their texts.
enum class WorkEventKind : std::uint8_t {
  RuntimeChanged,
  Archived,
  Restored,
  HistoryCompacted,
  QuestionDismissed,
  Created,
  ObjectiveEdited,
  QuestionOpened,
  QuestionAnswered,
  DraftReplaced,
};
// "runtime_changed", "archived", ...
std::string_view work_event_kind_text(WorkEventKind kind);
// The journal kind of an applied authoring change.
WorkEventKind work_event_kind(core::work::WorkChangeKind change);

inline constexpr std::size_t kWorkEventsMax = 2048;
inline constexpr std::size_t kWorkListPageMax = 32;

// ---- Clock ----

// Unix milliseconds of a reading of the precise wall clock in 100-nanosecond ticks since 1601; StorageFailure for
// a reading not after the start of 1970.
WorkStoreResult<std::int64_t> unix_ms_from_file_time(std::int64_t ticks);
// The same for the clock's wall time now.
WorkStoreResult<std::int64_t> current_unix_ms(platform::Clock& clock);

// ---- Stored bodies ----

// The JSON texts of stored bodies; Capacity above 131,072 bytes.
WorkStoreResult<std::string> encode_work_question_body(const core::work::WorkQuestion& question);
WorkStoreResult<std::string> encode_authoring_receipt_body(const core::work::authoring::WorkAuthoringReceipt& receipt);
WorkStoreResult<std::string> encode_command_receipt_body(const core::work::runtime::WorkCommandReceipt& receipt);
// A stored receipt; Invalid above 131,072 bytes, when the bounded JSON scan rejects it or it does not decode.
WorkStoreResult<core::work::authoring::WorkAuthoringReceipt> decode_authoring_receipt_body(std::string_view text);
WorkStoreResult<core::work::runtime::WorkCommandReceipt> decode_command_receipt_body(std::string_view text);

// ---- Loading ----

// One Work with its questions and current plan. NotFound without a works row (or without the row of its current
// plan); Invalid for any broken bound or invariant, the journal included: it must hold exactly one event for each
// revision from the Work's event floor to its revision, at most 2,048.
WorkStoreResult<core::work::WorkSnapshot> load_work_document(Connection& connection, core::ids::ProfileId profile,
                                                             core::work::ids::WorkId work);
// One plan revision with its nodes; NotFound when the Work has no such revision.
WorkStoreResult<core::work::WorkPlanRevision> load_work_plan_revision(Connection& connection,
                                                                      core::work::ids::WorkId work,
                                                                      core::work::WorkRevision revision);
// The Work with its executions, each checked against the plan revision it was approved for; the live executions of
// another session are listed as interrupted.
WorkStoreResult<core::work::runtime::WorkRuntimeProjection> load_work_snapshot(
    Connection& connection, core::ids::ProfileId profile, core::work::ids::WorkId work,
    core::work::ids::WorkRuntimeSessionId current_session);
// Accepted when none of the Work's executions is live; Conflict while one is.
WorkStoreResult<void> check_work_executions_settled(Connection& connection, core::work::ids::WorkId work,
                                                    core::work::WorkRevision revision);

struct WorkExecutionStep {
  WorkExecutionRecord execution;
  core::work::runtime::WorkStepFact step;
};
// The execution and a copy of its step; NotFound when either does not exist.
WorkStoreResult<WorkExecutionStep> load_work_execution_step(Connection& connection, core::ids::ProfileId profile,
                                                            core::work::ids::WorkId work,
                                                            core::work::ids::WorkExecutionId execution,
                                                            core::work::ids::WorkStepId step);
WorkStoreResult<core::work::runtime::WorkStepFact> find_work_execution_step(
    Connection& connection, core::ids::ProfileId profile, core::work::ids::WorkId work,
    core::work::ids::WorkExecutionId execution, core::work::ids::WorkStepId step);

struct WorkListPage {
  // A Work's own facts without plan, questions and attribution.
  std::vector<core::work::port::WorkSummary> works;
  // The id to continue after; none on the last page.
  std::optional<core::work::ids::WorkId> next;
  friend bool operator==(const WorkListPage&, const WorkListPage&) = default;
};
// Up to `limit` Works in id order (creation order) after the cursor; one broken row refuses the whole page.
WorkStoreResult<WorkListPage> list_works_page(Connection& connection,
                                              std::optional<core::work::ids::WorkId> cursor, std::uint32_t limit);

// ---- Writing ----

// The plan row and its nodes; Capacity for a node body over 131,072 bytes or a capacity trigger.
WorkStoreResult<void> insert_work_plan_revision(Connection& connection, core::work::ids::WorkId work,
                                                const core::work::WorkPlanRevision& plan);
// Moves the Work from `revision` to the next and journals "runtime_changed"; Conflict when the Work is no longer
// at `revision` (nothing is journalled), Capacity when the revision cannot grow. The row's update time never goes
// backwards, whatever the clock says.
WorkStoreResult<core::work::WorkRevision> bump_work_revision(Connection& connection, core::work::ids::WorkId work,
                                                             core::work::WorkRevision revision,
                                                             core::work::WorkAuthor author, platform::Clock& clock);
// The journal entry of `revision`, stamped with the works row's update time (so the row is updated first).
WorkStoreResult<void> record_work_event(Connection& connection, core::work::ids::WorkId work,
                                        core::work::WorkRevision revision, WorkEventKind kind,
                                        core::work::WorkAuthor author);

// ---- Creating, editing, deleting and reading Works ----

inline constexpr std::uint64_t kWorksMax = 512;
inline constexpr std::uint64_t kWorkPlansMax = 32;

// A new draft Work at revision 1, journalled "created"; Conflict when the id exists, Capacity at 512 Works (or 256
// active ones), Invalid for an objective that fails its text check.
WorkStoreResult<core::work::WorkSnapshot> create_work(Connection& connection, core::ids::ProfileId profile,
                                                      core::work::ids::WorkId work, std::string_view objective,
                                                      core::work::WorkAuthor author, platform::Clock& clock);
// Applies one edit at `expected` and journals it. While an execution is live only CompactHistory is accepted;
// ReplaceDraft needs room for a 33rd plan revision (Capacity otherwise, until a compaction prunes the plans);
// CompactHistory keeps the current plan, the plans executions were approved for and the 64 latest events.
WorkStoreResult<core::work::WorkSnapshot> edit_work(Connection& connection, core::ids::ProfileId profile,
                                                    core::work::ids::WorkId work,
                                                    core::work::WorkRevision expected,
                                                    const core::work::WorkEvent& edit, core::work::WorkAuthor author,
                                                    platform::Clock& clock);
// Removes the Work with everything hanging from it but its authoring receipts; answers its id. Conflict while an
// execution is live or when the Work is no longer at `expected`.
WorkStoreResult<core::work::ids::WorkId> delete_work(Connection& connection, core::ids::ProfileId profile,
                                                     core::work::ids::WorkId work,
                                                     core::work::WorkRevision expected);
WorkStoreResult<core::work::WorkSnapshot> read_work(Connection& connection, core::ids::ProfileId profile,
                                                    core::work::ids::WorkId work);
// The Work's plan revisions, ascending; Invalid for a revision outside 2 and the Work's revision, or more than 32.
WorkStoreResult<std::vector<core::work::WorkRevision>> list_work_plan_revisions(Connection& connection,
                                                                                 core::ids::ProfileId profile,
                                                                                 core::work::ids::WorkId work);
WorkStoreResult<core::work::WorkPlanRevision> read_work_plan_revision(Connection& connection,
                                                                      core::ids::ProfileId profile,
                                                                      core::work::ids::WorkId work,
                                                                      core::work::WorkRevision revision);

}  // namespace nomvel::store
