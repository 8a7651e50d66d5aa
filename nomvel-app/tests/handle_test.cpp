/*
 * Drives the shell's handles, start gate, operations and result slots over shared state that no
 * thread serves, so a test sends a message and then inspects the mailbox, timer or gate itself.
 * Ownership ties much of it together: registered handles are counted in the mailbox, and the end
 * of the last one closes it, stops the timer and stops a gate that is not yet running. A send goes
 * through a handle, which may wrap the message in its window's envelope, and comes back to the
 * caller when the mailbox refuses it.
 */
#include "nomvel/app/actor/handle.hpp"

#include <gtest/gtest.h>

#include <string>

#include "handle_support.hpp"
#include "nomvel/app/actor/requests.hpp"
#include "nomvel/app/actor/shared_state.hpp"
#include "nomvel/app/actor/timer.hpp"

namespace nomvel::app {
namespace handle_test {

using namespace test_support;

// GoogleTest builds a new object for each test, so a test may close the mailbox, move the owner
// away or drop the state without touching the next one.
class Handle : public ::testing::Test, protected ShellFixture {
 protected:
  // Reads the count the mailbox keeps, so the tests can hold it against what registered() says on
  // the handles themselves.
  std::uint64_t owners() {
    return state->mailbox.recover([](ShellMailbox& box, bool) { return box.owners; });
  }
  bool closed() {
    return state->mailbox.recover([](ShellMailbox& box, bool) { return box.closed; });
  }
};

TEST_F(Handle, OnlyRegisteredCopiesOwnTheMailboxAndTheLastOneClosesItAndStopsTheGate) {
  EXPECT_TRUE(owner.registered());
  EXPECT_EQ(owners(), 1u);
  {
    ShellActorHandle plain(owner);  // a copy is not an owner
    ShellActorHandle scoped = owner.window_scoped(9);
    ShellActorHandle second = owner.registered_copy();
    EXPECT_FALSE(plain.registered());
    EXPECT_FALSE(scoped.registered());
    EXPECT_TRUE(second.registered());
    // The fixture's owner and second make 2; plain and scoped add nothing.
    EXPECT_EQ(owners(), 2u);
    ShellActorHandle moved(std::move(second));  // moving carries the ownership, it does not release it
    EXPECT_EQ(owners(), 2u);
  }
  // second was emptied by the move and moved held its registration, so the end of the block takes
  // the count from 2 to 1 and not to 0.
  EXPECT_EQ(owners(), 1u);
  EXPECT_FALSE(closed());
  EXPECT_EQ(gate_state(), 0);

  // A plain copy outlives the close without holding it back, and still reaches the mailbox for the
  // last two checks.
  ShellActorHandle keeper(owner);
  { ShellActorHandle last(std::move(owner)); }
  EXPECT_TRUE(closed());
  EXPECT_EQ(gate_state(), kShellGateStopped);
  EXPECT_FALSE(keeper.registered_copy().registered());  // no new owner once closed
  EXPECT_FALSE(try_send_to_shell_actor(keeper, message(kPlain)));
}

// The last owner's end: the timer's deadlines are unset but the one armed through arm_timer_deadline, and the start
// gate is stopped from any state up to 2 while a shell that went on is left to its mailbox.
TEST(HandleCopies, TheLastOwnersEndStopsTheTimerAndAGateNotYetRunning) {
  using namespace std::chrono_literals;
  struct Case {
    std::uint8_t gate_before;
    std::uint8_t gate_after;
  };
  // A stop turns 0, 1 and 2 into 4; 3 is the only state it leaves that is not already 4.
  const Case cases[] = {{0, 4}, {1, 4}, {2, 4}, {3, 3}, {4, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "gate at " << int{c.gate_before});
    ShellFixture shell;
    shell.gate->state.recover([&](std::uint8_t& s, bool) { s = c.gate_before; });
    // All three deadlines get the same time, so the checks at the end turn only on which slots are
    // still set.
    const auto at = shell.clock.now() + 5s;
    arm_timer_deadline(*shell.state, at);
    arm_timer_kind_36(*shell.state, at);
    arm_timer_kind_163(*shell.state, at);
    {
      // Registered before the first owner goes, so the count runs 1, 2, 1 and reaches 0 only when
      // this scope ends.
      ShellActorHandle second = shell.owner.registered_copy();
      { ShellActorHandle first(std::move(shell.owner)); }
      // Another owner still lives: nothing closes.
      EXPECT_FALSE(shell.state->mailbox.recover([](ShellMailbox& box, bool) { return box.closed; }));
      // A slot that the last owner's end clears is still set here, so the first owner's end did
      // not stop the timer.
      EXPECT_TRUE(shell.state->timer.recover([](TimerDeadlines& d, bool) { return d.slot2.has_value(); }));
    }
    EXPECT_TRUE(shell.state->mailbox.recover([](ShellMailbox& box, bool) { return box.closed; }));
    shell.state->timer.recover([&](TimerDeadlines& d, bool) {
      EXPECT_TRUE(d.stopped);
      EXPECT_EQ(d.slot0, Deadline(at));
      EXPECT_FALSE(d.slot1.has_value());
      EXPECT_FALSE(d.slot2.has_value());
    });
    EXPECT_EQ(shell.gate_state(), c.gate_after);
  }
}

TEST_F(Handle, ACopyMadeAfterTheCloseOwnsNothingAndItsEndChangesNothing) {
  ShellActorHandle keeper(owner);
  // Closed directly and not through the last owner's end, so one owner is still registered and the
  // gate has not been stopped.
  close_mailbox();
  // State 1 makes a stop visible: if the end of late counted as a last owner's end, the gate would
  // read 4 below.
  gate->state.recover([](std::uint8_t& s, bool) { s = 1; });
  {
    ShellActorHandle late = keeper.registered_copy();
    EXPECT_FALSE(late.registered());
    EXPECT_EQ(owners(), 1u);
    auto refused = send_to_shell_actor(late, message(kPlain, 1));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().outcome, PushOutcome::Closed);
  }
  EXPECT_EQ(owners(), 1u);
  EXPECT_EQ(gate_state(), 1);
}

TEST_F(Handle, ARegisteredCopyOfAWindowScopedHandleKeepsItsWindow) {
  const ShellActorHandle scoped = owner.window_scoped(0x51);
  // Registration and window are separate properties: scoped is not registered, yet its registered
  // copy takes over the window.
  const ShellActorHandle copy = scoped.registered_copy();
  EXPECT_TRUE(copy.registered());
  EXPECT_EQ(copy.window(), std::optional<std::uint64_t>(0x51));
  EXPECT_EQ(owner.registered_copy().window(), std::nullopt);
}

TEST_F(Handle, AWindowScopedHandleWrapsEveryKindButShutdownInItsWindow) {
  // A global handle sends the message as it is.
  ASSERT_TRUE(send_to_shell_actor(owner, message(kPlain, 5)).has_value());
  EXPECT_EQ(queue_of(*state), (std::vector<Queued>{{kPlain, 5}}));
  EXPECT_EQ(recv_shell_message(*state).kind(), kPlain);

  const ShellActorHandle scoped = owner.window_scoped(0x77);
  // Shutdown goes last because a mailbox that has accepted it takes no further messages.
  for (std::uint8_t kind : {std::uint8_t{kPlain}, std::uint8_t{141}, kShellEngineEvent, kShellShutdown}) {
    ASSERT_TRUE(try_send_to_shell_actor(scoped, ShellMessage(kind)));
  }
  const ShellMessage first = recv_shell_message(*state);
  ASSERT_EQ(first.kind(), kShellEnvelope);
  // The envelope holds the window in word 8, while the message that was sent is reached through
  // envelope_inner().
  EXPECT_EQ(first.word(8), 0x77u);
  EXPECT_EQ(first.envelope_inner()->kind(), kPlain);
  EXPECT_EQ(recv_shell_message(*state).envelope_inner()->kind(), 141);
  EXPECT_EQ(recv_shell_message(*state).envelope_inner()->kind(), kShellEngineEvent);
  // Shutdown concerns the whole shell, so it arrives bare even from a window's handle.
  EXPECT_EQ(recv_shell_message(*state).kind(), kShellShutdown);
}

TEST_F(Handle, ARefusedSendHandsBackWhatWasPushed) {
  close_mailbox();
  auto refused = send_to_shell_actor(owner.window_scoped(3), message(kPlain, 42));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().outcome, PushOutcome::Closed);
  EXPECT_EQ(refused.error().message.kind(), kShellEnvelope);
  // What comes back is the envelope and not the message as the caller passed it, so the caller's
  // 42 is found one level down.
  EXPECT_EQ(refused.error().message.envelope_inner()->word(112), 42u);
}

TEST_F(Handle, TheWeakHandleNeitherKeepsTheShellAliveNorWrapsItsMessages) {
  const WeakShellActorHandle weak = owner.window_scoped(4).weak();
  EXPECT_TRUE(shell_actor_is_accepting(weak));
  EXPECT_TRUE(send_to_shell_actor_weak(weak, message(kPlain, 1)));
  EXPECT_EQ(queue_of(*state), (std::vector<Queued>{{kPlain, 1}}));

  // Fills the open mailbox to its limit, so the refusal comes from a full queue and not from a
  // closed one.
  prefill(*state, kPlain, kShellMailboxLimit);
  EXPECT_FALSE(send_to_shell_actor_weak(weak, message(kPlain, 2)));  // refused: dropped, reported as false

  { ShellActorHandle gone(std::move(owner)); }
  // The fixture holds its own shared pointer to the state, so ending the last owner is not enough
  // to make the weak handle expire.
  state.reset();
  EXPECT_EQ(weak.lock(), nullptr);
  EXPECT_FALSE(send_to_shell_actor_weak(weak, message(kPlain, 3)));
  EXPECT_FALSE(shell_actor_is_accepting(weak));
}

TEST_F(Handle, TheShellStopsAcceptingOnceShutdownIsTakenThoughTheMailboxIsOpen) {
  const WeakShellActorHandle weak = owner.weak();
  // The message is only queued, not received: its acceptance alone ends accepting.
  accept_shutdown();
  EXPECT_FALSE(closed());
  EXPECT_FALSE(shell_actor_is_accepting(weak));
}

TEST_F(Handle, APoisonedMailboxIsNotAccepting) {
  // Nothing is closed and no shutdown is queued; an exception thrown while the mailbox was held is
  // enough.
  poison_mailbox();
  EXPECT_FALSE(shell_actor_is_accepting(owner.weak()));
}

struct GateCase {
  std::uint8_t before;
  bool release_moves;
  std::uint8_t after_release;
  std::uint8_t after_stop;
};
// A release takes 0 and 1 to 2 and changes nothing from 2 on. A stop takes 0 to 2 to 4 and leaves
// 3 alone.
const GateCase kGateCases[] = {
    {0, true, 2, 4}, {1, true, 2, 4}, {2, false, 2, 4}, {3, false, 3, 3}, {4, false, 4, 4},
};

TEST_F(Handle, TheStartGateMovesOnlyForwardAndAStopLeavesARunningShellRunning) {
  for (const GateCase& c : kGateCases) {
    SCOPED_TRACE(::testing::Message() << "from state " << int{c.before});
    ShellStartGate released(clock);
    released.state.recover([&](std::uint8_t& s, bool) { s = c.before; });
    // Taken before the release, so the check below can tell that the wake value changes exactly
    // when the state moves.
    const auto woken = released.wake.load();
    EXPECT_EQ(release_shell_start_gate(released), c.release_moves);
    EXPECT_EQ(released.state.recover([](std::uint8_t& s, bool) { return s; }), c.after_release);
    EXPECT_EQ(released.wake.load() != woken, c.release_moves);

    // A second gate set to the same state, so the stop does not start from what the release left
    // behind.
    ShellStartGate stopped(clock);
    stopped.state.recover([&](std::uint8_t& s, bool) { s = c.before; });
    stop_shell_start_gate(stopped);
    EXPECT_EQ(stopped.state.recover([](std::uint8_t& s, bool) { return s; }), c.after_stop);
  }
}

struct OperationCase {
  const char* name;
  std::size_t token_bytes;
  std::uint8_t inner;
  bool accepted;
};
// The lengths stand on both sides of each limit: 1 and 64 pass, 0 and 65 do not. Kinds 27, 70 and
// 135 pass while 47 and 48 between them fail, so the admitted kinds are not one unbroken range.
const OperationCase kOperations[] = {
    {"shortest token", 1, 27, true},
    {"longest token", 64, 135, true},
    {"empty token", 0, 27, false},
    {"token of 65 bytes", 65, 27, false},
    {"inner kind inside a range", 1, 70, true},
    {"inner kind 47 itself", 1, 47, false},
    {"inner kind between ranges", 1, 48, false},
    {"inner kind past the last", 1, 136, false},
    {"inner kind 0", 1, 0, false},
};

TEST_F(Handle, AnOperationNeedsAToken1To64BytesLongAndAnAdmittedInnerKind) {
  for (const OperationCase& c : kOperations) {
    SCOPED_TRACE(c.name);
    // A new mailbox for each case, so the queue holds this case's message or nothing.
    auto fresh = std::make_shared<ShellSharedState>(clock);
    // This handle is the only owner of fresh, so its end stops the fixture's gate in the first
    // round; later operations are accepted all the same.
    const ShellActorHandle handle = ShellActorHandle::owner(fresh, workers, gate);
    const std::string token(c.token_bytes, 'a');
    EXPECT_EQ(submit_shell_operation_message(handle, token, message(c.inner, 9)), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(queued(*fresh), 0u);
      continue;
    }
    ShellMessage m = recv_shell_message(*fresh);
    ASSERT_EQ(m.kind(), kShellOperation);
    // The operation carries the inner message at 8 and its token at 16.
    EXPECT_EQ(m.attached<ShellMessage>(8)->kind(), c.inner);
    EXPECT_EQ(m.attached<ShellMessage>(8)->word(112), 9u);
    EXPECT_EQ(*m.attached<std::string>(16), token);
  }
}

TEST_F(Handle, AnOperationRefusedByTheMailboxIsDropped) {
  // The token and the kind below are both admissible, so the refusal can only come from the
  // accepted shutdown, which is the one message left in the queue.
  accept_shutdown();
  EXPECT_FALSE(submit_shell_operation_message(owner, "0123456789abcdef", message(27)));
  EXPECT_EQ(queued(*state), 1u);
}

TEST_F(Handle, FillingAResultSlotReplacesItsValueAndLetsGoOfTheProducer) {
  auto a = new_shell_result_slot_a();
  // A second reference to the producer lets the test fill the same slot twice, although each fill
  // takes its producer by move.
  auto producer = a.producer;
  ShellResultA first{};
  first[0] = 1;
  fill_shell_result_slot_a(std::move(a.producer), first);
  ShellResultA second{};
  // Set at another index than in first, so a fill that merged the values instead of replacing them
  // would leave first's 1 behind and fail the comparison.
  second[591] = 2;
  fill_shell_result_slot_a(std::move(producer), second);
  EXPECT_EQ(a.shell.use_count(), 1);
  a.shell->recover([&](std::optional<ShellResultA>& v, bool) { EXPECT_EQ(v, second); });

  auto b = new_shell_result_slot_b();
  // The shell's side and the producer's side share one slot, hence 2 until the fill releases the
  // producer.
  EXPECT_EQ(b.shell.use_count(), 2);
  fill_shell_result_slot_b(std::move(b.producer), ShellResultB{7});
  EXPECT_EQ(b.shell.use_count(), 1);
  b.shell->recover([](std::optional<ShellResultB>& v, bool) { EXPECT_EQ((*v)[0], 7); });
}

}  // namespace handle_test
}  // namespace nomvel::app
