// The process-wide gate around attached-file extraction, on a real blocking pool with the manual clock: one
// extraction at a time, the permit kept by an extraction the admission stopped waiting for, and the fallback text
// whenever the 8 seconds pass, the gate is closed or the task fails.

#include "nomvel/app/work_context_media/media.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/manual_asio_timer.hpp"

namespace nomvel::app::work_context_media {
namespace {

using namespace std::chrono_literals;
using manual_asio_timer::ManualTimer;
using work_context::AttachedFile;
using work_context::AttachedFileKind;

const AttachedFile kReport{"report.pdf", "application/pdf", 1234, AttachedFileKind::Pdf};
const std::string kFallback = "report.pdf (application/pdf, 1234 bytes)\nno text layer";

// An extraction that runs until the test lets it end, and says when it began and ended.
struct HeldExtraction {
  std::shared_ptr<std::promise<void>> release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  std::shared_ptr<std::atomic<int>> started = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> ended = std::make_shared<std::atomic<int>>(0);
  bool fails = false;
  std::string operator()(const AttachedFile& file, const std::string& bytes) const {
    ++*started;
    released.wait();
    ++*ended;
    if (fails) throw std::runtime_error("reader crashed");
    return file.name + ": " + bytes;
  }
  void let_end() { release->set_value(); }
};

struct Rig {
  Rig() { manual_asio_timer::ManualAsioClock::source = &clock; }
  ~Rig() {
    pool.join();
    manual_asio_timer::ManualAsioClock::source = nullptr;
  }
  void read(std::optional<std::string>& into, HeldExtraction extraction, std::string bytes = "text") {
    asio::co_spawn(io,
                   read_context_media<ManualTimer>(kReport, std::move(bytes), pool.get_executor(), gate, extraction),
                   [&into](std::exception_ptr error, std::string text) {
                     if (error) std::rethrow_exception(error);
                     into = std::move(text);
                   });
  }
  // Turns the loop until `done` holds, giving the pool's threads time to post back; bounded so a fault fails.
  template <class Done>
  bool turn_until(Done done) {
    for (int i = 0; i < 5000; ++i) {
      io.restart();
      io.poll();
      if (done()) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  void turn() {
    turn_until([] { return false; });
  }
  platform::ManualClock clock;
  asio::io_context io;
  asio::thread_pool pool{2};
  work::AsyncSemaphore gate{1};
};

TEST(ContextMedia, OneExtractionAtATimeAndTheSecondFallsBackAfterEightSeconds) {
  Rig rig;
  HeldExtraction slow;
  std::optional<std::string> first, second;
  rig.read(first, slow, "one");
  ASSERT_TRUE(rig.turn_until([&] { return *slow.started == 1; }));
  rig.read(second, slow, "two");
  rig.io.restart();
  rig.io.poll();
  EXPECT_EQ(rig.gate.waiting(), 1u);
  rig.clock.advance(8s);
  ASSERT_TRUE(rig.turn_until([&] { return first && second; }));
  EXPECT_EQ(*first, kFallback);
  EXPECT_EQ(*second, kFallback);
  // The abandoned extraction still holds the gate until it ends by itself.
  EXPECT_EQ(rig.gate.available(), 0u);
  EXPECT_EQ(*slow.started, 1);
  slow.let_end();
  ASSERT_TRUE(rig.turn_until([&] { return rig.gate.available() == 1; }));
}

TEST(ContextMedia, AnExtractionEndingWithinTheLimitGivesItsTextUnlessItQueuedTooLong) {
  {
    Rig rig;
    HeldExtraction extraction;
    std::optional<std::string> text;
    rig.read(text, extraction);
    ASSERT_TRUE(rig.turn_until([&] { return *extraction.started == 1; }));
    rig.clock.advance(7500ms);
    rig.io.restart();
    rig.io.poll();
    extraction.let_end();
    ASSERT_TRUE(rig.turn_until([&] { return text.has_value(); }));
    EXPECT_EQ(*text, "report.pdf: text");
  }
  {
    Rig rig;
    HeldExtraction ahead, behind;
    std::optional<std::string> first, second;
    rig.read(first, ahead, "one");
    ASSERT_TRUE(rig.turn_until([&] { return *ahead.started == 1; }));
    rig.read(second, behind, "two");
    rig.io.restart();
    rig.io.poll();
    rig.clock.advance(1s);
    ahead.let_end();
    ASSERT_TRUE(rig.turn_until([&] { return first && *behind.started == 1; }));
    EXPECT_EQ(*first, "report.pdf: one");
    rig.clock.advance(7500ms);
    behind.let_end();
    ASSERT_TRUE(rig.turn_until([&] { return second.has_value(); }));
    EXPECT_EQ(*second, kFallback);
  }
}

TEST(ContextMedia, AClosedGateOrAFailedTaskGivesTheFallback) {
  Rig rig;
  HeldExtraction failing;
  failing.fails = true;
  failing.let_end();
  std::optional<std::string> failed;
  rig.read(failed, failing);
  ASSERT_TRUE(rig.turn_until([&] { return failed.has_value(); }));
  EXPECT_EQ(*failed, kFallback);
  EXPECT_EQ(rig.gate.available(), 1u);

  rig.gate.close();
  HeldExtraction unused;
  std::optional<std::string> closed;
  rig.read(closed, unused);
  ASSERT_TRUE(rig.turn_until([&] { return closed.has_value(); }));
  EXPECT_EQ(*closed, kFallback);
  EXPECT_EQ(*unused.started, 0);
}

TEST(ContextMedia, TheFallbackCarriesThePlainDecimalSize) {
  EXPECT_EQ(context_media_fallback_text(kReport), kFallback);
  EXPECT_EQ(context_media_fallback_text(
                AttachedFile{"big.bin", "application/octet-stream", 12345678901, AttachedFileKind::Other}),
            "big.bin (application/octet-stream, 12345678901 bytes)\nno text layer");
}

}  // namespace
}  // namespace nomvel::app::work_context_media
