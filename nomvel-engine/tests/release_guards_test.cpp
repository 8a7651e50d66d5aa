#include "nomvel/engine/release_guards.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace release_guards_test {

using namespace nomvel::engine;
using Words = std::array<std::uint64_t, 2>;

// Runs every closure at once, as the loop does on its own thread.
struct ImmediateLoop final : MainLoopDispatcher {
  bool run_on_main_loop(MainLoopClosure closure) override {
    ++handed;
    closure();
    return true;
  }
  int handed = 0;
};

struct Reruns {
  std::vector<Words> asked;
  std::move_only_function<void(Words)> callback() {
    return [this](Words words) { asked.push_back(words); };
  }
};

TEST(ContentStylePullLease, ThePullBudgetIsBoundedPerPullAndForTheProcess) {
  const auto pull = std::make_shared<ContentStylePullState>();
  const auto loop = std::make_shared<ImmediateLoop>();
  Reruns reruns;
  EXPECT_FALSE(ContentStylePullLease::start(pull, 1, kMaxPullScriptBytes + 1, loop, reruns.callback()));
  EXPECT_EQ(charged_pull_bytes(), 0u);
  std::vector<ContentStylePullLease> leases;
  for (std::uint64_t n = 0; n < 5; ++n) {
    auto lease = ContentStylePullLease::start(pull, n, kMaxPullScriptBytes, loop, reruns.callback());
    ASSERT_TRUE(lease);
    leases.push_back(std::move(*lease));
  }
  EXPECT_EQ(charged_pull_bytes(), 5 * 3 * kMaxPullScriptBytes);
  EXPECT_FALSE(ContentStylePullLease::start(pull, 9, kMaxPullScriptBytes, loop, reruns.callback()));
  // What is left still fits exactly.
  const std::uint64_t left = (kPullBudgetBytes - charged_pull_bytes()) / 3;
  auto last = ContentStylePullLease::start(pull, 10, left, loop, reruns.callback());
  ASSERT_TRUE(last);
  EXPECT_LE(charged_pull_bytes(), kPullBudgetBytes);
  last.reset();
  leases.clear();
  EXPECT_EQ(charged_pull_bytes(), 0u);
}

TEST(ContentStylePullLease, OnlyTheCurrentLeaseClearsThePullAndHandsItsRerunOver) {
  const auto pull = std::make_shared<ContentStylePullState>();
  const auto loop = std::make_shared<ImmediateLoop>();
  Reruns reruns;
  auto older = ContentStylePullLease::start(pull, 1, 100, loop, reruns.callback());
  auto current = ContentStylePullLease::start(pull, 2, 200, loop, reruns.callback());
  ASSERT_TRUE(older && current);
  {
    std::lock_guard lock(pull->mutex);
    pull->pending_result = PortPayload::of(7);
    pull->rerun = Words{3, 4};
  }
  older.reset();
  {
    std::lock_guard lock(pull->mutex);
    EXPECT_EQ(pull->active_leases, 1u);
    EXPECT_EQ(pull->current_lease, 2u);
    EXPECT_FALSE(pull->pending_result->empty());
    EXPECT_TRUE(pull->rerun);
  }
  EXPECT_EQ(charged_pull_bytes(), 600u);
  EXPECT_EQ(loop->handed, 0);

  current.reset();
  std::lock_guard lock(pull->mutex);
  EXPECT_EQ(pull->active_leases, 0u);
  EXPECT_FALSE(pull->current_lease);
  EXPECT_FALSE(pull->pending_result);
  EXPECT_FALSE(pull->rerun);
  EXPECT_EQ(charged_pull_bytes(), 0u);
  EXPECT_EQ(reruns.asked, std::vector<Words>{(Words{3, 4})});
}

}  // namespace release_guards_test
