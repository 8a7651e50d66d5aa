// Admission of custom-protocol requests: the gate of 32 per (web view, protocol), the queue of 512 and its order,
// the drain, and the gate's own faults.

#include <latch>
#include <limits>
#include <stdexcept>
#include <thread>

#include "host_fixture.hpp"

namespace admission_test {

using namespace host_fixture;
using namespace std::chrono_literals;

// Requests go in through request, the fake world runs until idle, and the tests compare what
// reached a handler (admitted), what waits (queued) and what the page was answered (served). A
// held request keeps its slot until a test answers it by its timer_id or the clock reaches its
// timeout. Tests that loop over cases clear admitted and destroy the container on each turn, so
// one case does not count another's requests. The fault, busy-gate and gate-list tests go below
// request and work on a gate's lock, or on a list of gates, directly.
struct Admission : HostTest {};

// Fills the gate of protocol 0 with 32 requests its handlers hold.
void fill(HostTest& test, const View& view, const char* prefix) {
  // The numbers 0 to 31 make the URLs distinct. Nothing is admitted for certain until the caller
  // runs the world.
  for (int n = 0; n < 32; ++n) test.request(view, 0, prefix + std::to_string(n));
}

TEST_F(Admission, TheThirtyThirdWaitsForTheFirstAnswerOrTimeoutAmongTheThirtyTwo) {
  enum class Freed { answer, timeout };
  struct Case {
    Freed freed;
    // Fake-clock time from the full gate to the 33rd admission: none when an answer frees the
    // slot, 30,000 ms when the timeout does.
    std::chrono::milliseconds admitted_after;
  };
  static constexpr Case kCases[] = {{Freed::answer, 0ms}, {Freed::timeout, 30'000ms}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.freed == Freed::answer ? "answer" : "timeout");
    // The list outlives a turn: the 33 entries of the first case would break the count of 32 in
    // the second.
    admitted.clear();
    View view = make_view();
    fill(*this, view, "held");
    request(view, 0, "33rd");
    world.run_until_idle();
    ASSERT_EQ(admitted.size(), 32u);
    EXPECT_EQ(queued(), 1u);
    EXPECT_EQ(outstanding(view.gate_of[0]), 32u);

    const auto start = world.clock().now();
    if (c.freed == Freed::answer) {
      // The world is not run between this call and the check of 33 entries, so answering must
      // itself release the slot and drain the queue.
      respond_to_protocol_request(admitted[0].timer_id, ProtocolResponse{200, {}, "first"});
    } else {
      world.advance(30'000ms);
    }
    ASSERT_EQ(admitted.size(), 33u);
    EXPECT_EQ(admitted[32].url, "https://app0.test/33rd");
    EXPECT_EQ(world.clock().now() - start, c.admitted_after);
    EXPECT_EQ(queued(), 0u);
    world.run_until_idle();
    if (c.freed == Freed::answer) {
      ASSERT_EQ(served(view).size(), 1u);
      EXPECT_EQ(served(view)[0], (std::pair<std::string, int>{"/held0", 200}));
    } else {
      // The 32 held requests time out together. The 33rd was admitted only at that moment, so its
      // own time has just begun and it is not among the answers.
      ASSERT_EQ(served(view).size(), 32u);
      for (const auto& [path, status] : served(view)) EXPECT_EQ(status, 504) << path;
    }
    (void)windows.DestroyWindow(view.container);
    world.run_until_idle();
  }
}

TEST_F(Admission, RequestsOfOneKeyKeepTheirOrderWhileAnotherKeyMayPass) {
  View view = make_view(2);
  // A request of protocol 1 waits although its gate is free (one of its key was queued before it): it stays behind.
  ASSERT_FALSE(enqueue_protocol_request(QueuedProtocolRequest(view.gate_of[1], view.container, 1,
                                                              "https://app1.test/first", nullptr, environment,
                                                              queued_handler, nullptr))
                   .has_value());
  // The question is asked per container and protocol: the same container with protocol 0 has
  // nothing waiting.
  EXPECT_TRUE(is_protocol_request_queued(view.container, 1));
  EXPECT_FALSE(is_protocol_request_queued(view.container, 0));
  request(view, 1, "second");
  world.run_until_idle();
  ASSERT_EQ(admitted.size(), 2u);
  EXPECT_EQ(admitted[0].url, "https://app1.test/first");
  EXPECT_EQ(admitted[1].url, "https://app1.test/second");

  // Protocol 0 full: its waiting request is passed by a later one of protocol 1.
  admitted.clear();
  // The two requests of protocol 1 are still unanswered, but they take slots of their own gate, so
  // protocol 0 still has its full 32.
  fill(*this, view, "held");
  request(view, 0, "waits");
  world.run_until_idle();
  ASSERT_EQ(admitted.size(), 32u);
  // Gate 1 holds 2 of 32 here, so this request has room and none of its own key waits ahead of it.
  request(view, 1, "passes");
  world.run_until_idle();
  ASSERT_EQ(admitted.size(), 33u);
  EXPECT_EQ(admitted[32].url, "https://app1.test/passes");
  EXPECT_TRUE(is_protocol_request_queued(view.container, 0));
}

TEST_F(Admission, TheFiveHundredThirteenthWaitingRequestIsAnswered503AtOnce) {
  View view = make_view();
  fill(*this, view, "held");
  // wait0 to wait511 take the 512 places behind the 32 held requests, and wait512 finds the queue
  // full.
  for (int n = 0; n < 513; ++n) request(view, 0, "wait" + std::to_string(n));
  world.run_until_idle();
  EXPECT_EQ(queued(), 512u);
  ASSERT_EQ(served(view).size(), 1u);
  // The newcomer is refused. No older waiting request is dropped to make room, and no slot has to
  // be freed before the 503 goes out.
  EXPECT_EQ(served(view)[0], (std::pair<std::string, int>{"/wait512", 503}));
}

TEST_F(Admission, ADrainFromInsideAHandlerAdmitsNothing) {
  View view = make_view();
  fill(*this, view, "held");
  request(view, 0, "a");
  request(view, 0, "b");
  world.run_until_idle();
  ASSERT_EQ(queued(), 2u);
  std::vector<std::size_t> seen_inside;
  // Set only after the 32 held requests were admitted, so it runs for a and b alone.
  inside_handler = [&] {
    // Counting just around the nested drain leaves out the request whose handler is running.
    const std::size_t before = admitted.size();
    drain_protocol_admissions();
    seen_inside.push_back(admitted.size() - before);
  };
  // Two slots free: the outer drain admits both, one per pass; the inner drains admit nothing.
  respond_to_protocol_request(admitted[0].timer_id, ProtocolResponse{});
  respond_to_protocol_request(admitted[1].timer_id, ProtocolResponse{});
  // Two entries show that the hook ran once for a and once for b; the zeros show that neither
  // nested call admitted anything.
  EXPECT_EQ(seen_inside, (std::vector<std::size_t>{0, 0}));
  EXPECT_EQ(admitted.size(), 34u);
  EXPECT_EQ(queued(), 0u);
}

TEST_F(Admission, AGateFaultClosesItForGoodAndItsRequestsWaitUntilPurged) {
  enum class Fault { poisoned, last_id, duplicate_id, unknown_release };
  static constexpr Fault kFaults[] = {Fault::poisoned, Fault::last_id, Fault::duplicate_id, Fault::unknown_release};
  for (const Fault fault : kFaults) {
    SCOPED_TRACE(static_cast<int>(fault));
    admitted.clear();
    View view = make_view();
    const SharedProtocolGate& gate = view.gate_of[0];
    switch (fault) {
      case Fault::poisoned:
        // The exception leaves through with, hence EXPECT_THROW, and the lock counts as poisoned
        // afterwards.
        EXPECT_THROW((void)gate->lock.with([](ProtocolGateState&) -> int { throw std::runtime_error("inside"); }),
                     std::runtime_error);
        break;
      // With the counter at the largest 64-bit value the gate closes instead of handing that id
      // out.
      case Fault::last_id:
        (void)gate->lock.with([](ProtocolGateState& s) { s.next_id = std::numeric_limits<std::uint64_t>::max(); });
        break;
      // The id due next is already in the set, so the next admission meets a duplicate.
      case Fault::duplicate_id:
        (void)gate->lock.with([](ProtocolGateState& s) { s.outstanding.insert(s.next_id); });
        break;
      // The permit is real, but the set is emptied before it comes back, so the release names an
      // id the gate does not know.
      case Fault::unknown_release: {
        auto permit = try_admit_protocol_request(gate);
        ASSERT_TRUE(permit.has_value());
        (void)gate->lock.with([](ProtocolGateState& s) { s.outstanding.clear(); });
        release_protocol_permit(std::move(*permit));
        break;
      }
    }
    request(view, 0, "a");
    request(view, 0, "b");
    world.run_until_idle();
    EXPECT_TRUE(closed(gate));
    // This holds for duplicate_id too, where the test itself had put an id into the set.
    EXPECT_EQ(outstanding(gate), 0u);
    EXPECT_TRUE(admitted.empty());
    EXPECT_TRUE(served(view).empty()) << "nothing is reported or answered while the gate is closed";
    // An explicit drain does not reopen the gate: both requests stay in the queue.
    drain_protocol_admissions();
    EXPECT_EQ(queued(), 2u);
    // Purging the window is what ends the wait: both requests get 503, in the order they were
    // made.
    purge_window_protocol_requests(view.container);
    world.run_until_idle();
    EXPECT_EQ(served(view), (std::vector<std::pair<std::string, int>>{{"/a", 503}, {"/b", 503}}));
    (void)windows.DestroyWindow(view.container);
  }
}

TEST_F(Admission, ABusyGateRefusesThisPassAndAdmitsOnTheNext) {
  View view = make_view();
  // held tells the test that the other thread is inside the lock, and done keeps it there. Without
  // the first, the request could find the gate still free and be admitted.
  std::latch held(1);
  std::latch done(1);
  std::thread holder([&] {
    (void)view.gate_of[0]->lock.with([&](ProtocolGateState&) {
      held.count_down();
      done.wait();
    });
  });
  held.wait();
  request(view, 0, "a");
  // This must return while the lock is held. A gate that waited for the lock would hang here,
  // since done is counted down only afterwards.
  world.run_until_idle();
  EXPECT_TRUE(admitted.empty());
  EXPECT_EQ(queued(), 1u);
  done.count_down();
  holder.join();
  // The thread is joined first, so the lock is certainly free for this pass.
  drain_protocol_admissions();
  ASSERT_EQ(admitted.size(), 1u);
}

TEST_F(Admission, AListInUseGetsAClosedGateAndKeepsItsOwn) {
  ProtocolGateList list;
  const SharedProtocolGate first = new_protocol_gate(list);
  {
    // The borrow lasts to the end of the block. Meanwhile the list cannot take a new gate, and a
    // gate outside the list would be missed by close_webview_gates, so the caller gets one that is
    // already closed.
    auto borrowed = list.try_borrow();
    const SharedProtocolGate refused = new_protocol_gate(list);
    EXPECT_TRUE(closed(refused));
  }
  // Only first was added. This borrow ends with the statement, which leaves the list free for
  // close_webview_gates.
  EXPECT_EQ(list.try_borrow()->size(), 1u);
  EXPECT_FALSE(closed(first));
  close_webview_gates(list);
  EXPECT_TRUE(closed(first));
  EXPECT_FALSE(try_admit_protocol_request(first).has_value());
}

}  // namespace admission_test
