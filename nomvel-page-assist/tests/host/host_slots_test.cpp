/*
 * Exercises the tables in which the host keeps what replies wait for, along with tab work, tab
 * marks, continuations and page requests. Most tests put the sending end of a reply channel into
 * PageAssistHostSlots and keep the receiving end, so an answer, a timeout or a closed channel
 * shows whether the slot was taken, left alone or dropped. Lookups must match a generation or
 * reply number as well as the key, and a mismatch must leave the entry in place. RecordingCalls
 * stands for the host side and reads the tables again from inside each call.
 */
#include "nomvel/page_assist/host/host_slots.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace host_slots_test {
namespace {

using namespace nomvel::page_assist;
using nomvel::base::ReplyError;
using nomvel::ipc::page_assist::PageAssistDecisionV1;
using Receiver = nomvel::base::ReplyReceiver<PageAssistDecisionV1>;

// A slot of the generation waiting for the choice, with the receiver its waiter answers.
std::pair<PendingSlot, Receiver> waiting(std::uint64_t generation, std::optional<std::uint32_t> choice,
                                         std::optional<std::string> tab = std::nullopt) {
  auto ends = nomvel::base::make_reply<PageAssistDecisionV1>();
  // The slot owns the sender and the caller owns the receiver, so destroying the slot closes the
  // channel, which the receiver can observe.
  return {PendingSlot{generation, choice, std::move(ends.sender), std::move(tab)}, std::move(ends.receiver)};
}

// A receiver whose waiter is still held somewhere: no answer yet, and one may come.
bool still_waiting(Receiver& receiver) {
  const auto answer = receiver.try_recv();
  // Timeout means the sender is still alive, whereas a dropped sender gives Closed. Checking only
  // for a missing answer would confuse a waiter still held with one already lost.
  return !answer && answer.error() == ReplyError::Timeout;
}

TEST(PageAssistHostSlots, TakePendingChoice) {
  const struct {
    const char* what;
    std::uint64_t generation;
    std::uint32_t choice;
    // 0 means the waiter was handed over, 1 that the slot waits for another choice, 2 that the
    // generation is not the slot's.
    int taken;  // the variant index of the answer
    bool slot_stays;
  } cases[] = {
      {"stale generation", 6, 2, 2, true},
      {"the waiting choice", 7, 2, 0, false},
      {"another choice", 7, 3, 1, true},
  };
  for (const auto& c : cases) {
    PageAssistHostSlots slots;
    // Each case starts with fresh tables holding generation 7 and choice 2, because a successful
    // take empties the slot.
    auto [slot, receiver] = waiting(7, 2);
    slots.hold_pending("c1", std::move(slot));
    auto take = slots.take_pending_choice("c1", c.generation, c.choice);
    EXPECT_EQ(take.index(), static_cast<std::size_t>(c.taken)) << c.what;
    EXPECT_EQ(slots.holds_pending("c1"), c.slot_stays) << c.what;
    if (auto* taken = std::get_if<pending_choice::Taken>(&take)) {
      EXPECT_TRUE(taken->waiter.send(PageAssistDecisionV1::Approve));
      EXPECT_EQ(receiver.try_recv(), PageAssistDecisionV1::Approve);
    } else {
      // The waiter stays in the slot: the matching take still reaches it.
      EXPECT_TRUE(still_waiting(receiver)) << c.what;
      EXPECT_EQ(slots.take_pending_choice("c1", 7, 2).index(), 0U) << c.what;
    }
  }
  PageAssistHostSlots empty;
  EXPECT_TRUE(std::holds_alternative<pending_choice::Nothing>(empty.take_pending_choice("c1", 7, 2)));
}

TEST(PageAssistHostSlots, TakePendingSlotEmptiesASlotOfThatGenerationOnly) {
  PageAssistHostSlots slots;
  auto [slot, receiver] = waiting(4, std::nullopt);
  slots.hold_pending("tab-a", std::move(slot));
  // Neither a wrong generation nor a wrong key may empty the slot; a late caller from generation 3
  // must not release the waiter of generation 4.
  EXPECT_EQ(slots.take_pending_slot("tab-a", 3), std::nullopt);
  EXPECT_EQ(slots.take_pending_slot("tab-b", 4), std::nullopt);
  EXPECT_TRUE(slots.holds_pending("tab-a"));
  // The slot comes out whole, sender included, so from here on the caller decides whether the
  // waiter is answered or released.
  auto taken = slots.take_pending_slot("tab-a", 4);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->generation, 4U);
  EXPECT_FALSE(slots.holds_pending("tab-a"));
  // Dropping the taken slot releases its waiter.
  taken.reset();
  EXPECT_EQ(receiver.try_recv(), std::unexpected(ReplyError::Closed));
}

TEST(PageAssistHostSlots, StopAndForgetReachOnlyThatTab) {
  PageAssistHostSlots slots;
  const auto running = slots.start_tab_work("tab-a");
  const auto ended = slots.start_tab_work("tab-a");
  // Clears the running flag by hand, as work that has finished. Stopping the tab then passes this
  // entry over, while forgetting the tab further down sets its stop flag too.
  ended->running = false;
  const auto other = slots.start_tab_work("tab-b");
  slots.stop_tab_assist_work("tab-a");
  EXPECT_TRUE(running->stop);
  EXPECT_FALSE(ended->stop);
  EXPECT_FALSE(other->stop);

  auto [keyed, keyed_receiver] = waiting(1, 0);
  // This slot is keyed by a conversation but acts on tab-a, whereas the one before it is keyed by
  // the tab itself. Forgetting the tab has to find both, so a search by key alone would leave this
  // waiter hanging.
  auto [acting, acting_receiver] = waiting(2, 5, "tab-a");
  auto [elsewhere, elsewhere_receiver] = waiting(3, 1, "tab-b");
  slots.hold_pending("tab-a", std::move(keyed));
  slots.hold_pending("c1", std::move(acting));
  slots.hold_pending("c2", std::move(elsewhere));
  slots.add_tab_mark("tab-a", {"c1", 2, 0});
  slots.add_tab_mark("tab-b", {"c2", 3, 1});

  slots.forget_tab_assist_state("tab-a");
  EXPECT_FALSE(slots.holds_pending("tab-a"));
  EXPECT_FALSE(slots.holds_pending("c1"));
  EXPECT_EQ(keyed_receiver.try_recv(), std::unexpected(ReplyError::Closed));
  EXPECT_EQ(acting_receiver.try_recv(), std::unexpected(ReplyError::Closed));
  EXPECT_EQ(slots.tab_work_count("tab-a"), 0U);
  EXPECT_TRUE(slots.tab_marks("tab-a").empty());
  // Read through the test's own handle, since the table no longer lists any work for the tab.
  EXPECT_TRUE(ended->stop);

  EXPECT_TRUE(still_waiting(elsewhere_receiver));
  EXPECT_EQ(slots.tab_work_count("tab-b"), 1U);
  EXPECT_FALSE(other->stop);
  EXPECT_EQ(slots.tab_marks("tab-b"), (std::set<TabMark>{{"c2", 3, 1}}));
}

// Records every call; each call reads the tables, which it could not with their mutex held.
struct RecordingCalls final : PageAssistHostCalls {
  explicit RecordingCalls(PageAssistHostSlots& slots) : slots(slots) {}
  bool record_reply_continuation(std::string_view conversation, const ReplyContinuation& continuation,
                                 std::string_view data) override {
    static_cast<void>(slots.page_requests(conversation));
    calls.push_back("record " + std::string(conversation) + " " + std::to_string(continuation.block_kind) + " " +
                    continuation.request + " " + std::string(data));
    // Reports the continuation as recorded; the publish call that the tests expect comes after
    // this answer.
    return true;
  }
  void publish_conversation(std::string_view conversation) override {
    static_cast<void>(slots.page_requests(conversation));
    calls.push_back("publish " + std::string(conversation));
  }
  void end_page_request(std::string_view request, std::uint32_t number) override {
    // The callback is given no conversation, so it reads a fixed one: any read of the tables needs
    // the mutex.
    static_cast<void>(slots.page_requests("c1"));
    calls.push_back("end " + std::string(request) + " " + std::to_string(number));
  }
  // A reference, so the tables must outlive this object; the tests declare them first.
  PageAssistHostSlots& slots;
  std::vector<std::string> calls;
};

TEST(PageAssistHostSlots, ContinueReplyBlockRecordsThenPublishesWithTheMutexFree) {
  const struct {
    const char* conversation;
    std::uint32_t reply;
    std::uint16_t block;
    bool hit;
  } cases[] = {
      {"c1", 4, 2, true},
      {"c9", 4, 2, false},
      {"c1", 5, 2, false},
      {"c1", 4, 3, false},
      // A block of the reply that cannot continue keeps no continuation.
      {"c1", 4, 0, false},
  };
  for (const auto& c : cases) {
    PageAssistHostSlots slots;
    // The entry is found by conversation, reply and block together. Each missing case below
    // changes just one of the three, so a lookup that ignored a part would be caught.
    slots.hold_continuation("c1", 4, 2, ReplyContinuation{0, "more"});
    RecordingCalls calls(slots);
    EXPECT_EQ(slots.continue_reply_block(calls, c.conversation, c.reply, c.block, "go on"), c.hit) << c.conversation;
    // A miss must make no call at all, not even a publish. On a hit the order is fixed: record
    // first, so that what is published already includes it.
    const std::vector<std::string> expected =
        c.hit ? std::vector<std::string>{"record c1 0 more go on", "publish c1"} : std::vector<std::string>{};
    EXPECT_EQ(calls.calls, expected) << c.conversation << " " << c.reply << " " << c.block;
  }
}

TEST(PageAssistHostSlots, StopConversationRequestsEndsEachOpenOne) {
  PageAssistHostSlots slots;
  slots.open_page_request("c1", "r1", 1);
  slots.open_page_request("c1", "r2", 2);
  slots.open_page_request("c2", "r3", 3);
  // r1 is already over, so stopping lists it among the conversation's requests but sends an end
  // call for r2 only. No request is ended twice.
  slots.mark_request_ended("c1", "r1", 1);
  RecordingCalls calls(slots);
  EXPECT_EQ(slots.stop_conversation_requests(calls, "c1"),
            (std::vector<OpenPageRequest>{{"r1", 1, true}, {"r2", 2, true}}));
  EXPECT_EQ(calls.calls, std::vector<std::string>{"end r2 2"});
  EXPECT_EQ(slots.page_requests("c2"), (std::vector<OpenPageRequest>{{"r3", 3, false}}));
  EXPECT_TRUE(slots.stop_conversation_requests(calls, "c9").empty());
  // A new request leaves the ended ones behind; a gone conversation keeps none.
  slots.open_page_request("c1", "r4", 4);
  EXPECT_EQ(slots.page_requests("c1"), (std::vector<OpenPageRequest>{{"r4", 4, false}}));
  slots.forget_conversation("c1");
  EXPECT_TRUE(slots.page_requests("c1").empty());
}

// The person's decision and the waiting reply's next slot meet from two threads: every waiter is taken once.
TEST(PageAssistHostSlots, TakesFromTwoThreadsTakeEachWaiterOnce) {
  PageAssistHostSlots slots;
  constexpr std::uint32_t kRounds = 2'000;
  // Filled by the filler thread alone and read only after both joins, so it needs no lock of its
  // own.
  std::vector<Receiver> receivers;
  std::thread filler([&] {
    for (std::uint32_t round = 0; round < kRounds; ++round) {
      auto [slot, receiver] = waiting(round, round % 3);
      slots.hold_pending("c1", std::move(slot));
      receivers.push_back(std::move(receiver));
    }
  });
  std::uint32_t answered = 0;
  std::thread taker([&] {
    for (std::uint32_t round = 0; round < kRounds * 4; ++round) {
      // Four tries are made for each generation, with the choice worked out as the filler does.
      // Step 4,003 asks for generation 1,000 and choice 1,000 % 3 = 1.
      auto take = slots.take_pending_choice("c1", round / 4, (round / 4) % 3);
      if (auto* taken = std::get_if<pending_choice::Taken>(&take)) answered += taken->waiter.send({}) ? 1 : 0;
    }
  });
  filler.join();
  taker.join();
  std::uint32_t received = 0;
  for (Receiver& receiver : receivers) received += receiver.try_recv().has_value() ? 1 : 0;
  // How many waiters the taker catches depends on scheduling, so no fixed number can be expected.
  // What must hold is that each successful send is matched by one receiver with an answer.
  EXPECT_EQ(received, answered);
}

// The person using a tab reaches only the reply acting on exactly that tab while its steps run.
TEST(PageAssistHostSlots, ATabUsedTellsOnlyTheReplyActingThere) {
  PageAssistHostSlots slots;
  const auto acting = std::make_shared<ReplyActFlags>();
  const auto idle = std::make_shared<ReplyActFlags>();
  acting->acting.store(true);
  // The flags are shared between the table and the test, which is how the test sees the takeover
  // that the table writes.
  slots.set_acting_tab("c1", 2, "tab-1", acting);
  slots.set_acting_tab("c2", 4, "tab-2", idle);  // its acting flag is clear

  slots.note_tab_used("tab-3");
  slots.note_tab_used("tab-2");
  EXPECT_FALSE(acting->took_over.load()) << "another tab";
  EXPECT_FALSE(idle->took_over.load()) << "a reply whose steps do not run";
  slots.note_tab_used("tab-1");
  EXPECT_TRUE(acting->took_over.load());

  // An older reply's end does not clear the tab of the reply acting now; its own end does.
  acting->took_over.store(false);
  slots.set_acting_tab("c1", 1, std::nullopt, nullptr);
  slots.note_tab_used("tab-1");
  // Reads the flag and clears it in one step, so the check after the reply's own end starts from
  // false.
  EXPECT_TRUE(acting->took_over.exchange(false));
  slots.set_acting_tab("c1", 2, std::nullopt, nullptr);
  slots.note_tab_used("tab-1");
  EXPECT_FALSE(acting->took_over.load());
}

TEST(PageAssistHostSlots, AResumeReachesOnlyThePausedReply) {
  PageAssistHostSlots slots;
  auto paused = nomvel::base::make_reply<bool>();
  slots.hold_resume("c1", 2, std::move(paused.sender));
  // A refused resume must leave the sender where it is, or the matching call two lines below would
  // find nothing.
  EXPECT_FALSE(slots.resume_reply("c1", 1)) << "another reply";
  EXPECT_FALSE(slots.resume_reply("c2", 2)) << "another conversation";
  EXPECT_TRUE(slots.resume_reply("c1", 2));
  EXPECT_EQ(paused.receiver.try_recv(), (std::expected<bool, ReplyError>(true)));
  EXPECT_FALSE(slots.resume_reply("c1", 2)) << "a resume is taken once";

  // A reply that stopped waiting is not resumed.
  auto gone = nomvel::base::make_reply<bool>();
  // The sender is still held when the receiver is destroyed, so the entry is found but cannot be
  // delivered, and the answer is false.
  slots.hold_resume("c1", 3, std::move(gone.sender));
  { const auto dropped = std::move(gone.receiver); }
  EXPECT_FALSE(slots.resume_reply("c1", 3));

  // A conversation forgotten releases its paused reply.
  auto forgotten = nomvel::base::make_reply<bool>();
  slots.hold_resume("c1", 4, std::move(forgotten.sender));
  slots.forget_conversation("c1");
  EXPECT_EQ(forgotten.receiver.try_recv().error(), ReplyError::Closed);
}

}  // namespace
}  // namespace host_slots_test
