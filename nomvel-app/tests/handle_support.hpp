#pragma once
// A shell without threads for the handle tests: its shared state, worker set and start gate on the manual clock, and
// the owner handle over them. Tests play the shell by taking messages out of the mailbox themselves.

#include <memory>
#include <string>

#include "actor_support.hpp"
#include "nomvel/app/actor/handle.hpp"
#include "nomvel/app/actor/shared_state.hpp"
#include "nomvel/app/actor/workers.hpp"

namespace nomvel::app::test_support {

struct ShellFixture {
  platform::ManualClock clock;
  std::shared_ptr<ShellSharedState> state = std::make_shared<ShellSharedState>(clock);
  std::shared_ptr<AppWorkerSet> workers = std::make_shared<AppWorkerSet>(clock);
  std::shared_ptr<ShellStartGate> gate = std::make_shared<ShellStartGate>(clock);
  ShellActorHandle owner = ShellActorHandle::owner(state, workers, gate);

  void close_mailbox() { close_shell_mailbox(*state); }
  void accept_shutdown() { ASSERT_EQ(push(*state, ShellMessage(kShellShutdown)), PushOutcome::Accepted); }
  std::uint8_t gate_state() { return gate->state.recover([](std::uint8_t& s, bool) { return s; }); }
  void poison_mailbox() {
    try {
      state->mailbox.with([](ShellMailbox&) -> int { throw std::string("broken"); });
    } catch (const std::string&) {
    }
  }
};

// What a reply receiver holds right now, without waiting.
template <class T, class Describe>
std::string reply_now(base::ReplyReceiver<T>& receiver, Describe describe) {
  auto got = receiver.recv_until(platform::Clock::time_point::min());
  if (!got) return got.error() == base::ReplyError::Closed ? "closed" : "waiting";
  return describe(*got);
}

}  // namespace nomvel::app::test_support
