// The plan and authoring records' JSON: plan nodes with their expected outputs, plan revisions, questions and the
// Work snapshot, the proposals a planner makes, and the records kept from before authorship was recorded.

#include "nomvel/core/work/plan_json.hpp"

#include "nomvel/core/identifier_json.hpp"
#include "nomvel/core/work/context.hpp"
#include "nomvel/core/work/environment.hpp"
#include "nomvel/json/declare.hpp"
#include "module_paths.hpp"

namespace nomvel::core::work {

// Names are turned to snake case, so SourceMappedNeedsReview is source_mapped_needs_review in
// JSON.
NOMVEL_JSON_TYPE(WorkOutputReview) {
  // A function-local static is initialized once, on the first call, and the language makes that
  // safe when several threads arrive together. The other declarations here rely on the same
  // pattern and return the same reference each time.
  static const auto& decl =
      json::enumeration<WorkOutputReview>("nomvel_core::work", "WorkOutputReview",
                                          " Requested output review level, never evidence that a requirement was met.")
          .rename_all(json::Rename::SnakeCase)
          .value(WorkOutputReview::Mechanical, "Mechanical")
          .value(WorkOutputReview::SourceMappedNeedsReview, "SourceMappedNeedsReview")
          .value(WorkOutputReview::UserAcceptance, "UserAcceptance")
          .build();
  return decl;
}

// All three keys must be present. OutputV1 below has the same keys but its own declaration, so a
// field added here is not demanded of the older records.
NOMVEL_JSON_TYPE(WorkExpectedOutput) {
  using O = WorkExpectedOutput;
  static const auto& decl = json::record<O>("nomvel_core::work", "WorkExpectedOutput")
                                .field("name", &O::name, json::required)
                                .field("description", &O::description, json::required)
                                .field("review", &O::review, json::required)
                                .build();
  return decl;
}

// LegacyUnknown becomes legacy_unknown. It is the value that superseded_legacy_question puts on
// questions stored without an author, so it must remain readable.
NOMVEL_JSON_TYPE(WorkAuthor) {
  static const auto& decl =
      json::enumeration<WorkAuthor>("nomvel_core::work", "WorkAuthor",
                                    " Attribution is descriptive history, never authorization. Content from before\n"
                                    " attribution was recorded has an unknown author, and an application caller can\n"
                                    " never claim an agent as author.")
          .rename_all(json::Rename::SnakeCase)
          .value(WorkAuthor::User, "User")
          .value(WorkAuthor::PrimaryAgent, "PrimaryAgent")
          .value(WorkAuthor::OtherAgent, "OtherAgent")
          .value(WorkAuthor::LegacyUnknown, "LegacyUnknown")
          .build();
  return decl;
}

// Superseded is also the state given to each question converted from the older form, whether or
// not it had been answered.
NOMVEL_JSON_TYPE(WorkQuestionState) {
  static const auto& decl = json::enumeration<WorkQuestionState>("nomvel_core::work", "WorkQuestionState")
                                .rename_all(json::Rename::SnakeCase)
                                .value(WorkQuestionState::Active, "Active")
                                .value(WorkQuestionState::Answered, "Answered")
                                .value(WorkQuestionState::Superseded, "Superseded")
                                .value(WorkQuestionState::Dismissed, "Dismissed")
                                .build();
  return decl;
}

// The two-word states become needs_input and plan_ready in JSON, and draft stays one word.
NOMVEL_JSON_TYPE(WorkAuthoringStatus) {
  static const auto& decl = json::enumeration<WorkAuthoringStatus>("nomvel_core::work", "WorkAuthoringStatus")
                                .rename_all(json::Rename::SnakeCase)
                                .value(WorkAuthoringStatus::Draft, "Draft")
                                .value(WorkAuthoringStatus::NeedsInput, "NeedsInput")
                                .value(WorkAuthoringStatus::PlanReady, "PlanReady")
                                .build();
  return decl;
}

// A node that depends on nothing must still carry the dependencies key, because required refuses a
// missing key instead of filling in a default. The same holds for outputs.
NOMVEL_JSON_TYPE(WorkPlanNode) {
  using N = WorkPlanNode;
  static const auto& decl = json::record<N>("nomvel_core::work", "WorkPlanNode")
                                .field("id", &N::id, json::required)
                                .field("objective", &N::objective, json::required)
                                .field("dependencies", &N::dependencies, json::required)
                                .field("outputs", &N::outputs, json::required)
                                .build();
  return decl;
}

// A draft is only an id and its nodes. Author, revision and basis belong to the WorkPlanRevision
// that holds the draft.
NOMVEL_JSON_TYPE(WorkPlanDraft) {
  static const auto& decl = json::record<WorkPlanDraft>("nomvel_core::work", "WorkPlanDraft")
                                .field("id", &WorkPlanDraft::id, json::required)
                                .field("nodes", &WorkPlanDraft::nodes, json::required)
                                .build();
  return decl;
}

// The context key is dropped when the planner saw no canvas context. This differs from
// WorkQuestion and WorkSnapshot, whose empty fields stay in the text as null, so a consumer must
// handle both forms.
NOMVEL_JSON_TYPE(WorkPlanRevision) {
  using R = WorkPlanRevision;
  static const auto& decl = json::record<R>("nomvel_core::work", "WorkPlanRevision")
                                .field("author", &R::author, json::required)
                                .field("revision", &R::revision, json::required)
                                .field("basis_revision", &R::basis_revision, json::required,
                                       " The exact Work context (the Work revision) the proposal was accepted from.")
                                .field("draft", &R::draft, json::required)
                                .field("context", &R::context, json::omit_when_none,
                                       " The manifest of admitted canvas context the planner saw, if it saw any.")
                                .build();
  return decl;
}

// Four keys may be empty and are then written as null: both revisions, the answer and its author.
// A question nobody has answered therefore still shows answer and answer_author, which tells it
// apart from a record of another shape.
NOMVEL_JSON_TYPE(WorkQuestion) {
  using Q = WorkQuestion;
  static const auto& decl = json::record<Q>("nomvel_core::work", "WorkQuestion")
                                .field("basis_revision", &Q::basis_revision, json::null_when_none)
                                .field("objective_revision", &Q::objective_revision, json::null_when_none)
                                .field("state", &Q::state, json::required)
                                .field("author", &Q::author, json::required)
                                .field("answer_author", &Q::answer_author, json::null_when_none)
                                .field("id", &Q::id, json::required)
                                .field("prompt", &Q::prompt, json::required)
                                .field("options", &Q::options, json::required)
                                .field("answer", &Q::answer, json::null_when_none)
                                .build();
  return decl;
}

// A Work without a plan carries plan as null. All other keys are required, so questions is present
// even when there are none to show.
NOMVEL_JSON_TYPE(WorkSnapshot) {
  using W = WorkSnapshot;
  // The objective, its revision and its author are three separate fields beside the Work's own
  // revision and context_revision, so each number has to be filled from its own source.
  static const auto& decl =
      json::record<W>("nomvel_core::work", "WorkSnapshot",
                      " Bounded full-resynchronization projection. Serialized facts grant nothing.")
          .field("lifecycle", &W::lifecycle, json::required)
          .field("objective_revision", &W::objective_revision, json::required)
          .field("context_revision", &W::context_revision, json::required)
          .field("objective_author", &W::objective_author, json::required)
          .field("schema_version", &W::schema_version, json::required)
          .field("id", &W::id, json::required)
          .field("profile", &W::profile, json::required)
          .field("revision", &W::revision, json::required)
          .field("objective", &W::objective, json::required)
          .field("status", &W::status, json::required)
          .field("plan", &W::plan, json::null_when_none)
          .field("questions", &W::questions, json::required)
          .build();
  return decl;
}

// The older form of an expected output, with the keys of WorkExpectedOutput. Stored text is read
// by these names, so renaming one would make existing records fail on a missing required field.
NOMVEL_JSON_TYPE(OutputV1) {
  using O = OutputV1;
  static const auto& decl = json::record<O>("nomvel_core::work", "OutputV1")
                                .field("name", &O::name, json::required)
                                .field("description", &O::description, json::required)
                                .field("review", &O::review, json::required)
                                .build();
  return decl;
}

// The older form of a plan node, read through read_node_v1_json. Its keys match those of
// WorkPlanNode, but the two are declared apart and can change separately.
NOMVEL_JSON_TYPE(NodeV1) {
  using N = NodeV1;
  static const auto& decl = json::record<N>("nomvel_core::work", "NodeV1")
                                .field("id", &N::id, json::required)
                                .field("objective", &N::objective, json::required)
                                .field("dependencies", &N::dependencies, json::required)
                                .field("outputs", &N::outputs, json::required)
                                .build();
  return decl;
}

// Has neither state, author nor revisions, which WorkQuestion does have.
// superseded_legacy_question supplies the state and the authors when such a record is carried
// over.
NOMVEL_JSON_TYPE(QuestionV1) {
  using Q = QuestionV1;
  static const auto& decl = json::record<Q>("nomvel_core::work", "QuestionV1")
                                .field("id", &Q::id, json::required)
                                .field("prompt", &Q::prompt, json::required)
                                .field("options", &Q::options, json::required)
                                .field("answer", &Q::answer, json::null_when_none)
                                .build();
  return decl;
}

// A record that cannot be read comes back as a ReadError in the result, so the caller must test it
// before using the node. Both readers use the json::persisted setting, meant for stored text.
std::expected<NodeV1, json::ReadError> read_node_v1_json(std::string_view text) {
  return json::read<NodeV1>(text, json::persisted);
}

// Gives the older record as it was stored, with no author or state added; turning it into a
// WorkQuestion is a separate step, done by superseded_legacy_question.
std::expected<QuestionV1, json::ReadError> read_question_v1_json(std::string_view text) {
  return json::read<QuestionV1>(text, json::persisted);
}

// Takes the older record by value and moves its texts out, so a caller that is done with it can
// move it in and avoid copies. The two revisions are not assigned and keep their defaults, since
// the older record has none to give.
WorkQuestion superseded_legacy_question(ids::WorkQuestionId id, QuestionV1 legacy) {
  WorkQuestion q;
  // The identifier comes from the caller; the id inside the older record is not carried over.
  q.id = id;
  q.prompt = std::move(legacy.prompt);
  q.options = std::move(legacy.options);
  q.answer = std::move(legacy.answer);
  // Set even when there is an answer, so a converted question is never shown as active or
  // answered.
  q.state = WorkQuestionState::Superseded;
  q.author = WorkAuthor::LegacyUnknown;
  // The answer's author is set only along with an answer. A question answered Yes gets
  // LegacyUnknown for both authors; an unanswered one gets it for the question alone, and
  // answer_author stays empty like the answer.
  if (q.answer) q.answer_author = WorkAuthor::LegacyUnknown;
  return q;
}

namespace proposal {

// Keys are read as any u8 so that a key above 63 reaches the proposal check, which names the fault.
NOMVEL_JSON_TYPE(WorkNodeProposal) {
  using N = WorkNodeProposal;
  // A proposed node is named by a small key, where a WorkPlanNode has an id. The other three
  // fields have the same names in both.
  static const auto& decl = json::record<N>(modules::kWorkProposal, "WorkNodeProposal")
                                .field("key", &N::key, json::required)
                                .field("objective", &N::objective, json::required)
                                .field("dependencies", &N::dependencies, json::required)
                                .field("outputs", &N::outputs, json::required)
                                .build();
  return decl;
}

// A proposal holds nothing but nodes. The draft id, the author and the revision numbers are not
// part of it, so they have to come from elsewhere when a plan is made from it.
NOMVEL_JSON_TYPE(WorkPlanProposal) {
  static const auto& decl = json::record<WorkPlanProposal>(modules::kWorkProposal, "WorkPlanProposal")
                                .field("nodes", &WorkPlanProposal::nodes, json::required)
                                .build();
  return decl;
}

}  // namespace proposal

}  // namespace nomvel::core::work
