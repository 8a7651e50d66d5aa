// The personal store call against a shell the test plays: what is posted, what the admission allows, and how each
// way an answer can fail to come is told apart on the manual clock.

#include "nomvel/app/work_personal/personal_store.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <future>
#include <string>
#include <vector>

#include "handle_support.hpp"
#include "nomvel/app/actor/mailbox.hpp"
#include "nomvel/app/actor/workers.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/platform/manual_asio_timer.hpp"

namespace nomvel::app::work_personal {
namespace {

using namespace std::chrono_literals;
using manual_asio_timer::ManualTimer;
namespace pr = core::work::personal::personal_request;
namespace reply = personal_reply;

const core::ids::ProfileId kStoreProfile(core::Ulid{7, 11});
const core::ids::ProfileId kOtherStoreProfile(core::Ulid{7, 12});

// Hands the reply end to the test, which answers as the gate or the store would.
class ScriptedRequester final : public WorkStoreRequester {
 public:
  explicit ScriptedRequester(base::ReplySender<PersonalStoreHeard> sender) : sender(std::move(sender)) {}
  void refuse(std::uint8_t code) override { sender.send({code, std::nullopt, std::nullopt}); }
  void observed(core::ids::ProfileId, const core::work::store::WorkStoreRequest&,
                std::shared_ptr<const WorkObservation>) override {}
  base::ReplySender<PersonalStoreHeard> sender;
};

class ScriptedAnswers final : public PersonalAnswerPort {
 public:
  std::unique_ptr<WorkStoreRequester> requester(core::ids::ProfileId,
                                                base::ReplySender<PersonalStoreHeard> sender) override {
    return std::make_unique<ScriptedRequester>(std::move(sender));
  }
};

struct PersonalStoreCalls : ::testing::Test {
  PersonalStoreCalls() { manual_asio_timer::ManualAsioClock::source = &shell.clock; }
  ~PersonalStoreCalls() override { manual_asio_timer::ManualAsioClock::source = nullptr; }

  // The call's reply lands here on the test's own thread, during a poll.
  using Landed = std::shared_ptr<std::optional<PersonalStoreReply>>;
  Landed start(PersonalRequest command) {
    auto landed = std::make_shared<std::optional<PersonalStoreReply>>();
    asio::co_spawn(io, call_personal_store<ManualTimer>(services, kStoreProfile, std::move(command)),
                   [landed](std::exception_ptr, PersonalStoreReply reply) { *landed = std::move(reply); });
    turn();
    return landed;
  }
  void turn() {
    io.restart();
    io.poll();
  }
  // Moves the clock on in the wait's own steps until the call ends, at most `limit` past now.
  std::optional<PersonalStoreReply> finish(const Landed& call, std::chrono::milliseconds limit) {
    for (auto waited = 0ms;; waited += 10ms) {
      turn();
      if (*call) return **call;
      if (waited >= limit) return std::nullopt;
      shell.clock.advance(10ms);
    }
  }
  // The payload of the next posted Work command.
  std::optional<WorkStorePayload> take_posted() {
    if (test_support::queued(*shell.state) == 0) return std::nullopt;
    ShellMessage message = recv_shell_message(*shell.state);
    EXPECT_EQ(message.kind(), kShellWorkCommand);
    const auto* command = message.attached<std::shared_ptr<PreparedWorkCommand>>(8);
    if (command == nullptr) return std::nullopt;
    const auto envelope = std::dynamic_pointer_cast<WorkStoreEnvelope>(*command);
    EXPECT_TRUE(envelope && envelope->sender() == WorkRequestSender::WorkRuntime);
    return envelope ? envelope->take() : std::nullopt;
  }
  static ScriptedRequester& requester_of(WorkStorePayload& payload) {
    return static_cast<ScriptedRequester&>(*payload.requester);
  }
  std::uint64_t in_flight() { return shell.workers->work_admission.load(); }

  test_support::ShellFixture shell;
  asio::io_context io;
  PersonalStoreServices services{shell.owner, std::make_shared<ScriptedAnswers>(), &shell.clock};
};

const WorkMemoryV1 kStoredFact{"01J0000000000000000000000A", "Prefers aisle seats", WorkMemoryKindV1::Preference,
                               std::nullopt, std::nullopt, std::nullopt, 5, std::nullopt};

// The request goes out for the explicit profile under the personal tools' origin, and the answer made for that
// profile is the reply; the admission slot is given back once the answer was given.
TEST_F(PersonalStoreCalls, TheAnswerForTheProfileIsTheReplyAndTheSlotIsGivenBack) {
  auto call = start(pr::ListMemories{std::string("aisle"), 20, std::nullopt});
  auto payload = take_posted();
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->profile, kStoreProfile);
  EXPECT_FALSE(payload->from_focused_window);
  EXPECT_EQ(payload->request.origin(), core::work::store::WorkRequestOrigin::PersonalTools);
  const auto* personal = std::get_if<core::work::store::request::Personal>(&payload->request.kind());
  ASSERT_NE(personal, nullptr);
  EXPECT_EQ(personal->request, (PersonalRequest{pr::ListMemories{std::string("aisle"), 20, std::nullopt}}));
  EXPECT_EQ(in_flight(), 1u);

  requester_of(*payload).sender.send({std::nullopt, kStoreProfile, reply::Memories{{kStoredFact}}});
  // The gate keeps the payload's handles with the request until the store answered.
  payload.reset();
  // The wait looks at the slot every 10 ms.
  EXPECT_EQ(finish(call, 10ms), (PersonalStoreReply{reply::Memories{{kStoredFact}}}));
  EXPECT_EQ(in_flight(), 0u);
}

// Each way the answer can fail, as one table: what the test does with the posted request, and the reply.
TEST_F(PersonalStoreCalls, EachMissingOrWrongAnswerIsItsOwnFailure) {
  enum class Then { Nothing, DropSlot, OtherProfile, NotPersonal, Refuse4, Refuse9 };
  struct Case {
    std::string_view name;
    Then then;
    WorkFailureV1 failure;
  };
  const Case cases[] = {
      {"no answer in 10 s", Then::Nothing, WorkFailureV1::Unavailable},
      {"the slot dropped unanswered", Then::DropSlot, WorkFailureV1::OutcomeUnknown},
      {"an answer for another profile", Then::OtherProfile, WorkFailureV1::Invalid},
      {"an answer that is no personal one", Then::NotPersonal, WorkFailureV1::Invalid},
      {"the gate refused the profile", Then::Refuse4, WorkFailureV1::ProfileUnavailable},
      {"a code with no failure of its own", Then::Refuse9, WorkFailureV1::Unavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto call = start(pr::ForgetAllMemories{});
    auto payload = take_posted();
    ASSERT_TRUE(payload);
    auto& sender = requester_of(*payload).sender;
    switch (c.then) {
      case Then::Nothing: break;
      case Then::DropSlot: payload.reset(); break;
      case Then::OtherProfile: sender.send({std::nullopt, kOtherStoreProfile, reply::Done{}}); break;
      case Then::NotPersonal: sender.send({std::nullopt, kStoreProfile, std::nullopt}); break;
      case Then::Refuse4: payload->requester->refuse(4); break;
      case Then::Refuse9: payload->requester->refuse(9); break;
    }
    if (c.then == Then::Nothing) {
      // Still waiting just before the limit.
      EXPECT_FALSE(finish(call, 9'990ms));
      EXPECT_EQ(finish(call, 20ms), (PersonalStoreReply{reply::Failed{c.failure}}));
    } else {
      EXPECT_EQ(finish(call, 10ms), (PersonalStoreReply{reply::Failed{c.failure}}));
    }
    payload.reset();
    EXPECT_EQ(in_flight(), 0u);
  }
}

// A command that fails its check, or a fifth while four are pending, is refused at once and nothing is posted.
TEST_F(PersonalStoreCalls, ARefusedCommandIsAnsweredAtOnceAndNothingIsPosted) {
  const std::string canonical = "01J0000000000000000000000A";
  struct Refused {
    std::string_view name;
    PersonalRequest command;
  };
  const Refused refused[] = {
      {"65 identifiers to mark", pr::MarkMemoriesUsed{std::vector<std::string>(65, canonical)}},
      {"a 257-byte query", pr::ListMemories{std::string(257, 'w'), 20, std::nullopt}},
      {"a history search of 13", pr::RecentHistory{"flights", 13}},
      {"a history search of 257 bytes", pr::RecentHistory{std::string(257, 'w'), 5}},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.name);
    auto call = start(r.command);
    EXPECT_EQ(finish(call, 0ms), (PersonalStoreReply{reply::Failed{WorkFailureV1::Invalid}}));
    EXPECT_EQ(test_support::queued(*shell.state), 0u);
  }
  // The bounds themselves pass.
  EXPECT_TRUE(personal_command_passes(pr::MarkMemoriesUsed{std::vector<std::string>(64, canonical)}));
  EXPECT_TRUE(personal_command_passes(pr::RecentHistory{std::string(256, 'w'), 12}));

  std::vector<Landed> pending;
  for (int i = 0; i < 4; ++i) pending.push_back(start(pr::ForgetAllMemories{}));
  EXPECT_EQ(test_support::queued(*shell.state), 4u);
  auto fifth = start(pr::ForgetAllMemories{});
  EXPECT_EQ(finish(fifth, 0ms), (PersonalStoreReply{reply::Failed{WorkFailureV1::Capacity}}));
  EXPECT_EQ(test_support::queued(*shell.state), 4u);
  // One answered makes room again.
  auto first = take_posted();
  ASSERT_TRUE(first);
  requester_of(*first).sender.send({std::nullopt, kStoreProfile, reply::Done{}});
  first.reset();
  EXPECT_EQ(finish(pending.front(), 10ms), (PersonalStoreReply{reply::Done{}}));
  auto again = start(pr::ForgetAllMemories{});
  EXPECT_EQ(test_support::queued(*shell.state), 4u);
}

// The memory operations of a run, over a store that answers what the test scripts.
class ScriptedPersonalStore final : public PersonalStore {
 public:
  asio::awaitable<PersonalStoreReply> call(core::ids::ProfileId profile, PersonalRequest command) override {
    EXPECT_EQ(profile, kStoreProfile);
    sent.push_back(std::move(command));
    co_return answer;
  }
  std::vector<PersonalRequest> sent;
  PersonalStoreReply answer = reply::Done{};
};

template <class T>
T run_personal(asio::awaitable<T> task) {
  asio::io_context io;
  auto done = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return done.get();
}

TEST(PersonalMemoryOperations, AddingAnswersTheMemoryItsFailureOrInvalidAndMarkingNoneSendsNothing) {
  using Added = std::expected<WorkMemoryV1, WorkFailureV1>;
  const core::work::ids::WorkId work(core::Ulid{3, 4});
  struct Case {
    std::string_view name;
    PersonalStoreReply answer;
    Added added;
  };
  const Case cases[] = {
      {"the memory", reply::Memory{kStoredFact}, kStoredFact},
      {"the store's failure", reply::Failed{WorkFailureV1::Capacity}, std::unexpected(WorkFailureV1::Capacity)},
      {"any other answer", reply::Done{}, std::unexpected(WorkFailureV1::Invalid)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPersonalStore store;
    store.answer = c.answer;
    EXPECT_EQ(run_personal(add_memory(store, kStoreProfile, work, std::nullopt, "Prefers aisle seats",
                                      WorkMemoryKindV1::Preference)),
              c.added);
    ASSERT_EQ(store.sent.size(), 1u);
    const auto* remember = std::get_if<pr::Remember>(&store.sent.front());
    ASSERT_NE(remember, nullptr);
    EXPECT_TRUE(core::is_canonical_id_text(remember->id)) << remember->id;
    EXPECT_EQ(remember->work, work);
    EXPECT_EQ(remember->text, "Prefers aisle seats");
  }

  ScriptedPersonalStore store;
  run_personal(mark_memories_used(store, kStoreProfile, {}));
  EXPECT_TRUE(store.sent.empty());
  run_personal(mark_memories_used(store, kStoreProfile, {kStoredFact.id}));
  EXPECT_EQ(store.sent, (std::vector<PersonalRequest>{pr::MarkMemoriesUsed{{kStoredFact.id}}}));
}

TEST(PersonalMemoryOperations, ARunsRecallSearchesTheRequestsFirstWordsAndAnswersNoneForAnyFailure) {
  // The words stay within the store's bound, cut before a split word or character.
  const std::string one_word(300, 'x');
  std::string spaced;
  while (spaced.size() < 300) spaced += "rome ";
  const std::string accented = std::string(255, 'a') + "\xC3\xA9" + " train";
  struct WordsCase {
    std::string_view name;
    std::string request;
    std::string words;
  };
  const WordsCase words_cases[] = {
      {"a short request whole", "Plan a week in Rome", "Plan a week in Rome"},
      {"cut at the last space", spaced, spaced.substr(0, 254)},
      {"one long word at the bound", one_word, one_word.substr(0, 256)},
      {"never inside a character", accented, std::string(255, 'a')},
  };
  for (const WordsCase& c : words_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(memory_search_words(c.request), c.words);
  }

  struct RecallCase {
    std::string_view name;
    PersonalStoreReply answer;
    std::vector<WorkMemoryV1> recalled;
  };
  const RecallCase recall_cases[] = {
      {"the listing", reply::Memories{{kStoredFact}}, {kStoredFact}},
      {"the store's failure", reply::Failed{WorkFailureV1::Unavailable}, {}},
      {"any other answer", reply::Done{}, {}},
  };
  for (const RecallCase& c : recall_cases) {
    SCOPED_TRACE(c.name);
    ScriptedPersonalStore store;
    store.answer = c.answer;
    EXPECT_EQ(run_personal(recall_memories(store, kStoreProfile, spaced)), c.recalled);
    ASSERT_EQ(store.sent.size(), 1u);
    // Every Work's memories, as many as a prompt is offered, and a command the call's check lets through.
    EXPECT_EQ(store.sent.front(),
              (PersonalRequest{pr::ListMemories{spaced.substr(0, 254), kRunMemoriesListed, std::nullopt}}));
    EXPECT_TRUE(personal_command_passes(store.sent.front()));
  }
}

}  // namespace
}  // namespace nomvel::app::work_personal
