#include "nomvel/app/actor/reply_slot.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "nomvel/app/actor/mailbox.hpp"
#include "nomvel/app/actor/requests.hpp"
#include "nomvel/app/actor/shared_state.hpp"
#include "nomvel/base/thread.hpp"
#include "nomvel/platform/fakes.hpp"

namespace nomvel::app {
namespace reply_slot_test {

using namespace std::chrono_literals;

// An answer that counts its live copies, so a dropped answer shows as freed.
struct Counted {
  explicit Counted(int value, std::shared_ptr<std::atomic<int>> live) : value(value), live(std::move(live)) {
    ++*this->live;
  }
  Counted(const Counted& other) : value(other.value), live(other.live) { ++*live; }
  Counted(Counted&& other) noexcept : value(other.value), live(other.live) { ++*live; }
  Counted& operator=(Counted&& other) noexcept {
    --*live;
    value = other.value;
    live = other.live;
    ++*live;
    return *this;
  }
  ~Counted() { --*live; }
  int value;
  std::shared_ptr<std::atomic<int>> live;
};

struct Calls {
  std::shared_ptr<std::atomic<int>> live = std::make_shared<std::atomic<int>>(0);
  std::atomic<int> calls{0};
  std::atomic<int> last{0};
  Counted answer(int value) const { return Counted(value, live); }
  ShellReplyRef<Counted> slot() {
    return new_shell_reply_slot<Counted>([this](Counted c) {
      ++calls;
      last = c.value;
    });
  }
};

TEST(ShellReplySlot, OnlyTheFirstCompletionReachesTheCallbackAndLaterAnswersAreFreed) {
  Calls calls;
  auto slot = calls.slot();
  complete_shell_reply(slot, calls.answer(1));
  EXPECT_FALSE(slot->waiting());
  complete_shell_reply(slot, calls.answer(2));  // a late port answer after the shell's refusal
  EXPECT_EQ(calls.calls, 1);
  EXPECT_EQ(calls.last, 1);
  EXPECT_EQ(*calls.live, 0);
  complete_shell_reply(ShellReplyRef<Counted>{}, calls.answer(3));  // no slot at all: the answer is dropped
  EXPECT_EQ(*calls.live, 0);
}

TEST(ShellReplySlot, TheCallbackRunsAfterTheUnlockSoItMayCompleteSlotsAndPostToTheShell) {
  ShellSharedState shared;
  ASSERT_TRUE(register_shell_owner(shared));
  Calls inner;
  auto other = inner.slot();
  ShellReplyRef<Counted> self;
  auto slot = new_shell_reply_slot<Counted>([&](Counted c) {
    complete_shell_reply(self, inner.answer(c.value + 10));   // the same slot again: spent, so dropped
    complete_shell_reply(other, inner.answer(c.value + 20));  // another slot
    EXPECT_TRUE(shell_mailbox_push(shared, ShellMessage(9)).has_value());
  });
  self = slot;
  complete_shell_reply(std::move(slot), inner.answer(1));
  EXPECT_EQ(inner.calls, 1);
  EXPECT_EQ(inner.last, 21);
  const auto queued = close_shell_mailbox(shared);
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].kind(), 9);
  self.reset();
  EXPECT_EQ(*inner.live, 0);
}

TEST(ShellReplySlot, AnArmedSlotFreedUnansweredClosesTheChannelOrLeavesTheCellEmpty) {
  platform::ManualClock clock;
  {  // the channel callback
    auto [sender, receiver] = base::make_reply<int>(clock);
    auto slot = new_shell_reply_slot<int>(shell_channel_reply(std::move(sender)));
    ShellMessage message(19);
    message.attach(24, ShellReplyHandle<int>(std::move(slot)));
    EXPECT_EQ(receiver.try_recv().error(), base::ReplyError::Timeout);
    { ShellMessage dropped = std::move(message); }  // the refused message is only dropped
    EXPECT_EQ(receiver.try_recv().error(), base::ReplyError::Closed);
  }
  {  // the answer cell
    auto cell = std::make_shared<ShellAnswerCell<int>>(clock);
    auto slot = new_shell_reply_slot<int>(shell_cell_reply(cell));
    EXPECT_EQ(cell.use_count(), 2);
    slot.reset();
    EXPECT_EQ(cell.use_count(), 1);
    EXPECT_EQ(wait_shell_answer(*cell, clock.now()), std::nullopt);
  }
}

TEST(ShellReplySlot, AnAnswerForAGoneRequesterIsDroppedWithoutBlocking) {
  Calls calls;
  auto [sender, receiver] = base::make_reply<Counted>();
  auto slot = new_shell_reply_slot<Counted>(shell_channel_reply(std::move(sender)));
  { auto gone = std::move(receiver); }
  complete_shell_reply(std::move(slot), calls.answer(1));
  EXPECT_EQ(*calls.live, 0);
}

TEST(ShellReplySlot, TheAnswerCellReplacesSignalsAndReleasesItsReference) {
  auto cell = std::make_shared<ShellAnswerCell<int>>();
  std::optional<int> seen;
  auto waiter =
      *base::Thread::start("cell waiter", [&] { seen = wait_shell_answer(*cell, platform::real_clock().now() + 10s); });
  auto slot = new_shell_reply_slot<int>(shell_cell_reply(cell));
  complete_shell_reply(std::move(slot), 7);
  ASSERT_TRUE(waiter.join_until(std::chrono::steady_clock::now() + 10s));
  EXPECT_EQ(seen, 7);
  EXPECT_EQ(cell.use_count(), 1);  // the slot and its callback are gone
  // Storing again replaces what the cell holds.
  store_shell_answer(cell, 8);
  store_shell_answer(cell, 9);
  EXPECT_EQ(wait_shell_answer(*cell, platform::real_clock().now()), 9);
}

TEST(ShellReplySlot, ARequestJoinCompletesOnceWhenItsLastPartIsIn) {
  const struct {
    const char* name;
    std::vector<std::uint8_t> codes;
    std::optional<ShellRequestOutcome> outcome;
  } cases[] = {
      {"success, failure, success", {5, 3, 5}, ShellRequestOutcome{3, false}},
      {"all succeed", {5, 5, 5}, ShellRequestOutcome{std::nullopt, false}},
      {"a part sets the flag", {5, 6, 5}, ShellRequestOutcome{std::nullopt, true}},
      {"the first failure is kept", {4, 3, 6}, ShellRequestOutcome{4, false}},
      {"a part still out", {5, 5}, std::nullopt},
      {"parts beyond the count", {5, 5, 5, 3, 3}, ShellRequestOutcome{std::nullopt, false}},
  };
  for (const auto& c : cases) {
    int completions = 0;
    std::optional<ShellRequestOutcome> got;
    ShellRequestJoin join(3, new_shell_reply_slot<ShellRequestOutcome>([&](ShellRequestOutcome o) {
                            ++completions;
                            got = o;
                          }));
    for (std::uint8_t code : c.codes) join_shell_sub_answer(join, code);
    EXPECT_EQ(got, c.outcome) << c.name;
    EXPECT_EQ(completions, c.outcome ? 1 : 0) << c.name;
  }
}

TEST(ShellReplySlot, PartSlotsCountIntoTheirJoinAsSuccessOrFailureThree) {
  std::vector<ShellRequestOutcome> got;
  auto join = std::make_shared<ShellRequestJoin>(
      3, new_shell_reply_slot<ShellRequestOutcome>([&](ShellRequestOutcome o) { got.push_back(o); }));
  std::vector<ShellReplyRef<ShellRequestOutcome>> parts;
  for (int i = 0; i < 3; ++i) parts.push_back(new_shell_reply_slot<ShellRequestOutcome>(shell_join_reply(join)));
  join.reset();  // the parts' callbacks keep the join
  complete_shell_reply(parts[0], ShellRequestOutcome{});
  complete_shell_reply(parts[1], ShellRequestOutcome{7, false});  // any failure counts as 3
  complete_shell_reply(parts[1], ShellRequestOutcome{});          // spent
  complete_shell_reply(parts[2], ShellRequestOutcome{});
  EXPECT_EQ(got, (std::vector<ShellRequestOutcome>{{3, false}}));
}

TEST(ShellReplySlot, AnyThreadMayCompleteAndExactlyOneAnswerArrives) {
  for (int round = 0; round < 50; ++round) {
    Calls calls;
    auto slot = calls.slot();
    std::vector<std::thread> producers;
    std::atomic<bool> go{false};
    for (int t = 0; t < 4; ++t) {
      producers.emplace_back([&, t, ref = slot] {
        while (!go) std::this_thread::yield();
        complete_shell_reply(ref, calls.answer(t));
      });
    }
    slot.reset();
    go = true;
    for (auto& p : producers) p.join();
    EXPECT_EQ(calls.calls, 1);
    EXPECT_EQ(*calls.live, 0);
  }
}

TEST(ShellReplySlot, ACallReplyHandleIsOneSlotWhateverItsCopies) {
  int calls = 0;
  ResourceCallReply reply([&](core::resources::ResourceReply) { ++calls; });
  const ResourceCallReply copy = reply;  // the port's completion keeps a reference of its own
  copy(core::resources::ResourceReply{});
  reply(core::resources::ResourceReply{});
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(static_cast<bool>(ResourceCallReply{}));
}

TEST(ShellReplySlot, ASynchronousCallWaitsInItsCellForTheShellsAnswer) {
  namespace notes = core::notes;
  namespace res = core::resources;
  const auto profile = core::ids::ProfileId(core::Ulid{1, 2});
  ShellSharedState shared;
  ASSERT_TRUE(register_shell_owner(shared));
  // The shell answers each data call with a reply naming the kind it came as.
  auto shell = *base::Thread::start("shell", [&] {
    for (ShellMessage m = recv_shell_message(shared); m.kind() != kShellNoMoreMessages;
         m = recv_shell_message(shared)) {
      if (auto* reply = m.attached<NoteCallReply>(24)) {
        EXPECT_EQ(m.word(32), 1u);
        (*reply)(notes::NoteReply{"notes", notes::response::Error{notes::NoteError::Invalid}});
      } else if (auto* listing = m.attached<ResourceCallReply>(24)) {
        (*listing)(res::ResourceReply{"tasks", res::response::Error{res::ResourceError::Invalid}});
      }
    }
  });
  const auto deadline = platform::real_clock().now() + 10s;
  const auto noted = call_shell_notes_now(shared, profile, notes::call::Get{"n"}, deadline);
  ASSERT_TRUE(noted);
  EXPECT_EQ(noted->profile, "notes");
  const auto listed = call_shell_resources_now(shared, profile, res::call::Get{"r"}, deadline);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->profile, "tasks");
  close_shell_mailbox(shared);
  ASSERT_TRUE(shell.join_until(std::chrono::steady_clock::now() + 10s));
  // A mailbox that refuses answers at once, as a refused message is answered.
  const auto refused = call_shell_notes_now(shared, profile, notes::call::Get{"n"}, deadline);
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, (notes::NoteReply{std::nullopt, notes::response::Error{notes::NoteError::Unavailable}}));
}

}  // namespace reply_slot_test
}  // namespace nomvel::app
