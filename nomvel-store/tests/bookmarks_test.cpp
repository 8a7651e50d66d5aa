/*
 * Runs bookmark commands on a real migrated database and checks their answers, the order of
 * siblings, the size limits and that refusals change nothing. Most tests go through exec() and
 * helpers that unwrap one kind of reply. Big tables are planted with recursive SQL, which skips
 * the command layer and can therefore build states the commands would refuse. Stored positions may
 * have gaps or start above 0, while the index in an entry counts siblings from 0. The handler
 * tests near the end put a fake hub in front of the same database to separate admission, storage
 * failures and SQL failures.
 */
#include "nomvel/store/bookmarks.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nomvel/platform/fakes.hpp"
#include "nomvel/store/queries.hpp"
#include "profile_hub.hpp"

namespace nomvel::store {
namespace bookmarks_test {

namespace command = bookmark_command;
namespace reply = bookmark_reply;
using core::ids::ProfileId;

// A profile database migrated through the shipped list, under the store's connection settings.
class Bookmarks : public test_support::ProfileDatabaseTest {
 protected:
  // Runs a command straight on the connection, without a hub. A store error fails the test and is
  // turned into an Unavailable reply so that the caller still has a value to look at.
  BookmarkReply exec(const BookmarkCommand& c) {
    auto answer = execute_bookmark_command(db(), c, clock_);
    if (!answer) {
      ADD_FAILURE() << answer.error().display_text();
      return reply::Error{BookmarkError::Unavailable};
    }
    return std::move(*answer);
  }

  // The id a command saved; fails the test on any other answer.
  std::int64_t saved(const BookmarkCommand& c) {
    auto answer = exec(c);
    const auto* s = std::get_if<reply::Saved>(&answer);
    EXPECT_NE(s, nullptr) << "answer kind " << answer.index();
    // The failure above is not fatal, so the test goes on with -1 in place of an id.
    return s ? s->id : -1;
  }
  // Reuse is off, so repeated calls with the default address still add separate rows.
  std::int64_t link(std::string title, std::optional<std::int64_t> parent = std::nullopt,
                    std::string url = "https://a.example/") {
    return saved(command::AddLink{false, std::move(title), std::move(url), parent});
  }
  std::int64_t folder(std::string title, std::optional<std::int64_t> parent = std::nullopt) {
    return saved(command::AddFolder{std::move(title), parent});
  }

  // For commands that answer with entries; another answer fails the test and gives an empty list.
  std::vector<BookmarkEntry> entries(const BookmarkCommand& c) {
    auto answer = exec(c);
    const auto* e = std::get_if<reply::Entries>(&answer);
    EXPECT_NE(e, nullptr) << "answer kind " << answer.index();
    return e ? e->entries : std::vector<BookmarkEntry>{};
  }
  // The counterpart for commands that answer with nodes, which carry a child count where entries
  // carry an index and a time.
  std::vector<BookmarkNode> nodes(const BookmarkCommand& c) {
    auto answer = exec(c);
    const auto* n = std::get_if<reply::Nodes>(&answer);
    EXPECT_NE(n, nullptr) << "answer kind " << answer.index();
    return n ? n->nodes : std::vector<BookmarkNode>{};
  }

  // The titles of a folder's entries in sibling order, joined by spaces.
  std::string titles_in(std::optional<std::int64_t> parent) {
    // A nullopt parent lists the top level. Titles that contain spaces run together with their
    // neighbours in the result.
    std::string out;
    for (const auto& e : entries(command::ListEntries{parent})) out += (out.empty() ? "" : " ") + e.title;
    return out;
  }

  std::int64_t count() { return scalar(db(), "SELECT count(*) FROM bookmarks"); }

  // `n` top-level links planted in one statement, titled and addressed by their number from `first`.
  void plant_links(std::int64_t n, std::string parent = "NULL", std::int64_t first = 1, std::string added = "0") {
    // Numbers run from first to first + n - 1 and serve as positions too, so by default the first
    // link is at position 1. `parent` and `added` are pasted in as SQL, which lets a caller pass
    // an expression such as "1000 - i".
    run(db(), "WITH RECURSIVE n(i) AS (SELECT " + std::to_string(first) + " UNION ALL SELECT i + 1 FROM n WHERE i < " +
                  std::to_string(first + n - 1) +
                  ") INSERT INTO bookmarks (parent_id, position, title, url, added_at) SELECT " + parent +
                  ", i, 'link ' || i, 'https://a.example/' || i, " + added + " FROM n");
  }
  void plant_folders(std::int64_t n, std::string parent) {
    // Positions start at 100001, behind planted links in the same folder. A listing that shows
    // these folders first must therefore have sorted by kind and not by position alone.
    run(db(), "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(n) +
                  ") INSERT INTO bookmarks (parent_id, position, title, url, added_at) SELECT " + parent +
                  ", 100000 + i, 'folder ' || i, NULL, 0 FROM n");
  }
  // Folders with ids 1 … n, each inside the one before: folder i has depth i.
  void plant_chain(std::int64_t n) {
    // The ids are fixed, so the table must not already hold any of 1 to n.
    run(db(), "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(n) +
                  ") INSERT INTO bookmarks (id, parent_id, position, title, url, added_at) "
                  "SELECT i, CASE WHEN i = 1 THEN NULL ELSE i - 1 END, 0, 'level ' || i, NULL, 0 FROM n");
  }

  static BookmarkError error_of(const BookmarkReply& answer) {
    const auto* e = std::get_if<reply::Error>(&answer);
    // A reply that is no error gives the cast value 255 instead of a read through a null pointer.
    return e ? e->code : static_cast<BookmarkError>(255);
  }

  platform::ManualClock clock_;
};

// ---- Limits -------------------------------------------------------------------------------------------------

TEST_F(Bookmarks, TheEntryLimitRefusesEveryInsertAtFiftyThousand) {
  plant_links(49'999);
  // 49,999 planted rows and this one make exactly 50,000, which is still allowed.
  const std::int64_t last = link("one more");
  EXPECT_GT(last, 0);
  ASSERT_EQ(count(), 50'000);

  // One of each way to insert a single entry: the two Add commands, and Create for a link and for
  // a folder.
  const BookmarkCommand refused[] = {
      command::AddLink{false, "x", "https://b.example/", std::nullopt},
      command::AddFolder{"x", std::nullopt},
      command::Create{std::nullopt, "https://b.example/", "x", std::nullopt},
      command::Create{0, std::nullopt, "x", std::nullopt},
  };
  for (const auto& c : refused) EXPECT_EQ(error_of(exec(c)), BookmarkError::Full) << c.index();

  // A full profile imports nothing; the flag says whether the tree held anything it would have taken.
  const std::vector<BookmarkImportNode> usable{BookmarkImportNode::folder(
      "f", {BookmarkImportNode::link("a", "ftp://b.example/"), BookmarkImportNode::link("b", "https://b.example/")})};
  // A script address and an empty folder hold nothing an import would take, so the flag stays
  // false even though the profile is full.
  const std::vector<BookmarkImportNode> unusable{BookmarkImportNode::link("a", "javascript:alert(1)"),
                                                 BookmarkImportNode::folder("f", {})};
  EXPECT_EQ(exec(command::Import{"Imported", usable}), BookmarkReply(reply::Imported{true, 0}));
  EXPECT_EQ(exec(command::Import{"Imported", unusable}), BookmarkReply(reply::Imported{false, 0}));
  EXPECT_EQ(count(), 50'000);
}

TEST_F(Bookmarks, DepthLimitsInsertsAndMoves) {
  plant_chain(32);
  // A link in folder 31 sits at depth 32, the deepest allowed. In folder 32 it would be at depth
  // 33, as would a folder.
  EXPECT_GT(link("deepest", 31), 0);
  EXPECT_EQ(error_of(exec(command::AddLink{false, "x", "https://a.example/", 32})), BookmarkError::Full);
  EXPECT_EQ(error_of(exec(command::AddFolder{"x", 32})), BookmarkError::Full);

  // A folder of height 3: itself, a folder, a link.
  const std::int64_t moved = folder("moved");
  link("leaf", folder("inner", moved));
  // 30 + 3 levels would reach depth 33 and is refused; under folder 29 the leaf ends at 32 and the
  // move goes through.
  EXPECT_EQ(exec(command::Move{0, moved, 30}), BookmarkReply(reply::Error{BookmarkError::Full}));
  // The refused move must leave the folder at the top level.
  EXPECT_EQ(scalar(db(), "SELECT parent_id IS NULL FROM bookmarks WHERE title = 'moved'"), 1);
  EXPECT_EQ(exec(command::Move{0, moved, 29}), BookmarkReply(reply::Done{}));
  EXPECT_EQ(scalar(db(), "SELECT parent_id FROM bookmarks WHERE title = 'moved'"), 29);
}

TEST_F(Bookmarks, CyclesAreRefusedAndTheTopLevelSkipsEveryTest) {
  plant_chain(32);
  struct Case {
    std::int64_t id;
    std::optional<std::int64_t> parent;
    BookmarkReply expected;
  };
  // The cases run in order on one table. After folder 5 has moved to the top level with 6 to 32
  // below it, folder 20 still carries 21 to 32, a height of 13, and 1 + 13 is well within the
  // limit.
  const Case cases[] = {
      {5, 5, reply::Error{BookmarkError::Cycle}},     // into itself
      {5, 20, reply::Error{BookmarkError::Cycle}},    // below itself
      {5, 99, reply::Error{BookmarkError::Missing}},  // no such folder
      {99, 1, reply::Error{BookmarkError::Missing}},  // no such entry
      {5, std::nullopt, reply::Done{}},               // top level: no cycle, depth or folder test
      {20, 1, reply::Done{}},                         // 20 now has height 13, 1 depth 1
  };
  for (const Case& c : cases) EXPECT_EQ(exec(command::Move{0, c.id, c.parent}), c.expected) << c.id;
  // Folder 1 and folder 5; folder 20 ended up below 1.
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM bookmarks WHERE parent_id IS NULL"), 2);
}

TEST_F(Bookmarks, PathClimbsToTheTopLevel) {
  plant_chain(32);
  // Below the deepest folder, as only a damaged or older file holds it: the path still stops at 33 rows.
  run(db(), "INSERT INTO bookmarks VALUES (100, 32, 0, 'leaf', 'https://a.example/', 0)");
  const std::int64_t leaf = 100;
  const auto path = nodes(command::Path{leaf});
  // The 32 folders and the leaf, from the top level down to the entry asked for.
  ASSERT_EQ(path.size(), 33u);
  EXPECT_EQ(path.front().id, 1);
  EXPECT_EQ(path.front().child_count, 1u);
  EXPECT_EQ(path.back(), (BookmarkNode{leaf, 32, "https://a.example/", "leaf", 0}));
  // A top-level entry is its own whole path.
  EXPECT_EQ(nodes(command::Path{1}).size(), 1u);
  EXPECT_EQ(error_of(exec(command::Path{999})), BookmarkError::Missing);
}

// ---- Moves and places ---------------------------------------------------------------------------------------

struct MoveCase {
  const char* name;
  bool moves_folder;
  // Counted in the target folder as shown with folders first, before the moved entry is part of
  // it.
  std::uint32_t index;
  const char* order;
};
// The target holds F1 F2 L1 L2. An index is pulled into the range of its own kind: a link at 0 is
// raised to 2, behind the folders, and a folder at 5 is lowered to 2, before the links.
const MoveCase kFoldersFirstCases[] = {
    {"a link at 2 goes before the first link", false, 2, "F1 F2 moved L1 L2"},
    {"a link below the folder count also goes before the first link", false, 0, "F1 F2 moved L1 L2"},
    {"a link at 3 goes before the second link", false, 3, "F1 F2 L1 moved L2"},
    {"a link past the end goes after the last link", false, 9, "F1 F2 L1 L2 moved"},
    {"a folder at 0 goes first", true, 0, "moved F1 F2 L1 L2"},
    {"a folder past the folders goes right after the last folder", true, 5, "F1 F2 moved L1 L2"},
};

TEST_F(Bookmarks, MoveCountsItsIndexWithFoldersFirst) {
  for (const MoveCase& c : kFoldersFirstCases) {
    // Starting from an empty table makes the top-level positions begin at 0 in each case, which
    // the last check depends on.
    run(db(), "DELETE FROM bookmarks");
    const std::int64_t target = folder("target");
    for (const char* name : {"F1", "F2"}) folder(name, target);
    for (const char* name : {"L1", "L2"}) link(name, target);
    // The moved entry leaves a top-level group whose other entries keep their positions.
    link("before");
    // Created between "before" and "after", so it takes top-level position 2 and leaves a gap
    // there when it goes.
    const std::int64_t moved = c.moves_folder ? folder("moved") : link("moved");
    link("after");
    ASSERT_EQ(exec(command::Move{c.index, moved, target}), BookmarkReply(reply::Done{})) << c.name;
    // Sibling order as stored, so the move has really written positions and not just sorted its
    // answer.
    EXPECT_EQ(titles_in(target), c.order) << c.name;
    EXPECT_EQ(text(db(),
                   "SELECT group_concat(title || '@' || position, ' ') FROM (SELECT title, position "
                   "FROM bookmarks WHERE parent_id IS NULL ORDER BY position)"),
              "target@0 before@1 after@3")
        << c.name;
  }
}

TEST_F(Bookmarks, PlaceCountsItsIndexAmongTheSiblingsAsTheyStand) {
  const std::int64_t box = folder("box");
  std::vector<std::int64_t> ids;
  for (const char* name : {"A", "B", "C", "D", "E"}) ids.push_back(link(name, box));
  const std::int64_t other = folder("other");
  struct Case {
    const char* name;
    // The third field chooses the parent: KeepParent, TopLevel or the id of a folder.
    command::Place place;
    const char* box_order;
    std::uint32_t index;  // of the placed entry afterwards
  };
  // Within its own folder the index names the gap before the entry that stands there now: B from 1 to 3 lands just
  // before D.
  const Case cases[] = {
      {"forward in the same folder", {ids[1], 3, command::KeepParent{}}, "A C B D E", 2},
      {"back in the same folder", {ids[3], 0, box}, "D A C B E", 0},
      {"to the end without an index", {ids[0], std::nullopt, command::KeepParent{}}, "D C B E A", 4},
      {"into another folder at an index past its end", {ids[2], 7, other}, "D B E A", 0},
      {"to the top level", {ids[4], 1, command::TopLevel{}}, "D B A", 1},
  };
  for (const Case& c : cases) {
    // Place answers with the placed entry alone, already carrying its new index.
    const auto placed = entries(c.place);
    ASSERT_EQ(placed.size(), 1u) << c.name;
    EXPECT_EQ(placed[0].index, c.index) << c.name;
    EXPECT_EQ(placed[0].id, c.place.id) << c.name;
    EXPECT_EQ(titles_in(box), c.box_order) << c.name;
  }
  // E went to index 1, between the two folders: Place does not sort folders first as Move does.
  EXPECT_EQ(titles_in(std::nullopt), "box E other");
  EXPECT_EQ(error_of(exec(command::Place{999, 0, command::TopLevel{}})), BookmarkError::Missing);
  // The target here is B, a link, which cannot hold entries.
  EXPECT_EQ(error_of(exec(command::Place{ids[0], 0, ids[1]})), BookmarkError::Invalid);
  EXPECT_EQ(error_of(exec(command::Place{box, 0, box})), BookmarkError::Cycle);
  // The three refusals before this must not have disturbed the order.
  EXPECT_EQ(titles_in(box), "D B A");
}

// ---- Listings -----------------------------------------------------------------------------------------------

TEST_F(Bookmarks, ListShowsFoldersFirstAndNeverCutsAFolder) {
  const std::int64_t many_links = folder("many links");
  plant_links(6'000, std::to_string(many_links));
  plant_folders(10, std::to_string(many_links));
  // 6,010 children are cut to 5,000, and the cut falls on links: the ten folders come first, then
  // link 1.
  const auto listed = nodes(command::List{many_links});
  ASSERT_EQ(listed.size(), 5'000u);
  for (std::size_t i = 0; i < 10; ++i) EXPECT_FALSE(listed[i].url) << i;
  EXPECT_EQ(listed[10].title, "link 1");
  EXPECT_EQ(listed[0].parent_id, many_links);

  const std::int64_t many_folders = folder("many folders");
  plant_folders(5'100, std::to_string(many_folders));
  plant_links(3, std::to_string(many_folders));
  const auto folders = nodes(command::List{many_folders});
  // More folders than the bound of 5,000 are still all listed; it is the three links that drop
  // out.
  EXPECT_EQ(folders.size(), 5'100u);
  EXPECT_FALSE(folders.back().url);

  // The top level, with child counts; a link or a missing id is no folder to list.
  const auto top = nodes(command::List{std::nullopt});
  ASSERT_EQ(top.size(), 2u);
  // The child count covers all 6,000 links and 10 folders, though a listing of that folder is cut.
  EXPECT_EQ(top[0].child_count, 6'010u);
  // Index 10 in that listing is the first link, which cannot be listed as a folder.
  EXPECT_EQ(error_of(exec(command::List{listed[10].id})), BookmarkError::Invalid);
  EXPECT_EQ(error_of(exec(command::List{999'999})), BookmarkError::Missing);
  EXPECT_EQ(error_of(exec(command::ListEntries{999'999})), BookmarkError::Missing);

  // ListEntries keeps sibling order, folders and links mixed, and numbers from 0.
  const auto mixed = entries(command::ListEntries{many_folders});
  // Unlike List, this stops at 5,000 even among folders: the three links at positions 1 to 3, then
  // 4,997 folders.
  ASSERT_EQ(mixed.size(), 5'000u);
  EXPECT_EQ(mixed[0].title, "link 1");
  EXPECT_EQ(mixed[4'999].index, 4'999u);
}

TEST_F(Bookmarks, SubtreeIsBoundedWithItsRootFirst) {
  const std::int64_t root = folder("root");
  const std::int64_t inner = folder("inner", root);
  // These 9,997 links with "inner" and "direct" give 9,999 descendants; with the root that is the
  // full 10,000 rows.
  plant_links(9'997, std::to_string(inner));
  link("direct", root);
  // 9,999 descendants and the root.
  auto tree = entries(command::Subtree{root});
  ASSERT_EQ(tree.size(), 10'000u);
  EXPECT_EQ(tree[0].id, root);
  // Rows come level by level: both children of the root first, then the links inside "inner".
  EXPECT_EQ(tree[1].title, "inner");
  EXPECT_EQ(tree[1].index, 0u);
  EXPECT_EQ(tree[2].title, "direct");
  EXPECT_EQ(tree[2].index, 1u);
  EXPECT_EQ(tree[3].index, 0u);  // the first link of "inner" counts among its own siblings
  EXPECT_EQ(tree.back().index, 9'996u);

  // Whole tree: 10,001 rows are one too many.
  EXPECT_EQ(entries(command::Subtree{std::nullopt}).size(), 10'000u);
  // Makes 10,001 rows for the whole tree, while the subtree of root still has its 10,000.
  link("top");
  EXPECT_EQ(error_of(exec(command::Subtree{std::nullopt})), BookmarkError::Full);
  // Now the subtree itself has 10,001 rows. Too many is an error here, not a shortened answer.
  link("one more descendant", inner);
  EXPECT_EQ(error_of(exec(command::Subtree{root})), BookmarkError::Full);
  EXPECT_EQ(error_of(exec(command::Subtree{999'999})), BookmarkError::Missing);
}

TEST_F(Bookmarks, EntriesAndRecentStopAtTheirBounds) {
  // Passing "i" as the time gives link i the time i. In the empty table its id is i as well, and
  // its position i makes its index i - 1.
  plant_links(1'500, "NULL", 1, "i");
  std::vector<std::int64_t> ids;
  for (std::int64_t id = 1'500; id >= 1; --id) ids.push_back(id);
  // Answers follow the order of the ids asked for, so the first 1,000 run from 1,500 down to 501.
  const auto read = entries(command::Entries{ids});
  ASSERT_EQ(read.size(), 1'000u);
  EXPECT_EQ(read[0], (BookmarkEntry{1'500, std::nullopt, 1'499, "https://a.example/1500", "link 1500", 1'500}));
  EXPECT_EQ(read.back().id, 501);

  ids[1'200] = 999'999;  // beyond the first 1,000: never read
  EXPECT_EQ(entries(command::Entries{ids}).size(), 1'000u);
  // This one is inside the first 1,000, and a single missing id fails the whole read.
  ids[10] = 999'999;
  EXPECT_EQ(error_of(exec(command::Entries{ids})), BookmarkError::Missing);

  // Newest first; folders are not recent links.
  folder("a folder");
  const auto recent = entries(command::Recent{5'000});
  // A request for 5,000 is held to 1,000; a smaller request is honoured as it is.
  ASSERT_EQ(recent.size(), 1'000u);
  EXPECT_EQ(recent[0].id, 1'500);
  EXPECT_EQ(recent[0].index, 1'499u);
  EXPECT_EQ(entries(command::Recent{3}).size(), 3u);
}

TEST_F(Bookmarks, ExportStopsAtFiftyThousandWithoutChildCounts) {
  const std::int64_t parent = folder("parent");
  // Together with the parent this is 50,001 rows, one more than the commands would allow, so the
  // export has to drop one.
  plant_links(50'000, std::to_string(parent));
  const auto all = nodes(command::Export{});
  ASSERT_EQ(all.size(), 50'000u);
  EXPECT_EQ(all[0].id, parent);
  // The parent has 50,000 children, but an export leaves the count at 0.
  EXPECT_EQ(all[0].child_count, 0u);
  EXPECT_EQ(all[1].title, "link 1");
  EXPECT_EQ(all.back().title, "link 49999");
}

// ---- Search and find ----------------------------------------------------------------------------------------

TEST_F(Bookmarks, SearchMatchesEveryWordLiterally) {
  link("50%_off sale");
  link("50ab_off sale");  // "%" as a wildcard would match this
  link("50%xoff sale");   // "_" as a wildcard would match this
  link("a\\b path");
  link("ab path");
  // Matches the first query by title but must not appear, since a search returns links.
  folder("50%_off folder");
  struct Case {
    const char* query;
    const char* titles;
  };
  // Words are split at spaces, match regardless of case and order, and may be found in the address
  // as well as the title. All rows carry the same clock time, and the one added later comes first,
  // which is why full matches appear in reverse order of insertion.
  const Case cases[] = {
      {"50%_off", "50%_off sale"},
      {"  SALE   50%_OFF ", "50%_off sale"},
      {"a\\b", "a\\b path"},
      {"example.com/", ""},
      {"a.example", "ab path a\\b path 50%xoff sale 50ab_off sale 50%_off sale"},
      // Nine words: the ninth, which nothing holds, is not a condition.
      {"s a l e 5 0 o f nothing", "50%xoff sale 50ab_off sale 50%_off sale"},
  };
  for (const Case& c : cases) {
    std::string titles;
    for (const auto& n : nodes(command::Search{c.query})) titles += (titles.empty() ? "" : " ") + n.title;
    EXPECT_EQ(titles, c.titles) << c.query;
  }
  // 512 characters, the longest query accepted. The spaces put around it below do not count
  // towards that, and one more character makes it Invalid.
  const std::string longest = std::string(511, 'x') + "y";
  // Finding nothing is an empty list of nodes, not an error.
  EXPECT_TRUE(nodes(command::Search{" " + longest + " "}).empty());
  for (const std::string& bad : {std::string(" \t\n "), std::string(), longest + "z"})
    EXPECT_EQ(error_of(exec(command::Search{bad})), BookmarkError::Invalid) << bad.size();
}

TEST_F(Bookmarks, SearchGivesTheNewestHundredLinks) {
  // Times run from 999 for link 1 down to 850 for link 150, so the newest hundred are links 1 to
  // 100.
  plant_links(150, "NULL", 1, "1000 - i");  // the first planted is the newest
  const auto found = nodes(command::Search{"link"});
  ASSERT_EQ(found.size(), 100u);
  EXPECT_EQ(found[0].title, "link 1");
  EXPECT_EQ(found[99].title, "link 100");
}

TEST_F(Bookmarks, FindCombinesWordsUrlAndTitle) {
  const std::int64_t docs = folder("Docs");
  const std::int64_t docs_link = link("Docs", docs, "https://docs.example/");
  const std::int64_t other = link("Other docs", std::nullopt, "https://docs.example/");
  const std::int64_t news = link("News", std::nullopt, "https://news.example/");
  // Times equal to the ids make newest first the same as highest id first, whatever the clock
  // said.
  run(db(), "UPDATE bookmarks SET added_at = id");
  struct Case {
    const char* name;
    command::Find find;
    std::vector<std::int64_t> ids;
  };
  // A title has to match in full, so "Docs" does not find "Other docs", while words match parts of
  // a title or address. Conditions given together must all hold, and a blank text counts as none.
  const Case cases[] = {
      {"title alone finds folders too", {std::nullopt, std::nullopt, "Docs"}, {docs_link, docs}},
      {"words find links only", {"docs", std::nullopt, std::nullopt}, {other, docs_link}},
      {"url exactly", {std::nullopt, "https://docs.example/", std::nullopt}, {other, docs_link}},
      {"url and title", {std::nullopt, "https://docs.example/", "Docs"}, {docs_link}},
      {"words and url", {"news", "https://news.example/", std::nullopt}, {news}},
      {"a blank text and a title", {"   ", std::nullopt, "Docs"}, {docs_link, docs}},
      {"url is not a pattern", {std::nullopt, "https://%", std::nullopt}, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::int64_t> ids;
    for (const auto& e : entries(c.find)) ids.push_back(e.id);
    EXPECT_EQ(ids, c.ids) << c.name;
  }

  // Nothing to look for answers at once: the closed connection is never touched.
  db().close();
  EXPECT_EQ(exec(command::Find{}), BookmarkReply(reply::Entries{}));
  EXPECT_EQ(exec(command::Find{" ", std::nullopt, std::nullopt}), BookmarkReply(reply::Entries{}));
}

// ---- Edits --------------------------------------------------------------------------------------------------

TEST_F(Bookmarks, AddLinkReusesOrAddsAndNamesUntitledLinks) {
  const std::int64_t first = link("first", std::nullopt, "https://a.example/x");
  link("second", std::nullopt, "https://a.example/x");
  // Two links share the address; reuse picks the earlier one and ignores the new title.
  EXPECT_EQ(saved(command::AddLink{true, "again", "https://a.example/x", std::nullopt}), first);
  EXPECT_EQ(count(), 2);
  EXPECT_GT(saved(command::AddLink{false, "again", "https://a.example/x", std::nullopt}), first);
  EXPECT_EQ(count(), 3);

  // A title of nothing but blanks is replaced by the address when a link is added.
  const std::int64_t untitled = link(" \t ", std::nullopt, "https://a.example/y");
  EXPECT_EQ(text(db(), "SELECT title FROM bookmarks WHERE id = " + std::to_string(untitled)), "https://a.example/y");
  EXPECT_EQ(text(db(), "SELECT title FROM bookmarks WHERE id = " + std::to_string(first)), "first");
  // Each added link went to the end, and the reused one used up no position.
  EXPECT_EQ(text(db(), "SELECT group_concat(position, ' ') FROM (SELECT position FROM bookmarks ORDER BY id)"),
            "0 1 2 3");
}

TEST_F(Bookmarks, RefusalsOfTheWritingKindsLeaveTheTableAsItWas) {
  const std::int64_t box = folder("box");
  const std::int64_t inside = link("inside", box);
  struct Case {
    const char* name;
    BookmarkCommand command;
    BookmarkError code;
  };
  // The codes separate a target that does not exist, Missing, from a request that makes no sense
  // for an existing one, Invalid.
  const Case cases[] = {
      {"a link that is no public web address", command::AddLink{false, "x", "javascript:alert(1)", std::nullopt},
       BookmarkError::Invalid},
      {"a link with credentials", command::AddLink{false, "x", "https://u:p@a.example/", std::nullopt},
       BookmarkError::Invalid},
      {"a link into a link", command::AddLink{false, "x", "https://a.example/", inside}, BookmarkError::Invalid},
      {"a link into nothing", command::AddLink{false, "x", "https://a.example/", 999}, BookmarkError::Missing},
      {"a folder without a title", command::AddFolder{" \n ", std::nullopt}, BookmarkError::Invalid},
      {"a created folder without a title", command::Create{std::nullopt, std::nullopt, "  ", box},
       BookmarkError::Invalid},
      {"a created link with a bad address", command::Create{std::nullopt, "file:///etc/passwd", "x", box},
       BookmarkError::Invalid},
      {"a created entry in a missing folder", command::Create{0, std::nullopt, "x", 999}, BookmarkError::Missing},
      {"a blank new name", command::Rename{box, "\t"}, BookmarkError::Invalid},
      {"renaming nothing", command::Rename{999, "x"}, BookmarkError::Missing},
      {"removing nothing", command::Remove{999}, BookmarkError::Missing},
      {"a folder given an address", command::Edit{box, std::nullopt, "https://a.example/"}, BookmarkError::Invalid},
      {"a link given a bad address", command::Edit{inside, std::nullopt, "about:config"}, BookmarkError::Invalid},
      {"a folder given a blank title", command::Edit{box, " ", std::nullopt}, BookmarkError::Invalid},
      {"editing nothing", command::Edit{999, "x", std::nullopt}, BookmarkError::Missing},
      {"a full folder removed without force", command::RemoveFolder{false, box}, BookmarkError::Invalid},
      {"removing a missing folder", command::RemoveFolder{true, 999}, BookmarkError::Missing},
      {"an import without a folder title", command::Import{" ", {BookmarkImportNode::link("a", "https://a.example/")}},
       BookmarkError::Invalid},
  };
  // Covers id, title, address and position of all rows in order. The ifnull matters: a folder's
  // NULL address would turn its whole string NULL, and group_concat would skip the folder.
  const std::string before = text(db(),
                                  "SELECT group_concat(id || title || ifnull(url, '-') || position) FROM "
                                  "(SELECT * FROM bookmarks ORDER BY id)");
  for (const Case& c : cases) EXPECT_EQ(exec(c.command), BookmarkReply(reply::Error{c.code})) << c.name;
  EXPECT_EQ(text(db(),
                 "SELECT group_concat(id || title || ifnull(url, '-') || position) FROM "
                 "(SELECT * FROM bookmarks ORDER BY id)"),
            before);
}

TEST_F(Bookmarks, EditsRenamesAndRemovals) {
  const std::int64_t box = folder("box");
  const std::int64_t inner = folder("inner", box);
  const std::int64_t page = link("page", inner, "https://a.example/page");

  // A link may lose its title; the address stays unless a new one is given.
  EXPECT_EQ(
      entries(command::Edit{page, "  ", std::nullopt}),
      (std::vector<BookmarkEntry>{{page, inner, 0, "https://a.example/page", "", platform::now_unix_seconds(clock_)}}));
  // No title is given, so the blank one from the edit before stays; it is not replaced by the new
  // address as it would be for a new link.
  const auto moved = entries(command::Edit{page, std::nullopt, "https://b.example/"});
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].url, "https://b.example/");
  EXPECT_EQ(moved[0].title, "");
  // Outer blanks are dropped and inner runs shrink to one space; a tab counts as a blank in the
  // rename below.
  EXPECT_EQ(entries(command::Edit{box, " new  box ", std::nullopt})[0].title, "new box");

  EXPECT_EQ(exec(command::Rename{page, " renamed\tpage "}), BookmarkReply(reply::Done{}));
  EXPECT_EQ(text(db(), "SELECT title FROM bookmarks WHERE id = " + std::to_string(page)), "renamed page");

  // A folder with entries goes only when forced, and takes its whole subtree along; so does Remove.
  const std::int64_t empty = folder("empty");
  // An empty folder needs no force.
  EXPECT_EQ(exec(command::RemoveFolder{false, empty}), BookmarkReply(reply::Done{}));
  EXPECT_EQ(exec(command::RemoveFolder{true, box}), BookmarkReply(reply::Done{}));
  // Four rows are gone: "empty" on its own, and box with "inner" and the page two levels down.
  EXPECT_EQ(count(), 0);
  const std::int64_t again = folder("again");
  link("child", folder("sub", again));
  // Remove has no force flag and takes a full folder with all that is below it.
  EXPECT_EQ(exec(command::Remove{again}), BookmarkReply(reply::Done{}));
  EXPECT_EQ(count(), 0);
}

TEST_F(Bookmarks, CreatePlacesTheNewEntryAtItsIndex) {
  const std::int64_t box = folder("box");
  for (const char* name : {"A", "B", "C"}) link(name, box);
  // B and C move back by one, and the blank title becomes the address, as with AddLink.
  const auto created = entries(command::Create{1, "https://a.example/new", "  ", box});
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].index, 1u);
  EXPECT_EQ(created[0].title, "https://a.example/new");
  // Without an index the entry goes to the end, and the 99 in the next call is likewise cut to the
  // end.
  EXPECT_EQ(entries(command::Create{std::nullopt, std::nullopt, "last", box})[0].index, 4u);
  EXPECT_EQ(entries(command::Create{99, std::nullopt, "past the end", box})[0].index, 5u);
  EXPECT_EQ(titles_in(box), "A https://a.example/new B C last past the end");
}

// ---- Import -------------------------------------------------------------------------------------------------

// Folders "level 2" … "level 41" nested under the import folder, each holding one link; the deepest holds `deepest`
// as well.
BookmarkImportNode nested_folders(int levels) {
  // Built from the inside out: this is the deepest folder, and the loop wraps it in one parent
  // after another up to level 2.
  BookmarkImportNode node =
      BookmarkImportNode::folder("level " + std::to_string(levels + 1),
                                 {BookmarkImportNode::link("", "https://a.example/" + std::to_string(levels + 1)),
                                  BookmarkImportNode::link("deepest", "https://a.example/deepest")});
  // In each wrapper the nested folder stands before the link, so a walk in order reaches the
  // deepest links first.
  for (int level = levels; level >= 2; --level)
    node = BookmarkImportNode::folder(
        "level " + std::to_string(level),
        {std::move(node), BookmarkImportNode::link("", "https://a.example/" + std::to_string(level))});
  return node;
}

TEST_F(Bookmarks, ImportKeepsThirtyOneLevelsAndFoldsTheRestIntoTheLast) {
  // Levels 2 to 41 hold 40 links, and "deepest" makes 41. No link is lost when folders are folded
  // together.
  const auto imported = exec(command::Import{"From elsewhere", {nested_folders(40)}});
  EXPECT_EQ(imported, BookmarkReply(reply::Imported{false, 41}));
  // The import folder at depth 1 and 30 nested folders below it: 31 levels of folders.
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM bookmarks WHERE url IS NULL"), 31);
  const std::int64_t last = scalar(db(), "SELECT id FROM bookmarks WHERE title = 'level 31'");
  // The import folder is level 1, so "level 31" is also at depth 31.
  EXPECT_EQ(nodes(command::Path{last}).size(), 31u);
  // Its own link, the links of the ten folders below it, and the deepest one, in the order of the walk.
  std::vector<std::string> urls;
  for (const auto& e : entries(command::ListEntries{last})) urls.push_back(*e.url);
  // One link of its own, ten from levels 32 to 41, and "deepest".
  ASSERT_EQ(urls.size(), 12u);
  EXPECT_EQ(urls[0], "https://a.example/41");
  EXPECT_EQ(urls[1], "https://a.example/deepest");
  EXPECT_EQ(urls.back(), "https://a.example/31");
  EXPECT_EQ(text(db(), "SELECT title FROM bookmarks WHERE url = 'https://a.example/31'"), "https://a.example/31");
}

// A folder too deep to create adds its links to the folder above, and that folder's own later links are checked
// against them: one address stays one entry.
TEST_F(Bookmarks, ImportOfAFlattenedFolderAddsNoAddressTwice) {
  const std::string address = "https://a.example/same";
  BookmarkImportNode node = BookmarkImportNode::folder(
      "level 31", {BookmarkImportNode::folder("too deep", {BookmarkImportNode::link("first", address)}),
                   BookmarkImportNode::link("again", address)});
  // Wrapping up to level 2 puts "level 31" at depth 31 under the import folder, so "too deep"
  // would be the thirty-second level and is not created.
  for (int level = 30; level >= 2; --level) node = BookmarkImportNode::folder("level " + std::to_string(level), {node});
  EXPECT_EQ(exec(command::Import{"Deep", {node}}), BookmarkReply(reply::Imported{false, 1}));
  const std::int64_t last = scalar(db(), "SELECT id FROM bookmarks WHERE title = 'level 31'");
  // The walk meets "first" before "again", so the earlier link keeps the address.
  EXPECT_EQ(titles_in(last), "first");
}

TEST_F(Bookmarks, ImportSkipsDuplicatesAndForeignLinksAndMergesBySameTitle) {
  using Node = BookmarkImportNode;
  // Duplicates are judged per folder: the same address is skipped beside "one" but taken inside
  // the unnamed folder. With the script and internal links left out, two links come in.
  const std::vector<Node> first{
      Node::link("one", "https://a.example/1"),
      Node::link("one again", "https://a.example/1"),
      Node::link("script", "javascript:void(0)"),
      Node::link("internal", "nomvel://settings"),
      Node::folder("  ", {Node::link("in unnamed", "https://a.example/1")}),
  };
  EXPECT_EQ(exec(command::Import{" Other  browser ", first}), BookmarkReply(reply::Imported{false, 2}));
  const std::int64_t top = scalar(db(), "SELECT id FROM bookmarks WHERE parent_id IS NULL");
  // The blank folder title was replaced by "Folder", which the second import uses to merge into
  // it.
  EXPECT_EQ(titles_in(top), "one Folder");

  // The same title merges into the same folders; what they hold already is not added twice.
  const std::vector<Node> second{
      Node::link("one", "https://a.example/1"),
      Node::link("two", "https://a.example/2"),
      Node::folder("Folder", {Node::link("in unnamed", "https://a.example/1"), Node::link("3", "https://a.example/3")}),
  };
  // The cleaned title equals that of the first import, so no second top folder appears. New are
  // "two" and "3".
  EXPECT_EQ(exec(command::Import{"Other browser", second}), BookmarkReply(reply::Imported{false, 2}));
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM bookmarks WHERE parent_id IS NULL"), 1);
  EXPECT_EQ(titles_in(top), "one Folder two");
  // Two folders and four links.
  EXPECT_EQ(count(), 6);

  // An import that adds no link leaves nothing behind, not even its folder.
  EXPECT_EQ(exec(command::Import{"Nothing new", {Node::folder("empty", {}), Node::link("x", "ftp://a.example/")}}),
            BookmarkReply(reply::Imported{false, 0}));
  // Repeating an import adds nothing, and as the profile is not full the flag stays false.
  EXPECT_EQ(exec(command::Import{"Other browser", second}), BookmarkReply(reply::Imported{false, 0}));
  EXPECT_EQ(count(), 6);
}

TEST_F(Bookmarks, ImportStopsWhenTheProfileFillsAndSaysSo) {
  // Leaves three free rows: the import folder, a and b fill them, and c no longer fits.
  plant_links(49'997);
  const std::vector<BookmarkImportNode> nodes{BookmarkImportNode::link("a", "https://b.example/a"),
                                              BookmarkImportNode::link("b", "https://b.example/b"),
                                              BookmarkImportNode::link("c", "https://b.example/c")};
  // The folder takes one of the three free rows.
  EXPECT_EQ(exec(command::Import{"Late", nodes}), BookmarkReply(reply::Imported{true, 2}));
  EXPECT_EQ(count(), 50'000);
  // Full now, but the folder exists: the walk meets the limit at once.
  EXPECT_EQ(exec(command::Import{"Late", nodes}), BookmarkReply(reply::Imported{true, 0}));
}

// ---- The actor's handler ------------------------------------------------------------------------------------

// The hub's answers for one profile: a fixed admission, and the test's connection or a failure.
class FakeHub final : public ProfileStorageAccess {
 public:
  bool admits = true;
  Connection* connection = nullptr;
  std::optional<StoreError> failure;
  // Counts requests for the storage, so a test can tell a command turned away at admission from
  // one that got further.
  int opened = 0;

  bool profile_admits_writes(ProfileId) override { return admits; }
  // Counts before it looks at the failure, so failed requests are included. The connection is
  // lent, not handed over: it stays with the fixture.
  StoreResult<Connection*> check_profile_storage_writable(ProfileId) override {
    ++opened;
    if (failure) return std::unexpected(*failure);
    return connection;
  }
};

TEST_F(Bookmarks, TheHandlerAnswersUnavailableForEveryStoreFailure) {
  // The fake hub ignores the id; it matters here because it appears in the log lines.
  const ProfileId profile = ProfileId::generate();
  const std::int64_t box = folder("box");
  const auto add = command::AddLink{false, "x", "https://a.example/", box};
  FakeHub hub;
  hub.connection = &db();

  // Not admitted (unregistered, degraded, or in session recovery): no database, no log line.
  hub.admits = false;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run_bookmark_command(hub, profile, add, clock_), BookmarkReply(reply::Error{BookmarkError::Unavailable}));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // Admission is asked first, and the storage is not requested once it says no.
  EXPECT_EQ(hub.opened, 0);

  // The gate's own failure is logged.
  hub.admits = true;
  hub.failure = store_error_text("profile ancillary storage is degraded and read-disabled");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run_bookmark_command(hub, profile, add, clock_), BookmarkReply(reply::Error{BookmarkError::Unavailable}));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "store: bookmarks failed for profile " + profile.to_string() + ": " + hub.failure->display_text() + "\n");

  // A statement that fails mid-command rolls the command back and is logged with SQLite's own text.
  hub.failure.reset();
  // Inserts still work under this trigger, but a statement that updates a position aborts. The
  // move below has to do that, so it breaks in the middle of the command.
  run(db(),
      "CREATE TEMP TRIGGER refuse_positions BEFORE UPDATE OF position ON bookmarks "
      "BEGIN SELECT RAISE(ABORT, 'injected failure'); END;");
  const std::int64_t a = link("a", box);
  link("b", box);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run_bookmark_command(hub, profile, command::Move{0, a, std::nullopt}, clock_),
            BookmarkReply(reply::Error{BookmarkError::Unavailable}));
  const std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(logged.starts_with("store: bookmarks failed for profile " + profile.to_string() + ": ")) << logged;
  EXPECT_NE(logged.find("injected failure"), std::string::npos) << logged;
  // The entry is back in its folder's list of children, and no transaction is left open.
  EXPECT_EQ(scalar(db(), "SELECT parent_id FROM bookmarks WHERE id = " + std::to_string(a)), box);
  EXPECT_TRUE(db().is_autocommit());

  // Answers pass through unchanged.
  EXPECT_EQ(run_bookmark_command(hub, profile, command::Remove{999}, clock_),
            BookmarkReply(reply::Error{BookmarkError::Missing}));
  // The trigger is still installed, so a successful removal also shows that the positions of the
  // remaining siblings are not rewritten.
  EXPECT_EQ(run_bookmark_command(hub, profile, command::Remove{a}, clock_), BookmarkReply(reply::Done{}));
}

TEST_F(Bookmarks, EntriesAreStampedWithTheWallClockInWholeSeconds) {
  // 999 milliseconds past the second: the stamp is cut down to 1,700,000,000 and not rounded up.
  clock_.set_wall_now(std::chrono::system_clock::time_point{} + std::chrono::milliseconds(1'700'000'000'999));
  const std::int64_t id = link("now");
  EXPECT_EQ(entries(command::Entries{{id}})[0].added_at, 1'700'000'000);
  EXPECT_EQ(exec(command::Import{"i", {BookmarkImportNode::link("x", "https://b.example/")}}),
            BookmarkReply(reply::Imported{false, 1}));
  // The link, the import folder and the imported link all carry that one time.
  EXPECT_EQ(scalar(db(), "SELECT count(DISTINCT added_at) FROM bookmarks"), 1);
}

}  // namespace bookmarks_test
}  // namespace nomvel::store
