// The run's bounded wait for a Work change on the manual clock, and the signed-in hints from the provider the
// desktop installs, including every answer that must read as unknown.

#include "nomvel/app/work_context/run_services.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <functional>
#include <stdexcept>

#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/manual_asio_timer.hpp"

namespace nomvel::app::work_context {
namespace {

using namespace std::chrono_literals;
using manual_asio_timer::ManualTimer;

struct ManualLoop {
  ManualLoop() { manual_asio_timer::ManualAsioClock::source = &clock; }
  ~ManualLoop() { manual_asio_timer::ManualAsioClock::source = nullptr; }
  void turn() {
    io.restart();
    io.poll();
  }
  platform::ManualClock clock;
  asio::io_context io;
};

const core::work::ids::WorkId kChangingWork(core::Ulid{22, 1});

TEST(WorkChangeWait, EndsAtTheFirstChangeOrOnceTheDurationHasPassed) {
  ManualLoop loop;
  bool ended = false;
  asio::co_spawn(loop.io, wait_work_change<ManualTimer>(kChangingWork, 5s), [&](std::exception_ptr) { ended = true; });
  loop.turn();
  EXPECT_FALSE(ended);
  work::notify_work_change(kChangingWork);
  loop.turn();
  EXPECT_TRUE(ended);

  ended = false;
  asio::co_spawn(loop.io, wait_work_change<ManualTimer>(kChangingWork, 5s), [&](std::exception_ptr) { ended = true; });
  loop.turn();
  loop.clock.advance(4999ms);
  loop.turn();
  EXPECT_FALSE(ended);
  loop.clock.advance(1ms);
  loop.turn();
  EXPECT_TRUE(ended);
}

TEST(WorkChangeWait, AChangeMissedBetweenWaitsEndsTheNextAtOnceAndAClosedChannelSleepsTheDuration) {
  ManualLoop loop;
  auto receiver = work::subscribe_work_changes(kChangingWork);
  work::notify_work_change(kChangingWork);
  bool ended = false;
  asio::co_spawn(loop.io, wait_for_work_change<ManualTimer>(receiver, 5s), [&](std::exception_ptr) { ended = true; });
  loop.turn();
  EXPECT_TRUE(ended);

  // A receiver without a channel can never hear a change: it is closed for good, and each wait still lasts.
  auto kept = std::move(receiver);
  ASSERT_TRUE(receiver.closed());  // NOLINT(bugprone-use-after-move): the moved-from receiver is the closed one
  ended = false;
  asio::co_spawn(loop.io, wait_for_work_change<ManualTimer>(receiver, 5s), [&](std::exception_ptr) { ended = true; });
  for (int turns = 0; turns < 100; ++turns) loop.turn();
  EXPECT_FALSE(ended);
  loop.clock.advance(5s);
  loop.turn();
  EXPECT_TRUE(ended);
}

// Answers each request with what `answer` gives for the sites asked; none leaves the reply unsent.
class ScriptedHints final : public SignedInHintProvider {
 public:
  explicit ScriptedHints(
      std::function<std::optional<std::vector<std::uint8_t>>(const std::vector<std::string>&)> answer)
      : answer_(std::move(answer)) {}
  base::ReplyReceiver<std::vector<std::uint8_t>> request_signed_in(core::ids::ProfileId profile,
                                                                   std::vector<std::string> sites) override {
    asked_profile = profile;
    ++requests;
    auto ends = base::make_reply<std::vector<std::uint8_t>>();
    if (auto bytes = answer_(sites)) ends.sender.send(std::move(*bytes));
    return std::move(ends.receiver);
  }
  std::optional<core::ids::ProfileId> asked_profile;
  int requests = 0;

 private:
  std::function<std::optional<std::vector<std::uint8_t>>(const std::vector<std::string>&)> answer_;
};

struct InstalledHints {
  explicit InstalledHints(std::shared_ptr<SignedInHintProvider> provider) {
    work_runtime::set_provider_slot(signed_in_hint_provider_slot(), std::move(provider));
  }
  ~InstalledHints() { work_runtime::set_provider_slot(signed_in_hint_provider_slot(), {}); }
};

const core::ids::ProfileId kHintProfile(core::Ulid{22, 2});

std::optional<std::vector<SignedInHint>> hints_for(ManualLoop& loop, std::vector<std::string> sites) {
  std::optional<std::vector<SignedInHint>> hints;
  asio::co_spawn(loop.io, query_signed_in_hints<ManualTimer>(kHintProfile, std::move(sites)),
                 [&](std::exception_ptr, std::vector<SignedInHint> got) { hints = std::move(got); });
  for (int step = 0; !hints && step < 10; ++step) {
    loop.turn();
    loop.clock.advance(10ms);
  }
  return hints;
}

TEST(SignedInHints, AnswerOneByteASiteOrUnknownForEverySite) {
  using H = SignedInHint;
  const std::vector<std::string> sites{"a.com", "b.com", "c.com"};
  struct Case {
    const char* name;
    std::optional<std::vector<std::uint8_t>> answer;  // none: the reply is dropped unsent
    std::vector<SignedInHint> expected;
  };
  const std::vector<Case> cases{
      {"one byte a site", std::vector<std::uint8_t>{1, 0, 2}, {H::SignedIn, H::NotSignedIn, H::Unknown}},
      {"one byte short", std::vector<std::uint8_t>{1, 1}, {H::Unknown, H::Unknown, H::Unknown}},
      {"one byte over", std::vector<std::uint8_t>{1, 1, 1, 1}, {H::Unknown, H::Unknown, H::Unknown}},
      {"a byte that is no hint", std::vector<std::uint8_t>{1, 7, 0}, {H::Unknown, H::Unknown, H::Unknown}},
      {"no answer", std::nullopt, {H::Unknown, H::Unknown, H::Unknown}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualLoop loop;
    auto provider = std::make_shared<ScriptedHints>([&](const std::vector<std::string>&) { return c.answer; });
    InstalledHints installed(provider);
    EXPECT_EQ(hints_for(loop, sites), c.expected);
    EXPECT_EQ(provider->asked_profile, kHintProfile);
  }
}

TEST(SignedInHints, NoProviderAnEmptyListOrAPoisonedSlotNeverAsk) {
  ManualLoop loop;
  EXPECT_EQ(hints_for(loop, {"a.com", "b.com"}),
            (std::vector<SignedInHint>{SignedInHint::Unknown, SignedInHint::Unknown}));

  auto provider = std::make_shared<ScriptedHints>(
      [](const std::vector<std::string>& sites) { return std::vector<std::uint8_t>(sites.size(), 1); });
  {
    InstalledHints installed(provider);
    EXPECT_EQ(hints_for(loop, {}), std::vector<SignedInHint>{});
    EXPECT_EQ(provider->requests, 0);
    EXPECT_EQ(hints_for(loop, {"a.com"}), std::vector<SignedInHint>{SignedInHint::SignedIn});
    EXPECT_EQ(provider->requests, 1);
  }

  // A holder that failed inside the slot leaves it poisoned: it reads as empty until it is mended.
  auto& slot = signed_in_hint_provider_slot();
  work_runtime::set_provider_slot(slot, std::shared_ptr<SignedInHintProvider>(provider));
  EXPECT_THROW(static_cast<void>(slot.provider.with(
                   [](std::shared_ptr<SignedInHintProvider>&) -> int { throw std::runtime_error("failed inside"); })),
               std::runtime_error);
  EXPECT_EQ(hints_for(loop, {"a.com"}), std::vector<SignedInHint>{SignedInHint::Unknown});
  EXPECT_EQ(provider->requests, 1);
  slot.provider.recover([](std::shared_ptr<SignedInHintProvider>& held, bool) { held.reset(); });
}

}  // namespace
}  // namespace nomvel::app::work_context
