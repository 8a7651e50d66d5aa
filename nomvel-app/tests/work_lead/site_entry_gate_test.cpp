/*
 * Runs hands on a real thread pool against one shared gate, to check that hands needing sites at
 * about the same time cause one question whose answer serves them all. A hand joins, which counts
 * it as preparing, then offers its needs. After a gather pause, and once no hand is still
 * preparing, one hand takes the pending sites and asks, and the others read the recorded answers.
 * The pause follows a clock that the test advances. The last test calls the gate's operations
 * directly, without threads.
 */
#include "nomvel/app/work_lead/site_entry_gate.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "nomvel/platform/manual_asio_timer.hpp"

namespace site_entry_gate_test {

using namespace nomvel::app::work_lead;
using Answers = std::optional<std::vector<SiteEntryAnswer>>;
using std::chrono_literals::operator""ms;

// Hands of one run on a real pool; the gather pause runs on the manual clock, which the test moves on.
struct Hands {
  nomvel::platform::ManualClock clock;
  asio::thread_pool pool{3};
  std::shared_ptr<SiteEntryGate> gate = SiteEntryGate::make();
  // Guards the log lines and the recorded questions, which pool threads write.
  std::mutex mutex;
  std::vector<std::string> logged;
  std::vector<std::vector<SiteEntryNeed>> asked;
  // Counts hands that finished by throwing as well as those that returned.
  std::atomic<int> ended{0};

  // The clock source is static, so two fixtures alive at once would overwrite each other's clock.
  Hands() { manual_asio_timer::ManualAsioClock::source = &clock; }
  ~Hands() {
    // Members declared after the pool are destroyed before it, so the hands must finish here,
    // while the gate, the lists and the clock source still exist.
    pool.join();
    manual_asio_timer::ManualAsioClock::source = nullptr;
  }

  // The person's answers, one per question in turn; a missing one makes the asker fail as a stopped run does.
  SiteEntryAsk person(std::vector<std::optional<std::uint8_t>> answers) {
    // Shared because the asker is copied into several hands; all copies draw from one queue of
    // answers.
    auto left = std::make_shared<std::vector<std::optional<std::uint8_t>>>(std::move(answers));
    return [this, left](std::vector<SiteEntryNeed> needs) -> asio::awaitable<std::uint8_t> {
      std::optional<std::uint8_t> answer;
      {
        std::lock_guard lock(mutex);
        // Recorded before the possible throw, so a question whose asker fails still counts.
        asked.push_back(needs);
        // An exhausted queue answers 0, unlike a nullopt in the queue, which throws.
        answer = left->empty() ? std::optional<std::uint8_t>(0) : left->front();
        if (!left->empty()) left->erase(left->begin());
      }
      if (!answer) throw std::runtime_error("the run stopped while asking");
      co_return *answer;
    };
  }

  // Starts a hand that already joined; its answers land in `out`.
  void start(std::shared_ptr<SiteEntryJoin> join, std::vector<SiteEntryNeed> needs, SiteEntryAsk ask, Answers& out) {
    auto log = [this](std::string_view line) {
      std::lock_guard lock(mutex);
      logged.emplace_back(line);
    };
    asio::co_spawn(
        pool,
        [this, join, needs = std::move(needs), ask = std::move(ask), log, &out]() -> asio::awaitable<void> {
          // Assigned when the answers return, so a hand that throws leaves `out` as it was. `out`
          // is held by reference and must stay in place until the hand has ended.
          out = co_await site_entry_answers<manual_asio_timer::ManualTimer>(gate, *join, needs, ask, log);
        },
        [this](std::exception_ptr) { ++ended; });
  }

  std::shared_ptr<SiteEntryJoin> join() { return std::make_shared<SiteEntryJoin>(gate); }

  // Moves the clock on in small steps until `done` holds; false when it never does.
  bool drive(const std::function<bool()>& done, int steps = 4000) {
    for (int i = 0; i < steps; ++i) {
      if (done()) return true;
      clock.advance(50ms);
      // Advancing the clock ends the pauses, but pool threads need real time to run what follows.
      // 4000 steps make 200 seconds on the manual clock.
      std::this_thread::sleep_for(1ms);
    }
    return done();
  }

  std::size_t questions() {
    std::lock_guard lock(mutex);
    return asked.size();
  }
};

TEST(SiteEntryGate, HandsNeedingOneSiteShareOneQuestionAndItsAnswer) {
  struct Row {
    const char* name;
    std::vector<std::vector<SiteEntryNeed>> hands;
    std::string line;
    std::vector<SiteEntryAnswer> answers;
  };
  const std::vector<Row> rows = {
      {"two hands, one site",
       {{{"shop.example", "Shop"}}, {{"shop.example", "Shop"}}},
       "work: phase=entry state=asked services=1 sites=1",
       {{"shop.example", 1}}},
      // One answer covers a site however many services a hand enters it for.
      {"one hand, one site for two services",
       {{{"shop.example", "Shop"}, {"shop.example", "Shop Pay"}}},
       "work: phase=entry state=asked services=1 sites=1",
       {{"shop.example", 1}}},
      {"two hands, two sites",
       {{{"a.example", "A"}}, {{"b.example", "B"}, {"a.example", "A"}}},
       "work: phase=entry state=asked services=2 sites=2",
       {}},
  };
  for (const Row& row : rows) {
    Hands hands;
    std::vector<std::shared_ptr<SiteEntryJoin>> joins;
    // All hands join before one starts, so the first cannot ask before the others have offered
    // their sites.
    for (std::size_t i = 0; i < row.hands.size(); ++i) joins.push_back(hands.join());
    std::vector<Answers> got(row.hands.size());
    // One answer is queued; a second question would get 0 and upset both the count and the
    // answers.
    const SiteEntryAsk ask = hands.person({1});
    for (std::size_t i = 0; i < row.hands.size(); ++i) hands.start(joins[i], row.hands[i], ask, got[i]);
    joins.clear();
    ASSERT_TRUE(hands.drive([&] { return hands.ended == static_cast<int>(row.hands.size()); })) << row.name;
    EXPECT_EQ(hands.questions(), 1u) << row.name;
    EXPECT_EQ(hands.logged, std::vector<std::string>{row.line}) << row.name;
    for (std::size_t i = 0; i < got.size(); ++i) {
      ASSERT_TRUE(got[i]) << row.name;
      std::vector<SiteEntryAnswer> expected = row.answers;
      // An empty list stands for the answer 1 on each of the hand's own sites, since in that row
      // the hands need different ones.
      if (expected.empty()) {
        for (const SiteEntryNeed& need : row.hands[i]) expected.emplace_back(need.first, 1);
      }
      std::ranges::sort(expected);
      std::ranges::sort(*got[i]);
      EXPECT_EQ(*got[i], expected) << row.name << " hand " << i;
    }
  }
}

TEST(SiteEntryGate, AHandDroppedBeforeOfferingLowersPreparingAndTheAskerGoesOn) {
  Hands hands;
  auto asker = hands.join();
  auto dropped = hands.join();
  Answers got;
  hands.start(asker, {{"shop.example", "Shop"}}, hands.person({0}), got);
  asker.reset();
  // The asker waits for the other hand to offer its needs, well past its pause.
  hands.drive([] { return false; }, 60);
  EXPECT_EQ(hands.questions(), 0u);
  // The asker has offered and is no longer counted; the 1 is the other hand.
  EXPECT_EQ(hands.gate->preparing(), 1u);
  dropped.reset();
  ASSERT_TRUE(hands.drive([&] { return hands.ended == 1; }));
  EXPECT_EQ(hands.gate->preparing(), 0u);
  EXPECT_EQ(got, (Answers{{{"shop.example", 0}}}));
}

TEST(SiteEntryGate, AStoppedAskingClosesTheGateForEveryLaterHand) {
  Hands hands;
  // Set to an empty list from the start, so nullopt afterwards shows that the closed result was
  // written, not that the hand threw.
  Answers first{std::vector<SiteEntryAnswer>{}};
  Answers second{std::vector<SiteEntryAnswer>{}};
  const SiteEntryAsk ask = hands.person({kSiteEntryStopped});
  hands.start(hands.join(), {{"shop.example", "Shop"}}, ask, first);
  hands.start(hands.join(), {{"other.example", "Other"}}, ask, second);
  ASSERT_TRUE(hands.drive([&] { return hands.ended == 2; }));
  EXPECT_EQ(first, std::nullopt);
  EXPECT_EQ(second, std::nullopt);
  EXPECT_TRUE(std::holds_alternative<SiteEntryGate::Closed>(hands.gate->gate_lookup({{"shop.example", "Shop"}})));
  EXPECT_FALSE(hands.gate->gate_join());
  // A hand that could not join reads closed without asking.
  Answers late{std::vector<SiteEntryAnswer>{}};
  hands.start(hands.join(), {{"third.example", "Third"}}, ask, late);
  ASSERT_TRUE(hands.drive([&] { return hands.ended == 3; }));
  EXPECT_EQ(late, std::nullopt);
  EXPECT_EQ(hands.questions(), 1u);
}

TEST(SiteEntryGate, AnAskerLostMidQuestionLetsAnotherHandAskForEveryone) {
  Hands hands;
  std::vector<std::shared_ptr<SiteEntryJoin>> joins = {hands.join(), hands.join(), hands.join()};
  std::vector<Answers> got(3);
  // The first question ends with its asker gone; the second is answered.
  const SiteEntryAsk ask = hands.person({std::nullopt, 2});
  for (std::size_t i = 0; i < 3; ++i) hands.start(joins[i], {{"shop.example", "Shop"}}, ask, got[i]);
  joins.clear();
  ASSERT_TRUE(hands.drive([&] { return hands.ended == 3; }));
  EXPECT_EQ(hands.questions(), 2u);
  // Which hand asks first depends on the pool, so the answered hands are counted: two got 2, and
  // the one that threw keeps its nullopt.
  const int answered = static_cast<int>(std::ranges::count(got, Answers{{{"shop.example", 2}}}));
  EXPECT_EQ(answered, 2);
  // The asker's role is free again after the second question.
  EXPECT_TRUE(hands.gate->gate_become_asker());
}

TEST(SiteEntryGate, OperationsKeepPendingAndDecidedSitesOnce) {
  SiteEntryGate gate;
  EXPECT_TRUE(std::holds_alternative<SiteEntryGate::Ready>(gate.gate_lookup({})));
  // An offer without a join is a fault of the caller: the gate stops asking rather than count below zero.
  SiteEntryGate unjoined;
  unjoined.gate_offer({});
  EXPECT_FALSE(unjoined.gate_join());

  ASSERT_TRUE(gate.gate_join());
  // Pending sites are kept once per host under the first name offered, so A2 is dropped.
  gate.gate_offer({{"a.example", "A"}, {"a.example", "A2"}, {"b.example", "B"}});
  // Looking up has an effect: the undecided c.example joins the pending sites, as the next take
  // shows.
  EXPECT_TRUE(std::holds_alternative<SiteEntryGate::Wait>(gate.gate_lookup({{"b.example", "B"}, {"c.example", "C"}})));
  const auto taken = gate.gate_take_pending();
  ASSERT_TRUE(std::holds_alternative<std::vector<SiteEntryNeed>>(taken));
  EXPECT_EQ(std::get<std::vector<SiteEntryNeed>>(taken),
            (std::vector<SiteEntryNeed>{{"a.example", "A"}, {"b.example", "B"}, {"c.example", "C"}}));
  EXPECT_TRUE(gate.gate_become_asker());
  EXPECT_FALSE(gate.gate_become_asker());
  gate.gate_record_answers({"a.example", "b.example"}, 1);
  // Recording answers frees the asker's role, even though c.example is still undecided.
  EXPECT_TRUE(gate.gate_become_asker());
  const auto ready = gate.gate_lookup({{"a.example", "A"}, {"a.example", "A2"}});
  ASSERT_TRUE(std::holds_alternative<SiteEntryGate::Ready>(ready));
  EXPECT_EQ(std::get<SiteEntryGate::Ready>(ready).answers, (std::vector<SiteEntryAnswer>{{"a.example", 1}}));
  // A decided site is not asked again.
  ASSERT_TRUE(gate.gate_join());
  gate.gate_offer({{"a.example", "A"}});
  // The earlier take already removed c.example from the pending sites, so nothing else is left
  // either.
  EXPECT_TRUE(std::get<std::vector<SiteEntryNeed>>(gate.gate_take_pending()).empty());
}

}  // namespace site_entry_gate_test
