/*
 * Drives agent ports, contexts, operations and navigation gates through their free functions and
 * checks the state each call leaves behind. A test usually builds a port over a Reports callback,
 * admits or starts something, then compares a copy of the locked port state with the texts
 * reported. OperationRig stores hand-offs in a queue, so a handler runs when the test runs the
 * closure. DropRig puts a real poll loop behind the context's poster, so the answer to a dropped
 * operation can be seen waiting, run or lost. Rigs and Reports are captured by address in
 * callbacks, so they have to outlive the ports and operations that use them.
 */
#include "nomvel/engine/agent_context_port.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "nomvel/base/thread.hpp"
#include "nomvel/engine/engine_port.hpp"
#include "nomvel/engine/operation_records.hpp"
#include "nomvel/platform/poll_loop.hpp"

namespace agent_context_port_test {

using namespace nomvel::engine;
using nomvel::base::Thread;
using nomvel::platform::Clock;

// Throws out of a callback that runs under the lock, which is what poisons it. The exception is
// caught here so that the test can go on and look at how the next caller copes with the poisoned
// state.
template <class T>
void poison_lock(nomvel::base::PoisonableLock<T>& lock) {
  try {
    (void)lock.with([](T&) -> int { throw std::runtime_error("holder failed"); });
  } catch (const std::runtime_error&) {
  }
}

// The engine's failure callback: collects the terminal texts, from any thread.
struct Reports {
  // Guards texts, because a failure can be reported from whichever thread makes the bad call, as
  // the concurrent release test does.
  std::mutex mutex;
  std::vector<std::string> texts;
  // The returned closure holds this, so a Reports has to be declared before the ports that receive
  // its callback and must not move while they live.
  EngineFailureCallback callback() {
    return [this](std::string_view text) {
      std::lock_guard lock(mutex);
      texts.emplace_back(text);
    };
  }
  // Hands out a copy made under the lock, so a comparison does not race with a report still being
  // added.
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    return texts;
  }
};

// Returns a snapshot. It goes through recover, not with, so the state can be read even after a
// holder has thrown; the flag passed to the callback is ignored. Later changes to the port do not
// show in a copy already taken.
AgentPortState port_state(const SharedAgentPort& port) {
  return port->state.recover([](AgentPortState& s, bool) { return s; });
}

// Takes a plain function pointer, so the lambdas given to it cannot capture anything. The fatal
// assertion needs a void function and returns from this helper alone; the calling test carries on
// after a failure here.
void set_port(const SharedAgentPort& port, void (*change)(AgentPortState&)) {
  ASSERT_TRUE(port->state.with(change).has_value());
}

// Sets both flags, the starting point for a port that can be claimed as settled, provided that
// nothing is held, in flight or pending on its handle.
void settle_port(AgentPortState& s) {
  s.sealed = true;
  s.settled = true;
}

// Flattens an admission to a number: the refusal code, or 0 when the variant holds a
// PortAdmission. That lets the tables below write 0 for "admitted".
std::uint8_t refusal(const AgentAdmission& admission) {
  const auto* code = std::get_if<std::uint8_t>(&admission);
  return code ? *code : 0;
}

// ---- Admissions ---------------------------------------------------------------------------------------------------

TEST(AgentPortAdmissions, TheSeventeenthWaitsForARelease) {
  Reports reports;
  const auto port = make_agent_port(reports.callback());
  const auto handle = make_agent_port_handle(port);
  std::vector<PortAdmission> admitted;
  // Takes all sixteen places. std::get throws if one of these is refused, so a lower limit fails
  // the test here and not at the checks below.
  for (int i = 0; i < 16; ++i) admitted.push_back(std::get<PortAdmission>(admit_agent_operation(handle)));
  EXPECT_EQ(refusal(admit_agent_operation(handle)), kAgentRefusedCapacity);
  // The second way in works on the port itself, not on a handle, and is held to the same count.
  EXPECT_EQ(refusal(admit_agent_operation_again(port)), kAgentRefusedCapacity);
  release_port_admission(admitted.back());
  EXPECT_EQ(refusal(admit_agent_operation(handle)), 0);
  // Sixteen again: 16 admitted, 1 released, 1 admitted. The PortAdmission from the line above was
  // a temporary and is already gone, so destroying an admission does not give its place back; an
  // explicit release does.
  EXPECT_EQ(port_state(port).in_flight, 16u);
  // The pair is the number in flight followed by the number held.
  EXPECT_EQ(agent_port_capacity(handle), (AgentPortCapacity{16, 0}));
  // Being full is an ordinary refusal, not a failure of the port, so nothing is reported.
  EXPECT_TRUE(reports.taken().empty());
}

TEST(AgentPortAdmissions, AClosedPortRefusesWithTen) {
  // want_first is the answer of admit_agent_operation on a handle, want_second that of
  // admit_agent_operation_again on the port. The two look at different things: a seal, a set
  // waiter or a closing owner stops the first alone, a claim by a list stops the second alone, and
  // a failed port stops both.
  struct Case {
    const char* name;
    void (*apply)(const SharedAgentPort&);
    std::uint8_t want_first;
    std::uint8_t want_second;
  };
  const Case cases[] = {
      {"sealed", [](const SharedAgentPort& p) { seal_agent_port(*p); }, kAgentFailed, 0},
      {"failed", [](const SharedAgentPort& p) { set_port(p, [](AgentPortState& s) { s.failed = true; }); },
       kAgentFailed, kAgentFailed},
      {"waiter set", [](const SharedAgentPort& p) { p->waiter->store(true); }, kAgentFailed, 0},
      {"owner closing",
       [](const SharedAgentPort& p) { p->owner_closing = std::make_shared<std::atomic<bool>>(true); }, kAgentFailed,
       0},
      {"claimed by a list",
       [](const SharedAgentPort& p) { set_port(p, [](AgentPortState& s) { s.list_claimed = true; }); }, 0,
       kAgentFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reports reports;
    const auto port = make_agent_port(reports.callback());
    c.apply(port);
    // Both calls go to the same port, so in the row for a claimed list the second call is refused
    // while the first one's admission is in flight.
    EXPECT_EQ(refusal(admit_agent_operation(make_agent_port_handle(port))), c.want_first);
    EXPECT_EQ(refusal(admit_agent_operation_again(port)), c.want_second);
  }
}

TEST(AgentPortAdmissions, ReleasingWhatWasNeverAdmittedFailsThePortOnce) {
  Reports reports;
  const auto port = make_agent_port(reports.callback());
  // Nothing is in flight, so there is no place to give back. The count is not taken below zero;
  // the port is failed and sealed and its waiter is set instead.
  release_agent_admission(*port);
  release_agent_admission(*port);
  const AgentPortState s = port_state(port);
  EXPECT_TRUE(s.failed);
  EXPECT_TRUE(s.sealed);
  EXPECT_TRUE(port->waiter->load());
  // Two bad releases, one text: a port that has already failed does not report again.
  EXPECT_EQ(reports.taken(), std::vector<std::string>{std::string(kAgentPortAdmissionFailure)});
  // A failed port has no capacity to give, which is an empty result and not a pair of zeros.
  EXPECT_FALSE(agent_port_capacity(port));
  EXPECT_EQ(agent_port_state(make_agent_port_handle(port)), kAgentFailed);
}

TEST(AgentPortAdmissions, ConcurrentDoubleReleasesReportOnce) {
  Reports reports;
  const auto port = make_agent_port(reports.callback());
  const auto handle = make_agent_port_handle(port);
  std::vector<PortAdmission> admitted;
  for (int i = 0; i < 8; ++i) admitted.push_back(std::get<PortAdmission>(admit_agent_operation(handle)));
  // Eight more admissions that nobody releases. They keep the count above zero, so a repeated
  // release that wrongly lowered it would show as less than 8 at the end instead of being hidden
  // at zero.
  for (int i = 0; i < 8; ++i) (void)std::get<PortAdmission>(admit_agent_operation(handle));
  // Holds the threads back until all four exist, so that their releases really overlap.
  std::atomic<bool> go{false};
  std::vector<Thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each thread releases the same eight admissions: 4 x 8 = 32 releases, of which 8 give a place
    // back and 24 are repeats. The port therefore goes from 16 in flight to 8.
    auto thread = Thread::start("releaser", [&] {
      while (!go.load()) std::this_thread::yield();
      for (const PortAdmission& admission : admitted) release_port_admission(admission);
    });
    ASSERT_TRUE(thread.has_value());
    threads.push_back(std::move(*thread));
  }
  // From here on the shared vector of admissions is read by four threads at once, which is fine
  // because none of them changes it.
  go.store(true);
  for (Thread& thread : threads) ASSERT_TRUE(thread.join_until(Clock::time_point::max()).has_value());
  EXPECT_EQ(port_state(port).in_flight, 8u) << "each admission is released once; the others stay in flight";
  EXPECT_TRUE(port_state(port).failed);
  EXPECT_EQ(reports.taken(), std::vector<std::string>{std::string(kAgentPortAdmissionFailure)});
}

TEST(AgentPortAdmissions, APoisonedPortIsSealedFailedAndReported) {
  Reports reports;
  const auto port = make_agent_port(reports.callback());
  // The lock is poisoned before anything else touches the port, so the admission below is the
  // first call to meet it.
  poison_lock(port->state);
  EXPECT_EQ(refusal(admit_agent_operation(make_agent_port_handle(port))), kAgentFailed);
  EXPECT_TRUE(port_state(port).failed);
  EXPECT_EQ(agent_port_state(make_agent_port_handle(port)), kAgentFailed);
  // Admission and state query both answer kAgentFailed, yet together they leave a single report.
  EXPECT_EQ(reports.taken().size(), 1u);
}

// ---- Settlement --------------------------------------------------------------------------------------------------

TEST(AgentPortSettlement, ASettledPortIsClaimedOnce) {
  Reports reports;
  const auto port = make_agent_port(reports.callback());
  const auto handle = make_agent_port_handle(port);
  EXPECT_EQ(agent_port_state(handle), kAgentNotSettled);
  set_port(port, settle_port);
  // Pending work sits on the handle behind a lock of its own, outside AgentPortState, so a port
  // marked sealed and settled can still be unfinished.
  ASSERT_TRUE(handle.pending_work->with([](std::vector<std::uint64_t>& w) { w.push_back(1); }));
  EXPECT_EQ(agent_port_state(handle), kAgentNotSettled) << "pending work on the handle";
  ASSERT_TRUE(handle.pending_work->with([](std::vector<std::uint64_t>& w) { w.clear(); }));
  // A held item blocks settlement just as pending work does. Neither of these early answers uses
  // up the claim, which is still there once the count is back at 0.
  set_port(port, [](AgentPortState& s) { s.held = 1; });
  EXPECT_EQ(agent_port_state(handle), kAgentNotSettled);
  set_port(port, [](AgentPortState& s) { s.held = 0; });
  // Asking is also claiming. The first query that finds the port settled gets kAgentSettled and
  // later ones get kAgentFailed, so a caller has to keep the first answer and cannot poll again
  // for it.
  EXPECT_EQ(agent_port_state(handle), kAgentSettled);
  EXPECT_EQ(agent_port_state(handle), kAgentFailed);
  EXPECT_EQ(agent_port_state(handle), kAgentFailed);
  // Asking again after the claim is answered with a failure code but is not reported as a port
  // failure.
  EXPECT_TRUE(reports.taken().empty());
}

TEST(AgentPortSettlement, APortListSettlesOnlyAsAWhole) {
  // Three settled ports go into a list and third alters the last of them. One port that has failed
  // or is still busy decides the answer for the whole list.
  struct Case {
    const char* name;
    void (*third)(AgentPortHandle&);
    std::uint8_t want;
  };
  const Case cases[] = {
      {"all settled", [](AgentPortHandle&) {}, kAgentSettled},
      {"one failed", [](AgentPortHandle& h) { set_port(h.port, [](AgentPortState& s) { s.failed = true; }); },
       kAgentFailed},
      {"one holding work",
       [](AgentPortHandle& h) {
         // Changes the handle and leaves the port's own flags as settled, so the claim has to look
         // at both.
         ASSERT_TRUE(h.pending_work->with([](std::vector<std::uint64_t>& w) { w.push_back(7); }));
       },
       kAgentNotSettled},
      {"one with an operation in flight",
       [](AgentPortHandle& h) { set_port(h.port, [](AgentPortState& s) { s.in_flight = 1; }); }, kAgentNotSettled},
      {"one waiter set", [](AgentPortHandle& h) { h.waiter->store(true); }, kAgentFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reports reports;
    AgentPortList list;
    std::vector<AgentPortHandle> handles;
    for (int i = 0; i < 3; ++i) {
      handles.push_back(make_agent_port_handle(make_agent_port(reports.callback())));
      set_port(handles.back().port, settle_port);
    }
    c.third(handles[2]);
    // The list gets copies of the handles. They share the port, the waiter and the pending work
    // with the originals, so what the claim does can be read through the local vector.
    ASSERT_TRUE(list.handles.with([&](std::vector<AgentPortHandle>& h) { h = handles; }));
    EXPECT_EQ(claim_agent_port_slots(list), c.want);
    // The claim marks all three ports or none. With one failed port, for example, the two good
    // ones must stay unmarked, otherwise they would refuse work for a list that was never claimed.
    for (const auto& handle : handles) EXPECT_EQ(port_state(handle.port).list_claimed, c.want == kAgentSettled);
    if (c.want == kAgentSettled) {
      EXPECT_EQ(claim_agent_port_slots(list), kAgentFailed) << "claimed once";
    }
  }
  // A list whose own lock is poisoned fails too, even with no port in it.
  AgentPortList poisoned;
  poison_lock(poisoned.handles);
  EXPECT_EQ(claim_agent_port_slots(poisoned), kAgentFailed);
}

// A port, a handle and a context for running operations by hand. The members are initialised in
// the order written, so reports has to come before port, and port before handle. The dispatcher
// holds this, so a rig must stay where it was built.
struct OperationRig {
  Reports reports;
  SharedAgentPort port = make_agent_port(reports.callback());
  AgentPortHandle handle = make_agent_port_handle(port);
  std::vector<AgentTerminalEvent> delivered;
  std::vector<std::function<void()>> queued;
  AgentContext context;

  OperationRig() {
    // Answers true, which the context takes as an accepted hand-off, but just stores the closure.
    // Nothing on the main loop side happens until a test calls an entry of queued.
    context.dispatcher = [this](std::function<void()> closure) {
      queued.push_back(std::move(closure));
      return true;
    };
  }
  // Starts an operation whose events end up in delivered. kAgentSettled is also the code for a
  // start that went through. The check is non-fatal because a fatal one cannot be used in a
  // function that returns a value.
  SharedAgentOperation start(AgentOperationRequest request) {
    SharedAgentOperation operation;
    EXPECT_EQ(admit_and_start_agent_operation(context, handle, std::move(request),
                                              [this](AgentTerminalEvent e) { delivered.push_back(std::move(e)); },
                                              &operation),
              kAgentSettled);
    return operation;
  }
  // The kind also tells whether an operation is still open: once answered or abandoned it reads
  // kAgentOperationClosed in place of the requested kind.
  std::uint8_t kind_of(const SharedAgentOperation& operation) {
    return operation->state.recover([](WindowsAgentOperationState& s, bool) { return s.kind; });
  }
};

// Leaves out the settle callback. Kinds 2 and 3 can still be answered without it, while closing a
// kind 1 request made here cannot form its event.
AgentOperationRequest request_of(std::uint8_t kind, std::uint64_t id) {
  AgentOperationRequest request;
  request.kind = kind;
  request.operation_id = id;
  return request;
}

TEST(AgentPortSettlement, TerminalEventsSettleOnlyTheirOwnKindAndIdentity) {
  OperationRig rig;
  const auto navigation = rig.start(request_of(0, 1));
  // The id is right and the type is wrong: type 7 answers kind 2, and this operation is kind 0. A
  // mismatch has to leave the operation open, deliver nothing and keep its admission.
  AgentTerminalEvent wrong_kind;
  wrong_kind.type = 7;
  wrong_kind.operation_id = 1;
  EXPECT_FALSE(match_agent_terminal(*navigation, wrong_kind));
  EXPECT_EQ(rig.kind_of(navigation), 0);
  EXPECT_TRUE(rig.delivered.empty());
  EXPECT_EQ(port_state(rig.port).in_flight, 1u);

  const auto suspend = rig.start(request_of(2, 2));
  // The reverse case: the type fits kind 2, but id 3 belongs to neither operation.
  AgentTerminalEvent other_id = wrong_kind;
  other_id.operation_id = 3;
  EXPECT_FALSE(match_agent_terminal(*suspend, other_id));
  AgentTerminalEvent flagged = wrong_kind;
  flagged.operation_id = 2;
  flagged.flags[4] = true;
  // Set after the start and before the event, so that the false found below can come from nothing
  // but the event being handled.
  set_port(rig.port, [](AgentPortState& s) { s.settled = true; });
  EXPECT_TRUE(match_agent_terminal(*suspend, flagged));
  EXPECT_FALSE(port_state(rig.port).settled) << "a flagged event clears the settlement";
  EXPECT_EQ(rig.kind_of(suspend), kAgentOperationClosed);
  EXPECT_FALSE(match_agent_terminal(*suspend, flagged)) << "a closed operation drops the event";
  // Four events were offered and one was delivered: the wrong type, the foreign id and the repeat
  // after closing were all dropped without a report.
  EXPECT_EQ(rig.delivered.size(), 1u);
  EXPECT_TRUE(rig.reports.taken().empty());
}

TEST(AgentPortSettlement, TypeEightSettlesOnlyThePortsLastCleanOperation) {
  OperationRig rig;
  const auto first = rig.start(request_of(3, 1));
  const auto second = rig.start(request_of(3, 2));
  // Sealing stops new admissions but leaves the two running operations able to finish.
  seal_agent_port(*rig.port);
  AgentTerminalEvent event;
  event.type = 8;
  event.operation_id = 1;
  // The event matches and closes the first operation, but the count only falls from 2 to 1, so the
  // port is not yet settled.
  EXPECT_TRUE(match_agent_terminal(*first, event));
  EXPECT_FALSE(port_state(rig.port).settled) << "another operation is still in flight";

  event.operation_id = 2;
  event.flags[0] = true;
  // Copied before the flagged event is used, for the second rig below, where the same event
  // without its first flag has to give the opposite result.
  AgentTerminalEvent clean = event;
  clean.flags[0] = false;
  // This was the last operation in flight, so the count no longer stands in the way; the set flag
  // alone keeps the port unsettled.
  EXPECT_TRUE(match_agent_terminal(*second, event));
  EXPECT_FALSE(port_state(rig.port).settled) << "its first flag is set";
  EXPECT_EQ(agent_port_state(rig.handle), kAgentNotSettled);

  EXPECT_EQ(admit_and_start_agent_operation(rig.context, rig.handle, request_of(3, 3), nullptr), kAgentFailed)
      << "a sealed port admits nothing more";

  // A fresh port that meets every condition at once: sealed, one operation in flight, and an event
  // of type 8 with its first flag clear.
  OperationRig clean_rig;
  const auto last = clean_rig.start(request_of(3, 9));
  seal_agent_port(*clean_rig.port);
  clean.operation_id = 9;
  EXPECT_TRUE(match_agent_terminal(*last, clean));
  EXPECT_EQ(agent_port_state(clean_rig.handle), kAgentSettled);
}

TEST(AgentPortSettlement, ClosingAnOperationHandsItsEventOnceAndAnUnformableOneFailsThePort) {
  OperationRig rig;
  const auto cookie = rig.start(request_of(3, 4));
  // Closing forms the event itself: kind 3 gives type 8, and the second argument becomes the
  // outcome.
  close_agent_operation(*cookie, 2);
  ASSERT_EQ(rig.delivered.size(), 1u);
  EXPECT_EQ(rig.delivered[0].type, 8);
  EXPECT_EQ(rig.delivered[0].outcome, 2);
  EXPECT_EQ(port_state(rig.port).in_flight, 0u);
  EXPECT_TRUE(rig.reports.taken().empty());

  const auto semantic = rig.start(request_of(1, 5));  // no settlement: the event cannot be formed
  // No event reaches the sink and the port fails, yet the admission still goes back; otherwise the
  // failed port would count an operation that has ended.
  close_agent_operation(*semantic, 0);
  EXPECT_EQ(rig.delivered.size(), 1u);
  EXPECT_TRUE(port_state(rig.port).failed);
  EXPECT_EQ(port_state(rig.port).in_flight, 0u);
  // A second close of the first operation is a failure as well, but the port has failed already,
  // so the list of reports stays at one.
  close_agent_operation(*cookie, 2);
  EXPECT_EQ(rig.reports.taken(), std::vector<std::string>{std::string(kAgentPortAdmissionFailure)});
}

// ---- The slot -------------------------------------------------------------------------------------------------------

TEST(AgentContextSlotTest, OneContextPerEnginePort) {
  Reports reports;
  AgentContextSlot slot;
  // The slot reports through its own callback, separate from the ones given to ports.
  slot.failure_callback = reports.callback();
  const auto context = open_agent_context(slot);
  ASSERT_TRUE(context);
  // The second open is refused while the first context exists, and that refusal is not reported.
  EXPECT_FALSE(open_agent_context(slot));

  AgentContextSlot torn;
  // Torn down without ever having been opened; the teardown alone is enough to bar later opens.
  tear_down_agent_context_slot(torn);
  EXPECT_FALSE(open_agent_context(torn)) << "a slot never reopens";
  EXPECT_TRUE(reports.taken().empty());
}

TEST(AgentContextSlotTest, APoisonedSlotClosesEverythingAndReportsOnce) {
  Reports reports;
  AgentContextSlot slot;
  slot.failure_callback = reports.callback();
  const auto context = open_agent_context(slot);
  ASSERT_TRUE(context);
  const auto port = make_agent_port(reports.callback());
  // A port reached the long way round: slot, context, list, handle. Closing the slot has to follow
  // that path as well as the direct one to main_port.
  auto list = std::make_shared<AgentPortList>();
  const auto listed = make_agent_port(reports.callback());
  ASSERT_TRUE(
      list->handles.with([&](std::vector<AgentPortHandle>& h) { h.push_back(make_agent_port_handle(listed)); }));
  ASSERT_TRUE((*context)->state.with([&](AgentContextState& s) { s.port_list = list; }));
  ASSERT_TRUE(slot.state.with([&](AgentContextSlotState& s) { s.main_port = port; }));
  // The port and the list are put in place first, because with is not expected to succeed on a
  // poisoned lock.
  poison_lock(slot.state);

  // This call finds the poison and shuts down what the slot reaches: the main port, the context,
  // the list and the listed port. The second call is refused in the same way but must not report
  // again.
  EXPECT_FALSE(open_agent_context(slot));
  EXPECT_FALSE(open_agent_context(slot));
  EXPECT_TRUE(port_state(port).sealed);
  // Both ports are sealed, not failed: the fault lies with the slot. A report from either port
  // would land in the same Reports and break the check for one slot text.
  EXPECT_FALSE(port_state(port).failed);
  EXPECT_TRUE((*context)->state.recover([](AgentContextState& s, bool) { return s.closed; }));
  EXPECT_TRUE(list->closed.load());
  EXPECT_TRUE(port_state(listed).sealed);
  EXPECT_EQ(reports.taken(), std::vector<std::string>{std::string(kAgentPortSlotFailure)});
}

TEST(AgentContextSlotTest, AClosedContextWithAPoisonedStateStops) {
  AgentContext context;
  poison_lock(context.state);
  // Closing must work on a poisoned state too, or the stop flag would stay unset and the context
  // would keep running.
  close_agent_context(context);
  EXPECT_TRUE(context.stop->load());
  // Read through with and not recover on purpose: a lock still poisoned would give no value and
  // turn into false, so this also shows that closing made the state usable again.
  EXPECT_TRUE(context.state.with([](AgentContextState& s) { return s.closed; }).value_or(false));
}

TEST(AgentContextSlotTest, ARefusedHandOffAbandonsTheOperationAndReleasesItsAdmissionOnce) {
  OperationRig rig;
  // The main loop turns the hand-off down, after the admission has been taken and the operation
  // created.
  rig.context.dispatcher = [](std::function<void()>) { return false; };
  set_port(rig.port, [](AgentPortState& s) { s.settled = true; });
  SharedAgentOperation operation;
  // The operation is handed out even though the start fails, which is what lets the checks below
  // look at how it was closed.
  EXPECT_EQ(admit_and_start_agent_operation(rig.context, rig.handle, request_of(2, 1), nullptr, &operation),
            kAgentFailed);
  ASSERT_TRUE(operation);
  EXPECT_EQ(rig.kind_of(operation), kAgentOperationClosed);
  EXPECT_EQ(port_state(rig.port).in_flight, 0u);
  EXPECT_FALSE(port_state(rig.port).settled) << "a live kind 2 clears the port's settlement";
  EXPECT_FALSE(port_state(rig.port).failed);
  // The refused hand-off has already closed the operation and returned its admission. Closing once
  // more would return it twice, so the port fails, with one report.
  close_agent_operation(*operation, 0);
  EXPECT_TRUE(port_state(rig.port).failed) << "closing it again is an invariant failure";
  EXPECT_EQ(rig.reports.taken().size(), 1u);
}

TEST(AgentContextSlotTest, AnAcceptedHandOffRunsTheHandlerOnTheMainLoop) {
  OperationRig rig;
  std::vector<SharedAgentOperation> handled;
  rig.context.operation_handler = [&](const SharedAgentOperation& op) { handled.push_back(op); };
  const auto operation = rig.start(request_of(4, 1));
  // Starting only queues the hand-off. The handler must not run inside the start call, but when
  // the loop runs the closure.
  EXPECT_TRUE(handled.empty());
  ASSERT_EQ(rig.queued.size(), 1u);
  rig.queued[0]();
  ASSERT_EQ(handled.size(), 1u);
  EXPECT_EQ(handled[0], operation);
}

// ---- Operations dropped unanswered ---------------------------------------------------------------------------------

// A real UI loop on the test's thread with the desktop's dispatcher over it, and an owner whose sink takes the owner's
// own lock. The loop is declared first: it outlives every operation the rig starts, so an operation dropped late
// still posts into a loop that exists (and that refuses once closed).
struct DropRig {
  std::unique_ptr<nomvel::platform::PollLoop> loop = std::move(*nomvel::platform::PollLoop::create());
  // Shared because the poster below keeps a copy, so the dispatcher stays alive for as long as
  // something can still post through it.
  SharedMainLoopDispatcher ui = std::make_shared<UiLoopDispatcher>(*loop);
  Reports reports;
  SharedAgentPort port = make_agent_port(reports.callback());
  AgentPortHandle handle = make_agent_port_handle(port);
  // Stands for the owner's lock. The sink takes it, so an answer given by a thread that already
  // holds it would block for good.
  std::mutex mutex;
  std::vector<AgentTerminalEvent> answers;
  // Filled together with answers under the same mutex, so entry n names the thread that gave
  // answer n.
  std::vector<std::thread::id> answered_on;
  AgentContext context;

  DropRig() {
    // The hand-off is lost on the way: nothing ever answers the operation but its drop.
    context.dispatcher = [](std::function<void()>) { return true; };
    context.poster = [ui = ui](std::function<void()> closure) { return ui->post_to_main_loop(std::move(closure)); };
  }
  AgentResultSink sink() {
    return [this](AgentTerminalEvent e) {
      std::lock_guard lock(mutex);
      answers.push_back(std::move(e));
      answered_on.push_back(std::this_thread::get_id());
    };
  }
  // Admits and starts in two steps. The dispatcher throws its closure away, so the pointer
  // returned here is the last owner of the operation, and resetting it is the drop that these
  // tests are about.
  SharedAgentOperation start(AgentOperationRequest request) {
    SharedAgentOperation operation;
    EXPECT_EQ(start_agent_operation(context, std::move(request), std::get<PortAdmission>(admit_agent_operation(handle)),
                                    sink(), &operation),
              kAgentSettled);
    return operation;
  }
  std::vector<AgentTerminalEvent> taken() {
    std::lock_guard lock(mutex);
    return answers;
  }
};

// A request whose event can be formed: settle turns a code into its decimal text, so 3 becomes
// "3". steps_recorded is kept equal to sub_kind.
AgentOperationRequest settled_request(std::uint8_t kind, std::uint8_t sub_kind, std::uint64_t id) {
  AgentOperationRequest request = request_of(kind, id);
  request.sub_kind = sub_kind;
  request.steps_recorded = sub_kind;
  request.settle = [](std::uint8_t code) { return std::optional<std::string>(std::to_string(code)); };
  return request;
}

TEST(AgentDroppedSteps, AStepDroppedUnansweredIsAnsweredSixOnTheLoopNeverWhereItIsDropped) {
  struct Case {
    const char* name;
    AgentOperationRequest request;
    bool settled_before = false;   // the port's settlement, for the port-bound step to clear
    bool released_before = false;  // the admission was given back already
    std::uint8_t want_type = 0;    // kTerminalEventNotFormed: nothing reaches the sink
    bool want_failed = false;
  };
  // Kind 0 is answered with type 1, kind 2 with type 7 and kind 3 with type 8. The kind 1 request
  // has no settle callback, so no event can be formed for it.
  const Case cases[] = {
      {"a navigation step is answered 6", settled_request(0, 1, 1), false, false, 1, false},
      {"a port-bound step clears its port's settlement", settled_request(2, 0, 2), true, false, 7, false},
      {"an answer that cannot be formed fails the port", request_of(1, 3), false, false, kTerminalEventNotFormed, true},
      {"an admission given back already is closed once: the port fails, the answer still goes",
       settled_request(3, 0, 4), false, true, 8, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DropRig rig;
    auto operation = rig.start(c.request);
    // Set after the start, so it is the answer to the dropped step that has to clear it and not
    // the start.
    if (c.settled_before) set_port(rig.port, [](AgentPortState& s) { s.settled = true; });
    // Takes the count to 0 while the operation is still open. Its answer will then give back an
    // admission that is already gone.
    if (c.released_before) release_operation_admission(*operation);
    operation.reset();
    EXPECT_TRUE(rig.taken().empty()) << "the drop only queues the answer";
    EXPECT_EQ(rig.loop->pending_posts(), 1u);
    // Even in the rows that end with a failed port nothing has failed yet: returning the admission
    // is part of the queued answer, not of the drop.
    EXPECT_FALSE(port_state(rig.port).failed);

    rig.loop->run_pending();
    const auto answers = rig.taken();
    if (c.want_type == kTerminalEventNotFormed) {
      EXPECT_TRUE(answers.empty());
    } else {
      ASSERT_EQ(answers.size(), 1u);
      EXPECT_EQ(answers[0].type, c.want_type);
      EXPECT_EQ(answers[0].outcome, kAgentOperationAbandoned);
      EXPECT_EQ(rig.answered_on[0], std::this_thread::get_id());
    }
    // Holds in each row: the answer returns the admission even when no event can be formed, and a
    // second return does not take the count below zero.
    EXPECT_EQ(port_state(rig.port).in_flight, 0u);
    EXPECT_FALSE(port_state(rig.port).settled);
    EXPECT_EQ(port_state(rig.port).failed, c.want_failed);
    EXPECT_EQ(rig.reports.taken().size(), c.want_failed ? 1u : 0u);
  }
}

TEST(AgentDroppedSteps, AStepDroppedOnAnotherThreadInsideItsOwnersLockIsAnsweredOnTheLoop) {
  DropRig rig;
  auto operation = rig.start(settled_request(0, 1, 1));
  std::atomic<bool> dropped{false};
  // Were the answer given where the drop happens, its sink would wait for the lock this thread holds: a deadlock.
  auto dropper = Thread::start("dropper", [&rig, &dropped, held = std::move(operation)]() mutable {
    std::lock_guard lock(rig.mutex);
    // The closure holds the last reference, so the operation is dropped on this thread while the
    // owner's lock is held.
    held.reset();
    dropped.store(true);
  });
  ASSERT_TRUE(dropper.has_value());
  // Runs the loop on the test's thread until an answer is in. The predicate takes the same mutex,
  // so it waits for the dropper to let go of it before it looks.
  const bool answered = rig.loop->run_until(
      [&] {
        std::lock_guard lock(rig.mutex);
        return !rig.answers.empty();
      },
      nomvel::platform::Clock::time_point::max());
  // Joined before the results are read, so that the dropper has finished with the lock and with
  // its flag.
  ASSERT_TRUE(dropper->join_until(Clock::time_point::max()).has_value());
  ASSERT_TRUE(answered);
  EXPECT_TRUE(dropped.load());
  const auto answers = rig.taken();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].type, 1);
  EXPECT_EQ(answers[0].outcome, kAgentOperationAbandoned);
  EXPECT_EQ(rig.answered_on[0], std::this_thread::get_id()) << "answered on the loop's thread";
  EXPECT_EQ(port_state(rig.port).in_flight, 0u);
  EXPECT_FALSE(port_state(rig.port).failed);
}

TEST(AgentDroppedSteps, AnAnsweredStepIsNotAnsweredAgain) {
  struct Case {
    const char* name;
    void (*answer)(DropRig&, const SharedAgentOperation&);
  };
  // The two ordinary ways for a step to end. Each reaches the sink straight away, without the
  // loop, so one answer is there before the drop.
  const Case cases[] = {
      {"closed", [](DropRig&, const SharedAgentOperation& op) { close_agent_operation(*op, 0); }},
      {"settled by its terminal event",
       [](DropRig&, const SharedAgentOperation& op) {
         AgentTerminalEvent event;
         event.type = 8;
         event.operation_id = 1;
         EXPECT_TRUE(match_agent_terminal(*op, event));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DropRig rig;
    auto operation = rig.start(settled_request(3, 0, 1));
    c.answer(rig, operation);
    ASSERT_EQ(rig.taken().size(), 1u);
    operation.reset();
    EXPECT_EQ(rig.loop->pending_posts(), 0u) << "nothing is queued for an answered step";
    rig.loop->run_pending();
    EXPECT_EQ(rig.taken().size(), 1u);
    EXPECT_FALSE(port_state(rig.port).failed) << "its admission is not given back twice";
  }

  // A third way to end: the hand-off is refused during the start, which closes the operation. The
  // call is written out because DropRig's start expects success.
  DropRig refused;
  refused.context.dispatcher = [](std::function<void()>) { return false; };
  SharedAgentOperation abandoned;
  EXPECT_EQ(
      start_agent_operation(refused.context, settled_request(3, 0, 1),
                            std::get<PortAdmission>(admit_agent_operation(refused.handle)), refused.sink(), &abandoned),
      kAgentFailed);
  abandoned.reset();
  EXPECT_EQ(refused.loop->pending_posts(), 0u) << "a refused hand-off closed it already";
  EXPECT_FALSE(port_state(refused.port).failed);

  // The guard itself: its second run finds the step answered.
  DropRig twice;
  // Built by hand to call the drop routine directly, without a loop in between. The first run
  // answers and sets the kind to closed; the second sees that and stops, otherwise the admission
  // would go back twice and fail the port.
  DroppedAgentStep step;
  step.state.kind = 3;
  step.state.request = settled_request(3, 0, 1);
  step.state.admission = std::get<PortAdmission>(admit_agent_operation(twice.handle));
  step.sink = twice.sink();
  drop_agent_operation_step(step);
  drop_agent_operation_step(step);
  EXPECT_EQ(step.state.kind, kAgentOperationClosed);
  EXPECT_EQ(twice.taken().size(), 1u);
  EXPECT_FALSE(port_state(twice.port).failed);
  EXPECT_EQ(port_state(twice.port).in_flight, 0u);
}

TEST(AgentDroppedSteps, ADropAfterTheLoopEndedDoesNothing) {
  DropRig ended;
  auto late = ended.start(settled_request(0, 1, 1));
  // Closed before the drop, so the loop accepts no post and the answer is lost without a failure.
  // The count of 1 below is the price: nobody gives the admission back.
  ended.loop->close();
  late.reset();
  EXPECT_EQ(ended.loop->accepted_posts(), 0u);
  EXPECT_TRUE(ended.taken().empty());
  EXPECT_EQ(port_state(ended.port).in_flight, 1u) << "nothing was answered, nothing given back";
  EXPECT_FALSE(port_state(ended.port).failed);

  // An answer still queued when the loop ends goes with the loop's queue, unrun and never posted again.
  DropRig queued;
  auto pending = queued.start(settled_request(0, 1, 1));
  pending.reset();
  ASSERT_EQ(queued.loop->pending_posts(), 1u);
  // Here the answer was accepted first and is still waiting when the loop closes. Discarding it
  // must not count as a new drop, so accepted_posts stays at 1.
  queued.loop->close();
  EXPECT_EQ(queued.loop->accepted_posts(), 1u);
  EXPECT_EQ(queued.loop->run_pending(), 0u);
  EXPECT_TRUE(queued.taken().empty());
  EXPECT_FALSE(port_state(queued.port).failed);

  // A context without a loop to post to drops the answer.
  DropRig unposted;
  // Cleared before the start, so the operation has no way to post from the beginning.
  unposted.context.poster = nullptr;
  auto alone = unposted.start(settled_request(0, 1, 1));
  alone.reset();
  EXPECT_EQ(unposted.loop->pending_posts(), 0u);
  EXPECT_TRUE(unposted.taken().empty());
}

TEST(AgentDroppedSteps, AnEnginePortsAgentContextQueuesTheAnswerOnItsUiLoop) {
  // Declared before the engine port, whose dispatcher refers to the loop, so that it is destroyed
  // after it.
  auto loop = std::move(*nomvel::platform::PollLoop::create());
  std::vector<AgentTerminalEvent> answers;
  EnginePortParts parts;
  parts.dispatcher = std::make_shared<UiLoopDispatcher>(*loop);
  // The handler runs on the loop and keeps nothing: the operation is dropped as the hand-off ends.
  std::size_t handled = 0;
  // Counts and lets go. With no other owner left, the operation is dropped as soon as the hand-off
  // is over.
  parts.agent_operations = [&](const SharedAgentOperation&) { ++handled; };
  EnginePort engine(std::move(parts));
  const auto context = open_agent_context(engine.agent_context_slot());
  ASSERT_TRUE(context);
  const auto port = make_agent_port(nullptr);
  EXPECT_EQ(admit_and_start_agent_operation(**context, make_agent_port_handle(port), settled_request(0, 1, 1),
                                            [&](AgentTerminalEvent e) { answers.push_back(std::move(e)); }),
            kAgentSettled);
  // Already 1 although the loop has not been run: on this thread the hand-off ran inside the start
  // call. The answer takes the other path and waits for the loop.
  EXPECT_EQ(handled, 1u);
  EXPECT_TRUE(answers.empty()) << "queued, not answered inside the hand-off";
  EXPECT_EQ(loop->run_pending(), 1u);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].outcome, kAgentOperationAbandoned);
  EXPECT_EQ(port_state(port).in_flight, 0u);
}

// ---- Gate checks ----------------------------------------------------------------------------------------------------

TEST(NavigationGateChecks, StartMatchesAnswerByTheGatesState) {
  NavigationGateIdentity identity;
  identity.operation_number = 5;
  identity.location = "https://example.test/";
  // gate changes the gate and event changes the start event, so each row departs from a perfect
  // match in one place. A match gives 11. A refusing gate or a differing identity gives 9, a gate
  // that is not in a fitting state or another navigation kind gives 8, and a gate already holding
  // an operation gives 1.
  struct Case {
    const char* name;
    void (*gate)(NavigationGateState&);
    void (*event)(NavigationStartEvent&);
    std::uint64_t now;
    std::uint8_t want;
  };
  const Case cases[] = {
      {"matches", [](NavigationGateState&) {}, [](NavigationStartEvent&) {}, 10, 11},
      {"gate refuses", [](NavigationGateState& g) { g.refuses = true; }, [](NavigationStartEvent&) {}, 10, 9},
      {"other operation number", [](NavigationGateState&) {},
       [](NavigationStartEvent& e) { e.identity.operation_number = 6; }, 10, 9},
      {"other id", [](NavigationGateState&) {}, [](NavigationStartEvent& e) { e.identity.ids[2][15] = 1; }, 10, 9},
      {"other location", [](NavigationGateState&) {}, [](NavigationStartEvent& e) { e.identity.location = "x"; }, 10,
       9},
      {"document moved on", [](NavigationGateState& g) { g.document_matches = false; }, [](NavigationStartEvent&) {},
       10, 8},
      {"not ready", [](NavigationGateState& g) { g.ready = false; }, [](NavigationStartEvent&) {}, 10, 8},
      {"other kind", [](NavigationGateState&) {}, [](NavigationStartEvent& e) { e.navigation_kind = 2; }, 10, 8},
      {"already holds one", [](NavigationGateState& g) { g.current_operation = 1; }, [](NavigationStartEvent&) {}, 10,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NavigationGate gate;
    // The common values go in first and the row's change last, so that the change is not
    // overwritten. The window ends at 100, well after the rows' time of 10.
    ASSERT_TRUE(gate.with([&](NavigationGateState& g) {
      g.identity = identity;
      g.start_window_end = 100;
      g.deadline = 200;
      c.gate(g);
    }));
    // The 42 is the operation id that the gate takes on when the start matches; the currency
    // checks below ask for it.
    NavigationStartEvent event{identity, 0, 42};
    c.event(event);
    EXPECT_EQ(match_navigation_start(gate, event, c.now), c.want);
    if (c.want == 11) {
      // At 150 the start window of 100 is over, but that matters only for starting. Once matched,
      // the operation stays current until the deadline of 200, and at exactly 200 it no longer is.
      EXPECT_TRUE(navigation_still_current(gate, 42, 150));
      EXPECT_FALSE(navigation_still_current(gate, 42, 200));
    }
  }
  NavigationGate poisoned;
  // A gate that cannot be read answers with a code of its own, 6, which differs from those in the
  // table.
  poison_lock(poisoned);
  EXPECT_EQ(match_navigation_start(poisoned, NavigationStartEvent{identity, 0, 1}, 0), 6);
}

TEST(NavigationGateChecks, SettlingMismatchesSetTheFlag) {
  // The gate holds operation 42. One mark for 42 is right; a second one, or a mark for another id
  // such as 7, raises the mismatch flag.
  struct Case {
    const char* name;
    std::uint64_t first_mark;
    bool second_mark;
    bool want_mismatch;
  };
  const Case cases[] = {
      {"one mark", 42, false, false},
      {"repeated mark", 42, true, true},
      {"foreign id", 7, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NavigationGate gate;
    ASSERT_TRUE(gate.with([](NavigationGateState& g) { g.current_operation = 42; }));
    mark_gate_settling(gate, c.first_mark);
    if (c.second_mark) mark_gate_settling(gate, c.first_mark);
    const bool mismatch = *gate.with([](NavigationGateState& g) { return g.mismatch; });
    EXPECT_EQ(mismatch, c.want_mismatch);
  }
  NavigationGate gate;
  ASSERT_TRUE(gate.with([](NavigationGateState& g) { g.current_operation = 42; }));
  // Settling needs a settling mark first. Without one the flag goes up, and the gate goes on
  // holding 42, as the successful mark and settle further down show.
  settle_gate_operation(gate, 42, 3);
  EXPECT_TRUE(*gate.with([](NavigationGateState& g) { return g.mismatch; })) << "settled without a settling mark";
  // Cleared by hand so that the correct order, mark and then settle, can be checked for leaving it
  // down.
  ASSERT_TRUE(gate.with([](NavigationGateState& g) { g.mismatch = false; }));
  mark_gate_settling(gate, 42);
  settle_gate_operation(gate, 42, 3);
  const auto state = *gate.with([](NavigationGateState& g) { return g; });
  EXPECT_FALSE(state.mismatch);
  // A proper settle empties the gate and leaves the code, 3, as its result.
  EXPECT_FALSE(state.current_operation);
  EXPECT_EQ(state.result, 3);
}

TEST(AgentPortAdmissions, AnOperationsAdmissionGoesBackOnceAndASecondReleaseFailsThePort) {
  OperationRig rig;
  const auto operation = rig.start(request_of(4, 1));
  EXPECT_EQ(agent_port_capacity(rig.port)->in_flight, 1u);
  // Gives the admission back through the operation, which stays open; 1 in flight becomes 0.
  release_operation_admission(*operation);
  EXPECT_EQ(agent_port_capacity(rig.port)->in_flight, 0u);
  EXPECT_TRUE(rig.reports.taken().empty());
  // The first repeat fails the port and the second finds it failed, so the two leave one report.
  release_operation_admission(*operation);
  release_operation_admission(*operation);
  EXPECT_FALSE(agent_port_capacity(rig.port).has_value()) << "the port failed";
  EXPECT_EQ(rig.reports.taken(), std::vector<std::string>{std::string(kAgentPortAdmissionFailure)});
}

TEST(AgentPortCapacityReport, SendsBothCountsWithTheRequestOrNoneForAnUnusablePort) {
  Reports reports;
  const auto handle = make_agent_port_handle(make_agent_port(reports.callback()));
  const auto admitted = admit_agent_operation(handle);
  ASSERT_TRUE(std::holds_alternative<PortAdmission>(admitted));
  // One admission plus one held item make the {1, 1} expected below.
  set_port(handle.port, [](AgentPortState& s) { s.held = 1; });
  std::vector<AgentCapacityReport> sent;
  const AgentCapacitySink sink = [&](AgentCapacityReport r) { sent.push_back(r); };
  report_agent_port_capacity(handle, 41, sink);
  // The port has not failed, but a claimed one cannot be used either. The report is still sent,
  // with its request number and no counts, so the asker is not left waiting.
  set_port(handle.port, [](AgentPortState& s) { s.list_claimed = true; });
  report_agent_port_capacity(handle, 42, sink);
  EXPECT_EQ(sent, (std::vector<AgentCapacityReport>{{41, AgentPortCapacity{1, 1}}, {42, std::nullopt}}));
}

TEST(AgentMessages, EachPayloadSizeIsBoxedWithItsOwnTag) {
  // Each payload gets a length and a fill byte of its own, so one boxed under the wrong tag cannot
  // compare equal.
  const std::vector<std::uint8_t> operation(kAgentOperationPayloadSize, 1);
  const std::vector<std::uint8_t> control(kAgentControlPayloadSize, 2);
  const std::vector<std::uint8_t> settlement(kAgentSettlementPayloadSize, 3);
  // The length is part of the span's type, so it selects the overload and with it the tag. The
  // vectors must have exactly those lengths for the conversion to be valid.
  const AgentMessage messages[] = {
      make_agent_message(std::span<const std::uint8_t, kAgentOperationPayloadSize>(operation)),
      make_agent_message(std::span<const std::uint8_t, kAgentControlPayloadSize>(control)),
      make_agent_message(std::span<const std::uint8_t, kAgentSettlementPayloadSize>(settlement)),
  };
  const std::vector<std::uint8_t>* payloads[] = {&operation, &control, &settlement};
  // The tags are numbered in the order operation 0, control 1, settlement 2, which the index
  // relies on.
  for (std::size_t n = 0; n < 3; ++n) {
    EXPECT_EQ(static_cast<std::size_t>(messages[n].tag), n);
    ASSERT_TRUE(messages[n].payload);
    EXPECT_EQ(*messages[n].payload, *payloads[n]);
  }
}

TEST(AgentMessages, ACallbackReachesTheMainLoopWithItsTwoWordsOrIsDroppedUnrun) {
  for (const bool accepts : {true, false}) {
    SCOPED_TRACE(accepts);
    OperationRig rig;
    const auto operation = rig.start(request_of(4, 1));
    // Replaced after the start, so the operation itself is accepted in both rounds and just the
    // two callbacks meet the refusing loop.
    if (!accepts) rig.context.dispatcher = [](std::function<void()>) { return false; };
    const std::weak_ptr<WindowsAgentOperation> weak = operation;
    std::vector<AgentCallbackWords> ran;
    EXPECT_EQ(post_agent_callback(rig.context, {1, 2}, [&](AgentCallbackWords w) { ran.push_back(w); }), accepts);
    EXPECT_EQ(post_agent_operation_callback(rig.context, operation, {3, 4},
                                            [&](AgentCallbackWords w) { ran.push_back(w); }),
              accepts);
    EXPECT_TRUE(ran.empty()) << "nothing runs before the main loop does";
    // Entry 0 was queued by the start above. What remains is the two callbacks, or nothing if they
    // were refused.
    rig.queued.erase(rig.queued.begin());  // the operation's own hand-off
    for (auto& closure : rig.queued) closure();
    // The callbacks run in the order they were posted, each with its own pair of words.
    EXPECT_EQ(ran, accepts ? (std::vector<AgentCallbackWords>{{1, 2}, {3, 4}}) : std::vector<AgentCallbackWords>{});
  }
  // With no dispatcher at all the post answers false, the same as a refusal.
  AgentContext without_loop;
  EXPECT_FALSE(post_agent_callback(without_loop, {1, 2}, [](AgentCallbackWords) {}));
}

TEST(AgentNavigationSteps, AResultSettlesTheGateItStillHoldsIsDeliveredAndWakesTheOwner) {
  // The request is for operation 7 and its step yields result. closing is the failed flag expected
  // on the operation's record, which goes up when there was no request or no result.
  struct Case {
    const char* name;
    bool has_request;
    std::optional<std::uint8_t> result;
    std::optional<std::uint64_t> gate_holds;
    bool delivered;
    bool mismatch;
    bool closing;
  };
  const Case cases[] = {
      {"result for the gate's operation", true, 11, 7, true, false, false},
      {"the gate holds another operation", true, 11, 8, true, true, false},
      {"the step yields no result", true, std::nullopt, 7, false, false, true},
      {"no pending request", false, 11, 7, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reports reports;
    const auto handle = make_agent_port_handle(make_agent_port(reports.callback()));
    auto admitted = admit_agent_operation(handle);
    ASSERT_TRUE(std::holds_alternative<PortAdmission>(admitted));
    std::vector<PortAdmission> wakes;
    AgentNavigationOperation operation;
    operation.record = std::make_shared<EngineOperation>();
    operation.record->port = handle.port;
    // The wake comes with an admission of its own, so the port stays busy until the owner's task
    // has run and released it. The test keeps these and releases them at the end.
    operation.record->post_owner_wake = [&](PortAdmission a) {
      wakes.push_back(std::move(a));
      return true;
    };
    operation.gate = std::make_shared<NavigationGate>();
    ASSERT_TRUE(operation.gate->with([&](NavigationGateState& g) { g.current_operation = c.gate_holds; }));
    operation.admission = std::get<PortAdmission>(admitted);
    std::optional<EngineClockReading> seen;
    if (c.has_request) {
      // The step is a callback that receives the clock reading and returns a result or nothing.
      // Keeping the reading in seen shows that it is passed on unchanged.
      operation.pending = AgentNavigationRequest{7, [&](EngineClockReading now) {
                                                   seen = now;
                                                   return c.result;
                                                 }};
    }
    std::vector<std::uint8_t> delivered;
    operation.deliver = [&](std::uint8_t r) { delivered.push_back(r); };

    // Runs once and takes the pending request with it, whatever the outcome.
    run_agent_navigation_step(operation, EngineClockReading{true, 1234});
    EXPECT_FALSE(operation.pending);
    if (c.has_request) EXPECT_EQ(seen, (EngineClockReading{true, 1234}));
    EXPECT_EQ(delivered, c.delivered ? std::vector<std::uint8_t>{11} : std::vector<std::uint8_t>{});
    const auto gate = operation.gate->with([](NavigationGateState& g) { return g; });
    ASSERT_TRUE(gate);
    EXPECT_EQ(gate->mismatch, c.mismatch);
    // With the gate on 7 the result settles it: the gate is emptied and holds 11. With the gate on
    // 8 it stays as it was apart from the mismatch flag, yet the result 11 is still delivered.
    EXPECT_EQ(gate->current_operation, c.delivered && !c.mismatch ? std::nullopt : c.gate_holds);
    EXPECT_EQ(gate->result, c.delivered && !c.mismatch ? std::optional<std::uint8_t>(11) : std::nullopt);
    EXPECT_EQ(operation.record->state.recover([](OperationState& s, bool) { return s.failed; }), c.closing);
    // The owner is woken for a delivered result, even a mismatched one, and not for a step that
    // ended without one.
    EXPECT_EQ(wakes.size(), c.delivered ? 1u : 0u);
    for (const auto& wake : wakes) release_port_admission(wake);  // as the owner's woken task does
    EXPECT_EQ(agent_port_capacity(handle)->in_flight, 0u) << "the step's admission went back once";
    EXPECT_TRUE(reports.taken().empty());
  }
}

}  // namespace agent_context_port_test
