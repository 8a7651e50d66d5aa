// Saved chats on a real, migrated profile database file, behind the hub's profile answers.
#include "nomvel/store/hub/chats.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "profile_hub.hpp"

namespace nomvel::store {
namespace chats_test {

using core::ids::ProfileId;

// Used where a profile has a connection but is not registered, so whether a write goes through
// depends on the session commit alone. It must stay a canonical id, because the parse result is
// dereferenced without a check.
const ProfileId kLateProfile = *ProfileId::parse_canonical("01ARZ3NDEKTSV4RRFFQ69G5FAW");

// Space and title are fixed short words, so a test that varies only the id and the time can be
// refused for those two alone, never for a text limit.
ChatSave chat(std::string id, std::int64_t updated_ms, std::string body = "{}") {
  return ChatSave{std::move(id), "space", "title", updated_ms, std::move(body)};
}

class Chats : public test_support::ProfileDatabaseTest {
 protected:
  // Counts the table directly, past the listing's limit and its skipping of unreadable rows, so it
  // shows what is really stored.
  std::int64_t chat_rows() { return scalar(db(), "SELECT count(*) FROM chats"); }
  // Joins the listed ids with single spaces in listing order, so one string comparison checks
  // membership, order and count together. An empty listing gives an empty string.
  std::string ids(std::uint32_t limit) {
    std::string out;
    for (const ChatSummary& c : list_chats(hub, kProfile, limit)) out += (out.empty() ? "" : " ") + c.id;
    return out;
  }
  // `count` chats "c<i>" updated at i milliseconds.
  void plant(int count) {
    // The rows go in by plain SQL, so neither the text checks nor the pruning of save_chat runs;
    // that is how a test gets more than 200 rows. The recursion emits 1 before it tests the bound,
    // so plant(3) makes c1, c2 and c3, and a count of 0 would still make c1.
    run(db(), fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
                          "INSERT INTO chats (id, space, title, updated_ms, body) "
                          "SELECT 'c' || i, '', '', i, '' FROM n",
                          count));
  }
};

TEST_F(Chats, ListingIsNewestFirstThenByDescendingIdAndAtMost200) {
  plant(250);
  // The request for 500 is cut to 200 although 250 rows exist at this point, since nothing has
  // pruned them yet.
  EXPECT_EQ(list_chats(hub, kProfile, 500).size(), 200u);
  EXPECT_EQ(ids(3), "c250 c249 c248");
  // Both saves tie with c250 at 250 milliseconds, so only the id can order the three.
  ASSERT_TRUE(save_chat(hub, kProfile, chat("b", 250)));
  ASSERT_TRUE(save_chat(hub, kProfile, chat("a", 250)));
  // The save pruned the table back to its 200 newest.
  EXPECT_EQ(chat_rows(), 200);
  // Ids compare as text, descending: "c250" is above "b", and "b" above "a". The two saves took
  // the places of the oldest rows, so c249 follows directly after the tie.
  EXPECT_EQ(ids(4), "c250 b a c249");
  const auto first = list_chats(hub, kProfile, 1);
  EXPECT_EQ(first, (std::vector<ChatSummary>{{"c250", "", "", 250}}));

  // A limit of 0 is answered before a connection is asked for. The counter is compared with its
  // value just before the call, because the earlier calls have opened connections already.
  const int opened = hub.opened;
  EXPECT_TRUE(list_chats(hub, kProfile, 0).empty());
  EXPECT_EQ(hub.opened, opened);
}

TEST_F(Chats, IdentifiersOutsideTheRuleAreRefusedWithoutTouchingTheDatabase) {
  // One id for each way to break the rule: 41 characters where 40 are the most, an underscore, a
  // space, no characters at all, and a letter outside ASCII.
  const std::string refused[] = {std::string(41, 'a'), "a_b", "a b", "", "é"};
  for (const std::string& id : refused) {
    EXPECT_FALSE(save_chat(hub, kProfile, chat(id, 1))) << id;
    EXPECT_EQ(read_chat(hub, kProfile, id), std::nullopt) << id;
    EXPECT_FALSE(delete_chat(hub, kProfile, id)) << id;
  }
  // Fifteen calls, three for each id, have opened nothing. This must stay ahead of the two
  // accepted saves below, which do open the database.
  EXPECT_EQ(hub.opened, 0);
  // The longest id that passes; the next one shows that both letter cases, the hyphen and digits
  // are allowed.
  EXPECT_TRUE(save_chat(hub, kProfile, chat(std::string(40, 'Z'), 1)));
  EXPECT_TRUE(save_chat(hub, kProfile, chat("Az-09", 1)));
}

TEST_F(Chats, SaveRefusesTextsOverTheirLimitsAndReplacesAnExistingChat) {
  struct Case {
    const char* name;
    ChatSave chat;
    bool saved;
  };
  // Each refused case is one over a single limit with the other texts empty, so only that limit
  // can explain the refusal: 129 against 128, 201 against 200, and 524,289 against 512 * 1024 =
  // 524,288. The texts are ASCII, so the cases do not tell a limit in bytes from one in
  // characters.
  const Case cases[] = {
      {"space 129", {"a", std::string(129, 's'), "", 1, ""}, false},
      {"title 201", {"a", "", std::string(201, 't'), 1, ""}, false},
      {"body over 512 KiB", {"a", "", "", 1, std::string(524'289, 'b')}, false},
      {"every limit reached", {"a", std::string(128, 's'), std::string(200, 't'), 1, std::string(524'288, 'b')}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(save_chat(hub, kProfile, c.chat), c.saved) << c.name;
  // All four cases use the id "a", and the only row is the one from the last case; the refused
  // saves wrote nothing.
  EXPECT_EQ(chat_rows(), 1);

  // Saving under an existing id replaces space, title, time and body together. The listing carries
  // the first three and the body comes from read_chat, so both are needed to see the whole change.
  ASSERT_TRUE(save_chat(hub, kProfile, ChatSave{"a", "other", "renamed", 7, "new body"}));
  EXPECT_EQ(list_chats(hub, kProfile, 10), (std::vector<ChatSummary>{{"a", "other", "renamed", 7}}));
  EXPECT_EQ(read_chat(hub, kProfile, "a"), "new body");
  EXPECT_EQ(read_chat(hub, kProfile, "b"), std::nullopt);
}

// A text the listing could not read back is refused at the save; a row that holds one anyway is left out of the
// listing (and logged with its id) instead of emptying it.
TEST_F(Chats, ATextThatIsNotUtf8IsRefusedAtTheSaveAndLeftOutOfTheListing) {
  struct Case {
    const char* name;
    ChatSave chat;
  };
  // Three different kinds of bad bytes: 0xFF never occurs in UTF-8, 0xE9 at the end opens a
  // sequence that nothing completes, and ED A0 80 encodes a surrogate, which UTF-8 forbids.
  const Case refused[] = {
      {"space", {"a", "sp\xff", "title", 1, "{}"}},
      {"title", {"a", "space", "caf\xe9", 1, "{}"}},
      {"body", {"a", "space", "title", 1, "{\"t\":\"\xed\xa0\x80\"}"}},
  };
  ::testing::internal::CaptureStderr();
  for (const Case& c : refused) EXPECT_FALSE(save_chat(hub, kProfile, c.chat)) << c.name;
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(chat_rows(), 0);
  // A refused save must not leave a transaction open on this connection, or the statements that
  // follow would run inside it.
  EXPECT_TRUE(db().is_autocommit());

  plant(3);
  // The cast keeps the bytes as they are, so the title becomes "caf" followed by a lone 0xE9.
  // Plain SQL is needed here because save_chat refuses such a title.
  run(db(), "UPDATE chats SET title = CAST(X'636166E9' AS TEXT) WHERE id = 'c2'");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(ids(10), "c3 c1");
  const std::string log = ::testing::internal::GetCapturedStderr();
  // Byte 3 is the offset of 0xE9 after the three good letters, and index 2 counts from zero to the
  // title in the order id, space, title.
  EXPECT_NE(log.find("store: skipped a row of chats with key c2: invalid utf-8 sequence from byte 3 at index 2"),
            std::string::npos)
      << log;
}

TEST_F(Chats, AChatOlderThanThe200NewestIsPrunedByItsOwnSave) {
  plant(200);
  // Moves the 200 rows to 1,001 to 1,200 milliseconds, which leaves room below them for a chat
  // that is older than all of them.
  run(db(), "UPDATE chats SET updated_ms = updated_ms + 1000");
  // The row at 5 milliseconds would be number 201 and the oldest, so the pruning takes it away
  // again. The answer is false because the chat is not kept, although no statement failed.
  EXPECT_FALSE(save_chat(hub, kProfile, chat("old", 5)));
  EXPECT_EQ(chat_rows(), 200);
  EXPECT_EQ(read_chat(hub, kProfile, "old"), std::nullopt);
  EXPECT_TRUE(db().is_autocommit());
  // A newer one pushes the oldest out instead.
  EXPECT_TRUE(save_chat(hub, kProfile, chat("new", 5'000)));
  EXPECT_EQ(chat_rows(), 200);
  // c1, at 1,001 milliseconds, was the oldest of the 200 and made room for the new chat.
  EXPECT_EQ(read_chat(hub, kProfile, "c1"), std::nullopt);
}

TEST_F(Chats, ClearingFromAStartTimeInSecondsDeletesFromItsMillisecond) {
  plant(3);
  run(db(), "UPDATE chats SET updated_ms = 9999 + (updated_ms - 1) * 1");  // 9,999, 10,000, 10,001
  // The start in milliseconds does not fit 64 bits, and no chat can be that late, so nothing goes.
  // A product that wrapped around would come out as -80 and delete all three rows.
  EXPECT_EQ(clear_chats(hub, kProfile, std::numeric_limits<std::int64_t>::max() / 100), 0u);
  // 10 seconds become 10,000 milliseconds and the bound is inclusive: 10,000 and 10,001 go, 9,999
  // stays.
  EXPECT_EQ(clear_chats(hub, kProfile, 10), 2u);
  EXPECT_EQ(ids(10), "c1");
  // A start before the epoch by more than 64 bits of milliseconds holds: everything is at or after it.
  EXPECT_EQ(clear_chats(hub, kProfile, std::numeric_limits<std::int64_t>::min() / 100), 1u);
  plant(2);
  // No start time means the whole table.
  EXPECT_EQ(clear_chats(hub, kProfile, std::nullopt), 2u);
  EXPECT_EQ(chat_rows(), 0);
}

TEST_F(Chats, DeleteAnswersWhetherARowWentAndLogsNothingForAnUnknownId) {
  ASSERT_TRUE(save_chat(hub, kProfile, chat("a", 1)));
  ::testing::internal::CaptureStderr();
  // An id without a row is an ordinary answer, not a store failure, so the captured log has to
  // stay empty.
  EXPECT_FALSE(delete_chat(hub, kProfile, "b"));
  EXPECT_TRUE(delete_chat(hub, kProfile, "a"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(chat_rows(), 0);
}

TEST_F(Chats, WritingCommandsLogTheirStoreFailuresAndAnswerInKind) {
  ASSERT_TRUE(save_chat(hub, kProfile, chat("a", 1)));
  // The triggers come after the save of "a", which they would otherwise refuse. That row has to
  // exist, because a delete trigger fires only for rows a statement matches; on an empty table the
  // delete and the clear would not fail.
  run(db(),
      "CREATE TRIGGER refuse_chat_write BEFORE INSERT ON chats BEGIN SELECT RAISE(ABORT, 'chat refused'); END;"
      "CREATE TRIGGER refuse_chat_delete BEFORE DELETE ON chats BEGIN SELECT RAISE(ABORT, 'chat refused'); END;");
  const std::string profile = kProfile.to_string();
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(save_chat(hub, kProfile, chat("b", 2)));
  EXPECT_FALSE(delete_chat(hub, kProfile, "a"));
  EXPECT_EQ(clear_chats(hub, kProfile, std::nullopt), 0u);
  // The whole log is compared, so one line for each failed command, in call order, is all that may
  // be written.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "store: save_chat failed for profile " + profile +
                                                          ": chat refused\n"
                                                          "store: delete_chat failed for profile " +
                                                          profile +
                                                          ": chat refused\n"
                                                          "store: clear_chats failed for profile " +
                                                          profile + ": chat refused\n");
  EXPECT_TRUE(db().is_autocommit());

  // A refused connection is logged the same way; the reads stay silent.
  hub.open_failure = store_error_text("profile ancillary storage is degraded and read-disabled");
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(delete_chat(hub, kProfile, "a"));
  EXPECT_TRUE(list_chats(hub, kProfile, 5).empty());
  EXPECT_EQ(read_chat(hub, kProfile, "a"), std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "store: delete_chat failed for profile " + profile +
                ": Invalid parameter name: profile ancillary storage is degraded and read-disabled\n");
}

TEST_F(Chats, AProfileThatMayNotWriteGetsTheFailureAnswersSilently) {
  ASSERT_TRUE(save_chat(hub, kProfile, chat("a", 1)));
  // Taken after the save, which opened a connection itself, so that only the refused calls below
  // are measured.
  const int opened = hub.opened;
  ::testing::internal::CaptureStderr();
  // Each pass sets one condition and lifts the other: first the profile is degraded without
  // recovery, then recovery is on with no degraded profile. Either one has to be enough by itself.
  for (int state = 0; state < 2; ++state) {
    hub.degraded = state == 0 ? std::set<ProfileId>{kProfile} : std::set<ProfileId>{};
    hub.recovery = state == 1;
    EXPECT_TRUE(list_chats(hub, kProfile, 5).empty());
    EXPECT_EQ(read_chat(hub, kProfile, "a"), std::nullopt);
    EXPECT_FALSE(save_chat(hub, kProfile, chat("b", 2)));
    EXPECT_FALSE(delete_chat(hub, kProfile, "a"));
    EXPECT_EQ(clear_chats(hub, kProfile, std::nullopt), 0u);
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(hub.opened, opened);
  // The refused save did not try to commit a pending session either.
  EXPECT_EQ(hub.commits, 0);
}

TEST_F(Chats, SaveCommitsAPendingSessionForAProfileNotRegisteredYet) {
  // The late profile shares the fixture's database, so chat_rows sees what is saved for it. It is
  // not registered by this.
  hub.connections[kLateProfile] = &db();
  EXPECT_FALSE(delete_chat(hub, kLateProfile, "a"));
  EXPECT_EQ(hub.commits, 0);

  hub.commit_fails = true;
  hub.pending = kLateProfile;
  // The failed commit is counted as an attempt and the save is refused. The session stays pending,
  // which lets the next save try again.
  EXPECT_FALSE(save_chat(hub, kLateProfile, chat("a", 1)));
  EXPECT_EQ(hub.commits, 1);
  hub.commit_fails = false;
  EXPECT_TRUE(save_chat(hub, kLateProfile, chat("a", 1)));
  // The second attempt goes through and registers the profile before the row is written.
  EXPECT_EQ(hub.commits, 2);
  EXPECT_TRUE(hub.registered.contains(kLateProfile));
  // Nothing pending for a profile the session does not hold: still refused.
  const ProfileId stranger = *ProfileId::parse_canonical("01ARZ3NDEKTSV4RRFFQ69G5FAX");
  // The one row counted below is the late profile's own, so the stranger's save added nothing.
  EXPECT_FALSE(save_chat(hub, stranger, chat("b", 1)));
  EXPECT_EQ(chat_rows(), 1);
}

}  // namespace chats_test
}  // namespace nomvel::store
