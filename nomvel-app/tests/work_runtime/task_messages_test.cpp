// The message slots of a page run: which message a full set keeps, how long a kept message is, and when the page
// run's waiter is woken.

#include "nomvel/app/work_runtime/task_messages.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace nomvel::app::work_runtime {
namespace {

core::Ulid message_recipient(std::uint64_t n) { return core::Ulid{1, n}; }

struct MessageSlots : ::testing::Test {
  MessageSlots() {
    slots.waiter.register_waker([this] { ++wakes; });
  }
  // The waiter looked again, so the next wake counts.
  void rearm() { slots.waiter.take_notified(); }
  TaskMessageSlots slots;
  int wakes = 0;
};

TEST_F(MessageSlots, ASeventeenthRecipientTakesTheFirstReadSlotOrIsDropped) {
  for (std::uint64_t n = 1; n <= kTaskMessageSlots; ++n) post_task_message(slots, message_recipient(n), "m", nullptr);
  post_task_message(slots, message_recipient(17), "all unread", nullptr);
  EXPECT_FALSE(read_task_message(slots, message_recipient(17)).has_value());

  mark_task_message_read(slots, message_recipient(9));
  mark_task_message_read(slots, message_recipient(4));
  post_task_message(slots, message_recipient(17), "kept", nullptr);
  EXPECT_FALSE(read_task_message(slots, message_recipient(4)).has_value());
  EXPECT_TRUE(read_task_message(slots, message_recipient(9)).has_value());
  const auto kept = read_task_message(slots, message_recipient(17));
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->text, "kept");
  EXPECT_EQ(kept->unread, 1);

  // A recipient that holds a slot is replaced in place, even with every slot unread.
  mark_task_message_read(slots, message_recipient(9));
  post_task_message(slots, message_recipient(18), "takes 9", nullptr);
  post_task_message(slots, message_recipient(18), "replaced", nullptr);
  EXPECT_EQ(read_task_message(slots, message_recipient(18))->text, "replaced");
}

TEST_F(MessageSlots, KeepsTheFirst2048Characters) {
  const std::string euro = "\xE2\x82\xAC";
  std::string long_text;
  for (int i = 0; i < 3'000; ++i) long_text += euro;
  post_task_message(slots, message_recipient(1), long_text, nullptr);
  EXPECT_EQ(read_task_message(slots, message_recipient(1))->text, long_text.substr(0, 2'048 * euro.size()));
}

TEST_F(MessageSlots, WakesTheWaiterForANewHandleAndForAReadMessageOnly) {
  auto ack = std::make_shared<int>(1);
  struct Step {
    const char* name;
    std::function<void(TaskMessageSlots&)> act;
    int wakes;
  };
  const Step steps[] = {
      {"no handle", [](auto& s) { post_task_message(s, message_recipient(1), "a", nullptr); }, 0},
      {"first handle", [&](auto& s) { post_task_message(s, message_recipient(1), "b", ack); }, 1},
      {"handle again", [&](auto& s) { post_task_message(s, message_recipient(1), "c", ack); }, 0},
      {"new recipient with handle", [&](auto& s) { post_task_message(s, message_recipient(2), "d", ack); }, 1},
      {"marked read", [](auto& s) { mark_task_message_read(s, message_recipient(2)); }, 1},
      {"marked read again", [](auto& s) { mark_task_message_read(s, message_recipient(2)); }, 0},
      {"unknown recipient read", [](auto& s) { mark_task_message_read(s, message_recipient(7)); }, 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    rearm();
    const int before = wakes;
    step.act(slots);
    EXPECT_EQ(wakes - before, step.wakes);
  }
  // Without re-arming, a second wake is not delivered.
  post_task_message(slots, message_recipient(3), "e", ack);
  post_task_message(slots, message_recipient(4), "f", ack);
  EXPECT_EQ(wakes, 4);
}

TEST_F(MessageSlots, AWakerThatPostsAgainRunsWithoutTheLocks) {
  int inner = 0;
  slots.waiter.register_waker([&] {
    ++inner;
    slots.waiter.register_waker([&] { ++inner; });
    post_task_message(slots, message_recipient(9), "from the waker", nullptr);
  });
  post_task_message(slots, message_recipient(1), "a", std::make_shared<int>(2));
  EXPECT_EQ(inner, 1);
  EXPECT_EQ(read_task_message(slots, message_recipient(9))->text, "from the waker");
}

TEST_F(MessageSlots, APoisonedLockDropsTheMessageAndItsHandle) {
  EXPECT_THROW((void)slots.slots.with([](auto&) -> int { throw std::runtime_error("holder failed"); }),
               std::runtime_error);
  auto ack = std::make_shared<int>(3);
  std::weak_ptr<int> watched = ack;
  post_task_message(slots, message_recipient(1), "lost", std::move(ack));
  EXPECT_TRUE(watched.expired());
  EXPECT_EQ(wakes, 0);
  EXPECT_FALSE(read_task_message(slots, message_recipient(1)).has_value());
}

}  // namespace
}  // namespace nomvel::app::work_runtime
