// The signed-in hints a Work session asks of the engine: the probe's answer relayed as one byte per site, whenever it
// comes, and nothing (the run reads every site as unknown) when the probe or the post to the UI thread is refused.

#include "nomvel/desktop/work_signed_in_hints.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nomvel::desktop {
namespace {

// What the run's end holds right now: the bytes, or none when the answer was dropped.
std::optional<std::vector<std::uint8_t>> hints_now(base::ReplyReceiver<std::vector<std::uint8_t>>& receiver) {
  auto got = receiver.try_recv();
  if (!got) {
    EXPECT_EQ(got.error(), base::ReplyError::Closed);
    return std::nullopt;
  }
  return std::move(*got);
}

TEST(SignedInHints, TheProbesAnswerIsRelayedWheneverItComesAndADroppedProbeDropsTheAnswer) {
  enum class Probe : std::uint8_t { AnswersFirst, AnswersLater, DroppedFirst, DroppedLater };
  struct Case {
    const char* name;
    Probe probe;
    std::optional<std::vector<std::uint8_t>> heard;
  };
  const std::vector<std::uint8_t> bytes{1, 0, 1};
  const Case cases[] = {
      {"answered before the relay", Probe::AnswersFirst, bytes},
      {"answered after the relay", Probe::AnswersLater, bytes},
      {"dropped before the relay", Probe::DroppedFirst, std::nullopt},
      // The pending relay is held only by the probe's end: dropping it frees the relay (the leak check sees it).
      {"dropped after the relay", Probe::DroppedLater, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto probed = base::make_reply<std::vector<bool>>();
    auto answer = base::make_reply<std::vector<std::uint8_t>>();
    std::optional<base::ReplySender<std::vector<bool>>> probe(std::move(probed.sender));
    if (c.probe == Probe::AnswersFirst) ASSERT_TRUE(probe->send({true, false, true}));
    if (c.probe == Probe::DroppedFirst) probe.reset();
    relay_signed_in_answer(std::move(probed.receiver), std::move(answer.sender));
    if (c.probe == Probe::AnswersLater) ASSERT_TRUE(probe->send({true, false, true}));
    if (c.probe == Probe::DroppedLater) probe.reset();
    probe.reset();
    EXPECT_EQ(hints_now(answer.receiver), c.heard);
  }
}

TEST(SignedInHints, AQuestionTheUiThreadOrTheEngineRefusesIsDropped) {
  struct Case {
    const char* name;
    bool posted;
  };
  const Case cases[] = {{"the UI loop is closed", false}, {"no engine host takes the probe", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int posts = 0;
    auto provider = engine_signed_in_hints([&](platform::LoopClosure task) {
      ++posts;
      if (!c.posted) return false;
      task();  // this thread has no engine host
      return true;
    });
    auto receiver = provider->request_signed_in(core::ids::ProfileId::generate(), {"example.com", "example.org"});
    EXPECT_EQ(posts, 1);
    EXPECT_EQ(hints_now(receiver), std::nullopt);
  }
}

TEST(SignedInHints, TheSessionsProviderTakesTheSlot) {
  install_signed_in_hints([](platform::LoopClosure) { return false; });
  EXPECT_NE(app::work_runtime::provider_in_slot(app::work_context::signed_in_hint_provider_slot()), nullptr);
}

}  // namespace
}  // namespace nomvel::desktop
