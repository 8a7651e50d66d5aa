#include "nomvel/engine/page_helper.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <expected>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "fake_runtime.hpp"
#include "nomvel/engine/cdp_relay.hpp"
#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/engine_port.hpp"
#include "nomvel/engine/host_queue.hpp"
#include "nomvel/engine/page_answer_reader.hpp"
#include "nomvel/engine/page_engine.hpp"
#include "nomvel/engine/page_query.hpp"
#include "nomvel/engine/page_reader.hpp"
#include "nomvel/engine/page_registry.hpp"
#include "nomvel/engine/page_runtime.hpp"
#include "nomvel/engine/semantic_cdp_action.hpp"
#include "nomvel/engine/view_cell.hpp"
#include "nomvel/platform/webview2/fake/world.hpp"
#include "page_semantic_fakes.hpp"
#include "timer_thread.hpp"
#include "ui_thread.hpp"

namespace page_helper_test {

using namespace nomvel::engine;
namespace wv2 = nomvel::platform::webview2;
namespace fake = nomvel::platform::webview2::fake;
using Json = nlohmann::json;
using ui_thread::on_ui_thread;

constexpr ViewKey kView{0x9A6E'0001, 7};

// A tab view on the fake browser at a committed page, its page reader run by the page helper, on an installed host.
// The helper's own answers are scripted by query text; its install answers `install_answer`.
struct Rig {
  timer_thread::TimerThread timers;  // the queries' time limits, on the manual loop
  fake::FakeWorld world;
  std::shared_ptr<wv2::Environment> environment;
  std::shared_ptr<wv2::Controller> controller;
  std::shared_ptr<wv2::WebView> web_view;
  SharedViewCell cell = new_view_cell();
  PageAssistChannel assist;
  std::uint64_t epoch = 0;
  std::string install_answer = "I1";
  std::map<std::string, Json> page;  // query text -> the helper's value
  std::vector<std::string> answers;

  Rig() {
    world.web().add(fake::Route::page("https://a.test/", "<title>A</title>a"));
    world.web().add(fake::Route::page("https://b.test/", "<title>B</title>b"));
    EXPECT_EQ(world.CreateCoreWebView2EnvironmentWithOptions(
                  {}, "/profiles/default", {}, [&](wv2::Hr, std::shared_ptr<wv2::Environment> e) { environment = e; }),
              wv2::S_OK);
    world.run_until_idle();
    EXPECT_EQ(environment->CreateCoreWebView2Controller(
                  nomvel::platform::win32::HWND{7},
                  [&](wv2::Hr, std::shared_ptr<wv2::Controller> c) { controller = std::move(c); }),
              wv2::S_OK);
    world.run_until_idle();
    web_view = *controller->get_CoreWebView2();
    epoch = navigate("https://a.test/");
    assist = make_page_assist_channel(kView, web_view, cell, &world.loop());
    set_page_query_authorizer([](std::string_view) { return false; });
    with_host([&](EngineHost& host) { host.views()[kView] = HostViewEntry{cell, controller, web_view, assist.channel}; });
    world.cdp().on("Runtime.callFunctionOn", [this](const fake::CdpCall& call) -> std::expected<Json, fake::CdpError> {
      const std::string declaration = call.params.value("functionDeclaration", "");
      if (declaration.starts_with("function(){")) return Json{{"result", {{"type", "string"}, {"value", install_answer}}}};
      const auto found = page.find(call.params["arguments"][0].value("value", ""));
      if (found == page.end()) return std::unexpected(fake::CdpError{-32000, "Cannot find context with specified id"});
      return Json{{"result", {{"type", found->second.is_string() ? "string" : "number"}, {"value", found->second}}}};
    });
  }
  ~Rig() {
    set_page_query_authorizer({});
    controller->Close();
    world.run_until_idle();
  }

  // Navigates and commits the page as the engine's own navigation: the cell's new epoch.
  std::uint64_t navigate(const char* url) {
    const auto begun = begin_navigation_epoch(*cell, url, std::nullopt).value_or(0);
    EXPECT_EQ(web_view->Navigate(url), wv2::S_OK);
    world.run_until_idle();
    cell->locked([](ViewCellState& state) { state.document->phase = DocumentPhase::Committed; });
    return begun;
  }
  static void with_host(std::move_only_function<void(EngineHost&)> task) {
    ASSERT_TRUE(post_to_engine_host(HostTaskClass::Ordinary, std::nullopt, std::move(task)));
  }
  void query(std::string text, std::uint64_t at) {
    with_host([this, text = std::move(text), at](EngineHost& host) mutable {
      const auto kind = page_query_kind_of(text);
      ASSERT_TRUE(kind.has_value()) << text;
      run_page_query(host, kView, at, PageQuery{std::move(text), *kind},
                     [this](std::optional<std::string> answer) { answers.push_back(answer.value_or("none")); });
    });
  }
  // The texts the helper was asked, in call order.
  std::vector<std::string> helper_texts() {
    std::vector<std::string> texts;
    for (const auto* call : calls("Runtime.callFunctionOn")) {
      if (call->params.contains("arguments")) texts.push_back(call->params["arguments"][0].value("value", ""));
    }
    return texts;
  }
  std::vector<const fake::CdpCall*> calls(std::string_view method) {
    std::vector<const fake::CdpCall*> out;
    for (const auto& call : world.cdp().calls()) {
      if (call.method == method) out.push_back(&call);
    }
    return out;
  }
};

void with_installed_host(std::move_only_function<void()> body) {
  on_ui_thread([body = std::move(body)]() mutable {
    ASSERT_TRUE(install_host_cell(PreparedHostInputs{}).has_value());
    body();
  });
}

// A content view's channel registers with the supervisor's schedule as it is made, and is made only when the
// schedule admits it; a refused one holds nothing of the view. A host without a schedule makes every channel.
TEST(PageQueryChannelCreation, OnlyAScheduleAnsweringItsSuccessCodeMakesTheChannel) {
  struct Case {
    const char* name;
    std::optional<std::uint8_t> answer;  // none: no schedule
    bool made;
  };
  const Case cases[] = {
      {"admitted", kPageChannelScheduled, true},
      {"schedule not running", 22, false},
      {"schedule closed", 12, false},
      {"kind mismatch", 20, false},
      {"duplicate", 15, false},
      {"more than seven contexts open", 13, false},
      {"no schedule", std::nullopt, true},
  };
  fake::FakeWorld world;
  const auto controller = fake_runtime::make_fake_controller(world);
  ASSERT_TRUE(controller);
  const std::shared_ptr<wv2::WebView> web_view = *controller->get_CoreWebView2();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SharedViewCell cell = new_view_cell();
    std::vector<PageChannelRegistration> asked;
    PageChannelSchedule schedule;
    if (c.answer) {
      schedule = [&, answer = *c.answer](const PageChannelRegistration& registration) {
        asked.push_back(registration);
        return answer;
      };
    }
    const auto made = create_page_query_channel(kView, web_view, cell, schedule, &world.loop());
    EXPECT_EQ(made.has_value(), c.made);
    if (made) EXPECT_TRUE(made->channel && made->channel->reader && made->runner);
    EXPECT_EQ(cell.use_count(), c.made ? 2 : 1) << "a refused channel let the view's cell go";
    ASSERT_EQ(asked.size(), c.answer ? 1u : 0u);
    if (c.answer) {
      EXPECT_EQ(asked[0].view, kView);
      EXPECT_LE(asked[0].begun, asked[0].handed_over);
      EXPECT_NE(asked[0].begun, std::chrono::system_clock::time_point{}) << "the wall clock was read";
    }
  }
  controller->Close();
  world.run_until_idle();
}

TEST(PageAssistHelper, QueriesWaitForOnePreparationOfTheHelperWorldAndAreAnsweredInOrder) {
  with_installed_host([] {
    Rig rig;
    rig.page["Q1:touched"] = "0";
    rig.page["Q1:selection"] = "T:quoted words";
    rig.query("Q1:touched", rig.epoch);
    rig.query("Q1:selection", rig.epoch);
    EXPECT_TRUE(rig.answers.empty());
    rig.world.run_until_idle();
    EXPECT_EQ(rig.answers, (std::vector<std::string>{"0", "T:quoted words"}));

    // One world for the document, made by the view's channel: without universal access, under a fresh name, the
    // runtime and the helper installed there before the first query.
    const auto worlds = rig.calls("Page.createIsolatedWorld");
    ASSERT_EQ(worlds.size(), 1u);
    EXPECT_FALSE(worlds[0]->params.at("grantUniveralAccess").get<bool>());
    const std::string name = worlds[0]->params.at("worldName");
    EXPECT_TRUE(name.starts_with(kWorldNamePrefix));
    EXPECT_EQ(name.size(), kWorldNamePrefix.size() + 16 + 1 + 32);
    const auto runs = rig.calls("Runtime.callFunctionOn");
    ASSERT_EQ(runs.size(), 4u);
    EXPECT_EQ(runs[0]->params.at("functionDeclaration"), page_runtime_install_declaration());
    EXPECT_EQ(runs[1]->params.at("functionDeclaration"), page_assist_install_declaration());
    EXPECT_EQ(runs[2]->params.at("functionDeclaration"), kPageAssistRecipeDeclaration);
    for (const auto* run : runs) {
      EXPECT_FALSE(run->params.contains("executionContextId"));
      EXPECT_EQ(run->params.at("uniqueContextId"), runs[0]->params.at("uniqueContextId"));
    }
    EXPECT_EQ(runs[3]->params.at("arguments"), Json::array({Json{{"value", "Q1:selection"}}}));

    // The prepared world takes later queries at once; a text the helper gives no string for is none.
    rig.page["Q1:outline"] = 3;
    rig.query("Q1:outline", rig.epoch);
    rig.world.run_until_idle();
    EXPECT_EQ(rig.answers.back(), "none");
    EXPECT_EQ(rig.calls("Page.getFrameTree").size(), 1u);

    // A world the browser no longer finds is placed again for the next query.
    rig.page.erase("Q1:touched");
    rig.query("Q1:touched", rig.epoch);
    rig.world.run_until_idle();
    EXPECT_EQ(rig.answers.back(), "none");
    rig.page["Q1:touched"] = "1";
    rig.query("Q1:touched", rig.epoch);
    rig.world.run_until_idle();
    EXPECT_EQ(rig.answers.back(), "1");
    EXPECT_EQ(rig.calls("Page.createIsolatedWorld").size(), 2u);
  });
}

TEST(PageAssistHelper, AnAnswerOutsideItsQuerysClassIsNone) {
  with_installed_host([] {
    Rig rig;
    // Each query's page answer, and what the reader hands on.
    const std::vector<std::tuple<std::string, std::string, std::string>> cases{
        {"Q1:touched", "2", "none"},        {"Q1:selection", "E", "none"},
        {"Q1:mark:\"quote\"", "3", "none"}, {"Q1:pickcancel", "1", "1"},
        {"Q1:outline", "[]", "none"},       {"Q1:selection", "T: kept as written ", "T: kept as written "},
    };
    for (const auto& [text, page, expected] : cases) {
      rig.page[text] = page;
      rig.query(text, rig.epoch);
      rig.world.run_until_idle();
      ASSERT_FALSE(rig.answers.empty());
      EXPECT_EQ(rig.answers.back(), expected) << text << " " << page;
    }
    EXPECT_EQ(rig.answers.size(), cases.size());
    // A refused answer keeps the helper's world, and with it the marks it drew.
    EXPECT_EQ(rig.calls("Page.createIsolatedWorld").size(), 1u);
  });
}

TEST(PageAssistHelper, OneQueryRunsAtATimeUnderItsFiveSecondLimit) {
  with_installed_host([] {
    Rig rig;
    rig.page["Q1:touched"] = "0";
    rig.page["Q1:selection"] = "N";
    rig.query("Q1:touched", rig.epoch);
    rig.world.run_until_idle();
    ASSERT_EQ(rig.answers, (std::vector<std::string>{"0"}));
    EXPECT_EQ(rig.timers.timers(), 0u);  // an answered query's limit goes with it

    // The page never answers the next query: the one after it waits, unsent, until the limit ends the first.
    rig.world.drop_completion("CallDevToolsProtocolMethod", static_cast<int>(rig.world.cdp().calls().size()) + 1);
    rig.query("Q1:selection", rig.epoch);
    rig.query("Q1:touched", rig.epoch);
    rig.world.run_until_idle();
    EXPECT_EQ(rig.answers.size(), 1u);
    EXPECT_EQ(rig.helper_texts(), (std::vector<std::string>{"Q1:touched", "Q1:selection"}));
    ASSERT_EQ(rig.timers.timers(), 1u);
    EXPECT_EQ(rig.timers.next_elapse(), kPageAssistQueryLimit);

    rig.timers.loop.advance(kPageAssistQueryLimit);
    EXPECT_EQ(rig.answers, (std::vector<std::string>{"0", "none"}));
    // The silent world is not asked again: the waiting query goes into a new one.
    rig.world.run_until_idle();
    EXPECT_EQ(rig.answers, (std::vector<std::string>{"0", "none", "0"}));
    EXPECT_EQ(rig.calls("Page.createIsolatedWorld").size(), 2u);
    EXPECT_EQ(rig.timers.timers(), 0u);
  });
}

TEST(PageAssistHelper, AClearAskedWhileAQueryRunsGoesBeforeTheNextQuery) {
  with_installed_host([] {
    Rig rig;
    rig.page["Q1:touched"] = "1";
    rig.page["Q1:selection"] = "N";
    rig.page["Q1:clear"] = "1";
    // Before the world is ready a clear has nothing to clear: it is dropped.
    rig.assist.runner->request_clear();
    rig.query("Q1:touched", rig.epoch);
    rig.world.run_until_idle();
    rig.query("Q1:touched", rig.epoch);
    rig.query("Q1:selection", rig.epoch);
    Rig::with_host([&rig](EngineHost&) { rig.assist.runner->request_clear(); });
    rig.world.run_until_idle();
    EXPECT_EQ(rig.helper_texts(), (std::vector<std::string>{"Q1:touched", "Q1:touched", "Q1:clear", "Q1:selection"}));
    EXPECT_EQ(rig.answers, (std::vector<std::string>{"1", "1", "N"}));
    // Asked once, sent once.
    rig.query("Q1:selection", rig.epoch);
    rig.world.run_until_idle();
    EXPECT_EQ(std::ranges::count(rig.helper_texts(), std::string("Q1:clear")), 1);
  });
}

TEST(PageAssistHelper, AHelperThatCannotBePlacedAnswersItsDocumentNone) {
  struct Case {
    const char* name;
    std::string install;
    bool refuse_world;
  };
  for (const Case& c : {Case{"install check failed", "F1", false}, Case{"no world", "I1", true}}) {
    SCOPED_TRACE(c.name);
    with_installed_host([c] {
      Rig rig;
      rig.install_answer = c.install;
      if (c.refuse_world) {
        rig.world.cdp().on("Page.createIsolatedWorld", [](const fake::CdpCall&) -> std::expected<Json, fake::CdpError> {
          return Json{{"executionContextId", 0}};
        });
      }
      rig.page["Q1:touched"] = "1";
      rig.query("Q1:touched", rig.epoch);
      rig.world.run_until_idle();
      EXPECT_EQ(rig.answers, (std::vector<std::string>{"none"}));
      // The document is not tried again; the next one is.
      const std::size_t tried = rig.calls("Page.getFrameTree").size();
      rig.query("Q1:touched", rig.epoch);
      EXPECT_EQ(rig.answers, (std::vector<std::string>{"none", "none"}));
      EXPECT_EQ(rig.calls("Page.getFrameTree").size(), tried);
      rig.install_answer = "I1";
      rig.world.cdp().on(
          "Page.createIsolatedWorld", [&rig](const fake::CdpCall& call) -> std::expected<Json, fake::CdpError> {
            const Json aux{{"isDefault", false}, {"type", "isolated"}, {"frameId", call.params["frameId"]}};
            rig.world.emit_cdp_event(
                *rig.web_view, "Runtime.executionContextCreated",
                Json{{"context",
                      {{"id", 41}, {"name", call.params["worldName"]}, {"uniqueId", "u.41"}, {"auxData", aux}}}}
                    .dump());
            return Json{{"executionContextId", 41}};
          });
      const auto next = rig.navigate("https://b.test/");
      static_cast<void>(rig.assist.runner->document_committed(next));
      rig.query("Q1:touched", next);
      rig.world.run_until_idle();
      EXPECT_EQ(rig.answers.back(), "1");
    });
  }
}

TEST(PageAssistHelper, ACommitDropsThePreviousDocumentsWorldAndItsWaitingQueries) {
  with_installed_host([] {
    Rig rig;
    rig.page["Q1:touched"] = "0";
    rig.query("Q1:touched", rig.epoch);
    rig.world.run_until_idle();
    ASSERT_EQ(rig.answers, (std::vector<std::string>{"0"}));

    // Queued for the old document while the new one commits: the observer's commit answers it none.
    auto state = rig.assist.channel->reader->state().try_borrow_mut();
    ASSERT_TRUE(state);
    state->queue.push_back(QueuedPageQuery{PageQuery{"Q1:touched", kQueryTouched}, rig.epoch,
                                           [&](std::optional<std::string> a) { rig.answers.push_back(a.value_or("none")); }});
    state = {};
    const auto next = rig.navigate("https://b.test/");
    EXPECT_EQ(rig.assist.runner->document_committed(next), 0u);
    rig.assist.runner->reevaluate();
    EXPECT_EQ(rig.answers, (std::vector<std::string>{"0", "none"}));

    rig.query("Q1:touched", next);
    rig.world.run_until_idle();
    EXPECT_EQ(rig.answers.back(), "0");
    EXPECT_EQ(rig.calls("Page.createIsolatedWorld").size(), 2u);
  });
}

TEST(PageAssistHelper, AClosedReaderAnswersWhatItHoldsAndLeavesTheOwnerRegistry) {
  with_installed_host([] {
    Rig rig;
    record_page_reader_owner(kView, rig.epoch);
    record_page(kView, PageRecord{rig.epoch, {}});
    rig.query("Q1:touched", rig.epoch);  // waits for the world
    ASSERT_TRUE(close_page_reader(*rig.assist.channel->reader));
    EXPECT_EQ(rig.answers, (std::vector<std::string>{"none"}));
    EXPECT_EQ(page_reader_lookup(kView), std::nullopt);
    EXPECT_EQ(latest_page_record(kView, rig.epoch), nullptr);
    rig.world.run_until_idle();
    EXPECT_EQ(rig.answers.size(), 1u);
    EXPECT_TRUE(rig.calls("Runtime.callFunctionOn").empty());
  });
}

// ---- Structured requests through the semantic runtime, and the touch poll -----------------------------------------

struct RequestRig : Rig {
  std::vector<std::string> replies;
  std::size_t reply_count = 0;

  PageReadCallback reply() {
    return [this](PageReadResult result) {
      ++reply_count;
      replies.push_back(result ? *result : "code " + std::to_string(result.error()));
    };
  }
  void request(std::uint64_t id, std::string body, std::uint8_t kind, std::uint64_t at) {
    ASSERT_TRUE(queue_page_request(*assist.channel->reader,
                                   QueuedPageRequest{PageRequest{id, std::move(body), kind}, at, reply()}));
  }
  std::vector<const fake::CdpCall*> invokes() {
    std::vector<const fake::CdpCall*> out;
    for (const auto* call : calls("Runtime.callFunctionOn")) {
      const std::string declaration = call->params.value("functionDeclaration", "");
      if (declaration == kPageRuntimeInvokeDeclaration || declaration == kPrepareCdpActionDeclaration)
        out.push_back(call);
    }
    return out;
  }
  std::size_t runtime_installs() {
    return static_cast<std::size_t>(std::ranges::count_if(calls("Runtime.callFunctionOn"), [](const auto* call) {
      return call->params.value("functionDeclaration", "") == page_runtime_install_declaration();
    }));
  }
};

TEST(PageAssistHelper, RequestsRunThroughTheRuntimesInvokeInstalledBesideTheHelper) {
  with_installed_host([] {
    RequestRig rig;
    const std::string look = R"({"v":1,"s":{"k":"initial"}})";
    const std::string quiet = R"({"o":"action_execute","q":200})";
    const std::string plain = R"({"o":"action_execute"})";
    rig.page[look] = "{\"v\":1}";
    rig.page[quiet] = "{\"b\":\"fixed_semantic_recipe\"}";
    rig.page[plain] = "E2:target_changed";
    rig.request(1, look, kPageRequestSemantic, rig.epoch);
    rig.request(2, quiet, kPageRequestAction, rig.epoch);
    rig.request(3, plain, kPageRequestAction, rig.epoch);
    rig.world.run_until_idle();
    EXPECT_EQ(rig.replies,
              (std::vector<std::string>{"{\"v\":1}", "{\"b\":\"fixed_semantic_recipe\"}", "E2:target_changed"}));
    // One world holds both, the runtime installed once, when the world was made.
    EXPECT_EQ(rig.calls("Page.createIsolatedWorld").size(), 1u);
    EXPECT_EQ(rig.runtime_installs(), 1u);
    const auto invokes = rig.invokes();
    ASSERT_EQ(invokes.size(), 3u);
    const auto context = rig.calls("Runtime.callFunctionOn")[0]->params.at("uniqueContextId");
    for (const auto* call : invokes) {
      EXPECT_EQ(call->params.at("uniqueContextId"), context);
      EXPECT_TRUE(call->params.at("returnByValue").get<bool>());
      EXPECT_TRUE(call->params.at("silent").get<bool>());
    }
    // A look goes to `invoke` without awaiting a promise; an action goes to the preparation of its input, which
    // answers one when it waits for the page to settle.
    EXPECT_EQ(invokes[0]->params.at("functionDeclaration"), kPageRuntimeInvokeDeclaration);
    EXPECT_FALSE(invokes[0]->params.at("awaitPromise").get<bool>());
    for (const auto* action : {invokes[1], invokes[2]}) {
      EXPECT_EQ(action->params.at("functionDeclaration"), kPrepareCdpActionDeclaration);
      EXPECT_TRUE(action->params.at("awaitPromise").get<bool>());
    }
    EXPECT_EQ(invokes[1]->params.at("arguments"), Json::array({Json{{"value", quiet}}}));

    // Refused before the page sees them: a body the runtime does not take; an answer that is no string is a failure.
    rig.page["7"] = 7;
    rig.request(4, "", kPageRequestSemantic, rig.epoch);
    rig.request(5, std::string(2'049, 'a'), kPageRequestSemantic, rig.epoch);
    rig.request(6, "caf\xC3\xA9", kPageRequestAction, rig.epoch);
    rig.request(7, "7", kPageRequestSemantic, rig.epoch);
    rig.world.run_until_idle();
    EXPECT_EQ(std::vector<std::string>(rig.replies.begin() + 3, rig.replies.end()),
              (std::vector<std::string>{"code 2", "code 2", "code 2", "code 2"}));
    EXPECT_EQ(rig.invokes().size(), 4u);
    EXPECT_EQ(rig.reply_count, 7u);
  });
}

// An action whose input the engine dispatches: the runtime's steps by index, the person's touch flag by the order it
// is asked, and the input events the view was sent.
struct RelayRig : RequestRig {
  std::vector<std::string> steps;
  std::vector<std::string> touched{"1", "1"};
  std::vector<std::tuple<std::uint64_t, std::uint32_t, bool>> asked;
  std::vector<std::string> dispatched;
  bool dispatch_fails = false;
  int heard = 0;

  static std::string step(std::uint64_t attempt, std::uint32_t index, Json params, std::string kind = "mouse") {
    return "P2:" + Json{{"a", attempt}, {"i", index}, {"k", kind}, {"p", std::move(params)}}.dump();
  }
  static Json mouse(std::string_view type) {
    return Json{{"type", type},    {"button", "left"}, {"buttons", type == "mousePressed" ? 1 : 0},
                {"clickCount", 1}, {"x", 10},          {"y", 20}};
  }

  RelayRig() {
    using Answer = std::expected<Json, fake::CdpError>;
    const auto text = [](std::string value) {
      return Answer{Json{{"result", {{"type", "string"}, {"value", value}}}}};
    };
    world.cdp().on("Runtime.callFunctionOn", [this, text](const fake::CdpCall& call) -> Answer {
      const std::string declaration = call.params.value("functionDeclaration", "");
      if (declaration.starts_with("function(){")) return text(install_answer);
      const Json& arguments = call.params.at("arguments");
      if (declaration == kNextCdpActionFunction) {
        const auto index = arguments[1].at("value").get<std::uint32_t>();
        const bool abort = arguments[2].at("value").get<bool>();
        asked.emplace_back(arguments[0].at("value").get<std::uint64_t>(), index, abort);
        if (abort) return text("E2:applied_unverified_beforeinput_revalidation");
        return text(index < steps.size() ? steps[index] : "E2:invalid_request");
      }
      const std::string argument = arguments[0].value("value", "");
      if (argument == kTouchedQuery) {
        std::string was = touched.empty() ? "0" : touched.front();
        if (!touched.empty()) touched.erase(touched.begin());
        return text(was);
      }
      const auto found = page.find(argument);
      if (found == page.end()) return std::unexpected(fake::CdpError{-32000, "Cannot find context with specified id"});
      return text(found->second.get<std::string>());
    });
    world.cdp().on("Input.dispatchMouseEvent", [this](const fake::CdpCall& call) -> Answer {
      dispatched.push_back(call.params.value("type", ""));
      if (dispatch_fails) return std::unexpected(fake::CdpError{-32000, "No target"});
      return Json::object();
    });
  }
};

TEST(PageAssistHelper, AnActionsInputStepsAreDispatchedOnTheViewUntilTheRuntimesVerdict) {
  using Asked = std::tuple<std::uint64_t, std::uint32_t, bool>;
  const std::string pressed = RelayRig::step(5, 0, RelayRig::mouse("mousePressed"));
  const std::string released = RelayRig::step(5, 1, RelayRig::mouse("mouseReleased"));
  const std::string verdict = R"({"b":"evidence"})";
  struct Case {
    const char* name;
    std::string first;               // what the preparation answered
    std::vector<std::string> steps;  // what nextCdpAction answers by index
    bool dispatch_fails;
    std::string reply;
    std::vector<std::string> dispatched;
    std::vector<Asked> asked;
  };
  const std::vector<Case> cases{
      {"a click's press and release, then its verdict",
       pressed,
       {pressed, released, verdict},
       false,
       verdict,
       {"mousePressed", "mouseReleased"},
       {{5, 0, false}, {5, 1, false}, {5, 2, false}}},
      // A step the relay's rules refuse (another button) is not dispatched: the attempt is dropped on the page.
      {"a step the relay refuses",
       pressed,
       {pressed, RelayRig::step(5, 1,
                                Json{{"type", "mouseReleased"},
                                     {"button", "right"},
                                     {"buttons", 0},
                                     {"clickCount", 1},
                                     {"x", 10},
                                     {"y", 20}})},
       false,
       "code 2",
       {"mousePressed"},
       {{5, 0, false}, {5, 1, false}, {5, 2, true}}},
      {"a step of another attempt",
       pressed,
       {RelayRig::step(6, 0, RelayRig::mouse("mousePressed"))},
       false,
       "code 2",
       {},
       {{5, 0, false}, {5, 1, true}}},
      {"an event the view refuses",
       pressed,
       {pressed, released, verdict},
       true,
       "code 2",
       {"mousePressed"},
       {{5, 0, false}, {5, 1, true}}},
      // The runtime ends the attempt itself when its target changed: its fault is the answer, nothing is dropped.
      {"the runtime's fault",
       pressed,
       {"E2:applied_unverified_beforeinput_revalidation"},
       false,
       "E2:applied_unverified_beforeinput_revalidation",
       {},
       {{5, 0, false}}},
      {"a first step of no attempt", "P2:{\"i\":0}", {}, false, "code 2", {}, {}},
      // What the runtime carries out itself answers at once.
      {"an action without input", verdict, {}, false, verdict, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    with_installed_host([&c] {
      RelayRig rig;
      rig.page[R"({"o":"action_execute"})"] = c.first;
      rig.steps = c.steps;
      rig.dispatch_fails = c.dispatch_fails;
      rig.request(1, R"({"o":"action_execute"})", kPageRequestAction, rig.epoch);
      rig.world.run_until_idle();
      EXPECT_EQ(rig.replies, std::vector<std::string>{c.reply});
      EXPECT_EQ(rig.dispatched, c.dispatched);
      EXPECT_EQ(rig.asked, c.asked);
      EXPECT_EQ(rig.timers.timers(), 0u);
    });
  }
}

TEST(PageAssistHelper, AnActionWhosePageStopsAnsweringMidwayIsDroppedOnThePageAtItsLimit) {
  with_installed_host([] {
    RelayRig rig;
    const std::string body = R"({"o":"action_execute"})";
    const std::string pressed = RelayRig::step(5, 0, RelayRig::mouse("mousePressed"));
    rig.page[body] = pressed;
    rig.steps = {pressed, RelayRig::step(5, 1, RelayRig::mouse("mouseReleased")), "{}"};
    rig.request(1, body, kPageRequestAction, rig.epoch);
    rig.world.run_until_idle();
    ASSERT_EQ(rig.replies, std::vector<std::string>{"{}"});
    // The next action's preparation, the touch ask and the first step's question go; that question's answer is lost.
    rig.world.drop_completion("CallDevToolsProtocolMethod", static_cast<int>(rig.world.cdp().calls().size()) + 3);
    rig.request(2, body, kPageRequestAction, rig.epoch);
    rig.world.run_until_idle();
    EXPECT_EQ(rig.replies.size(), 1u);
    rig.timers.loop.advance(kActionRequestLimit);
    rig.world.run_until_idle();
    EXPECT_EQ(rig.replies, (std::vector<std::string>{"{}", "code 2"}));
    // The first question went (only its answer was lost): the abort names the step after it, the one the runtime
    // expects next, so it lets the attempt go and nothing more is dispatched.
    std::vector<std::pair<std::uint32_t, bool>> questions;
    for (const auto* call : rig.calls("Runtime.callFunctionOn")) {
      if (call->params.value("functionDeclaration", "") != kNextCdpActionFunction) continue;
      const Json& arguments = call->params.at("arguments");
      questions.emplace_back(arguments[1].at("value").get<std::uint32_t>(), arguments[2].at("value").get<bool>());
    }
    using Question = std::pair<std::uint32_t, bool>;
    EXPECT_EQ(questions, (std::vector<Question>{{0, false}, {1, false}, {2, false}, {0, false}, {1, true}}));
    EXPECT_EQ(rig.dispatched.size(), 2u);
  });
}

TEST(PageAssistHelper, ThePersonsTouchBeforeAnActionIsHeardAndTheActionsOwnInputIsNot) {
  with_installed_host([] {
    RelayRig rig;
    const std::string body = R"({"o":"action_execute"})";
    const std::string pressed = RelayRig::step(5, 0, RelayRig::mouse("mousePressed"));
    rig.page[body] = pressed;
    rig.steps = {pressed, "{}"};
    // The poll's first ask hears "0"; the ask right before the input hears the person's "1"; the one after the
    // input would hear the engine's own press and is dropped.
    rig.touched = {"0", "1", "1"};
    rig.assist.runner->open_touch_poll(std::chrono::steady_clock::now() + std::chrono::minutes(1),
                                       [&] { ++rig.heard; });
    rig.world.run_until_idle();
    rig.request(1, body, kPageRequestAction, rig.epoch);
    rig.world.run_until_idle();
    EXPECT_EQ(rig.replies, std::vector<std::string>{"{}"});
    EXPECT_EQ(rig.heard, 1);
    EXPECT_TRUE(rig.touched.empty());
    rig.assist.runner->close_touch_poll();
  });
}

TEST(PageAssistHelper, ARequestEndsWithItsPageChangeItsLimitOrItsCancelExactlyOnce) {
  struct Case {
    std::uint8_t kind;
    std::chrono::seconds limit;
  };
  for (const Case c :
       {Case{kPageRequestSemantic, kSemanticRequestLimit}, Case{kPageRequestAction, kActionRequestLimit}}) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    with_installed_host([c] {
      RequestRig rig;
      rig.page["go"] = "done";
      rig.page["Q1:touched"] = "0";
      rig.query("Q1:touched", rig.epoch);
      rig.world.run_until_idle();

      // The page never answers: the limit of its kind ends it with 2, and the next request gets a new world.
      rig.world.drop_completion("CallDevToolsProtocolMethod", static_cast<int>(rig.world.cdp().calls().size()) + 1);
      rig.request(1, "go", c.kind, rig.epoch);
      rig.request(2, "go", c.kind, rig.epoch);
      rig.world.run_until_idle();
      EXPECT_TRUE(rig.replies.empty());
      ASSERT_EQ(rig.timers.timers(), 1u);
      EXPECT_EQ(rig.timers.next_elapse(), c.limit);
      rig.timers.loop.advance(c.limit);
      EXPECT_EQ(rig.replies, (std::vector<std::string>{"code 2"}));
      rig.world.run_until_idle();
      EXPECT_EQ(rig.replies, (std::vector<std::string>{"code 2", "done"}));
      EXPECT_EQ(rig.calls("Page.createIsolatedWorld").size(), 2u);
      EXPECT_EQ(rig.runtime_installs(), 2u);
      EXPECT_EQ(rig.timers.timers(), 0u);

      // A cancel answers the open request; its page's late answer finds it answered.
      rig.request(3, "go", c.kind, rig.epoch);
      ASSERT_TRUE(finish_open_page_request(*rig.assist.channel->reader, 3, kPageReadFailed));
      rig.world.run_until_idle();
      EXPECT_EQ(rig.replies.back(), "code 2");
      EXPECT_EQ(rig.reply_count, 3u);

      // A page that navigated away before the request started is answered 1 without a call.
      const std::size_t invokes = rig.invokes().size();
      const auto old = rig.epoch;
      static_cast<void>(rig.assist.runner->document_committed(rig.navigate("https://b.test/")));
      rig.request(4, "go", c.kind, old);
      EXPECT_EQ(rig.replies.back(), "code 1");
      EXPECT_EQ(rig.invokes().size(), invokes);
      EXPECT_EQ(rig.reply_count, 4u);
    });
  }
}

// Turning the engine's page channels off ends the call in flight and every waiting item with 2 (a query none), closes
// the touch poll's window with its timer, and leaves the channel to take the next request in a new world.
TEST(PageAssistHelper, ChannelsTurnedOffAnswerTheirCallInFlightAndEveryWaiterWithTwo) {
  with_installed_host([] {
    RequestRig rig;
    rig.page["go"] = "done";
    rig.page["Q1:touched"] = "0";
    rig.page["Q1:selection"] = "N";
    rig.query("Q1:touched", rig.epoch);
    rig.world.run_until_idle();
    ASSERT_EQ(rig.answers, std::vector<std::string>{"0"});

    // The page never answers the first request; a query, a request and the poll's first ask wait behind it.
    rig.world.drop_completion("CallDevToolsProtocolMethod", static_cast<int>(rig.world.cdp().calls().size()) + 1);
    rig.request(1, "go", kPageRequestSemantic, rig.epoch);
    rig.query("Q1:selection", rig.epoch);
    rig.request(2, "go", kPageRequestAction, rig.epoch);
    Rig::with_host([&rig](EngineHost&) {
      rig.assist.runner->open_touch_poll(std::chrono::steady_clock::now() + std::chrono::seconds{10}, {});
    });
    rig.world.run_until_idle();
    ASSERT_TRUE(rig.replies.empty());
    ASSERT_TRUE(rig.assist.runner->touch_poll_open());

    Rig::with_host([](EngineHost& host) { turn_page_channels_off(host); });
    EXPECT_EQ(rig.replies, (std::vector<std::string>{"code 2", "code 2"}));
    // The poll's own ask answers its watcher, not the queries' caller.
    EXPECT_EQ(rig.answers, (std::vector<std::string>{"0", "none"}));
    EXPECT_FALSE(rig.assist.runner->touch_poll_open());
    EXPECT_EQ(rig.timers.timers(), 0u) << "the request's limit and the poll's tick went with them";

    // Each waiter was answered once; the channel takes the next request in a world of its own.
    rig.request(3, "go", kPageRequestSemantic, rig.epoch);
    rig.world.run_until_idle();
    EXPECT_EQ(rig.replies, (std::vector<std::string>{"code 2", "code 2", "done"}));
    EXPECT_EQ(rig.calls("Page.createIsolatedWorld").size(), 2u);
  });
}

// A request in the page answer reader's form: its answers are read for its caller, an action's command goes as the
// reader's second call, and its page's silence after the command is its own outcome.
TEST(PageAssistHelper, AReaderFormsAnswersAreReadForItsCaller) {
  with_installed_host([] {
    clear_page_readings();
    RequestRig rig;
    auto services = std::make_shared<page_semantic_fakes::FakeServices>();
    services->nodes = {{1, SnapshotRole::Textbox, 0, false, 0, 0, std::nullopt},
                       {2, SnapshotRole::Checkbox, 0, true, 0, 0, std::nullopt}};
    services->items = {{1, FragmentItemKind::Value, 2, 0, true, "ada", 0}};
    const std::string look = R"({"v":1,"s":{"k":"initial"}})";
    const std::string fresh = R"({"v":1,"s":{"k":"fresh"}})";
    rig.page[look] = "S1:snapshot";
    rig.page[fresh] = "S:fresh";
    rig.page["A1:relay"] = "V1:done";
    std::vector<PageReadingReply> readings;
    std::vector<ActionOutcome> outcomes;
    const auto queue = [&](std::uint64_t id, PageRequestBody body) {
      auto request = page_reader_request(id, rig.epoch, PageReaderForm{std::move(body), services});
      ASSERT_TRUE(request);
      ASSERT_TRUE(queue_page_request(*rig.assist.channel->reader, std::move(*request)));
    };
    const auto action = [&](std::uint64_t reading) {
      return ActionPageRequest{reading,
                               PageActionRequestRecord{},
                               std::nullopt,
                               fresh,
                               std::make_shared<PageProposedAction>(),
                               [&outcomes](ActionOutcome outcome) { outcomes.push_back(outcome); }};
    };

    queue(1, SemanticPageQuery{262'144, look, {nullptr, std::nullopt}, [&readings](PageReadingReply reply) {
                                 readings.push_back(std::move(reply));
                               }});
    rig.world.run_until_idle();
    ASSERT_EQ(readings.size(), 1u);
    const auto& read = std::get<PageReadingSuccess>(readings[0]);
    EXPECT_EQ(services->snapshots_bound, std::vector<std::string>{"S1:snapshot"});
    EXPECT_EQ(read.title, "A");
    EXPECT_EQ(read.document, rig.epoch);
    ASSERT_EQ(read.entries.size(), 2u);
    EXPECT_EQ(read.entries[0].value, "ada");
    EXPECT_EQ(read.entries[1].read_class, ReadClass::Check);
    EXPECT_EQ(read.entries[1].detail, 1) << "checked";
    EXPECT_NE(lookup_page_reading(kView, read.reading_id), nullptr);

    // The action's fresh snapshot, then its command through the runtime's invoke; the verdict ends it.
    queue(2, action(read.reading_id));
    rig.world.run_until_idle();
    EXPECT_EQ(outcomes, std::vector<ActionOutcome>{2});
    EXPECT_EQ(services->fresh_snapshot, "S:fresh");
    EXPECT_EQ(services->verdict_read, "V1:done");
    auto invokes = rig.invokes();
    ASSERT_GE(invokes.size(), 3u);
    for (const auto* call : {invokes[invokes.size() - 2], invokes.back()})
      EXPECT_EQ(call->params.at("functionDeclaration"), kPageRuntimeInvokeDeclaration);
    EXPECT_EQ(invokes[invokes.size() - 2]->params.at("arguments"), Json::array({Json{{"value", fresh}}}));
    EXPECT_EQ(invokes.back()->params.at("arguments"), Json::array({Json{{"value", "A1:relay"}}}));
    EXPECT_EQ(rig.timers.timers(), 0u);

    // A page silent after the command: at the action's limit its plain request hears "unknown", once.
    rig.world.drop_completion("CallDevToolsProtocolMethod", static_cast<int>(rig.world.cdp().calls().size()) + 2);
    queue(3, action(read.reading_id));
    rig.world.run_until_idle();
    EXPECT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(rig.invokes().back()->params.at("arguments"), Json::array({Json{{"value", "A1:relay"}}}));
    ASSERT_EQ(rig.timers.timers(), 1u);
    rig.timers.loop.advance(kActionRequestLimit);
    EXPECT_EQ(outcomes, (std::vector<ActionOutcome>{2, 4}));

    // A reading the view's table no longer holds sends nothing.
    const std::size_t sent = rig.invokes().size();
    rig.world.run_until_idle();
    clear_page_readings();
    queue(4, action(read.reading_id));
    rig.world.run_until_idle();
    EXPECT_EQ(outcomes, (std::vector<ActionOutcome>{2, 4, 0}));
    EXPECT_EQ(rig.invokes().size(), sent + 1) << "the fresh snapshot only";
    EXPECT_EQ(rig.reply_count, 0u);
  });
}

TEST(PageAssistHelper, TheTouchPollAsksEvery200MillisecondsUntilItsWindowEnds) {
  with_installed_host([] {
    Rig rig;
    rig.page["Q1:touched"] = "1";
    int touched = 0;
    const auto start = std::chrono::steady_clock::now();
    rig.assist.runner->open_touch_poll(start + std::chrono::hours(1), [&touched] { ++touched; });
    rig.world.run_until_idle();
    EXPECT_EQ(touched, 1);
    EXPECT_EQ(rig.helper_texts(), (std::vector<std::string>{"Q1:touched"}));
    ASSERT_EQ(rig.timers.timers(), 1u);
    EXPECT_EQ(rig.timers.next_elapse(), kTouchPollInterval);
    // The person did nothing since: no word of it.
    rig.page["Q1:touched"] = "0";
    rig.timers.loop.advance(kTouchPollInterval);
    rig.world.run_until_idle();
    EXPECT_EQ(touched, 1);
    EXPECT_EQ(rig.helper_texts().size(), 2u);
    // Another's ask resets the page's flag as well: what it hears reaches the watcher too.
    rig.page["Q1:touched"] = "1";
    rig.query("Q1:touched", rig.epoch);
    rig.world.run_until_idle();
    EXPECT_EQ(touched, 2);
    EXPECT_EQ(rig.answers, (std::vector<std::string>{"1"}));

    // Eight waiting items leave no room for the ask; the next tick is armed all the same.
    rig.world.drop_completion("CallDevToolsProtocolMethod", static_cast<int>(rig.world.cdp().calls().size()) + 1);
    for (int i = 0; i < 9; ++i) rig.query("Q1:selection", rig.epoch);
    rig.world.run_until_idle();
    rig.assist.runner->poll_page_queries(start);
    EXPECT_EQ(rig.assist.channel->reader->state().try_borrow()->queue.size(), kMaxQueuedPageItems);
    EXPECT_TRUE(rig.assist.runner->touch_poll_open());

    // A tick past the window's end closes it without asking.
    rig.assist.runner->poll_page_queries(start + std::chrono::hours(2));
    EXPECT_FALSE(rig.assist.runner->touch_poll_open());
    EXPECT_EQ(rig.assist.channel->reader->state().try_borrow()->queue.size(), kMaxQueuedPageItems);
  });
}

TEST(PageAssistHelper, TheHostPageEngineAnswersTheAssistantsQueries) {
  with_installed_host([] {
    Rig rig;
    record_page_reader_owner(kView, rig.epoch);
    rig.page["Q1:markfocus:{\"n\":null,\"s\":false}"] = "1";
    rig.page["Q1:marks:{\"m\":[],\"r\":false}"] = "M:";
    auto engine = std::make_shared<HostPageEngine>(nullptr);
    const EngineKey tab{kView.high, kView.low};
    std::vector<std::string> seen;
    // Inside a host task, as the engine's posted tasks run.
    rig.with_host([&](EngineHost& host) {
      ASSERT_EQ(engine->page_reader_lookup(tab), rig.epoch);
      // A pick binds the document first, so the mark answers come from the page rather than at once.
      run_page_query(host, kView, rig.epoch, PageQuery{"Q1:pick:{\"p\":1,\"r\":false}", kQueryPick}, nullptr);
    });
    EXPECT_FALSE(engine->post([](PageEngine&) {}));  // no dispatcher: the task is refused
    rig.world.run_until_idle();
    rig.with_host([&](EngineHost& host) {
      run_page_query(host, kView, rig.epoch, PageQuery{"Q1:marks:{\"m\":[],\"r\":false}", kQueryMarksStepless},
                     [&](std::optional<std::string> a) { seen.push_back(a.value_or("none")); });
      run_page_query(host, kView, rig.epoch, PageQuery{"Q1:markfocus:{\"n\":null,\"s\":false}", kQueryPick},
                     [&](std::optional<std::string> a) { seen.push_back(a.value_or("none")); });
    });
    rig.world.run_until_idle();
    EXPECT_EQ(seen, (std::vector<std::string>{"M:", "1"}));
  });
}

// ---- Page recipes over the elements read from the page ---------------------------------------------------------------

constexpr std::string_view kElements =
    R"(L:[{"r":"heading","t":"Offers"},{"r":"button","t":"Buy"},{"r":"paragraph"},{"r":"button","t":"Buy"},)"
    R"({"r":"link","t":"Terms","h":"https://u:p@a.test/terms"}])";

struct RecipeRig : Rig {
  std::optional<std::size_t> recorded;
  std::vector<std::vector<std::uint8_t>> placed;

  RecipeRig() { page[std::string(kPageElementsQuery)] = std::string(kElements); }
  ~RecipeRig() { drop_page_records(kView); }
  void read(std::uint64_t at) {
    with_host([this, at](EngineHost& host) {
      read_page_elements(host, kView, at, [this](std::optional<std::size_t> n) { recorded = n; });
    });
    world.run_until_idle();
  }
  void recipe(std::uint64_t document, std::uint64_t owner, std::vector<RecipeStepRequest> steps, std::uint8_t mode) {
    with_host([&](EngineHost& host) {
      run_page_recipe(host, kView, document, owner, steps, mode,
                      [this](std::vector<std::uint8_t> ids) { placed.push_back(std::move(ids)); });
    });
    world.run_until_idle();
  }
};

TEST(PageRecipeRun, TheElementsReadFromThePageBecomeARecipeThePageCarriesOut) {
  with_installed_host([] {
    RecipeRig rig;
    rig.read(rig.epoch);
    EXPECT_EQ(rig.recorded, 5u);
    const auto record = latest_page_record(kView, rig.epoch);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->elements.size(), 5u);

    // Element 4 is the second of two equal buttons; the paragraph has no text and a kind the page lacks has no
    // element, so neither makes a step, and an id asked twice is carried out once. The link's target loses its
    // credentials.
    const std::string marks =
        std::string(kMarksQueryPrefix) +
        R"({"m":[{"k":"button","n":2,"o":1,"t":"Buy"},{"h":"https://a.test/terms","k":"link","n":5,"o":0,)"
        R"("t":"Terms"}],"r":true})";
    rig.page[marks] = "M:2,5";
    rig.recipe(rig.epoch, rig.epoch, {{4, 2}, {3, 9}, {42, 7}, {5, 5}, {1, 2}}, 1);
    EXPECT_EQ(rig.placed, (std::vector<std::vector<std::uint8_t>>{{2, 5}}));
    EXPECT_EQ(rig.helper_texts().back(), marks);

    // The stepped recipe bound the document, so one left without entries still reaches the page (and clears its
    // marks) rather than being answered at once.
    const std::string cleared = std::string(kMarksQueryPrefix) + R"({"m":[],"r":false})";
    rig.page[cleared] = "M:";
    rig.recipe(rig.epoch, rig.epoch, {{3, 1}}, 0);
    EXPECT_EQ(rig.placed.back(), std::vector<std::uint8_t>{});
    EXPECT_EQ(rig.helper_texts().back(), cleared);
  });
}

TEST(PageRecipeRun, AnotherDocumentOrOwnerIsAnsweredEmptyWithoutTouchingThePage) {
  with_installed_host([] {
    RecipeRig rig;
    rig.read(rig.epoch);
    ASSERT_EQ(rig.recorded, 5u);
    const std::size_t asked = rig.helper_texts().size();
    rig.recipe(rig.epoch, rig.epoch + 100, {{2, 1}}, 0);  // no record of that owner
    rig.recipe(rig.epoch + 1, rig.epoch, {{2, 1}}, 0);    // not the committed document

    const std::uint64_t old = rig.epoch;
    const auto next = rig.navigate("https://b.test/");
    static_cast<void>(rig.assist.runner->document_committed(next));
    rig.recipe(old, old, {{2, 1}}, 0);  // the document is no longer committed
    // Reading the old document's elements now asks no page and records nothing.
    rig.recorded = 99;
    rig.read(old);
    EXPECT_EQ(rig.recorded, std::nullopt);
    EXPECT_EQ(rig.placed, (std::vector<std::vector<std::uint8_t>>(3)));
    EXPECT_EQ(rig.helper_texts().size(), asked);
    // The new document has no record until it is read.
    rig.recipe(next, next, {{2, 1}}, 0);
    EXPECT_EQ(rig.placed.size(), 4u);
    EXPECT_EQ(rig.helper_texts().size(), asked);
  });
}

// The desktop's way in: the page engine's tasks, whose token names both the document and the record's owner.
TEST(PageRecipeRun, TheHostPageEngineReadsThePageAndRunsTheRecipeOnIt) {
  struct InlineDispatcher final : MainLoopDispatcher {
    bool run_on_main_loop(MainLoopClosure closure) override {
      closure();
      return true;
    }
  };
  with_installed_host([] {
    RecipeRig rig;
    auto engine = std::make_shared<HostPageEngine>(std::make_shared<InlineDispatcher>());
    const EngineKey tab{kView.high, kView.low};
    rig.page[std::string(kMarksQueryPrefix) + R"({"m":[{"k":"heading","n":3,"o":0,"t":"Offers"}],"r":true})"] = "M:3";
    ASSERT_TRUE(engine->post([&](PageEngine& e) {
      e.read_page_elements(tab, rig.epoch, [&](std::optional<std::size_t> n) { rig.recorded = n; });
    }));
    rig.world.run_until_idle();
    EXPECT_EQ(rig.recorded, 5u);
    ASSERT_TRUE(engine->post([&](PageEngine& e) {
      e.run_page_recipe(tab, rig.epoch, {{1, 3}}, true,
                        [&](std::vector<std::uint8_t> ids) { rig.placed.push_back(std::move(ids)); });
    }));
    rig.world.run_until_idle();
    EXPECT_EQ(rig.placed, (std::vector<std::vector<std::uint8_t>>{{3}}));
    // Outside a task the engine has no host: nothing is read and no recipe runs.
    engine->run_page_recipe(tab, rig.epoch, {{1, 3}}, true,
                            [&](std::vector<std::uint8_t> ids) { rig.placed.push_back(std::move(ids)); });
    EXPECT_EQ(rig.placed.back(), std::vector<std::uint8_t>{});
  });
}

TEST(PageRecipeRun, AnElementsAnswerThatIsNotAListRecordsNothing) {
  for (const char* answer : {"E", "L:[{\"r\":\"nope\"}]"}) {
    with_installed_host([answer] {
      RecipeRig rig;
      rig.page[std::string(kPageElementsQuery)] = answer;
      rig.recorded = 99;
      rig.read(rig.epoch);
      EXPECT_EQ(rig.recorded, std::nullopt) << answer;
      EXPECT_EQ(latest_page_record(kView, rig.epoch), nullptr) << answer;
    });
  }
}

TEST(PageAssistAnswer, OnlyAStringValueIsAnAnswer) {
  const std::string big(kPageAssistAnswerLimit, ' ');
  struct Case {
    bool succeeded;
    std::string answer;
    std::optional<std::string> read;
  };
  const Case cases[] = {
      {true, R"({"result":{"type":"string","value":"M:1,2"}})", "M:1,2"},
      {true, R"({"result":{"type":"string","value":""}})", ""},
      {false, R"({"result":{"type":"string","value":"1"}})", std::nullopt},
      {true, R"({"result":{"type":"number","value":1}})", std::nullopt},
      {true, R"({"result":{"type":"string"}})", std::nullopt},
      {true, R"({"result":{"type":"object","subtype":"error"},"exceptionDetails":{"text":"x"}})", std::nullopt},
      {true, R"([1])", std::nullopt},
      {true, R"({"result":{"type":"string","value":"1"}})" + big, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.substr(0, 80));
    EXPECT_EQ(read_page_assist_answer(c.succeeded, c.answer), c.read);
  }
  const auto request = page_assist_recipe_request("12.5", "Q1:mark:\"a \\\"b\\\"\"");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->method, AgentCdpMethod::CallFunctionOn);
  EXPECT_EQ(Json::parse(request->params),
            (Json{{"arguments", Json::array({Json{{"value", "Q1:mark:\"a \\\"b\\\"\""}}})},
                  {"awaitPromise", true},
                  {"uniqueContextId", "12.5"},
                  {"functionDeclaration", kPageAssistRecipeDeclaration},
                  {"generatePreview", false},
                  {"returnByValue", true},
                  {"silent", true},
                  {"userGesture", false}}));
  // The text may take whatever the fixed members leave of the 32,768 bytes, and not one byte more.
  const std::size_t fixed = page_assist_recipe_request("12.5", "")->params.size();
  EXPECT_TRUE(page_assist_recipe_request("12.5", std::string(kPageAssistRecipeParamLimit - fixed, 'a')));
  EXPECT_FALSE(page_assist_recipe_request("12.5", std::string(kPageAssistRecipeParamLimit - fixed + 1, 'a')));
}

// The element picker's read: started by "Q1:pick:", then asked "Q1:picked" until the page holds the pick. Only the
// record of the pick the read started ends it as a pick, bounded, its selector kept only when safe, with the "P:" the
// page engine's callers read; a record of another pick is no pick and is asked again until the read fails.
TEST(PageAssistPick, AStartedPickerIsAskedUntilItsPickOrCancellationEndsTheRead) {
  struct Case {
    const char* picked;  // "#" stands for the id of the pick the read started
    const char* result;
    std::size_t asks;  // "Q1:picked" asked this often
  };
  const Case cases[] = {
      {R"(P:{"l":"  Intro  ","p":"#","s":null,"t":"Hello"})", R"(P:{"l":"Intro","p":"#","s":null,"t":"Hello"})", 1},
      {R"(P:{"l":"   ","p":"#","s":"H2","t":" Body "})", R"(P:{"l":"Section","p":"#","s":null,"t":"Body"})", 1},
      {R"(P:{"l":"Intro","p":"#","s":"h2","t":""})", R"(P:{"l":"Intro","p":"#","s":"h2","t":""})", 1},
      {"C", "code 0", 1},
      {R"(P:{"l":"Intro","p":"0","s":null,"t":"Hello"})", "code 2", 1 + kPageReadRetryLimit},
  };
  const auto with_pick = [](std::string text, const std::string& pick) {
    for (auto at = text.find('#'); at != std::string::npos; at = text.find('#')) text.replace(at, 1, pick);
    return text;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.picked);
    with_installed_host([&] {
      Rig rig;
      record_page_reader_owner(kView, rig.epoch);
      std::vector<std::string> results;
      auto reply = std::make_shared<PageReadCallback>([&](PageReadResult r) {
        results.push_back(r ? *r : "code " + std::to_string(r.error()));
      });
      // Whatever the recipe counter stands at, its pick text answers "started", and the page's pick carries its id.
      std::string pick;
      rig.world.cdp().on("Runtime.callFunctionOn", [&](const fake::CdpCall& call) -> std::expected<Json, fake::CdpError> {
        const std::string declaration = call.params.value("functionDeclaration", "");
        const std::string text =
            declaration.starts_with("function(){") ? "" : call.params["arguments"][0].value("value", "");
        if (text.starts_with("Q1:pick:")) pick = Json::parse(text.substr(8)).at("p").dump();
        const std::string value = text.empty() ? "I1" : text.starts_with("Q1:pick:") ? "1" : with_pick(c.picked, pick);
        return Json{{"result", {{"type", "string"}, {"value", value}}}};
      });
      rig.with_host([&](EngineHost& host) { start_page_recipe_read(host, kView, rig.epoch, false, reply); });
      rig.world.run_until_idle();
      for (std::size_t retry = 1; retry < c.asks; ++retry) {
        rig.timers.loop.advance(kPageReadPollDelay);
        rig.world.run_until_idle();
      }
      EXPECT_EQ(results, (std::vector<std::string>{with_pick(c.result, pick)}));
      const std::vector<std::string> texts = rig.helper_texts();
      ASSERT_EQ(texts.size(), 1 + c.asks);
      EXPECT_TRUE(texts[0].starts_with("Q1:pick:"));
      EXPECT_EQ(std::count(texts.begin(), texts.end(), "Q1:picked"), static_cast<std::ptrdiff_t>(c.asks));
    });
  }
}

TEST(PageAssistPick, ACancelEndsTheReadOnceAndTellsThePage) {
  with_installed_host([] {
    Rig rig;
    record_page_reader_owner(kView, rig.epoch);
    rig.page["Q1:pick:{\"p\":1,\"r\":false}"] = "1";
    rig.page["Q1:pickcancel"] = "1";
    // The pick binds the document, so the cancel reaches the page rather than being answered at once.
    rig.query("Q1:pick:{\"p\":1,\"r\":false}", rig.epoch);
    std::vector<std::string> results;
    auto reply = std::make_shared<PageReadCallback>(
        [&](PageReadResult r) { results.push_back(r ? *r : "code " + std::to_string(r.error())); });
    ASSERT_FALSE(begin_page_read(kView, 77, rig.epoch, reply).has_value());
    rig.with_host([&](EngineHost& host) {
      cancel_page_pick(host, kView);
      cancel_page_pick(host, kView);  // nothing left to cancel
      confirm_page_pick(host, kView, 77);  // the read is gone: nothing is asked
    });
    rig.world.run_until_idle();
    EXPECT_EQ(results, (std::vector<std::string>{"code 0"}));
    const std::vector<std::string> texts = rig.helper_texts();
    EXPECT_EQ(texts, (std::vector<std::string>{"Q1:pick:{\"p\":1,\"r\":false}", "Q1:pickcancel"}));
  });
}

}  // namespace page_helper_test
