/*
 * Tests how the backend for page decisions is chosen from the requested mode, the run's charge
 * rule and a key read done on a thread pool. The fixture starts the choice as a coroutine on its
 * own loop and polls that loop by hand, while a manual clock drives the timers. Time limits are
 * thus tested to the millisecond, and real time only bounds the waiting. The cases then check the
 * setting written, the number of reads and the log line.
 */
#include "nomvel/work_composition/durable_runtime/decision_backend.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/freed_secret_spy.hpp"
#include "nomvel/platform/manual_asio_timer.hpp"
#include "support/fake_durable_runtime.hpp"

namespace nomvel::work_composition::durable_runtime {
namespace {

using core::work::WorkCheck;
using core::work::WorkRefusal;
using manual_asio_timer::ManualAsioClock;
using manual_asio_timer::ManualTimer;
using seams::DecisionKeyFailure;
using work_composition_support::FakeDecisionKeyReader;
using work_composition_support::RecordingWorkLog;
using Tag = PageDecisionBackend::Tag;
using namespace std::chrono_literals;

constexpr std::string_view kKey = "dk-live-7Hq2";

class DecisionChoiceTest : public ::testing::Test {
 protected:
  // The stall flag outlives a single choice, so it is cleared before and after each test;
  // otherwise one timed-out read would change the outcome of later tests.
  void SetUp() override {
    ManualAsioClock::source = &clock_;
    decision_key_stalled().store(false);
  }
  void TearDown() override {
    // The pool is joined first, so no read is still running while the clock source and the
    // fixture's members go away.
    pool_.join();
    ManualAsioClock::source = nullptr;
    decision_key_stalled().store(false);
  }

  DecisionKeySources sources(std::shared_ptr<FakeDecisionKeyReader> reader) {
    return DecisionKeySources{std::move(reader), &pool_, &clock_, &log_};
  }
  // The deadline is counted from the manual clock, so 0s means a deadline equal to now.
  DecisionChoiceStep step(PageDecisionMode requested, bool no_usage_charge = false,
                          std::chrono::seconds deadline = 60s) {
    return DecisionChoiceStep{clock_.now() + deadline, &setting_, no_usage_charge, requested};
  }

  // Starts the choice on the test's loop; `result()` is set once it completes.
  void start(DecisionChoiceStep choice, std::shared_ptr<FakeDecisionKeyReader> reader) {
    // Clearing the old result first keeps poll_until_done from returning at once with the answer
    // of an earlier choice.
    result_.reset();
    asio::co_spawn(ctx_, choose_page_decision_backend<ManualTimer>(choice, sources(std::move(reader))),
                   [this](std::exception_ptr, WorkCheck check) { result_ = check; });
  }
  // Polls the loop until the choice completes or `limit` of real time passed.
  bool poll_until_done(std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!result_ && std::chrono::steady_clock::now() < end) {
      // An asio context that ran out of work counts as stopped, and poll would then do nothing
      // until it is restarted.
      ctx_.restart();
      ctx_.poll();
      // The short real sleep gives the pool thread time to read; the manual clock does not move
      // meanwhile.
      if (!result_) std::this_thread::sleep_for(1ms);
    }
    return result_.has_value();
  }
  // Polls the loop until the read has begun on the pool, so that the clock moves only once its timer waits.
  bool poll_until_started(FakeDecisionKeyReader& reader) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!reader.started() && std::chrono::steady_clock::now() < end) {
      ctx_.restart();
      ctx_.poll();
      std::this_thread::sleep_for(1ms);
    }
    return reader.started();
  }
  WorkCheck choose(DecisionChoiceStep choice, std::shared_ptr<FakeDecisionKeyReader> reader) {
    start(choice, std::move(reader));
    EXPECT_TRUE(poll_until_done());
    // The substitute for a missing result is a refusal, so a choice that never completes cannot
    // pass for an accepted one.
    return result_.value_or(WorkCheck::refused(WorkRefusal::Shutdown));
  }

  platform::ManualClock clock_;
  asio::io_context ctx_;
  // One thread is enough, as a choice starts at most one read; a held read occupies it until
  // released.
  asio::thread_pool pool_{1};
  RecordingWorkLog log_;
  // Starts as an earlier stage left it, so that "untouched" is seen.
  PageDecisionBackend setting_ = PageDecisionBackend::interactions(platform::SecretText::copy_of("earlier"));
  std::optional<WorkCheck> result_;
};

// Each row gives a request and a key answer, with the backend, key, read count and log line
// expected. A failed read falls back to emulation when the request was Recommended, but leaves the
// setting alone when it was Interactions. The choice is accepted in both cases.
TEST_F(DecisionChoiceTest, WritesTheBackendTheRequestAndTheKeyReadDecide) {
  using Answer = std::expected<std::string, DecisionKeyFailure>;
  struct Case {
    const char* name;
    PageDecisionMode requested;
    bool no_usage_charge;
    Answer answer;
    std::optional<Tag> written;  // none: left as it was
    std::string_view key;
    int reads;
    std::string line;  // empty: no line
  };
  const Answer key{std::string(kKey)};
  const auto failed = [](DecisionKeyFailure f) { return Answer(std::unexpected(f)); };
  const Case cases[] = {
      {"free run, nothing asked", PageDecisionMode::None, true, key, std::nullopt, "earlier", 0, ""},
      {"free run forces emulation", PageDecisionMode::Recommended, true, key, Tag::Emulation, "", 0, ""},
      {"free run, interactions", PageDecisionMode::Interactions, true, key, Tag::Emulation, "", 0, ""},
      {"nothing asked", PageDecisionMode::None, false, key, std::nullopt, "earlier", 0, ""},
      {"emulation reads no key", PageDecisionMode::Emulation, false, key, Tag::Emulation, "", 0, ""},
      {"recommended with a key", PageDecisionMode::Recommended, false, key, Tag::Recommended, kKey, 1, ""},
      {"interactions with a key", PageDecisionMode::Interactions, false, key, Tag::Interactions, kKey, 1, ""},
      {"recommended, missing", PageDecisionMode::Recommended, false, failed(DecisionKeyFailure::Missing),
       Tag::Emulation, "", 1, "work: phase=decisions requested=recommended backend=emulation cause=Missing"},
      {"recommended, inaccessible", PageDecisionMode::Recommended, false, failed(DecisionKeyFailure::Inaccessible),
       Tag::Emulation, "", 1, "work: phase=decisions requested=recommended backend=emulation cause=Inaccessible"},
      {"interactions, invalid", PageDecisionMode::Interactions, false, failed(DecisionKeyFailure::Invalid),
       std::nullopt, "earlier", 1, "work: phase=decisions requested=interactions backend=planner cause=Invalid"},
      {"interactions, capacity", PageDecisionMode::Interactions, false, failed(DecisionKeyFailure::Capacity),
       std::nullopt, "earlier", 1, "work: phase=decisions requested=interactions backend=planner cause=Capacity"},
      {"interactions, awaiting approval", PageDecisionMode::Interactions, false,
       failed(DecisionKeyFailure::AwaitingApproval), std::nullopt, "earlier", 1,
       "work: phase=decisions requested=interactions backend=planner cause=AwaitingApproval"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from the same earlier setting, as the row before may have overwritten it.
    setting_ = PageDecisionBackend::interactions(platform::SecretText::copy_of("earlier"));
    log_.lines.clear();
    auto reader = std::make_shared<FakeDecisionKeyReader>(c.answer);
    EXPECT_TRUE(choose(step(c.requested, c.no_usage_charge), reader).is_accepted());
    // The earlier setting is itself Interactions, so the tag cannot tell "untouched" from "written
    // as Interactions". The key check on the next line does: "earlier" against kKey.
    EXPECT_EQ(setting_.tag(), c.written.value_or(Tag::Interactions));
    EXPECT_EQ(setting_.key(), c.key);
    EXPECT_EQ(reader->reads.load(), c.reads);
    if (c.line.empty()) {
      EXPECT_TRUE(log_.lines.empty());
    } else {
      EXPECT_EQ(log_.lines, std::vector<std::string>{c.line});
    }
  }
}

// Emulation is included because it needs no key: its refusal shows that the deadline is checked
// whatever the mode.
TEST_F(DecisionChoiceTest, APassedDeadlineRefusesWithCapacityAndReadsNothing) {
  for (const auto mode : {PageDecisionMode::Recommended, PageDecisionMode::Emulation}) {
    auto reader = std::make_shared<FakeDecisionKeyReader>(std::string(kKey));
    const WorkCheck check = choose(step(mode, false, 0s), reader);
    ASSERT_FALSE(check.is_accepted());
    EXPECT_EQ(check.refusal(), WorkRefusal::Capacity);
    EXPECT_EQ(setting_.tag(), Tag::Interactions);
    EXPECT_EQ(reader->reads.load(), 0);
  }
}

// Follows one slow read through its whole life: it times out, marks key reads as stalled, makes
// the next choice give up, and finally finishes with a key that nobody takes.
TEST_F(DecisionChoiceTest, AReadPastFiveSecondsStallsEveryLaterReadAndItsLateKeyIsWiped) {
  auto held = std::make_shared<FakeDecisionKeyReader>(std::string(freed_secret_spy::kPassword), true);
  start(step(PageDecisionMode::Recommended), held);
  ASSERT_TRUE(poll_until_started(*held));
  // 4999 ms is one short of the limit, so the choice must still be waiting; the next advance makes
  // it exactly 5000 ms. The 60 s deadline plays no part.
  clock_.advance(4999ms);
  EXPECT_FALSE(poll_until_done(50ms)) << "the read is waited for up to 5 s";
  clock_.advance(1ms);
  ASSERT_TRUE(poll_until_done());
  EXPECT_TRUE(result_->is_accepted());
  EXPECT_EQ(setting_.tag(), Tag::Emulation);
  EXPECT_EQ(log_.lines.back(), "work: phase=decisions requested=recommended backend=emulation cause=Timeout");
  EXPECT_TRUE(decision_key_stalled().load());
  EXPECT_FALSE(held->finished.load()) << "the late read is not waited for";

  // Every later choice gives up at once, starting no read.
  auto later = std::make_shared<FakeDecisionKeyReader>(std::string(kKey));
  EXPECT_TRUE(choose(step(PageDecisionMode::Interactions), later).is_accepted());
  EXPECT_EQ(later->reads.load(), 0);
  // Interactions without a key writes nothing, so this is still the Emulation left by the
  // timed-out choice.
  EXPECT_EQ(setting_.tag(), Tag::Emulation);
  EXPECT_EQ(log_.lines.back(), "work: phase=decisions requested=interactions backend=planner cause=Stalled");

#ifdef FREED_SECRET_SPY
  ASSERT_TRUE(freed_secret_spy::install());
  EXPECT_EQ(freed_secret_spy::leaked_while([&] {
              // The read is released inside the measured call, since its key is freed only once
              // the late read ends; joining the pool makes sure that has happened before the count
              // is taken.
              held->release();
              const auto end = std::chrono::steady_clock::now() + 10s;
              while (!held->finished.load() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
              pool_.join();
            }),
            0);
#else
  held->release();
  pool_.join();
#endif
  EXPECT_TRUE(held->finished.load());
  // One more poll runs whatever the late read may have posted to the loop, so that the check below
  // would notice it.
  ctx_.restart();
  ctx_.poll();
  EXPECT_EQ(setting_.tag(), Tag::Emulation) << "the late key reaches no setting";
}

// The wait ends at the earlier of the read limit and the step's deadline: here 2 s comes before 5
// s, so 1999 ms still waits and 2000 ms gives Timeout. The outcome is a fallback, not the Capacity
// refusal given when the deadline has passed before the start.
TEST_F(DecisionChoiceTest, ANearerDeadlineBoundsTheRead) {
  auto held = std::make_shared<FakeDecisionKeyReader>(std::string(kKey), true);
  start(step(PageDecisionMode::Interactions, false, 2s), held);
  ASSERT_TRUE(poll_until_started(*held));
  clock_.advance(1999ms);
  EXPECT_FALSE(poll_until_done(50ms));
  clock_.advance(1ms);
  ASSERT_TRUE(poll_until_done());
  EXPECT_EQ(log_.lines.back(), "work: phase=decisions requested=interactions backend=planner cause=Timeout");
  EXPECT_EQ(setting_.tag(), Tag::Interactions);
  EXPECT_EQ(setting_.key(), "earlier");
  // Without the release the held read would keep the pool thread busy and TearDown would wait in
  // join.
  held->release();
}

// The reader's last argument makes the read end with no answer. Unlike a timeout, this leaves the
// stall flag clear, so later reads may still be tried.
TEST_F(DecisionChoiceTest, AReadTaskThatEndsWithoutAnsweringIsJoin) {
  auto aborted = std::make_shared<FakeDecisionKeyReader>(std::string(kKey), false, true);
  EXPECT_TRUE(choose(step(PageDecisionMode::Recommended), aborted).is_accepted());
  EXPECT_EQ(log_.lines,
            std::vector<std::string>{"work: phase=decisions requested=recommended backend=emulation cause=Join"});
  EXPECT_FALSE(decision_key_stalled().load());
}

TEST(PageDecisionBackendTest, AKeyIsWipedWhenTheSettingIsReplacedOrDropped) {
#ifndef FREED_SECRET_SPY
  GTEST_SKIP() << "the freed-secret spy needs the address-sanitizer build";
#else
  ASSERT_TRUE(freed_secret_spy::install());
  EXPECT_EQ(freed_secret_spy::leaked_while([] {
              auto setting =
                  PageDecisionBackend::recommended(platform::SecretText::copy_of(freed_secret_spy::kPassword));
              EXPECT_EQ(setting.key(), freed_secret_spy::kPassword);
              // Assigning over the setting must wipe the key it held; the second half of the test
              // covers destruction instead.
              setting = PageDecisionBackend::emulation();
              EXPECT_TRUE(setting.key().empty());
              auto dropped = std::make_unique<PageDecisionBackend>(
                  PageDecisionBackend::interactions(platform::SecretText::copy_of(freed_secret_spy::kPassword)));
              dropped.reset();
            }),
            0);
  // Shows that the spy did see memory being freed; otherwise a leak count of zero would prove
  // nothing.
  EXPECT_GT(freed_secret_spy::frees.load(), 0);
#endif
}

}  // namespace
}  // namespace nomvel::work_composition::durable_runtime
