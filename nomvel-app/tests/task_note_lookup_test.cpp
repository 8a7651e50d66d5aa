// The task and note lookups against a played shell: a thread that takes the listing requests out of the real mailbox
// and answers them as a script says.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "handle_support.hpp"
#include "nomvel/app/lookup/task_note.hpp"
#include "nomvel/app/shell/dispatch_state.hpp"
#include "nomvel/core/note_records.hpp"
#include "nomvel/core/resource_answers.hpp"

namespace nomvel::app::lookup {
namespace task_note_lookup_test {

namespace res = core::resources;
namespace notes = core::notes;
using namespace std::chrono_literals;

const core::ids::ProfileId kProfile(core::Ulid{0x0123, 0x4567});
// Differs from `kProfile` in the second word alone, 0x4568 against 0x4567, so a lookup that
// compared only the first word would take one for the other.
const core::ids::ProfileId kOtherProfile(core::Ulid{0x0123, 0x4568});

struct Heard {
  std::uint8_t kind = 0;
  std::string query;
  core::Ulid profile;
};

// What the played shell answers a request with: the reply's JSON, or nothing to close its slot unanswered.
using Script = std::function<std::optional<std::string>(const Heard&)>;

class PlayedShell : public ::testing::Test {
 protected:
  void SetUp() override {
    // The wall clock starts at 2026-01-01T00:00Z: still 2025-12-31 in New York.
    setenv("TZ", "America/New_York", 1);
    // Setting the variable is not enough by itself: tzset makes the C library take up the new zone
    // before a local date is worked out.
    tzset();
  }
  void TearDown() override {
    // Joined first, so that no shell thread runs while the environment changes. It does nothing
    // when the test has already stopped the shell.
    stop();
    unsetenv("TZ");
    tzset();
  }

  // With `hold_unanswered`, a request the script does not answer keeps its slot open until the shell stops.
  void play(Script script, bool hold_unanswered = false) {
    // Assigning to a std::thread that is still joinable ends the program, so a second play() in
    // one test needs a stop() in between.
    shell_ = std::thread([this, script = std::move(script), hold_unanswered] {
      std::vector<ShellMessage> held;
      for (;;) {
        ShellMessage m = recv_shell_message(*f_.state);
        if (m.kind() == kShellNoMoreMessages) return;
        Heard heard{m.kind(), query_of(m), core::Ulid{m.word(32), m.word(40)}};
        heard_.push_back(heard);
        if (auto reply = script(heard)) {
          answer(m, *reply);
        } else if (hold_unanswered) {
          // Held messages live until the thread returns. One that is not held is destroyed at the
          // end of this round, which closes its slot.
          held.push_back(std::move(m));
        }
      }
    });
  }
  // Each listing is a data call whose query is heard as its JSON.
  static std::string query_of(const ShellMessage& m) {
    if (m.kind() == shell_kind::kResourceCall) {
      const auto* call = m.attached<res::ResourceCall>(kCommandTextAt);
      const auto* tasks = call ? std::get_if<res::call::ListTasks>(call) : nullptr;
      return tasks ? json::write(tasks->query) : "";
    }
    const auto* call = m.attached<notes::NoteCall>(kCommandTextAt);
    const auto* list = call ? std::get_if<notes::call::List>(call) : nullptr;
    return list ? json::write(list->query) : "";
  }
  template <class Reply, class Answer>
  static void answer_with(ShellMessage& m, const std::string& reply) {
    // The JSON is read back into the typed answer. Text that cannot be read, such as "not json",
    // sends nothing; the message still ends with its round and is not held, even with
    // `hold_unanswered`, because the script did answer.
    auto read = json::read<Answer>(reply, json::persisted);
    if (auto* handle = m.attached<Reply>(kCallReplyAt); handle && read) (*handle)(std::move(*read));
  }
  static void answer(ShellMessage& m, const std::string& reply) {
    if (m.kind() == shell_kind::kResourceCall) {
      answer_with<ResourceCallReply, res::ResourceReply>(m, reply);
    } else {
      answer_with<NoteCallReply, notes::NoteReply>(m, reply);
    }
  }
  void stop() {
    if (!shell_.joinable()) return;
    // Closing comes first: the thread leaves its loop only on kShellNoMoreMessages, so a join
    // before it would wait for ever. The join also makes the thread's writes to `heard_` visible
    // to the test.
    close_shell_mailbox(*f_.state);
    shell_.join();
  }
  // Read only after stop().
  const std::vector<Heard>& heard() const { return heard_; }
  platform::Clock::time_point deadline() { return f_.clock.now() + 4s; }

  test_support::ShellFixture f_;

 private:
  std::thread shell_;
  std::vector<Heard> heard_;
};

res::ResourceSummary task(std::string id, std::string title, std::optional<std::string> due = std::nullopt,
                          res::TaskStatus status = res::TaskStatus::Open) {
  res::ResourceSummary t;
  t.id = std::move(id);
  t.title = std::move(title);
  t.due_date = std::move(due);
  t.status = status;
  t.completed = status == res::TaskStatus::Done;
  return t;
}

res::TaskMetadata deadline_of(std::string id, std::string deadline) {
  res::TaskMetadata m;
  m.id = std::move(id);
  m.deadline = std::move(deadline);
  return m;
}

std::string task_reply(core::ids::ProfileId profile, std::vector<res::ResourceSummary> tasks,
                       std::vector<res::TaskMetadata> metadata = {}) {
  res::response::TaskPage page;
  page.items = std::move(tasks);
  page.metadata = std::move(metadata);
  return json::write(res::ResourceReply{profile.to_string(), page});
}

notes::NoteSummary note(std::string id, std::string title, std::int64_t modified_at, bool trashed = false) {
  notes::NoteSummary n;
  n.id = std::move(id);
  n.title = std::move(title);
  n.modified_at = modified_at;
  n.trashed = trashed;
  return n;
}

std::string note_reply(core::ids::ProfileId profile, std::vector<notes::NoteSummary> items) {
  return json::write(notes::NoteReply{profile.to_string(), notes::response::Page{std::move(items), std::nullopt}});
}

TEST_F(PlayedShell, AReferenceWithoutSearchWordsSendsNothing) {
  play([](const Heard&) { return std::nullopt; });
  EXPECT_EQ(look_up_task("my task", kProfile, f_.owner, deadline()), std::nullopt);
  EXPECT_EQ(look_up_note("the note", kProfile, f_.owner, deadline()), std::nullopt);
  // The stop comes before the check: after the join the list is final, so an empty one means that
  // no request was taken from the mailbox.
  stop();
  EXPECT_TRUE(heard().empty());
}

TEST_F(PlayedShell, OneTaskListingPerPrefixForTheProfileOnTheLocalDate) {
  play([](const Heard&) { return task_reply(kProfile, {task("t1", "Dental check, new denture", "2025-12-31")}); });
  // The three words share the prefix "dent", so they cost one listing. The task is due on
  // 2025-12-31, which is "Today" only by the New York date; in UTC it is already 2026-01-01.
  const auto found = look_up_task("dentist dental denture", kProfile, f_.owner, deadline());
  EXPECT_EQ(found, (TaskLookupResult{"t1", "Dental check, new denture", "Today"}));
  stop();
  ASSERT_EQ(heard().size(), 1u);
  EXPECT_EQ(heard()[0].kind, 19);
  EXPECT_EQ(heard()[0].profile, kProfile.value());
  EXPECT_EQ(heard()[0].query,
            R"({"list":null,"view":"all","today":"2025-12-31","search":"dent","after":null,"limit":50})");
}

// t9, t8 and t7 match both words. t0 does too and has the earliest date, but it is done; t5 is
// dated 2026-01-02 and matches one word only. Among the rest t9 wins with 2026-01-05, ahead of
// 2026-01-20 and of no date. That is the Monday after Wednesday 2025-12-31, hence "Next week".
TEST_F(PlayedShell, TheBestOpenTaskByScoreThenDateThenIdentifier) {
  play([](const Heard& h) -> std::optional<std::string> {
    if (h.query.find(R"("search":"invo")") != std::string::npos) {
      // The deadline, four days before the due date, dates the task.
      return task_reply(kProfile,
                        {task("t9", "Pay invoice for the dentist", "2026-01-09"),
                         task("t0", "Dentist invoice, paid", "2025-12-01", res::TaskStatus::Done),
                         task("t8", "Pay invoice for the dentist", "2026-01-20")},
                        {deadline_of("t9", "2026-01-05")});
    }
    return task_reply(kProfile, {task("t5", "Dentist", "2026-01-02"), task("t7", "Pay invoice for the dentist")});
  });
  const auto found = look_up_task("dentist invoice", kProfile, f_.owner, deadline());
  EXPECT_EQ(found, (TaskLookupResult{"t9", "Pay invoice for the dentist", "Next week"}));
  stop();
  EXPECT_EQ(heard().size(), 2u);
}

TEST_F(PlayedShell, EqualTasksGoToTheSmallerIdentifierAndAnUndatedOneHasNoLabel) {
  play([](const Heard&) {
    // The smaller identifier "a" stands second, so the order in the reply cannot be what decides.
    return task_reply(kProfile, {task("b", "Renew passport"), task("a", "Renew passport"), task("c", "Passport")});
  });
  EXPECT_EQ(look_up_task("passport", kProfile, f_.owner, deadline()),
            (TaskLookupResult{"a", "Renew passport", std::nullopt}));
}

TEST_F(PlayedShell, RepliesOfAnotherProfileOrKindAndClosedSlotsAddNothing) {
  // Four words make four listings, each useless in its own way: a foreign profile, an error in
  // place of a page, text that is not JSON, and for "gym" no answer. Words of three letters are
  // searched whole.
  play([](const Heard& h) -> std::optional<std::string> {
    if (h.query.find(R"("search":"dent")") != std::string::npos) {
      return task_reply(kOtherProfile, {task("x", "Dentist")});
    }
    if (h.query.find(R"("search":"tax")") != std::string::npos) {
      const res::response::Error refused{res::ResourceError::Unavailable};
      return json::write(res::ResourceReply{kProfile.to_string(), refused});
    }
    if (h.query.find(R"("search":"bill")") != std::string::npos) return "not json";
    return std::nullopt;
  });
  EXPECT_EQ(look_up_task("dentist tax bill gym", kProfile, f_.owner, deadline()), std::nullopt);
  stop();
  EXPECT_EQ(heard().size(), 4u);
}

// No shell is played, so no answer can come: each lookup has to end through the refusal of its
// request.
TEST_F(PlayedShell, ARefusedRequestClosesItsSlot) {
  f_.close_mailbox();
  EXPECT_EQ(look_up_task("dentist", kProfile, f_.owner, deadline()), std::nullopt);
  EXPECT_EQ(look_up_note("dentist", kProfile, f_.owner, deadline()), std::nullopt);
}

// The script moves the clock 5 s against a deadline of 4 s. The "dent" slot is held open, so the
// time and not a closed slot ends the wait. The note for "plan" matches both words, so it would be
// found if later answers still counted.
TEST_F(PlayedShell, ALookupThatRunsOutOfTimeYieldsNothingEvenWithALaterAnswerAtHand) {
  play(
      [&](const Heard& h) -> std::optional<std::string> {
        if (h.query.find(R"("search":"dent")") != std::string::npos) {
          f_.clock.advance(5s);  // the first answer never comes in time
          return std::nullopt;
        }
        return note_reply(kProfile, {note("n1", "Dentist plan", 1)});
      },
      /*hold_unanswered=*/true);
  EXPECT_EQ(look_up_note("dentist plan", kProfile, f_.owner, f_.clock.now() + 4s), std::nullopt);
}

TEST_F(PlayedShell, TheNoteWithTheBestScoreThenTheLatestChange) {
  // n1 and n2 match both words and n2 changed later, 300 against 100. n3 is newer still at 900 but
  // trashed, and is passed over even when a reply brings it against the query. n4 has one word of
  // the two, n5 none.
  play([](const Heard& h) -> std::optional<std::string> {
    if (h.query.find(R"("search":"trip")") != std::string::npos) {
      return note_reply(kProfile, {note("n1", "Trip plan", 100), note("n2", "Trip plan", 300),
                                   note("n3", "Trip plan Rome", 900, true), note("n4", "Trip ideas", 300)});
    }
    return note_reply(kProfile, {note("n5", "Rome", 50)});
  });
  EXPECT_EQ(look_up_note("trip plan", kProfile, f_.owner, deadline()), (NoteLookupResult{"n2", "Trip plan"}));
  stop();
  ASSERT_EQ(heard().size(), 2u);
  EXPECT_EQ(heard()[0].kind, 42);
  EXPECT_EQ(heard()[0].query, R"({"search":"trip","trashed":false,"after":null,"limit":50})");
  EXPECT_EQ(heard()[1].query, R"({"search":"plan","trashed":false,"after":null,"limit":50})");
}

TEST_F(PlayedShell, EqualNotesGoToTheSmallerIdentifierThenTheLastMet) {
  play([](const Heard&) {
    // All three changed at 5. n1 beats n2 by identifier, and of the two n1 entries the later one
    // gives the title.
    return note_reply(kProfile, {note("n2", "Budget", 5), note("n1", "Budget", 5), note("n1", "Budget draft", 5)});
  });
  EXPECT_EQ(look_up_note("budget", kProfile, f_.owner, deadline()), (NoteLookupResult{"n1", "Budget draft"}));
}

}  // namespace task_note_lookup_test
}  // namespace nomvel::app::lookup
