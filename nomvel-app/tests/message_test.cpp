/*
 * Checks ShellMessage without a mailbox: who owns a value attached to the payload, and where plain
 * fields land in its bytes. Ownership is watched from the receiving end of a reply, which closes
 * once the message holding the sender is dropped.
 */
#include "nomvel/app/actor/message.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "actor_support.hpp"

namespace nomvel::app {
namespace message_test {

using namespace test_support;

TEST(ShellMessage, OwnsItsValuesUntilItIsDropped) {
  platform::ManualClock clock;
  auto [m, reply] = request(kKeyedRequest, clock);
  m.set_word(8, 42);

  ShellMessage moved = std::move(m);
  // Reads the moved-from message on purpose: it must own nothing, or the sender would have two
  // owners.
  EXPECT_FALSE(m.owns(kReplyAt));
  EXPECT_TRUE(moved.owns(kReplyAt));
  EXPECT_EQ(moved.word(8), 42u);
  EXPECT_FALSE(reply_closed(reply));  // still owned, by the moved-to message

  ShellMessage other(3);
  other = std::move(moved);
  EXPECT_EQ(other.kind(), kKeyedRequest);
  EXPECT_FALSE(reply_closed(reply));
  other = ShellMessage(3);  // assignment drops what it held
  EXPECT_TRUE(reply_closed(reply));
}

TEST(ShellMessage, AValueCanBeTakenOutAndTheSenderStillAnswers) {
  platform::ManualClock clock;
  auto [m, reply] = request(kKeyedRequest, clock);
  // A failed detach leaves the value in place, so the next line can still take it.
  EXPECT_FALSE(m.detach<int>(kReplyAt).has_value());  // another type is not taken
  auto sender = m.detach<base::ReplySender<int>>(kReplyAt);
  ASSERT_TRUE(sender.has_value());
  EXPECT_FALSE(m.owns(kReplyAt));
  EXPECT_EQ(m.word(kReplyAt), 0u);
  EXPECT_TRUE(sender->send(5));
  EXPECT_EQ(reply.recv_until(clock.now()), 5);
}

// A reply sender has one owner, so the copy gets an empty slot with a zero word, while the shared
// pointer stays attached in both.
TEST(ShellMessage, ACloneCopiesEnvelopesAndSharedValuesButNoReplySender) {
  platform::ManualClock clock;
  auto [inner, reply] = request(kKeyedRequest, clock);
  inner.attach(40, std::make_shared<int>(7));
  const ShellMessage original = ShellMessage::envelope(11, std::move(inner));

  const ShellMessage copy = original.clone();
  EXPECT_EQ(copy.kind(), kShellEnvelope);
  EXPECT_EQ(copy.word(8), 11u);
  const ShellMessage* copied_inner = copy.envelope_inner();
  ASSERT_NE(copied_inner, nullptr);
  EXPECT_NE(copied_inner, original.envelope_inner());  // a copy, not a second owner of the same message
  EXPECT_FALSE(copied_inner->owns(kReplyAt));
  EXPECT_EQ(copied_inner->word(kReplyAt), 0u);
  ASSERT_NE(copied_inner->attached<std::shared_ptr<int>>(40), nullptr);
  EXPECT_EQ(**copied_inner->attached<std::shared_ptr<int>>(40), 7);
  EXPECT_TRUE(original.envelope_inner()->owns(kReplyAt));
  EXPECT_FALSE(reply_closed(reply));
}

TEST(ShellMessage, PayloadFieldsAndInstantsKeepTheirPositions) {
  ShellMessage m(150);
  m.set_word(8, 0x1122334455667788u).set_u32(40, 7).set_byte(1, 9);
  const auto instant = platform::Clock::time_point(std::chrono::seconds(12) + std::chrono::nanoseconds(345));
  m.set_instant(32, 40, instant);
  // Words are stored low byte first: 0x88 at byte 8, 0x11 at byte 15.
  EXPECT_EQ(m.bytes()[8], 0x88);
  EXPECT_EQ(m.bytes()[15], 0x11);
  EXPECT_EQ(m.word(32), 12u);
  EXPECT_EQ(m.u32(40), 345u);
  EXPECT_EQ(m.instant(32, 40), instant);
  EXPECT_EQ(m.byte(1), 9);
}

TEST(ShellMessageDeathTest, AFieldWrittenOverAnOwnedValueStopsTheProgram) {
  // This style runs the test program anew for the dying statement instead of only forking.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // An envelope owns its inner message at byte 16, so a plain write there must abort rather than
  // overwrite the owner.
  EXPECT_DEATH(
      {
        ShellMessage m = ShellMessage::envelope(1, ShellMessage(9));
        m.set_word(16, 0);
      },
      "shell: message field over an owned value at byte 16");
}

}  // namespace
}  // namespace nomvel::app
