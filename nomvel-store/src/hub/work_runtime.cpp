// The work_executions table. Executions are loaded whole for every run command, so the bounds are checked before
// anything is decoded: the statement returns a body only when it is within its column's cap, the count and the sum
// of the bodies are checked next, and each body passes the bounded JSON scan before it is parsed.
#include "nomvel/store/hub/work_runtime.hpp"

#include <algorithm>
#include <optional>

#include "hub/work_rows.hpp"
#include "nomvel/core/call_texts.hpp"
#include "nomvel/core/work/bodies.hpp"
#include "nomvel/store/bounded_json.hpp"
#include "nomvel/store/hub/work_document.hpp"

namespace nomvel::store {

namespace work = core::work;
using work::runtime::WorkExecutionFact;

// Reads and writes the stored executions of a Work and stops the unfinished parts of one. Loading
// copies the raw rows out first, measures them together, and only then decodes each body and
// compares it with the columns of its row. Writing goes through one encoder that applies the same
// byte cap as the load statement, so a body too large to be read back is not stored. Stopping
// parts changes only the fact in memory, and the change lasts only if the fact is then written
// with update_work_execution_body.
WorkExecutionRecord::WorkExecutionRecord() = default;
WorkExecutionRecord::WorkExecutionRecord(const WorkExecutionRecord&) = default;
WorkExecutionRecord::WorkExecutionRecord(WorkExecutionRecord&&) noexcept = default;
WorkExecutionRecord& WorkExecutionRecord::operator=(const WorkExecutionRecord&) = default;
WorkExecutionRecord& WorkExecutionRecord::operator=(WorkExecutionRecord&&) noexcept = default;
WorkExecutionRecord::~WorkExecutionRecord() = default;
bool operator==(const WorkExecutionRecord&, const WorkExecutionRecord&) = default;

namespace work_runtime_rows {

// The limit is one more than the 16 executions allowed, so an excess shows up in the count instead
// of being cut off silently: 20 rows come back as 17. The cast to BLOB makes length count bytes,
// where text would be counted in characters.
constexpr std::string_view kLoadExecutionsSql =
    "SELECT execution_id, plan_revision, owner_session, approved_unix_ms, expires_unix_ms, "
    "CASE WHEN length(CAST(body AS BLOB)) <= 524288 THEN body END, approved_tick_ms, expires_tick_ms "
    "FROM work_executions WHERE work_id = ?1 ORDER BY execution_id LIMIT 17";
// The statement spells both numbers out as text, so this stops the build if a constant changes and
// the statement does not.
static_assert(work::kWorkExecutionBodyBytes == 524288 && work::kWorkExecutionsMax + 1 == 17);
// Only the body changes. The owner, plan revision and time columns keep their values, and the new
// body must still agree with them to pass the row check on the next load.
constexpr std::string_view kUpdateBodySql =
    "UPDATE work_executions SET body = ?3 WHERE work_id = ?1 AND execution_id = ?2";

// One row as read, before its body is decoded.
struct StoredExecution {
  work::WorkExecutionRow row;
  std::optional<std::string> body;  // none when over its cap
};

WorkStoreResult<StoredExecution> read_stored_execution(const Row& row) {
  StoredExecution out;
  // Columns are read by position, so these indexes and the SELECT list must change together; the
  // body sits at 5, ahead of the two tick columns.
  NOMVEL_WORK_TRY(id, work_rows::column(row.read_text(0)));
  NOMVEL_WORK_TRY(plan_revision, work_rows::column(row.read_i64(1)));
  NOMVEL_WORK_TRY(owner, work_rows::column(row.read_text(2)));
  NOMVEL_WORK_TRY(approved_unix, work_rows::column(row.read_i64(3)));
  NOMVEL_WORK_TRY(expires_unix, work_rows::column(row.read_i64(4)));
  NOMVEL_WORK_TRY(body, work_rows::column(row.read_optional_text(5)));
  NOMVEL_WORK_TRY(approved_tick, work_rows::column(row.read_i64(6)));
  NOMVEL_WORK_TRY(expires_tick, work_rows::column(row.read_i64(7)));
  out.row = {std::move(*id), *plan_revision, std::move(*owner), *approved_unix, *expires_unix, *approved_tick,
             *expires_tick};
  out.body = std::move(*body);
  return out;
}

// The decoded execution, checked against its row.
WorkStoreResult<WorkExecutionRecord> decode_stored_execution(const StoredExecution& stored) {
  // A body over its cap arrives here as none and makes the execution Invalid, not Capacity.
  if (!stored.body) return std::unexpected(WorkStoreRefusal::Invalid);
  if (!check_bounded_json(*stored.body, kWorkExecutionJsonStringLimit)) {
    return std::unexpected(WorkStoreRefusal::Invalid);
  }
  auto fact = json::read<WorkExecutionFact>(*stored.body, json::persisted);
  if (!fact) return std::unexpected(WorkStoreRefusal::Invalid);
  const work::WorkExecutionRow& row = stored.row;
  // The expiry must be strictly later than the approval: approved at 1000 and expiring at 1000 is
  // refused, while expiring at 1001 passes.
  if (row.approved_unix_ms < 0 || row.approved_tick_ms < 0 || row.approved_unix_ms >= row.expires_unix_ms) {
    return std::unexpected(WorkStoreRefusal::Invalid);
  }
  if (!work::check_execution_row(*fact, row)) return std::unexpected(WorkStoreRefusal::Invalid);
  WorkExecutionRecord record;
  record.owner_session = *work::ids::WorkRuntimeSessionId::parse_canonical(row.owner_session);
  record.fact = std::move(*fact);
  // The tick times are taken from the columns, as the owner is, and travel beside the decoded
  // fact.
  record.approved_tick_ms = row.approved_tick_ms;
  record.expires_tick_ms = row.expires_tick_ms;
  return record;
}

// An unsigned decimal with an optional leading "+"; anything else, or nothing, is 0.
std::uint64_t part_start_ms(const std::optional<std::string>& started) {
  if (!started) return 0;
  std::string_view digits = *started;
  // Only one sign is dropped: "+1500" gives 1500, while "++1500" still starts with a sign and
  // gives 0.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  return core::read_decimal_digits(digits).value_or(0);
}

}  // namespace work_runtime_rows

WorkStoreResult<std::vector<WorkExecutionRecord>> load_work_executions(Connection& connection, work::ids::WorkId work) {
  using namespace work_runtime_rows;
  const std::string work_text = work.to_string();
  const Param params[] = {work_text};
  // Rows are collected undecoded so that the count and total size can be judged before any parsing
  // is done.
  std::vector<StoredExecution> stored;
  NOMVEL_WORK_TRY(read, work_rows::for_each_row(connection, kLoadExecutionsSql, params,
                                                [&](const Row& row) -> WorkStoreResult<void> {
                                                  NOMVEL_WORK_TRY(one, read_stored_execution(row));
                                                  stored.push_back(std::move(*one));
                                                  return {};
                                                }));
  std::vector<std::size_t> sizes;
  sizes.reserve(stored.size());
  // An over-cap body counts as 0 bytes here, so it adds nothing to the sum; decoding refuses it
  // afterwards.
  for (const StoredExecution& s : stored) sizes.push_back(s.body ? s.body->size() : 0);
  if (!work::check_execution_bodies(sizes)) return std::unexpected(WorkStoreRefusal::Capacity);

  std::vector<WorkExecutionRecord> records;
  records.reserve(stored.size());
  for (const StoredExecution& s : stored) {
    // One bad row fails the whole load, so a caller never gets a partial list that looks complete.
    NOMVEL_WORK_TRY(record, decode_stored_execution(s));
    records.push_back(std::move(*record));
  }
  return records;
}

WorkStoreResult<std::string> encode_work_execution_body(const WorkExecutionFact& fact) {
  std::string text;
  text.reserve(work::kWorkBodyStartBytes);
  json::append(text, fact);
  // The size is measured after the whole text is built; the reserve above is only a starting size.
  // Exactly 524288 bytes passes and one more is refused.
  if (text.size() > work::kWorkExecutionBodyBytes) return std::unexpected(WorkStoreRefusal::Capacity);
  return text;
}

WorkStoreResult<void> update_work_execution_body(Connection& connection, work::ids::WorkId work,
                                                 const WorkExecutionFact& fact) {
  NOMVEL_WORK_TRY(body, encode_work_execution_body(fact));
  const std::string work_text = work.to_string();
  const std::string execution_text = fact.id.to_string();
  const Param params[] = {work_text, execution_text, *body};
  NOMVEL_WORK_TRY(changed, work_rows::execute(connection, work_runtime_rows::kUpdateBodySql, params));
  // No row with both ids means the execution is not stored under this Work. That is reported as a
  // Conflict, and no row is created.
  if (*changed != 1) return std::unexpected(WorkStoreRefusal::Conflict);
  return {};
}

void stop_running_work_parts(WorkExecutionFact& fact, platform::Clock& clock) {
  using work::parts::WorkPartStateV1;
  // If the clock cannot be read, now is 0 and each part's end falls back to its own start time.
  const std::uint64_t now = static_cast<std::uint64_t>(current_unix_ms(clock).value_or(0));
  for (work::parts::WorkPartFactV1& part : fact.parts) {
    // Parts in any other state keep their state and end time. Stopped is among them, so a second
    // call changes nothing.
    if (part.state != WorkPartStateV1::Planned && part.state != WorkPartStateV1::Running &&
        part.state != WorkPartStateV1::Waiting) {
      continue;
    }
    part.state = WorkPartStateV1::Stopped;
    // The end is never put before the start, even if the clock has stepped back: a start of 5000
    // with a clock at 4000 ends at 5000. A part with no start time ends at now.
    part.ended_ms = std::to_string(std::max(work_runtime_rows::part_start_ms(part.started_ms), now));
  }
}

}  // namespace nomvel::store
