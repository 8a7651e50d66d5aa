/*
 * Drives the agent-work store against a fresh in-memory database for each test: first records and
 * successors, settlement numbers, capacity limits, result artifacts, owner claims, value reads and
 * pruning. Most steps go through the store's own functions, and the rows are then checked with
 * plain SQL. States that would take many steps to reach, or that the store would not write itself,
 * are put in directly with SQL, in some tests after dropping the trigger that guards the rows.
 * Such rows have to follow the byte layout of the builders in the fakes header.
 */
#include <gtest/gtest.h>

#include "agent_work_fakes.hpp"
#include "nomvel/store/hub/agent_work.hpp"

namespace agent_work_test {

using namespace nomvel::store;
using namespace nomvel::store::agent_work_fakes;
using nomvel::core::ids::ProfileId;

// A body without other records has 74 bytes in front and 7 for the filler's header, so this
// padding of 262,063 makes it exactly 262,144 bytes.
constexpr std::size_t kPadTo262144 = 262'144 - 74 - 7;

class AgentWork : public ::testing::Test {
 protected:
  Connection db = work_database();
  FakeJournal journal;
  FakeCodec codec;
  // Built from the three members above, and members are initialized in the order of their
  // declaration, so this one has to stay last.
  AgentWorkStore store{db, journal, codec};

  AgentWorkCode first(std::uint32_t key, std::optional<ProfileId> to = std::nullopt) {
    // Status 1 with sequence 1 and no previous record is the form in which a run can start.
    return commit_agent_work_transition(store, {to, record(key, 1, 1), std::nullopt}, nullptr);
  }
  // `previous` is the record the caller believes is stored. The commit succeeds when that is so,
  // or when `next_record` is already in place as a replay.
  AgentWorkCode step(const AgentWorkRecord& previous, const AgentWorkRecord& next_record,
                     const AgentWorkResultArtifact* result = nullptr, std::optional<ProfileId> to = std::nullopt) {
    return commit_agent_work_transition(store, {to, next_record, previous}, result);
  }
  std::int64_t count(std::string_view sql) {
    auto statement = db.prepare(sql);
    EXPECT_TRUE(statement);
    // A query that fails yields -1, which no expected count equals, so the failure can't pass for
    // an empty table.
    return query_one_row(*statement, {}, [](const Row& row) { return row.read_i64(0); }).value_or(-1);
  }
  void run(std::string_view sql) {
    auto done = db.execute_script(sql);
    // A failed ASSERT leaves only this helper. The test is marked as failed but goes on with its
    // next statement.
    ASSERT_TRUE(done) << done.error().display_text();
  }
  // Settled clean runs 1..n inserted directly, run n settled last.
  void settled_runs(int n, int first_key = 1) {
    // The key number doubles as the settlement number: settled_runs(127, 100) makes runs 100 to
    // 226, settled as 100 to 226. The blob repeats the layout of record(): version 1, status 7,
    // review 0, sequence 2, a zero owner, the key and 32 zero bytes, 96 in all. The casts are
    // needed because || yields text in SQLite.
    run("WITH RECURSIVE k(n) AS (SELECT " + std::to_string(first_key) + " UNION ALL SELECT n + 1 FROM k WHERE n < " +
        std::to_string(first_key + n - 1) +
        ") INSERT INTO agent_work_runs(run_key, record, terminal, settled) SELECT key, CAST(X'010700' || zeroblob(5) "
        "|| unhex('0000000000000002') || zeroblob(16) || key || zeroblob(32) AS BLOB), 1, n FROM (SELECT n, "
        "CAST(X'A0' || zeroblob(27) || unhex(printf('%08x', n)) AS BLOB) AS key FROM k)");
  }
};

TEST_F(AgentWork, FirstRecordsAndSuccessors) {
  EXPECT_EQ(first(1), AgentWorkCode::ok);
  EXPECT_EQ(first(1), AgentWorkCode::ok) << "the same first record again is a replay";
  EXPECT_EQ(count("SELECT count(*) FROM agent_work_runs"), 1);

  struct Case {
    const char* what;
    AgentWorkRecord record;
    AgentWorkCode expected;
  };
  // Key 2 has no stored run, so the refusals come from the record itself and not from a clash with
  // a row.
  const Case kFirsts[] = {
      {"status 2", record(2, 2, 1), AgentWorkCode::refused},
      {"sequence 2", record(2, 1, 2), AgentWorkCode::refused},
  };
  for (const Case& c : kFirsts) {
    EXPECT_EQ(commit_agent_work_transition(store, {std::nullopt, c.record, std::nullopt}, nullptr), c.expected)
        << c.what;
  }
  EXPECT_EQ(first(1, profile(9)), AgentWorkCode::conflict) << "another result profile for the same run";

  const auto r1 = record(1, 1, 1);
  const auto r2 = next(r1, 2);
  // r1 is stored while the step names r2 as its predecessor. The step itself is well formed, which
  // leaves the mismatch as the only cause.
  EXPECT_EQ(step(r2, next(r2, 3)), AgentWorkCode::conflict) << "the stored record is not the one named";
  auto stored = read_agent_work_run(store, run_key(1));
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, r1) << "unchanged after the conflict";
  // r2 has sequence 2, so its successor has 3, while a step from r1 has to carry 2.
  auto skipping = next(r2, 3);
  EXPECT_EQ(step(r1, skipping), AgentWorkCode::refused) << "a sequence that skips";
  EXPECT_EQ(step(r1, r2), AgentWorkCode::ok);
  // r1 is no longer the stored record by now. The step still counts as done because the stored
  // record equals its successor, so a caller can repeat a commit whose answer was lost.
  EXPECT_EQ(step(r1, r2), AgentWorkCode::ok) << "replayed successor";
  auto stored_after = read_agent_work_run(store, run_key(1));
  EXPECT_EQ(**stored_after, r2);
  // An unknown run is an empty value and not an error.
  EXPECT_EQ(read_agent_work_run(store, run_key(77)).value(), std::nullopt);
}

TEST_F(AgentWork, SettlementNumbersRiseByOnePerTerminalRunAndTerminalRowsNeverChange) {
  for (std::uint32_t k = 1; k <= 3; ++k) ASSERT_EQ(first(k), AgentWorkCode::ok);
  // The runs settle in the order 2, 3, 1, so the numbers below can't be mistaken for key order or
  // creation order.
  for (std::uint32_t k : {2u, 3u, 1u}) ASSERT_EQ(step(record(k, 1, 1), next(record(k, 1, 1), 7)), AgentWorkCode::ok);
  // The literal is run_key(2) in hex: A0, 30 zero bytes and 02.
  EXPECT_EQ(count("SELECT settled FROM agent_work_runs WHERE run_key = X'A0" + std::string(60, '0') + "02'"), 1);
  EXPECT_EQ(count("SELECT settled FROM agent_work_runs WHERE run_key = X'A0" + std::string(60, '0') + "03'"), 2);
  EXPECT_EQ(count("SELECT settled FROM agent_work_runs WHERE run_key = X'A0" + std::string(60, '0') + "01'"), 3);
  // The update writes back the value already there, which shows that the trigger refuses the write
  // itself and not just a difference.
  auto changed = db.execute("UPDATE agent_work_runs SET record = record WHERE settled = 1");
  ASSERT_FALSE(changed);
  EXPECT_NE(changed.error().display_text().find("work terminal is immutable"), std::string::npos);
  EXPECT_EQ(step(next(record(1, 1, 1), 7), next(next(record(1, 1, 1), 7), 8)), AgentWorkCode::refused)
      << "the journal permits no step out of a terminal status";
}

TEST_F(AgentWork, OpenRunsAreCappedAt1024) {
  // Each run keeps status 1 and so stays open. The 1,025th is turned away and leaves no row
  // behind.
  for (std::uint32_t k = 1; k <= 1'024; ++k) ASSERT_EQ(first(k), AgentWorkCode::ok) << k;
  EXPECT_EQ(first(1'025), AgentWorkCode::at_capacity);
  EXPECT_EQ(count("SELECT count(*) FROM agent_work_runs"), 1'024);
  EXPECT_EQ(count_agent_work_runs(db, kOpenOrFlaggedCondition).value(), 1'024);
}

TEST_F(AgentWork, ResultArtifacts) {
  const ProfileId to = profile(5);
  ASSERT_EQ(first(1, to), AgentWorkCode::ok);
  const auto r1 = record(1, 1, 1);
  const auto done = next(r1, kAgentWorkStatusCompleted);
  const auto full = artifact(1, to, 0x11, {}, kPadTo262144);
  ASSERT_EQ(full.body.size(), 262'144u);

  struct Case {
    const char* what;
    AgentWorkRecord record;
    AgentWorkResultArtifact result;
    AgentWorkCode expected;
  };
  // Each case breaks one rule: status 7 comes with an artifact, or the artifact is for profile 6
  // while the run was stored with profile 5.
  const Case kRefused[] = {
      {"status other than 6", next(r1, 7), artifact(1, to, 0x11), AgentWorkCode::refused},
      {"another profile than the stored one", done, artifact(1, profile(6), 0x11), AgentWorkCode::refused},
  };
  for (const Case& c : kRefused) EXPECT_EQ(step(r1, c.record, &c.result), c.expected) << c.what;
  EXPECT_EQ(step(r1, done), AgentWorkCode::refused) << "a completed result needs its artifact";
  // The refused steps left nothing behind, so the run is still at r1 for the commit that follows.
  EXPECT_EQ(count("SELECT count(*) FROM agent_work_artifacts"), 0);

  EXPECT_EQ(step(r1, done, &full), AgentWorkCode::ok);
  EXPECT_EQ(step(r1, done, &full), AgentWorkCode::ok) << "replay";
  const auto other = artifact(1, to, 0x12);
  // Record and status equal the stored ones and only the artifact differs, so a replay is judged
  // by its artifact as well.
  EXPECT_EQ(step(r1, done, &other), AgentWorkCode::conflict);

  auto read = read_agent_work_result(store, owner(1), run_key(1), done, to);
  EXPECT_EQ(read.error(), AgentWorkCode::stale) << "no owner row yet";
  // The owner row is written directly here, because a claim by the store would also go over the
  // stored runs.
  ASSERT_TRUE(db.execute("INSERT INTO agent_work_owner(id, incarnation) VALUES (1, ?1)",
                         {Param(std::span<const std::uint8_t>(owner(1)))}));
  read = read_agent_work_result(store, owner(1), run_key(1), done, to);
  ASSERT_TRUE(read && *read) << static_cast<int>(read.error());
  EXPECT_EQ(**read, full.decoded);
  // From here one argument at a time is wrong: the profile, then the record, then the owner. A
  // record that isn't the stored one is a conflict, the other two are stale.
  EXPECT_EQ(read_agent_work_result(store, owner(1), run_key(1), done, profile(6)).error(), AgentWorkCode::stale);
  EXPECT_EQ(read_agent_work_result(store, owner(1), run_key(1), r1, to).error(), AgentWorkCode::conflict);
  EXPECT_EQ(read_agent_work_result(store, owner(2), run_key(1), done, to).error(), AgentWorkCode::stale);

  // A stored body that no longer matches its digest is never handed out.
  ASSERT_TRUE(db.execute("DROP TRIGGER agent_work_artifact_immutable"));
  // SQL counts bytes from 1, so this replaces the first byte and keeps the length. The digest
  // column stays as it was, and the codec would reject the 0xEE as well.
  ASSERT_TRUE(db.execute("UPDATE agent_work_artifacts SET body = CAST(X'EE' || substr(body, 2) AS BLOB)"));
  EXPECT_EQ(read_agent_work_artifacts(store, run_key(1), to).error(), AgentWorkCode::storage_failed);
}

TEST_F(AgentWork, ResultBodiesAreCappedAt32MiB) {
  const ProfileId to = profile(5);
  // 127 settled results of 262,144 bytes each, put in directly, leave room for exactly one more.
  settled_runs(127, 100);
  run("INSERT INTO agent_work_artifacts(run_key, profile_id, artifact_id, digest, body) SELECT run_key, '" +
      to.to_string() + "', substr(run_key, 17, 16), zeroblob(32), zeroblob(262144) FROM agent_work_runs");
  for (std::uint32_t k : {1u, 2u}) ASSERT_EQ(first(k, to), AgentWorkCode::ok);
  // 127 * 262,144 is 33,292,288, and this body brings the sum to 33,554,432, exactly 32 MiB. The
  // limit itself is still allowed.
  const auto one = artifact(1, to, 0x21, {}, kPadTo262144);
  EXPECT_EQ(step(record(1, 1, 1), next(record(1, 1, 1), 6), &one), AgentWorkCode::ok);
  // An artifact without records has 74 bytes, which is enough to go over the limit.
  const auto two = artifact(2, to, 0x22);
  EXPECT_EQ(step(record(2, 1, 1), next(record(2, 1, 1), 6), &two), AgentWorkCode::at_capacity);
  EXPECT_EQ(count("SELECT sum(length(body)) FROM agent_work_artifacts"), 33'554'432);
}

TEST_F(AgentWork, AClaimFlagsOtherOwnersOpenRunsForReview) {
  for (std::uint32_t k : {1u, 2u, 4u}) ASSERT_EQ(first(k), AgentWorkCode::ok);
  ASSERT_EQ(step(record(2, 1, 1), next(record(2, 1, 1), 7)), AgentWorkCode::ok);
  // Run 3 was written by the claimer itself.
  const auto own = record(3, 2, 1, 9);
  ASSERT_TRUE(db.execute("INSERT INTO agent_work_runs(run_key, record, terminal) VALUES (?1, ?2, 0)",
                         {Param(std::span<const std::uint8_t>(run_key(3))),
                          Param(std::span<const std::uint8_t>(own))}));
  // Run 4 cannot advance any further.
  ASSERT_TRUE(db.execute("UPDATE agent_work_runs SET record = ?1 WHERE run_key = ?2",
                         {Param(std::span<const std::uint8_t>(record(4, 1, UINT64_MAX))),
                          Param(std::span<const std::uint8_t>(run_key(4)))}));
  EXPECT_EQ(claim_agent_work_owner(store, owner(9)).error(), AgentWorkCode::at_capacity);
  EXPECT_EQ(check_agent_work_owner(db, owner(9)), AgentWorkCode::stale) << "nothing was kept of the failed claim";
  // With the sequence back at 1, run 4 can be taken over like run 1.
  ASSERT_TRUE(db.execute("UPDATE agent_work_runs SET record = ?1 WHERE run_key = ?2",
                         {Param(std::span<const std::uint8_t>(record(4, 1, 1))),
                          Param(std::span<const std::uint8_t>(run_key(4)))}));

  auto claim = claim_agent_work_owner(store, owner(9));
  ASSERT_TRUE(claim) << static_cast<int>(claim.error());
  EXPECT_EQ(claim->incarnation, owner(9));
  // The claim returns runs it left alone too. They come in key order, which the indexes below rely
  // on.
  ASSERT_EQ(claim->records.size(), 4u);
  // The sequence rises from 1 to 2, the claimer becomes the owner and the review byte is set. The
  // other bytes have to stay as they were for the comparison to hold.
  auto recovered = record(1, kAgentWorkStatusRecovered, 2, 9, kAgentWorkReviewRecovered);
  EXPECT_EQ(claim->records[0], recovered);
  EXPECT_EQ(claim->records[1], next(record(2, 1, 1), 7)) << "terminal runs stay";
  EXPECT_EQ(claim->records[2], own) << "the claimer's own runs stay";
  EXPECT_EQ(read_agent_work_run(store, run_key(1)).value(), recovered);
  EXPECT_EQ(check_agent_work_owner(db, owner(9)), AgentWorkCode::ok);
  auto again = claim_agent_work_owner(store, owner(10));
  ASSERT_TRUE(again);
  EXPECT_EQ(check_agent_work_owner(db, owner(9)), AgentWorkCode::stale) << "the owner row was replaced";
}

TEST_F(AgentWork, AStoredRowThatFailsItsChecksIsAStorageFailure) {
  ASSERT_EQ(first(1), AgentWorkCode::ok);
  // The trigger goes first, so that it can't stand in the way of staging the contradictory row.
  ASSERT_TRUE(db.execute("DROP TRIGGER agent_work_terminal_immutable"));
  ASSERT_TRUE(db.execute("UPDATE agent_work_runs SET terminal = 1, settled = 9"));  // open status, terminal row
  EXPECT_EQ(read_agent_work_run(store, run_key(1)).error(), AgentWorkCode::storage_failed);
  EXPECT_EQ(claim_agent_work_owner(store, owner(2)).error(), AgentWorkCode::storage_failed);
  // The step would be valid for the record as stored. It fails because the row's columns
  // contradict that record.
  EXPECT_EQ(step(record(1, 1, 1), next(record(1, 1, 1), 2)), AgentWorkCode::storage_failed);
}

TEST_F(AgentWork, RecordValuesAreCutAtACharacterBoundary) {
  const ProfileId to = profile(5);
  ASSERT_EQ(first(1, to), AgentWorkCode::ok);
  std::string multibyte(8'191, 'x');
  // The limit is 8,192 bytes. A cut there would keep C3 without A9, so the value ends at 8,191.
  // The escape \xA9 ends because 't' is no hex digit; a tail starting with a to f would become
  // part of it.
  multibyte += "\xC3\xA9tail";  // the 8,193rd byte is the second of "é"
  const auto result = artifact(1, to, 0x31,
                               {{3, "", "", {}, 1, std::string(10'000, 'a')}, {4, "", "", {}, 1, multibyte},
                                {5, "", "", {}, 1, "short"}});
  ASSERT_EQ(step(record(1, 1, 1), next(record(1, 1, 1), 6), &result), AgentWorkCode::ok);
  auto not_retired = [](ProfileId) -> AgentWorkResult<bool> { return false; };

  struct Case {
    std::uint16_t index;
    std::size_t size;
    bool cut;
  };
  static constexpr Case kCases[] = {{3, 8'192, true}, {4, 8'191, true}, {5, 5, false}};
  for (const Case& c : kCases) {
    auto value = read_agent_work_record_value(store, to, result.artifact_id, c.index, not_retired);
    ASSERT_TRUE(value) << c.index;
    EXPECT_EQ(value->value.size(), c.size) << c.index;
    EXPECT_EQ(value->cut, c.cut) << c.index;
    EXPECT_EQ(value->run_key, run_key(1));
    EXPECT_EQ(value->title, "record " + std::to_string(c.index));
  }
  // An index the artifact doesn't have, another profile and a retired profile are all refused
  // alike, whereas an error from the callback is passed on as it is.
  EXPECT_EQ(read_agent_work_record_value(store, to, result.artifact_id, 9, not_retired).error(),
            AgentWorkCode::refused);
  EXPECT_EQ(read_agent_work_record_value(store, profile(6), result.artifact_id, 3, not_retired).error(),
            AgentWorkCode::refused);
  auto retired = [](ProfileId) -> AgentWorkResult<bool> { return true; };
  EXPECT_EQ(read_agent_work_record_value(store, to, result.artifact_id, 3, retired).error(), AgentWorkCode::refused);
  auto failing = [](ProfileId) -> AgentWorkResult<bool> { return std::unexpected(AgentWorkCode::storage_failed); };
  EXPECT_EQ(read_agent_work_record_value(store, to, result.artifact_id, 3, failing).error(),
            AgentWorkCode::storage_failed);
}

// Pruning's view of the store: registered profiles and the artifact texts their Work executions mention.
class FakeProfiles final : public AgentWorkProfiles {
 public:
  bool recovery = false;
  std::vector<ProfileId> registered;
  std::vector<std::string> mentioned;
  int asked = 0;
  bool session_recovery() const override { return recovery; }
  bool is_registered(ProfileId p) const override { return std::ranges::find(registered, p) != registered.end(); }
  // Compares whole texts and ignores the profile, so a mention counts for whichever profile is
  // asked about.
  std::optional<bool> executions_mention(ProfileId, std::string_view text) override {
    ++asked;
    return std::ranges::find(mentioned, text) != mentioned.end();
  }
};

TEST_F(AgentWork, PruningKeepsTheNewestSettledRunsAndMentionedResults) {
  settled_runs(300);
  const ProfileId to = profile(5);
  // Runs 1 and 2 have results; run 1's is mentioned by a Work execution of its registered profile.
  run("INSERT INTO agent_work_artifacts(run_key, profile_id, artifact_id, digest, body) SELECT run_key, '" +
      to.to_string() + "', substr(run_key, 17, 16), zeroblob(32), X'01' FROM agent_work_runs WHERE settled <= 2");
  for (std::uint32_t k = 1'000; k < 1'003; ++k) ASSERT_EQ(first(k), AgentWorkCode::ok);
  // The review byte is the third of the record: bytes 1 and 2 stay, 3F takes its place, and the
  // rest follows from byte 4. Run 3 is terminal, so the trigger has to go before the update.
  run("DROP TRIGGER agent_work_terminal_immutable; UPDATE agent_work_runs SET record = CAST(substr(record, 1, 2) || "
      "X'3F' || substr(record, 4) AS BLOB) WHERE settled = 3");
  FakeProfiles profiles;
  profiles.registered = {to};
  // The artifact id is bytes 16 to 31 of the run key, which for run 1 read as the number 1. Run
  // 2's id reads as 2 and so isn't mentioned.
  profiles.mentioned = {nomvel::core::format_ulid(nomvel::core::Ulid{0, 1})};

  FakeProfiles recovering;
  recovering.recovery = true;
  prune_agent_work_history(db, recovering, 0, 4'096);
  EXPECT_EQ(count("SELECT count(*) FROM agent_work_runs"), 303) << "nothing in session recovery";

  prune_agent_work_history(db, profiles, 0, 10);
  EXPECT_EQ(count("SELECT count(*) FROM agent_work_runs"), 293) << "at most the deletions asked for";
  prune_agent_work_history(db, profiles, 0, 4'096);
  // Kept: the 256 newest settled clean, run 1 (mentioned), run 3 (flagged) and the three open runs.
  EXPECT_EQ(count("SELECT count(*) FROM agent_work_runs"), 256 + 1 + 1 + 3);
  EXPECT_EQ(count("SELECT count(*) FROM agent_work_runs WHERE settled = 1"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM agent_work_runs WHERE settled = 2"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM agent_work_artifacts"), 1);
  // 300 - 256 + 1 = 45 is the oldest run still within the newest 256.
  EXPECT_EQ(count("SELECT min(settled) FROM agent_work_runs WHERE settled > 3"), 45);

  // The mention is still there, but it protects a result only while its profile is registered.
  profiles.registered.clear();
  prune_agent_work_history(db, profiles, 0, 4'096);
  EXPECT_EQ(count("SELECT count(*) FROM agent_work_runs WHERE settled = 1"), 0) << "an unregistered profile's";
}

TEST_F(AgentWork, PruningOverTheBodyBudgetKeepsSixteen) {
  // Forty runs are well under the 256 that are kept by number, so the deletions here come from the
  // body budget alone.
  settled_runs(40);
  const ProfileId to = profile(5);
  run("INSERT INTO agent_work_artifacts(run_key, profile_id, artifact_id, digest, body) SELECT run_key, '" +
      to.to_string() + "', substr(run_key, 17, 16), zeroblob(32), zeroblob(100) FROM agent_work_runs");
  FakeProfiles profiles;
  profiles.registered = {to};
  // 4,000 bytes stored; a body of 33,552,032 about to come needs 1,600 bytes freed: the 16 oldest results.
  prune_agent_work_history(db, profiles, 33'554'432 - 4'000 + 1'600, 64);
  EXPECT_EQ(count("SELECT count(*) FROM agent_work_runs"), 24);
  EXPECT_EQ(count("SELECT min(settled) FROM agent_work_runs"), 17);
  // A body as large as the whole budget would need all 2,400 remaining bytes freed, but pruning
  // stops after eight more runs.
  prune_agent_work_history(db, profiles, 33'554'432, 64);
  EXPECT_EQ(count("SELECT count(*) FROM agent_work_runs"), 16) << "never below the sixteen newest";
}

TEST_F(AgentWork, PruningEndsWithoutChangeOnAMalformedRow) {
  settled_runs(300);
  // The text has 26 characters like a real id, so its length doesn't give it away. It sits on the
  // oldest run, one that pruning would otherwise delete.
  run("INSERT INTO agent_work_artifacts(run_key, profile_id, artifact_id, digest, body) SELECT run_key, "
      "'not a canonical profile!!!', substr(run_key, 17, 16), zeroblob(32), X'01' FROM agent_work_runs "
      "WHERE settled = 1");
  FakeProfiles profiles;
  prune_agent_work_history(db, profiles, 0, 4'096);
  // Without the bad row the 44 oldest runs would go. None of them does, not even those that are
  // well formed.
  EXPECT_EQ(count("SELECT count(*) FROM agent_work_runs"), 300);
}

}  // namespace agent_work_test
