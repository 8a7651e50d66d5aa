// The storage actor thread's end: one completion signal, only after the command loop has returned.

#include <gtest/gtest.h>

#include "actor/client_state.hpp"
#include "nomvel/platform/fakes.hpp"

namespace nomvel::store {
namespace actor_thread_test {

TEST(StorageActorThread, SignalsOnceAfterTheLoopReturns) {
  platform::ManualClock clock;
  auto [sender, receiver] = base::make_channel<Ended>(1, clock);
  bool signalled_during_loop = true;
  // The probe runs inside the loop body, so a signal sent too early would be received there and
  // set the flag to true. The flag also starts as true, so a loop body that is not run at all
  // fails the test as well.
  run_storage_actor_thread([&] { signalled_during_loop = receiver.try_recv().has_value(); }, std::move(sender));
  EXPECT_FALSE(signalled_during_loop);
  EXPECT_TRUE(receiver.try_recv().has_value());
  auto second = receiver.try_recv();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), base::ChannelError::Closed) << "exactly one signal, and the sender is gone";
}

TEST(StorageActorThread, ADroppedReceiverIsNoFailure) {
  platform::ManualClock clock;
  auto [sender, receiver] = base::make_channel<Ended>(1, clock);
  { auto dropped = std::move(receiver); }
  bool served = false;
  // The completion signal has no receiver here; the loop must still be run and the function must
  // return normally.
  run_storage_actor_thread([&] { served = true; }, std::move(sender));
  EXPECT_TRUE(served);
}

}  // namespace actor_thread_test
}  // namespace nomvel::store
