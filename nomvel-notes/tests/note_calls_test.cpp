/*
 * Runs note calls through execute_note_call against a real folder and index, and checks the
 * answer, the bytes on disk and the reported changes together. The fixture's helpers unwrap an
 * answer to the expected kind and record a test failure otherwise, so a test can pass the summary
 * from one call into the next. Files changed behind the index's back are made known by a scan or
 * by a call that reads the file. The change set is cleared before a call, so it describes the
 * latest call alone.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "nomvel/notes/note_calls.hpp"
#include "notes_fixture.hpp"

namespace nomvel::notes {
namespace {

namespace fs = std::filesystem;
namespace call = core::notes::call;
namespace response = core::notes::response;
using core::notes::NoteError;

// Every file under the notes folder with its bytes: a refusal must leave this unchanged.
std::map<std::string, std::string> folder_state(const std::string& root) {
  std::map<std::string, std::string> state;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string relative = fs::relative(e.path(), root).string();
    if (e.is_directory()) {
      // Folders are recorded with a trailing slash, so a refusal that leaves an empty new folder
      // behind is noticed as well.
      state[relative + "/"] = "";
    } else {
      std::ifstream in(e.path(), std::ios::binary);
      std::stringstream bytes;
      bytes << in.rdbuf();
      state[relative] = bytes.str();
    }
  }
  return state;
}

// The order of calls matters to these helpers: a check on changes_ has to come right after the
// call it is about, since create, write, page and error_of all go through run and replace it.
class NoteCallsTest : public NotesIndexTest {
 protected:
  core::notes::NoteResponse run(const core::notes::NoteCall& c, std::int64_t now = 1'000) {
    changes_ = NoteChangeSet{};
    auto result = execute_note_call({connection_, folder_}, c, now, changes_);
    EXPECT_TRUE(result) << result.error().text;
    // A refusal arrives as a response::Error inside a successful result. A result without a value
    // is a failure of the call itself: it fails the test, and Unavailable stands in so that the
    // caller still has something to inspect.
    return result ? *result : core::notes::NoteResponse(response::Error{NoteError::Unavailable});
  }
  NoteError error_of(const core::notes::NoteCall& c) {
    // The snapshots surround just the call, so a test may prepare files first. They cover the
    // folder and not the index, which a refused call may still update.
    const auto before = folder_state(root());
    const auto answer = run(c);
    EXPECT_EQ(folder_state(root()), before) << "a refusal changed the folder";
    const auto* error = std::get_if<response::Error>(&answer);
    EXPECT_TRUE(error);
    return error ? error->error : NoteError::Unavailable;
  }
  core::notes::NoteSummary create(std::string markdown, std::string request_id = "") {
    // An empty request id asks for a fresh one. Passing the same id twice is how a test replays a
    // creation.
    if (request_id.empty()) request_id = "req-" + std::to_string(next_request_++);
    const auto answer = run(call::Create{request_id, std::move(markdown)});
    const auto* done = std::get_if<response::Applied>(&answer);
    EXPECT_TRUE(done);
    return done ? done->summary : core::notes::NoteSummary{};
  }
  core::notes::NoteSummary applied(const core::notes::NoteCall& c, std::int64_t now = 1'000) {
    const auto answer = run(c, now);
    const auto* done = std::get_if<response::Applied>(&answer);
    EXPECT_TRUE(done);
    return done ? done->summary : core::notes::NoteSummary{};
  }
  core::notes::NoteSummary write(const core::notes::NoteSummary& note, std::string markdown, bool settle = false) {
    // The summary passed in supplies the base revision, so it must be the latest one. An older
    // summary leads to a conflict, which applied reports as a failure before returning an empty
    // summary.
    return applied(call::Write{"w-" + std::to_string(next_request_++), note.id, note.revision, std::move(markdown),
                               settle});
  }
  response::Page page(core::notes::NoteQuery query) {
    const auto answer = run(call::List{std::move(query)});
    const auto* p = std::get_if<response::Page>(&answer);
    EXPECT_TRUE(p);
    return p ? *p : response::Page{};
  }
  std::vector<std::string> titles(const response::Page& p) {
    std::vector<std::string> out;
    for (const auto& item : p.items) out.push_back(item.title);
    return out;
  }

  // Kept as a member so that a test can swap in another file system while the helpers stay the
  // same.
  NotesFolder folder_ = folder();
  NoteChangeSet changes_;
  int next_request_ = 0;
};

TEST_F(NoteCallsTest, CreateNamesAndReceipts) {
  const auto first = create("# Stem\none", "same");
  // The request id decides, not the text: the second call returns the first note although its body
  // differs. No file is made for it, which is why the next "# Stem" becomes "Stem 2.md" and not
  // "Stem 3.md".
  const auto again = create("# Stem\nother text", "same");
  EXPECT_EQ(again.id, first.id);
  EXPECT_EQ(create("# Stem\ntwo").path, "Stem 2.md");
  EXPECT_EQ(create("# Stem\nthree").path, "Stem 3.md");
  EXPECT_EQ(create("no heading\r\nhere").path, "Untitled.md");
  EXPECT_EQ(first.path, "Stem.md");
  EXPECT_EQ(bytes_of("Untitled.md"), "no heading\r\nhere");
  EXPECT_TRUE(changes_.reset);

  applied(call::Trash{first.id});
  // Deleting the note also ends the replay: the same request id and text now make a note with a
  // new id.
  ASSERT_TRUE(std::holds_alternative<response::Done>(run(call::Delete{first.id})));
  const auto replay = create("# Stem\none", "same");
  EXPECT_NE(replay.id, first.id);
}

TEST_F(NoteCallsTest, CreateAtCapacity) {
  const auto kept = create("# Kept");
  // 9,999 more rows, a few of them trashed, straight into the index.
  ASSERT_TRUE(connection_.execute_script("BEGIN;"));
  // The kept note and the numbers 1 to kNotesMax - 1 make exactly kNotesMax rows, so the next
  // creation is the first one over the limit.
  for (int i = 1; i < static_cast<int>(kNotesMax); ++i) {
    // Padding to six digits gives the ids one length, for example 42 ends in "000042". A number of
    // seven digits would make the unsigned subtraction wrap.
    std::string id = "01J00000000000000000" + std::string(6 - std::to_string(i).size(), '0') + std::to_string(i);
    std::string path = "filler" + std::to_string(i) + ".md";
    ASSERT_TRUE(connection_.execute(
        "INSERT INTO notes(id,path,path_key,origin,trashed_at,pinned,title,title_key,stem_key,headed,preview,revision,"
        "size,modified,created,dev,ino,editable,crlf,bom) VALUES(?1,?2,?2,NULL,?3,0,'f','f','f',0,'','r',0,0,0,NULL,"
        "NULL,1,0,0)",
        {id, path, i % 10 == 0 ? store::Param(5) : store::Param()}));
  }
  ASSERT_TRUE(connection_.execute_script("COMMIT;"));
  EXPECT_EQ(error_of(call::Create{"full", "# Full"}), NoteError::Capacity);
  // One deletion brings the count just under the limit, which is enough for the next creation to
  // pass.
  applied(call::Trash{kept.id});
  run(call::Delete{kept.id});
  EXPECT_EQ(create("# Passes").path, "Passes.md");
}

TEST_F(NoteCallsTest, WriteGuards) {
  const auto note = create("# Plan\nfirst");
  // A stale base: conflict with the file's text, nothing written.
  std::ofstream(at("Plan.md"), std::ios::trunc) << "# Plan\nchanged outside";
  // Taken after the outside change, so an equal time later shows that the refused write did not
  // touch the file, even with identical bytes.
  const auto before = fs::last_write_time(at("Plan.md"));
  const auto answer = run(call::Write{"w", note.id, note.revision, "# Plan\nmine", false});
  const auto* conflict = std::get_if<response::Conflict>(&answer);
  ASSERT_TRUE(conflict);
  EXPECT_EQ(conflict->current.markdown, "# Plan\nchanged outside");
  EXPECT_EQ(bytes_of("Plan.md"), "# Plan\nchanged outside");
  EXPECT_EQ(fs::last_write_time(at("Plan.md")), before);
  // The write is refused, yet the note is reported as changed, because its text on disk is no
  // longer what the index knew.
  EXPECT_EQ(changes_.notes, std::vector<std::string>{note.id});

  // Written, then replayed: applied both times, one write.
  const std::string base = conflict->current.summary.revision;
  const call::Write good{"w2", note.id, base, "# Plan\nmine", false};
  const auto written = applied(good);
  const auto written_time = fs::last_write_time(at("Plan.md"));
  // The base is out of date by now, since the first write moved the revision on. The repeat is
  // still answered as applied, with that write's revision.
  const auto replayed = applied(good);
  EXPECT_EQ(replayed.revision, written.revision);
  EXPECT_EQ(fs::last_write_time(at("Plan.md")), written_time);
  EXPECT_TRUE(changes_.empty());

  // Grown past the largest note since it was read: no conflict to merge with, the note is too large now.
  std::ofstream(at("Plan.md"), std::ios::app) << std::string(core::notes::kMarkdownMaxBytes, 'g');
  EXPECT_EQ(error_of(call::Write{"w4", note.id, written.revision, "# Plan\nagain", false}), NoteError::TooLarge);
  // Although the write was refused, the index has taken in the file's new size, and the note is no
  // longer editable.
  EXPECT_FALSE((*note_by_id(connection_, note.id))->editable);

  // A file with a mark and CR LF keeps both.
  put("crlf.md", "\xEF\xBB\xBF# C\r\nx");
  put("big.md", std::string(core::notes::kMarkdownMaxBytes + 1, 'b'));
  put("latin.md", "caf\xE9");
  put(".trash/old.md", "old");
  ASSERT_TRUE(scan_notes_folder({connection_, folder_}, 0));
  // Returns the whole row, not just its id. An unknown path gives an empty row, whose lookup by id
  // would then fail the case using it.
  auto id_at = [&](std::string_view path) {
    for (const NoteRow& row : rows()) {
      if (row.path == path) return row;
    }
    return NoteRow{};
  };
  const NoteRow crlf = id_at("crlf.md");
  // The text is sent with plain line feeds and no mark. What is stored gets both back: "# C\ny\nz"
  // becomes the mark, then "# C\r\ny\r\nz".
  applied(call::Write{"w3", crlf.id, crlf.revision, "# C\ny\nz", false});
  EXPECT_EQ(bytes_of("crlf.md"), "\xEF\xBB\xBF# C\r\ny\r\nz");

  struct GuardCase {
    const char* name;
    NoteRow row;
    std::string markdown;
    NoteError error;
  };
  // The last text is 10 bytes under the limit as sent. Its target uses CR LF, so a line feed takes
  // two bytes when stored and the size nearly doubles, which makes it too large.
  const GuardCase guards[] = {
      {"too large a file", id_at("big.md"), "x", NoteError::ReadOnly},
      {"not UTF-8", id_at("latin.md"), "x", NoteError::ReadOnly},
      {"in the trash", id_at(".trash/old.md"), "x", NoteError::ReadOnly},
      {"too large a text", id_at("crlf.md"), std::string(core::notes::kMarkdownMaxBytes - 10, '\n'), NoteError::TooLarge},
  };
  for (const auto& g : guards) {
    SCOPED_TRACE(g.name);
    // The revision is read from the index just before the call, so a stale base cannot turn the
    // expected refusal into a conflict.
    auto row = note_by_id(connection_, g.row.id);
    EXPECT_EQ(error_of(call::Write{"g", g.row.id, (*row)->revision, g.markdown, false}), g.error);
  }
}

TEST_F(NoteCallsTest, WriteMarksTitlesAndRemembersTheFirstName) {
  auto note = create("# Plan\nbody");
  note = write(note, "# Draft\nbody");
  // Links may name a note by its old or its new title, so a title change marks the keys of both.
  // The file keeps its name because the write is not settled.
  EXPECT_EQ(changes_.links, (std::vector<std::string>{"plan", "draft"}));
  EXPECT_EQ(note.path, "Plan.md");
  note = write(note, "# Budget\nbody");
  // After two title changes the setting still holds "Plan", the name the file has, and not
  // "Draft". The fallback "failed" tells a lookup error apart from a setting that is absent.
  EXPECT_EQ(get_setting(connection_, std::string(kNamedAfterPrefix) + note.id).value_or("failed"),
            std::optional<std::string>("Plan"));
  // The settled rename names the file after its title and forgets the first name.
  note = write(note, "# Budget\nbody", true);
  EXPECT_EQ(note.path, "Budget.md");
  EXPECT_EQ(get_setting(connection_, std::string(kNamedAfterPrefix) + note.id).value_or("failed"),
            std::optional<std::string>());
  // The title was "Budget" before and after this write. The key "plan" is marked because the file
  // stops being called Plan.
  EXPECT_EQ(changes_.links, (std::vector<std::string>{"plan", "budget"}));
}

TEST_F(NoteCallsTest, SettleRename) {
  put("work/Plan 2.md", "# Plan\nx");
  put("Ideas.md", "# Plan\ny");
  put("plan.md", "# plan\nz");
  ASSERT_TRUE(scan_notes_folder({connection_, folder_}, 0));
  auto summary_at = [&](std::string_view path) {
    for (const NoteRow& row : rows()) {
      if (row.path == path) return note_summary_of(row);
    }
    return core::notes::NoteSummary{};
  };
  struct SettleCase {
    const char* path;
    std::string markdown;
    std::string expected;
  };
  // A file follows its title when its name came from the old title, with or without a number, as
  // "Plan 2" did from "Plan". "Ideas.md" was named otherwise and stays. A change of case alone
  // also counts as a rename.
  const SettleCase cases[] = {
      {"work/Plan 2.md", "# Budget\nx", "work/Budget.md"},
      {"Ideas.md", "# Budget\ny", "Ideas.md"},
      {"plan.md", "# Plan\nz", "Plan.md"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(write(summary_at(c.path), c.markdown, true).path, c.expected);
    EXPECT_TRUE(fs::exists(at(c.expected)));
  }
  // The name is taken: the next number.
  put("work/Other.md", "# Plan\nw");
  // "Budget.md" is there from the first case and this takes number 3, so the expected 2 is the
  // lowest free number and not one past the highest.
  put("work/Budget 3.md", "");
  ASSERT_TRUE(scan_notes_folder({connection_, folder_}, 0));
  // Moved on disk without a call, so the index still has the old path. The second scan is needed
  // before summary_at can find the new one.
  fs::rename(at("work/Other.md"), at("work/Plan.md"));
  ASSERT_TRUE(scan_notes_folder({connection_, folder_}, 0));
  EXPECT_EQ(write(summary_at("work/Plan.md"), "# Budget\nw", true).path, "work/Budget 2.md");
}

TEST_F(NoteCallsTest, SettleKeepsTheNameWhenTheMoveFails) {
  auto note = create("# Plan\nx");
  platform::FaultInjectingFileSystem faulty;
  faulty.fail(platform::FsOperation::rename_file_no_replace, at("Budget.md"),
              platform::FsError::make(platform::FsErrorKind::other, "refused"));
  // This points at a local of the test body, so no call may go through folder_ once the body ends.
  folder_ = NotesFolder{root(), &faulty};
  // The text is saved before the rename is tried. A failed rename therefore leaves the write
  // applied under the old name instead of turning the answer into an error.
  note = write(note, "# Budget\nx", true);
  EXPECT_EQ(note.path, "Plan.md");
  EXPECT_EQ(bytes_of("Plan.md"), "# Budget\nx");
  // One attempt shows that the failure is not taken for an occupied name, which would have led on
  // to a numbered one.
  EXPECT_EQ(faulty.calls(platform::FsOperation::rename_file_no_replace, at("Budget.md")), 1);
}

TEST_F(NoteCallsTest, TrashRestoreDelete) {
  put("a/b.md", "# B\nbody");
  put(".trash/b.md", "# Already\nthere");
  ASSERT_TRUE(scan_notes_folder({connection_, folder_}, 0));
  NoteRow row;
  for (const NoteRow& r : rows()) {
    if (r.path == "a/b.md") row = r;
  }
  // The summary gives the place the note came from, while the file lies in the trash without its
  // folder. "b.md" is taken there, so it becomes "b 2.md".
  const auto trashed = applied(call::Trash{row.id}, 42);
  EXPECT_EQ(trashed.path, "a/b.md");
  EXPECT_TRUE(trashed.trashed);
  EXPECT_TRUE(fs::exists(at(".trash/b 2.md")));
  // The live note is created while the argument is built, before error_of takes its first
  // snapshot, so its file does not count as a change.
  EXPECT_EQ(error_of(call::Delete{create("# Live").id}), NoteError::Invalid);

  // Trashed twice: nothing changes.
  auto state = folder_state(root());
  applied(call::Trash{row.id});
  EXPECT_EQ(folder_state(root()), state);
  EXPECT_TRUE(changes_.empty());

  // The folder went and a new note took the name: restored to a numbered name in a recreated folder.
  fs::remove_all(at("a"));
  const auto restored = applied(call::Restore{row.id});
  EXPECT_EQ(restored.path, "a/b.md");
  EXPECT_FALSE(restored.trashed);
  applied(call::Trash{row.id});
  put("a/b.md", "# New\nnote");
  ASSERT_TRUE(scan_notes_folder({connection_, folder_}, 0));
  EXPECT_EQ(applied(call::Restore{row.id}).path, "a/b 2.md");
  state = folder_state(root());
  // Restoring a note that is not in the trash is accepted and moves nothing.
  applied(call::Restore{row.id});
  EXPECT_EQ(folder_state(root()), state);

  // A trashed note whose file was removed by hand.
  applied(call::Trash{row.id});
  auto trashed_row = note_by_id(connection_, row.id);
  // The row holds the file's present path inside the trash, unlike the summary, which would name
  // the original place.
  fs::remove(at((*trashed_row)->path));
  // A file that is already gone does not stop the deletion: the call finishes and the note can no
  // longer be found.
  EXPECT_TRUE(std::holds_alternative<response::Done>(run(call::Delete{row.id})));
  EXPECT_EQ(error_of(call::Get{row.id}), NoteError::NotFound);
}

TEST_F(NoteCallsTest, GetRefreshes) {
  const auto note = create("# Read\nme");
  EXPECT_EQ(std::get<response::Record>(run(call::Get{note.id})).record.markdown, "# Read\nme");
  std::ofstream(at("Read.md"), std::ios::trunc) << "# Reread\nnow";
  // No scan is run after the outside edit. The read itself picks up the new text and title, and it
  // reports no change even though the summary differs.
  const auto record = std::get<response::Record>(run(call::Get{note.id})).record;
  EXPECT_EQ(record.markdown, "# Reread\nnow");
  EXPECT_EQ(record.summary.title, "Reread");
  EXPECT_TRUE(changes_.empty());
  std::ofstream(at("Read.md"), std::ios::trunc) << std::string(core::notes::kMarkdownMaxBytes + 1, 'x');
  EXPECT_EQ(error_of(call::Get{note.id}), NoteError::TooLarge);
}

TEST_F(NoteCallsTest, ListingPagesAndCursors) {
  const auto a = create("# A");
  const auto b = create("# B");
  const auto c = create("# C");
  applied(call::SetPinned{a.id, true});
  std::vector<std::string> seen;
  std::optional<std::string> after;
  for (int i = 0; i < 3; ++i) {
    // The last value is the page size. One item a page forces a cursor between each pair of notes,
    // and the third page must come without a cursor rather than lead to an empty fourth.
    const auto p = page({"", false, after, 1});
    ASSERT_EQ(p.items.size(), 1u);
    seen.push_back(p.items[0].title);
    after = p.next;
    EXPECT_EQ(p.next.has_value(), i < 2);
  }
  EXPECT_EQ(seen.front(), "A");
  // Only the pinned note's place is asserted. Sorting drops the order of the other two, so what
  // remains checked is that no note is lost or repeated across pages.
  std::ranges::sort(seen);
  EXPECT_EQ(seen, (std::vector<std::string>{"A", "B", "C"}));

  std::string lower = c.id;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // A plain listing takes a cursor of pin flag, time and id, while a search takes "s:" and an
  // offset. A cursor of the other kind is refused, and so are a flag of 2, a lower-case id, an
  // offset over 100000, a sign, a missing number and trailing characters.
  const std::pair<std::string, std::string> bad[] = {
      {"", "2:5:" + c.id},     {"", "1:5:" + lower},   {"", "1:5"},        {"", "s:0"},       {"", "x:5:" + c.id},
      {"word", "0:5:" + c.id}, {"word", "s:100001"}, {"word", "s:-1"}, {"word", "s:"}, {"word", "s:1x"},
  };
  for (const auto& [search, cursor] : bad) {
    EXPECT_EQ(error_of(call::List{{search, false, cursor, 5}}), NoteError::Invalid) << search << " " << cursor;
  }
  EXPECT_TRUE(page({"word", false, "s:100000", 5}).items.empty());
  // The cursor stands among the pinned notes at time 5. The pinned A has a far later time and
  // sorts before it, so just the unpinned B and C follow.
  EXPECT_TRUE(page({"", false, "1:5:" + c.id, 5}).items.size() == 2u);
  (void)b;
}

TEST_F(NoteCallsTest, Search) {
  const auto resume = create("# R\u00E9sum\u00E9\nCurriculum vitae");
  create("# Other\nnothing here");
  create("# Ops\nwe use AND and OR and NOT and NEAR");
  create("# Quote\nsay a\"b please");
  struct SearchCase {
    const char* search;
    std::vector<std::string> titles;
  };
  // Accents and case are folded and a word matches as a prefix. Words such as NEAR and AND are
  // searched for as text and not read as operators. In the last two rows the ninth word is
  // dropped, and the first eight must all match: "cv" alone rules out the résumé.
  const SearchCase cases[] = {
      {"resume", {"R\u00E9sum\u00E9"}},
      {"CURRIC", {"R\u00E9sum\u00E9"}},
      {"NEAR", {"Ops"}},
      {"AND OR", {"Ops"}},
      {"a\"b", {"Quote"}},
      {"one two three four five six seven eight nothing", {}},
      {"vitae curriculum resume cv r r r r zzz", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(titles(page({c.search, false, std::nullopt, 10})), c.titles) << c.search;
  // A title outweighs the body; between equals the newer comes first.
  create("# Plain\nCurriculum vitae");
  // Older by a day on disk, and known to be by the index after a read.
  const struct timespec day_old[2] = {{0, UTIME_OMIT}, {resume.modified_at / 1000 - 86'400, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, at(resume.path).c_str(), day_old, 0), 0);
  run(call::Get{resume.id});
  create("# Curriculum\nin the title");
  EXPECT_EQ(titles(page({"curriculum", false, std::nullopt, 10})),
            (std::vector<std::string>{"Curriculum", "Plain", "R\u00E9sum\u00E9"}));
  // A word is quoted with its inner quotes doubled, which keeps it from being read as query
  // syntax, and the star after it asks for a prefix match.
  EXPECT_EQ(note_match_text("a\"b  c"), "\"a\"\"b\"* \"c\"*");
  EXPECT_EQ(note_match_text("1 2 3 4 5 6 7 8 9"), "\"1\"* \"2\"* \"3\"* \"4\"* \"5\"* \"6\"* \"7\"* \"8\"*");
  // The first eight words decide: a ninth that matches nothing is ignored.
  EXPECT_EQ(titles(page({"curriculum vitae r r r r r r zzzz", false, std::nullopt, 10})),
            std::vector<std::string>{"R\u00E9sum\u00E9"});
}

TEST_F(NoteCallsTest, ResolveAndBacklinks) {
  put("Trip.md", "# Journey\nolder");
  ASSERT_TRUE(scan_notes_folder({connection_, folder_}, 0));
  const auto by_title = create("# Trip\nnewer");
  const auto linker = create("# Linker\n[[Trip]] and [[Journey]]");
  const auto self = create("# Self\n[[Self]]");
  NoteRow stem_row;
  for (const NoteRow& r : rows()) {
    if (r.path == "Trip.md") stem_row = r;
  }
  // The new note is titled "Trip", but the file name wins over a title, so the target goes to the
  // older "Trip.md". The answer has one item per target in the order asked, with no note for an
  // unknown one and the target spelled as it was given.
  const auto resolved = std::get<response::Targets>(run(call::Resolve{{"Trip", "Nowhere", "trip.md"}}));
  ASSERT_EQ(resolved.items.size(), 3u);
  EXPECT_EQ(resolved.items[0].note->id, stem_row.id);
  EXPECT_FALSE(resolved.items[1].note);
  EXPECT_EQ(resolved.items[2].target, "trip.md");

  const auto backlinks = std::get<response::Page>(run(call::Backlinks{stem_row.id}));
  // The linker reaches this note twice, by file name and by title, and is listed once.
  ASSERT_EQ(backlinks.items.size(), 1u);
  EXPECT_EQ(backlinks.items[0].id, linker.id);
  // Nothing links to the titled note while the file name takes the key, and a note's link to
  // itself is not a backlink.
  EXPECT_TRUE(std::get<response::Page>(run(call::Backlinks{by_title.id})).items.empty());
  EXPECT_TRUE(std::get<response::Page>(run(call::Backlinks{self.id})).items.empty());

  // At most 100, never with a further page.
  for (int i = 0; i < 101; ++i) create("# Fan " + std::to_string(i) + "\n[[Trip]]");
  const auto many = std::get<response::Page>(run(call::Backlinks{stem_row.id}));
  EXPECT_EQ(many.items.size(), 100u);
  EXPECT_FALSE(many.next);

  // With the file in the trash, the key falls to the note titled "Trip". The backlinks move with
  // it, though none of the linking notes was rewritten.
  applied(call::Trash{stem_row.id});
  const auto after = std::get<response::Targets>(run(call::Resolve{{"Trip"}}));
  EXPECT_EQ(after.items[0].note->id, by_title.id);
  EXPECT_EQ(std::get<response::Page>(run(call::Backlinks{by_title.id})).items.size(), 100u);
}

}  // namespace
}  // namespace nomvel::notes
