#pragma once
// A Work's authoring state as the person and the lead author it before it runs: the objective, clarification
// questions and their answers, and a plan drafted as a graph of nodes, each with an objective, the nodes it depends
// on and the outputs it is expected to deliver. The state changes only through events, one revision at a time.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nomvel/core/ids.hpp"

#include "nomvel/core/work/check.hpp"
#include "nomvel/core/work/context.hpp"
#include "nomvel/core/work/ids.hpp"
#include "nomvel/core/work/revision.hpp"

namespace nomvel::core::work {

// Who wrote something: descriptive history, never authorization.
enum class WorkAuthor : std::uint8_t { User, PrimaryAgent, OtherAgent, LegacyUnknown };

// The review an output asks for; never evidence that a requirement was met.
enum class WorkOutputReview : std::uint8_t { Mechanical, SourceMappedNeedsReview, UserAcceptance };

struct WorkExpectedOutput {
  std::string name;
  std::string description;
  WorkOutputReview review = WorkOutputReview::Mechanical;
  friend bool operator==(const WorkExpectedOutput&, const WorkExpectedOutput&) = default;
};

struct WorkPlanNode {
  ids::WorkPlanNodeId id;
  std::string objective;
  std::vector<ids::WorkPlanNodeId> dependencies;
  std::vector<WorkExpectedOutput> outputs;
  friend bool operator==(const WorkPlanNode&, const WorkPlanNode&) = default;
};

struct WorkPlanDraft {
  ids::WorkPlanId id;
  std::vector<WorkPlanNode> nodes;
  friend bool operator==(const WorkPlanDraft&, const WorkPlanDraft&) = default;
};

struct WorkPlanRevision {
  WorkAuthor author = WorkAuthor::User;
  WorkRevision revision;
  WorkRevision basis_revision;
  WorkPlanDraft draft;
  // The exact context the plan was accepted from.
  std::optional<context::WorkContextDisclosureV1> context;
  friend bool operator==(const WorkPlanRevision&, const WorkPlanRevision&) = default;
};

inline constexpr std::size_t kPlanNodesMax = 64;
inline constexpr std::size_t kPlanNodeDependenciesMax = 16;
inline constexpr std::size_t kPlanNodeOutputsMax = 8;
inline constexpr std::size_t kPlanObjectiveBytes = 8192;
inline constexpr std::size_t kOutputNameBytes = 128;
inline constexpr std::size_t kOutputDescriptionBytes = 2048;
inline constexpr std::size_t kPlanNodeTextBytes = 16384;
inline constexpr std::size_t kPlanTextBytes = 131072;

// The bytes of a node's objective and of its outputs' names and descriptions; the objective's text refusal, `Invalid`
// for a bad output list, `Capacity` above 16,384 bytes.
std::expected<std::size_t, WorkRefusal> node_outputs_size(std::string_view objective,
                                                          const std::vector<WorkExpectedOutput>& outputs);

// 1 to 64 uniquely named nodes, each with at most 16 distinct dependencies on other nodes of the draft and a
// valid objective and outputs; at most 131,072 text bytes in all (`Capacity`); no dependency cycle.
WorkCheck plan_draft_is_valid(const WorkPlanDraft& draft);

// ---- Authoring state ------------------------------------------------------------------------------------------

// Derived from the questions and the plan, never set on its own.
enum class WorkAuthoringStatus : std::uint8_t { Draft, NeedsInput, PlanReady };

enum class WorkLifecycle : std::uint8_t { Active, Archived };

enum class WorkQuestionState : std::uint8_t { Active, Answered, Superseded, Dismissed };

struct WorkQuestion {
  ids::WorkQuestionId id;
  std::string prompt;
  std::vector<std::string> options;
  std::optional<std::string> answer;
  WorkQuestionState state = WorkQuestionState::Active;
  WorkAuthor author = WorkAuthor::User;
  std::optional<WorkAuthor> answer_author;
  // Both absent only for a question kept from before revisions were recorded.
  std::optional<WorkRevision> basis_revision;
  std::optional<WorkRevision> objective_revision;
  friend bool operator==(const WorkQuestion&, const WorkQuestion&) = default;
};

struct WorkSnapshot {
  ids::WorkId id;
  core::ids::ProfileId profile;
  std::uint16_t schema_version = 2;
  WorkRevision revision;
  // The revision at which the objective last changed.
  WorkRevision objective_revision;
  // The revision at which the questions or the objective last changed.
  WorkRevision context_revision;
  std::string objective;
  WorkAuthor objective_author = WorkAuthor::User;
  WorkAuthoringStatus status = WorkAuthoringStatus::Draft;
  WorkLifecycle lifecycle = WorkLifecycle::Active;
  std::optional<WorkPlanRevision> plan;
  std::vector<WorkQuestion> questions;
  // Special members in the .cpp: the snapshot holds the plan and its context, costly to generate in every caller.
  WorkSnapshot();
  WorkSnapshot(const WorkSnapshot&);
  WorkSnapshot(WorkSnapshot&&) noexcept;
  WorkSnapshot& operator=(const WorkSnapshot&);
  WorkSnapshot& operator=(WorkSnapshot&&) noexcept;
  ~WorkSnapshot();
  friend bool operator==(const WorkSnapshot&, const WorkSnapshot&);
};

inline constexpr std::uint16_t kWorkSchemaVersion = 2;
inline constexpr std::size_t kWorkQuestionsMax = 32;
inline constexpr std::size_t kQuestionOptionsMax = 8;
inline constexpr std::size_t kQuestionTextBytes = 8192;
inline constexpr std::size_t kQuestionOptionBytes = 512;

namespace work_event {
struct Archive {
  friend bool operator==(const Archive&, const Archive&) = default;
};
struct Restore {
  friend bool operator==(const Restore&, const Restore&) = default;
};
// Removes superseded and dismissed questions.
struct CompactHistory {
  friend bool operator==(const CompactHistory&, const CompactHistory&) = default;
};
struct DismissQuestion {
  ids::WorkQuestionId question;
  friend bool operator==(const DismissQuestion&, const DismissQuestion&) = default;
};
struct EditObjective {
  std::string objective;
  friend bool operator==(const EditObjective&, const EditObjective&) = default;
};
struct OpenQuestion {
  ids::WorkQuestionId question;
  std::string prompt;
  std::vector<std::string> options;
  friend bool operator==(const OpenQuestion&, const OpenQuestion&) = default;
};
struct AnswerQuestion {
  ids::WorkQuestionId question;
  std::string answer;
  friend bool operator==(const AnswerQuestion&, const AnswerQuestion&) = default;
};
struct ReplaceDraft {
  WorkPlanDraft draft;
  friend bool operator==(const ReplaceDraft&, const ReplaceDraft&) = default;
};
struct ReplaceDraftWithContext {
  WorkPlanDraft draft;
  context::WorkContextDisclosureV1 context;
  friend bool operator==(const ReplaceDraftWithContext&, const ReplaceDraftWithContext&) = default;
};
}  // namespace work_event

// One change of the authoring state.
using WorkEvent = std::variant<work_event::Archive, work_event::Restore, work_event::CompactHistory,
                               work_event::DismissQuestion, work_event::EditObjective, work_event::OpenQuestion,
                               work_event::AnswerQuestion, work_event::ReplaceDraft,
                               work_event::ReplaceDraftWithContext>;

// The kind of change an applied event made, recorded by the store with the change.
enum class WorkChangeKind : std::uint8_t {
  Archived,
  Restored,
  HistoryCompacted,
  QuestionDismissed,
  ObjectiveEdited,
  QuestionOpened,
  QuestionAnswered,
  DraftReplaced,
};
// "archived", "restored", "history_compacted", ...
std::string_view to_string(WorkChangeKind kind);

struct WorkEventResult {
  WorkSnapshot snapshot;
  WorkChangeKind change = WorkChangeKind::Archived;
};

// A draft Work at revision 1 with the objective written by the person; `Invalid` for an objective that fails the
// 8,192-byte text check.
std::expected<WorkSnapshot, WorkRefusal> new_work(ids::WorkId id, core::ids::ProfileId profile,
                                                  std::string_view objective);

// The status the questions and the plan give: needs input while a question is active, else plan ready with a plan.
WorkAuthoringStatus derived_status(const WorkSnapshot& snapshot);

WorkCheck question_is_valid(const WorkQuestion& question);
WorkCheck work_snapshot_is_valid(const WorkSnapshot& snapshot);
// The text and plan checks of one event, before any state is looked at.
WorkCheck check_work_event(const WorkEvent& event);

// Applies one event to a copy of the snapshot. `author` is the one the caller vouches for, never taken from the
// event. `Conflict` when `expected` is not the snapshot's revision (the caller must read the Work again), when an
// archived Work is changed, or when the event does not fit the questions' states; the snapshot is never changed.
std::expected<WorkEventResult, WorkRefusal> apply_work_event(const WorkSnapshot& snapshot, WorkRevision expected,
                                                             const WorkEvent& event, WorkAuthor author);

}  // namespace nomvel::core::work
