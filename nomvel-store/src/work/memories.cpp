// Work memories and context consent. The search text reaches FTS5 only as a bound parameter of quoted prefix terms.
#include "nomvel/store/work_memories.hpp"

#include <utility>

#include "nomvel/core/utf8.hpp"
#include "nomvel/json/json.hpp"
#include "nomvel/store/search_text.hpp"
#include "nomvel/store/transaction.hpp"

namespace nomvel::store {

namespace work_memory_rows {

namespace personal = core::work::personal;
namespace utf8 = core::utf8;

// Every read of memories selects these columns, in this order.
#define NOMVEL_MEMORY_COLUMNS                                                                                 \
  "SELECT m.id, m.text, m.kind, m.work, m.execution, m.created_ms, m.used_ms, substr(w.objective, 1, 120) " \
  "FROM work_memories m LEFT JOIN works w ON w.id = m.work "
// The 120 in the SQL text above cannot name the constant, so this stops the build if the two drift
// apart.
static_assert(kMemoryObjectiveChars == 120);

constexpr std::string_view kReadMemorySql = NOMVEL_MEMORY_COLUMNS "WHERE m.id = ?1";
// A NULL ?2 switches the work filter off. Rows come by last use, or by creation when never used,
// and the id settles ties so that the limit cuts at a definite row.
constexpr std::string_view kSearchSql =
    NOMVEL_MEMORY_COLUMNS
    "WHERE m.rowid IN (SELECT rowid FROM work_memories_fts WHERE work_memories_fts MATCH ?1) "
    "AND (?2 IS NULL OR m.work = ?2) ORDER BY coalesce(m.used_ms, m.created_ms) DESC, m.id DESC LIMIT ?3";
// Ordered by creation alone, so marking a memory as used does not move it here. The parameters are
// numbered differently from the search: work is ?1 and the limit ?2.
constexpr std::string_view kNewestSql =
    NOMVEL_MEMORY_COLUMNS "WHERE (?1 IS NULL OR m.work = ?1) ORDER BY m.created_ms DESC, m.id DESC LIMIT ?2";
#undef NOMVEL_MEMORY_COLUMNS
constexpr std::string_view kMemoryTextsSql = "SELECT id, text FROM work_memories";
// The stored wording, work and creation time stay as they are when a fact is repeated.
constexpr std::string_view kMarkSameFactSql = "UPDATE work_memories SET kind = ?2, used_ms = ?3 WHERE id = ?1";
constexpr std::string_view kCountMemoriesSql = "SELECT count(*) FROM work_memories";
constexpr std::string_view kWorkExistsSql = "SELECT 1 FROM works WHERE id = ?1";
constexpr std::string_view kInsertMemorySql =
    "INSERT INTO work_memories(id, text, kind, work, execution, created_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
constexpr std::string_view kEditMemorySql = "UPDATE work_memories SET text = ?2, kind = ?3 WHERE id = ?1";
constexpr std::string_view kForgetSql = "DELETE FROM work_memories WHERE id = ?1";
constexpr std::string_view kForgetAllSql = "DELETE FROM work_memories";
constexpr std::string_view kMarkUsedSql = "UPDATE work_memories SET used_ms = ?2 WHERE id = ?1";
// The conflict target needs a unique key over work and source in the table. It keeps one answer
// per pair, with a later answer replacing the earlier one.
constexpr std::string_view kUpsertConsentSql =
    "INSERT INTO work_context_consent(work, source, allowed) VALUES (?1, ?2, ?3) "
    "ON CONFLICT(work, source) DO UPDATE SET allowed = ?3";
constexpr std::string_view kReadConsentSql =
    "SELECT allowed FROM work_context_consent WHERE work = ?1 AND source = ?2";

// Indexed by the numeric value of the command's source, so the order here must follow that enum,
// and a new enumerator needs its entry.
constexpr std::string_view kConsentSources[] = {"history", "notes", "tabs"};

WorkMemoryOutcome refused(WorkStoreRefusal refusal) { return work_memory_outcome::Refused{refusal}; }
WorkMemoryOutcome storage_failure() { return refused(WorkStoreRefusal::StorageFailure); }

// The kind's stored text is its JSON text.
std::string kind_text(personal::WorkMemoryKindV1 kind) {
  const std::string quoted = json::write(kind);
  // Drops the quotation mark at each end: a quoted text of 7 characters gives the 5 from position
  // 1. The kinds' names must need no JSON escapes, which would stay in the result.
  return quoted.substr(1, quoted.size() - 2);
}

// The pieces of the text between runs of Unicode white space, joined by one space.
std::string join_white_space_runs(std::string_view text) {
  std::string out;
  bool gap = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const auto c = utf8::next(text, pos);
    // A malformed byte is stepped over alone and copied unchanged below, so the loop moves on and
    // no input is lost.
    if (!c) pos = start + 1;
    if (c && utf8::is_white_space(*c)) {
      // A gap counts only once something has been written, which drops leading white space. A
      // trailing gap is never written, as the space goes out just before the next piece: "  a \n b
      // " becomes "a b".
      gap = !out.empty();
      continue;
    }
    if (gap) out += ' ';
    gap = false;
    out.append(text.substr(start, pos - start));
  }
  return out;
}

// Columns 3 to 7 of a memory row, read strictly before the record is filled.
struct MemoryColumns {
  std::optional<std::string> work;
  std::optional<std::string> execution;
  std::int64_t created_ms = 0;
  std::optional<std::int64_t> used_ms;
  std::optional<std::string> objective;
};

// A text a person reads: an unreadable value (another storage class, not UTF-8) is shown as empty rather than
// losing the row.
std::string lenient_text(const Row& row, std::size_t column) {
  auto text = row.read_text(column);
  return text ? std::move(*text) : std::string();
}

std::optional<personal::WorkMemoryV1> fill_work_memory_record(const Row& row,
                                                              std::optional<personal::WorkMemoryKindV1> kind,
                                                              MemoryColumns columns) {
  // A kind that did not parse gives no record but also no error, so the caller can tell it from a
  // damaged row.
  if (!kind) return std::nullopt;
  personal::WorkMemoryV1 memory;
  memory.kind = *kind;
  memory.id = lenient_text(row, 0);
  memory.text = lenient_text(row, 1);
  if (columns.work) {
    // An id that is not in canonical form leaves the field unset and the memory is still shown.
    // The execution below is treated the same way.
    if (auto parsed = core::work::ids::WorkId::parse_canonical(*columns.work)) memory.work = *parsed;
  }
  if (columns.execution) {
    if (auto parsed = core::work::ids::WorkExecutionId::parse_canonical(*columns.execution)) memory.execution = *parsed;
  }
  memory.created_ms = columns.created_ms;
  memory.used_ms = columns.used_ms;
  if (columns.objective) {
    // The query has already cut the objective to 120 characters, so joining the white space can
    // make the excerpt shorter still. An objective of nothing but white space leaves the source
    // unset.
    std::string excerpt = join_white_space_runs(*columns.objective);
    if (!excerpt.empty()) memory.source = std::move(excerpt);
  }
  return memory;
}

// One memory from a row of the common columns: the kind and the columns code relies on are read strictly (a
// failure fails the row); none for a kind this program does not know.
StoreResult<std::optional<personal::WorkMemoryV1>> read_work_memory_row(const Row& row) {
  // Columns are addressed by their position in the shared SELECT list, so a change there must be
  // made here and in fill_work_memory_record too. The kind is parsed last, so a damaged column
  // fails the row even when its kind is unknown.
  auto kind_column = row.read_text(2);
  if (!kind_column) return std::unexpected(std::move(kind_column.error()));
  MemoryColumns columns;
  auto work = row.read_optional_text(3);
  if (!work) return std::unexpected(std::move(work.error()));
  auto execution = row.read_optional_text(4);
  if (!execution) return std::unexpected(std::move(execution.error()));
  auto created = row.read_i64(5);
  if (!created) return std::unexpected(std::move(created.error()));
  auto used = row.read_optional_i64(6);
  if (!used) return std::unexpected(std::move(used.error()));
  auto objective = row.read_optional_text(7);
  if (!objective) return std::unexpected(std::move(objective.error()));
  columns.work = std::move(*work);
  columns.execution = std::move(*execution);
  columns.created_ms = *created;
  columns.used_ms = *used;
  columns.objective = std::move(*objective);
  return fill_work_memory_record(row, personal::parse_work_memory_kind(*kind_column), std::move(columns));
}

// The memories of a listing in row order. A row that fails or has no known kind is left out and the listing goes
// on, so one damaged row never hides the others; a failed step fails the listing, since the rows it would have
// given are unknown and a part of the list is not the list.
StoreResult<std::vector<personal::WorkMemoryV1>> list_memories(Connection& connection, std::string_view sql,
                                                               Params params) {
  auto statement = connection.prepare_cached(sql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto rows = RowCursor::bind(*statement, params);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<personal::WorkMemoryV1> memories;
  for (;;) {
    // The result has three layers: an error is a failed step, an empty outer optional is the end
    // of the rows, and an empty inner one is a row whose kind is unknown.
    auto memory = next_readable_row(*rows, read_work_memory_row, "work_memories", 0);
    if (!memory) return std::unexpected(std::move(memory.error()));
    if (!*memory) return memories;
    if (**memory) memories.push_back(std::move(***memory));
  }
}

WorkMemoryOutcome query(Connection& connection, const work_memory_command::Query& q) {
  const std::optional<std::string> work = q.work ? std::optional(q.work->to_string()) : std::nullopt;
  // A search without a usable term gives no expression, and the query then lists the newest
  // memories as if no search had been asked for.
  const std::optional<std::string> expression = q.search ? memory_match_expression(*q.search) : std::nullopt;
  StoreResult<std::vector<personal::WorkMemoryV1>> memories;
  if (expression) {
    // The order of the values must match the numbering of the chosen statement, which is why each
    // branch builds its own array.
    const Param params[] = {*expression, work, std::int64_t{q.limit}};
    memories = list_memories(connection, kSearchSql, params);
  } else {
    const Param params[] = {work, std::int64_t{q.limit}};
    memories = list_memories(connection, kNewestSql, params);
  }
  if (!memories) return storage_failure();
  return work_memory_outcome::Memories{std::move(*memories)};
}

// The id of the stored fact whose key equals `key`, if any.
StoreResult<std::optional<std::string>> find_same_fact(Connection& connection, std::string_view key) {
  auto statement = connection.prepare_cached(kMemoryTextsSql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto rows = RowCursor::bind(*statement, {});
  if (!rows) return std::unexpected(std::move(rows.error()));
  // A row that cannot be read is no fact this text could repeat: it is passed over, so that it never keeps a new
  // memory from being added.
  const auto read_fact = [](const Row& row) -> StoreResult<std::pair<std::string, std::string>> {
    auto id = row.read_text(0);
    if (!id) return std::unexpected(std::move(id.error()));
    auto text = row.read_text(1);
    if (!text) return std::unexpected(std::move(text.error()));
    return std::pair(std::move(*id), std::move(*text));
  };
  for (;;) {
    auto fact = next_readable_row(*rows, read_fact, "work_memories", 0);
    if (!fact) return std::unexpected(std::move(fact.error()));
    if (!*fact) return std::nullopt;
    if (normalize_memory_text((*fact)->second) == key) return std::optional(std::move((*fact)->first));
  }
}

// Returns the first column of the first row, or 0 when there is no row. That lets one helper serve
// both count(*) and the "SELECT 1" existence query, where 1 means found and 0 means absent.
StoreResult<std::int64_t> count_one(Connection& connection, std::string_view sql, Params params) {
  auto statement = connection.prepare_cached(sql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto found = statement->bind_and_step(params);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return 0;
  return statement->row().read_i64(0);
}

// Adds a memory, or refreshes the stored one that says the same thing. The lookup, the count, the
// write and the read back share one transaction, and each early return drops it, which rolls back
// whatever was written.
WorkMemoryOutcome add(Connection& connection, const work_memory_command::Add& a) {
  const std::string text(utf8::trim_white_space(a.text));
  if (a.created_ms < 0) return refused(WorkStoreRefusal::Invalid);
  auto transaction = begin_store_transaction(connection);
  if (!transaction) return storage_failure();
  Connection& held = transaction->connection();
  const std::string kind = kind_text(a.kind);
  auto same = find_same_fact(held, normalize_memory_text(text));
  if (!same) return storage_failure();
  std::string id = a.id;
  if (*same) {
    // The caller's id is given up for the stored one, so the returned memory can carry another id
    // than the command did.
    id = **same;
    // The time of the repeat is stored as the last use. No row is added, so the capacity check is
    // not needed and a full table still accepts a known fact.
    if (!held.execute(kMarkSameFactSql, {id, kind, a.created_ms})) return storage_failure();
  } else {
    auto count = count_one(held, kCountMemoriesSql, {});
    if (!count) return storage_failure();
    // With kWorkMemoriesMax rows the table is full; one fewer still lets this memory in and fills
    // it.
    if (*count >= kWorkMemoriesMax) return refused(WorkStoreRefusal::Capacity);
    std::optional<std::string> work;
    std::optional<std::string> execution;
    if (a.work) {
      const std::string work_text = a.work->to_string();
      const Param work_param[] = {work_text};
      auto exists = count_one(held, kWorkExistsSql, work_param);
      if (!exists) return storage_failure();
      // A work that does not exist does not stop the memory: it is stored with neither work nor
      // execution. An execution is kept only together with its work, so one given without a work
      // is dropped too.
      if (*exists == 1) {
        work = work_text;
        if (a.execution) execution = a.execution->to_string();
      }
    }
    if (!held.execute(kInsertMemorySql, {id, text, kind, work, execution, a.created_ms})) return storage_failure();
  }
  // Read back before the commit, so that a row which cannot be read undoes the write instead of
  // being reported as a failure after it was kept.
  auto memory = read_work_memory(held, id);
  if (!memory || !transaction->commit()) return storage_failure();
  return work_memory_outcome::Memory{std::move(*memory)};
}

WorkMemoryOutcome edit(Connection& connection, const work_memory_command::Edit& e) {
  const std::string text(utf8::trim_white_space(e.text));
  auto changed = connection.execute(kEditMemorySql, {e.id, text, kind_text(e.kind)});
  if (!changed) return storage_failure();
  // No row changed means no memory has this id. An edit that repeats the stored values still
  // counts as a changed row in SQLite, so it is not mistaken for a missing one.
  if (*changed == 0) return refused(WorkStoreRefusal::NotFound);
  auto memory = read_work_memory(connection, e.id);
  if (!memory) return storage_failure();
  return work_memory_outcome::Memory{std::move(*memory)};
}

// Marks all the ids or none: a failure on one drops the transaction and undoes the earlier ones.
// An id with no row changes nothing and is no error, and an empty list gives Done.
WorkMemoryOutcome mark_used(Connection& connection, const work_memory_command::MarkUsed& m) {
  if (m.used_ms < 0) return refused(WorkStoreRefusal::Invalid);
  auto transaction = begin_store_transaction(connection);
  if (!transaction) return storage_failure();
  for (const std::string& id : m.ids) {
    if (!transaction->connection().execute(kMarkUsedSql, {id, m.used_ms})) return storage_failure();
  }
  if (!transaction->commit()) return storage_failure();
  return work_memory_outcome::Done{};
}

// Without an answer in the command this only reads. With one it stores the answer first and then
// goes through the same read, so the reply comes from the table in both cases.
WorkMemoryOutcome context_consent(Connection& connection, const work_memory_command::ContextConsent& c) {
  const std::string work = c.work.to_string();
  const std::string_view source = kConsentSources[static_cast<std::size_t>(c.source)];
  if (c.allowed) {
    const Param work_param[] = {work};
    auto exists = count_one(connection, kWorkExistsSql, work_param);
    if (!exists) return storage_failure();
    // Consent is stored just for a work that exists. A plain read skips this check, so an unknown
    // work without a consent row answers NotSet, not NotFound.
    if (*exists != 1) return refused(WorkStoreRefusal::NotFound);
    if (!connection.execute(kUpsertConsentSql, {work, source, std::int64_t{*c.allowed ? 1 : 0}})) {
      return storage_failure();
    }
  }
  auto statement = connection.prepare_cached(kReadConsentSql);
  if (!statement) return storage_failure();
  const Param params[] = {work, source};
  auto found = statement->bind_and_step(params);
  if (!found) return storage_failure();
  // No row means the question was never answered, which is kept apart from a stored 0, a refusal.
  // Any other stored number counts as allowed.
  if (!*found) return work_memory_outcome::Consent{WorkConsentAnswer::NotSet};
  auto allowed = statement->row().read_i64(0);
  if (!allowed) return storage_failure();
  return work_memory_outcome::Consent{*allowed != 0 ? WorkConsentAnswer::Allowed : WorkConsentAnswer::Denied};
}

}  // namespace work_memory_rows

std::optional<std::string> memory_match_expression(std::string_view search) {
  const std::vector<std::string> terms = quote_alphanumeric_prefix_terms(search, kSearchTermLimit);
  // An empty string is not a valid FTS5 query, so a search without terms gives none and the caller
  // must take another path.
  if (terms.empty()) return std::nullopt;
  std::string expression;
  for (const std::string& term : terms) {
    // One matching term is enough to find a memory. FTS5 knows the operator only in upper case, so
    // the terms are lowered one by one and never the joined expression.
    if (!expression.empty()) expression += " OR ";
    expression += core::utf8::to_lower_full(term);
  }
  return expression;
}

// The key by which two texts count as the same fact: case, white space runs and closing full stops
// do not matter. " Likes\n Tea.. " is joined to "Likes Tea..", lowered, and stripped to "likes
// tea". The key is for comparing; the table keeps the text as written.
std::string normalize_memory_text(std::string_view text) {
  std::string key = core::utf8::to_lower_full(work_memory_rows::join_white_space_runs(text));
  while (!key.empty() && key.back() == '.') key.pop_back();
  return key;
}

WorkStoreResult<std::optional<core::work::personal::WorkMemoryV1>> read_work_memory(Connection& connection,
                                                                                    std::string_view id) {
  auto statement = connection.prepare_cached(work_memory_rows::kReadMemorySql);
  if (!statement) return std::unexpected(WorkStoreRefusal::StorageFailure);
  const Param params[] = {id};
  auto stepped = statement->bind_and_step(params);
  if (!stepped) return std::unexpected(WorkStoreRefusal::StorageFailure);
  // No row and a row of unknown kind both come back as an empty optional, so callers cannot tell
  // them apart.
  if (!*stepped) return std::nullopt;
  // Unlike a listing, a single read reports the row's failure.
  auto memory = work_memory_rows::read_work_memory_row(statement->row());
  if (!memory) return std::unexpected(WorkStoreRefusal::StorageFailure);
  return std::move(*memory);
}

WorkMemoryOutcome edit_work_memories(Connection& connection, const WorkMemoryCommand& command) {
  using namespace work_memory_rows;
  // Gives each command its handler. std::visit needs an overload for every alternative, so a new
  // command without one does not compile.
  struct Run {
    Connection& connection;
    WorkMemoryOutcome operator()(const work_memory_command::Query& q) const { return query(connection, q); }
    WorkMemoryOutcome operator()(const work_memory_command::Add& a) const { return add(connection, a); }
    WorkMemoryOutcome operator()(const work_memory_command::Edit& e) const { return edit(connection, e); }
    WorkMemoryOutcome operator()(const work_memory_command::Forget& f) const {
      // Forgetting an id that is not stored deletes nothing and still answers Done, so the command
      // can be repeated.
      if (!connection.execute(kForgetSql, {f.id})) return storage_failure();
      return work_memory_outcome::Done{};
    }
    WorkMemoryOutcome operator()(const work_memory_command::ForgetAll&) const {
      // Clears the memories alone; the stored consent answers live in another table and stay.
      if (!connection.execute(kForgetAllSql)) return storage_failure();
      return work_memory_outcome::Done{};
    }
    WorkMemoryOutcome operator()(const work_memory_command::MarkUsed& m) const { return mark_used(connection, m); }
    WorkMemoryOutcome operator()(const work_memory_command::ContextConsent& c) const {
      return context_consent(connection, c);
    }
  };
  return std::visit(Run{connection}, command);
}

}  // namespace nomvel::store
