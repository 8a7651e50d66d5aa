// The memories page's call over a store the test scripts: which change reaches the store, which is refused before
// it, and what the page is answered for each store answer.

#include "nomvel/app/work_personal/memories_view.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <deque>
#include <string>
#include <vector>

#include "nomvel/core/ulid.hpp"

namespace nomvel::app::work_personal {
namespace {

namespace pr = core::work::personal::personal_request;
namespace mc = ipc::work::personal::memory_change;
namespace reply = personal_reply;

const core::ids::ProfileId kViewProfile(core::Ulid{9, 1});
// Every listing the scripted store answers by default holds just this fact, so a test can tell a
// listing that ran from a call that ended with no memories.
const WorkMemoryV1 kViewFact{"01J0000000000000000000000B", "Writes in British English", WorkMemoryKindV1::Preference,
                             std::nullopt, std::nullopt, std::nullopt, 8, std::nullopt};

// Each call is recorded first, then answered from the front of the queue; once the queue is empty,
// the answer is a listing of the one fact. A case thus scripts the change's answer and leaves the
// listing after it to the fallback.
class ViewStore final : public PersonalStore {
 public:
  asio::awaitable<PersonalStoreReply> call(core::ids::ProfileId profile, PersonalRequest command) override {
    EXPECT_EQ(profile, kViewProfile);
    sent.push_back(std::move(command));
    if (answers.empty()) co_return reply::Memories{{kViewFact}};
    auto next = answers.front();
    answers.pop_front();
    co_return next;
  }
  std::vector<PersonalRequest> sent;
  std::deque<PersonalStoreReply> answers;
};

// Runs one call to its end on a context of its own. `io.run()` returns when no work is left, so
// `done.get()` finds the result ready and rethrows whatever the coroutine threw. The store is
// passed by reference and outlives the call, which ends here.
WorkMemoryResponseV1 view(ViewStore& store, std::optional<WorkMemoryChangeV1> change, WorkMemoryQueryV1 query = {}) {
  asio::io_context io;
  WorkMemoriesRequest request{kViewProfile, kViewProfile.to_string(), std::move(query), std::move(change)};
  auto done = asio::co_spawn(io, build_work_memories_view(store, std::move(request)), asio::use_future);
  io.run();
  return done.get();
}

// What the store is sent for a query that narrows nothing: no words, the count of 500, no Work.
// The tests compare whole commands with it.
const PersonalRequest kPlainListing = pr::ListMemories{std::nullopt, 500, std::nullopt};

// A text the check refuses never reaches the store: the answer says why and lists what is stored.
TEST(WorkMemoriesView, ARefusedTextIsNotSentAndTheListIsAnsweredWithTheReason) {
  const std::string card = "My card is 4111 1111 1111 1111";
  struct Case {
    std::string_view name;
    WorkMemoryChangeV1 change;
    std::optional<WorkMemoryRefusalV1> refused;
  };
  // Each text shows a reason for refusal. 281 is one past the 280 characters that the next test
  // sees accepted, and a tab in an add is refused for the same reason as a line break in an edit.
  const Case cases[] = {
      {"a card number", mc::Add{card, WorkMemoryKindV1::Fact}, WorkMemoryRefusalV1::Secret},
      {"281 characters", mc::Add{std::string(281, 'a'), WorkMemoryKindV1::Fact}, WorkMemoryRefusalV1::TooLong},
      {"only spaces", mc::Add{"     ", WorkMemoryKindV1::Fact}, WorkMemoryRefusalV1::Empty},
      {"a tab", mc::Add{"aisle\tseats", WorkMemoryKindV1::Fact}, WorkMemoryRefusalV1::Lines},
      {"an edit to a line break", mc::Edit{kViewFact.id, "one\ntwo", WorkMemoryKindV1::Fact},
       WorkMemoryRefusalV1::Lines},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ViewStore store;
    const auto answered = view(store, c.change);
    EXPECT_EQ(answered.refused, c.refused);
    EXPECT_EQ(answered.error, std::nullopt);
    EXPECT_EQ(answered.memories, std::vector<WorkMemoryV1>{kViewFact});
    EXPECT_EQ(answered.profile, kViewProfile.to_string());
    // Comparing the whole list proves both halves: the change is absent, and the listing still
    // ran, once.
    EXPECT_EQ(store.sent, std::vector<PersonalRequest>{kPlainListing});
  }
}

// Each change as it is sent, and what its answer means: a failure, or an answer the change did not expect, ends the
// call with nothing listed; a forget counts as done for any answer but a failure.
TEST(WorkMemoriesView, EachChangeIsSentAndAFailedOneAnswersItsFailureWithNothingListed) {
  const std::string words280(280, 'w');
  struct Case {
    std::string_view name;
    WorkMemoryChangeV1 change;
    PersonalStoreReply answer;
    std::optional<WorkFailureV1> error;
  };
  // The same unexpected `Done` ends differently: an add turns it into `Invalid`, an edit into
  // `NotFound`. A forget accepts even an empty `Memories`, and that answer is not shown as the
  // page's list, which comes from the listing sent next.
  const Case cases[] = {
      {"an add of 280 characters", mc::Add{words280, WorkMemoryKindV1::Person}, reply::Memory{kViewFact}, std::nullopt},
      {"an add answered otherwise", mc::Add{words280, WorkMemoryKindV1::Person}, reply::Done{}, WorkFailureV1::Invalid},
      {"an add the store refused", mc::Add{words280, WorkMemoryKindV1::Person}, reply::Failed{WorkFailureV1::Capacity},
       WorkFailureV1::Capacity},
      {"an edit", mc::Edit{kViewFact.id, "Writes in French", WorkMemoryKindV1::Fact}, reply::Memory{kViewFact},
       std::nullopt},
      {"an edit answered otherwise", mc::Edit{kViewFact.id, "Writes in French", WorkMemoryKindV1::Fact}, reply::Done{},
       WorkFailureV1::NotFound},
      {"a forget answered with anything", mc::Forget{kViewFact.id}, reply::Memories{}, std::nullopt},
      {"a forget the store failed", mc::Forget{kViewFact.id}, reply::Failed{WorkFailureV1::Unavailable},
       WorkFailureV1::Unavailable},
      {"forgetting all", mc::ForgetAll{}, reply::Done{}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ViewStore store;
    store.answers = {c.answer};
    const auto answered = view(store, c.change);
    EXPECT_EQ(answered.error, c.error);
    EXPECT_EQ(answered.memories, c.error ? std::vector<WorkMemoryV1>{} : std::vector<WorkMemoryV1>{kViewFact});
    // Two commands mean the change and then the listing; one means that the failure ended the call
    // before the listing. It has to be an ASSERT because `sent[0]` is read below.
    ASSERT_EQ(store.sent.size(), c.error ? 1u : 2u);
    std::visit(
        [&](const auto& change) {
          using C = std::decay_t<decltype(change)>;
          // The alternatives have different fields, so the branches must be `if constexpr`; a
          // plain `if` would compile each branch for each alternative.
          if constexpr (std::is_same_v<C, mc::Add>) {
            const auto* add = std::get_if<pr::Remember>(&store.sent[0]);
            ASSERT_NE(add, nullptr);
            // The change carries no id, so the call makes one; the test can check its form but not
            // its value.
            EXPECT_TRUE(core::is_canonical_id_text(add->id));
            EXPECT_EQ(add->text, change.text);
            EXPECT_EQ(add->kind, change.memory);
            EXPECT_EQ(add->work, std::nullopt);
            EXPECT_EQ(add->execution, std::nullopt);
          } else if constexpr (std::is_same_v<C, mc::Edit>) {
            EXPECT_EQ(store.sent[0], (PersonalRequest{pr::EditMemory{change.id, change.text, change.memory}}));
          } else if constexpr (std::is_same_v<C, mc::Forget>) {
            EXPECT_EQ(store.sent[0], (PersonalRequest{pr::ForgetMemory{change.id}}));
          } else {
            EXPECT_EQ(store.sent[0], (PersonalRequest{pr::ForgetAllMemories{}}));
          }
        },
        c.change);
  }
}

// Blank words count as no words, but other words are not trimmed: ` Aisle seats` is sent with its
// leading space. The count stays 500 with or without a query.
TEST(WorkMemoriesView, TheListingSendsItsWordsUnlessBlankItsWorkAndFiveHundred) {
  const core::work::ids::WorkId work(core::Ulid{5, 6});
  struct Case {
    std::string_view name;
    WorkMemoryQueryV1 query;
    PersonalRequest sent;
  };
  const Case cases[] = {
      {"no query", {}, kPlainListing},
      {"spaces", {std::string("   "), std::nullopt}, kPlainListing},
      {"words as written", {std::string(" Aisle seats"), work}, pr::ListMemories{std::string(" Aisle seats"), 500, work}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ViewStore store;
    view(store, std::nullopt, c.query);
    EXPECT_EQ(store.sent, std::vector<PersonalRequest>{c.sent});
  }
  // A listing that failed, or came back as another answer.
  ViewStore store;
  // Both answers sit in one store and each `view` takes one. The store's own failure is passed on
  // as it is, while a `Done`, which is no list, becomes `Invalid`.
  store.answers = {reply::Failed{WorkFailureV1::Unavailable}, reply::Done{}};
  EXPECT_EQ(view(store, std::nullopt).error, WorkFailureV1::Unavailable);
  EXPECT_EQ(view(store, std::nullopt).error, WorkFailureV1::Invalid);
}

// The profile slot holds an error instead of an id, and the change is the widest one, `ForgetAll`,
// to show that nothing is sent, not even the listing. The failure becomes the answer's error, and
// the profile text is echoed as given.
TEST(WorkMemoriesView, ARefusedAdmissionSendsNothing) {
  ViewStore store;
  asio::io_context io;
  WorkMemoriesRequest request{std::unexpected(WorkFailureV1::Shutdown), "nope", {}, mc::ForgetAll{}};
  auto done = asio::co_spawn(io, build_work_memories_view(store, std::move(request)), asio::use_future);
  io.run();
  const auto answered = done.get();
  EXPECT_EQ(answered.error, WorkFailureV1::Shutdown);
  EXPECT_EQ(answered.profile, "nope");
  EXPECT_TRUE(answered.memories.empty());
  EXPECT_TRUE(store.sent.empty());
}

}  // namespace
}  // namespace nomvel::app::work_personal
