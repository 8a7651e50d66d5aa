// The shell's own answers as the personal tools read them: the notes library's reply as the note call writes it, and
// the open-tab list as the shell writes it.

#include "nomvel/app/work_personal/personal_shell_reads.hpp"

#include <gtest/gtest.h>

#include "nomvel/app/shell/spaces.hpp"
#include "nomvel/core/note_records.hpp"
#include "nomvel/core/resource_answers.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/json/json.hpp"

namespace nomvel::app::work_personal {
namespace {

namespace notes = core::notes;

const core::ids::ProfileId kReadsProfile(core::Ulid{31, 7});

// Only id, title and trashed vary. The fixed preview comes back as a listed note's passage, and
// the negative time shows that the sign survives into the text "-5".
notes::NoteSummary reads_note(std::string id, std::string title, bool trashed) {
  notes::NoteSummary note;
  note.id = std::move(id);
  note.title = std::move(title);
  note.preview = "by train to Leeds";
  note.trashed = trashed;
  note.modified_at = -5;
  return note;
}

TEST(PersonalShellReads, NoteRepliesReadAsTheirProfileAndTheirNotes) {
  const std::string page = json::write(notes::NoteReply{
      kReadsProfile.to_string(),
      notes::response::Page{{reads_note("n1", "Trip", false), reads_note("n2", "Old", true)}, std::nullopt}});
  const auto listed = personal_notes_of(page);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->profile, kReadsProfile);
  ASSERT_TRUE(listed->notes);
  // Two notes went in and one comes out: the trashed n2 is left out of a listing. The ASSERT also
  // guards the indexing below.
  ASSERT_EQ(listed->notes->size(), 1u);
  EXPECT_EQ((*listed->notes)[0].id, "n1");
  EXPECT_EQ((*listed->notes)[0].changed, "-5");
  EXPECT_EQ((*listed->notes)[0].passage, "by train to Leeds");

  // Two levels of absence are kept apart: a well-formed reply without a page still gives a value
  // whose notes are absent, while the cut-off JSON below gives no value at all.
  const auto unnamed = personal_notes_of(json::write(notes::NoteReply{std::nullopt, notes::response::Done{}}));
  ASSERT_TRUE(unnamed);
  EXPECT_NE(unnamed->profile, kReadsProfile);
  EXPECT_FALSE(unnamed->notes);
  EXPECT_FALSE(personal_notes_of("{\"profile\":"));

  // Reading a single note does not drop a trashed one: n2, missing from the listing above, comes
  // back with its body and with flag 1.
  const auto read = personal_note_of(json::write(notes::NoteReply{
      kReadsProfile.to_string(), notes::response::Record{notes::NoteRecord{reads_note("n2", "Old", true), "body"}}}));
  ASSERT_TRUE(read);
  ASSERT_TRUE(read->note);
  EXPECT_EQ(read->note->text, "body");
  EXPECT_EQ(read->note->flag, 1);
  // A page answering a single-note read is a readable reply of the wrong kind, so only the note is
  // absent.
  const auto page_for_read = personal_note_of(page);
  ASSERT_TRUE(page_for_read);
  EXPECT_FALSE(page_for_read->note);
}

// The task lists' reply as the resource call writes it: its page with the details and lists, or no page for any
// other answer.
TEST(PersonalShellReads, TaskRepliesReadAsTheirProfileAndTheirPage) {
  namespace res = core::resources;
  res::response::TaskPage page;
  res::ResourceSummary task;
  task.id = "t1";
  task.title = "Call the plumber";
  task.due_date = "2026-03-10";
  task.status = res::TaskStatus::Blocked;
  page.items = {task};
  res::TaskMetadata details;
  details.id = "t1";
  details.list = "l1";
  details.priority = res::TaskPriority::High;
  page.metadata = {details};
  page.lists = {res::TaskList{"l1", "Home", "3", 1, false}};
  const auto listed = personal_tasks_of(json::write(res::ResourceReply{kReadsProfile.to_string(), page}));
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->profile, kReadsProfile);
  EXPECT_EQ(listed->page, page);

  const auto other = personal_tasks_of(json::write(res::ResourceReply{std::nullopt, res::response::Acknowledged{}}));
  ASSERT_TRUE(other);
  EXPECT_NE(other->profile, kReadsProfile);
  EXPECT_FALSE(other->page);
  // Valid JSON is not enough: an array where the reply object belongs gives no value, unlike the
  // acknowledgement above, which gives one without a page.
  EXPECT_FALSE(personal_tasks_of("[]"));
}

TEST(PersonalShellReads, TheOpenTabListReadsInOrderWithOptionalAddresses) {
  const std::string written = active_space_tabs_json({{core::ids::ItemId(core::Ulid{1, 1}), "News", "https://n.test/"},
                                                      {core::ids::ItemId(core::Ulid{1, 2}), "Blank", std::nullopt}});
  const auto tabs = personal_tabs_of(written);
  ASSERT_TRUE(tabs);
  ASSERT_EQ(tabs->size(), 2u);
  EXPECT_EQ((*tabs)[0].title, "News");
  EXPECT_EQ((*tabs)[0].url, "https://n.test/");
  EXPECT_EQ((*tabs)[1].url, std::nullopt);
  // An element of the wrong shape fails the whole read. Were it skipped instead, these one-element
  // lists would read as empty lists.
  for (const std::string_view bad : {"", "{}", "[1]", "[{\"tab\":\"x\"}]", "[{\"title\":3}]"}) {
    EXPECT_FALSE(personal_tabs_of(bad)) << bad;
  }
  // An empty array is a good answer, no open tabs, and stays distinct from a failed read.
  EXPECT_EQ(personal_tabs_of("[]"), std::vector<PersonalTab>{});
}

}  // namespace
}  // namespace nomvel::app::work_personal
