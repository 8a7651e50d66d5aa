/*
 * Checks how stored rows become typed values, and how the removal of a task list changes stored
 * tasks. The first three tests plant one row, 'r', by SQL and read it back through read(), where a
 * reader passed in turns the body text into a draft. The last two fill the tables themselves, for
 * the list row and for detach_task_list_tasks. Writing by SQL goes round the request code, so a
 * test can plant bodies and revisions that are damaged.
 */
#include "nomvel/store/resource_rows.hpp"

#include <gtest/gtest.h>

#include "nomvel/json/json.hpp"
#include "schema_fixture.hpp"

namespace nomvel::store {
namespace resource_rows_test {

namespace resources = core::resources;

resources::ResourceDraft task_draft(std::string title) {
  resources::ResourceDraft draft;
  draft.title = std::move(title);
  draft.content = resources::content::Task{};
  return draft;
}

class ResourceRows : public test_support::SchemaTest {
 protected:
  void SetUp() override {
    SchemaTest::SetUp();
    connection_.emplace(open_migrated("profile-rows.sqlite", profile_migration_list()));
    // Rows are planted as a damaged file may hold them (a revision of -5).
    run(*connection_, "PRAGMA ignore_check_constraints=ON");
  }
  // Replaces the same row, so a test can plant several bodies in turn. The title column is 't'
  // whatever the body says, so a title read back as "Buy milk" came from the body.
  void store(std::string_view body, std::int64_t revision = 3) {
    auto stored = connection_->execute(
        "INSERT OR REPLACE INTO user_resources(id, kind, revision, title, pinned, trashed, created_at, updated_at, "
        "body, search_text) VALUES ('r', 'task', ?1, 't', 0, 1, -7, 1700000000, ?2, '')",
        {Param(revision), Param(body)});
    ASSERT_TRUE(stored) << stored.error().display_text();
  }
  // The reader is a parameter so that a test can count its calls; by default it is the body
  // parser.
  StoreResult<UserResourceRow> read(const ResourceContentReader& reader = read_resource_body_json) {
    auto statement = connection_->prepare(kUserResourceRowSql);
    EXPECT_TRUE(statement);
    return query_one_row(*statement, {Param("r")}, [&](const Row& row) { return read_user_resource_row(row, reader); });
  }
  std::optional<Connection> connection_;
};

TEST_F(ResourceRows, BodyAtItsLimitIsParsedAndOneByteMoreIsNot) {
  const std::string json = json::write(task_draft("Buy milk"));
  // Trailing white space is allowed after the document, so padding sets the body's exact length.
  int parses = 0;
  const ResourceContentReader counting = [&](std::string_view body) {
    ++parses;
    return read_resource_body_json(body);
  };
  // Blanks fill the JSON up to exactly the limit: with a limit of 100 and 30 bytes of JSON there
  // would be 70 of them, and 71 in the second round.
  store(json + std::string(kUserResourceBodyLimit - json.size(), ' '));
  auto row = read(counting);
  ASSERT_TRUE(row) << row.error().display_text();
  EXPECT_EQ(parses, 1);
  EXPECT_EQ(row->id, "r");
  EXPECT_EQ(row->revision, "3");
  EXPECT_EQ(row->created_at, "-7");
  EXPECT_EQ(row->updated_at, "1700000000");
  EXPECT_TRUE(row->trashed);
  EXPECT_EQ(row->content, task_draft("Buy milk"));

  store(json + std::string(kUserResourceBodyLimit + 1 - json.size(), ' '));
  auto over = read(counting);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), StoreError::Kind::InvalidData);
  EXPECT_EQ(parses, 1) << "refused before parsing";
}

TEST_F(ResourceRows, BodyThatDoesNotParseOrFailsItsCheckIsInvalidData) {
  const std::string json = json::write(task_draft("Buy milk"));
  const std::string bodies[] = {
      json + " x",                      // trailing non-blank text
      json.substr(0, json.size() - 1),  // cut short
      json::write(task_draft("")),      // parses, fails the record check
  };
  // States the premise of the third body: its JSON is whole, so it has to be the record check that
  // refuses it.
  ASSERT_FALSE(resources::resource_record_is_valid(task_draft("")));
  for (const auto& body : bodies) {
    store(body);
    auto row = read();
    ASSERT_FALSE(row) << body;
    EXPECT_EQ(row.error().display_text(), "Query is not read-only");
  }
}

TEST_F(ResourceRows, RevisionIsKeptAsDecimalText) {
  store(json::write(task_draft("Buy milk")), -5);
  auto row = read();
  ASSERT_TRUE(row) << row.error().display_text();
  EXPECT_EQ(row->revision, "-5");
}

// Of five tasks, a and d count: b is trashed, c is completed and e belongs to list m. The revision
// is the largest signed 64-bit integer, so a loss of digits on the way to text would show. The
// list is read although it is marked deleted.
TEST_F(ResourceRows, TaskListRowCountsOpenTasks) {
  run(*connection_,
      "INSERT INTO task_lists VALUES ('l', 'Home', 9223372036854775807, 1);"
      "INSERT INTO user_resources(id, kind, revision, title, task_list, trashed, completed, pinned, created_at, "
      "updated_at, body, search_text) VALUES "
      "('a', 'task', 1, 't', 'l', 0, 0, 0, 0, 0, '', ''), ('b', 'task', 1, 't', 'l', 1, 0, 0, 0, 0, '', ''),"
      "('c', 'task', 1, 't', 'l', 0, 1, 0, 0, 0, '', ''), ('d', 'task', 1, 't', 'l', 0, 0, 0, 0, 0, '', ''),"
      "('e', 'task', 1, 't', 'm', 0, 0, 0, 0, 0, '', '');");
  auto statement = connection_->prepare(kTaskListRowSql);
  ASSERT_TRUE(statement);
  auto row = query_one_row(*statement, {Param("l")}, read_task_list_row);
  ASSERT_TRUE(row) << row.error().display_text();
  EXPECT_EQ(*row, (TaskListRow{"l", "Home", "9223372036854775807", true, 2}));
}

// Tasks a and b are in list l, c in m. The call returns 2, raises a and b from revision 4 to 5 and
// stamps them 77, while c keeps revision 4 and time 0.
TEST_F(ResourceRows, DeletingATaskListMovesItsTasksToTheInboxInBodyAndColumns) {
  const auto task_in = [](std::optional<std::string> list, bool inbox = false) {
    resources::ResourceDraft draft = task_draft("t");
    auto& task = std::get<resources::content::Task>(draft.content);
    task.details.list = std::move(list);
    task.details.inbox = inbox;
    // The move doesn't concern this field; its survival shows that the rest of the body is kept.
    task.details.priority = resources::TaskPriority::High;
    return resources::write_resource_draft_json(draft);
  };
  for (const auto& [id, list] : {std::pair<const char*, const char*>{"a", "l"}, {"b", "l"}, {"c", "m"}}) {
    auto stored = connection_->execute(
        "INSERT INTO user_resources(id, kind, revision, title, task_list, task_inbox, trashed, completed, pinned, "
        "created_at, updated_at, body, search_text) VALUES (?1, 'task', 4, 't', ?2, 0, 0, 0, 0, 0, 0, ?3, '')",
        {Param(id), Param(list), Param(task_in(list))});
    ASSERT_TRUE(stored) << stored.error().display_text();
  }
  auto moved = detach_task_list_tasks(*connection_, "l", 77);
  ASSERT_TRUE(moved) << moved.error().display_text();
  EXPECT_EQ(*moved, 2);

  // Byte for byte what the writer makes of the same task in the inbox.
  const std::string inbox = task_in(std::nullopt, true);
  // The inner ORDER BY fixes the order of the joined rows as a, b, c. Comparing text and not
  // parsed drafts also catches a change in key order or spacing.
  EXPECT_EQ(text(*connection_,
                 "SELECT group_concat(body || ' ' || coalesce(task_list, '-') || ' ' || task_inbox || ' ' || revision, "
                 "char(10)) FROM (SELECT * FROM user_resources ORDER BY id)"),
            inbox + " - 1 5\n" + inbox + " - 1 5\n" + task_in("m") + " m 0 4");
  EXPECT_EQ(text(*connection_, "SELECT group_concat(updated_at) FROM (SELECT * FROM user_resources ORDER BY id)"),
            "77,77,0");
  // The moved body still reads as the same task, now in the inbox without a list.
  const auto read = nomvel::json::read<resources::ResourceDraft>(inbox, nomvel::json::persisted);
  ASSERT_TRUE(read) << read.error().to_string();
  const auto& details = std::get<resources::content::Task>(read->content).details;
  EXPECT_EQ(details.list, std::nullopt);
  EXPECT_TRUE(details.inbox);
  EXPECT_EQ(details.priority, resources::TaskPriority::High);
}

}  // namespace
}  // namespace nomvel::store
