// Profile step 26. Nothing is written until every Work has been read back and checked: a first-form database that
// breaks a rule stays at version 25 whole, rather than being carried into a schema whose readers would refuse it
// row by row later. Every read is capped in SQL (column lengths, one row beyond each bound), so an oversized or
// excess row is never materialised.

#include "migrations/work_migration_v2.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "migrations/work_tables.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/core/work/plan_json.hpp"
#include "nomvel/json/json.hpp"
#include "nomvel/store/bounded_json.hpp"
#include "nomvel/store/connection.hpp"
#include "nomvel/store/row_layouts.hpp"
#include "nomvel/store/transaction.hpp"

namespace nomvel::store::migrations {

namespace legacy_work {

// check_node holds a plan node to these limits, and load_questions holds a question to the two
// option limits. Names ending in Bytes count UTF-8 bytes, not characters.
constexpr std::size_t kDependenciesPerNode = 16;
constexpr std::size_t kOutputsPerNode = 8;
constexpr std::size_t kOutputNameBytes = 128;
constexpr std::size_t kOutputDescriptionBytes = 2'048;
// Bounds the objective, output names and output descriptions of one node together. It can refuse a
// node whose parts each pass: 8 outputs of 128 + 2,048 bytes already make 17,408.
constexpr std::size_t kNodeTextBytes = 16'384;
constexpr std::size_t kOptionsPerQuestion = 8;
constexpr std::size_t kOptionBytes = 512;
// Highest revision a first-form Work may carry. validate_work also demands as many events as
// revisions, so this bounds the events of one Work too.
constexpr std::int64_t kFirstFormRevisions = 2'048;

StoreError invalid_record() { return store_error::InvalidData{}; }

// Converts to whatever result type the caller returns. Every broken rule gives the same error, so
// the result does not tell which rule failed.
std::unexpected<StoreError> refuse() { return std::unexpected(invalid_record()); }

// A stored identifier column: 26 bytes and the canonical text of an identifier.
bool is_canonical_column(const std::optional<std::string>& id) { return id && core::is_canonical_id_text(*id); }

// The bounded JSON scan runs before any reader sees a stored body.
bool passes_bounded_scan(std::string_view body) {
  // The size is tested first, so a body over the limit is never scanned.
  return body.size() <= kLegacyBodyBytes && check_bounded_json(body, kRecordJsonStringLimit).has_value();
}

struct StoredWork {
  std::string id;
  std::int64_t schema_version = 0;
  std::int64_t revision = 0;
  // Empty when the column is NULL or longer than 16 bytes; validate_work then refuses the Work,
  // because no expected status is empty.
  std::optional<std::string> status;
  std::string objective;
  std::optional<std::int64_t> current_plan;
};

// What version 2 records of a validated Work beyond the copied rows.
struct SecondFormWork {
  std::string id;
  std::string status;
  // Empty for a Work that had questions, even if its first form named a current plan.
  std::optional<std::int64_t> current_plan;
  std::int64_t objective_revision = 1;
  std::int64_t context_revision = 1;
  // Kept in position order, because the index becomes the stored position when
  // migrate_work_schema_v2 inserts the rows.
  std::vector<std::pair<std::string, std::string>> questions;  // identifier, rewritten body
};

// Collects the whole result in memory, so the statement itself must bound its rows with LIMIT. The
// first failing row ends the read and the rows gathered before it are dropped.
template <class T, class Map>
StoreResult<std::vector<T>> read_bound_rows(Connection& connection, std::string_view sql, Params params, Map&& map) {
  std::vector<T> out;
  auto statement = connection.prepare(sql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto cursor = RowCursor::bind(*statement, params);
  if (!cursor) return std::unexpected(std::move(cursor.error()));
  while (true) {
    // Two layers: the outer result holds a read or mapping error, and the optional inside it is
    // empty once the rows have run out.
    auto row = next_mapped_row(*cursor, map);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return out;
    out.push_back(std::move(**row));
  }
}

// The parameter list's backing array lives until the caller's full expression ends, which covers
// the whole read: the rows are collected before this returns.
template <class T, class Map>
StoreResult<std::vector<T>> read_rows(Connection& connection, std::string_view sql, std::initializer_list<Param> params,
                                      Map&& map) {
  return read_bound_rows<T>(connection, sql, Params(params.begin(), params.size()), std::forward<Map>(map));
}

StoreResult<std::int64_t> read_count(Connection& connection, std::string_view sql, std::initializer_list<Param> params) {
  auto statement = connection.prepare(sql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  return query_one_row(*statement, params, [](const Row& row) { return row.read_i64(0); });
}

// A stored row whose columns are not of their first-form types is a broken record, not an engine failure.
template <class T>
StoreResult<T> record_or_invalid(StoreResult<T> read) {
  if (!read) return refuse();
  return read;
}

// Proves the recorded payload total against the stored rows. The casts to BLOB make length count
// bytes instead of characters, and coalesce turns the NULL sum of an empty table into 0. An
// objective of 100 bytes, a question body of 300 and two node bodies of 200 need a recorded total
// of exactly 800.
StepResult check_payload(Connection& connection) {
  auto statement = connection.prepare(
      "SELECT bytes, (SELECT coalesce(sum(length(CAST(objective AS BLOB))), 0) FROM works) + "
      "(SELECT coalesce(sum(length(CAST(body AS BLOB))), 0) FROM work_questions) + "
      "(SELECT coalesce(sum(length(CAST(body AS BLOB))), 0) FROM work_plan_nodes) FROM work_payload_usage WHERE id = 1");
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto sums = query_one_row(*statement, {}, [](const Row& row) -> StoreResult<std::pair<std::int64_t, std::int64_t>> {
    auto recorded = row.read_i64(0);
    auto computed = row.read_i64(1);
    if (!recorded || !computed) return refuse();
    return std::pair(*recorded, *computed);
  });
  if (!sums) {
    // A missing usage row is a broken record like any other, while a failure of the engine keeps
    // its own error.
    if (sums.error().get<store_error::NoRow>() != nullptr) return refuse();
    return std::unexpected(std::move(sums.error()));
  }
  if (sums->first != sums->second || sums->first > kLegacyPayloadBytes) return refuse();
  return {};
}

StoreResult<std::vector<StoredWork>> load_works(Connection& connection) {
  // An oversized objective or an identifier of the wrong length drops the row here, and the count
  // below exposes the gap. An oversized status keeps its row and reads as NULL, to be refused in
  // validate_work.
  auto works = read_rows<StoredWork>(
      connection,
      "SELECT id, schema_version, revision, CASE WHEN length(CAST(status AS BLOB)) <= 16 THEN status END, objective, "
      "current_plan FROM works WHERE length(CAST(objective AS BLOB)) <= 8192 AND length(CAST(id AS BLOB)) = 26 "
      "LIMIT 257",
      {}, [](const Row& row) -> StoreResult<StoredWork> {
        StoredWork w;
        auto id = row.read_text(0);
        auto schema = row.read_i64(1);
        auto revision = row.read_i64(2);
        auto status = row.read_optional_text(3);
        auto objective = row.read_text(4);
        auto plan = row.read_optional_i64(5);
        if (!id || !schema || !revision || !status || !objective || !plan) return refuse();
        return StoredWork{std::move(*id), *schema, *revision, std::move(*status), std::move(*objective), *plan};
      });
  if (!works) return works;
  // Counted without the filters. With three Works of which one has an objective of 9,000 bytes,
  // two rows were read but the count is 3, so the database is refused.
  auto total = read_count(connection, "SELECT count(*) FROM works", {});
  if (!total) return std::unexpected(std::move(total.error()));
  // A row filtered by the caps above makes the two counts differ.
  if (*total > static_cast<std::int64_t>(kLegacyWorkLimit) || *total != static_cast<std::int64_t>(works->size()))
    return refuse();
  return works;
}

// An identifier, a position and a body, each capped in SQL: an oversized identifier or body reads as absent.
struct PositionedBody {
  std::optional<std::string> id;
  std::int64_t position = 0;
  std::optional<std::string> body;
};

// Fails only on a column of the wrong type. An absent identifier or body passes through as an
// empty optional, so callers must test both before using them.
StoreResult<PositionedBody> read_positioned_body(const Row& row) {
  auto id = row.read_optional_text(0);
  auto position = row.read_i64(1);
  auto body = row.read_optional_text(2);
  // These test whether the reads succeeded, not whether the columns held a value.
  if (!id || !position || !body) return refuse();
  return PositionedBody{std::move(*id), *position, std::move(*body)};
}

// The set holds views into the caller's strings, so nothing is copied. For yes, no, yes it holds 2
// entries against 3 texts, and the result is false; an empty list counts as distinct.
bool distinct_texts(const std::vector<std::string>& texts) {
  return std::set<std::string_view>(texts.begin(), texts.end()).size() == texts.size();
}

// The questions of one Work, rewritten as superseded second-form questions; `open` tells whether one is unanswered.
StoreResult<std::vector<std::pair<std::string, std::string>>> load_questions(Connection& connection,
                                                                               const StoredWork& work, bool& open) {
  // The statement has to yield identifier, position and body in that column order, since
  // read_positioned_body reads by index.
  auto rows = read_rows<PositionedBody>(connection, kWorkQuestionRowsSql, {work.id}, &read_positioned_body);
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->size() > kLegacyQuestionsPerWork) return refuse();
  std::vector<std::pair<std::string, std::string>> rewritten;
  for (std::size_t index = 0; index < rows->size(); ++index) {
    auto& row = (*rows)[index];
    // Positions must run 0, 1, 2 without gap or repeat. Positions 0 and 2 are refused at index 1,
    // where 1 was expected.
    if (!is_canonical_column(row.id) || !row.body || row.position != static_cast<std::int64_t>(index)) return refuse();
    // A question is asked at some revision after the Work's creation.
    if (work.revision < 2 || !passes_bounded_scan(*row.body)) return refuse();
    auto question = core::work::read_question_v1_json(*row.body);
    // The identifier is stored twice, as a column and inside the body, and both must agree.
    if (!question || question->id != *row.id) return refuse();
    if (!check_stored_text(question->prompt, kLegacyObjectiveBytes)) return refuse();
    if (question->options.size() > kOptionsPerQuestion || !distinct_texts(question->options)) return refuse();
    for (const auto& option : question->options)
      if (!check_stored_text(option, kOptionBytes)) return refuse();
    if (question->answer && !check_stored_text(*question->answer, kLegacyObjectiveBytes)) return refuse();
    // Set but never cleared here, so one unanswered question is enough; the caller must pass it in
    // as false.
    if (!question->answer) open = true;
    const auto id = core::work::ids::WorkQuestionId::parse_canonical(*row.id);
    if (!id) return refuse();
    // The question is moved from here, so every check on it has to come earlier.
    std::string body = json::write(core::work::superseded_legacy_question(*id, std::move(*question)));
    // The rewritten body is a new text, so the size check on the stored one does not cover it.
    if (body.size() > kLegacyBodyBytes) return refuse();
    rewritten.emplace_back(std::move(*row.id), std::move(body));
  }
  return rewritten;
}

// Compares every pair. check_node tests the number of outputs first, so at most 8 arrive, which
// makes 28 comparisons.
bool outputs_distinct(const std::vector<core::work::OutputV1>& outputs) {
  for (std::size_t i = 0; i < outputs.size(); ++i)
    for (std::size_t j = i + 1; j < outputs.size(); ++j)
      if (outputs[i] == outputs[j]) return false;
  return true;
}

// One node read from its body and held to the limits of a plan node.
StepResult check_node(const core::work::NodeV1& node) {
  // Looks at one node by itself. Whether its dependencies exist and are free of cycles needs the
  // whole plan and is left to dependencies_form_a_dag.
  if (!check_stored_text(node.objective, kLegacyObjectiveBytes)) return refuse();
  if (node.dependencies.size() > kDependenciesPerNode) return refuse();
  if (node.outputs.empty() || node.outputs.size() > kOutputsPerNode || !outputs_distinct(node.outputs))
    return refuse();
  // Starts from the objective and grows by each output, for the combined limit tested after the
  // loop.
  std::size_t text_bytes = node.objective.size();
  for (const auto& output : node.outputs) {
    if (!check_stored_text(output.name, kOutputNameBytes) ||
        !check_stored_text(output.description, kOutputDescriptionBytes))
      return refuse();
    text_bytes += output.name.size() + output.description.size();
  }
  if (text_bytes > kNodeTextBytes) return refuse();
  return {};
}

// Every dependency names a node of the plan, and taking the nodes whose dependencies are all taken, again and
// again, takes every node.
bool dependencies_form_a_dag(const std::vector<core::work::NodeV1>& nodes) {
  // Keys are views of the node identifiers, valid because the nodes are neither moved nor changed
  // during the call.
  std::map<std::string_view, std::size_t> index;
  for (std::size_t i = 0; i < nodes.size(); ++i) index.emplace(nodes[i].id, i);
  // Must finish before the search below, which looks dependencies up with at() and would throw on
  // an unknown name.
  for (const auto& node : nodes)
    for (const auto& dependency : node.dependencies)
      if (!index.contains(dependency)) return false;
  std::vector<bool> taken(nodes.size(), false);
  std::size_t count = 0;
  // A pass that takes no node ends the loop. Every other pass takes at least one, so there are at
  // most nodes + 1 passes.
  for (bool progress = true; progress;) {
    progress = false;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      if (taken[i]) continue;
      // A node without dependencies is taken at once. For A needing B, B needing C, listed in that
      // order, the passes take C, then B, then A. If A and B need each other neither is ever
      // taken, and the count stays short.
      if (std::ranges::all_of(nodes[i].dependencies, [&](const std::string& d) { return taken[index.at(d)]; })) {
        taken[i] = true;
        ++count;
        progress = true;
      }
    }
  }
  return count == nodes.size();
}

// Checks one plan completely and returns its nodes in position order with their bodies exactly as
// stored. validate_work uses it as a check, and load_legacy_plan_nodes hands the nodes to its
// caller.
StoreResult<std::vector<LegacyPlanNode>> load_legacy_plan_nodes_on(Connection& connection, std::string_view work_id,
                                                                   std::int64_t plan_revision) {
  auto rows = read_rows<PositionedBody>(
      connection,
      "SELECT CASE WHEN length(CAST(node_id AS BLOB)) = 26 THEN node_id END, position, "
      "CASE WHEN length(CAST(body AS BLOB)) <= 131072 THEN body END FROM work_plan_nodes WHERE work_id = ?1 AND "
      "plan_revision = ?2 ORDER BY position LIMIT 65",
      {work_id, plan_revision}, &read_positioned_body);
  if (!rows) return std::unexpected(std::move(rows.error()));
  // A plan without nodes is refused, so a plan row whose nodes are gone does not pass. The
  // statement reads up to 65 rows so that an overlong plan shows itself here.
  if (rows->empty() || rows->size() > kLegacyNodesPerPlan) return refuse();
  // The parsed nodes serve the checks alone; the original texts are kept beside them and are what
  // gets returned.
  std::vector<core::work::NodeV1> nodes;
  std::vector<LegacyPlanNode> kept;
  std::size_t body_bytes = 0;
  for (std::size_t index = 0; index < rows->size(); ++index) {
    auto& row = (*rows)[index];
    if (!is_canonical_column(row.id) || !row.body || row.position != static_cast<std::int64_t>(index)) return refuse();
    if (!passes_bounded_scan(*row.body)) return refuse();
    auto node = core::work::read_node_v1_json(*row.body);
    // Compared byte for byte: the body moves unchanged, so its identifier must already be the row's.
    if (!node || node->id != *row.id) return refuse();
    if (auto checked = check_node(*node); !checked) return std::unexpected(std::move(checked.error()));
    // Has to be added before the body is moved into the result below.
    body_bytes += row.body->size();
    nodes.push_back(std::move(*node));
    kept.push_back({std::move(*row.id), std::move(*row.body)});
  }
  // The bodies of a plan share the limit that also applies to a single body. The dependency check
  // waits until now because a node may depend on one at a later position.
  if (body_bytes > kLegacyBodyBytes || !dependencies_form_a_dag(nodes)) return refuse();
  return kept;
}

// Checks one Work with its questions, plans and events, then derives its second-form values. It
// reads but writes nothing, so a refusal leaves the tables as they were.
StoreResult<SecondFormWork> validate_work(Connection& connection, StoredWork& work) {
  if (!core::is_canonical_id_text(work.id) || !check_stored_text(work.objective, kLegacyObjectiveBytes) ||
      work.schema_version != 1 || work.revision < 1 || work.revision > kFirstFormRevisions)
    return refuse();

  bool open = false;
  auto questions = load_questions(connection, work, open);
  if (!questions) return std::unexpected(std::move(questions.error()));

  // An absent status becomes the empty text, which matches none of the expected values below.
  const std::string_view status = work.status ? std::string_view(*work.status) : std::string_view();
  // An unanswered question and a current plan exclude each other.
  if (open && work.current_plan) return refuse();
  // The status must follow from the rest of the Work: an open question gives needs_input,
  // otherwise a current plan gives plan_ready, otherwise draft. A Work stored as draft that names
  // a current plan is refused.
  const std::string_view expected = open ? "needs_input" : work.current_plan ? "plan_ready" : "draft";
  if (status != expected) return refuse();

  struct StoredPlan {
    std::int64_t revision;
    std::optional<std::string> plan_id;
    std::int64_t basis_revision;
  };
  auto plans = read_rows<StoredPlan>(
      connection,
      "SELECT revision, CASE WHEN length(CAST(plan_id AS BLOB)) = 26 THEN plan_id END, basis_revision FROM work_plans "
      "WHERE work_id = ?1 LIMIT 33",
      {work.id}, [](const Row& row) -> StoreResult<StoredPlan> {
        auto revision = row.read_i64(0);
        auto plan_id = row.read_optional_text(1);
        auto basis = row.read_i64(2);
        if (!revision || !plan_id || !basis) return refuse();
        return StoredPlan{*revision, std::move(*plan_id), *basis};
      });
  if (!plans) return std::unexpected(std::move(plans.error()));
  if (plans->size() > kLegacyPlansPerWork) return refuse();
  if (work.current_plan) {
    // The current plan must belong to the newest revision: a Work at revision 5 may name plan 5 or
    // none, but not plan 4.
    if (*work.current_plan != work.revision) return refuse();
    if (std::ranges::none_of(*plans, [&](const StoredPlan& p) { return p.revision == *work.current_plan; }))
      return refuse();
  }
  // Plans that are no longer current are checked as well, because their rows are copied too.
  for (const auto& plan : *plans) {
    // A plan takes the revision right after its basis. With basis 1 it sits at revision 2, the
    // lowest allowed, and it can never lie beyond the Work's own revision.
    if (!is_canonical_column(plan.plan_id) || plan.revision < 2 || plan.revision > work.revision ||
        plan.revision != plan.basis_revision + 1)
      return refuse();
    // Read for the checks alone; the stored rows are later copied in SQL.
    auto nodes = load_legacy_plan_nodes_on(connection, work.id, plan.revision);
    if (!nodes) return std::unexpected(std::move(nodes.error()));
  }

  // One aggregate row summarises the history: how many events, their first and last revision, how
  // many are of a known kind, and the revision of the latest objective edit, or 1 without one.
  auto events_statement = connection.prepare(
      "SELECT count(*), min(revision), max(revision), sum(kind IN ('created', 'objective_edited', 'question_opened', "
      "'question_answered', 'draft_replaced')), coalesce(max(CASE WHEN kind = 'objective_edited' THEN revision END), 1) "
      "FROM work_events WHERE work_id = ?1");
  if (!events_statement) return std::unexpected(std::move(events_statement.error()));
  struct EventSummary {
    std::int64_t count, first, last, known, objective_revision;
  };
  auto events = query_one_row(*events_statement, {work.id}, [](const Row& row) -> StoreResult<EventSummary> {
    auto count = row.read_i64(0);
    auto first = row.read_optional_i64(1);
    auto last = row.read_optional_i64(2);
    auto known = row.read_optional_i64(3);
    auto objective = row.read_i64(4);
    // An aggregate returns a row even when nothing matches, with NULL for min, max and sum. A Work
    // without events is therefore refused here and not by a missing row.
    if (!count || !first || !last || !known || !objective || !*first || !*last || !*known) return refuse();
    return EventSummary{*count, **first, **last, **known, *objective};
  });
  if (!events) return std::unexpected(std::move(events.error()));
  // Each revision has to be accounted for by an event. A Work at revision 5 with events 1, 2, 3
  // and 5 has the right ends but a count of 4, and is refused. An event of unknown kind makes the
  // known count fall short in the same way.
  if (events->count != work.revision || events->first != 1 || events->last != work.revision ||
      events->known != events->count)
    return refuse();

  SecondFormWork second;
  second.id = work.id;
  second.objective_revision = events->objective_revision;
  // A Work that had questions goes back to draft without a current plan, and its context counts
  // from its present revision. A plan_ready Work at revision 7 with one answered question becomes
  // a draft with context revision 7; its plan rows are still copied.
  if (!questions->empty()) {
    second.status = "draft";
    second.context_revision = work.revision;
    second.questions = std::move(*questions);
  } else {
    // Without questions the status can only be draft or plan_ready, and both carry over together
    // with the plan.
    second.status = std::string(status);
    second.current_plan = work.current_plan;
    second.context_revision = events->objective_revision;
  }
  return second;
}

// The rewrite. The saved copies are temporary tables: they never reach the schema that step 26 is proven against.
constexpr std::string_view kSaveAndDropFirstForm = R"sql(
CREATE TEMP TABLE saved_works AS SELECT id, revision, objective, created_unix_ms, updated_unix_ms FROM works;
CREATE TEMP TABLE saved_plans AS SELECT work_id, revision, plan_id, basis_revision FROM work_plans;
CREATE TEMP TABLE saved_nodes AS SELECT work_id, plan_revision, node_id, position, body FROM work_plan_nodes;
CREATE TEMP TABLE saved_events AS SELECT work_id, revision, recorded_unix_ms, kind FROM work_events;
UPDATE works SET current_plan = NULL;
DELETE FROM works;
DROP TABLE work_questions;
DROP TABLE work_plan_nodes;
DROP TABLE work_plans;
DROP TABLE work_events;
DROP TABLE works;
DROP TABLE work_payload_usage;
)sql";

// Works go in first, with no current plan because the plan rows do not exist yet. Status,
// objective revision and context revision are placeholders that migrate_work_schema_v2 overwrites
// for every Work. Questions are missing here because their bodies were rewritten in memory.
constexpr std::string_view kRestoreSecondForm = R"sql(
INSERT INTO works (id, schema_version, revision, status, objective, created_unix_ms, updated_unix_ms, current_plan,
                   lifecycle, objective_revision, context_revision, objective_author)
SELECT id, 2, revision, 'draft', objective, created_unix_ms, updated_unix_ms, NULL, 'active', 1, 1, 'legacy_unknown'
  FROM saved_works;
INSERT INTO work_plans (work_id, revision, plan_id, author, basis_revision)
SELECT work_id, revision, plan_id, 'legacy_unknown', basis_revision FROM saved_plans;
INSERT INTO work_plan_nodes (work_id, plan_revision, node_id, position, body)
SELECT work_id, plan_revision, node_id, position, body FROM saved_nodes;
INSERT INTO work_events (work_id, revision, author, recorded_unix_ms, kind)
SELECT work_id, revision, 'legacy_unknown', recorded_unix_ms, kind FROM saved_events;
)sql";

// Temporary tables last as long as the connection, so leaving them would make a later CREATE of
// the same names on it fail.
constexpr std::string_view kDropSaved =
    "DROP TABLE saved_works; DROP TABLE saved_plans; DROP TABLE saved_nodes; DROP TABLE saved_events;";

}  // namespace legacy_work

// Accepts non-empty, well-formed UTF-8 of at most limit bytes, with tab and newline as the only
// control characters. The limit counts bytes, so a two-byte letter uses two of them.
StepResult check_stored_text(std::string_view text, std::size_t limit) {
  if (text.empty() || text.size() > limit) return legacy_work::refuse();
  // The loop has no step of its own: decoding a character moves pos past it.
  for (std::size_t pos = 0; pos < text.size();) {
    const auto c = core::utf8::next(text, pos);
    if (!c) return legacy_work::refuse();
    if (core::utf8::is_control(*c) && *c != U'\t' && *c != U'\n') return legacy_work::refuse();
  }
  return {};
}

StoreResult<std::vector<LegacyPlanNode>> load_legacy_plan_nodes(StoreTransaction& transaction,
                                                                std::string_view work_id,
                                                                std::int64_t plan_revision) {
  return legacy_work::load_legacy_plan_nodes_on(transaction.connection(), work_id, plan_revision);
}

// Validates everything first, then saves and drops the old tables, creates the new ones and
// refills them. An error after the first write leaves the work half done, so the caller must undo
// it, as the runner does by rolling back the step's savepoint.
StepResult migrate_work_schema_v2(StoreTransaction& transaction) {
  using namespace legacy_work;
  Connection& connection = transaction.connection();
  if (auto payload = check_payload(connection); !payload) return payload;
  auto works = load_works(connection);
  if (!works) return std::unexpected(std::move(works.error()));
  // Holds the derived values in memory, since the tables they were computed from are dropped
  // before they are written.
  std::vector<SecondFormWork> second;
  second.reserve(works->size());
  for (auto& work : *works) {
    auto validated = validate_work(connection, work);
    if (!validated) return std::unexpected(std::move(validated.error()));
    second.push_back(std::move(*validated));
  }

  // The old tables must be gone before the new ones are created, because names such as works and
  // work_plans are used by both forms.
  if (auto saved = execute_batch(transaction, kSaveAndDropFirstForm); !saved) return saved;
  if (auto created = create_work_tables_v2(transaction); !created) return created;
  if (auto restored = execute_batch(transaction, kRestoreSecondForm); !restored) return restored;
  // Runs after the restore, when the Work's row and the plan it may name are both in place.
  for (const auto& work : second) {
    auto updated = connection.execute(
        "UPDATE works SET status = ?2, current_plan = ?3, objective_revision = ?4, context_revision = ?5 WHERE id = ?1",
        {work.id, work.status, work.current_plan, work.objective_revision, work.context_revision});
    if (!updated) return std::unexpected(std::move(updated.error()));
    // load_questions proved the old positions to be 0, 1, 2 and so on, so numbering by index gives
    // every question its former position.
    for (std::size_t position = 0; position < work.questions.size(); ++position) {
      auto inserted = connection.execute(
          "INSERT INTO work_questions(work_id, question_id, position, body) VALUES (?1, ?2, ?3, ?4)",
          {work.id, work.questions[position].first, static_cast<std::int64_t>(position),
           work.questions[position].second});
      if (!inserted) return std::unexpected(std::move(inserted.error()));
    }
  }
  return execute_batch(transaction, kDropSaved);
}

}  // namespace nomvel::store::migrations
