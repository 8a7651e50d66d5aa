// Creating, editing, deleting and reading Works. The edit itself is the Work model's (`apply_work_event`): here it
// is loaded, checked against the live executions, written back by compare-and-swap on the expected revision, and
// journalled; a refusal leaves everything to the actor's rollback.
#include <utility>
#include <variant>

#include "hub/work_rows.hpp"
#include "nomvel/store/hub/work_document.hpp"
#include "nomvel/store/queries.hpp"

namespace nomvel::store {

namespace work_edit_rows {

namespace work = core::work;
using namespace work_rows;

// The literals must agree with the snapshot from `new_work`, because `create_work` returns that
// snapshot without reading the row back. ?3 fills both timestamps, so a new Work starts with them
// equal.
constexpr std::string_view kInsertWorkSql =
    "INSERT INTO works(id, schema_version, revision, status, objective, created_unix_ms, updated_unix_ms, lifecycle, "
    "objective_revision, context_revision, objective_author) "
    "VALUES (?1, 2, 1, 'draft', ?2, ?3, ?3, 'active', 1, 1, ?4)";
// The `coalesce` to -1 matters for a Work with no current plan: comparing a revision with NULL
// yields NULL, and no plan would be pruned. With -1 the comparison is true for any real revision,
// so the execution test alone decides.
constexpr std::string_view kPrunePlansSql =
    "DELETE FROM work_plans WHERE work_id = ?1 AND revision != coalesce((SELECT current_plan FROM works WHERE id = "
    "?1), -1) AND NOT EXISTS (SELECT 1 FROM work_executions e WHERE e.work_id = ?1 AND e.plan_revision = "
    "work_plans.revision)";
constexpr std::string_view kDeleteQuestionsSql = "DELETE FROM work_questions WHERE work_id = ?1";
// The bound is strict, so the event at the floor revision itself survives.
constexpr std::string_view kPruneEventsSql = "DELETE FROM work_events WHERE work_id = ?1 AND revision < ?2";
// `max` keeps the floor from moving back down: a stored floor of 40 stays 40 when 37 is passed.
constexpr std::string_view kRaiseFloorSql = "UPDATE works SET event_floor = max(event_floor, ?2) WHERE id = ?1";
// The `revision = ?2` test makes this a compare-and-swap: a stale expectation changes zero rows,
// which `write_work_row` turns into Conflict. The `max` keeps the update time from going backwards
// when the clock does.
constexpr std::string_view kUpdateWorkSql =
    "UPDATE works SET revision = ?3, status = ?4, objective = ?5, current_plan = ?6, "
    "updated_unix_ms = max(updated_unix_ms, ?7), lifecycle = ?8, objective_revision = ?9, context_revision = ?10, "
    "objective_author = ?11 WHERE id = ?1 AND revision = ?2";
// On conflict only the body changes, and a question already stored keeps its position. Giving
// survivors new positions therefore needs their old rows deleted first, as `compact_history` does.
constexpr std::string_view kWriteQuestionSql =
    "INSERT INTO work_questions(work_id, question_id, position, body) VALUES (?1, ?2, ?3, ?4) "
    "ON CONFLICT(work_id, question_id) DO UPDATE SET body = excluded.body";
constexpr std::string_view kDeleteWorkSql = "DELETE FROM works WHERE id = ?1 AND revision = ?2";
constexpr std::string_view kPlanRevisionsSql =
    "SELECT revision FROM work_plans WHERE work_id = ?1 ORDER BY revision LIMIT 33";

// The compaction keeps the events of the 64 latest revisions before it; its own event makes 65.
constexpr std::int64_t kEventsKeptByCompaction = 64;

// Drops every plan but the current one and those an execution was approved for, every question (the survivors are
// written back with the Work), and the events below the new floor.
WorkStoreResult<void> compact_history(Connection& connection, std::string_view work_text, std::int64_t before) {
  const Param work_param[] = {work_text};
  // The statement reads `current_plan` from the row as stored now; `edit_work` updates that row
  // only after this function returns.
  NOMVEL_WORK_TRY(plans, work_rows::execute(connection, kPrunePlansSql, work_param));
  NOMVEL_WORK_TRY(questions, work_rows::execute(connection, kDeleteQuestionsSql, work_param));
  // With `before` = 100 the floor is 100 - 63 = 37, so revisions 37 to 100 stay, which is 64 of
  // them. At 64 the result is 1, and below 64 the floor is held at 1 instead of going to zero or
  // negative.
  const std::int64_t floor = before >= kEventsKeptByCompaction ? before - (kEventsKeptByCompaction - 1) : 1;
  // Pruning and raising the floor share these parameters, so the recorded floor cannot differ from
  // the bound used for the deletion.
  const Param floor_params[] = {work_text, floor};
  NOMVEL_WORK_TRY(events, work_rows::execute(connection, kPruneEventsSql, floor_params));
  NOMVEL_WORK_TRY(raised, work_rows::execute(connection, kRaiseFloorSql, floor_params));
  return {};
}

// The works row moves from `expected` to the edited snapshot's revision, or Conflict.
WorkStoreResult<void> write_work_row(Connection& connection, std::string_view work_text, work::WorkRevision expected,
                                     const work::WorkSnapshot& w, std::int64_t now) {
  // `current_plan` is rewritten by every edit, also one that leaves the plan alone, so the
  // snapshot has to carry its plan forward. Without a plan an empty optional is bound, not an old
  // revision.
  const std::optional<std::int64_t> plan =
      w.plan ? std::optional(w.plan->revision.value()) : std::optional<std::int64_t>();
  // The order follows ?1 to ?11 of `kUpdateWorkSql`. The second and third entries are both
  // revisions, and swapping them would break the compare-and-swap: the old one is matched, the new
  // one is stored.
  const Param params[] = {work_text,
                          expected.value(),
                          w.revision.value(),
                          status_text(w.status),
                          w.objective,
                          plan,
                          now,
                          lifecycle_text(w.lifecycle),
                          w.objective_revision.value(),
                          w.context_revision.value(),
                          author_text(w.objective_author)};
  NOMVEL_WORK_TRY(changed, work_rows::execute(connection, kUpdateWorkSql, params));
  // Zero rows means that the id is gone or its revision is no longer `expected`.
  if (*changed != 1) return std::unexpected(WorkStoreRefusal::Conflict);
  return {};
}

// Writes each question that is new or changed at its index; after a compaction every survivor.
WorkStoreResult<void> write_questions(Connection& connection, std::string_view work_text,
                                      const work::WorkSnapshot& before, const work::WorkSnapshot& after,
                                      bool compacted) {
  // Questions are compared by index, not by id. Going from [A, B] to [A, B2, C], index 0 is
  // skipped, index 1 differs and is written, and index 2 lies past the old list and is written.
  // This loop deletes no rows.
  for (std::size_t k = 0; k < after.questions.size(); ++k) {
    const work::WorkQuestion& question = after.questions[k];
    // After a compaction the table holds no questions for this Work, so skipping an unchanged one
    // would lose it.
    if (!compacted && k < before.questions.size() && before.questions[k] == question) continue;
    NOMVEL_WORK_TRY(body, encode_work_question_body(question));
    const std::string id = question.id.to_string();
    const Param params[] = {work_text, id, k, *body};
    NOMVEL_WORK_TRY(written, work_rows::execute(connection, kWriteQuestionSql, params));
  }
  return {};
}

}  // namespace work_edit_rows

// Opens no transaction of its own: if journalling fails after the insert, the new row is left for
// the caller's rollback.
WorkStoreResult<core::work::WorkSnapshot> create_work(Connection& connection, core::ids::ProfileId profile,
                                                      core::work::ids::WorkId work, std::string_view objective,
                                                      core::work::WorkAuthor author, platform::Clock& clock) {
  using namespace work_edit_rows;
  const std::string work_text = work.to_string();
  auto exists = probe_work_row(connection, work_text);
  if (!exists) return std::unexpected(work_read_refusal(exists.error()));
  // Tested ahead of the capacity, so creating an existing id again reports Conflict even when the
  // store is full.
  if (*exists) return std::unexpected(WorkStoreRefusal::Conflict);
  auto works = count_works(connection);
  if (!works) return std::unexpected(work_read_refusal(works.error()));
  if (*works >= kWorksMax) return std::unexpected(WorkStoreRefusal::Capacity);
  // The model builds the snapshot before anything is written, and the insert binds the snapshot's
  // objective, so the row and the returned value hold the same text. `new_work` is not given the
  // author, which is why it is set separately.
  NOMVEL_WORK_TRY(snapshot, refusal_or(work::new_work(work, profile, objective)));
  snapshot->objective_author = author;
  NOMVEL_WORK_TRY(now, current_unix_ms(clock));
  const Param params[] = {work_text, snapshot->objective, *now, author_text(author)};
  NOMVEL_WORK_TRY(inserted, work_rows::execute(connection, kInsertWorkSql, params));
  NOMVEL_WORK_TRY(recorded, record_work_event(connection, work, snapshot->revision, WorkEventKind::Created, author));
  return std::move(*snapshot);
}

// `expected` is checked twice, by the model against the loaded snapshot and by the update against
// the row. Plans, pruning and the row are written in sequence, so a refusal late in the sequence
// relies on the caller's rollback to undo the earlier writes.
WorkStoreResult<core::work::WorkSnapshot> edit_work(Connection& connection, core::ids::ProfileId profile,
                                                    core::work::ids::WorkId work, core::work::WorkRevision expected,
                                                    const core::work::WorkEvent& edit, core::work::WorkAuthor author,
                                                    platform::Clock& clock) {
  using namespace work_edit_rows;
  NOMVEL_WORK_TRY(before, load_work_document(connection, profile, work));
  const bool compaction = std::holds_alternative<work::work_event::CompactHistory>(edit);
  // Compaction may run while executions are unsettled, since its pruning spares the plans that
  // executions refer to. Other edits must pass this check first.
  if (!compaction) {
    NOMVEL_WORK_TRY(settled, check_work_executions_settled(connection, work, before->revision));
  }
  NOMVEL_WORK_TRY(applied, refusal_or(work::apply_work_event(*before, expected, edit, author)));
  // This refers into `applied`, so the snapshot may be moved out only in the final return, after
  // the last use of `after`.
  const work::WorkSnapshot& after = applied->snapshot;
  // The kind comes from the change the model reports, and it decides both the extra writes below
  // and what is journalled.
  const WorkEventKind kind = work_event_kind(applied->change);
  const std::string work_text = work.to_string();

  if (kind == WorkEventKind::DraftReplaced) {
    auto plans = count_work_plans(connection, work_text);
    if (!plans) return std::unexpected(work_read_refusal(plans.error()));
    // The count is taken before the insert, so reaching the maximum already refuses; one more plan
    // would exceed it.
    if (*plans >= kWorkPlansMax) return std::unexpected(WorkStoreRefusal::Capacity);
    // Guards the dereference in the insert below.
    if (!after.plan) return std::unexpected(WorkStoreRefusal::Invalid);
    NOMVEL_WORK_TRY(inserted, insert_work_plan_revision(connection, work, *after.plan));
  }
  // Must precede `write_questions`: it deletes all question rows, and run later it would remove
  // the survivors just written.
  if (kind == WorkEventKind::HistoryCompacted) {
    NOMVEL_WORK_TRY(compacted, compact_history(connection, work_text, before->revision.value()));
  }
  NOMVEL_WORK_TRY(now, current_unix_ms(clock));
  NOMVEL_WORK_TRY(written, write_work_row(connection, work_text, expected, after, *now));
  NOMVEL_WORK_TRY(questions, write_questions(connection, work_text, *before, after, compaction));
  NOMVEL_WORK_TRY(recorded, record_work_event(connection, work, after.revision, kind, author));
  return std::move(applied->snapshot);
}

// The settled check comes before the revision comparison, so its refusal is returned even when
// `expected` is also stale.
WorkStoreResult<core::work::ids::WorkId> delete_work(Connection& connection, core::ids::ProfileId profile,
                                                     core::work::ids::WorkId work,
                                                     core::work::WorkRevision expected) {
  using namespace work_edit_rows;
  NOMVEL_WORK_TRY(stored, load_work_document(connection, profile, work));
  NOMVEL_WORK_TRY(settled, check_work_executions_settled(connection, work, stored->revision));
  if (stored->revision != expected) return std::unexpected(WorkStoreRefusal::Conflict);
  const std::string work_text = work.to_string();
  const Param params[] = {work_text, expected.value()};
  NOMVEL_WORK_TRY(deleted, work_rows::execute(connection, kDeleteWorkSql, params));
  // The delete repeats the revision test in SQL, so success is reported only if this statement
  // removed the row.
  if (*deleted != 1) return std::unexpected(WorkStoreRefusal::Conflict);
  return work;
}

WorkStoreResult<core::work::WorkSnapshot> read_work(Connection& connection, core::ids::ProfileId profile,
                                                    core::work::ids::WorkId work) {
  return load_work_document(connection, profile, work);
}

WorkStoreResult<std::vector<core::work::WorkRevision>> list_work_plan_revisions(Connection& connection,
                                                                                 core::ids::ProfileId profile,
                                                                                 core::work::ids::WorkId work) {
  using namespace work_edit_rows;
  // The plan query filters by work id alone, so this load is where the profile is applied. It also
  // supplies the upper bound for the revisions.
  NOMVEL_WORK_TRY(stored, load_work_document(connection, profile, work));
  const std::string work_text = work.to_string();
  const Param params[] = {work_text};
  std::vector<work::WorkRevision> revisions;
  NOMVEL_WORK_TRY(read, work_rows::for_each_row(connection, kPlanRevisionsSql, params,
                                                [&](const Row& row) -> WorkStoreResult<void> {
                                                  NOMVEL_WORK_TRY(revision, work_rows::column(row.read_i64(0)));
                                                  // Revision 1 is the creation, which inserts no plan,
                                                  // and a plan cannot be newer than its Work. For a
                                                  // Work at revision 5, rows 2 to 5 pass while 1 or 6
                                                  // gives Invalid. The size test runs before the push,
                                                  // so one row beyond the maximum refuses the whole
                                                  // list instead of shortening it.
                                                  if (revisions.size() == kWorkPlansMax || *revision < 2 ||
                                                      *revision > stored->revision.value()) {
                                                    return std::unexpected(WorkStoreRefusal::Invalid);
                                                  }
                                                  // The result is dereferenced without a test, relying
                                                  // on the range check above.
                                                  revisions.push_back(*work::WorkRevision::from_value(*revision));
                                                  return {};
                                                }));
  return revisions;
}

WorkStoreResult<core::work::WorkPlanRevision> read_work_plan_revision(Connection& connection,
                                                                      core::ids::ProfileId profile,
                                                                      core::work::ids::WorkId work,
                                                                      core::work::WorkRevision revision) {
  // `stored` is not used afterwards, but the load must stay: `load_work_plan_revision` receives no
  // profile, so this is the step that ties the request to one.
  NOMVEL_WORK_TRY(stored, load_work_document(connection, profile, work));
  return load_work_plan_revision(connection, work, revision);
}

}  // namespace nomvel::store
