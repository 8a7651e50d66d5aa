#include "nomvel/engine/page_agent_contexts.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace page_agent_contexts_test {

using namespace nomvel::engine;

template <class T>
void poison_lock(nomvel::base::PoisonableLock<T>& lock) {
  try {
    (void)lock.with([](T&) -> int { throw std::runtime_error("holder failed"); });
  } catch (const std::runtime_error&) {
  }
}

// A port as the engine makes one: shared handles every context gets.
std::unique_ptr<PageAgentContextPort> new_port() {
  auto port = std::make_unique<PageAgentContextPort>();
  auto handles = std::make_shared<PageAgentEngineHandles>();
  handles->dispatcher = [](std::function<void()>) { return true; };
  port->handles = handles;
  return port;
}

constexpr PageAgentViewIdentity kView{{1, 2}};
constexpr PageAgentViewIdentity kOtherView{{1, 3}};

// An admission port done with its work: the next claim of it answers 11.
void settle(const SharedAgentPort& port) {
  ASSERT_TRUE(port->state
                  .with([](AgentPortState& s) {
                    s.sealed = true;
                    s.settled = true;
                  })
                  .has_value());
}
void fail(const SharedAgentPort& port) {
  ASSERT_TRUE(port->state.with([](AgentPortState& s) { s.failed = true; }).has_value());
}
AgentPortState state_of(const SharedAgentPort& port) {
  return port->state.recover([](AgentPortState& s, bool) { return s; });
}

const ViewAgentLease& lease_of(const PageAgentOpen& opened) { return std::get<ViewAgentLease>(opened->context); }
SharedAgentPort detached_port(const PageAgentOpen& opened) {
  const auto& context = std::get<SharedAgentContext>(opened->context);
  return *context->state.recover([](AgentContextState& s, bool) { return s.main_port; });
}
PageAgentSlotState slots_of(PageAgentContextPort& port) {
  return port.slots.recover([](PageAgentSlotState& s, bool) { return s; });
}
std::size_t leases_of(const SharedViewAgentContext& view) {
  return view->leases.handles.recover([](std::vector<AgentPortHandle>& h, bool) { return h.size(); });
}

TEST(PageAgentContexts, AViewBoundOpenChecksInOrderAndLendsUpToItsCapacity) {
  {
    // A bad capacity is refused before the lock: even a poisoned port answers 1.
    for (const std::uint8_t capacity : {0, 4}) {
      auto port = new_port();
      poison_lock(port->slots);
      EXPECT_EQ(open_view_agent_context(*port, kView, capacity, 7, nullptr).error(), kAgentRefusedCapacity);
    }
    auto port = new_port();
    poison_lock(port->slots);
    EXPECT_EQ(open_view_agent_context(*port, kView, 1, 7, nullptr).error(), kAgentFailed);
    EXPECT_FALSE(port->closing->load()) << "a view-bound open leaves the owner's flag alone";
  }
  {
    auto closed = new_port();
    closed->slots.recover([](PageAgentSlotState& s, bool) { s.closed = true; });
    EXPECT_EQ(open_view_agent_context(*closed, kView, 1, 7, nullptr).error(), kAgentFailed);
    auto closing = new_port();
    closing->closing->store(true);
    EXPECT_EQ(open_view_agent_context(*closing, kView, 1, 7, nullptr).error(), kAgentFailed);
    auto spent = new_port();
    spent->slots.recover([](PageAgentSlotState& s, bool) { s.opened = 1'024; });
    EXPECT_EQ(open_view_agent_context(*spent, kView, 1, 7, nullptr).error(), kAgentRefusedCapacity);
  }
  // Two leases of capacity 2 for one view, then a third refused; each carries the handles, the flag and the caller's.
  auto port = new_port();
  auto data = std::make_shared<int>(5);
  const auto first = open_view_agent_context(*port, kView, 2, 7, data);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->caller_handle, 7u);
  EXPECT_EQ(first->caller_data, data);
  EXPECT_EQ(first->handles, port->handles);
  EXPECT_EQ(lease_of(first).handles, port->handles);
  EXPECT_EQ(lease_of(first).closing, port->closing);
  EXPECT_EQ(lease_of(first).port.port->owner_closing, port->closing) << "the lease refuses work while the owner closes";
  const auto second = open_view_agent_context(*port, kView, 2, 8, nullptr);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(lease_of(second).view_context, lease_of(first).view_context) << "one context for the view";
  EXPECT_EQ(open_view_agent_context(*port, kView, 2, 9, nullptr).error(), kAgentRefusedCapacity);
  EXPECT_EQ(slots_of(*port).opened, 2);
  EXPECT_EQ(leases_of(lease_of(first).view_context), 2u);

  // A lease given back makes room again.
  release_view_agent_lease(*first);
  EXPECT_TRUE(state_of(lease_of(first).port.port).sealed);
  EXPECT_TRUE(open_view_agent_context(*port, kView, 2, 9, nullptr).has_value());
}

TEST(PageAgentContexts, AViewContextForAnotherViewCapacityOrARetiredOneIsClaimedBeforeItGoes) {
  struct Case {
    const char* what;
    PageAgentViewIdentity view;
    std::uint8_t capacity;
    bool retire;
  };
  for (const Case& c : {Case{"another view", kOtherView, 1, false}, Case{"another capacity", kView, 3, false},
                        Case{"retired", kView, 1, true}}) {
    SCOPED_TRACE(c.what);
    auto port = new_port();
    const auto old = open_view_agent_context(*port, kView, 1, 1, nullptr);
    ASSERT_TRUE(old.has_value());
    const SharedViewAgentContext old_view = lease_of(old).view_context;
    if (c.retire) old_view->retired.store(true);
    // Its lease still works: the old context cannot go yet.
    EXPECT_EQ(open_view_agent_context(*port, c.view, c.capacity, 2, nullptr).error(), kAgentNotSettled);
    EXPECT_EQ(slots_of(*port).view_context, old_view);
    settle(lease_of(old).port.port);
    const auto fresh = open_view_agent_context(*port, c.view, c.capacity, 2, nullptr);
    ASSERT_TRUE(fresh.has_value());
    EXPECT_TRUE(state_of(lease_of(old).port.port).list_claimed);
    EXPECT_NE(lease_of(fresh).view_context, old_view);
    EXPECT_EQ(leases_of(lease_of(fresh).view_context), 1u) << "a new view context starts with no leases";
    EXPECT_EQ(slots_of(*port).view_context, lease_of(fresh).view_context);
  }
  // A failed lease fails the claim: 10 and the old context kept.
  auto port = new_port();
  const auto old = open_view_agent_context(*port, kView, 1, 1, nullptr);
  fail(lease_of(old).port.port);
  EXPECT_EQ(open_view_agent_context(*port, kOtherView, 1, 2, nullptr).error(), kAgentFailed);
  EXPECT_EQ(slots_of(*port).view_context, lease_of(old).view_context);
  // A poisoned view-context lock is a failed port.
  auto poisoned = new_port();
  const auto held = open_view_agent_context(*poisoned, kView, 2, 1, nullptr);
  poison_lock(lease_of(held).view_context->leases.handles);
  EXPECT_EQ(open_view_agent_context(*poisoned, kView, 2, 2, nullptr).error(), kAgentFailed);
}

TEST(PageAgentContexts, EachKindLetsGoOfAReadyContextOfTheOtherOnly) {
  auto port = new_port();
  const auto detached = open_detached_agent_context(*port, 1, nullptr);
  ASSERT_TRUE(detached.has_value());
  const SharedAgentContext first = std::get<SharedAgentContext>(detached->context);
  EXPECT_EQ(first->dispatcher ? 1 : 0, 1) << "the context has the engine's handles";
  EXPECT_EQ(detached_port(detached)->owner_closing, port->closing);

  // Not yet connected: 3 for either kind, nothing let go.
  EXPECT_EQ(open_detached_agent_context(*port, 2, nullptr).error(), kAgentNotSettled);
  EXPECT_EQ(open_view_agent_context(*port, kView, 1, 2, nullptr).error(), kAgentNotSettled);
  EXPECT_EQ(slots_of(*port).detached_context, first);

  // Ready: a view-bound open lets it go and goes on.
  settle(detached_port(detached));
  const auto view = open_view_agent_context(*port, kView, 1, 3, nullptr);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(slots_of(*port).detached_context, nullptr);

  // A detached open claims the view context first.
  EXPECT_EQ(open_detached_agent_context(*port, 4, nullptr).error(), kAgentNotSettled);
  settle(lease_of(view).port.port);
  const auto again = open_detached_agent_context(*port, 4, nullptr);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(slots_of(*port).view_context, nullptr);
  EXPECT_EQ(slots_of(*port).detached_context, std::get<SharedAgentContext>(again->context));

  // A failed detached context answers 10 and is failed for good.
  fail(detached_port(again));
  EXPECT_EQ(open_detached_agent_context(*port, 5, nullptr).error(), kAgentFailed);
  EXPECT_TRUE(
      std::get<SharedAgentContext>(again->context)->state.recover([](AgentContextState& s, bool) { return s.closed; }));
  EXPECT_EQ(slots_of(*port).opened, 3);
}

TEST(PageAgentContexts, ADetachedOpenOnABrokenPortTellsTheOwnerToClose) {
  auto port = new_port();
  poison_lock(port->slots);
  EXPECT_EQ(open_detached_agent_context(*port, 1, nullptr).error(), kAgentFailed);
  EXPECT_TRUE(port->closing->load());
  auto closing = new_port();
  closing->closing->store(true);
  EXPECT_EQ(open_detached_agent_context(*closing, 1, nullptr).error(), kAgentFailed);
  auto spent = new_port();
  spent->slots.recover([](PageAgentSlotState& s, bool) { s.opened = 1'024; });
  EXPECT_EQ(open_detached_agent_context(*spent, 1, nullptr).error(), kAgentRefusedCapacity);
  // Closing the port seals what it still held.
  auto owner = new_port();
  const auto lease = open_view_agent_context(*owner, kView, 1, 1, nullptr);
  close_page_agent_port(*owner);
  EXPECT_TRUE(state_of(lease_of(lease).port.port).sealed);
  EXPECT_EQ(open_view_agent_context(*owner, kView, 1, 2, nullptr).error(), kAgentFailed);
}

TEST(PageAgentContexts, AfterOneThousandAndTwentyFourOpensThePortRefusesBothKinds) {
  auto port = new_port();
  for (int i = 0; i < 1'024; ++i) {
    // Alternate kinds, each ready before the next so every open succeeds.
    const auto opened = i % 2 == 0 ? open_view_agent_context(*port, kView, 1, 0, nullptr)
                                   : open_detached_agent_context(*port, 0, nullptr);
    ASSERT_TRUE(opened.has_value()) << i;
    if (i % 2 == 0) {
      settle(lease_of(opened).port.port);
    } else {
      settle(detached_port(opened));
    }
  }
  EXPECT_EQ(open_view_agent_context(*port, kView, 1, 0, nullptr).error(), kAgentRefusedCapacity);
  EXPECT_EQ(open_detached_agent_context(*port, 0, nullptr).error(), kAgentRefusedCapacity);
}

// Two views opened from two threads while the engine claims and gives leases back: the slot state is always taken
// before a view context, so neither waits on the other for good.
TEST(PageAgentContexts, OpensFromTwoThreadsBesideTheEnginesClaimsEndWithoutDeadlock) {
  auto port = new_port();
  std::atomic<bool> done{false};
  std::atomic<int> opened{0};
  const auto opener = [&](PageAgentViewIdentity view) {
    for (int i = 0; i < 200; ++i) {
      const auto got = open_view_agent_context(*port, view, 1, 0, nullptr);
      if (!got) continue;
      ++opened;
      settle(lease_of(got).port.port);
    }
  };
  std::thread claimer([&] {
    while (!done.load()) {
      const auto view = port->slots.recover([](PageAgentSlotState& s, bool) { return s.view_context; });
      if (view) (void)claim_agent_port_slots(view->leases);
    }
  });
  std::thread a(opener, kView);
  std::thread b(opener, kOtherView);
  a.join();
  b.join();
  done.store(true);
  claimer.join();
  EXPECT_GT(opened.load(), 0);
  EXPECT_EQ(slots_of(*port).opened, opened.load());
}

}  // namespace page_agent_contexts_test
