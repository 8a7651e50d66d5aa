// Resource and task-list requests with their receipts.
#include "nomvel/store/resource_requests.hpp"

#include <charconv>
#include <limits>

#include "hub/hub_try.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/core/work/check.hpp"
#include "nomvel/core/work/plain_text.hpp"
#include "nomvel/json/json.hpp"
#include "nomvel/platform/clock.hpp"
#include "nomvel/store/queries.hpp"
#include "nomvel/store/transaction.hpp"

namespace nomvel::store {

namespace resource_requests {

namespace resources = core::resources;
using resources::ResourceDraft;
using resources::ResourceError;
using resources::ResourceResponse;
using core::work::Sha256Digest;

// SQLite stores integers as signed 64-bit values, so this is the last revision a row can hold.
constexpr std::int64_t kRevisionMax = std::numeric_limits<std::int64_t>::max();

constexpr std::string_view kResourceReceiptSql =
    "SELECT digest,resource_id,revision FROM user_resource_receipts WHERE request_id=?1";
constexpr std::string_view kTaskListReceiptSql = "SELECT digest,list_id FROM task_list_receipts WHERE request_id=?1";
constexpr std::string_view kCountTaskListReceiptsSql = "SELECT count(*) FROM task_list_receipts";
// Finds a time only while the stored task is done. A task that was reopened in between therefore
// gets a new completion time.
constexpr std::string_view kStoredCompletionSql =
    "SELECT task_completed_at FROM user_resources WHERE id=?1 AND kind='task' AND status='done'";
// A new resource is inserted and a stored one updated in place: an upsert would meet the capacity trigger, which
// guards every INSERT, and refuse a change to an existing resource of a full table.
constexpr std::string_view kInsertResourceSql =
    "INSERT INTO user_resources(id,kind,revision,title,pinned,trashed,created_at,updated_at,body,search_text,"
    "completed,due_date,status,assignee,origin,context_url,context_title,sort_key,work,due_time) "
    "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18,?19,?20)";
// ?2 (kind) and ?7 (created_at) keep their places and stay as stored.
constexpr std::string_view kUpdateResourceSql =
    "UPDATE user_resources SET revision=?3,title=?4,pinned=?5,trashed=?6,updated_at=?8,body=?9,search_text=?10,"
    "completed=?11,due_date=?12,status=?13,assignee=?14,origin=?15,context_url=?16,context_title=?17,"
    "sort_key=?18,work=?19,due_time=?20 WHERE id=?1 AND kind=?2 AND created_at=?7";
// Runs after the insert or update of a task, which do not name these columns. Both statements must
// stay in one transaction, or a listing could see a task without its list or deadline.
constexpr std::string_view kTaskColumnsSql =
    "UPDATE user_resources SET task_list=?2,task_inbox=?3,task_priority=?4,task_steps=?5,task_steps_done=?6,"
    "task_completed_at=?7,task_deadline=?8,task_duration=?9 WHERE id=?1";
constexpr std::string_view kInsertResourceReceiptSql =
    "INSERT INTO user_resource_receipts(request_id,digest,resource_id,revision,retained) VALUES(?1,?2,?3,?4,?5)";
// A list starts at revision 1 and not deleted, which is what a first rename or delete will expect.
constexpr std::string_view kInsertTaskListSql = "INSERT INTO task_lists(id,title,revision,deleted) VALUES(?1,?2,1,0)";
constexpr std::string_view kRenameTaskListSql = "UPDATE task_lists SET title=?2,revision=?3 WHERE id=?1";
// The row stays and is only marked, so the answer to a delete, and to a repeat of it, can still
// read the list.
constexpr std::string_view kDeleteTaskListSql = "UPDATE task_lists SET deleted=1,revision=?2 WHERE id=?1";
constexpr std::string_view kInsertTaskListReceiptSql =
    "INSERT INTO task_list_receipts(request_id,digest,list_id,retained) VALUES(?1,?2,?3,?4)";

constexpr std::string_view kResourceNotWrittenOnce = "user resource was not written exactly once";

ResourceResponse refused(ResourceError error) { return resources::response::Error{error}; }

// The stored text of an enumeration value: its JSON text without the quotation marks.
template <class E>
std::string stored_text(E value) {
  // The JSON text "open" with its quotation marks has six characters; taking four from index 1
  // leaves the bare word. This works for enumerations written as JSON strings, and the words must
  // match those the parsers in reads.cpp accept.
  const std::string quoted = json::write(value);
  return quoted.substr(1, quoted.size() - 2);
}

// The content's alternatives stand in the order of the kinds.
std::string_view kind_text(const ResourceDraft& draft) {
  return resource_kind_text(static_cast<resources::ResourceKind>(draft.content.index()));
}

// The whole text must be a number that fits: an empty text, "12x" and a value beyond 64 bits all
// give none.
std::optional<std::int64_t> parse_revision(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The revision after `stored`, or none when the stored one can take no further change.
std::optional<std::int64_t> next_revision(std::string_view stored) {
  // A stored 6 gives 7. Text that is no number and the largest revision both give none, and the
  // callers answer that with Capacity.
  const auto revision = parse_revision(stored);
  if (!revision || *revision >= kRevisionMax) return std::nullopt;
  return *revision + 1;
}

// The lengths are compared first because std::equal takes the length from the stored side and
// would otherwise read past the digest.
bool digest_matches(const Bytes& stored, const Sha256Digest& digest) {
  return stored.size() == digest.size() && std::equal(stored.begin(), stored.end(), digest.begin());
}

// ULIDs begin with their creation time, so ordering by id descending in the plain listing shows
// newer resources first.
std::string new_identifier() { return core::format_ulid(core::new_ulid()); }

// The columns a listing filters and orders by, repeated from the content (NULL for every kind but task).
struct DerivedColumns {
  // Holds 0 or 1 for a task; NULL for other kinds, which is how a summary tells them apart.
  std::optional<std::int64_t> completed;
  std::optional<std::string> due_date;
  std::optional<std::string> status;
  std::optional<std::string> assignee;
  std::optional<std::string> origin;
  std::optional<std::string> context_url;
  std::optional<std::string> context_title;
  std::optional<std::string> sort_key;
  std::optional<std::string> work;
  std::optional<std::string> due_time;
  // The task columns proper.
  std::optional<std::string> task_list;
  // The defaults from here on describe a draft that is not a task; for such a draft the statement
  // that writes these columns is not run.
  std::int64_t task_inbox = 0;
  std::string task_priority = "none";
  std::int64_t task_steps = 0;
  std::int64_t task_steps_done = 0;
  std::optional<std::string> task_completed_at;
  std::optional<std::string> task_deadline;
  std::optional<std::int64_t> task_duration;
};

// The columns are computed anew from the content on each write through apply_resource_intent, so
// the body stays the source. The one change made elsewhere, detach_task_list_tasks, has to edit
// body and columns itself.
DerivedColumns derive_task_columns(const ResourceDraft& draft) {
  DerivedColumns columns;
  const auto* task = std::get_if<resources::content::Task>(&draft.content);
  if (task == nullptr) return columns;
  columns.completed = task->completed ? 1 : 0;
  columns.due_date = task->due_date;
  columns.status = stored_text(task->status);
  columns.assignee = stored_text(task->assignee);
  columns.origin = stored_text(task->origin);
  // Address and title are set together or not at all, as the summary reader expects.
  if (task->context) {
    columns.context_url = task->context->url;
    columns.context_title = task->context->title;
  }
  columns.sort_key = task->sort_key;
  columns.work = task->work;
  columns.due_time = task->due_time;
  const resources::TaskDetails& details = task->details;
  columns.task_list = details.list;
  columns.task_inbox = details.inbox ? 1 : 0;
  columns.task_priority = stored_text(details.priority);
  columns.task_steps = static_cast<std::int64_t>(details.steps.size());
  // Three steps of which two are completed are stored as 3 and 2, so a listing can show progress
  // without parsing the body.
  for (const auto& step : details.steps) columns.task_steps_done += step.completed ? 1 : 0;
  columns.task_completed_at = details.completed_at;
  columns.task_deadline = details.deadline;
  if (details.duration) columns.task_duration = *details.duration;
  return columns;
}

// The record a resource intent is about to write.
struct NextRecord {
  std::string id;
  // Doubles as the mark of a new resource: apply_resource_intent inserts at 1 and updates
  // otherwise. A stored resource arrives with at least 2, because its revision has been raised.
  std::int64_t revision = 1;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  bool trashed = false;
  ResourceDraft draft;
  bool retained = false;
};

using Step = StoreResult<std::optional<ResourceResponse>>;  // a refusal, or nothing to go on

// Answers both a first application and a repeat by reading the record back. The revision is the
// one the request produced, while the record is the current one: a repeat of the request that made
// revision 3 may carry a record already at revision 5.
StoreResult<ResourceResponse> replay_resource(Connection& db, const resources::ResourceCommand& request,
                                              const std::string& resource_id, std::int64_t revision) {
  NOMVEL_HUB_TRY(record, read_user_resource(db, resource_id));
  // The receipt names a resource that cannot be read any more: the outcome cannot be told.
  if (!*record) return std::unexpected(StoreError(store_error::NoRow{}));
  return resources::response::Applied{request.request_id, std::to_string(revision), std::move(**record)};
}

// The object kept from a Work artifact, or the refusal.
std::expected<ResourceDraft, ResourceError> build_artifact_resource(const resources::intent::PreserveArtifact& p,
                                                                    const WorkArtifactFinder& find) {
  std::optional<core::work::artifact::WorkArtifactV1> artifact;
  // Without a finder no artifact can be found, and the request ends as NotFound.
  if (find) artifact = find(p.objective, p.execution, p.artifact);
  // The finder's answer is compared with the identifiers asked for, so an artifact of another
  // execution is not kept under this provenance.
  if (!artifact || artifact->id != p.artifact || artifact->execution != p.execution) {
    return std::unexpected(ResourceError::NotFound);
  }
  resources::WorkObjectV1 object;
  object.data = artifact->data;
  object.evidence = artifact->evidence;
  object.provenance = resources::WorkObjectProvenance{p.objective, p.execution, p.artifact, p.basis, artifact->review};
  ResourceDraft draft;
  // A title given in the request takes precedence over the artifact's own.
  draft.title = p.title ? *p.title : artifact->title;
  draft.content = resources::content::Object{std::move(object)};
  // Checked once assembled, since title and data can come from different sources.
  if (!resources::resource_record_is_valid(draft)) return std::unexpected(ResourceError::Invalid);
  return draft;
}

// Fills `next` for the intent from the stored record or a new identifier; a refusal as the answer.
StoreResult<std::optional<ResourceError>> prepare_record(Connection& db, const resources::ResourceIntent& intent,
                                                         std::int64_t now, const ResourceRequestContext& context,
                                                         NextRecord& next) {
  namespace in = resources::intent;
  // The revision is left at its initial 1, which later selects the insert.
  const auto create = [&](ResourceDraft draft) -> StoreResult<std::optional<ResourceError>> {
    next.id = new_identifier();
    next.created_at = now;
    next.updated_at = now;
    next.draft = std::move(draft);
    return std::nullopt;
  };
  if (std::holds_alternative<in::Create>(intent) || std::holds_alternative<in::PreserveArtifact>(intent)) {
    // The count comes before the draft is examined, so a full store answers Capacity even for an
    // invalid draft.
    NOMVEL_HUB_TRY(count, count_user_resources(db));
    if (*count >= kUserResourcesMax) return ResourceError::Capacity;
    if (const auto* c = std::get_if<in::Create>(&intent)) {
      if (!resources::resource_record_is_valid(c->draft)) return ResourceError::Invalid;
      // A retained receipt survives acknowledge_request, so repeating an acknowledged create still
      // finds the resource instead of making a second one. Keeping an artifact does not set this.
      next.retained = true;
      return create(c->draft);
    }
    auto draft = build_artifact_resource(std::get<in::PreserveArtifact>(intent), context.find_work_artifact);
    if (!draft) return draft.error();
    return create(std::move(*draft));
  }

  // Both point into the intent, which outlives them. UpdateTask leaves expected null because it
  // brings its own expectations, which update_task receives below.
  const std::string* id = nullptr;
  const std::string* expected = nullptr;
  std::visit(
      [&](const auto& i) {
        using I = std::decay_t<decltype(i)>;
        if constexpr (std::is_same_v<I, in::Replace> || std::is_same_v<I, in::Trash> ||
                      std::is_same_v<I, in::Restore>) {
          id = &i.id;
          expected = &i.expected_revision;
        } else if constexpr (std::is_same_v<I, in::UpdateTask>) {
          id = &i.id;
        }
      },
      intent);
  // Reached by an intent that names no stored resource, such as one for a task list.
  if (id == nullptr) return ResourceError::Invalid;
  NOMVEL_HUB_TRY(stored, read_user_resource(db, *id));
  if (!*stored) return ResourceError::NotFound;
  resources::ResourceRecord& record = **stored;
  // Compared as text, so "07" does not match a stored revision 7.
  if (expected != nullptr && *expected != record.revision) return ResourceError::Conflict;
  const auto revision = next_revision(record.revision);
  const auto created = parse_revision(record.created_at);
  if (!revision || !created) return ResourceError::Capacity;
  // The stored record is the starting point, so trashing and restoring carry the draft over
  // unchanged. created_at must stay as stored because the update statement looks for it.
  next.id = record.id;
  next.revision = *revision;
  next.created_at = *created;
  next.updated_at = now;
  next.trashed = record.trashed;
  next.draft = std::move(record.draft);
  if (std::holds_alternative<in::Trash>(intent)) {
    // Trashing an already trashed resource is accepted and raises its revision again.
    next.trashed = true;
  } else if (std::holds_alternative<in::Restore>(intent)) {
    next.trashed = false;
  } else if (const auto* update = std::get_if<in::UpdateTask>(&intent)) {
    // A trashed task has to be restored before its fields can change.
    if (next.trashed) return ResourceError::Conflict;
    auto updated = resources::update_task(next.draft, update->set, update->expect);
    if (!updated) return updated.error();
    // The merged task is checked as a whole, because fields that are valid alone may not be valid
    // together.
    if (!resources::resource_record_is_valid(*updated)) return ResourceError::Invalid;
    next.draft = std::move(*updated);
  } else {
    const auto& replace = std::get<in::Replace>(intent);
    // A replacement cannot change the kind. The update statement also matches on kind, so such a
    // change would find no row there.
    if (next.trashed || replace.draft.content.index() != next.draft.content.index()) return ResourceError::Conflict;
    next.draft = replace.draft;
  }
  return std::nullopt;
}

// The references of the record hold: its list is live and every related resource exists. A done task keeps the
// completion time it was first given.
StoreResult<std::optional<ResourceError>> check_references(Connection& db, NextRecord& next, std::int64_t now) {
  // Changes the draft as well as checking it: the completion time is settled here, whatever time
  // the request supplied.
  if (auto* task = std::get_if<resources::content::Task>(&next.draft.content)) {
    if (task->details.list) {
      NOMVEL_HUB_TRY(live, live_task_list_exists(db, *task->details.list));
      if (!*live) return ResourceError::NotFound;
    }
    if (task->status == resources::TaskStatus::Done) {
      auto statement = db.prepare_cached(kStoredCompletionSql);
      if (!statement) return std::unexpected(std::move(statement.error()));
      // A task done at 100 and edited at 500 keeps 100. If it is reopened the time is cleared, and
      // finishing it at 900 stores 900.
      auto kept = query_one_row(*statement, {Param(next.id)}, [](const Row& row) {
        return row.read_optional_text(0);
      });
      // No row is the normal case for a new task or one that was not done; any other error ends
      // the request.
      if (!kept && !kept.error().get<store_error::NoRow>()) return std::unexpected(std::move(kept.error()));
      task->details.completed_at = kept && *kept ? std::move(**kept) : std::to_string(now);
    } else {
      task->details.completed_at.reset();
    }
  }
  for (const std::string& related : next.draft.related) {
    // A reference to itself is accepted without a lookup, which a new record would fail because it
    // is not stored yet.
    if (related == next.id) continue;
    NOMVEL_HUB_TRY(exists, user_resource_exists(db, related));
    if (!*exists) return ResourceError::NotFound;
  }
  if (const auto* note = std::get_if<resources::content::Note>(&next.draft.content)) {
    // Links inside the note's document are checked in addition to the related list, with the same
    // exception for the note itself.
    for (const std::string& linked : resources::note_document_references(note->document.document)) {
      if (linked == next.id) continue;
      NOMVEL_HUB_TRY(exists, note_resource_exists(db, linked));
      if (!*exists) return ResourceError::NotFound;
    }
  }
  return std::nullopt;
}

StoreResult<ResourceResponse> apply_resource_intent(Connection& db, const resources::ResourceCommand& request,
                                                    const Sha256Digest& digest,
                                                    const ResourceRequestContext& context) {
  // The receipt is looked up before anything else. A repeated request would otherwise fail on its
  // own success, since the revision it expected has already moved on.
  NOMVEL_HUB_TRY(stored, read_resource_receipt(db, request.request_id));
  if (*stored) {
    // The same request id with other content is a different request and is refused, not answered
    // with the earlier result.
    if (!digest_matches((*stored)->digest, digest)) return refused(ResourceError::Conflict);
    return replay_resource(db, request, (*stored)->resource_id, (*stored)->revision);
  }
  NOMVEL_HUB_TRY(receipts, count_resource_receipts(db));
  // Comes after the replay, so requests that already have a receipt are still answered when the
  // table is full.
  if (*receipts >= kResourceReceiptsMax) return refused(ResourceError::Capacity);
  // Read once, so the creation, update and completion times written by one request agree.
  const std::int64_t now = platform::now_unix_seconds(context.clock);

  NextRecord next;
  NOMVEL_HUB_TRY(prepared, prepare_record(db, request.intent, now, context, next));
  if (*prepared) return refused(**prepared);
  const std::string search_text = build_resource_search_text(next.draft);
  NOMVEL_HUB_TRY(references, check_references(db, next, now));
  if (*references) return refused(**references);

  // Has to follow check_references, which sets the completion time that belongs in the body. The
  // search text does not contain it and could be built earlier.
  const std::string body = resources::write_resource_draft_json(next.draft);
  // The record's old body is left out, so a change is measured by its new size alone. With a limit
  // of 1000 and 700 bytes in other resources, a body of 300 fits and one of 301 is refused,
  // however large the old one was.
  NOMVEL_HUB_TRY(usage, usage_bytes_without_resource(db, next.id));
  if (*usage + static_cast<std::int64_t>(body.size()) > kResourceBodyBytesMax) return refused(ResourceError::Capacity);

  const DerivedColumns c = derive_task_columns(next.draft);
  // Twenty values in the order of ?1 to ?20, shared by the insert and the update, so both
  // statements must keep the same numbering.
  const Param row[] = {next.id,          kind_text(next.draft), next.revision,   next.draft.title,
                       next.draft.pinned ? 1 : 0, next.trashed ? 1 : 0, next.created_at, next.updated_at,
                       body,             search_text,           c.completed,     c.due_date,
                       c.status,         c.assignee,            c.origin,        c.context_url,
                       c.context_title,  c.sort_key,            c.work,          c.due_time};
  NOMVEL_HUB_TRY(written, db.execute(next.revision == 1 ? kInsertResourceSql : kUpdateResourceSql, row));
  // The update also matches kind and creation time, so a mismatch shows up here as zero rows. The
  // error leaves the transaction uncommitted.
  if (*written != 1) return std::unexpected(store_error_text(kResourceNotWrittenOnce));
  if (std::holds_alternative<resources::content::Task>(next.draft.content)) {
    const Param task[] = {next.id,        c.task_list,         c.task_inbox,   c.task_priority, c.task_steps,
                          c.task_steps_done, c.task_completed_at, c.task_deadline, c.task_duration};
    NOMVEL_HUB_TRY(updated, db.execute(kTaskColumnsSql, task));
  }
  // Stored in the same transaction as the record: a change without its receipt would be applied
  // again on a repeat.
  const Param receipt[] = {request.request_id, std::span<const std::uint8_t>(digest), next.id, next.revision,
                           next.retained ? 1 : 0};
  NOMVEL_HUB_TRY(inserted, db.execute(kInsertResourceReceiptSql, receipt));
  return replay_resource(db, request, next.id, next.revision);
}

StoreResult<ResourceResponse> applied_list(Connection& db, const resources::ResourceCommand& request,
                                           std::string_view list_id) {
  NOMVEL_HUB_TRY(list, read_task_list(db, list_id));
  return resources::response::TaskListApplied{request.request_id, std::move(*list)};
}

// Follows the same order as the resource path: a known receipt answers first, then the receipt
// limit, then the change and its new receipt.
StoreResult<ResourceResponse> apply_task_list_intent(Connection& db, const resources::ResourceCommand& request,
                                                     const Sha256Digest& digest,
                                                     const ResourceRequestContext& context) {
  namespace in = resources::intent;
  {
    auto statement = db.prepare_cached(kTaskListReceiptSql);
    if (!statement) return std::unexpected(std::move(statement.error()));
    auto receipt = query_one_row(*statement, {Param(request.request_id)},
                                 [](const Row& row) -> StoreResult<std::pair<Bytes, std::string>> {
                                   NOMVEL_HUB_TRY(d, row.read_bytes(0));
                                   NOMVEL_HUB_TRY(id, row.read_text(1));
                                   return std::pair(std::move(*d), std::move(*id));
                                 });
    if (receipt) {
      statement->reset();
      if (!digest_matches(receipt->first, digest)) return refused(ResourceError::Conflict);
      return applied_list(db, request, receipt->second);
    }
    // Only a missing row means the request is new. Going on after another error could apply it
    // twice.
    if (!receipt.error().get<store_error::NoRow>()) return std::unexpected(std::move(receipt.error()));
  }
  {
    auto statement = db.prepare_cached(kCountTaskListReceiptsSql);
    if (!statement) return std::unexpected(std::move(statement.error()));
    NOMVEL_HUB_TRY(receipts, query_one_row(*statement, Params{}, [](const Row& row) { return row.read_i64(0); }));
    if (*receipts >= kResourceReceiptsMax) return refused(ResourceError::Capacity);
  }

  std::string list_id;
  bool retained = false;
  if (const auto* create = std::get_if<in::CreateTaskList>(&request.intent)) {
    NOMVEL_HUB_TRY(live, count_live_task_lists(db));
    // Same as live >= the maximum: with a maximum of 100, 99 live lists allow one more and 100 do
    // not.
    if (*live > kLiveTaskListsMax - 1) return refused(ResourceError::Capacity);
    list_id = new_identifier();
    // The title is stored without surrounding white space, here and in a rename.
    const Param row[] = {list_id, core::utf8::trim_white_space(create->title)};
    NOMVEL_HUB_TRY(inserted, db.execute(kInsertTaskListSql, row));
    retained = true;
  } else {
    const auto* rename = std::get_if<in::RenameTaskList>(&request.intent);
    const auto* remove = std::get_if<in::DeleteTaskList>(&request.intent);
    if (rename == nullptr && remove == nullptr) return refused(ResourceError::Invalid);
    list_id = rename != nullptr ? rename->id : remove->id;
    // Exactly one of the two pointers is set at this point, so the other branch is the delete.
    const std::string& expected = rename != nullptr ? rename->expected_revision : remove->expected_revision;
    auto stored = read_task_list(db, list_id);
    if (!stored) {
      if (stored.error().get<store_error::NoRow>()) return refused(ResourceError::NotFound);
      return std::unexpected(std::move(stored.error()));
    }
    // A deleted list is still found by its id, so it is refused as a Conflict even when the
    // revision matches.
    if (stored->revision != expected || stored->deleted) return refused(ResourceError::Conflict);
    const auto revision = next_revision(stored->revision);
    if (!revision) return refused(ResourceError::Capacity);
    if (rename != nullptr) {
      const Param row[] = {list_id, core::utf8::trim_white_space(rename->title), *revision};
      NOMVEL_HUB_TRY(renamed, db.execute(kRenameTaskListSql, row));
    } else {
      // The detach statement adds one to each task's revision in SQL without a range check, so a
      // task at the largest revision has to stop the delete beforehand.
      NOMVEL_HUB_TRY(exhausted, task_list_has_exhausted_resource(db, list_id));
      if (*exhausted) return refused(ResourceError::Capacity);
      const std::int64_t now = platform::now_unix_seconds(context.clock);
      NOMVEL_HUB_TRY(moved, detach_task_list_tasks(db, list_id, now));
      // Measured after the bodies have been rewritten, since their size changes. A refusal at this
      // point also undoes the detach, because the transaction is not committed.
      NOMVEL_HUB_TRY(usage, read_resource_usage_bytes(db));
      if (*usage > kResourceBodyBytesMax) return refused(ResourceError::Capacity);
      const Param row[] = {list_id, *revision};
      NOMVEL_HUB_TRY(deleted, db.execute(kDeleteTaskListSql, row));
    }
  }
  // Written for creates, renames and deletes alike; only a create is retained after
  // acknowledgement.
  const Param receipt[] = {request.request_id, std::span<const std::uint8_t>(digest), list_id, retained ? 1 : 0};
  NOMVEL_HUB_TRY(inserted, db.execute(kInsertTaskListReceiptSql, receipt));
  return applied_list(db, request, list_id);
}

// Decides which of the two paths, and so which receipt table, a request uses. A new list intent
// missing here would go to the resource path and be refused as Invalid.
bool is_task_list_intent(const resources::ResourceIntent& intent) {
  namespace in = resources::intent;
  return std::holds_alternative<in::CreateTaskList>(intent) || std::holds_alternative<in::RenameTaskList>(intent) ||
         std::holds_alternative<in::DeleteTaskList>(intent);
}

// Looks only at intents that bring a whole draft. Trashing or restoring a stored note is not
// caught and stays possible.
bool writes_a_note(const resources::ResourceIntent& intent) {
  namespace in = resources::intent;
  const auto is_note = [](const ResourceDraft& d) { return std::holds_alternative<resources::content::Note>(d.content); };
  if (const auto* c = std::get_if<in::Create>(&intent)) return is_note(c->draft);
  if (const auto* r = std::get_if<in::Replace>(&intent)) return is_note(r->draft);
  return false;
}

}  // namespace resource_requests

// The texts stand in the order of the enumeration and are stored in the kind column, where several
// statements compare with 'task'. Changing one would hide the rows already written.
std::string_view resource_kind_text(core::resources::ResourceKind kind) {
  constexpr std::string_view kTexts[] = {"note", "task", "object", "media"};
  return kTexts[static_cast<std::size_t>(kind)];
}

std::string build_resource_search_text(const core::resources::ResourceDraft& draft) {
  namespace content = core::resources::content;
  std::string text = draft.title;
  if (const auto* task = std::get_if<content::Task>(&draft.content)) {
    // The line break keeps neighbouring texts apart: title "ab" and description "cd" are not found
    // by a search for "bc".
    text += '\n';
    text += task->description;
    for (const auto& step : task->details.steps) {
      text += '\n';
      text += step.title;
    }
  } else if (const auto* note = std::get_if<content::Note>(&draft.content)) {
    // Only nodes with text contribute; returning true lets the walk go on to the rest of the
    // document.
    core::resources::walk_document(note->document.document, [&](const core::resources::DocumentNode& node, auto*,
                                                                 std::size_t) {
      if (node.text) {
        text += '\n';
        text += *node.text;
      }
      return true;
    });
  } else if (const auto* media = std::get_if<content::Media>(&draft.content)) {
    text += '\n';
    text += media->asset.name;
  } else if (const auto* object = std::get_if<content::Object>(&draft.content)) {
    text += core::work::work_artifact_plain_text(object->object.data);
  }
  // Lowered once on writing, so a listing only has to lower the search itself.
  return core::utf8::to_lower_full(text);
}

StoreResult<std::optional<ResourceReceipt>> read_resource_receipt(Connection& connection,
                                                                  std::string_view request_id) {
  auto statement = connection.prepare_cached(resource_requests::kResourceReceiptSql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto receipt =
      query_one_row(*statement, {Param(request_id)}, [](const Row& row) -> StoreResult<ResourceReceipt> {
        ResourceReceipt r;
        NOMVEL_HUB_TRY(d, row.read_bytes(0));
        NOMVEL_HUB_TRY(id, row.read_text(1));
        NOMVEL_HUB_TRY(revision, row.read_i64(2));
        r.digest = std::move(*d);
        r.resource_id = std::move(*id);
        r.revision = *revision;
        return r;
      });
  // Placed before the result is examined, so the statement is reset on success, on a missing row
  // and on failure.
  statement->reset();
  if (receipt) return std::optional(std::move(*receipt));
  // An unknown request is an empty optional and not an error, so the caller can tell a new request
  // from a failed lookup.
  if (receipt.error().get<store_error::NoRow>()) return std::nullopt;
  return std::unexpected(std::move(receipt.error()));
}

// Has three outcomes: the record, an empty optional when there is no such row, and an error. A
// stored body that breaks the record rules is an error, so it is not mistaken for a missing
// resource.
StoreResult<std::optional<core::resources::ResourceRecord>> read_user_resource(Connection& connection,
                                                                               std::string_view id) {
  auto statement = connection.prepare_cached(kUserResourceRowSql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto row = query_one_row(*statement, {Param(id)}, [](const Row& r) { return read_user_resource_row(r); });
  if (!row) {
    if (row.error().get<store_error::NoRow>()) return std::nullopt;
    return std::unexpected(std::move(row.error()));
  }
  return core::resources::ResourceRecord{std::move(row->id),         std::move(row->revision),
                                         std::move(row->created_at), std::move(row->updated_at),
                                         row->trashed,               std::move(row->content)};
}

// Unlike read_user_resource, a missing list comes back as the NoRow error, which
// apply_task_list_intent turns into NotFound.
StoreResult<core::resources::TaskList> read_task_list(Connection& connection, std::string_view id) {
  auto statement = connection.prepare_cached(kTaskListRowSql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  NOMVEL_HUB_TRY(row, query_one_row(*statement, {Param(id)}, read_task_list_row));
  return core::resources::TaskList{std::move(row->id), std::move(row->title), std::move(row->revision),
                                   row->open_tasks, row->deleted};
}

// The id does not tell which kind of request it was, so both tables are tried. An unknown or
// retained id deletes nothing and still succeeds. Once a receipt is gone, the same id would be
// applied as a new request.
StoreResult<void> acknowledge_request(Connection& connection, std::string_view request_id) {
  NOMVEL_HUB_TRY(lists,
                 connection.execute("DELETE FROM task_list_receipts WHERE request_id=?1 AND retained=0", {request_id}));
  NOMVEL_HUB_TRY(resources, connection.execute("DELETE FROM user_resource_receipts WHERE request_id=?1 AND retained=0",
                                               {request_id}));
  return {};
}

StoreResult<core::resources::ResourceResponse> apply_resource_request(Connection& connection,
                                                                     core::ids::ProfileId,
                                                                     const core::resources::ResourceCommand& request,
                                                                     const ResourceRequestContext& context) {
  using namespace resource_requests;
  // Notes are not created or replaced through this path; the request is refused before a
  // transaction begins.
  if (writes_a_note(request.intent)) return refused(ResourceError::Invalid);
  const bool list_intent = is_task_list_intent(request.intent);
  // The digest is taken over this rewritten form, so two requests that are written out identically
  // count as the same request. The size limit applies to the same text, for resource intents only.
  const std::string form = resources::write_resource_request_json(request);
  if (!list_intent && form.size() > kResourceRequestFormMaxBytes) return refused(ResourceError::Invalid);
  const Sha256Digest digest = core::work::sha256_digest(form);
  // Begins before the receipt lookup, so the lookup, the checks, the change and the new receipt
  // belong to one transaction.
  NOMVEL_HUB_TRY(transaction, begin_store_transaction(connection));
  Connection& db = transaction->connection();
  NOMVEL_HUB_TRY(answer, list_intent ? apply_task_list_intent(db, request, digest, context)
                                     : apply_resource_intent(db, request, digest, context));
  // A refusal leaves nothing: the transaction rolls back when it is released.
  if (std::holds_alternative<resources::response::Error>(*answer)) return std::move(*answer);
  // A failed commit returns an error and not the prepared answer, and handle_resource_call reports
  // it as OutcomeUnknown.
  NOMVEL_HUB_TRY(committed, transaction->commit());
  return std::move(*answer);
}

}  // namespace nomvel::store
