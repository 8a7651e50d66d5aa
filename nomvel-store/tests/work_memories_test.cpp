// Work memories and context consent on a real profile database: the same fact found under its normalised key,
// the 500-fact capacity, prefix search through the FTS5 index, memories of a deleted Work, rows of unknown kinds,
// and consent read, set and refused.

#include <gtest/gtest.h>

#include <string>

#include "nomvel/store/work_memories.hpp"
#include "work_store_fixture.hpp"

namespace nomvel::store {
namespace work_memories_test {

using namespace test_support::work_fixture;
using test_support::WorkStoreTest;
using core::work::personal::WorkContextConsentSource;
using core::work::personal::WorkMemoryKindV1;
using core::work::personal::WorkMemoryV1;
namespace cmd = work_memory_command;
namespace out = work_memory_outcome;

// Tests store this Work with put_work before they rely on it. The same id ending in WRK9 is not
// put in by any test here, so it serves as the id of an unknown Work.
constexpr const char* kWork = "01J9ZQ0000000000000000WRK1";

class WorkMemories : public WorkStoreTest {
 protected:
  // Each command goes through the one entry point and comes back as a variant, so a refusal is a
  // value to compare and not an exception to catch.
  WorkMemoryOutcome run_command(const WorkMemoryCommand& command) { return edit_work_memories(db(), command); }
  // Returns the whole outcome, so a caller can either compare it with refused(...) or unwrap it
  // with memory_of. The id is a proposal: when the fact is already stored, the memory returned
  // carries the id of the stored one.
  WorkMemoryOutcome add(std::string id, std::string text, std::int64_t created_ms,
                        WorkMemoryKindV1 kind = WorkMemoryKindV1::Fact,
                        std::optional<std::string_view> work = std::nullopt) {
    cmd::Add a;
    a.id = std::move(id);
    a.text = std::move(text);
    a.created_ms = created_ms;
    a.kind = kind;
    // Work and execution are set as a pair. With an execution always present beside the Work, the
    // test of an unknown Work can show that both are dropped.
    if (work) {
      a.work = work_id(*work);
      a.execution = core::work::ids::WorkExecutionId::generate();
    }
    return run_command(a);
  }
  // Keeps the order of the answer, since several tests check the order and not just the set of
  // memories.
  std::vector<std::string> texts(std::optional<std::string> search, std::uint16_t limit = 50) {
    const auto outcome = run_command(cmd::Query{std::nullopt, std::move(search), limit});
    std::vector<std::string> found;
    if (const auto* memories = std::get_if<out::Memories>(&outcome)) {
      for (const WorkMemoryV1& m : memories->memories) found.push_back(m.text);
    } else {
      // A refusal becomes one odd entry. Were it an empty list, a search expected to find nothing
      // would pass even if the query had failed.
      found.push_back("not a list");
    }
    return found;
  }
  // Empty both for an outcome of another kind and for a Memory outcome that holds none, so callers
  // assert has_value() before they look inside.
  static std::optional<WorkMemoryV1> memory_of(const WorkMemoryOutcome& outcome) {
    const auto* memory = std::get_if<out::Memory>(&outcome);
    return memory ? memory->memory : std::nullopt;
  }
  static WorkMemoryOutcome refused(WorkStoreRefusal refusal) { return out::Refused{refusal}; }
};

TEST(MemoryKey, NormalisesWhiteSpaceCaseAndTrailingFullStops) {
  struct Case {
    const char* text;
    const char* key;
  };
  // The second row shows all steps at once: outer white space goes, inner runs become one space,
  // letters are lower-cased and all three closing full stops are cut. In "A.B. C." just the last
  // stop goes, as the others are not at the end. The fourth row needs Unicode rules: U+00A0 counts
  // as white space, and U+0130 grows into two code points, i and U+0307. A text of nothing but
  // stops has an empty key.
  constexpr Case kCases[] = {
      {"Prefers window seats", "prefers window seats"},
      {"  Prefers\t\n window   SEATS...", "prefers window seats"},
      {"A.B. C.", "a.b. c"},
      {"\u1E9E\u00A0\u0130STANBUL", "\u00DF i\u0307stanbul"},
      {"...", ""},
  };
  for (const Case& c : kCases) EXPECT_EQ(normalize_memory_text(c.text), c.key) << c.text;
}

TEST(MemorySearch, TheFirstEightWordsBecomeLowerCasedPrefixTerms) {
  struct Case {
    const char* search;
    std::optional<std::string> expression;
  };
  // Punctuation separates words, so a quote typed by the user ends a word and never reaches the
  // FTS5 expression, where it would close the quoted term. Of nine words the ninth is dropped. A
  // search without a word gives no expression at all, which the caller must treat as a listing
  // without a match.
  const Case cases[] = {
      {"ab, cd", R"("ab"* OR "cd"*)"},
      {"Zürich\"Rome\"", R"("zürich"* OR "rome"*)"},
      {"1 2 3 4 5 6 7 8 9", R"("1"* OR "2"* OR "3"* OR "4"* OR "5"* OR "6"* OR "7"* OR "8"*)"},
      {"?! -- ...", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(memory_match_expression(c.search), c.expression) << c.search;
}

TEST_F(WorkMemories, TheSameFactIsMarkedUsedInsteadOfAddedAgain) {
  // The text is stored trimmed but otherwise as typed; the normalised key serves comparison and
  // does not replace it. A new memory has no time of use.
  const auto first = memory_of(add("01J9ZQ0000000000000000MEM1", "  Prefers window seats ", 100,
                                   WorkMemoryKindV1::Preference));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->text, "Prefers window seats");
  EXPECT_FALSE(first->used_ms.has_value());

  // These differ from the stored text in case, in white space and in closing full stops; all three
  // have the key "prefers window seats".
  const char* const kSame[] = {"prefers WINDOW seats", "Prefers   window\tseats", "Prefers window seats..."};
  // Grows by one in each round (200, 201, 202), so a time of use left over from the round before
  // would be noticed.
  std::int64_t at = 200;
  for (const char* text : kSame) {
    // The repeat brings another id and another kind. Id, text and creation time stay those of the
    // first memory, while kind and time of use are taken from the repeat.
    const auto same = memory_of(add("01J9ZQ0000000000000000MEM2", text, at, WorkMemoryKindV1::Person));
    ASSERT_TRUE(same.has_value()) << text;
    EXPECT_EQ(same->id, "01J9ZQ0000000000000000MEM1") << text;
    EXPECT_EQ(same->text, "Prefers window seats") << text;
    EXPECT_EQ(same->kind, WorkMemoryKindV1::Person) << text;
    EXPECT_EQ(same->created_ms, 100u) << text;
    EXPECT_EQ(same->used_ms, static_cast<std::uint64_t>(at)) << text;
    ++at;
  }
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM work_memories"), 1);
}

TEST_F(WorkMemories, The501stDistinctFactIsOverCapacityButARepeatIsNot) {
  // Fills the table to exactly 500 rows in SQL. The printf pads i to four digits, so row 7 gets an
  // id ending in 0007 and the text "fact number 7".
  run(db(), "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500)\n"
            "INSERT INTO work_memories (id, text, kind, created_ms)\n"
            "  SELECT printf('01J9ZQ0000000000000000%04d', i), 'fact number ' || i, 'fact', i FROM n;");
  EXPECT_EQ(add("01J9ZQ0000000000000000MEM1", "a new fact", 1000), refused(WorkStoreRefusal::Capacity));
  // "Fact number 7." has the key of row 7, so this add updates that row and needs no room. The
  // check for a repeat must therefore decide before the capacity check does, or a full table would
  // refuse facts it already holds.
  const auto repeat = memory_of(add("01J9ZQ0000000000000000MEM1", "Fact number 7.", 1000));
  ASSERT_TRUE(repeat.has_value());
  EXPECT_EQ(repeat->id, "01J9ZQ00000000000000000007");
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM work_memories"), 500);
}

TEST_F(WorkMemories, SearchesMatchWordPrefixesOfTheFirstEightWords) {
  add("01J9ZQ0000000000000000MEM1", "Abacus lessons on Monday", 100);
  add("01J9ZQ0000000000000000MEM2", "Collects CD players", 200);
  add("01J9ZQ0000000000000000MEM3", "Lives in Zürich", 300);
  // Using the oldest memory at 400 puts it ahead of the one created at 200 when a search has
  // words. Without this line the first case below would come back in the opposite order.
  run_command(cmd::MarkUsed{{"01J9ZQ0000000000000000MEM1"}, 400});

  struct Case {
    const char* search;
    std::vector<std::string> texts;
  };
  // In the case of nine words "abacus" is the ninth and is cut off, and none of the other eight
  // begins a stored word, so nothing is found. With one word fewer it is the eighth and counts.
  // The last case has no word and so ignores the time of use: the Abacus memory, used at 400 but
  // created at 100, comes last.
  const Case cases[] = {
      // Two words split by punctuation; the most recently used or created first.
      {"ab, cd", {"Abacus lessons on Monday", "Collects CD players"}},
      {"col", {"Collects CD players"}},
      {"zü", {"Lives in Zürich"}},
      {"ZÜRI", {"Lives in Zürich"}},
      {"one two three four five six seven eight abacus", {}},
      {"one two three four five six seven abacus", {"Abacus lessons on Monday"}},
      // No word at all: the newest by creation.
      {"?! --", {"Lives in Zürich", "Collects CD players", "Abacus lessons on Monday"}},
  };
  for (const Case& c : cases) EXPECT_EQ(texts(std::string(c.search)), c.texts) << c.search;
  // No search and a limit of 2 gives the memories created at 300 and 200. The limit cuts after
  // sorting, so the one created at 100 is left out.
  EXPECT_EQ(texts(std::nullopt, 2), (std::vector<std::string>{"Lives in Zürich", "Collects CD players"}));
}

TEST_F(WorkMemories, AMemoryKeepsItsWorkOnlyWhileTheWorkExists) {
  // The objective holds a run of spaces and a line feed, which the memory's source must show as
  // single spaces on one line.
  put_work(kWork, 1, 1, "Plan   a week\nin Rome");
  const auto kept = memory_of(add("01J9ZQ0000000000000000MEM1", "Likes trains", 100, WorkMemoryKindV1::Fact, kWork));
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->work, work_id(kWork));
  EXPECT_TRUE(kept->execution.has_value());
  EXPECT_EQ(kept->source, "Plan a week in Rome");

  // No Work is stored under this id. The memory is still added, but without the Work and without
  // the execution that came with it.
  const auto orphan = memory_of(add("01J9ZQ0000000000000000MEM2", "Likes buses", 100, WorkMemoryKindV1::Fact,
                                    "01J9ZQ0000000000000000WRK9"));
  ASSERT_TRUE(orphan.has_value());
  EXPECT_FALSE(orphan->work.has_value());
  EXPECT_FALSE(orphan->execution.has_value());

  // Deleting the Work keeps the memory without it.
  run(db(), "DELETE FROM works");
  // Read again from the database, because the value in kept was taken before the deletion and
  // would still show the Work.
  const auto after = read_work_memory(db(), "01J9ZQ0000000000000000MEM1");
  // Two layers are checked: the read succeeded, and it found a memory. Both must hold before the
  // double dereference below. The source goes along with the Work, so it cannot be relied on to
  // outlast it.
  ASSERT_TRUE(after.has_value() && after->has_value());
  EXPECT_FALSE((*after)->work.has_value());
  EXPECT_FALSE((*after)->source.has_value());
}

TEST_F(WorkMemories, EditsForgettingAndBadTimes) {
  add("01J9ZQ0000000000000000MEM1", "Likes tea", 100);
  // An edit trims the text in the same way as an add does.
  const auto edited = memory_of(run_command(cmd::Edit{"01J9ZQ0000000000000000MEM1", " Likes green tea ",
                                                      WorkMemoryKindV1::Preference}));
  ASSERT_TRUE(edited.has_value());
  EXPECT_EQ(edited->text, "Likes green tea");
  EXPECT_EQ(edited->kind, WorkMemoryKindV1::Preference);
  // Finding the memory by a word that only the new text has shows that the search index follows an
  // edit.
  EXPECT_EQ(texts(std::string("green")), std::vector<std::string>{"Likes green tea"});

  // Editing an unknown id is an error, as there is nothing to change. Forgetting an unknown id is
  // done at once, since the wanted state already holds, and so may be repeated.
  EXPECT_EQ(run_command(cmd::Edit{"01J9ZQ0000000000000000MEM9", "x", WorkMemoryKindV1::Fact}),
            refused(WorkStoreRefusal::NotFound));
  EXPECT_EQ(run_command(cmd::Forget{"01J9ZQ0000000000000000MEM9"}), WorkMemoryOutcome(out::Done{}));
  // Negative times are refused on the way in, for creation and for use alike. Reading is more
  // lenient: a stored negative time is handed out as it is.
  EXPECT_EQ(add("01J9ZQ0000000000000000MEM2", "Likes coffee", -1), refused(WorkStoreRefusal::Invalid));
  EXPECT_EQ(run_command(cmd::MarkUsed{{"01J9ZQ0000000000000000MEM1"}, -1}), refused(WorkStoreRefusal::Invalid));
  // The table's own guards surface as storage failures.
  EXPECT_EQ(add("01J9ZQ0000000000000000MEM2", "   ", 1), refused(WorkStoreRefusal::StorageFailure));

  // The unknown id stands first on purpose: it must be passed over without ending the command, so
  // that the second memory still gets its time of use.
  EXPECT_EQ(run_command(cmd::MarkUsed{{"01J9ZQ0000000000000000MEM9", "01J9ZQ0000000000000000MEM1"}, 500}),
            WorkMemoryOutcome(out::Done{}));
  EXPECT_EQ(scalar(db(), "SELECT used_ms FROM work_memories"), 500);
  EXPECT_EQ(run_command(cmd::Forget{"01J9ZQ0000000000000000MEM1"}), WorkMemoryOutcome(out::Done{}));
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM work_memories"), 0);
}

// A memory text the readers would refuse is not stored; one stored anyway (by an older build) is passed over by the
// check for a repeated fact, so it never blocks a new memory.
TEST_F(WorkMemories, ATextThatIsNotUtf8IsRefusedAndAStoredOneNeverBlocksNewMemories) {
  // The byte E9 opens a three-byte sequence in UTF-8, but the text ends there, so it is not valid.
  EXPECT_EQ(add("01J9ZQ0000000000000000MEM1", "caf\xe9", 100), refused(WorkStoreRefusal::StorageFailure));
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM work_memories"), 0);
  // Autocommit is on again only when no transaction is open, so the refused add has left none
  // behind that later commands would run inside.
  EXPECT_TRUE(db().is_autocommit());

  // The same four bytes as above, put in past the store: SQLite does not check that a BLOB cast to
  // TEXT is valid UTF-8.
  run(db(), "INSERT INTO work_memories (id, text, kind, created_ms) "
            "VALUES ('01J9ZQ0000000000000000MEM2', CAST(X'636166E9' AS TEXT), 'fact', 200)");
  ::testing::internal::CaptureStderr();
  const auto added = memory_of(add("01J9ZQ0000000000000000MEM3", "Likes tea", 300));
  ASSERT_TRUE(added.has_value());
  EXPECT_EQ(added->id, "01J9ZQ0000000000000000MEM3");
  // A repeat of the new fact is still recognised past the unreadable row.
  EXPECT_EQ(memory_of(add("01J9ZQ0000000000000000MEM4", "likes TEA.", 400))->id, "01J9ZQ0000000000000000MEM3");
  // Taken after both adds, each of which had to get past the unreadable row. The log names the
  // table and the key, so that the row can be found.
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("store: skipped a row of work_memories with key 01J9ZQ0000000000000000MEM2: "),
            std::string::npos)
      << log;
  // The unreadable row and MEM3. Skipping a row does not delete it.
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM work_memories"), 2);
}

TEST_F(WorkMemories, RowsOfAnUnknownKindAreLeftOut) {
  add("01J9ZQ0000000000000000MEM1", "Likes tea", 100);
  // The table's check on kind is off for this one insert and then on again. The text also begins
  // with "Likes", so the search below would find the row if unknown kinds were not filtered there
  // too.
  run(db(), "PRAGMA ignore_check_constraints = ON;"
            "INSERT INTO work_memories (id, text, kind, created_ms) VALUES ('01J9ZQ0000000000000000MEM2', "
            "'Likes tea and secrets', 'secret', 200);"
            "PRAGMA ignore_check_constraints = OFF;");
  EXPECT_EQ(texts(std::nullopt), std::vector<std::string>{"Likes tea"});
  EXPECT_EQ(texts(std::string("likes")), std::vector<std::string>{"Likes tea"});
  // The read itself succeeds and holds no memory: to a caller an unknown kind looks the same as an
  // id that was never stored.
  const auto unknown = read_work_memory(db(), "01J9ZQ0000000000000000MEM2");
  ASSERT_TRUE(unknown.has_value());
  EXPECT_FALSE(unknown->has_value());
}

// A statement that fails while the rows are stepped (here a stand-in view whose sort key raises an error for one
// row) fails the listing: a part of the list is never answered as the list.
TEST_F(WorkMemories, AStepThatFailsIsAStorageFailureNotAShorterList) {
  add("01J9ZQ0000000000000000MEM1", "Likes tea", 100);
  add("01J9ZQ0000000000000000MEM2", "Walks to work", 200);
  // SQLite looks in the temp schema first, so the unqualified table name in the store's query now
  // means this view. The view must name main itself, or it would refer to its own name. For the
  // row created at 200 json('{') raises an error, while the other row evaluates normally.
  run(db(), "CREATE TEMP VIEW work_memories AS SELECT id, text, kind, work, execution, "
            "CASE WHEN created_ms = 200 THEN json('{') ELSE created_ms END AS created_ms, used_ms "
            "FROM main.work_memories");
  EXPECT_EQ(run_command(cmd::Query{std::nullopt, std::nullopt, 50}), refused(WorkStoreRefusal::StorageFailure));
  // With the view gone the name means the real table again, and both memories are listed: the
  // failure came from the statement and not from the data.
  run(db(), "DROP VIEW temp.work_memories");
  EXPECT_EQ(texts(std::nullopt), (std::vector<std::string>{"Walks to work", "Likes tea"}));
}

// Rows the store never writes, through a loose stand-in that shadows the strict table (a temporary table is found
// first), so that a BLOB can sit where text belongs.
TEST_F(WorkMemories, RowsAreReadLenientlyForWhatAPersonReadsAndStrictlyForWhatCodeUses) {
  // This objective collapses to "Plan Rome". The next one is white space alone, so a memory of
  // that Work has its Work but no source.
  put_work(kWork, 1, 1, "  Plan \t\nRome  ");
  put_work("01J9ZQ0000000000000000WRK2", 1, 1, " \t\n ");
  run(db(), "CREATE TEMP TABLE work_memories (id, text, kind, work, execution, created_ms, used_ms)");
  struct Case {
    const char* values;  // of the row inserted, newest first by created_ms
    bool listed;
    const char* id;
    std::optional<std::string> source;
    std::int64_t created_ms;
    bool has_work = false;
  };
  // The kind must match exactly and be text: "Fact", "facts" and a BLOB are left out. An id held
  // as a BLOB still lists its memory, with an empty id. The times fall from 90 to -6, so the order
  // of insertion is also the order of the list, and expected can be built in the same loop.
  const Case cases[] = {
      {"('01J9ZQ0000000000000000MEM1', 'a', 'Fact', NULL, NULL, 90, NULL)", false, "", std::nullopt, 0},
      {"('01J9ZQ0000000000000000MEM2', 'b', 'facts', NULL, NULL, 80, NULL)", false, "", std::nullopt, 0},
      {"('01J9ZQ0000000000000000MEM3', 'c', CAST('fact' AS BLOB), NULL, NULL, 70, NULL)", false, "", std::nullopt,
       0},
      {"(CAST('01J9ZQ0000000000000000MEM4' AS BLOB), 'd', 'fact', NULL, NULL, 60, NULL)", true, "", std::nullopt,
       60},
      {"('01J9ZQ0000000000000000MEM5', 'e', 'person', '01j9zq0000000000000000wrk1', NULL, 50, NULL)", true,
       "01J9ZQ0000000000000000MEM5", std::nullopt, 50},
      {"('01J9ZQ0000000000000000MEM6', 'f', 'project', '01J9ZQ0000000000000000WRK1', NULL, -5, 7)", true,
       "01J9ZQ0000000000000000MEM6", "Plan Rome", -5, true},
      {"('01J9ZQ0000000000000000MEM7', 'g', 'preference', '01J9ZQ0000000000000000WRK2', NULL, -6, NULL)", true,
       "01J9ZQ0000000000000000MEM7", std::nullopt, -6, true},
  };
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    run(db(), std::string("INSERT INTO temp.work_memories VALUES ") + c.values);
    if (c.listed) expected.emplace_back(c.id);
  }
  const auto outcome = run_command(cmd::Query{std::nullopt, std::nullopt, 50});
  const auto* listed = std::get_if<out::Memories>(&outcome);
  ASSERT_NE(listed, nullptr);
  std::vector<std::string> ids;
  for (const WorkMemoryV1& m : listed->memories) ids.push_back(m.id);
  EXPECT_EQ(ids, expected);
  std::size_t at = 0;
  // The index moves only for listed cases, which keeps the two lists in step: MEM4 is memory 0,
  // MEM5 is 1, MEM6 is 2 and MEM7 is 3.
  for (const Case& c : cases) {
    if (!c.listed) continue;
    const WorkMemoryV1& m = listed->memories[at++];
    EXPECT_EQ(m.work.has_value(), c.has_work) << c.values;
    EXPECT_EQ(m.source, c.source) << c.values;
    EXPECT_EQ(m.created_ms, c.created_ms) << c.values;
  }
  // A Work id of lower-case digits is no canonical id; the memory stays, without its Work.
  EXPECT_EQ(listed->memories[1].source, std::nullopt);
  // Memory 2 is MEM6. Its times are written as JSON strings, the negative one with its sign.
  const std::string written = json::write(listed->memories[2]);
  EXPECT_NE(written.find(R"("created_ms":"-5","used_ms":"7")"), std::string::npos) << written;

  // One memory: an unknown kind is none, a kind that cannot be read fails the read.
  using Read = WorkStoreResult<std::optional<WorkMemoryV1>>;
  // MEM1 has a readable kind that is unknown, MEM3 a kind that is no text. The listing leaves out
  // both, but a read of one memory tells them apart; an id with no row gives the same answer as an
  // unknown kind.
  EXPECT_EQ(read_work_memory(db(), "01J9ZQ0000000000000000MEM1"), Read(std::nullopt));
  EXPECT_EQ(read_work_memory(db(), "01J9ZQ0000000000000000MEM3"), Read(std::unexpected(WorkStoreRefusal::StorageFailure)));
  EXPECT_EQ(read_work_memory(db(), "01J9ZQ0000000000000000MEM9"), Read(std::nullopt));
}

TEST_F(WorkMemories, ConsentIsReadSetAndRefusedForAnUnknownWork) {
  put_work(kWork);
  // One command does both jobs: without a value for allowed it reads the consent, with one it sets
  // it.
  const auto consent = [&](std::string_view work, std::optional<bool> allowed) {
    return run_command(cmd::ContextConsent{work_id(work), WorkContextConsentSource::Notes, allowed});
  };
  const WorkMemoryOutcome not_set = out::Consent{WorkConsentAnswer::NotSet};
  // Reading an answer that was never given must not write one, hence the count of zero rows
  // afterwards.
  EXPECT_EQ(consent(kWork, std::nullopt), not_set);
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM work_context_consent"), 0);
  EXPECT_EQ(consent("01J9ZQ0000000000000000WRK9", true), refused(WorkStoreRefusal::NotFound));
  EXPECT_EQ(consent(kWork, true), WorkMemoryOutcome(out::Consent{WorkConsentAnswer::Allowed}));
  EXPECT_EQ(consent(kWork, false), WorkMemoryOutcome(out::Consent{WorkConsentAnswer::Denied}));
  // A stored refusal reads back as Denied and not as NotSet, so "said no" stays distinct from "was
  // never asked".
  EXPECT_EQ(consent(kWork, std::nullopt), WorkMemoryOutcome(out::Consent{WorkConsentAnswer::Denied}));
  // The later answer replaced the earlier one: the source is followed by 0 for denied.
  EXPECT_EQ(text(db(), "SELECT source || allowed FROM work_context_consent"), "notes0");
}

}  // namespace work_memories_test
}  // namespace nomvel::store
