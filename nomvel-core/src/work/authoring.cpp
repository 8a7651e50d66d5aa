/*
 * Applies authoring events to a work snapshot and decides whether drafts, questions and snapshots
 * are well formed. apply_work_event validates the snapshot it is given, compares the expected
 * revision, checks the event's own content with EventCheck, then lets EventApplier change a copy
 * that already carries the next revision. The copy gets its status from derived_status and is
 * validated again before it is returned, so a refusal leaves the caller's snapshot as it was.
 * Changing a question or the objective drops the plan and raises context_revision, and
 * work_snapshot_is_valid relies on that pairing.
 */
#include "nomvel/core/work/authoring.hpp"

#include <algorithm>
#include <array>
#include <functional>

namespace nomvel::core::work {

namespace {
// Compares each item with those before it, so the type needs just an equality test, no ordering or
// hash. The cost grows with the square of the count, which is why the callers here check the list
// size first. Empty and one-item lists have no duplicate.
template <class T, class Eq>
bool has_duplicate(const std::vector<T>& items, Eq eq) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (eq(items[i], items[j])) return true;
    }
  }
  return false;
}

bool contains(const std::vector<ids::WorkPlanNodeId>& ids, ids::WorkPlanNodeId id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}
}  // namespace

// Returns the bytes of the objective plus the names and descriptions of the outputs, which
// plan_draft_is_valid adds up over the nodes. An objective of 10 bytes with one output of name 4
// and description 20 gives 34. A refused objective keeps its own refusal, while a refused output
// text is reported as Invalid.
std::expected<std::size_t, WorkRefusal> node_outputs_size(std::string_view objective,
                                                          const std::vector<WorkExpectedOutput>& outputs) {
  if (const WorkCheck c = check_text_limit(objective, kPlanObjectiveBytes); !c) return std::unexpected(c.refusal());
  if (outputs.empty() || outputs.size() > kPlanNodeOutputsMax) return std::unexpected(WorkRefusal::Invalid);
  std::size_t size = objective.size();
  for (const auto& output : outputs) {
    if (!check_text_limit(output.name, kOutputNameBytes) ||
        !check_text_limit(output.description, kOutputDescriptionBytes)) {
      return std::unexpected(WorkRefusal::Invalid);
    }
    size += output.name.size() + output.description.size();
  }
  if (has_duplicate(outputs, [](const auto& a, const auto& b) { return a.name == b.name; })) {
    return std::unexpected(WorkRefusal::Invalid);
  }
  // Checked last, so a node that is both too large and has two outputs of the same name is refused
  // as Invalid, not Capacity.
  if (size > kPlanNodeTextBytes) return std::unexpected(WorkRefusal::Capacity);
  return size;
}

// Accepts a draft whose ids are unique, whose dependencies name nodes of the same draft without
// forming a cycle, and whose texts fit both the per-node and the whole-plan limit. An empty draft
// is invalid.
WorkCheck plan_draft_is_valid(const WorkPlanDraft& draft) {
  const auto& nodes = draft.nodes;
  if (nodes.empty() || nodes.size() > kPlanNodesMax) return kInvalid;
  if (has_duplicate(nodes, [](const auto& a, const auto& b) { return a.id == b.id; })) return kInvalid;

  // Collected before any dependency is looked at, so a node may depend on one that comes later in
  // the list.
  std::vector<ids::WorkPlanNodeId> known;
  for (const auto& node : nodes) known.push_back(node.id);

  std::size_t total = 0;
  for (const auto& node : nodes) {
    const auto& deps = node.dependencies;
    if (deps.size() > kPlanNodeDependenciesMax || node.outputs.empty() || node.outputs.size() > kPlanNodeOutputsMax) {
      return kInvalid;
    }
    if (has_duplicate(deps, std::equal_to<>{}) || contains(deps, node.id)) return kInvalid;
    if (!std::all_of(deps.begin(), deps.end(), [&](auto dep) { return contains(known, dep); })) return kInvalid;
    const auto size = node_outputs_size(node.objective, node.outputs);
    if (!size) return WorkCheck::refused(size.error());
    total += *size;
  }
  if (total > kPlanTextBytes) return kCapacity;

  // Place every node whose dependencies are all placed, pass by pass; a pass that places nothing leaves a cycle.
  std::vector<bool> placed(nodes.size(), false);
  // Ids of the placed nodes, while `placed` is kept by index. A node counts as done at once, even
  // for later nodes in the same pass: with B needing A and C needing B, the order A, B, C takes
  // one pass, and C, B, A takes three.
  std::vector<ids::WorkPlanNodeId> done;
  while (done.size() < nodes.size()) {
    const std::size_t before = done.size();
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      if (placed[i]) continue;
      const auto& deps = nodes[i].dependencies;
      if (std::all_of(deps.begin(), deps.end(), [&](auto dep) { return contains(done, dep); })) {
        placed[i] = true;
        done.push_back(nodes[i].id);
      }
    }
    // Every pass that continues has placed at least one node, so the loop ends after at most
    // nodes.size() passes. Two nodes that need each other are refused here at the latest, when
    // neither can be placed.
    if (done.size() == before) return kInvalid;
  }
  return kAccepted;
}

// ---- Authoring state ------------------------------------------------------------------------------------------

namespace {
// Shared by the event check and question_is_valid, so a question that can be opened also passes
// the later snapshot check of its texts. An empty option list is accepted; two equal options are
// not.
WorkCheck check_question_texts(std::string_view prompt, const std::vector<std::string>& options) {
  NOMVEL_WORK_CHECK(check_text_limit(prompt, kQuestionTextBytes));
  if (options.size() > kQuestionOptionsMax) return kInvalid;
  for (const auto& option : options) NOMVEL_WORK_CHECK(check_text_limit(option, kQuestionOptionBytes));
  return has_duplicate(options, std::equal_to<>{}) ? kInvalid : kAccepted;
}

// Superseded and dismissed questions are history: they can be neither answered nor dismissed again.
bool is_history(WorkQuestionState state) {
  return state == WorkQuestionState::Superseded || state == WorkQuestionState::Dismissed;
}

// Current questions belong to the objective as it stands now. Editing the objective turns them
// into Superseded ones, and the snapshot check requires their objective_revision to match that of
// the work.
bool is_current(WorkQuestionState state) {
  return state == WorkQuestionState::Active || state == WorkQuestionState::Answered;
}

// The pointer goes into the vector itself, so a caller can change the question in place, but it
// must not be used after the vector grows or has elements erased.
WorkQuestion* find_question(std::vector<WorkQuestion>& questions, ids::WorkQuestionId id) {
  const auto it = std::find_if(questions.begin(), questions.end(), [&](const auto& q) { return q.id == id; });
  return it == questions.end() ? nullptr : &*it;
}

// The text and plan checks of each event; the others carry nothing to check.
struct EventCheck {
  WorkCheck operator()(const work_event::EditObjective& e) const {
    return check_text_limit(e.objective, kPlanObjectiveBytes);
  }
  WorkCheck operator()(const work_event::OpenQuestion& e) const { return check_question_texts(e.prompt, e.options); }
  WorkCheck operator()(const work_event::AnswerQuestion& e) const {
    return check_text_limit(e.answer, kQuestionTextBytes);
  }
  WorkCheck operator()(const work_event::ReplaceDraft& e) const { return plan_draft_is_valid(e.draft); }
  WorkCheck operator()(const work_event::ReplaceDraftWithContext& e) const {
    NOMVEL_WORK_CHECK(plan_draft_is_valid(e.draft));
    return context::disclosure_is_valid(e.context);
  }
  // Overload resolution prefers the exact overloads above; any other event lands here and is
  // accepted. A new event type that carries text or a draft needs its own overload, or it compiles
  // and goes unchecked.
  WorkCheck operator()(const auto&) const { return kAccepted; }
};

using Applied = std::expected<WorkChangeKind, WorkRefusal>;

// Changes `w` (a copy, already at the new revision) by one event. `old` is the revision the event was applied to.
struct EventApplier {
  // A reference, so the const overloads below can still change the snapshot; const covers the
  // reference, not what it refers to.
  WorkSnapshot& w;
  // One step behind w.revision. It becomes the basis_revision of new questions and plans.
  WorkRevision old;
  WorkAuthor author;

  // The questions changed: any plan was drafted from the questions as they were.
  void questions_changed() {
    // A kept plan would have a basis older than the new context_revision and fail the snapshot
    // check. Answering a question at revision 5 makes both revision and context_revision 6; a plan
    // drafted next gets basis 6 and revision 7.
    w.plan.reset();
    w.context_revision = w.revision;
  }

  // No check for an already archived work is needed here, because apply_work_event refuses this
  // event in that state.
  Applied operator()(const work_event::Archive&) const {
    w.lifecycle = WorkLifecycle::Archived;
    return WorkChangeKind::Archived;
  }
  Applied operator()(const work_event::Restore&) const {
    if (w.lifecycle != WorkLifecycle::Archived) return std::unexpected(WorkRefusal::Conflict);
    w.lifecycle = WorkLifecycle::Active;
    return WorkChangeKind::Restored;
  }
  // Removes history without calling questions_changed, so an existing plan survives. It also makes
  // room under kWorkQuestionsMax, and the removed ids are no longer found by OpenQuestion.
  Applied operator()(const work_event::CompactHistory&) const {
    std::erase_if(w.questions, [](const auto& q) { return is_history(q.state); });
    return WorkChangeKind::HistoryCompacted;
  }
  Applied operator()(const work_event::DismissQuestion& e) {
    WorkQuestion* q = find_question(w.questions, e.question);
    if (!q) return std::unexpected(WorkRefusal::NotFound);
    if (is_history(q->state)) return std::unexpected(WorkRefusal::Conflict);
    // An answered question can be dismissed too, and then keeps its answer and answer author.
    q->state = WorkQuestionState::Dismissed;
    questions_changed();
    return WorkChangeKind::QuestionDismissed;
  }
  Applied operator()(const work_event::EditObjective& e) {
    w.objective = e.objective;
    w.objective_author = author;
    // Advances even if the new text equals the old one. questions_changed below moves
    // context_revision to the same value, which keeps objective_revision <= context_revision <=
    // revision.
    w.objective_revision = w.revision;
    for (auto& q : w.questions) {
      if (is_current(q.state)) q.state = WorkQuestionState::Superseded;
    }
    questions_changed();
    return WorkChangeKind::ObjectiveEdited;
  }
  Applied operator()(const work_event::OpenQuestion& e) {
    // History counts towards this limit as well, so a work full of dismissed questions has to be
    // compacted before another can be opened.
    if (w.questions.size() >= kWorkQuestionsMax) return std::unexpected(WorkRefusal::Capacity);
    if (find_question(w.questions, e.question)) return std::unexpected(WorkRefusal::Conflict);
    // The basis is the revision before this event, since the snapshot check wants it strictly
    // below the current one. The objective revision cannot exceed that basis, because the snapshot
    // was validated before the event.
    w.questions.push_back(WorkQuestion{
        .id = e.question,
        .prompt = e.prompt,
        .options = e.options,
        .answer = std::nullopt,
        .state = WorkQuestionState::Active,
        .author = author,
        .answer_author = std::nullopt,
        .basis_revision = old,
        .objective_revision = w.objective_revision,
    });
    questions_changed();
    return WorkChangeKind::QuestionOpened;
  }
  Applied operator()(const work_event::AnswerQuestion& e) {
    WorkQuestion* q = find_question(w.questions, e.question);
    if (!q) return std::unexpected(WorkRefusal::NotFound);
    if (is_history(q->state)) return std::unexpected(WorkRefusal::Conflict);
    // An already answered question may be answered again: the new answer and author replace the
    // old ones, and the plan is dropped as for a first answer.
    q->answer = e.answer;
    q->answer_author = author;
    q->state = WorkQuestionState::Answered;
    questions_changed();
    return WorkChangeKind::QuestionAnswered;
  }
  Applied operator()(const work_event::ReplaceDraft& e) const { return replace(e.draft, std::nullopt); }
  Applied operator()(const work_event::ReplaceDraftWithContext& e) const { return replace(e.draft, e.context); }

  // Overwrites any earlier plan but leaves context_revision alone, since the questions did not
  // change. An Active question blocks the draft, as a valid snapshot cannot hold both.
  Applied replace(const WorkPlanDraft& draft, std::optional<context::WorkContextDisclosureV1> context) const {
    const bool asking = std::any_of(w.questions.begin(), w.questions.end(),
                                    [](const auto& q) { return q.state == WorkQuestionState::Active; });
    if (asking) return std::unexpected(WorkRefusal::Conflict);
    w.plan = WorkPlanRevision{author, w.revision, old, draft, std::move(context)};
    return WorkChangeKind::DraftReplaced;
  }
};
}  // namespace

// The enumerator's numeric value is the index, so these texts must stay in the order of
// WorkChangeKind. A new kind needs its entry here, since operator[] does not check the range.
std::string_view to_string(WorkChangeKind kind) {
  static constexpr std::array<std::string_view, 8> kTexts = {
      "archived",         "restored",        "history_compacted", "question_dismissed",
      "objective_edited", "question_opened", "question_answered", "draft_replaced"};
  return kTexts[static_cast<std::size_t>(kind)];
}

WorkSnapshot::WorkSnapshot() = default;
WorkSnapshot::WorkSnapshot(const WorkSnapshot&) = default;
WorkSnapshot::WorkSnapshot(WorkSnapshot&&) noexcept = default;
WorkSnapshot& WorkSnapshot::operator=(const WorkSnapshot&) = default;
WorkSnapshot& WorkSnapshot::operator=(WorkSnapshot&&) noexcept = default;
WorkSnapshot::~WorkSnapshot() = default;
bool operator==(const WorkSnapshot&, const WorkSnapshot&) = default;

std::expected<WorkSnapshot, WorkRefusal> new_work(ids::WorkId id, core::ids::ProfileId profile,
                                                  std::string_view objective) {
  if (!check_text_limit(objective, kPlanObjectiveBytes)) return std::unexpected(WorkRefusal::Invalid);
  WorkSnapshot w;
  w.id = id;
  w.profile = profile;
  w.objective = std::string(objective);
  return w;
}

// An open question outranks a plan. Each change recomputes the status from here instead of setting
// it by hand.
WorkAuthoringStatus derived_status(const WorkSnapshot& snapshot) {
  const auto& qs = snapshot.questions;
  if (std::any_of(qs.begin(), qs.end(), [](const auto& q) { return q.state == WorkQuestionState::Active; })) {
    return WorkAuthoringStatus::NeedsInput;
  }
  return snapshot.plan ? WorkAuthoringStatus::PlanReady : WorkAuthoringStatus::Draft;
}

WorkCheck question_is_valid(const WorkQuestion& q) {
  // Both revisions are present or both absent; the comparisons below rely on that when they
  // dereference them.
  if (q.basis_revision.has_value() != q.objective_revision.has_value()) return kInvalid;
  if (!q.basis_revision) {
    // Kept from before revisions were recorded: history only, by an unknown author.
    if (!is_history(q.state) || q.author != WorkAuthor::LegacyUnknown) return kInvalid;
  } else if (*q.objective_revision > *q.basis_revision) {
    // The objective a question was asked under cannot be newer than the snapshot it was asked on.
    return kInvalid;
  }
  // An answer and its author come together. Active forbids the pair, Answered requires it, and
  // history may have it or not, since a question can be superseded or dismissed before or after
  // being answered.
  if (q.answer.has_value() != q.answer_author.has_value()) return kInvalid;
  if (q.state == WorkQuestionState::Active && q.answer) return kInvalid;
  if (q.state == WorkQuestionState::Answered && !q.answer) return kInvalid;
  if (!check_question_texts(q.prompt, q.options)) return kInvalid;
  if (q.answer && !check_text_limit(*q.answer, kQuestionTextBytes)) return kInvalid;
  return kAccepted;
}

WorkCheck work_snapshot_is_valid(const WorkSnapshot& w) {
  if (w.schema_version != kWorkSchemaVersion || w.questions.size() > kWorkQuestionsMax) return kInvalid;
  if (w.objective_revision > w.context_revision || w.context_revision > w.revision) return kInvalid;
  if (!check_text_limit(w.objective, kPlanObjectiveBytes)) return kInvalid;

  for (const auto& q : w.questions) {
    if (!question_is_valid(q)) return kInvalid;
    // Opening a question raises the revision by one, so its basis stays strictly below the
    // snapshot's revision.
    if (q.basis_revision && *q.basis_revision >= w.revision) return kInvalid;
    if (is_current(q.state) && q.objective_revision != w.objective_revision) return kInvalid;
  }
  if (has_duplicate(w.questions, [](const auto& a, const auto& b) { return a.id == b.id; })) return kInvalid;

  if (w.plan) {
    const auto& plan = *w.plan;
    NOMVEL_WORK_CHECK(plan_draft_is_valid(plan.draft));
    // The plan may be older than the snapshot, because archiving, restoring and compacting raise
    // the revision without touching it: a plan at revision 7 with basis 6 stays valid when
    // archiving makes the snapshot 8.
    if (plan.revision > w.revision || plan.basis_revision < w.context_revision) return kInvalid;
    const auto after_basis = plan.basis_revision.next();
    if (!after_basis) return kCapacity;
    if (plan.revision != *after_basis) return kInvalid;
    // A plan stands only while nothing is being asked.
    if (derived_status(w) == WorkAuthoringStatus::NeedsInput) return kInvalid;
  }
  // The status is stored although it can be derived, so a snapshot whose stored value disagrees is
  // refused.
  return w.status == derived_status(w) ? kAccepted : kInvalid;
}

WorkCheck check_work_event(const WorkEvent& event) { return std::visit(EventCheck{}, event); }

std::expected<WorkEventResult, WorkRefusal> apply_work_event(const WorkSnapshot& snapshot, WorkRevision expected,
                                                             const WorkEvent& event, WorkAuthor author) {
  const auto refuse = [](WorkCheck c) { return std::unexpected(c.refusal()); };
  if (const WorkCheck c = work_snapshot_is_valid(snapshot); !c) return refuse(c);
  // Guards against lost updates: a caller that expects revision 4 while the snapshot is at 5 gets
  // Conflict, whatever the event contains, since the event is checked only afterwards.
  if (snapshot.revision != expected) return std::unexpected(WorkRefusal::Conflict);
  if (const WorkCheck c = check_work_event(event); !c) return refuse(c);

  const bool allowed_while_archived = std::holds_alternative<work_event::Restore>(event) ||
                              std::holds_alternative<work_event::CompactHistory>(event);
  if (snapshot.lifecycle == WorkLifecycle::Archived && !allowed_while_archived) {
    return std::unexpected(WorkRefusal::Conflict);
  }
  const auto next = snapshot.revision.next();
  if (!next) return std::unexpected(WorkRefusal::Capacity);

  // Archived just fills the field until the applied event reports its real kind.
  WorkEventResult result{snapshot, WorkChangeKind::Archived};
  WorkSnapshot& w = result.snapshot;
  w.revision = *next;
  EventApplier apply{w, snapshot.revision, author};
  const Applied change = std::visit(apply, event);
  if (!change) return std::unexpected(change.error());
  result.change = *change;
  // Must come before the final check, which compares the stored status with the derived one.
  w.status = derived_status(w);
  if (const WorkCheck c = work_snapshot_is_valid(w); !c) return refuse(c);
  return result;
}

}  // namespace nomvel::core::work
