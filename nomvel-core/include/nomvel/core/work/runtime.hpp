#pragma once
// One execution of a Work as the store keeps it: its status, attempts, steps and artifacts, and the operations that
// move statuses without the agent: settling the steps of a stopped run, interrupting an execution whose driver is
// gone, recomputing the fields derived from the grant and the steps, and the rule of which status fits which facts.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nomvel/base/out_of_line_variant.hpp"
#include "nomvel/core/work/artifact.hpp"
#include "nomvel/core/work/authoring.hpp"
#include "nomvel/core/work/browse_collections.hpp"
#include "nomvel/core/work/capabilities.hpp"
#include "nomvel/core/work/check.hpp"
#include "nomvel/core/work/evidence_link.hpp"
#include "nomvel/core/work/ids.hpp"
#include "nomvel/core/work/local.hpp"
#include "nomvel/core/work/parts.hpp"
#include "nomvel/core/work/personal.hpp"
#include "nomvel/core/work/revision.hpp"
#include "nomvel/core/work/runtime_records.hpp"
#include "nomvel/core/work/search.hpp"

namespace nomvel::core::work::artifact {

enum class WorkArtifactPresentationV1 : std::uint8_t { Automatic, Compact, Expanded };

// The envelope of one artifact: who made it, which expected output it delivers, and how it is reviewed.
struct WorkArtifactV1 {
  std::uint16_t version = 1;
  ids::WorkArtifactId id;
  ids::WorkExecutionId execution;
  ids::WorkPlanNodeId node;
  ids::WorkAttemptId attempt;
  // The name of the plan node's expected output this artifact delivers.
  std::string output;
  std::string title;
  WorkArtifactDataV1 data;
  // The sources the data cites; every source index inside the data counts from 0 into this list.
  std::vector<WorkEvidenceLink> evidence;
  WorkOutputReview review = WorkOutputReview::Mechanical;
  WorkArtifactPresentationV1 presentation = WorkArtifactPresentationV1::Automatic;
  // Answers from the model's own knowledge; never stands in for an observed source.
  bool general_knowledge = false;
  std::optional<ids::WorkArtifactId> revises;
  std::optional<ids::WorkPartId> part;
  // Special members in the .cpp: a record holding the artifact data union is costly to generate in every caller.
  WorkArtifactV1();
  WorkArtifactV1(const WorkArtifactV1&);
  WorkArtifactV1(WorkArtifactV1&&) noexcept;
  WorkArtifactV1& operator=(const WorkArtifactV1&);
  WorkArtifactV1& operator=(WorkArtifactV1&&) noexcept;
  ~WorkArtifactV1();
  friend bool operator==(const WorkArtifactV1&, const WorkArtifactV1&);
};

}  // namespace nomvel::core::work::artifact

namespace nomvel::core::work::runtime {

// Stored as one byte in this order.
enum class WorkExecutionStatus : std::uint8_t {
  Approved,
  Running,
  CancelRequested,
  Completed,
  NeedsReview,
  Cancelled,
  Failed,
  Interrupted,
};

// Approved, running or cancel requested: an execution that still holds its Work; any other status has ended it.
inline bool execution_is_live(WorkExecutionStatus status) {
  return status == WorkExecutionStatus::Approved || status == WorkExecutionStatus::Running ||
         status == WorkExecutionStatus::CancelRequested;
}

enum class WorkExecutionAuthorization : std::uint8_t { ReviewedPlan, UserDirectedPublicRead, UserDirectedAgent };

// How exactly a measured cost is known, weakest call first.
enum class WorkCostBasis : std::uint8_t { Exact, Priced, Reserved };

// The basis of a cost summed over several calls: the weakest among them, so one reserved call makes the sum reserved
// and otherwise one priced call makes it priced. A sum of no calls estimated nothing and is exact.
constexpr WorkCostBasis weakest_cost_basis(std::span<const WorkCostBasis> calls) {
  WorkCostBasis weakest = WorkCostBasis::Exact;
  for (const WorkCostBasis basis : calls) {
    if (basis == WorkCostBasis::Reserved) return basis;
    if (basis == WorkCostBasis::Priced) weakest = basis;
  }
  return weakest;
}

enum class WorkPageFailureStageV1 : std::uint8_t {
  Admission,
  Observation,
  Action,
  Navigation,
  Extraction,
  Provider,
  Storage,
  Runtime,
};

enum class WorkPageHandoffKindV1 : std::uint8_t { SignIn, Check, SignInAndCheck };

enum class WorkPageImageDisclosureV1 : std::uint8_t { PublicIsolated, SiteConsent };

namespace page_outcome {
#define NOMVEL_UNIT_RECORD(Name)                                \
  struct Name {                                                 \
    friend bool operator==(const Name&, const Name&) = default; \
  }
NOMVEL_UNIT_RECORD(Completed);
NOMVEL_UNIT_RECORD(Incomplete);
NOMVEL_UNIT_RECORD(NeedsSignIn);
NOMVEL_UNIT_RECORD(NeedsCheck);
NOMVEL_UNIT_RECORD(NeedsApproval);
NOMVEL_UNIT_RECORD(NeedsInteraction);
NOMVEL_UNIT_RECORD(TooManySteps);
NOMVEL_UNIT_RECORD(Redirected);
struct Refused {
  WorkPageFailureStageV1 stage = WorkPageFailureStageV1::Admission;
  friend bool operator==(const Refused&, const Refused&) = default;
};
NOMVEL_UNIT_RECORD(SiteError);
NOMVEL_UNIT_RECORD(Cancelled);
NOMVEL_UNIT_RECORD(OutcomeUnknown);
}  // namespace page_outcome

// How one page task ended, independent of any explanatory text.
using WorkPageOutcomeV1 =
    std::variant<page_outcome::Completed, page_outcome::Incomplete, page_outcome::NeedsSignIn, page_outcome::NeedsCheck,
                 page_outcome::NeedsApproval, page_outcome::NeedsInteraction, page_outcome::TooManySteps,
                 page_outcome::Redirected, page_outcome::Refused, page_outcome::SiteError, page_outcome::Cancelled,
                 page_outcome::OutcomeUnknown>;

// Closed counts of one browser step; never page, model or provider text.
struct WorkStepMeasurementsV1 {
  std::optional<WorkRevision> settled_revision;
  std::optional<WorkPageOutcomeV1> outcome;
  std::optional<WorkPageHandoffKindV1> resolved_handoff;
  std::optional<WorkPageImageDisclosureV1> image_disclosure;
  std::uint32_t wall_millis = 0;
  std::uint16_t decision_calls = 0;
  std::uint16_t emulation_calls = 0;
  std::uint16_t planner_calls = 0;
  std::uint16_t native_actions = 0;
  std::uint32_t model_tokens = 0;
  std::uint32_t cost_micro_usd = 0;
  WorkCostBasis cost_basis = WorkCostBasis::Exact;
  friend bool operator==(const WorkStepMeasurementsV1&, const WorkStepMeasurementsV1&) = default;
};

// A page step read in the person's own session on its site.
struct WorkPageAccountV1 {
  std::string host;
  bool badge = false;
  friend bool operator==(const WorkPageAccountV1&, const WorkPageAccountV1&) = default;
};
NOMVEL_JSON_TYPE(WorkPageAccountV1);

struct WorkConfirmFactV1 {
  std::string label;
  std::string value;
  friend bool operator==(const WorkConfirmFactV1&, const WorkConfirmFactV1&) = default;
};

// A step on a site that commits something for the person, held until they decide. Every field is the program's
// reading of the page, never the model's words.
struct WorkConfirmV1 {
  // The host on which the step would commit.
  std::string site;
  WorkConfirmCategoryV1 category = WorkConfirmCategoryV1::Communication;
  std::string headline;
  // The control to use, such as "press Send".
  std::string action;
  // The exact text the step would send or save, as the page holds it.
  std::optional<std::string> text;
  std::vector<WorkConfirmFactV1> facts;
  // The page step whose captured frame shows the page as it stands.
  std::optional<ids::WorkStepId> page;
  // Other sites whose page text appears in `text`.
  std::vector<std::string> provenance;
  // Offers to allow edits on the site for the rest of the run.
  bool run_option = false;
  std::optional<WorkConfirmDecisionV1> decision;
  friend bool operator==(const WorkConfirmV1&, const WorkConfirmV1&) = default;
};

namespace step_kind {
NOMVEL_UNIT_RECORD(Turn);
struct Search {
  std::string query;
  friend bool operator==(const Search&, const Search&) = default;
};
struct Read {
  std::string url;
  // A page task: the agent works toward this goal on the url's site.
  std::optional<std::string> goal;
  std::optional<std::string> verbatim;
  // The rows the read gathers from the page, when it gathers any.
  std::optional<collection::WorkBrowseCollection> collection = std::nullopt;
  friend bool operator==(const Read&, const Read&) = default;
};
struct Discover {
  std::string query;
  std::optional<collection::WorkBrowseCollection> collection = std::nullopt;
  friend bool operator==(const Discover&, const Discover&) = default;
};
struct EditBlock {
  std::string resource;
  std::string expected_revision;
  friend bool operator==(const EditBlock&, const EditBlock&) = default;
};
NOMVEL_UNIT_RECORD(Publish);
struct Ask {
  std::string prompt;
  std::vector<std::string> options;
  std::optional<std::string> answer;
  std::optional<WorkAskPurposeV1> purpose;
  // A context question's source: the person's answer records their decision for the Work.
  std::optional<personal::WorkContextConsentSource> consent = std::nullopt;
  // The option the person picked, by its place among `options`; none when they typed their own answer, and in
  // steps recorded before the pick was kept.
  std::optional<std::uint8_t> choice = std::nullopt;
  friend bool operator==(const Ask&, const Ask&) = default;
};
struct Steer {
  std::string text;
  friend bool operator==(const Steer&, const Steer&) = default;
};
struct List {
  std::string path;
  std::optional<std::uint8_t> depth;
  friend bool operator==(const List&, const List&) = default;
};
struct ReadFile {
  std::string path;
  std::optional<std::uint32_t> offset;
  std::optional<std::uint32_t> limit;
  friend bool operator==(const ReadFile&, const ReadFile&) = default;
};
struct SearchFiles {
  std::string path;
  std::string query;
  std::optional<std::string> glob;
  std::optional<bool> regex;
  friend bool operator==(const SearchFiles&, const SearchFiles&) = default;
};
// The person's `decision` on a file change: yes approves it, no declines it, absent while undecided.
struct WriteFile {
  std::string path;
  std::string content;
  std::optional<bool> decision;
  friend bool operator==(const WriteFile&, const WriteFile&) = default;
};
struct EditFile {
  std::string path;
  std::string old;
  std::string new_;
  std::vector<WorkFileReplacementV1> replacements;
  std::optional<bool> decision;
  friend bool operator==(const EditFile&, const EditFile&) = default;
};
struct MoveFile {
  std::string from;
  std::string to;
  std::optional<bool> decision;
  friend bool operator==(const MoveFile&, const MoveFile&) = default;
};
struct DeleteFile {
  std::string path;
  std::optional<bool> decision;
  friend bool operator==(const DeleteFile&, const DeleteFile&) = default;
};
struct RunCommand {
  std::string cwd;
  std::string command;
  std::optional<std::uint32_t> timeout_secs;
  std::optional<bool> decision;
  friend bool operator==(const RunCommand&, const RunCommand&) = default;
};
struct Finish {
  std::vector<std::string> followups;
  // The work's name, given by its first run: a short noun phrase.
  std::optional<std::string> title;
  friend bool operator==(const Finish&, const Finish&) = default;
};
struct Confirm {
  WorkConfirmV1 confirm;
  friend bool operator==(const Confirm&, const Confirm&) = default;
};
struct Call {
  WorkConnectionCallV1 call;
  friend bool operator==(const Call&, const Call&) = default;
};
}  // namespace step_kind
#undef NOMVEL_UNIT_RECORD

// What one step did or proposes to do. The order is the order of the stored tags. Copied, moved, compared and
// destroyed out of line (steps_json.cpp): the step facts that hold one travel through many files.
using WorkStepKindV1 = base::OutOfLineVariant<
    std::variant<step_kind::Turn, step_kind::Search, step_kind::Read, step_kind::Discover, step_kind::EditBlock,
                 step_kind::Publish, step_kind::Ask, step_kind::Steer, step_kind::List, step_kind::ReadFile,
                 step_kind::SearchFiles, step_kind::WriteFile, step_kind::EditFile, step_kind::MoveFile,
                 step_kind::DeleteFile, step_kind::RunCommand, step_kind::Finish, step_kind::Confirm, step_kind::Call>>;

// One admitted agent operation, committed as it settles.
struct WorkStepFact {
  ids::WorkStepId id;
  std::uint8_t turn = 0;
  WorkStepKindV1 kind;
  WorkStepStatus status = WorkStepStatus::Running;
  std::optional<WorkUsage> usage;
  std::vector<ids::WorkArtifactId> artifacts;
  // The provider search record this step produced.
  std::optional<ids::WorkArtifactId> evidence;
  // A short line for people.
  std::optional<std::string> note;
  std::optional<WorkStepMeasurementsV1> measurements;
  std::optional<WorkLocalStepV1> local;
  // Present when the page was opened in the person's own session.
  std::optional<WorkPageAccountV1> account;
  std::optional<ids::WorkPartId> part;
  std::optional<WorkModelFaultV1> model_fault;
  friend bool operator==(const WorkStepFact&, const WorkStepFact&) = default;
};

// One granted signed-in origin as the execution uses it.
struct WorkAccountUseV1 {
  std::string host;
  std::uint8_t pages_used = 0;
  std::uint8_t pages = 0;
  friend bool operator==(const WorkAccountUseV1&, const WorkAccountUseV1&) = default;
};
NOMVEL_JSON_TYPE(WorkAccountUseV1);

enum class WorkArtifactDecision : std::uint8_t { Accepted, Rejected };

// The person's decision on and edits of one artifact; the agent's artifact itself is never overwritten.
struct WorkArtifactUserState {
  ids::WorkArtifactId artifact;
  WorkRevision revision;
  std::optional<WorkArtifactDecision> decision;
  std::optional<WorkArtifactDataV1> edited_data;
  // Citations of the edited content; the artifact keeps its own.
  std::vector<WorkEvidenceLink> evidence;
  // Defined in the .cpp, so that the comparison of a record this size is generated once.
  friend bool operator==(const WorkArtifactUserState&, const WorkArtifactUserState&);
};

// What one file step disclosed.
struct WorkFileRecordV1 {
  ids::WorkArtifactId id;
  ids::WorkPlanNodeId node;
  ids::WorkAttemptId attempt;
  WorkFileEvidenceV1 file;
  friend bool operator==(const WorkFileRecordV1&, const WorkFileRecordV1&) = default;
};

// What one page read showed: the address the read ended at, the page's title, and the opening of its visible text
// that its citations are checked against (`bytes` counts the whole text the read kept).
inline constexpr std::size_t kPageEvidenceUrlBytes = 4'096;
inline constexpr std::size_t kPageEvidenceTitleBytes = 300;
inline constexpr std::size_t kPageEvidenceTextBytes = 8'192;
// The pages one execution keeps: the lead's own reads and its parts'.
inline constexpr std::size_t kPageEvidenceMax = 96;
struct WorkPageEvidenceV1 {
  std::string url;
  std::string title;
  std::string text;
  bool truncated = false;
  std::uint32_t bytes = 0;
  friend bool operator==(const WorkPageEvidenceV1&, const WorkPageEvidenceV1&) = default;
};
struct WorkPageRecordV1 {
  ids::WorkArtifactId id;
  ids::WorkPlanNodeId node;
  ids::WorkAttemptId attempt;
  WorkPageEvidenceV1 page;
  friend bool operator==(const WorkPageRecordV1&, const WorkPageRecordV1&) = default;
};
// A public https address with a host, a title of one line and a text within their bounds; `bytes` covers the text.
WorkCheck check_page_evidence(const WorkPageEvidenceV1& page);

// What one command produced.
struct WorkCommandRecordV1 {
  ids::WorkArtifactId id;
  ids::WorkPlanNodeId node;
  ids::WorkAttemptId attempt;
  WorkCommandEvidenceV1 command;
  friend bool operator==(const WorkCommandRecordV1&, const WorkCommandRecordV1&) = default;
};

// A folder the person approved during the run; `at` is Unix seconds as decimal text.
struct WorkFolderApprovalV1 {
  std::string root;
  std::string at;
  friend bool operator==(const WorkFolderApprovalV1&, const WorkFolderApprovalV1&) = default;
};

// The execution record as far as its status rules and derived fields need it; the evidence lists travel beside it.
struct WorkExecutionFact {
  WorkExecutionAuthorization authorization = WorkExecutionAuthorization::ReviewedPlan;
  ids::WorkExecutionId id;
  WorkRevision approved_revision;
  WorkExecutionSpec spec;
  WorkExecutionStatus status = WorkExecutionStatus::Approved;
  std::vector<WorkAttemptFact> attempts;
  std::vector<artifact::WorkArtifactV1> artifacts;
  std::vector<WorkProviderSearchRecordV1> provider_evidence;
  std::vector<WorkFileRecordV1> file_evidence;
  std::vector<WorkCommandRecordV1> command_evidence;
  std::vector<WorkPageRecordV1> page_evidence;
  std::vector<WorkFolderApprovalV1> folder_approvals;
  std::vector<WorkArtifactUserState> user_artifacts;
  std::optional<WorkInterventionV1> intervention;
  std::vector<WorkStepFact> steps;
  // Derived from the grant and the steps by `refresh_accounts`, never entered directly.
  std::vector<WorkAccountUseV1> accounts;
  std::vector<parts::WorkPartFactV1> parts;
  std::vector<parts::WorkInputFactV1> inputs;
  // Derived from the first finish step that names the work.
  std::optional<std::string> title;
  // Special members in the .cpp: the record holds every list of a run, costly to generate in every caller.
  WorkExecutionFact();
  WorkExecutionFact(const WorkExecutionFact&);
  WorkExecutionFact(WorkExecutionFact&&) noexcept;
  WorkExecutionFact& operator=(const WorkExecutionFact&);
  WorkExecutionFact& operator=(WorkExecutionFact&&) noexcept;
  ~WorkExecutionFact();
  friend bool operator==(const WorkExecutionFact&, const WorkExecutionFact&);
};

inline constexpr std::string_view kAppQuitCommandNote = "Stopped when the app quit";
inline constexpr std::string_view kAppQuitStepNote = "Nomvel closed during this step";

// The grant of an agent execution (exactly one node, whose capability is `Agent`); null for any other execution.
const WorkAgentGrantV1* agent_execution_grant(const WorkExecutionFact& execution);

// Whether a step that is not definitely settled may have changed something outside the program.
bool step_may_have_effect(const WorkStepFact& step);
// The status a running step takes when it is settled without its result; other steps keep theirs.
WorkStepStatus settled_status_for_running_step(const WorkStepFact& step);
// Settles every running step with `note` (copied whole: keeping it within the note limit is the caller's duty);
// attempts and the execution status are left alone. True when a step changed.
bool settle_running_steps(WorkExecutionFact& execution, std::string_view note);
// Marks an execution whose driver is gone as interrupted, settling its running attempts and steps.
void stop_step_on_app_quit(WorkExecutionFact& execution);
std::vector<WorkAccountUseV1> derive_accounts(const WorkExecutionFact& execution);
// Recomputes `accounts` and `title`.
void refresh_accounts(WorkExecutionFact& execution);
bool execution_awaits_review(const WorkExecutionFact& execution);
// Accepted when absent, or when the page address it names is written exactly as the URL parser writes it back (an
// origin may leave out the root path's "/"); `Invalid` otherwise.
WorkCheck check_intervention(const std::optional<WorkInterventionV1>& intervention);
// Whether some approval names `root`, compared byte for byte.
bool contains_folder_approval(const std::vector<WorkFolderApprovalV1>& approvals, std::string_view root);
// `all_done`: every node of the approved plan has a succeeded attempt and the plan's outputs are complete;
// `still_running`: some attempt is still running. `Invalid` when the status does not fit these facts.
WorkCheck execution_status_fits(const WorkExecutionFact& execution, bool all_done, bool still_running);

NOMVEL_JSON_TYPE(WorkExecutionStatus);
NOMVEL_JSON_TYPE(WorkExecutionAuthorization);
NOMVEL_JSON_TYPE(WorkArtifactDecision);
NOMVEL_JSON_TYPE(WorkArtifactUserState);
NOMVEL_JSON_TYPE(WorkExecutionFact);

}  // namespace nomvel::core::work::runtime

// Compiled once, in steps_json.cpp: a batch that also holds another union's owner sees the members' definitions
// and would otherwise compile them again.
extern template class nomvel::base::OutOfLineVariant<nomvel::core::work::runtime::WorkStepKindV1::Union>;
