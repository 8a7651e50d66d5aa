// Resource calls: the gate, the reads and the task pages.
#include "nomvel/store/resource_reads.hpp"

#include <array>

#include "hub/hub_try.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/json/json.hpp"
#include "nomvel/store/hub/profile_access.hpp"

namespace nomvel::store {

namespace resource_reads {

namespace resources = core::resources;
using resources::ResourceError;
using resources::ResourceResponse;
using resources::TaskView;

// A refusal is a successful StoreResult that carries an Error response; the unexpected side is
// kept for storage failures, which handle_resource_call translates separately.
ResourceResponse refused(ResourceError error) { return resources::response::Error{error}; }

// NOCASE folds only ASCII letters. The id settles equal titles, so the order of the lists is the
// same on each read.
constexpr std::string_view kLiveListIdsSql = "SELECT id FROM task_lists WHERE deleted=0 ORDER BY title COLLATE NOCASE,id";

// A task's effective day: the earlier of its deadline and its due date, either when the other is absent.
#define NOMVEL_DAY_DUE "coalesce(min(task_deadline,due_date),task_deadline,due_date)"

// The column order is the one count_tasks_by_view unpacks. The first count includes the second: an
// open task due yesterday adds one to both. A task with neither date has a NULL day_due, which no
// comparison accepts, so it is left to the counts that do not ask for a day. SQLite's two-argument
// min gives NULL when either side is NULL, hence the coalesce in the day expression.
constexpr std::string_view kTaskCountsSql =
    "SELECT count(*) FILTER (WHERE trashed=0 AND completed=0 AND day_due<=?1),"
    "count(*) FILTER (WHERE trashed=0 AND completed=0 AND day_due<?1),"
    "count(*) FILTER (WHERE trashed=0 AND completed=0 AND day_due>?1),"
    "count(*) FILTER (WHERE trashed=0 AND completed=0),"
    "count(*) FILTER (WHERE trashed=0 AND completed=1),"
    "count(*) FILTER (WHERE trashed=1),"
    "count(*) FILTER (WHERE trashed=0 AND completed=0 AND task_inbox=1) "
    "FROM (SELECT trashed,completed,task_inbox," NOMVEL_DAY_DUE " AS day_due FROM user_resources WHERE kind='task')";

// The view filters, in the order of `TaskView`.
constexpr std::string_view kViewFilters[] = {
    "trashed=0 AND completed=0 AND task_inbox=1", "trashed=0 AND completed=0 AND day_due<=?1",
    "trashed=0 AND completed=0 AND day_due>?1",   "trashed=0",
    "trashed=0 AND completed=1",                  "trashed=1",
};

// The page statement of a view: the summary columns (0 to 14), the eight ordering values (15 to 21, then the id)
// and the task columns (22 to 29).
std::string task_page_sql(TaskView view) {
  // The parameters are numbered, and list_tasks binds them by position: ?1 is today, ?2 the
  // search, ?3 to ?10 the position to resume after, ?11 the row limit and ?12 the list or NULL.
  std::string sql = "SELECT ";
  sql += kResourceSummaryColumns;
  // Sections run 0 overdue, 1 today, 2 tomorrow, 3 later, 4 without a day, 5 completed. Completed
  // tasks ignore pins and manual order. Their day is the largest 64-bit value minus the completion
  // time, padded to 20 digits so that text order equals number order: a task finished at 200 gets
  // a smaller text than one finished at 100 and comes first. A missing clock becomes 24:00, which
  // sorts after the times of the day.
  sql +=
      ",section,rank,unpinned,unplaced,position,day,clock,task_list,task_inbox,task_priority,task_steps,"
      "task_steps_done,task_completed_at,task_deadline,task_duration FROM (SELECT *,"
      "CASE WHEN completed=1 THEN 5 WHEN day_due IS NULL THEN 4 WHEN day_due<?1 THEN 0 WHEN day_due=?1 THEN 1 "
      "WHEN day_due=date(?1,'+1 day') THEN 2 ELSE 3 END AS section,"
      "CASE status WHEN 'blocked' THEN 0 WHEN 'active' THEN 1 WHEN 'open' THEN 2 ELSE 3 END AS rank,"
      "CASE WHEN completed=1 THEN 0 ELSE 1-pinned END AS unpinned,"
      "CASE WHEN completed=1 THEN 0 WHEN sort_key IS NULL THEN 1 ELSE 0 END AS unplaced,"
      "CASE WHEN completed=1 THEN '' ELSE coalesce(sort_key,'') END AS position,"
      "CASE WHEN completed=1 THEN printf('%020d',9223372036854775807-coalesce(CAST(task_completed_at AS INTEGER),0)) "
      "ELSE coalesce(day_due,'9999-12-31') END AS day,"
      "coalesce(due_time,'24:00') AS clock "
      "FROM (SELECT *," NOMVEL_DAY_DUE " AS day_due FROM user_resources WHERE kind='task')) WHERE ";
  // The enumeration value is the index, so a new view needs a filter at the same place and a
  // larger array in page_sql.
  sql += kViewFilters[static_cast<std::size_t>(view)];
  // The eight ordering values sort ascending, so one row comparison resumes right after the last
  // task shown. A NULL among them could make that comparison NULL and drop the row, which is why
  // the nullable ones are coalesced above.
  sql +=
      " AND instr(search_text,?2)>0 AND (?12 IS NULL OR task_list=?12) AND "
      "(section,rank,unpinned,unplaced,position,day,clock,id)>(?3,?4,?5,?6,?7,?8,?9,?10) "
      "ORDER BY section,rank,unpinned,unplaced,position,day,clock,id LIMIT ?11";
  return sql;
}

#undef NOMVEL_DAY_DUE

// The six statements are built once, on first use. C++ makes that initialisation safe between
// threads, and the returned reference stays valid for the life of the program.
const std::string& page_sql(TaskView view) {
  static const std::array<std::string, 6> statements = [] {
    std::array<std::string, 6> out;
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = task_page_sql(static_cast<TaskView>(i));
    return out;
  }();
  return statements[static_cast<std::size_t>(view)];
}

// Pages run through pinned resources first, then by descending id. With ?4=1 and ?5=X the
// condition accepts pinned rows with an id below X and then the unpinned rows. ?7 is NULL when the
// caller does not filter by completion.
const std::string& list_sql() {
  static const std::string sql =
      "SELECT " + std::string(kResourceSummaryColumns) +
      " FROM user_resources WHERE kind=?1 AND trashed=?2 AND (?7 IS NULL OR completed=?7) AND "
      "instr(search_text,?3)>0 AND (pinned<?4 OR (pinned=?4 AND id<?5)) ORDER BY pinned DESC,id DESC LIMIT ?6";
  return sql;
}

// An absent text equals none of the names, so NULL and an unknown status both come out as no
// status rather than as an error.
std::optional<resources::TaskStatus> parse_task_status(const std::optional<std::string>& text) {
  constexpr std::pair<std::string_view, resources::TaskStatus> kStatuses[] = {
      {"open", resources::TaskStatus::Open},
      {"active", resources::TaskStatus::Active},
      {"blocked", resources::TaskStatus::Blocked},
      {"done", resources::TaskStatus::Done}};
  for (const auto& [name, status] : kStatuses) {
    if (text == name) return status;
  }
  return std::nullopt;
}

std::optional<resources::TaskActor> parse_task_actor(const std::optional<std::string>& text) {
  if (text == "user") return resources::TaskActor::User;
  if (text == "agent") return resources::TaskActor::Agent;
  return std::nullopt;
}

// Unlike status and actor, priority has a value for nothing, so unknown text falls back to None.
resources::TaskPriority parse_task_priority(std::string_view text) {
  if (text == "low") return resources::TaskPriority::Low;
  if (text == "medium") return resources::TaskPriority::Medium;
  if (text == "high") return resources::TaskPriority::High;
  return resources::TaskPriority::None;
}

StoreResult<std::string> summary_decimal(const Row& row, std::size_t column) {
  NOMVEL_HUB_TRY(value, row.read_i64(column));
  return std::to_string(*value);
}

// The element type is taken from the reader's StoreResult, so one loop serves ids, summaries and
// task rows. Rows are read until the cursor yields an empty optional; a failing row ends the call
// with its error and the rows gathered so far are dropped.
template <class Read>
auto collect_rows(Connection& connection, std::string_view sql, Params params, Read&& read)
    -> StoreResult<std::vector<typename std::invoke_result_t<Read&, const Row&>::value_type>> {
  auto statement = connection.prepare_cached(sql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  NOMVEL_HUB_TRY(rows, RowCursor::bind(*statement, params));
  std::vector<typename std::invoke_result_t<Read&, const Row&>::value_type> out;
  for (;;) {
    NOMVEL_HUB_TRY(row, next_mapped_row(*rows, read));
    if (!*row) return out;
    out.push_back(std::move(**row));
  }
}

// One row of a task page.
struct TaskPageRow {
  resources::ResourceSummary summary;
  // Kept beside the summary because the last row of a page supplies the position for the next
  // cursor.
  resources::TaskSortKey position;
  resources::TaskMetadata metadata;
};

// The shared summary reader takes columns 0 to 14, and this one continues from 15. Both therefore
// rely on the summary columns being exactly fifteen.
StoreResult<TaskPageRow> read_task_page_row(const Row& row) {
  TaskPageRow out;
  NOMVEL_HUB_TRY(summary, read_resource_summary_row(row));
  out.summary = std::move(*summary);
  std::int64_t* numbers[] = {&out.position.section, &out.position.rank, &out.position.unpinned,
                             &out.position.unplaced};
  for (std::size_t i = 0; i < 4; ++i) {
    NOMVEL_HUB_TRY(value, row.read_i64(15 + i));
    *numbers[i] = *value;
  }
  std::string* texts[] = {&out.position.position, &out.position.day, &out.position.clock};
  for (std::size_t i = 0; i < 3; ++i) {
    NOMVEL_HUB_TRY(value, row.read_text(19 + i));
    *texts[i] = std::move(*value);
  }
  // The id is the eighth ordering value but is not selected a second time; the summary already has
  // it.
  out.position.id = out.summary.id;
  resources::TaskMetadata& m = out.metadata;
  m.id = out.summary.id;
  NOMVEL_HUB_TRY(list, row.read_optional_text(22));
  NOMVEL_HUB_TRY(inbox, row.read_flag(23));
  NOMVEL_HUB_TRY(priority, row.read_text(24));
  NOMVEL_HUB_TRY(steps, row.read_u32(25));
  NOMVEL_HUB_TRY(steps_done, row.read_u32(26));
  NOMVEL_HUB_TRY(completed_at, row.read_optional_text(27));
  NOMVEL_HUB_TRY(deadline, row.read_optional_text(28));
  NOMVEL_HUB_TRY(duration, row.read_optional_u64(29));
  // The column is read as 64 bits and the field has 32. Without this check 4294967296 would be cut
  // down to 0.
  if (*duration && **duration > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(StoreError(store_error::IntegerRange{}));
  }
  m.list = std::move(*list);
  m.inbox = *inbox;
  m.priority = parse_task_priority(*priority);
  m.steps = *steps;
  m.steps_done = *steps_done;
  m.completed_at = std::move(*completed_at);
  m.deadline = std::move(*deadline);
  if (*duration) m.duration = static_cast<std::uint32_t>(**duration);
  return out;
}

// The ids come in title order and each list is then read by itself, so the result keeps that
// order. One list that cannot be read fails the whole answer.
StoreResult<std::vector<resources::TaskList>> live_task_lists(Connection& db) {
  NOMVEL_HUB_TRY(ids, list_live_task_list_ids(db));
  std::vector<resources::TaskList> lists;
  lists.reserve(ids->size());
  for (const std::string& id : *ids) {
    NOMVEL_HUB_TRY(list, read_task_list(db, id));
    lists.push_back(std::move(*list));
  }
  return lists;
}

StoreResult<ResourceResponse> get(Connection& db, const resources::call::Get& call) {
  NOMVEL_HUB_TRY(record, read_user_resource(db, call.id));
  if (!*record) return refused(ResourceError::NotFound);
  return resources::response::Record{std::move(**record)};
}

StoreResult<ResourceResponse> list(Connection& db, const resources::ResourceQuery& query) {
  // Two is above both values of the pinned column, so without a cursor the condition pinned<2 lets
  // the first page start at the top.
  std::int64_t pinned_bound = 2;
  std::string id_bound;
  if (query.after) {
    const std::string_view after = *query.after;
    // A cursor is the pinned digit, a colon and the id of the last resource shown. The length test
    // comes first because the two characters are indexed directly.
    if (after.size() < 2 || (after[0] != '0' && after[0] != '1') || after[1] != ':' ||
        !core::is_canonical_id_text(after.substr(2))) {
      return refused(ResourceError::Invalid);
    }
    pinned_bound = after[0] - '0';
    id_bound = after.substr(2);
  }
  // The stored search text is lowered by the same function, and instr is case-sensitive, so both
  // sides must be folded alike.
  const std::string search = core::utf8::to_lower_full(query.search);
  const std::optional<std::int64_t> completed =
      query.completed ? std::optional<std::int64_t>(*query.completed ? 1 : 0) : std::nullopt;
  // One row more than the limit is requested to learn whether another page exists. With a limit of
  // 50, 51 rows mean a next cursor built from the 50th, while exactly 50 rows mean the end. The
  // array order matches ?1 to ?7 of list_sql.
  const Param params[] = {std::string_view(resource_kind_text(query.kind)), query.trashed ? 1 : 0, search,
                          pinned_bound, id_bound, std::int64_t{query.limit} + 1, completed};
  NOMVEL_HUB_TRY(items, collect_rows(db, list_sql(), params, read_resource_summary_row));
  resources::response::Page page;
  if (items->size() > query.limit) {
    items->resize(query.limit);
    const auto& last = items->back();
    // Taken before the items move into the page, since last refers into that vector.
    page.next = std::string(last.pinned ? "1:" : "0:") + last.id;
  }
  page.items = std::move(*items);
  return page;
}

StoreResult<ResourceResponse> list_tasks(Connection& db, const resources::TaskQuery& query) {
  const std::string search = core::utf8::to_lower_full(core::utf8::trim_white_space(query.search));
  resources::TaskSortKey bound;
  // Sections start at 0, so -1 places the bound before the first task and the other ordering
  // values do not matter.
  bound.section = -1;
  if (query.after) {
    auto cursor = json::read<resources::Cursor>(*query.after, json::persisted);
    // A position only has meaning within the query that produced it. A different today, for
    // example, would move tasks between sections, so tasks could be skipped or repeated. The
    // search is compared in its trimmed and lowered form, so " Milk " and "milk" continue the same
    // listing.
    if (!cursor || cursor->view != query.view || cursor->list != query.list || cursor->today != query.today ||
        cursor->search != search) {
      return refused(ResourceError::Invalid);
    }
    bound = std::move(cursor->position);
  }
  NOMVEL_HUB_TRY(counts, count_tasks_by_view(db, query.today));
  // Twelve values for ?1 to ?12 of task_page_sql; the bound fields must stay in the order of the
  // row comparison there.
  const Param params[] = {query.today,    search,         bound.section,   bound.rank,
                          bound.unpinned, bound.unplaced, bound.position,  bound.day,
                          bound.clock,    bound.id,       std::int64_t{query.limit} + 1, query.list};
  NOMVEL_HUB_TRY(rows, collect_rows(db, page_sql(query.view), params, read_task_page_row));
  resources::response::TaskPage page;
  if (rows->size() > query.limit) {
    rows->resize(query.limit);
    // The page is cut first, so the cursor names the last task shown and not the extra one.
    page.next = resources::write_task_cursor_json(
        resources::Cursor{query.view, query.list, query.today, search, rows->back().position});
  }
  // The two vectors run in parallel: entry i of metadata belongs to entry i of items.
  for (TaskPageRow& row : *rows) {
    page.items.push_back(std::move(row.summary));
    page.metadata.push_back(std::move(row.metadata));
  }
  NOMVEL_HUB_TRY(lists, live_task_lists(db));
  page.lists = std::move(*lists);
  page.counts = *counts;
  return page;
}

StoreResult<ResourceResponse> overview(Connection& db, const resources::call::TaskOverview& call) {
  NOMVEL_HUB_TRY(lists, live_task_lists(db));
  NOMVEL_HUB_TRY(counts, count_tasks_by_view(db, call.today));
  return resources::response::TaskOverview{std::move(*lists), *counts};
}

}  // namespace resource_reads

// The result type follows from the lambda, whose read of column 0 yields one text.
StoreResult<std::vector<std::string>> list_live_task_list_ids(Connection& connection) {
  return resource_reads::collect_rows(connection, resource_reads::kLiveListIdsSql, Params{},
                                      [](const Row& row) { return row.read_text(0); });
}

StoreResult<core::resources::TaskCounts> count_tasks_by_view(Connection& connection, std::string_view today) {
  auto statement = connection.prepare_cached(resource_reads::kTaskCountsSql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  // An aggregate without GROUP BY gives exactly one row even over an empty table, so a store
  // without tasks yields zeros and not a missing row.
  return query_one_row(*statement, {Param(today)}, [](const Row& row) -> StoreResult<core::resources::TaskCounts> {
    core::resources::TaskCounts counts;
    // Must list the fields in the order of the counts in kTaskCountsSql; a swap would compile and
    // show wrong numbers.
    std::uint32_t* order[] = {&counts.today,     &counts.overdue, &counts.upcoming, &counts.all,
                              &counts.completed, &counts.trash,   &counts.inbox};
    for (std::size_t i = 0; i < 7; ++i) {
      NOMVEL_HUB_TRY(count, row.read_u32(i));
      *order[i] = *count;
    }
    return counts;
  });
}

// Shared by the plain listing and the task page, which both select the summary columns first.
// Every column is read before a field is filled, so a failing column returns its error and no
// partial summary.
StoreResult<core::resources::ResourceSummary> read_resource_summary_row(const Row& row) {
  using namespace resource_reads;
  resources::ResourceSummary s;
  NOMVEL_HUB_TRY(id, row.read_text(0));
  NOMVEL_HUB_TRY(revision, summary_decimal(row, 1));
  NOMVEL_HUB_TRY(title, row.read_text(2));
  NOMVEL_HUB_TRY(pinned, row.read_flag(3));
  NOMVEL_HUB_TRY(updated, summary_decimal(row, 4));
  NOMVEL_HUB_TRY(completed, row.read_optional_i64(5));
  NOMVEL_HUB_TRY(due_date, row.read_optional_text(6));
  NOMVEL_HUB_TRY(status, row.read_optional_text(7));
  NOMVEL_HUB_TRY(assignee, row.read_optional_text(8));
  NOMVEL_HUB_TRY(origin, row.read_optional_text(9));
  NOMVEL_HUB_TRY(context_url, row.read_optional_text(10));
  NOMVEL_HUB_TRY(context_title, row.read_optional_text(11));
  NOMVEL_HUB_TRY(sort_key, row.read_optional_text(12));
  NOMVEL_HUB_TRY(work, row.read_optional_text(13));
  NOMVEL_HUB_TRY(due_time, row.read_optional_text(14));
  s.id = std::move(*id);
  s.revision = std::move(*revision);
  s.title = std::move(*title);
  s.pinned = *pinned;
  s.updated_at = std::move(*updated);
  // NULL leaves the field unset, which keeps "not a task" apart from "not completed".
  if (*completed) s.completed = **completed != 0;
  s.due_date = std::move(*due_date);
  s.status = parse_task_status(*status);
  s.assignee = parse_task_actor(*assignee);
  s.origin = parse_task_actor(*origin);
  // A context needs both its address and its title; with only one of them present the summary has
  // none.
  if (*context_url && *context_title) s.context = resources::TaskContext{std::move(**context_url), std::move(**context_title)};
  s.sort_key = std::move(*sort_key);
  s.work = std::move(*work);
  s.due_time = std::move(*due_time);
  return s;
}

core::resources::ResourceResponse handle_resource_call(HubProfileAccess& hub, core::ids::ProfileId profile,
                                                       const core::resources::ResourceCall& call,
                                                       const ResourceRequestContext& context) {
  using namespace resource_reads;
  namespace c = resources::call;
  // The checks run from cheapest to furthest: the shape of the call, then the registration of the
  // profile, then its storage. Reads pass the same gate as changes.
  if (!resources::resource_call_is_valid(call)) return refused(ResourceError::Invalid);
  if (!hub.profile_is_registered(profile)) return refused(ResourceError::Unavailable);
  auto connection = hub.check_profile_storage_writable(profile);
  if (!connection) return refused(ResourceError::Unavailable);
  Connection& db = **connection;
  // Changes are answered apart from the reads because a failure there, for example during commit,
  // does not tell whether the change was stored. The caller gets OutcomeUnknown and can send the
  // same request again; its receipt prevents a second application.
  if (const auto* mutate = std::get_if<c::Mutate>(&call)) {
    auto applied = apply_resource_request(db, profile, mutate->command, context);
    return applied ? std::move(*applied) : refused(ResourceError::OutcomeUnknown);
  }
  StoreResult<ResourceResponse> answer = std::visit(
      [&](const auto& x) -> StoreResult<ResourceResponse> {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, c::Acknowledge>) {
          NOMVEL_HUB_TRY(acknowledged, acknowledge_request(db, x.request_id));
          return resources::response::Acknowledged{};
        } else if constexpr (std::is_same_v<X, c::List>) {
          return list(db, x.query);
        } else if constexpr (std::is_same_v<X, c::ListTasks>) {
          return list_tasks(db, x.query);
        } else if constexpr (std::is_same_v<X, c::TaskOverview>) {
          return overview(db, x);
        } else if constexpr (std::is_same_v<X, c::Get>) {
          return get(db, x);
        } else {
          // The visitor must compile for every alternative, including Mutate, which has already
          // been answered above.
          return refused(ResourceError::Invalid);
        }
      },
      call);
  // A storage error in a read or an acknowledgement becomes Unavailable; refusals have already
  // arrived as ordinary answers.
  return answer ? std::move(*answer) : refused(ResourceError::Unavailable);
}

}  // namespace nomvel::store
