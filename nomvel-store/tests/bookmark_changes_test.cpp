// Change reports of the bookmark commands on a real, migrated profile database file.
#include "nomvel/store/bookmark_changes.hpp"

#include <gtest/gtest.h>

#include "nomvel/platform/fakes.hpp"
#include "profile_hub.hpp"

namespace nomvel::store {
namespace bookmark_changes_test {

namespace command = bookmark_command;
namespace reply = bookmark_reply;
using Kind = BookmarkChangeKind;

// Setup steps go through run_bookmark_command and the step under test through change(), which
// returns the reply together with the change report.
class BookmarkChanges : public test_support::ProfileDatabaseTest {
 protected:
  BookmarkChangeAnswer change(const BookmarkCommand& c) {
    return run_bookmark_change_command(hub, kProfile, c, clock_);
  }
  // A url makes a link, its absence a folder. If the command does not answer Saved, the failure is
  // recorded and 0 returned, so the test runs on.
  std::int64_t add(std::string title, std::optional<std::int64_t> parent = std::nullopt,
                   std::optional<std::string> url = std::nullopt) {
    const BookmarkReply added =
        url ? run_bookmark_command(hub, kProfile, command::AddLink{false, title, *url, parent}, clock_)
            : run_bookmark_command(hub, kProfile, command::AddFolder{title, parent}, clock_);
    const auto* saved = std::get_if<reply::Saved>(&added);
    EXPECT_NE(saved, nullptr) << title;
    return saved ? saved->id : 0;
  }
  // Reads the row as it is now and throws if it is gone, so an entry must be fetched before the
  // command that removes it.
  BookmarkEntry entry(std::int64_t id) { return read_bookmark_entry(db(), id).value().value(); }

  platform::ManualClock clock_;
};

TEST_F(BookmarkChanges, RenameReportsEditedOnlyWhenTheTitleChanges) {
  const std::int64_t id = add("Docs", std::nullopt, "https://a.example/");
  // The command succeeds, but the title is the same, so the report stays empty.
  EXPECT_EQ(change(command::Rename{id, "Docs"}), (BookmarkChangeAnswer{reply::Done{}, {}}));
  const BookmarkChangeAnswer renamed = change(command::Rename{id, "Manual"});
  EXPECT_EQ(renamed.reply, BookmarkReply(reply::Done{}));
  // The report holds the entry as it stands after the edit. The last two fields, the former parent
  // and index, keep their defaults because nothing moved.
  EXPECT_EQ(renamed.change, (BookmarkChange{Kind::edited, entry(id), std::nullopt, 0}));
  EXPECT_EQ(renamed.change.entry->title, "Manual");
  // The title is left out and only the address changes; that counts as an edit too.
  const BookmarkChangeAnswer edited = change(command::Edit{id, std::nullopt, "https://b.example/"});
  EXPECT_EQ(edited.change.kind, Kind::edited);
  EXPECT_EQ(edited.change.entry->url, "https://b.example/");
}

TEST_F(BookmarkChanges, MovesReportTheFormerParentAndIndex) {
  const std::int64_t folder = add("Folder");
  const std::int64_t a = add("a", std::nullopt, "https://a.example/");
  const std::int64_t b = add("b", std::nullopt, "https://b.example/");
  // Top level: Folder 0, a 1, b 2.
  const BookmarkChangeAnswer into = change(command::Move{0, a, folder});
  // The nullopt is the former parent, here the top level, and 1 is the place between Folder and b
  // that a has left.
  EXPECT_EQ(into.change, (BookmarkChange{Kind::moved, entry(a), std::nullopt, 1}));
  EXPECT_EQ(into.change.entry->parent_id, folder);

  // With a gone, the top level is Folder 0, b 1. Moving b to 0 reports 1 as its former index and
  // no parent.
  const BookmarkChangeAnswer within = change(command::Place{b, 0, command::KeepParent{}});
  EXPECT_EQ(within.change, (BookmarkChange{Kind::moved, entry(b), std::nullopt, 1}));
  EXPECT_EQ(within.change.entry->index, 0u);
  // A move to where it already is changes nothing.
  EXPECT_EQ(change(command::Place{b, 0, command::KeepParent{}}).change, BookmarkChange{});
}

TEST_F(BookmarkChanges, RemovalsReportTheEntryAsItWas) {
  const std::int64_t folder = add("Folder");
  const std::int64_t link = add("a", folder, "https://a.example/");
  // Taken before the removal, since the report must match a row that can no longer be read.
  const BookmarkEntry was = entry(link);
  // The folder still holds the link and force is off, so the refusal comes with an empty report.
  EXPECT_EQ(change(command::RemoveFolder{false, folder}),
            (BookmarkChangeAnswer{reply::Error{BookmarkError::Invalid}, {}}));
  EXPECT_EQ(change(command::Remove{link}),
            (BookmarkChangeAnswer{reply::Done{}, {Kind::removed, was, std::nullopt, 0}}));
  // Read again after the link has gone, so the expected entry is the folder as it was just before
  // its own removal.
  const BookmarkEntry folder_was = entry(folder);
  EXPECT_EQ(change(command::RemoveFolder{false, folder}).change,
            (BookmarkChange{Kind::removed, folder_was, std::nullopt, 0}));
  EXPECT_EQ(change(command::Remove{folder}), (BookmarkChangeAnswer{reply::Error{BookmarkError::Missing}, {}}));
}

TEST_F(BookmarkChanges, AddingReportsTheNewEntryUnlessAnExistingOneWasReused) {
  const std::int64_t first = add("a", std::nullopt, "https://a.example/");
  // With the reuse flag set, the address already stored answers with its old id, and nothing was
  // added to report.
  EXPECT_EQ(change(command::AddLink{true, "again", "https://a.example/", std::nullopt}),
            (BookmarkChangeAnswer{reply::Saved{first}, {}}));
  const BookmarkChangeAnswer second = change(command::AddLink{false, "again", "https://a.example/", std::nullopt});
  const auto* saved = std::get_if<reply::Saved>(&second.reply);
  ASSERT_NE(saved, nullptr);
  EXPECT_NE(saved->id, first);
  // The former parent and index mean nothing for a new entry and stay at their defaults.
  EXPECT_EQ(second.change, (BookmarkChange{Kind::added, entry(saved->id), std::nullopt, 0}));

  // Create answers with the entry itself rather than an id, but reports the same kind of change as
  // AddLink.
  const BookmarkChangeAnswer created = change(command::Create{0, "https://c.example/", "c", std::nullopt});
  ASSERT_TRUE(std::holds_alternative<reply::Entries>(created.reply));
  EXPECT_EQ(created.change.kind, Kind::added);
  EXPECT_EQ(created.change.entry->index, 0u);
  EXPECT_EQ(created.change.entry->url, "https://c.example/");
}

TEST_F(BookmarkChanges, ImportsReportImportedOnlyWhenSomethingCameIn) {
  EXPECT_EQ(change(command::Import{"Other", {}}).change, BookmarkChange{});
  const BookmarkChangeAnswer imported =
      change(command::Import{"Other", {BookmarkImportNode::link("a", "https://a.example/")}});
  EXPECT_EQ(imported.reply, BookmarkReply(reply::Imported{false, 1}));
  // An import can bring in many rows, so the report names no single entry.
  EXPECT_EQ(imported.change, (BookmarkChange{Kind::imported, std::nullopt, std::nullopt, 0}));
}

TEST_F(BookmarkChanges, AProfileThatMayNotWriteIsUnavailableWithoutAReport) {
  const std::int64_t id = add("a", std::nullopt, "https://a.example/");
  // In recovery the command is turned away before it writes; the title read at the end confirms
  // it.
  hub.recovery = true;
  EXPECT_EQ(change(command::Rename{id, "b"}), (BookmarkChangeAnswer{reply::Error{BookmarkError::Unavailable}, {}}));
  hub.recovery = false;
  EXPECT_EQ(entry(id).title, "a");
}

}  // namespace bookmark_changes_test
}  // namespace nomvel::store
