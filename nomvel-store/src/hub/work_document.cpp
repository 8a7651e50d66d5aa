// The Work document tables. Every SELECT caps its text columns in the statement itself, so an over-long stored value
// arrives as NULL and is refused without being loaded; any NULL, non-canonical or out-of-order value refuses the
// whole read, and stored JSON bodies pass the bounded JSON scan before they are parsed.
#include "nomvel/store/hub/work_document.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "hub/work_rows.hpp"
#include "nomvel/core/work/bodies.hpp"
#include "nomvel/core/work/environment.hpp"
#include "nomvel/core/work/execution_records.hpp"
#include "nomvel/core/work/plan_json.hpp"
#include "nomvel/store/bounded_json.hpp"
#include "nomvel/store/queries.hpp"
#include "nomvel/store/row_layouts.hpp"

namespace nomvel::store {

namespace work = core::work;
using work::WorkRevision;
using work::ids::WorkId;

namespace work_document_rows {

using namespace work_rows;

// The CASE guards measure the value cast to BLOB, so the limits count bytes, whereas length() on
// text counts characters. An id must be exactly 26 bytes long; the author has just an upper bound.
constexpr std::string_view kLoadPlanSql =
    "SELECT CASE WHEN length(CAST(plan_id AS BLOB)) = 26 THEN plan_id END, basis_revision, "
    "CASE WHEN length(CAST(author AS BLOB)) <= 32 THEN author END "
    "FROM work_plans WHERE work_id = ?1 AND revision = ?2";
// LIMIT 65 is one more than the 64 nodes a plan may hold. A 65th row therefore reaches
// read_positioned_body with k = 64 and is refused there, instead of being cut off silently. ORDER
// BY position is what lets the reader compare row k with position k.
constexpr std::string_view kLoadNodesSql =
    "SELECT CASE WHEN length(CAST(node_id AS BLOB)) = 26 THEN node_id END, position, "
    "CASE WHEN length(CAST(body AS BLOB)) <= 131072 THEN body END "
    "FROM work_plan_nodes WHERE work_id = ?1 AND plan_revision = ?2 ORDER BY position LIMIT 65";
// The cursor is exclusive (id > ?1), and a NULL cursor starts at the first id. Ordering by the
// same column as the comparison keeps pages from overlapping or skipping a row.
constexpr std::string_view kListWorksSql =
    "SELECT CASE WHEN length(CAST(id AS BLOB)) = 26 THEN id END, revision, "
    "CASE WHEN length(CAST(status AS BLOB)) <= 16 THEN status END, "
    "CASE WHEN length(CAST(objective AS BLOB)) <= 8192 THEN objective END, schema_version, "
    "CASE WHEN length(CAST(lifecycle AS BLOB)) <= 16 THEN lifecycle END "
    "FROM works WHERE (?1 IS NULL OR id > ?1) ORDER BY id LIMIT ?2";
// Parameters follow the order of plan_params in insert_work_plan_revision.
constexpr std::string_view kInsertPlanSql =
    "INSERT INTO work_plans(work_id, revision, plan_id, basis_revision, author) VALUES (?1, ?2, ?3, ?4, ?5)";
constexpr std::string_view kInsertNodeSql =
    "INSERT INTO work_plan_nodes(work_id, plan_revision, node_id, position, body) VALUES (?1, ?2, ?3, ?4, ?5)";
// The WHERE clause on the old revision makes this a compare-and-set: a writer holding an outdated
// revision changes zero rows. max() keeps updated_unix_ms from going backwards when the wall clock
// does.
constexpr std::string_view kBumpRevisionSql =
    "UPDATE works SET revision = ?3, updated_unix_ms = max(updated_unix_ms, ?4) WHERE id = ?1 AND revision = ?2";
// The event takes its time from the works row, not from a clock, so that row must be updated
// before the event is recorded; otherwise the event would carry the time of the previous change.
constexpr std::string_view kRecordEventSql =
    "INSERT INTO work_events(work_id, revision, kind, recorded_unix_ms, author) "
    "VALUES (?1, ?2, ?3, (SELECT updated_unix_ms FROM works WHERE id = ?1), ?4)";

// SQL text cannot use the C++ constants, so these asserts stop the build when a limit changes and
// a literal such as 131072 or LIMIT 65 in a statement does not.
static_assert(work::kWorkBodyBytes == 131072 && work::kWorkQuestionsMax + 1 == 33 && work::kPlanNodesMax + 1 == 65);
static_assert(work::kPlanObjectiveBytes == 8192);

// A text's place in the array is the numeric value of its WorkEventKind, and the text is what goes
// into work_events.kind. Moving an entry would file events under another kind's name.
constexpr std::array<std::string_view, 10> kEventKindTexts = {
    "runtime_changed",  "archived",        "restored",          "history_compacted", "question_dismissed",
    "created",          "objective_edited", "question_opened",  "question_answered", "draft_replaced"};

// A stored body: the bounded JSON scan first, then the record's reader.
template <class T>
WorkStoreResult<T> decode_body(std::string_view text) {
  // The node query already caps its body column, but this function also serves text handed in
  // through the receipt decoders, so the size is tested again before any scanning starts.
  if (text.size() > work::kWorkBodyBytes) return std::unexpected(WorkStoreRefusal::Invalid);
  if (!check_bounded_json(text, kRecordJsonStringLimit)) return std::unexpected(WorkStoreRefusal::Invalid);
  auto decoded = json::read<T>(text, json::persisted);
  if (!decoded) return std::unexpected(WorkStoreRefusal::Invalid);
  return std::move(*decoded);
}

template <class T>
WorkStoreResult<std::string> encode_body(const T& record) {
  // A record that cannot be encoded is reported as Capacity, while the reading side reports
  // unusable text as Invalid. Callers can thus tell a record refused on writing from a damaged
  // one.
  auto body = work::encode_work_body(record);
  if (!body) return std::unexpected(WorkStoreRefusal::Capacity);
  return std::move(*body);
}

// One row of a positioned list (questions, plan nodes): the k-th row must sit at position k, and its body, decoded,
// must carry the id of its id column.
template <class T>
WorkStoreResult<T> read_positioned_body(const Row& row, std::size_t k, std::size_t max) {
  // k counts the rows already taken, so with max = 64 the rows k = 0 to 63 pass and the next one
  // stops here, before its columns are read.
  if (k >= max) return std::unexpected(WorkStoreRefusal::Invalid);
  NOMVEL_WORK_TRY(id, work_rows::column(row.read_optional_text(0)));
  NOMVEL_WORK_TRY(position, work_rows::column(row.read_i64(1)));
  NOMVEL_WORK_TRY(body, work_rows::column(row.read_optional_text(2)));
  // Each name holds a result around an optional: the first * gives the optional, the second the
  // text. An empty optional is a NULL column, which includes a value over the SELECT's cap.
  if (!*id || !*body) return std::unexpected(WorkStoreRefusal::Invalid);
  NOMVEL_WORK_TRY(record, decode_body<T>(**body));
  // The sign is tested before the cast, since a negative position would otherwise turn into a huge
  // unsigned number. Stored positions 0, 1, 3 fail on the third row, where k is 2, so gaps and
  // duplicates are both refused.
  if (*position < 0 || static_cast<std::uint64_t>(*position) != k) return std::unexpected(WorkStoreRefusal::Invalid);
  if (record->id.to_string() != **id) return std::unexpected(WorkStoreRefusal::Invalid);
  return std::move(*record);
}

// The Work row as its layout reads it; a required column out of its bound is a damaged row.
WorkStoreResult<WorkRowLayout> read_work_row(const Row& row) { return work_rows::column(read_work_row_layout(row)); }

// Turns a raw column value into a WorkRevision. A number the type does not accept counts as
// damaged data, hence Invalid.
WorkStoreResult<WorkRevision> stored_revision(std::int64_t value) {
  auto revision = WorkRevision::from_value(value);
  if (!revision) return std::unexpected(WorkStoreRefusal::Invalid);
  return *revision;
}

// The journal holds exactly one event for every revision from the floor to the current one, and at most 2,048.
WorkStoreResult<void> check_event_journal(Connection& connection, std::string_view work_text, std::int64_t floor,
                                          std::int64_t revision) {
  auto span = read_work_event_span(connection, work_text);
  if (!span) return std::unexpected(work_read_refusal(span.error()));
  // Count and both ends together show that no revision is missing, provided no revision occurs
  // twice. With floor 5 and revision 9 the journal needs lowest 5, highest 9 and 9 - 5 + 1 = 5
  // events; 4 events would mean a gap. count >= 0 is tested first so that the unsigned cast is
  // meaningful.
  const bool contiguous = floor >= 1 && span->count >= 0 && static_cast<std::uint64_t>(span->count) <= kWorkEventsMax &&
                          span->lowest_revision == floor && span->highest_revision == revision &&
                          span->count == revision - floor + 1;
  if (!contiguous) return std::unexpected(WorkStoreRefusal::Invalid);
  return {};
}

// The plan revisions an execution load needs, each loaded once.
class PlanRevisions {
 public:
  PlanRevisions(Connection& connection, WorkId work) : connection_(connection), work_(work) {}
  // The returned pointer refers to an element of plans_. A later get that loads another revision
  // may reallocate the vector, so use the pointer before calling get again, as check_against_plan
  // does. The linear search runs over the distinct revisions loaded so far.
  WorkStoreResult<const work::WorkPlanRevision*> get(WorkRevision revision) {
    for (const auto& plan : plans_)
      if (plan.revision == revision) return &plan;
    NOMVEL_WORK_TRY(plan, load_work_plan_revision(connection_, work_, revision));
    plans_.push_back(std::move(*plan));
    return &plans_.back();
  }

 private:
  // Held by reference, so the connection must outlive this object. The functions here create one
  // instance per call, and loaded plans are not kept between calls.
  Connection& connection_;
  WorkId work_;
  std::vector<work::WorkPlanRevision> plans_;
};

// The execution passes its check against the plan revision it was approved for and the Work's revision.
WorkStoreResult<void> check_against_plan(PlanRevisions& plans, const WorkExecutionRecord& execution,
                                         WorkRevision work_revision) {
  // A refusal from loading the plan is passed on as it is. On success plan is a result around a
  // pointer, which is why the next line dereferences it twice.
  NOMVEL_WORK_TRY(plan, plans.get(execution.fact.spec.plan_revision));
  return accepted_or(work::runtime::check_execution_fact(execution.fact, **plan, work_revision));
}


}  // namespace work_document_rows

// The enum value indexes the table directly with no range check, so kind has to be one of the ten
// that kEventKindTexts covers.
std::string_view work_event_kind_text(WorkEventKind kind) {
  return work_document_rows::kEventKindTexts[static_cast<std::size_t>(kind)];
}

// Maps a document change to the event that records it. RuntimeChanged does not come out of this
// mapping; bump_work_revision passes it directly.
WorkEventKind work_event_kind(work::WorkChangeKind change) {
  switch (change) {
    case work::WorkChangeKind::Archived:
      return WorkEventKind::Archived;
    case work::WorkChangeKind::Restored:
      return WorkEventKind::Restored;
    case work::WorkChangeKind::HistoryCompacted:
      return WorkEventKind::HistoryCompacted;
    case work::WorkChangeKind::QuestionDismissed:
      return WorkEventKind::QuestionDismissed;
    case work::WorkChangeKind::ObjectiveEdited:
      return WorkEventKind::ObjectiveEdited;
    case work::WorkChangeKind::QuestionOpened:
      return WorkEventKind::QuestionOpened;
    case work::WorkChangeKind::QuestionAnswered:
      return WorkEventKind::QuestionAnswered;
    // DraftReplaced leaves the switch and shares the final return with any value that has no case.
    // Since there is no default, a compiler's switch warning can point out a newly added kind,
    // which would otherwise be recorded as a draft replacement.
    case work::WorkChangeKind::DraftReplaced:
      break;
  }
  return WorkEventKind::DraftReplaced;
}

// ---- Clock ----

WorkStoreResult<std::int64_t> unix_ms_from_file_time(std::int64_t ticks) {
  // A time at or before the start of 1970 is refused, so the result is never negative and the
  // subtraction below cannot overflow.
  if (ticks <= core::kFileTimeUnixEpochTicks) return std::unexpected(WorkStoreRefusal::StorageFailure);
  const std::int64_t since_1970 = ticks - core::kFileTimeUnixEpochTicks;
  // Ticks are 100 ns long, 10,000,000 to the second. Whole seconds and the rest are converted
  // separately, dropping fractions of a millisecond: 12,345,678 ticks give 1 * 1000 + 2,345,678 /
  // 10,000 = 1234 ms.
  return since_1970 / 10'000'000 * 1000 + since_1970 % 10'000'000 / 10'000;
}

WorkStoreResult<std::int64_t> current_unix_ms(platform::Clock& clock) {
  using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
  const std::int64_t since_1970 =
      std::chrono::duration_cast<Ticks>(clock.wall_now().time_since_epoch()).count();
  // The epoch offset is added here and taken off again inside the call, so a clock reading passes
  // the same range check as a file time. A clock set to 1970 or earlier yields StorageFailure.
  return unix_ms_from_file_time(core::kFileTimeUnixEpochTicks + since_1970);
}

// ---- Stored bodies ----

WorkStoreResult<std::string> encode_work_question_body(const work::WorkQuestion& question) {
  using namespace work_document_rows;
  // This and the wrappers below fix the record type of the body templates, giving callers plain
  // functions for questions and both kinds of receipt.
  return encode_body(question);
}
WorkStoreResult<std::string> encode_authoring_receipt_body(const work::authoring::WorkAuthoringReceipt& receipt) {
  using namespace work_document_rows;
  return encode_body(receipt);
}
WorkStoreResult<std::string> encode_command_receipt_body(const work::runtime::WorkCommandReceipt& receipt) {
  using namespace work_document_rows;
  return encode_body(receipt);
}
WorkStoreResult<work::authoring::WorkAuthoringReceipt> decode_authoring_receipt_body(std::string_view text) {
  using namespace work_document_rows;
  return decode_body<work::authoring::WorkAuthoringReceipt>(text);
}
WorkStoreResult<work::runtime::WorkCommandReceipt> decode_command_receipt_body(std::string_view text) {
  using namespace work_document_rows;
  return decode_body<work::runtime::WorkCommandReceipt>(text);
}

// ---- Loading ----

WorkStoreResult<work::WorkSnapshot> load_work_document(Connection& connection, core::ids::ProfileId profile,
                                                       WorkId work) {
  using namespace work_document_rows;
  const std::string work_text = work.to_string();
  const Param work_param[] = {work_text};
  // A Work without a row is NotFound; a row that cannot be read correctly is refused separately by
  // read_work_row.
  NOMVEL_WORK_TRY(row, work_rows::one_row(connection, kWorkRowSql, work_param, WorkStoreRefusal::NotFound,
                                          read_work_row));
  NOMVEL_WORK_TRY(revision, stored_revision(row->revision));

  work::WorkSnapshot snapshot;
  std::size_t k = 0;
  // k lives outside the lambda and rises by one per row, which gives read_positioned_body the
  // expected position. Each question is also validated by itself before it joins the snapshot.
  const auto take_question = [&](const Row& r) -> WorkStoreResult<void> {
    NOMVEL_WORK_TRY(question, read_positioned_body<work::WorkQuestion>(r, k++, work::kWorkQuestionsMax));
    NOMVEL_WORK_TRY(checked, accepted_or(work::question_is_valid(*question)));
    snapshot.questions.push_back(std::move(*question));
    return {};
  };
  NOMVEL_WORK_TRY(questions, work_rows::for_each_row(connection, kWorkQuestionRowsSql, work_param, take_question));

  NOMVEL_WORK_TRY(lifecycle, parse_lifecycle(row->lifecycle));
  NOMVEL_WORK_TRY(objective_revision, stored_revision(row->objective_revision));
  NOMVEL_WORK_TRY(context_revision, stored_revision(row->context_revision));
  NOMVEL_WORK_TRY(author, parse_author(row->objective_author));
  NOMVEL_WORK_TRY(status, parse_status(row->status));
  if (!row->objective) return std::unexpected(WorkStoreRefusal::Invalid);

  // A Work may have no current plan; snapshot.plan then stays unset. When there is one, the plan
  // is loaded in full, nodes included, with the checks of load_work_plan_revision.
  if (row->current_plan) {
    NOMVEL_WORK_TRY(plan_revision, stored_revision(*row->current_plan));
    NOMVEL_WORK_TRY(plan, load_work_plan_revision(connection, work, *plan_revision));
    snapshot.plan = std::move(*plan);
  }

  snapshot.id = work;
  // The profile is the caller's argument; the row query binds the Work id alone, so nothing in
  // this function compares the two.
  snapshot.profile = profile;
  snapshot.schema_version = row->schema_version;
  snapshot.revision = *revision;
  snapshot.objective_revision = *objective_revision;
  snapshot.context_revision = *context_revision;
  snapshot.objective = std::move(*row->objective);
  snapshot.objective_author = *author;
  snapshot.status = *status;
  snapshot.lifecycle = *lifecycle;
  // Runs after every field is filled in, because it judges the snapshot as a whole and not its
  // separate columns.
  NOMVEL_WORK_TRY(valid, accepted_or(work::work_snapshot_is_valid(snapshot)));

  // Ties the row to its journal: a revision raised without its event, or an event without a raised
  // revision, makes the whole load fail. Writers must therefore change both together.
  NOMVEL_WORK_TRY(journal, check_event_journal(connection, work_text, row->event_floor, row->revision));
  return snapshot;
}

WorkStoreResult<work::WorkPlanRevision> load_work_plan_revision(Connection& connection, WorkId work,
                                                                WorkRevision revision) {
  using namespace work_document_rows;
  const std::string work_text = work.to_string();
  const Param params[] = {work_text, revision.value()};
  struct PlanRow {
    std::optional<std::string> plan_id;
    std::int64_t basis_revision = 0;
    std::optional<std::string> author;
  };
  NOMVEL_WORK_TRY(row, work_rows::one_row(connection, kLoadPlanSql, params, WorkStoreRefusal::NotFound,
                                          [](const Row& r) -> WorkStoreResult<PlanRow> {
                                            NOMVEL_WORK_TRY(plan_id, work_rows::column(r.read_optional_text(0)));
                                            NOMVEL_WORK_TRY(basis, work_rows::column(r.read_i64(1)));
                                            NOMVEL_WORK_TRY(author, work_rows::column(r.read_optional_text(2)));
                                            return PlanRow{std::move(*plan_id), *basis, std::move(*author)};
                                          }));

  work::WorkPlanRevision plan;
  std::size_t k = 0;
  // Both queries take the same parameters, Work id and revision. Nodes are appended in position
  // order, so the draft's node order equals the stored one.
  NOMVEL_WORK_TRY(nodes, work_rows::for_each_row(connection, kLoadNodesSql, params,
                                                 [&](const Row& r) -> WorkStoreResult<void> {
                                                   NOMVEL_WORK_TRY(node, read_positioned_body<work::WorkPlanNode>(
                                                                             r, k++, work::kPlanNodesMax));
                                                   plan.draft.nodes.push_back(std::move(*node));
                                                   return {};
                                                 }));

  NOMVEL_WORK_TRY(author, parse_author(row->author));
  NOMVEL_WORK_TRY(basis, stored_revision(row->basis_revision));
  if (!row->plan_id) return std::unexpected(WorkStoreRefusal::Invalid);
  auto plan_id = work::ids::WorkPlanId::parse_canonical(*row->plan_id);
  if (!plan_id) return std::unexpected(WorkStoreRefusal::Invalid);
  plan.author = *author;
  plan.revision = revision;
  plan.basis_revision = *basis;
  plan.draft.id = *plan_id;
  NOMVEL_WORK_TRY(valid, accepted_or(work::plan_draft_is_valid(plan.draft)));
  // A plan revision directly follows its basis: with basis 3, only revision 4 is accepted. A basis
  // that has no successor is reported as Capacity.
  const auto after_basis = basis->next();
  if (!after_basis) return std::unexpected(WorkStoreRefusal::Capacity);
  if (*after_basis != revision) return std::unexpected(WorkStoreRefusal::Invalid);
  return plan;
}

WorkStoreResult<work::runtime::WorkRuntimeProjection> load_work_snapshot(
    Connection& connection, core::ids::ProfileId profile, WorkId work,
    work::ids::WorkRuntimeSessionId current_session) {
  using namespace work_document_rows;
  NOMVEL_WORK_TRY(document, load_work_document(connection, profile, work));
  NOMVEL_WORK_TRY(executions, load_work_executions(connection, work));
  work::runtime::WorkRuntimeProjection projection;
  projection.work = std::move(*document);
  // Executions approved for the same plan revision share one loaded plan, so the plan queries run
  // once per distinct revision.
  PlanRevisions plans(connection, work);
  for (WorkExecutionRecord& execution : *executions) {
    NOMVEL_WORK_TRY(checked, check_against_plan(plans, execution, projection.work.revision));
    // A live execution owned by another session is listed as interrupted. It still goes into
    // owners and executions below, so interrupted is an extra marking and does not take it out of
    // the projection.
    if (execution_is_live(execution.fact.status) && execution.owner_session != current_session) {
      projection.interrupted.push_back(execution.fact.id);
    }
    // owners is filled before the fact is moved away, as the id is read from that fact. Both lists
    // grow together, so entry i of one belongs to entry i of the other.
    projection.owners.push_back({execution.fact.id, execution.owner_session});
    projection.executions.push_back(std::move(execution.fact));
  }
  return projection;
}

// Succeeds when no execution of the Work is live, which includes a Work with no executions. The
// revision comes from the caller, and the document itself is not loaded.
WorkStoreResult<void> check_work_executions_settled(Connection& connection, WorkId work, WorkRevision revision) {
  using namespace work_document_rows;
  NOMVEL_WORK_TRY(executions, load_work_executions(connection, work));
  PlanRevisions plans(connection, work);
  for (const WorkExecutionRecord& execution : *executions) {
    NOMVEL_WORK_TRY(checked, check_against_plan(plans, execution, revision));
    // The loop stops at the first live execution with Conflict. The plan check comes first, so an
    // execution that fails it is reported by that refusal even when it is also live.
    if (execution_is_live(execution.fact.status)) return std::unexpected(WorkStoreRefusal::Conflict);
  }
  return {};
}

WorkStoreResult<WorkExecutionStep> load_work_execution_step(Connection& connection, core::ids::ProfileId profile,
                                                            WorkId work, work::ids::WorkExecutionId execution,
                                                            work::ids::WorkStepId step) {
  using namespace work_document_rows;
  // The full document load supplies the revision that the plan check needs, and it refuses a
  // damaged Work before any step is handed out.
  NOMVEL_WORK_TRY(document, load_work_document(connection, profile, work));
  NOMVEL_WORK_TRY(executions, load_work_executions(connection, work));
  auto found = std::ranges::find_if(*executions, [&](const auto& e) { return e.fact.id == execution; });
  if (found == executions->end()) return std::unexpected(WorkStoreRefusal::NotFound);
  PlanRevisions plans(connection, work);
  // Only the requested execution is checked against its plan. An unknown execution and an unknown
  // step both end as NotFound.
  NOMVEL_WORK_TRY(checked, check_against_plan(plans, *found, document->revision));
  const auto& steps = found->fact.steps;
  auto step_record = std::ranges::find_if(steps, [&](const auto& s) { return s.id == step; });
  if (step_record == steps.end()) return std::unexpected(WorkStoreRefusal::NotFound);
  WorkExecutionStep out{std::move(*found), *step_record};
  return out;
}

WorkStoreResult<work::runtime::WorkStepFact> find_work_execution_step(Connection& connection,
                                                                      core::ids::ProfileId profile, WorkId work,
                                                                      work::ids::WorkExecutionId execution,
                                                                      work::ids::WorkStepId step) {
  using namespace work_document_rows;
  // Shares all checks of load_work_execution_step and keeps just the step, for callers that do not
  // need the execution around it.
  NOMVEL_WORK_TRY(found, load_work_execution_step(connection, profile, work, execution, step));
  return std::move(found->step);
}

WorkStoreResult<WorkListPage> list_works_page(Connection& connection, std::optional<WorkId> cursor,
                                              std::uint32_t limit) {
  using namespace work_document_rows;
  // A zero limit is refused rather than answered with an empty page; the paging code at the end
  // also relies on at least one entry remaining after the extra row is dropped.
  if (limit == 0 || limit > kWorkListPageMax) return std::unexpected(WorkStoreRefusal::Invalid);
  const std::optional<std::string> cursor_text = cursor ? std::optional(cursor->to_string()) : std::nullopt;
  // One row more than requested is fetched, to learn whether another page exists without a second
  // query.
  const Param params[] = {cursor_text, std::int64_t{limit} + 1};
  WorkListPage page;
  NOMVEL_WORK_TRY(read, work_rows::for_each_row(
                            connection, kListWorksSql, params, [&](const Row& r) -> WorkStoreResult<void> {
                              NOMVEL_WORK_TRY(id_text, work_rows::column(r.read_optional_text(0)));
                              NOMVEL_WORK_TRY(revision, work_rows::column(r.read_i64(1)));
                              NOMVEL_WORK_TRY(status_text, work_rows::column(r.read_optional_text(2)));
                              NOMVEL_WORK_TRY(objective, work_rows::column(r.read_optional_text(3)));
                              NOMVEL_WORK_TRY(schema_version, work_rows::column(r.read_i64(4)));
                              NOMVEL_WORK_TRY(lifecycle_text, work_rows::column(r.read_optional_text(5)));
                              work::port::WorkSummary entry;
                              NOMVEL_WORK_TRY(lifecycle, parse_lifecycle(*lifecycle_text));
                              if (!*id_text) return std::unexpected(WorkStoreRefusal::Invalid);
                              auto id = WorkId::parse_canonical(**id_text);
                              if (!id) return std::unexpected(WorkStoreRefusal::Invalid);
                              NOMVEL_WORK_TRY(stored, stored_revision(*revision));
                              NOMVEL_WORK_TRY(status, parse_status(*status_text));
                              // The list accepts just the current schema version, so one Work
                              // stored under a different version refuses the whole page.
                              if (!*objective || *schema_version != work::kWorkSchemaVersion) {
                                return std::unexpected(WorkStoreRefusal::Invalid);
                              }
                              NOMVEL_WORK_TRY(text, accepted_or(work::check_text_limit(**objective,
                                                                                       work::kPlanObjectiveBytes)));
                              entry.lifecycle = *lifecycle;
                              entry.id = *id;
                              entry.revision = *stored;
                              entry.status = *status;
                              entry.objective = std::move(**objective);
                              page.works.push_back(std::move(entry));
                              return {};
                            }));
  // With limit 20 and 21 rows read, the last is dropped and next becomes the id of the 20th; the
  // exclusive cursor then starts the following page at the 21st. With 20 rows or fewer, next stays
  // empty and marks the end.
  if (page.works.size() > limit) {
    page.works.pop_back();
    page.next = page.works.back().id;
  }
  return page;
}

// ---- Writing ----

WorkStoreResult<void> insert_work_plan_revision(Connection& connection, WorkId work,
                                                const work::WorkPlanRevision& plan) {
  using namespace work_document_rows;
  const std::string work_text = work.to_string();
  const std::string plan_text = plan.draft.id.to_string();
  // plan_text and work_text are named variables, so the strings stay alive until the statement has
  // run.
  const Param plan_params[] = {work_text, plan.revision.value(), plan_text, plan.basis_revision.value(),
                               author_text(plan.author)};
  NOMVEL_WORK_TRY(inserted, work_rows::execute(connection, kInsertPlanSql, plan_params));
  // The plan row is already in when the nodes follow. A node that fails to encode or insert
  // returns at once and leaves the earlier inserts executed, so keeping the plan whole depends on
  // the caller's transaction.
  for (std::size_t k = 0; k < plan.draft.nodes.size(); ++k) {
    const work::WorkPlanNode& node = plan.draft.nodes[k];
    NOMVEL_WORK_TRY(body, encode_body(node));
    const std::string node_text = node.id.to_string();
    // The index k is stored as the position, counting from 0 without gaps, exactly what
    // read_positioned_body demands on loading.
    const Param node_params[] = {work_text, plan.revision.value(), node_text, k, *body};
    NOMVEL_WORK_TRY(node_inserted, work_rows::execute(connection, kInsertNodeSql, node_params));
  }
  return {};
}

WorkStoreResult<WorkRevision> bump_work_revision(Connection& connection, WorkId work, WorkRevision revision,
                                                 work::WorkAuthor author, platform::Clock& clock) {
  using namespace work_document_rows;
  // The successor is worked out before anything is written, so a revision at its upper end is
  // refused with the row untouched.
  const auto next = revision.next();
  if (!next) return std::unexpected(WorkStoreRefusal::Capacity);
  NOMVEL_WORK_TRY(now, current_unix_ms(clock));
  const std::string work_text = work.to_string();
  const Param params[] = {work_text, revision.value(), next->value(), *now};
  NOMVEL_WORK_TRY(changed, work_rows::execute(connection, kBumpRevisionSql, params));
  // Zero changed rows means that the Work has moved past the given revision or does not exist;
  // both are reported as Conflict.
  if (*changed != 1) return std::unexpected(WorkStoreRefusal::Conflict);
  // Records the event under the new revision: going from 7 to 8, the row holds 8 and the journal
  // gains event 8, which keeps check_event_journal satisfied. It must follow the update, from
  // which the event takes its time.
  NOMVEL_WORK_TRY(recorded, record_work_event(connection, work, *next, WorkEventKind::RuntimeChanged, author));
  return *next;
}

// Adds the one journal entry for a revision that the works row already carries. It does not raise
// the revision itself, so each caller pairs it with its own update.
WorkStoreResult<void> record_work_event(Connection& connection, WorkId work, WorkRevision revision,
                                        WorkEventKind kind, work::WorkAuthor author) {
  using namespace work_document_rows;
  const std::string work_text = work.to_string();
  const Param params[] = {work_text, revision.value(), work_event_kind_text(kind), author_text(author)};
  NOMVEL_WORK_TRY(inserted, work_rows::execute(connection, kRecordEventSql, params));
  return {};
}

}  // namespace nomvel::store
