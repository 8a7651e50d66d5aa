/*
 * Drives a semantic CDP exchange against a fake WebView2 browser on a UI thread and checks the
 * calls it sends, what it tells its owner and how often it wakes it. Rig builds the page, the view
 * and the exchange, while RecordingSemanticOwner supplies the requests and logs the callbacks. A
 * test either starts the exchange and runs the fake world until idle, or puts a state in the cell
 * by hand and passes a reply straight in. It then compares the recorded calls, the owner's logs,
 * the list of wakes and a copy of the state.
 */
#include "nomvel/engine/semantic_cdp_exchange.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nomvel/engine/engine_host.hpp"
#include "nomvel/platform/webview2/fake/world.hpp"
#include "nomvel/platform/webview2/webview2.hpp"
#include "ui_thread.hpp"

namespace semantic_cdp_exchange_test {

using namespace nomvel::engine;
namespace wv2 = nomvel::platform::webview2;
namespace fake = nomvel::platform::webview2::fake;
using Json = nlohmann::json;

// The second test stores this number as both active_request and pending_request, so a reply with
// kRun matches and one with kRun + 1, that is 13, does not.
constexpr std::uint64_t kRun = 12;

// One list per thread: the rig, the wakes and the checks have to run on the same thread, as they
// do inside on_ui_thread. A wake made on another thread would land in that thread's own list and
// be missed here.
thread_local std::vector<std::pair<std::uint64_t, std::uint64_t>> woken;
void record_wake(EngineHost&, std::uint64_t first, std::uint64_t second) { woken.emplace_back(first, second); }
// The wake carries two different numbers so that the recorded pair {3, 4} also shows that they
// were passed on unchanged and in order.
constexpr SemanticCdpWake kWake{record_wake, 3, 4};

struct RecordingSemanticOwner final : SemanticCdpOwner {
  // Needs frame_id in the state already, so in the chain it can follow only the answer to
  // Page.getFrameTree. The borrow is a temporary that ends with its statement, and the cell must
  // be free to borrow at that moment.
  std::optional<AgentCdpRequest> semantic_cdp_step(SemanticCdpExchange& exchange) override {
    const auto frame = exchange.cell().try_borrow()->frame_id;
    return AgentCdpRequest{AgentCdpMethod::CreateIsolatedWorld,
                           Json{{"frameId", frame}, {"worldName", "semantic"}}.dump()};
  }
  // The count shows whether the chain got past the world's disable: 1 after a full run, 0 when
  // Runtime.disable fails.
  bool install_record_media(SemanticCdpExchange&) override {
    ++record_media_installs;
    return true;
  }
  std::optional<AgentCdpRequest> install_request(SemanticCdpExchange&) override {
    return AgentCdpRequest{AgentCdpMethod::CallFunctionOn, Json{{"functionDeclaration", "install"}}.dump()};
  }
  std::optional<AgentCdpRequest> element_picker_request(SemanticCdpExchange&, const std::string& stored) override {
    picker_inputs.push_back(stored);
    return AgentCdpRequest{AgentCdpMethod::CallFunctionOn, Json{{"functionDeclaration", "picker"}}.dump()};
  }
  void page_reader_answer(SemanticCdpExchange&, std::string answer) override { reader_answers.push_back(answer); }
  // Codes are collected in a list, so comparing it with a single code also proves that the failure
  // was told once.
  void exchange_failed(std::uint8_t code) override { failures.push_back(code); }
  void exchange_finished() override { ++finished; }

  int record_media_installs = 0;
  std::vector<std::string> picker_inputs;
  std::vector<std::string> reader_answers;
  std::vector<std::uint8_t> failures;
  int finished = 0;
};

// A view of the fake browser at a page, on a UI thread with an installed host, and an exchange on it.
struct Rig {
  Rig() {
    // The list outlives a rig on the same thread, so wakes from an earlier one would otherwise be
    // counted again.
    woken.clear();
    EXPECT_TRUE(install_host_cell(PreparedHostInputs{}).has_value());
    world.web().add(fake::Route::page("https://news.test/", "<h1>news</h1>"));
    EXPECT_EQ(world.CreateCoreWebView2EnvironmentWithOptions(
                  {}, "/profiles/agent", {}, [&](wv2::Hr, std::shared_ptr<wv2::Environment> e) { environment = e; }),
              wv2::S_OK);
    // The environment and later the controller arrive through callbacks, so the world has to run
    // before each pointer is used.
    world.run_until_idle();
    EXPECT_EQ(environment->CreateCoreWebView2Controller(
                  nomvel::platform::win32::HWND{5},
                  [&](wv2::Hr, std::shared_ptr<wv2::Controller> c) { controller = std::move(c); }),
              wv2::S_OK);
    world.run_until_idle();
    view = *controller->get_CoreWebView2();
    EXPECT_EQ(view->Navigate("https://news.test/"), wv2::S_OK);
    world.run_until_idle();
    // The default answer to a script call carries no exceptionDetails and so counts as a success.
    // A test that wants a failure registers its own handler for the method before it starts the
    // exchange.
    world.cdp().on("Runtime.callFunctionOn", [](const fake::CdpCall&) -> std::expected<Json, fake::CdpError> {
      return Json{{"result", {{"type", "undefined"}}}};
    });
    exchange = std::make_shared<SemanticCdpExchange>(view, owner);
  }
  std::vector<std::string> methods() {
    std::vector<std::string> names;
    for (const auto& call : world.cdp().calls()) names.push_back(call.method);
    return names;
  }
  // Returns a copy, so no borrow is left on the cell when the exchange runs next.
  SemanticCdpExchangeState snapshot() { return *exchange->cell().try_borrow(); }

  // Members are destroyed in reverse order: the exchange, the view and the controller go before
  // the world they came from.
  fake::FakeWorld world;
  std::shared_ptr<wv2::Environment> environment;
  std::shared_ptr<wv2::Controller> controller;
  std::shared_ptr<wv2::WebView> view;
  std::shared_ptr<RecordingSemanticOwner> owner = std::make_shared<RecordingSemanticOwner>();
  std::shared_ptr<SemanticCdpExchange> exchange;
};

TEST(SemanticCdpExchange, TheChainRunsToTheElementPickerAndWakesTheOwnerAfterEveryReply) {
  ui_thread::on_ui_thread([] {
    Rig rig;
    ASSERT_TRUE(start_semantic_cdp_exchange(rig.exchange, kRun, kWake));
    rig.world.run_until_idle();
    // Runtime.callFunctionOn comes twice because the install request and the picker request use
    // the same method and differ only in their functionDeclaration.
    const std::vector<std::string> expected{"Page.getFrameTree", "Runtime.enable",         "Page.createIsolatedWorld",
                                            "Runtime.disable",   "Runtime.callFunctionOn", "Runtime.callFunctionOn"};
    EXPECT_EQ(rig.methods(), expected);
    EXPECT_EQ(rig.owner->finished, 1);
    EXPECT_TRUE(rig.owner->failures.empty());
    EXPECT_EQ(rig.owner->record_media_installs, 1);
    // The picker is built with the stored answer of the world's disable.
    EXPECT_EQ(rig.owner->picker_inputs, std::vector<std::string>{"{}"});
    const auto state = rig.snapshot();
    EXPECT_GT(state.context_id, 0);
    // The flag is set while the world's disable is outstanding and must be clear again once the
    // media install has been done.
    EXPECT_FALSE(state.record_media);
    EXPECT_EQ(state.pending_step, kSemanticCdpIdle);
    // Six calls give six replies and six wakes; the parentheses build six copies of {3, 4}.
    EXPECT_EQ(woken, (std::vector<std::pair<std::uint64_t, std::uint64_t>>(6, {3, 4})));
  });
}

TEST(SemanticCdpExchange, AnswersThatAreNotReadOnlyWakeTheOwner) {
  ui_thread::on_ui_thread([] {
    Rig rig;
    // The id 9 differs from the 2 stored below, so an answer that was wrongly applied would show
    // in context_id.
    const std::string answer = R"({"executionContextId":9})";
    {
      // The state is set as if step 4 had been sent, without a real call. The call log therefore
      // stays empty unless a reply sets off a next step. The block ends the borrow before the
      // replies need the cell.
      auto state = rig.exchange->cell().try_borrow_mut();
      state->active_request = kRun;
      state->pending_step = 4;
      state->pending_request = kRun;
      state->context_id = 2;
    }
    struct Case {
      const char* name;
      std::uint8_t step;
      std::uint64_t request;
      bool borrowed;
    } const cases[] = {{"a step-2 answer while step 4 pends", 2, kRun, false},
                       {"another request", 4, kRun + 1, false},
                       {"while the exchange is borrowed", 4, kRun, true}};
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      woken.clear();
      {
        // Holds the cell during the reply and lets go before the state is read. In the other cases
        // decltype supplies an empty value of the same type, so nothing is borrowed.
        auto borrowed = c.borrowed ? rig.exchange->cell().try_borrow() : decltype(rig.exchange->cell().try_borrow()){};
        on_semantic_cdp_reply(rig.exchange, c.step, c.request, kWake, answer);
      }
      EXPECT_EQ(woken.size(), 1U);
      const auto state = rig.snapshot();
      EXPECT_EQ(state.pending_step, 4);
      EXPECT_EQ(state.context_id, 2);
      EXPECT_FALSE(state.failed);
      EXPECT_TRUE(rig.methods().empty());
    }
    // An exchange that is gone still wakes its owner.
    woken.clear();
    // The rig owns this exchange, which was never started, so the reset leaves the weak pointer
    // empty. The wake can then come only from the kWake argument, not from the exchange.
    std::weak_ptr<SemanticCdpExchange> weak = rig.exchange;
    rig.exchange.reset();
    on_semantic_cdp_reply(weak, 4, kRun, kWake, answer);
    EXPECT_EQ(woken.size(), 1U);
  });
}

TEST(SemanticCdpExchange, AFailedStepFailsTheExchangeAndTellsTheOwner) {
  ui_thread::on_ui_thread([] {
    Rig rig;
    // The world's disable answers with an exception: the exchange fails and the record-media flag stays set.
    rig.world.cdp().on("Runtime.disable", [](const fake::CdpCall&) -> std::expected<Json, fake::CdpError> {
      return Json{{"exceptionDetails", {{"text", "gone"}}}};
    });
    ASSERT_TRUE(start_semantic_cdp_exchange(rig.exchange, kRun, kWake));
    rig.world.run_until_idle();
    // An answer that arrives but holds exceptionDetails is given the same code as a call that got
    // an error.
    EXPECT_EQ(rig.owner->failures, std::vector<std::uint8_t>{kSemanticCdpNoAnswer});
    EXPECT_TRUE(rig.snapshot().record_media);
    EXPECT_EQ(rig.owner->record_media_installs, 0);
    EXPECT_EQ(rig.owner->finished, 0);
    // The frame tree, the enable, the world and the failing disable make four replies. The failing
    // one wakes the owner too, and no further call follows it.
    EXPECT_EQ(woken.size(), 4U);
  });
}

TEST(SemanticCdpExchange, ACallThatAnswersNothingFailsTheExchangeAndClosesIt) {
  ui_thread::on_ui_thread([] {
    Rig rig;
    // Takes the place of the rig's handler, so the chain passes the world's disable and breaks at
    // the install request.
    rig.world.cdp().on("Runtime.callFunctionOn", [](const fake::CdpCall&) -> std::expected<Json, fake::CdpError> {
      return std::unexpected(fake::CdpError{-32000, "Cannot find context with specified id"});
    });
    ASSERT_TRUE(start_semantic_cdp_exchange(rig.exchange, kRun, kWake));
    rig.world.run_until_idle();
    EXPECT_EQ(rig.owner->failures, std::vector<std::uint8_t>{kSemanticCdpNoAnswer});
    EXPECT_EQ(rig.owner->finished, 0);
    const auto names = rig.methods();
    // back() on an empty vector is undefined, so the test has to stop here if nothing was called.
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.back(), "Runtime.disable");  // the closing call, once
    // One disable belongs to the chain and one closes the exchange after the failure. With the
    // four calls up to the first disable, the failed script call and the closing call, that makes
    // the six wakes below.
    EXPECT_EQ(std::count(names.begin(), names.end(), "Runtime.disable"), 2);
    const auto state = rig.snapshot();
    EXPECT_TRUE(state.closing);
    EXPECT_FALSE(state.record_media);
    EXPECT_EQ(woken.size(), 6U);
  });
}

}  // namespace semantic_cdp_exchange_test
