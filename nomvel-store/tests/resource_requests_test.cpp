// Resource requests with receipts and the resource reads, on a real migrated profile database behind the hub's
// gate: replays and conflicts, revisions, capacities, task lists, completion times, pages and cursors, task views
// and the answers to database failures.

#include <gtest/gtest.h>

#include "nomvel/core/work/check.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/store/queries.hpp"
#include "nomvel/store/resource_reads.hpp"
#include "nomvel/store/resource_requests.hpp"
#include "profile_hub.hpp"
#include "work_store_fixture.hpp"

namespace nomvel::store {
namespace resource_requests_test {

namespace resources = core::resources;
namespace in = resources::intent;
namespace call = resources::call;
namespace response = resources::response;
using resources::ResourceDraft;
using resources::ResourceError;
using resources::ResourceResponse;
using resources::TaskView;

constexpr std::int64_t kNow = 1'760'000'000;

ResourceDraft task_draft(std::string title) {
  ResourceDraft draft;
  draft.title = std::move(title);
  draft.content = resources::content::Task{};
  return draft;
}

resources::content::Task& task_of(ResourceDraft& draft) { return std::get<resources::content::Task>(draft.content); }

ResourceDraft object_draft(std::string title) {
  ResourceDraft draft;
  draft.title = std::move(title);
  draft.content = resources::content::Object{{1, core::work::WorkChecklistData{{{"a", false}}}, {}, std::nullopt}};
  return draft;
}

ResourceDraft note_draft() {
  ResourceDraft draft;
  draft.title = "Note";
  resources::content::Note note;
  note.document.document.type = "doc";
  draft.content = note;
  return draft;
}

// A request id of its own for each number.
std::string rid(int n) {
  // Pads the id with zeros to 16 characters, so 1 gives request-10000000. std::min keeps the
  // unsigned subtraction from wrapping when the text is already longer than 16.
  std::string id = "request-" + std::to_string(n);
  return id + std::string(16 - std::min<std::size_t>(id.size(), 16), '0');
}

// Drives requests by two routes against one database: call_with and mutate go through the hub's
// gate and the call's checks, while apply hands the request straight to apply_resource_request,
// for inputs those checks might stop first. Outcomes are then judged by the typed answer, by
// footprint and by SQL on the tables.
class ResourceRequests : public test_support::WorkStoreTest {
 protected:
  void SetUp() override {
    WorkStoreTest::SetUp();
    profile_ = test_support::work_fixture::work_profile();
    hub_.registered.insert(profile_);
    hub_.connections[profile_] = &db();
    set_now(kNow);
  }

  void set_now(std::int64_t seconds) {
    clock_.set_wall_now(platform::Clock::wall_time_point(std::chrono::seconds(seconds)));
  }

  ResourceResponse call_with(const resources::ResourceCall& c) {
    return handle_resource_call(hub_, profile_, c, context_);
  }
  ResourceResponse mutate(const std::string& request_id, resources::ResourceIntent intent) {
    return call_with(call::Mutate{{1, request_id, std::move(intent)}});
  }
  // Straight to the request, past the call's own checks.
  ResourceResponse apply(const std::string& request_id, resources::ResourceIntent intent) {
    auto answer = apply_resource_request(db(), profile_, {1, request_id, std::move(intent)}, context_);
    EXPECT_TRUE(answer.has_value()) << answer.error().display_text();
    return answer ? *answer : ResourceResponse(response::Error{ResourceError::OutcomeUnknown});
  }

  // The record of an `Applied` answer (an empty one otherwise, with a failure).
  static resources::ResourceRecord record_of(const ResourceResponse& answer) {
    const auto* applied = std::get_if<response::Applied>(&answer);
    EXPECT_NE(applied, nullptr) << json::write(answer);
    return applied ? applied->record : resources::ResourceRecord{};
  }
  static resources::TaskList list_of(const ResourceResponse& answer) {
    const auto* applied = std::get_if<response::TaskListApplied>(&answer);
    EXPECT_NE(applied, nullptr) << json::write(answer);
    return applied ? applied->list : resources::TaskList{};
  }
  static ResourceResponse error(ResourceError e) { return response::Error{e}; }

  std::string create_task(int request, ResourceDraft draft) {
    return record_of(mutate(rid(request), in::Create{std::move(draft)})).id;
  }

  // Row counts of every table a request writes, and the stored body total.
  std::string footprint() {
    // Joins resources, lists, resource receipts, list receipts, body bytes and the sum of
    // revisions into one string to compare. The sum reveals an update that leaves the row counts
    // alone: trashing one task takes it from 1 to 2. coalesce is there because a sum over no rows
    // is NULL.
    return std::to_string(scalar(db(), "SELECT count(*) FROM user_resources")) + "/" +
           std::to_string(scalar(db(), "SELECT count(*) FROM task_lists")) + "/" +
           std::to_string(scalar(db(), "SELECT count(*) FROM user_resource_receipts")) + "/" +
           std::to_string(scalar(db(), "SELECT count(*) FROM task_list_receipts")) + "/" +
           std::to_string(scalar(db(), "SELECT bytes FROM user_resource_usage")) + "/" +
           std::to_string(scalar(db(), "SELECT coalesce(sum(revision), 0) FROM user_resources"));
  }

  std::vector<std::string> titles(const ResourceResponse& page) {
    // Titles keep the order of the page, so comparisons check sorting as well as membership. An
    // answer that isn't a page becomes one odd entry, which makes the comparison fail and print
    // the real answer instead of throwing from std::get.
    std::vector<std::string> out;
    if (const auto* p = std::get_if<response::Page>(&page)) {
      for (const auto& item : p->items) out.push_back(item.title);
    } else if (const auto* t = std::get_if<response::TaskPage>(&page)) {
      for (const auto& item : t->items) out.push_back(item.title);
    } else {
      out.push_back("not a page: " + json::write(page));
    }
    return out;
  }

  core::ids::ProfileId profile_;
  test_support::TestProfileHub hub_;
  platform::ManualClock clock_;
  // Built from clock_, so it must stay declared after it: members are initialised in order of
  // declaration.
  ResourceRequestContext context_{clock_, nullptr};
};

// Follows one task through revisions 1 (created), 2 (trashed), 3 (restored) and 4 (trashed again)
// while two request ids are repeated, reused and acknowledged. The footprint taken after the
// creation shows that neither the replay nor the refused reuse of its id writes a row.
TEST_F(ResourceRequests, ARequestAppliesOnceAndItsIdServesNoOtherRequest) {
  const ResourceResponse first = mutate(rid(1), in::Create{task_draft("Buy milk")});
  const auto record = record_of(first);
  EXPECT_EQ(record.revision, "1");
  EXPECT_EQ(record.created_at, std::to_string(kNow));
  const std::string after_first = footprint();

  // The clock moves so that a replay which ran the creation again would show a later created_at
  // and differ from the first answer.
  set_now(kNow + 60);
  EXPECT_EQ(mutate(rid(1), in::Create{task_draft("Buy milk")}), first);
  EXPECT_EQ(footprint(), after_first);
  EXPECT_EQ(mutate(rid(1), in::Create{task_draft("Buy bread")}), error(ResourceError::Conflict));
  EXPECT_EQ(footprint(), after_first);

  // A replay shows the record as it is now, with the revision the request produced.
  const auto trashed = record_of(mutate(rid(2), in::Trash{record.id, "1"}));
  EXPECT_TRUE(trashed.trashed);
  const auto replayed = std::get<response::Applied>(mutate(rid(1), in::Create{task_draft("Buy milk")}));
  EXPECT_EQ(replayed.applied_revision, "1");
  EXPECT_EQ(replayed.record, trashed);

  // Acknowledged, the trash's receipt is gone and its id free for a new request; the creation's receipt stays.
  EXPECT_EQ(mutate(rid(2), in::Restore{record.id, "2"}), error(ResourceError::Conflict));
  EXPECT_EQ(call_with(call::Acknowledge{rid(2)}), ResourceResponse(response::Acknowledged{}));
  EXPECT_EQ(call_with(call::Acknowledge{rid(1)}), ResourceResponse(response::Acknowledged{}));
  EXPECT_EQ(record_of(mutate(rid(2), in::Restore{record.id, "2"})).revision, "3");
  EXPECT_EQ(call_with(call::Acknowledge{rid(2)}), ResourceResponse(response::Acknowledged{}));
  EXPECT_EQ(record_of(mutate(rid(2), in::Trash{record.id, "3"})).revision, "4");
  // Acknowledging rid(1) was accepted too, yet the creation still replays. Had its receipt gone,
  // this would create a second task, and the row count below would be 2.
  EXPECT_EQ(std::get<response::Applied>(mutate(rid(1), in::Create{task_draft("Buy milk")})).record.id, record.id);
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM user_resources"), 1);
}

// Runs a table of requests against one task placed at revision 3. The cases go through apply, and
// a refused one must leave the footprint as it was, which also means no new receipt.
TEST_F(ResourceRequests, RevisionsKindsAndNotes) {
  const std::string id = create_task(1, task_draft("Call"));
  exec("UPDATE user_resources SET revision = 3 WHERE id = ?1", {id});
  struct Case {
    const char* what;
    resources::ResourceIntent intent;
    std::optional<ResourceError> refusal;
  };
  // Order matters: the accepted replace stands last, because it takes the task from 3 to 4 and
  // would turn the earlier expectations about revision 3 into conflicts. For "another kind" and
  // "note replacing" the expected revision is the right one, so the refusal comes from the draft
  // itself.
  const Case cases[] = {
      {"leading zero", in::Replace{id, "03", task_draft("Call again")}, ResourceError::Conflict},
      {"older revision", in::Replace{id, "2", task_draft("Call again")}, ResourceError::Conflict},
      {"another kind", in::Replace{id, "3", object_draft("Kept")}, ResourceError::Conflict},
      {"note replacing", in::Replace{id, "3", note_draft()}, ResourceError::Invalid},
      {"note created", in::Create{note_draft()}, ResourceError::Invalid},
      {"unknown id", in::Trash{"01J9ZQ0000000000000000MMMM", "1"}, ResourceError::NotFound},
      {"unknown list", in::Create{[] {
         ResourceDraft d = task_draft("Listed");
         task_of(d).details.list = "01J9ZQ0000000000000000ABC9";
         return d;
       }()},
       ResourceError::NotFound},
      {"unknown related", in::Create{[] {
         ResourceDraft d = task_draft("Related");
         d.related = {"01J9ZQ0000000000000000MMMM"};
         return d;
       }()},
       ResourceError::NotFound},
      {"expected 3", in::Replace{id, "3", task_draft("Call again")}, std::nullopt},
  };
  int request = 10;
  for (const Case& c : cases) {
    const std::string before = footprint();
    const ResourceResponse answer = apply(rid(request++), c.intent);
    if (c.refusal) {
      EXPECT_EQ(answer, error(*c.refusal)) << c.what;
      EXPECT_EQ(footprint(), before) << c.what;
    } else {
      EXPECT_EQ(record_of(answer).revision, "4") << c.what;
      EXPECT_EQ(record_of(answer).draft.title, "Call again") << c.what;
    }
  }
  // The largest revision takes no further change.
  exec("UPDATE user_resources SET revision = 9223372036854775807 WHERE id = ?1", {id});
  // This is the largest signed 64-bit integer, so there is no next revision that SQLite could
  // store as an integer. The given revision matches the row, which leaves the overflow as the
  // reason for the refusal.
  EXPECT_EQ(mutate(rid(50), in::Trash{id, "9223372036854775807"}), error(ResourceError::Capacity));
}

// Brings one limit after another to its edge by SQL, then sends the request that would pass it.
// Room is freed again in between (notes deleted, byte total reset, one list deleted), since a
// limit still in force would hide the next one.
TEST_F(ResourceRequests, CapacitiesRefuseAndLeaveNothing) {
  const std::string kept = create_task(1, task_draft("Kept"));
  // 9,999 more rows by SQL make 10,000.
  run(db(),
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 9999) "
      "INSERT INTO user_resources (id, kind, revision, title, pinned, trashed, created_at, updated_at, body, "
      "search_text) SELECT printf('01J9ZQ%020d', i), 'note', 1, 't', 0, 0, 0, 0, '{}', '' FROM n");
  std::string before = footprint();
  EXPECT_EQ(mutate(rid(2), in::Create{task_draft("One too many")}), error(ResourceError::Capacity));
  EXPECT_EQ(footprint(), before);
  // A change to a task that already exists adds no row, so it passes while the table is full.
  EXPECT_EQ(record_of(mutate(rid(3), in::Trash{kept, "1"})).revision, "2");
  run(db(), "DELETE FROM user_resources WHERE kind = 'note'");

  // Bodies of more than 64 MiB in all.
  run(db(), "UPDATE user_resource_usage SET bytes = 67108864 - 100");
  before = footprint();
  EXPECT_EQ(mutate(rid(4), in::Create{task_draft("Heavy")}), error(ResourceError::Capacity));
  EXPECT_EQ(footprint(), before);
  run(db(), "UPDATE user_resource_usage SET bytes = 0");

  // A receipt form over 524,288 bytes.
  ResourceDraft huge = task_draft("Huge");
  // The description alone has 524,288 characters, so the JSON around it takes the form over the
  // limit. It is sent with apply, past the call's checks, so that the request's own limit answers.
  task_of(huge).description = std::string(524'288, 'x');
  EXPECT_EQ(apply(rid(5), in::Create{huge}), error(ResourceError::Invalid));

  // 256 live task lists.
  run(db(),
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 256) "
      "INSERT INTO task_lists (id, title, revision, deleted) SELECT printf('01J9ZQ%020d', i), 'L', 1, 0 FROM n");
  before = footprint();
  EXPECT_EQ(mutate(rid(6), in::CreateTaskList{"Another"}), error(ResourceError::Capacity));
  EXPECT_EQ(footprint(), before);
  // A deleted list stops counting against the 256, so one deletion makes room for one creation.
  // The new title also shows that blanks at both ends are removed.
  list_of(mutate(rid(7), in::DeleteTaskList{"01J9ZQ00000000000000000001", "1"}));
  EXPECT_EQ(list_of(mutate(rid(8), in::CreateTaskList{"  Another  "})).title, "Another");

  // 100,000 receipts.
  run(db(),
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000 - (SELECT count(*) FROM "
      "user_resource_receipts)) INSERT INTO user_resource_receipts (request_id, digest, retained, resource_id, "
      "revision) SELECT 'filler-' || i, zeroblob(32), 0, '" + kept + "', 1 FROM n");
  // Two receipts are on hand here, from rid(1) and rid(3), so the filler runs from 1 to 99,998 and
  // the total is exact. The filler ids differ from rid(9), and kept is at revision 2 as the
  // restore expects, which leaves the number of receipts as the reason for the refusal.
  ASSERT_EQ(scalar(db(), "SELECT count(*) FROM user_resource_receipts"), 100'000);
  before = footprint();
  EXPECT_EQ(mutate(rid(9), in::Restore{kept, "2"}), error(ResourceError::Capacity));
  EXPECT_EQ(footprint(), before);
}

// Of three tasks, two are in the list. Deleting it must change both the columns and the JSON body
// of those two, raise their revisions and update their times, and leave the third at revision 1.
TEST_F(ResourceRequests, DeletingAListMovesItsTasksToTheInbox) {
  const auto list = list_of(mutate(rid(1), in::CreateTaskList{"Errands"}));
  EXPECT_EQ(list.revision, "1");
  ResourceDraft listed = task_draft("Post office");
  task_of(listed).details.list = list.id;
  const std::string a = create_task(2, listed);
  const std::string b = create_task(3, listed);
  const std::string other = create_task(4, task_draft("Elsewhere"));
  EXPECT_EQ(read_task_list(db(), list.id)->count, 2u);

  set_now(kNow + 5);
  const auto deleted = list_of(mutate(rid(5), in::DeleteTaskList{list.id, "1"}));
  EXPECT_TRUE(deleted.deleted);
  EXPECT_EQ(deleted.revision, "2");
  EXPECT_EQ(deleted.count, 0u);
  // Reads, per task, the revision, time, list column and inbox column, then list and inbox from
  // the body. json_type gives 'null' for a key that is present with a null value; for a missing
  // key it gives SQL NULL, which would turn the whole joined text of that task into NULL.
  // json_extract turns true into 1.
  EXPECT_EQ(text(db(),
                 "SELECT group_concat(revision || ' ' || updated_at || ' ' || coalesce(task_list, '-') || ' ' || "
                 "task_inbox || ' ' || json_type(body, '$.content.details.list') || ' ' || "
                 "json_extract(body, '$.content.details.inbox'), ';') FROM (SELECT * FROM user_resources "
                 "WHERE id IN ('" + a + "','" + b + "') ORDER BY id)"),
            "2 " + std::to_string(kNow + 5) + " - 1 null 1;2 " + std::to_string(kNow + 5) + " - 1 null 1");
  EXPECT_EQ(read_user_resource(db(), other).value()->revision, "1");
  // The moved body reads back as an inbox task.
  EXPECT_TRUE(task_of(read_user_resource(db(), a).value()->draft).details.inbox);
  // Both requests name the current revision 2, so it is the deleted state that refuses them. The
  // row itself stays in the table with deleted = 1.
  EXPECT_EQ(mutate(rid(6), in::DeleteTaskList{list.id, "2"}), error(ResourceError::Conflict));
  EXPECT_EQ(mutate(rid(7), in::RenameTaskList{list.id, "2", "Again"}), error(ResourceError::Conflict));
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM task_lists WHERE deleted = 1"), 1);
}

// Walks one task through done, edited and reopened. The completion time is set on entering Done
// (kNow + 10), survives a title edit at kNow + 20 and is cleared on reopening.
TEST_F(ResourceRequests, ADoneTaskKeepsItsFirstCompletionTime) {
  const std::string id = create_task(1, task_draft("Water plants"));
  const auto status = [](resources::TaskStatus s) { return resources::task_field::Status{s}; };
  const auto completed_at = [&] {
    return std::string(text(db(), "SELECT coalesce(task_completed_at, '-') FROM user_resources"));
  };
  set_now(kNow + 10);
  record_of(mutate(rid(2), in::UpdateTask{id, {status(resources::TaskStatus::Done)}, {}}));
  EXPECT_EQ(completed_at(), std::to_string(kNow + 10));
  set_now(kNow + 20);
  const auto edited = record_of(mutate(rid(3), in::UpdateTask{id, {resources::task_field::Title{"Water"}}, {}}));
  EXPECT_EQ(completed_at(), std::to_string(kNow + 10));
  EXPECT_EQ(std::get<resources::content::Task>(edited.draft.content).details.completed_at, std::to_string(kNow + 10));
  record_of(mutate(rid(4), in::UpdateTask{id, {status(resources::TaskStatus::Open)}, {}}));
  EXPECT_EQ(completed_at(), "-");
  // The last list of an UpdateTask gives values the task must still have. The task is open again,
  // so expecting Done refuses the title change.
  EXPECT_EQ(mutate(rid(5), in::UpdateTask{id, {resources::task_field::Title{"x"}},
                                          {status(resources::TaskStatus::Done)}}),
            error(ResourceError::Conflict));
}

// Pins both the exact text that is hashed and the hash. A repeat is recognised by this digest, so
// a change in key order, spacing or number format would make a genuine repeat of an older request
// look like a different one.
TEST_F(ResourceRequests, TheDigestIsPlainSha256OfTheReceiptForm) {
  const resources::ResourceCommand request{1, rid(1), in::CreateTaskList{"Home"}};
  const std::string form = resources::write_resource_request_json(request);
  EXPECT_EQ(form, R"({"version":1,"request_id":"request-10000000","intent":{"kind":"create_task_list","title":"Home"}})");
  list_of(mutate(rid(1), in::CreateTaskList{"Home"}));
  EXPECT_EQ(text(db(), "SELECT hex(digest) FROM task_list_receipts"),
            "2DBB419FBF15FA3BB63AE97718646A910DF092CD8CC8260AC71DA0E8F2246865");
}

TEST_F(ResourceRequests, ResourcePagesFollowTheirCursor) {
  for (int i = 0; i < 11; ++i) create_task(100 + i, task_draft("Task " + std::to_string(i)));
  const auto page = [&](std::optional<std::string> after, std::string search = "") {
    return call_with(call::List{{std::nullopt, resources::ResourceKind::Task, std::move(search), false,
                                 std::move(after), 10}});
  };
  // The answer is kept in a variable because p1 refers into it; taken from a temporary, the
  // reference would dangle.
  const ResourceResponse first = page(std::nullopt);
  const auto& p1 = std::get<response::Page>(first);
  ASSERT_EQ(p1.items.size(), 10u);
  ASSERT_TRUE(p1.next.has_value());
  EXPECT_EQ(*p1.next, "0:" + p1.items.back().id);
  const ResourceResponse second = page(p1.next);
  const auto& p2 = std::get<response::Page>(second);
  EXPECT_EQ(p2.items.size(), 1u);
  EXPECT_EQ(p2.next, std::nullopt);

  const std::string id = p1.items.front().id;
  // In turn: an unknown prefix digit, an id of the right length with a letter it can't hold, no
  // colon, and no id after the colon. They must be refused, not read as the start of the list.
  for (const std::string& bad : {"2:" + id, "0:" + id.substr(1) + "i", "0" + id, std::string("1:")}) {
    EXPECT_EQ(page(bad), error(ResourceError::Invalid)) << bad;
  }

  create_task(200, task_draft("Élan vital"));
  create_task(201, task_draft("buy milk"));
  // É and é are a case pair outside ASCII, which SQLite's built-in case folding leaves alone by
  // default, so this match needs folding beyond it.
  EXPECT_EQ(titles(page(std::nullopt, "ÉLAN")), std::vector<std::string>{"Élan vital"});
  EXPECT_EQ(titles(page(std::nullopt, "MILK")), std::vector<std::string>{"buy milk"});
  // Not trimmed here, trimmed for tasks.
  EXPECT_EQ(titles(page(std::nullopt, "milk ")), std::vector<std::string>{});
  EXPECT_EQ(titles(call_with(call::ListTasks{{std::nullopt, TaskView::All, "2026-01-10", " MILK ", std::nullopt, 10}})),
            std::vector<std::string>{"buy milk"});
}

// The views are asked for 2026-01-10. Today puts the overdue task first although its due date is
// the 11th, because its deadline was the 9th; then the pinned task comes before the unpinned one
// due the same day. Completed runs from the newest completion to the oldest.
TEST_F(ResourceRequests, TaskViewsOrderBySectionRankPinAndCompletion) {
  const auto dated = [](std::string title, std::optional<std::string> due, std::optional<std::string> deadline,
                        bool pinned = false) {
    ResourceDraft d = task_draft(std::move(title));
    d.pinned = pinned;
    task_of(d).due_date = std::move(due);
    task_of(d).details.deadline = std::move(deadline);
    return d;
  };
  create_task(1, dated("due today", "2026-01-10", std::nullopt));
  create_task(2, dated("overdue by its deadline", "2026-01-11", "2026-01-09"));
  create_task(3, dated("due today, pinned", "2026-01-10", std::nullopt, true));
  create_task(4, dated("tomorrow", "2026-01-11", std::nullopt));
  const auto done = [&](int request, std::string title, std::int64_t at) {
    // The clock is set before the creation because the store takes the completion time from it;
    // the draft carries none. One second apart, the two done tasks have a fixed order.
    set_now(at);
    ResourceDraft d = task_draft(std::move(title));
    task_of(d).status = resources::TaskStatus::Done;
    task_of(d).completed = true;
    create_task(request, d);
  };
  done(5, "done first", kNow + 1);
  done(6, "done last", kNow + 2);
  const auto view = [&](TaskView v, std::optional<std::string> after = std::nullopt, std::uint16_t limit = 10) {
    return call_with(call::ListTasks{{std::nullopt, v, "2026-01-10", "", std::move(after), limit}});
  };
  EXPECT_EQ(titles(view(TaskView::Today)),
            (std::vector<std::string>{"overdue by its deadline", "due today, pinned", "due today"}));
  EXPECT_EQ(titles(view(TaskView::Completed)), (std::vector<std::string>{"done last", "done first"}));
  EXPECT_EQ(titles(view(TaskView::Upcoming)), std::vector<std::string>{"tomorrow"});

  const auto today = std::get<response::TaskPage>(view(TaskView::Today, std::nullopt, 2));
  EXPECT_EQ(today.metadata.size(), 2u);
  // The fields are inbox, today, overdue, upcoming, all, completed and trash. Today's 3 includes
  // the 1 overdue; all counts the 4 open tasks, and the 2 done ones stand apart. The counts aren't
  // cut to the page, which holds two items.
  EXPECT_EQ(today.counts, (resources::TaskCounts{0, 3, 1, 1, 4, 2, 0}));
  ASSERT_TRUE(today.next.has_value());
  EXPECT_EQ(titles(view(TaskView::Today, today.next, 2)), std::vector<std::string>{"due today"});
  // A cursor belongs to the view that made it, so Today's is refused for All. An empty JSON object
  // is no cursor either, though it parses.
  EXPECT_EQ(view(TaskView::All, today.next), error(ResourceError::Invalid));
  EXPECT_EQ(view(TaskView::Today, std::string("{}")), error(ResourceError::Invalid));

  // The sum of the first two letters gives three distinct request ids: 199 for beta, 173 for Alpha
  // and 205 for alpha.
  for (const char* title : {"beta", "Alpha", "alpha"}) list_of(mutate(rid(title[0] + title[1]), in::CreateTaskList{title}));
  const auto overview = std::get<response::TaskOverview>(call_with(call::TaskOverview{"2026-01-10"}));
  std::vector<std::string> lists;
  for (const auto& l : overview.lists) lists.push_back(l.title);
  // The two titles equal but for case stand in the order of their ids.
  ASSERT_EQ(overview.lists.size(), 3u);
  EXPECT_LT(overview.lists[0].id, overview.lists[1].id);
  EXPECT_TRUE(lists == (std::vector<std::string>{"Alpha", "alpha", "beta"}) ||
              lists == (std::vector<std::string>{"alpha", "Alpha", "beta"}))
      << lists[0] << " " << lists[1] << " " << lists[2];
}

TEST_F(ResourceRequests, AnUndatedTaskIsDueInNoViewAndADoneOneCountsOnlyAsCompleted) {
  ResourceDraft inboxed = task_draft("undated, in the inbox");
  task_of(inboxed).details.inbox = true;
  create_task(1, inboxed);
  create_task(2, task_draft("undated"));
  ResourceDraft done = task_draft("done, planned yesterday");
  task_of(done).due_date = "2026-01-09";
  task_of(done).status = resources::TaskStatus::Done;
  task_of(done).completed = true;
  create_task(3, done);

  const auto view = [&](TaskView v) {
    return call_with(call::ListTasks{{std::nullopt, v, "2026-01-10", "", std::nullopt, 10}});
  };
  const std::vector<std::string> none;
  struct Row {
    TaskView view;
    std::vector<std::string> titles;
  };
  const Row rows[] = {
      {TaskView::Today, none},
      {TaskView::Upcoming, none},
      {TaskView::Inbox, {"undated, in the inbox"}},
      {TaskView::Completed, {"done, planned yesterday"}},
      {TaskView::Trash, none},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(titles(view(row.view)), row.titles) << json::write(row.view);
  }
  // The view lists 3 tasks, the done one included, while its count below is 2, because that count
  // leaves out done tasks.
  EXPECT_EQ(titles(view(TaskView::All)).size(), 3u);
  // inbox, today, overdue, upcoming, all, completed, trash
  EXPECT_EQ(std::get<response::TaskPage>(view(TaskView::All)).counts, (resources::TaskCounts{1, 0, 0, 0, 2, 1, 0}));
}

// The completion time in a draft is ignored on both create and replace: the store fills it from
// its own clock or keeps the one in the row. The odd times "123", "9", "7" and "5" would show up
// at once if one were taken over.
TEST_F(ResourceRequests, ACallersCompletionTimeIsTheStoresOnCreateAndReplace) {
  const auto draft = [](resources::TaskStatus status, std::string caller_time) {
    ResourceDraft d = task_draft("Water plants");
    task_of(d).status = status;
    task_of(d).completed = status == resources::TaskStatus::Done;
    task_of(d).details.completed_at = std::move(caller_time);
    return d;
  };
  const auto stored = [&](const std::string& id) {
    // Reads the time from the column and from the body, since both hold it and must agree; "- -"
    // means neither has one.
    return std::string(text(db(), "SELECT coalesce(task_completed_at, '-') || ' ' || "
                                  "coalesce(json_extract(body, '$.content.details.completed_at'), '-') "
                                  "FROM user_resources WHERE id = '" + id + "'"));
  };
  const auto done = resources::TaskStatus::Done;
  const auto open = resources::TaskStatus::Open;
  const std::string first = std::to_string(kNow);
  const std::string done_id = create_task(1, draft(done, "123"));
  const std::string open_id = create_task(2, draft(open, "123"));
  EXPECT_EQ(stored(done_id), first + " " + first);
  EXPECT_EQ(stored(open_id), "- -");

  struct Row {
    const char* what;
    const std::string* id;
    resources::TaskStatus status;
    const char* caller_time;
    std::string held;
  };
  const std::string later = std::to_string(kNow + 30);
  // The rows build on one another: the second reopens what the first kept done. The third works on
  // the other task, open since its creation, so it gets kNow + 30 while the first row keeps kNow.
  const Row rows[] = {
      {"done again keeps its first time", &done_id, done, "9", first + " " + first},
      {"reopened drops it", &done_id, open, "7", "- -"},
      {"completed takes the store's time", &open_id, done, "5", later + " " + later},
  };
  set_now(kNow + 30);
  int request = 3;
  for (const auto& row : rows) {
    const std::string revision = read_user_resource(db(), *row.id).value()->revision;
    record_of(mutate(rid(request++), in::Replace{*row.id, revision, draft(row.status, row.caller_time)}));
    EXPECT_EQ(stored(*row.id), row.held) << row.what;
  }
}

// The media lookups read a stored body by its paths: the origin's kind, and a fetched origin's address.
TEST_F(ResourceRequests, AStoredMediaBodyHoldsItsOriginWhereTheLookupsReadIt) {
  const auto media = [](std::string digest, resources::MediaOrigin origin) {
    ResourceDraft d;
    d.title = "Picture";
    d.content = resources::content::Media{{1, resources::MediaKind::Image, "image/png", 68, std::move(digest),
                                           "picture.png", std::move(origin), 1, 1}};
    return d;
  };
  const std::string url = "https://a.example/picture.png";
  struct Row {
    std::string digest;
    resources::MediaOrigin origin;
    const char* paths;  // kind, then the address or "-"
  };
  const Row rows[] = {
      {std::string(64, 'a'), resources::origin::Imported{}, "imported -"},
      {std::string(64, 'b'), resources::origin::Fetched{url, "2026-01-10"}, "fetched https://a.example/picture.png"},
  };
  std::vector<std::string> ids;
  for (int request = 1; const auto& row : rows) {
    const std::string id = record_of(apply(rid(request++), in::Create{media(row.digest, row.origin)})).id;
    ids.push_back(id);
    EXPECT_EQ(text(db(), "SELECT json_extract(body,'$.content.asset.origin.kind') || ' ' || "
                         "coalesce(json_extract(body,'$.content.asset.origin.url'), '-') FROM user_resources "
                         "WHERE id = '" + id + "'"),
              row.paths);
  }
  // Only the fetched one is found, by its address or by its bytes; the imported one's bytes find nothing.
  EXPECT_EQ(find_fetched_media_resource(db(), url, "").value(), ids[1]);
  EXPECT_EQ(find_fetched_media_resource(db(), "", std::string(64, 'b')).value(), ids[1]);
  // The lookup itself succeeds here: value() unwraps the result, and the nullopt inside means that
  // nothing was found.
  EXPECT_EQ(find_fetched_media_resource(db(), "", std::string(64, 'a')).value(), std::nullopt);
}

// The renames pile up and aren't undone, so the order counts: a call is made once a table it needs
// has gone.
TEST_F(ResourceRequests, DatabaseFailuresAreOutcomeUnknownForWritesAndUnavailableForReads) {
  // The trigger fails the receipt insert, and that must also undo the task's row: the count of 0
  // shows that both stand or fall together. A task left without a receipt would be created a
  // second time when the caller repeats the request.
  run(db(), "CREATE TEMP TRIGGER refuse_receipts BEFORE INSERT ON user_resource_receipts "
            "BEGIN SELECT RAISE(ABORT, 'injected'); END");
  EXPECT_EQ(mutate(rid(1), in::Create{task_draft("Lost")}), error(ResourceError::OutcomeUnknown));
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM user_resources"), 0);
  run(db(), "DROP TRIGGER temp.refuse_receipts");

  run(db(), "ALTER TABLE task_lists RENAME TO task_lists_gone");
  EXPECT_EQ(call_with(call::TaskOverview{"2026-01-10"}), error(ResourceError::Unavailable));
  EXPECT_EQ(call_with(call::ListTasks{{std::nullopt, TaskView::All, "2026-01-10", "", std::nullopt, 10}}),
            error(ResourceError::Unavailable));
  run(db(), "ALTER TABLE task_list_receipts RENAME TO task_list_receipts_gone");
  // An acknowledgement removes a receipt but answers as the reads do, with Unavailable and not
  // OutcomeUnknown.
  EXPECT_EQ(call_with(call::Acknowledge{rid(1)}), error(ResourceError::Unavailable));
  run(db(), "ALTER TABLE user_resources RENAME TO user_resources_gone");
  EXPECT_EQ(call_with(call::Get{"01J9ZQ0000000000000000MMMM"}), error(ResourceError::Unavailable));
  EXPECT_EQ(call_with(call::List{{std::nullopt, resources::ResourceKind::Task, "", false, std::nullopt, 10}}),
            error(ResourceError::Unavailable));

  // The gate: an invalid call, and an unregistered profile.
  EXPECT_EQ(call_with(call::Get{"not an id"}), error(ResourceError::Invalid));
  hub_.registered.clear();
  EXPECT_EQ(call_with(call::TaskOverview{"2026-01-10"}), error(ResourceError::Unavailable));
}

}  // namespace resource_requests_test
}  // namespace nomvel::store
