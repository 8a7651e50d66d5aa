// The waiting half of an authoring command on the manual clock: which answers become the receipt view, which are
// dropped, and the result slot taken once.

#include "nomvel/app/work_runtime/authoring_receipt.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <variant>

#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/manual_asio_timer.hpp"

namespace nomvel::app::work_runtime {
namespace {

using namespace std::chrono_literals;
using ipc::work::WorkFailureV1;
using manual_asio_timer::ManualTimer;
namespace cw = core::work;

const core::ids::ProfileId kReceiptProfile(core::Ulid{3, 5});
const core::ids::ProfileId kOtherReceiptProfile(core::Ulid{3, 6});

cw::authoring::WorkAuthoringReceipt receipt_with_revision(std::int64_t revision) {
  return {cw::ids::WorkCommandId(core::Ulid{9, 1}), cw::ids::WorkId(core::Ulid{9, 2}), *cw::WorkRevision::from_value(revision), false};
}

using ReceiptAwaited = std::expected<ipc::work::WorkResponseV1, AuthoringReceiptMiss>;

struct ReceiptAwait : ::testing::Test {
  ReceiptAwait() { manual_asio_timer::ManualAsioClock::source = &clock; }
  ~ReceiptAwait() override { manual_asio_timer::ManualAsioClock::source = nullptr; }

  // Runs the wait; `answer` is called once the wait has begun, then the clock moves on in 10 ms steps.
  std::optional<ReceiptAwaited> await(std::function<void(base::ReplySender<AuthoringAnswer>&)> answer,
                               std::chrono::milliseconds limit) {
    auto [sender, receiver] = base::make_reply<AuthoringAnswer>(clock);
    std::optional<base::ReplySender<AuthoringAnswer>> held(std::move(sender));
    std::optional<ReceiptAwaited> landed;
    asio::co_spawn(io, await_authoring_receipt<ManualTimer>(kReceiptProfile, receiver, limit),
                   [&](std::exception_ptr, ReceiptAwaited result) { landed = std::move(result); });
    io.poll();
    answer(*held);
    for (auto waited = 0ms; waited <= limit + 20ms && !landed; waited += 10ms) {
      io.restart();
      io.poll();
      clock.advance(10ms);
    }
    return landed;
  }

  platform::ManualClock clock;
  asio::io_context io;
};

TEST_F(ReceiptAwait, OnlyAnAnswerForTheRequestsProfileBecomesItsReceipt) {
  const auto receipt = receipt_with_revision(12);
  struct Case {
    const char* name;
    std::function<void(base::ReplySender<AuthoringAnswer>&)> answer;
    std::optional<ipc::work::WorkReplyV1> reply;
    std::optional<AuthoringReceiptMiss> miss;
  };
  const Case cases[] = {
      {"matching receipt", [&](auto& s) { s.send({kReceiptProfile, receipt}); },
       ipc::work::work_reply::AuthoringApplied{receipt}, std::nullopt},
      {"matching failure", [&](auto& s) { s.send({kReceiptProfile, std::unexpected(WorkFailureV1::Conflict)}); },
       ipc::work::work_reply::Error{WorkFailureV1::Conflict}, std::nullopt},
      {"another profile", [&](auto& s) { s.send({kOtherReceiptProfile, receipt}); }, std::nullopt,
       AuthoringReceiptMiss::ForeignProfile},
      {"no answer", [](auto&) {}, std::nullopt, AuthoringReceiptMiss::Expired},
      {"dropped unanswered", [](auto& s) { auto gone = std::move(s); }, std::nullopt, AuthoringReceiptMiss::Dropped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto landed = await(c.answer, 200ms);
    ASSERT_TRUE(landed.has_value());
    if (c.miss) {
      ASSERT_FALSE(landed->has_value());
      EXPECT_EQ(landed->error(), *c.miss);
    } else {
      ASSERT_TRUE(landed->has_value());
      EXPECT_EQ((*landed)->profile, kReceiptProfile.to_string());
      EXPECT_EQ((*landed)->reply, *c.reply);
    }
  }
  EXPECT_EQ(static_cast<std::uint8_t>(AuthoringReceiptMiss::ForeignProfile), 4);
}

TEST(AuthoringResultSlot, TakesTheResultOnceAndNothingFromAPoisonedSlot) {
  auto boxed = box_authoring_result(receipt_with_revision(7));
  ASSERT_EQ(boxed.use_count(), 1);
  EXPECT_FALSE(boxed->poisoned());
  const auto first = take_authoring_result(*boxed);
  ASSERT_TRUE(first && first->has_value());
  EXPECT_EQ((*first)->applied_revision, *cw::WorkRevision::from_value(7));
  EXPECT_FALSE(take_authoring_result(*boxed).has_value());

  auto poisoned = box_authoring_result(std::unexpected(WorkFailureV1::Capacity));
  EXPECT_THROW((void)poisoned->with([](auto&) -> int { throw std::runtime_error("holder failed"); }),
               std::runtime_error);
  EXPECT_FALSE(take_authoring_result(*poisoned).has_value());
}

}  // namespace
}  // namespace nomvel::app::work_runtime
