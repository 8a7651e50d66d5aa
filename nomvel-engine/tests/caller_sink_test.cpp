#include "nomvel/engine/caller_sink.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nomvel/base/thread.hpp"
#include "nomvel/engine/event_router.hpp"

namespace caller_sink_test {

using namespace nomvel::engine;
using nomvel::base::Thread;
using nomvel::platform::Clock;

constexpr ViewKey kProfileA{1, 1};
constexpr ViewKey kProfileB{1, 2};
constexpr ViewKey view_key(std::uint64_t n) { return ViewKey{0, n}; }

// Yields until `done` holds under the sink's lock; the state it waits for comes from a real thread of the test.
template <class F>
void await_sink(CallerSink& sink, F done) {
  for (;;) {
    {
      std::lock_guard lock(sink.mutex);
      if (done(sink)) return;
    }
    std::this_thread::yield();
  }
}

void join(Thread& thread) { ASSERT_TRUE(thread.join_until(Clock::time_point::max()).has_value()); }

// A desktop sink that holds every delivery until the test opens its gate, counting the deliveries it holds.
class HeldDesktop {
 public:
  DesktopEventSink sink() {
    return [this](EngineEvent) {
      std::unique_lock lock(mutex_);
      ++inside_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_ > 0; });
      --released_;
      --inside_;
      ++finished_;
      changed_.notify_all();
    };
  }
  void await_inside(int n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return inside_ == n; });
  }
  // Lets one delivery finish its call to the desktop.
  void release_one() {
    std::unique_lock lock(mutex_);
    ++released_;
    changed_.notify_all();
    const int target = finished_ + 1;
    changed_.wait(lock, [&] { return finished_ == target; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int inside_ = 0;
  int released_ = 0;
  int finished_ = 0;
};

struct Records {
  SharedCallerSink sink = new_caller_sink();
  SharedViewRegistry registry = new_view_registry();
};

// Starts a thread that delivers one event through the router, and gives it time to reach the sink before returning.
auto start_delivery(const EngineEventSink& router) {
  auto calling = std::make_shared<std::atomic<bool>>(false);
  auto thread = Thread::start("delivery", [router, calling] {
    *calling = true;
    router(EngineEvent::of<EngineEventKind::ProfileRestartRequired>(), std::nullopt);
  });
  if (thread) {
    while (!calling->load()) std::this_thread::yield();
    for (int i = 0; i < 1000; ++i) std::this_thread::yield();
  }
  return thread;
}

// ---- Sink --------------------------------------------------------------------------------------------------------

TEST(CallerSink, TurnWaitsForEveryDeliveryInProgress) {
  Records records;
  HeldDesktop desktop;
  const auto router = new_engine_event_router(desktop.sink(), records.sink, records.registry);
  std::vector<Thread> deliveries;
  for (int i = 0; i < 3; ++i) {
    auto thread = Thread::start("delivery", [router] { router(EngineEvent::of<EngineEventKind::ProfileRestartRequired>(), std::nullopt); });
    ASSERT_TRUE(thread.has_value());
    deliveries.push_back(std::move(*thread));
  }
  desktop.await_inside(3);

  std::atomic<bool> granted{false};
  std::promise<void> end_turn;
  auto turn_thread = Thread::start("turn", [&, ended = end_turn.get_future()]() mutable {
    auto turn = enter_sink_delivery(records.sink);
    granted = turn.has_value();
    ended.wait();
  });
  ASSERT_TRUE(turn_thread.has_value());
  await_sink(*records.sink, [](CallerSink& s) { return s.pending == 1; });

  // A fourth delivery that starts while the turn is only requested waits behind it, not beside the three.
  auto late = start_delivery(router);
  ASSERT_TRUE(late.has_value());

  desktop.release_one();
  desktop.release_one();
  await_sink(*records.sink, [](CallerSink& s) { return s.readers == 1; });
  EXPECT_FALSE(granted.load());
  {
    std::lock_guard lock(records.sink->mutex);
    EXPECT_FALSE(records.sink->delivering);
  }
  desktop.release_one();
  while (!granted.load()) std::this_thread::yield();
  for (int i = 0; i < 1000; ++i) std::this_thread::yield();
  {
    std::lock_guard lock(records.sink->mutex);
    EXPECT_TRUE(records.sink->delivering);
    EXPECT_EQ(records.sink->readers, 0u) << "a delivery ran beside the turn";
  }
  end_turn.set_value();
  join(*turn_thread);
  // Released, the turn lets the late delivery through.
  desktop.await_inside(1);
  desktop.release_one();
  join(*late);
  for (auto& thread : deliveries) join(thread);
  std::lock_guard lock(records.sink->mutex);
  EXPECT_FALSE(records.sink->delivering);
  EXPECT_EQ(records.sink->pending, 0u);
  EXPECT_FALSE(records.sink->closed);
}

TEST(CallerSink, DeliveryWaitsWhileATurnIsHeld) {
  Records records;
  std::mutex log_mutex;
  std::vector<std::string> log;
  auto note = [&](std::string line) {
    std::lock_guard lock(log_mutex);
    log.push_back(std::move(line));
  };
  const auto router = new_engine_event_router([&](EngineEvent) { note("delivered"); }, records.sink,
                                              records.registry);
  auto turn = enter_sink_delivery(records.sink);
  ASSERT_TRUE(turn.has_value());

  auto delivery = start_delivery(router);
  ASSERT_TRUE(delivery.has_value());
  note("released");
  release_sink_turn(std::move(*turn));
  join(*delivery);
  EXPECT_EQ(log, (std::vector<std::string>{"released", "delivered"}));
}

TEST(CallerSink, TurnRequestedInsideADeliveryClosesTheSink) {
  Records records;
  std::optional<bool> inner_granted;
  const auto router = new_engine_event_router(
      [&](EngineEvent) { inner_granted = enter_sink_delivery(records.sink).has_value(); }, records.sink,
      records.registry);
  router(EngineEvent::of<EngineEventKind::ProfileRestartRequired>(), std::nullopt);
  EXPECT_EQ(inner_granted, std::optional<bool>(false));

  std::optional<bool> other_granted;
  auto other = Thread::start("other", [&] { other_granted = enter_sink_delivery(records.sink).has_value(); });
  ASSERT_TRUE(other.has_value());
  join(*other);
  EXPECT_EQ(other_granted, std::optional<bool>(false));
  std::lock_guard lock(records.sink->mutex);
  EXPECT_TRUE(records.sink->closed);
  EXPECT_EQ(records.sink->readers, 0u);
}

TEST(CallerSink, CounterOverflowClosesTheSink) {
  Records records;
  records.sink->pending = std::numeric_limits<std::uint64_t>::max();
  EXPECT_FALSE(enter_sink_delivery(records.sink).has_value());
  EXPECT_TRUE(records.sink->closed);

  Records readers;
  readers.sink->readers = std::numeric_limits<std::uint64_t>::max();
  int delivered = 0;
  const auto router = new_engine_event_router([&](EngineEvent) { ++delivered; }, readers.sink, readers.registry);
  router(EngineEvent::of<EngineEventKind::ProfileRestartRequired>(), std::nullopt);
  EXPECT_EQ(delivered, 0);
  EXPECT_TRUE(readers.sink->closed);
  EXPECT_EQ(sink_delivery_depth(), 0u);
}

TEST(CallerSink, FailCallsTheCallbackOnceWithItsText) {
  struct Case {
    const char* name;
    bool sink_closed_first;
  };
  static constexpr std::array<Case, 2> kCases{{{"turn taken", false}, {"turn refused", true}}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Records records;
    std::optional<ViewLiveFlag> flag;
    {
      std::lock_guard lock(records.registry->mutex);
      flag = register_view(records.registry->state, view_key(1), kProfileA);
    }
    ASSERT_TRUE(flag.has_value());
    if (c.sink_closed_first) {
      std::lock_guard lock(records.sink->mutex);
      records.sink->closed = true;
    }
    std::vector<std::string> texts;
    fail_caller_sink(records.sink, *records.registry, [&](std::string_view text) { texts.emplace_back(text); },
                     "native close was not admitted by the main event loop");
    EXPECT_EQ(texts, std::vector<std::string>{"native close was not admitted by the main event loop"});
    EXPECT_FALSE(flag_reads_live(*flag));
    EXPECT_TRUE(records.registry->state.closed);
    EXPECT_FALSE(records.sink->delivering);
    // Only the refused turn closes the sink itself.
    EXPECT_EQ(records.sink->closed, c.sink_closed_first);
  }
}

// ---- Registry ----------------------------------------------------------------------------------------------------

TEST(ViewRegistry, RefusedRegistrationsChangeNothing) {
  enum class Setup : std::uint8_t { Full, Retired, Registered, RefusedProfile, Closed };
  struct Case {
    const char* name;
    Setup setup;
  };
  static constexpr std::array<Case, 5> kCases{{{"1,025th view", Setup::Full},
                                               {"retired id", Setup::Retired},
                                               {"registered id", Setup::Registered},
                                               {"refused profile", Setup::RefusedProfile},
                                               {"closed registry", Setup::Closed}}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ViewRegistryState registry;
    ViewKey target = view_key(5'000);
    ViewKey profile = kProfileA;
    switch (c.setup) {
      case Setup::Full:
        for (std::uint64_t n = 0; n < kMaxRegisteredViews; ++n) ASSERT_TRUE(register_view(registry, view_key(n), kProfileA));
        break;
      case Setup::Retired:
        ASSERT_TRUE(register_view(registry, target, kProfileA));
        retire_view(registry, target);
        break;
      case Setup::Registered: ASSERT_TRUE(register_view(registry, target, kProfileB)); break;
      case Setup::RefusedProfile: ASSERT_TRUE(refuse_profile(registry, kProfileB)); profile = kProfileB; break;
      case Setup::Closed: close_view_registry(registry); break;
    }
    const auto views_before = registry.views.size();
    const auto retired_before = registry.retired_views.size();
    const auto profile_before = view_profile(registry, target);
    EXPECT_FALSE(register_view(registry, target, profile).has_value());
    EXPECT_EQ(registry.views.size(), views_before);
    EXPECT_EQ(registry.retired_views.size(), retired_before);
    EXPECT_EQ(view_profile(registry, target), profile_before);
  }
}

TEST(ViewRegistry, RefusesThe65thTombstone) {
  ViewRegistryState registry;
  for (std::uint64_t n = 0; n < kMaxRefusedProfiles; ++n) ASSERT_TRUE(refuse_profile(registry, ViewKey{9, n}));
  EXPECT_FALSE(refuse_profile(registry, ViewKey{9, 100}));
  EXPECT_EQ(registry.refused_profiles.size(), kMaxRefusedProfiles);
}

TEST(ViewRegistry, RemoveIfSameLeavesANewerRegistration) {
  ViewRegistry registry;
  const auto earlier = register_view(registry.state, view_key(1), kProfileA);
  ASSERT_TRUE(earlier);
  remove_view(registry.state, view_key(1));
  EXPECT_FALSE(flag_reads_live(*earlier));
  const auto current = register_view(registry.state, view_key(1), kProfileA);
  ASSERT_TRUE(current);

  remove_view_if_same(registry, view_key(1), *earlier);
  EXPECT_TRUE(is_view_live(registry.state, view_key(1), *current));
  EXPECT_FALSE(is_view_live(registry.state, view_key(1), *earlier));
  remove_view_if_same(registry, view_key(1), *current);
  EXPECT_FALSE(flag_reads_live(*current));
  EXPECT_FALSE(registry.state.views.contains(view_key(1)));
}

TEST(ViewRegistry, QueriesFollowTheFlagTheProfileAndTheTombstones) {
  ViewRegistry registry;
  auto& state = registry.state;
  const auto a = register_view(state, view_key(1), kProfileA);
  const auto b = register_view(state, view_key(2), kProfileB);
  ASSERT_TRUE(a && b);
  state.views.at(view_key(1)).pending_discard = 77;
  EXPECT_TRUE(view_discard_matches(state, view_key(1), *a, 77));
  EXPECT_FALSE(view_discard_matches(state, view_key(1), *a, 78));
  EXPECT_EQ(view_profile(state, view_key(2)), kProfileB);
  EXPECT_EQ(live_view_flag(state, view_key(2)), b);

  // A sibling joins only a live view of the same profile.
  EXPECT_FALSE(register_sibling_view(registry, view_key(1), *a, view_key(3), kProfileB));
  EXPECT_FALSE(register_sibling_view(registry, view_key(1), *b, view_key(3), kProfileA));
  const auto sibling = register_sibling_view(registry, view_key(1), *a, view_key(3), kProfileA);
  ASSERT_TRUE(sibling);
  EXPECT_TRUE(is_view_live(state, view_key(3), *sibling));

  ASSERT_TRUE(refuse_profile(state, kProfileB));
  EXPECT_FALSE(is_view_live(state, view_key(2), *b));
  EXPECT_FALSE(live_view_flag(state, view_key(2)));
  EXPECT_FALSE(view_profile(state, view_key(2)));
  const std::array both{view_key(1), view_key(2)};
  EXPECT_FALSE(all_views_live(state, both));
  const std::array first{view_key(1), view_key(3)};
  EXPECT_TRUE(all_views_live(state, first));
}

TEST(ViewRegistry, ClosingKillsEveryFlagAndQuery) {
  ViewRegistryState registry;
  std::vector<ViewLiveFlag> clones;
  std::vector<ViewKey> ids;
  for (std::uint64_t n = 0; n < 4; ++n) {
    const auto flag = register_view(registry, view_key(n), n % 2 == 0 ? kProfileA : kProfileB);
    ASSERT_TRUE(flag);
    clones.push_back(*flag);
    ids.push_back(view_key(n));
  }
  auto erasure = std::make_shared<std::atomic<bool>>(true);
  registry.erasures.emplace(kProfileA, erasure);
  retire_view(registry, view_key(3));
  ASSERT_TRUE(refuse_profile(registry, kProfileB));

  close_view_registry(registry);
  for (std::size_t i = 0; i < clones.size(); ++i) {
    EXPECT_FALSE(flag_reads_live(clones[i]));
    EXPECT_FALSE(is_view_live(registry, ids[i], clones[i]));
  }
  EXPECT_FALSE(all_views_live(registry, std::span(ids).first(1)));
  EXPECT_TRUE(all_views_live(registry, {}));
  EXPECT_TRUE(registry.views.empty() && registry.retired_views.empty() && registry.refused_profiles.empty());
  EXPECT_EQ(registry.erasures.size(), 1u);
  // The closed registry takes nothing new, a formerly retired id included.
  EXPECT_FALSE(register_view(registry, view_key(3), kProfileA));

  ViewRegistryState open;
  std::vector<ViewKey> too_many(kMaxRegisteredViews + 1, view_key(0));
  ASSERT_TRUE(register_view(open, view_key(0), kProfileA));
  EXPECT_FALSE(all_views_live(open, too_many));
  EXPECT_TRUE(all_views_live(open, std::span(too_many).first(kMaxRegisteredViews)));
}

TEST(ViewRegistry, ErasureOutcomeArrivesOnItsOwnThread) {
  // The thread is detached: it owns its share of the promise.
  auto arrived = std::make_shared<std::promise<std::pair<std::string, std::uint8_t>>>();
  auto future = arrived->get_future();
  ASSERT_TRUE(deliver_erasure_outcome_off_thread(
      [arrived](std::uint8_t outcome) { arrived->set_value({nomvel::base::current_thread_name(), outcome}); }, 2));
  const auto [name, outcome] = future.get();
  EXPECT_EQ(name, "nomvel-erasure-caller");
  EXPECT_EQ(outcome, 2);
}

}  // namespace caller_sink_test
