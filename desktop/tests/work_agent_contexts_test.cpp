// Work's agent contexts over an engine whose host never builds one: a context still being built counts as open (the
// shell gives Work no page lane meanwhile), and the owner's proof at the shell's shutdown fails once its deadline
// passes with that context not ended; afterwards nothing opens. A construction the engine drops unanswered is answered
// from the loop, and Work gets no context from it.

#include "nomvel/desktop/work_agent_contexts.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "inline_main_loop.hpp"
#include "nomvel/engine/agent_operation_task.hpp"
#include "nomvel/engine/caller_sink.hpp"
#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/engine_port.hpp"
#include "nomvel/platform/fakes.hpp"
#include "played_agents.hpp"

namespace work_agent_contexts_test {

namespace engine = nomvel::engine;
using inline_main_loop::InlineLoop;
using inline_main_loop::on_own_thread;
using nomvel::desktop::WorkAgentContexts;

// A host whose task bodies do nothing and install no agent tasks.
class IdleBodies final : public engine::PortTaskBodies {
 public:
  void run_port_task(engine::EngineHost&, engine::PortTask&) override {}
};

TEST(WorkAgentContexts, AContextNeverBuiltKeepsTheOwnerActiveAndFailsItsProofAtTheDeadline) {
  on_own_thread([] {
    engine::PreparedHostInputs inputs;
    inputs.port_tasks = std::make_shared<IdleBodies>();
    ASSERT_TRUE(engine::install_host_cell(std::move(inputs)).has_value());
    std::vector<std::string> failures;
    engine::EnginePortParts parts;
    parts.dispatcher = std::make_shared<InlineLoop>();
    parts.registry = engine::new_view_registry();
    parts.sink = engine::new_caller_sink();
    parts.failure = [&](std::string_view text) { failures.emplace_back(text); };
    const auto port = std::make_shared<engine::EnginePort>(std::move(parts));

    nomvel::platform::ManualClock clock;
    WorkAgentContexts contexts(clock);
    bool answered = false;
    EXPECT_FALSE(contexts.open([&](auto) { answered = true; })) << "no engine attached yet";
    ASSERT_TRUE(contexts.attach(port));
    EXPECT_FALSE(contexts.attach(port));
    EXPECT_FALSE(contexts.active());

    ASSERT_TRUE(contexts.open([&](auto) { answered = true; }));
    EXPECT_FALSE(answered);
    EXPECT_EQ(contexts.held(), 1u);
    EXPECT_TRUE(contexts.active()) << "a context being built holds the agent browser";

    EXPECT_FALSE(contexts.prove_complete_cleanup(clock.now()));
    EXPECT_TRUE(contexts.active());
    EXPECT_FALSE(contexts.open({})) << "the owner opens nothing once the shell ended";
  });
}

TEST(WorkAgentContexts, AConstructionTheEngineDropsUnansweredEndsWithoutAContext) {
  on_own_thread([] {
    engine::PreparedHostInputs inputs;
    inputs.port_tasks = std::make_shared<IdleBodies>();
    ASSERT_TRUE(engine::install_host_cell(std::move(inputs)).has_value());
    engine::EnginePortParts parts;
    const auto loop = std::make_shared<InlineLoop>();
    loop->queues_posts = true;
    parts.dispatcher = loop;
    parts.registry = engine::new_view_registry();
    parts.sink = engine::new_caller_sink();
    // No agent handling: the construction is dropped as its hand-off ends, and its answer 6 is queued on the loop.
    const auto port = std::make_shared<engine::EnginePort>(std::move(parts));

    nomvel::platform::ManualClock clock;
    WorkAgentContexts contexts(clock);
    ASSERT_TRUE(contexts.attach(port));
    std::vector<std::optional<engine::ViewKey>> built;
    ASSERT_TRUE(contexts.open([&](std::optional<engine::ViewKey> context) { built.push_back(context); }));
    EXPECT_TRUE(built.empty()) << "answered from the loop, not inside the open";
    EXPECT_GE(loop->run_posted(), 1u);
    ASSERT_EQ(built.size(), 1u);
    EXPECT_FALSE(built[0].has_value()) << "an engine that never built the context gives Work none";
  });
}

// An engine whose agent side is played by the case: a construction is built at once and its runtime sink kept, a
// navigation waits until the case answers it, a close is accepted; every request is recorded.
struct PlayedAgentSide {
  std::vector<engine::AgentEngineRequest> requests;
  std::vector<engine::SharedAgentOperation> waiting;
  engine::AgentRuntimeSink sink;

  engine::AgentOperationHandler handler() {
    return [this](const engine::SharedAgentOperation& operation) {
      const auto request = played_agents::request_of(operation);
      if (!request) return;
      requests.push_back(*request);
      if (request->construct) {
        sink = request->construct->runtime_sink;
        engine::close_agent_operation(*operation, 0);  // built, of native kind 0
      } else if (request->navigate) {
        waiting.push_back(operation);
      } else {
        engine::close_agent_operation(*operation, engine::kAgentAccepted);
      }
    };
  }
  // The context's loss as the engine tells it: the failure slot with the context's stamp.
  void lose(const engine::ViewKey& context) const { played_agents::tell_loss(sink, context); }
  engine::StoredAgentStamp stamp_of(std::size_t n) const {
    const auto& r = requests.at(n);
    return r.navigate ? r.navigate->stamp : r.control->stamp;
  }
};

// The fixture of the played cases: an engine port over the played agent side on the case's own thread.
struct PlayedRig {
  PlayedAgentSide side;
  nomvel::platform::ManualClock clock;
  std::shared_ptr<engine::EnginePort> port;
  std::unique_ptr<WorkAgentContexts> contexts;
  std::vector<engine::ViewKey> lost;
  std::optional<engine::ViewKey> context;

  PlayedRig() {
    port = played_agents::played_engine_port(std::make_shared<IdleBodies>(), side.handler());
    contexts = std::make_unique<WorkAgentContexts>(clock);
    EXPECT_TRUE(contexts->attach(port));
    EXPECT_TRUE(contexts->open([this](std::optional<engine::ViewKey> key) { context = key; },
                               [this](const engine::ViewKey& key) { lost.push_back(key); }));
    EXPECT_TRUE(context.has_value());
  }
};

// A renderer's loss and then its browser's end: the engine tells the loss through the context's runtime sink, which
// the construction registered; the navigation it ended answers the engine's code, the holder hears of the loss once
// (a second telling, or one for another context, changes nothing), and the context stays held until retired.
TEST(WorkAgentContexts, AContextsLossReachesItsHolderOnceAndEndsItsWaitingNavigation) {
  on_own_thread([] {
    PlayedRig rig;
    ASSERT_TRUE(rig.context);
    ASSERT_TRUE(rig.side.sink.failure) << "the construction carries the context's runtime sink";
    std::optional<std::expected<std::string, std::uint8_t>> landed;
    ASSERT_TRUE(rig.contexts->navigate(*rig.context, "https://site.test/", [&](auto at) { landed = at; }));
    ASSERT_EQ(rig.side.waiting.size(), 1u);
    EXPECT_FALSE(rig.contexts->lost(*rig.context));

    rig.side.lose(engine::ViewKey{rig.context->high, rig.context->low + 1});
    EXPECT_TRUE(rig.lost.empty()) << "another context's loss";
    // The engine ends what the context had pending before it tells of the loss.
    engine::close_agent_operation(*rig.side.waiting.front(), engine::kAgentNativeFailure);
    rig.side.lose(*rig.context);
    ASSERT_TRUE(landed.has_value());
    EXPECT_EQ(*landed, std::unexpected(engine::kAgentNativeFailure));
    EXPECT_EQ(rig.lost, std::vector<engine::ViewKey>{*rig.context});
    EXPECT_TRUE(rig.contexts->lost(*rig.context));
    rig.side.lose(*rig.context);  // the browser's end after the renderer's
    EXPECT_EQ(rig.lost.size(), 1u) << "the holder hears of a loss once";
    EXPECT_EQ(rig.contexts->held(), 1u);
  });
}

// The page moving on its own within its site (a replacement notice) makes the next steps rejoin from the stamp the
// notice carries, two steps on where they would otherwise go one; a step's answer ends the rejoin.
TEST(WorkAgentContexts, AStateNoticeOfThePagesOwnMoveMakesTheNextStepsRejoinFromItsStamp) {
  on_own_thread([] {
    PlayedRig rig;
    ASSERT_TRUE(rig.context);
    const auto navigate = [&] {
      EXPECT_TRUE(rig.contexts->navigate(*rig.context, "https://site.test/", {}));
      engine::close_agent_operation(*rig.side.waiting.back(), engine::kAgentAccepted);
      return rig.side.stamp_of(rig.side.requests.size() - 1).stamp;
    };
    const engine::AgentLifecycleStamp first = navigate();
    EXPECT_EQ(first.counters, (std::array<std::uint64_t, 5>{0, 1, 0, 1, 0}));
    EXPECT_EQ(rig.contexts->location(*rig.context), "11") << "the played engine settles with its code as the text";

    engine::AgentLifecycleStamp base = first;
    base.counters = {4, 5, 6, 7, 8};
    rig.side.sink.result(engine::AgentStateNotice{*rig.context, base, "https://site.test/moved", true});
    EXPECT_EQ(rig.contexts->location(*rig.context), "https://site.test/moved");
    EXPECT_EQ(navigate().counters, (std::array<std::uint64_t, 5>{4, 7, 6, 9, 8})) << "rejoining the move";
    EXPECT_EQ(navigate().counters, (std::array<std::uint64_t, 5>{4, 8, 6, 10, 8})) << "one step on again";

    rig.side.sink.result(engine::AgentStateNotice{*rig.context, base, "https://site.test/again", true});
    std::optional<bool> retired;
    ASSERT_TRUE(rig.contexts->retire(*rig.context, [&](bool erased) { retired = erased; }));
    EXPECT_EQ(rig.side.stamp_of(rig.side.requests.size() - 1).stamp.counters,
              (std::array<std::uint64_t, 5>{5, 7, 6, 9, 9}))
        << "a close rejoins strictly";
  });
}

// A look at a context's page is taken only of an open context the engine did not lose, and once handed on it is
// answered exactly once: here by a host whose agent table has no view for the context.
TEST(WorkAgentContexts, ALookIsTakenOfAnOpenContextOnlyAndAnsweredOnce) {
  on_own_thread([] {
    PlayedRig rig;
    ASSERT_TRUE(rig.context);
    std::vector<std::expected<std::string, std::uint8_t>> answers;
    const auto looked = [&](std::expected<std::string, std::uint8_t> answer) { answers.push_back(answer); };
    EXPECT_FALSE(rig.contexts->look(engine::ViewKey{1, 2}, "{}", 64, looked)) << "a context never opened";
    ASSERT_TRUE(rig.contexts->look(*rig.context, "{}", 64, looked));
    EXPECT_EQ(
        answers,
        (std::vector<std::expected<std::string, std::uint8_t>>{std::unexpected(WorkAgentContexts::kLookNoContext)}));
    rig.side.lose(*rig.context);
    EXPECT_FALSE(rig.contexts->look(*rig.context, "{}", 64, looked)) << "a lost context";
    EXPECT_EQ(answers.size(), 1u);
  });
}

// An action goes the look's road: only to an open context the engine did not lose, and answered exactly once.
TEST(WorkAgentContexts, AnActionIsTakenToAnOpenContextOnlyAndAnsweredOnce) {
  on_own_thread([] {
    PlayedRig rig;
    ASSERT_TRUE(rig.context);
    std::vector<std::expected<std::string, std::uint8_t>> verdicts;
    const auto acted = [&](std::expected<std::string, std::uint8_t> verdict) { verdicts.push_back(verdict); };
    EXPECT_FALSE(rig.contexts->act(engine::ViewKey{1, 2}, {}, acted)) << "a context never opened";
    ASSERT_TRUE(rig.contexts->act(*rig.context, {}, acted));
    EXPECT_EQ(
        verdicts,
        (std::vector<std::expected<std::string, std::uint8_t>>{std::unexpected(WorkAgentContexts::kActNoContext)}));
    rig.side.lose(*rig.context);
    EXPECT_FALSE(rig.contexts->act(*rig.context, {}, acted)) << "a lost context";
    EXPECT_EQ(verdicts.size(), 1u);
  });
}

// A screenshot goes the look's road too: only of an open context the engine did not lose, answered exactly once, and
// without a view in the host's agent table there is nothing to capture.
TEST(WorkAgentContexts, AScreenshotIsTakenOfAnOpenContextOnlyAndAnsweredOnce) {
  on_own_thread([] {
    PlayedRig rig;
    ASSERT_TRUE(rig.context);
    std::vector<std::expected<engine::WorkFrame, std::uint8_t>> images;
    const auto shot = [&](std::expected<engine::WorkFrame, std::uint8_t> image) { images.push_back(image); };
    EXPECT_FALSE(rig.contexts->screenshot(engine::ViewKey{1, 2}, std::chrono::seconds(5), shot))
        << "a context never opened";
    ASSERT_TRUE(rig.contexts->screenshot(*rig.context, std::chrono::seconds(5), shot));
    EXPECT_EQ(images, (std::vector<std::expected<engine::WorkFrame, std::uint8_t>>{
                          std::unexpected(WorkAgentContexts::kShotNoContext)}));
    rig.side.lose(*rig.context);
    EXPECT_FALSE(rig.contexts->screenshot(*rig.context, std::chrono::seconds(5), shot)) << "a lost context";
    EXPECT_EQ(images.size(), 1u);
  });
}

// A page is shown to the person only of an open context the engine did not lose, answered exactly once; without a
// view in the host's agent table nothing is shown, and the context is free to be shown again.
TEST(WorkAgentContexts, APageIsShownToThePersonOnlyOfAnOpenContextAndAnsweredOnce) {
  on_own_thread([] {
    PlayedRig rig;
    ASSERT_TRUE(rig.context);
    std::vector<bool> shown;
    const auto told = [&](bool answer) { shown.push_back(answer); };
    EXPECT_FALSE(rig.contexts->present(engine::ViewKey{1, 2}, "shop.com", told)) << "a context never opened";
    ASSERT_TRUE(rig.contexts->present(*rig.context, "shop.com", told));
    EXPECT_EQ(shown, std::vector<bool>{false});
    EXPECT_FALSE(rig.contexts->presented(*rig.context)) << "a page not shown holds no window";
    rig.contexts->withdraw(*rig.context);
    ASSERT_TRUE(rig.contexts->present(*rig.context, "shop.com", told)) << "shown again once the last try ended";
    EXPECT_EQ(shown, (std::vector<bool>{false, false}));
    rig.side.lose(*rig.context);
    EXPECT_FALSE(rig.contexts->present(*rig.context, "shop.com", told)) << "a lost context";
    EXPECT_EQ(shown.size(), 2u);
  });
}

// The window a page is shown to the person in first opens at least as large as the page's view and a usual sign-in
// page's size, within the screen's work area and centred in it.
TEST(WorkAgentContexts, APageShownToThePersonOpensAtLeastAsLargeAsItsViewWithinTheScreen) {
  using nomvel::desktop::presented_page_placement;
  using nomvel::desktop::ScreenRect;
  const ScreenRect screen{0, 32, 1920, 1048};
  const struct {
    const char* label;
    std::int32_t view_width, view_height;
    ScreenRect area;
    ScreenRect placed;
  } rows[] = {
      {"a small view grows to the least size", 800, 600, screen, {448, 172, 1024, 768}},
      {"a larger view keeps its size", 1280, 900, screen, {320, 106, 1280, 900}},
      {"a view larger than the screen is cut to it", 2560, 1600, screen, screen},
      {"a small screen cuts the least size", 800, 600, {0, 0, 1000, 700}, {0, 0, 1000, 700}},
      {"a screen to the right", 1280, 800, {1920, 0, 1920, 1080}, {2240, 140, 1280, 800}},
      {"no work area known", 1280, 800, {}, {0, 0, 1280, 800}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    EXPECT_EQ(presented_page_placement(r.view_width, r.view_height, r.area), r.placed);
  }
}

}  // namespace work_agent_contexts_test
