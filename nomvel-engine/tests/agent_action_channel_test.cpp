/*
 * Tests the agent channel that runs one semantic action at a time for the current document.
 * ReadyChannel brings a channel to its ready phase and Heard collects the codes a request's sink
 * receives. The tests begin an action, then deliver an answer or end the channel in some way, and
 * compare the returned code, the codes heard and the phase that follows.
 */
#include "nomvel/engine/agent_action_channel.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/engine/cdp_channel.hpp"

namespace agent_action_channel_test {

using namespace nomvel::engine;

// A channel of an agent page, activated and made ready, whose identities are counted.
struct ReadyChannel {
  AgentCdpChannel channel;
  std::shared_ptr<int> made = std::make_shared<int>(0);
  ReadyChannel() {
    // The counter is captured by its shared pointer and not through this. Numbers start at 1 and
    // grow with each naming, so a rotated document gets a different identity.
    channel.make_identity = [made = made]() -> std::optional<std::string> {
      return semantic_world_name(static_cast<std::uint64_t>(++*made), 0xA, 0xB);
    };
    // Activation must come before the ready signal, because a ready signal out of turn fails the
    // channel.
    EXPECT_TRUE(activate_agent_cdp_channel(channel));
    signal_agent_cdp_channel_ready(channel);
  }
  // The borrow ends with the expression. Keeping one alive would make the channel look in use to
  // the next call.
  std::uint8_t phase() { return channel.cell.try_borrow()->phase; }
};

// The codes a request hears, in order.
struct Heard {
  std::shared_ptr<std::vector<int>> codes = std::make_shared<std::vector<int>>();
  SemanticActionSink sink() {
    // The sink shares the vector, so codes delivered later still land where the test reads them.
    return [codes = codes](std::uint8_t code) { codes->push_back(code); };
  }
};

TEST(AgentActionChannel, AdmissionAnswersEachRefusalAtOnceWithItsCode) {
  struct Case {
    const char* name;
    void (*prepare)(AgentCdpChannel&);
    SemanticVariant variant;
    // Empty when the request is to be admitted.
    std::optional<std::uint8_t> refusal;
  };
  // Each row changes a ready channel in one way. The 4,096 rows set the counter directly and
  // differ in variant: a Recipe is refused at that count while a Survey is admitted.
  const std::vector<Case> cases = {
      {"ready", [](AgentCdpChannel&) {}, SemanticVariant::Invocation, std::nullopt},
      {"a second request", [](AgentCdpChannel& c) { begin_semantic_action(c, {1}, nullptr); },
       SemanticVariant::Invocation, kActionBusy},
      {"inactive", [](AgentCdpChannel& c) { c.cell.try_borrow_mut()->active = false; }, SemanticVariant::Invocation,
       kActionInactive},
      {"a fresh document", [](AgentCdpChannel& c) { rotate_semantic_document(c); }, SemanticVariant::Invocation,
       kActionInactive},
      {"suspended", suspend_agent_cdp_channel, SemanticVariant::Invocation, kActionSuspended},
      {"failed", fail_agent_cdp_channel, SemanticVariant::Invocation, kActionFailed},
      {"retired", retire_agent_cdp_channel, SemanticVariant::Invocation, kActionRetired},
      {"4,096 actions", [](AgentCdpChannel& c) { c.cell.try_borrow_mut()->document_actions = 4'096; },
       SemanticVariant::Recipe, kActionDocumentLimit},
      {"a survey regardless of the count",
       [](AgentCdpChannel& c) { c.cell.try_borrow_mut()->document_actions = 4'096; }, SemanticVariant::Survey,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReadyChannel ready;
    c.prepare(ready.channel);
    Heard heard;
    EXPECT_EQ(begin_semantic_action(ready.channel, {7, c.variant}, heard.sink()), c.refusal);
    // A refusal is both returned and sent to the sink, once. An admitted request has heard nothing
    // yet.
    EXPECT_EQ(*heard.codes, c.refusal ? std::vector<int>{*c.refusal} : std::vector<int>{});
  }
  ReadyChannel ready;
  Heard heard;
  // This borrow stays alive through the next call, so the action cannot get at the channel's state
  // and is refused as failed.
  const auto held = ready.channel.cell.try_borrow();
  EXPECT_EQ(begin_semantic_action(ready.channel, {7}, heard.sink()), kActionFailed) << "a channel in use";
}

TEST(AgentActionChannel, TheDocumentsCountStopsAt4096AndARotationAdmitsAgain) {
  ReadyChannel ready;
  // The numbers 0 to 4,095 make 4,096 admitted actions. Each is answered before the next begins,
  // as a second one in flight would be refused as busy.
  for (int i = 0; i < 4'096; ++i) {
    ASSERT_EQ(begin_semantic_action(ready.channel, {static_cast<std::uint64_t>(i)}, nullptr), std::nullopt) << i;
    ASSERT_TRUE(deliver_semantic_action(ready.channel, 1, true));
  }
  // Surveys do not count.
  ASSERT_EQ(begin_semantic_action(ready.channel, {1, SemanticVariant::Survey}, nullptr), std::nullopt);
  ASSERT_TRUE(deliver_semantic_action(ready.channel, 0, true));
  Heard heard;
  EXPECT_EQ(begin_semantic_action(ready.channel, {4'097}, heard.sink()), kActionDocumentLimit);
  // The rotation starts a new document with a fresh count, and the channel needs another ready
  // signal before it admits anything.
  ASSERT_TRUE(rotate_semantic_document(ready.channel));
  signal_agent_cdp_channel_ready(ready.channel);
  EXPECT_EQ(begin_semantic_action(ready.channel, {4'098}, heard.sink()), std::nullopt);
  EXPECT_TRUE(deliver_semantic_action(ready.channel, 1, false));
  // The first code is the refusal at the limit and the second is the answer to the action admitted
  // after the rotation.
  EXPECT_EQ(*heard.codes, (std::vector<int>{kActionDocumentLimit, 1}));
  EXPECT_EQ(ready.phase(), kActionChannelFailed) << "an answer that does not keep the channel ready fails it";
}

TEST(AgentActionChannel, EndsAnswerTheRequestInFlightOnce) {
  struct Case {
    const char* name;
    void (*end)(AgentCdpChannel&);
    std::uint8_t code;
    std::uint8_t phase;
  };
  const std::vector<Case> cases = {
      {"rotation", [](AgentCdpChannel& c) { EXPECT_TRUE(rotate_semantic_document(c)); }, kActionDocumentRotated,
       kActionChannelFresh},
      {"suspension", suspend_agent_cdp_channel, kActionSuspended, kActionChannelSuspended},
      {"failure", fail_agent_cdp_channel, kActionFailed, kActionChannelFailed},
      {"a ready signal out of turn", signal_agent_cdp_channel_ready, kActionFailed, kActionChannelFailed},
      {"retirement", retire_agent_cdp_channel, kActionRetired, kActionChannelRetired},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReadyChannel ready;
    // Copied as a string, because rotation replaces the identity in the channel.
    const std::string before = ready.channel.cell.try_borrow()->document.identity;
    Heard heard;
    ASSERT_EQ(begin_semantic_action(ready.channel, {3}, heard.sink()), std::nullopt);
    c.end(ready.channel);
    // The end has already answered the request, so a late delivery finds none and must not add a
    // second code.
    EXPECT_FALSE(deliver_semantic_action(ready.channel, 1, true)) << "nothing is left to answer";
    EXPECT_EQ(*heard.codes, std::vector<int>{c.code});
    EXPECT_EQ(ready.phase(), c.phase);
    const auto state = ready.channel.cell.try_borrow();
    if (c.code == kActionDocumentRotated) {
      EXPECT_NE(state->document.identity, before);
      EXPECT_EQ(state->document.identity.size(), 76u);
      EXPECT_TRUE(state->document.identity.starts_with("nomvel-semantic-runtime-v1-"));
      // Activation named the first document, so the rotated one is the second.
      EXPECT_EQ(state->document.generation, 2u);
    }
  }
}

TEST(AgentActionChannel, ADocumentThatCannotBeNamedStaysUnchanged) {
  ReadyChannel ready;
  // Replaced only after ReadyChannel has activated with a working maker, so it is the rotation
  // that fails to get a name.
  ready.channel.make_identity = [] { return std::optional<std::string>(); };
  const auto before = ready.channel.cell.try_borrow()->document;
  Heard heard;
  ASSERT_EQ(begin_semantic_action(ready.channel, {3}, heard.sink()), std::nullopt);
  EXPECT_FALSE(rotate_semantic_document(ready.channel));
  EXPECT_EQ(ready.channel.cell.try_borrow()->document.identity, before.identity);
  EXPECT_EQ(ready.phase(), kActionChannelReady);
  EXPECT_TRUE(heard.codes->empty()) << "the request keeps running in the unchanged document";
  // Retiring now answers the request with the retired code, which proves that the failed rotation
  // had left it in flight.
  retire_agent_cdp_channel(ready.channel);
  EXPECT_FALSE(rotate_semantic_document(ready.channel)) << "a retired channel never rotates";
  EXPECT_EQ(*heard.codes, std::vector<int>{kActionRetired});
  AgentCdpChannel unnamed;
  unnamed.make_identity = [] { return std::optional<std::string>(); };
  EXPECT_FALSE(activate_agent_cdp_channel(unnamed));
}

}  // namespace agent_action_channel_test
