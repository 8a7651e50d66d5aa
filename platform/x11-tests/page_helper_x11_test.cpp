// The page helper in the real browser: a tab's page reader places it in an isolated world of the committed page,
// where the page's own scripts cannot reach it, and it answers the "Q1:" texts from the page's DOM: the numbered
// marks, their focus, the selection, the outline, and a pick made with real (trusted) input.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "nomvel/agentic/observation/read_request.hpp"
#include "nomvel/agentic/observation/semantic_action_wire.hpp"
#include "nomvel/agentic/observation/semantic_observation.hpp"
#include "nomvel/agentic/observation/semantic_wire_reader.hpp"
#include "nomvel/app/ports/tab_page_reading.hpp"
#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/host_queue.hpp"
#include "nomvel/engine/native_timer.hpp"
#include "nomvel/engine/page_answer_reader.hpp"
#include "nomvel/engine/page_helper.hpp"
#include "nomvel/engine/page_query.hpp"
#include "nomvel/engine/page_reader.hpp"
#include "nomvel/engine/page_registry.hpp"
#include "nomvel/engine/picker_kit.hpp"
#include "nomvel/engine/view_cell.hpp"
#include "nomvel/page_assist/readout/tab_steps.hpp"
#include "nomvel/platform/loopback_server.hpp"
#include "real_browser.hpp"
#include "real_view.hpp"

namespace page_helper_x11_test {

using namespace nomvel::platform;
using namespace nomvel::platform::real_view;
using nomvel::engine::PageAssistChannel;
using nomvel::engine::PageQuery;
using nomvel::engine::QueuedPageQuery;
using Json = nlohmann::json;

constexpr nomvel::engine::ViewKey kView{0x9A6E'0002, 1};

struct RealPageHelper : RealView {
  LoopbackServer server;
  std::shared_ptr<Controller> controller;
  std::shared_ptr<WebView> view;
  nomvel::engine::SharedViewCell cell = nomvel::engine::new_view_cell();
  PageAssistChannel assist;
  std::uint64_t epoch = 0;
  std::optional<nomvel::engine::NativeTimerBinding> timers;  // each query's time limit

  bool open(const std::string& body) {
    if (!server.listening()) return false;
    timers.emplace(*system);
    server.page("/page", "<!doctype html><title>Helper</title>" + body);
    controller = create_view(container(host(0, 0, 800, 600), 0, 0, 800, 600));
    if (!controller) return false;
    view = *controller->get_CoreWebView2();
    // The document as the engine's own navigation names it.
    epoch = nomvel::engine::begin_navigation_epoch(*cell, server.url("/page"), std::nullopt).value_or(0);
    if (epoch == 0 || !navigate_and_wait(*view, server.url("/page"))) return false;
    cell->locked([](nomvel::engine::ViewCellState& state) {
      state.document->phase = nomvel::engine::DocumentPhase::Committed;
    });
    assist = nomvel::engine::make_page_assist_channel(kView, view, cell, loop.get());
    return true;
  }
  // The helper's answer to the text as the reader hands it on, or "none". A text outside the query table goes as the
  // elements query, whose answer has no class of its own, so the page's answer is seen as it is.
  std::string ask(std::string text) {
    return ask(text, nomvel::engine::page_query_kind_of(text).value_or(nomvel::engine::kQueryElements));
  }
  std::string ask(std::string text, std::uint8_t kind) {
    std::optional<std::string> answer;
    bool answered = false;
    EXPECT_TRUE(nomvel::engine::queue_page_query(
        *assist.channel->reader, QueuedPageQuery{PageQuery{std::move(text), kind}, epoch,
                                                 [&](std::optional<std::string> a) {
                                                   answer = std::move(a);
                                                   answered = true;
                                                 }}));
    EXPECT_TRUE(wait([&] { return answered; }));
    return answer.value_or("none");
  }
  // A trusted key press, as the person's keyboard gives it.
  void press(const std::string& key, int code) {
    for (const char* type : {"rawKeyDown", "keyUp"}) {
      const Json params{{"type", type}, {"key", key}, {"code", key}, {"windowsVirtualKeyCode", code}};
      call(*view, "Input.dispatchKeyEvent", params.dump());
    }
  }
  // A trusted click at the centre of the element the selector names, as the person's mouse gives it.
  void click(const std::string& selector) {
    const Json at = Json::parse(evaluate(*view, "(() => { const r = document.querySelector('" + selector +
                                                    "').getBoundingClientRect(); return [r.x + r.width / 2, r.y + "
                                                    "r.height / 2]; })()"));
    ASSERT_TRUE(at.is_array());
    for (const char* type : {"mouseMoved", "mousePressed", "mouseReleased"}) {
      const bool pressed = std::string_view(type) == "mousePressed";
      Json params{{"type", type}, {"x", at[0]}, {"y", at[1]}, {"buttons", pressed ? 1 : 0}, {"clickCount", 1}};
      params["button"] = std::string_view(type) == "mouseMoved" ? "none" : "left";
      call(*view, "Input.dispatchMouseEvent", params.dump());
    }
  }
  void TearDown() override {
    if (assist.channel) static_cast<void>(nomvel::engine::close_page_reader(*assist.channel->reader));
    assist = {};
    view.reset();
    if (controller) (void)controller->Close();
    controller.reset();
    timers.reset();
    RealView::TearDown();
  }
};

TEST_F(RealPageHelper, MarksFocusSelectionAndOutlineAreAnsweredByThePage) {
  ASSERT_TRUE(open("<header><h1 id=top>Welcome</h1></header><main><p id=para>Some text   to select</p>"
                   "<a href=/more>Read more</a> <a href=/more>Read more</a><button>Go</button></main>"));
  // Marks are placed on the elements the recipe names, the second of two equal links by its occurrence; one that
  // matches nothing is left out of the answer.
  EXPECT_EQ(ask("Q1:marks:{\"m\":[{\"k\":\"heading\",\"n\":1,\"o\":0,\"t\":\"Welcome\"},"
                "{\"h\":\"/more\",\"k\":\"link\",\"n\":2,\"o\":1,\"t\":\"Read more\"},"
                "{\"k\":\"button\",\"n\":3,\"o\":0,\"t\":\"Stop\"}],\"r\":true}",
                nomvel::engine::kQueryMarksStepped),
            "M:1,2");
  EXPECT_EQ(ask("Q1:markfocus:{\"n\":2,\"s\":true}"), "1");
  EXPECT_EQ(ask("Q1:markfocus:{\"n\":3,\"s\":false}"), "0");
  EXPECT_EQ(ask("Q1:markfocus:{\"n\":null,\"s\":false}"), "1");
  // The page's fault answer is not of the flag class's shape: the reader refuses it.
  EXPECT_EQ(ask("Q1:markfocus:[]"), "none");
  EXPECT_EQ(ask("Q1:markfocus:[]", nomvel::engine::kQueryElements), "E");
  EXPECT_EQ(ask("Q1:overlay"), "{\"marks\":2,\"picking\":false,\"picks\":0}");
  // A clear goes to the page before the next query and takes every mark away.
  assist.runner->request_clear();
  EXPECT_EQ(ask("Q1:overlay"), "{\"marks\":0,\"picking\":false,\"picks\":0}");
  EXPECT_EQ(ask("Q1:marks:{\"m\":[],\"r\":false}", nomvel::engine::kQueryMarksStepless), "M:");

  EXPECT_EQ(ask("Q1:selection"), "N");
  EXPECT_EQ(evaluate(*view, "getSelection().selectAllChildren(document.getElementById('para')), 1"), "1");
  EXPECT_EQ(ask("Q1:selection"), "T:Some text to select");
  const std::string quote = ask("Q1:mark:\"text to select\"");
  EXPECT_TRUE(quote == "1" || quote == "2") << quote;
  EXPECT_EQ(ask("Q1:mark:\"nowhere on the page\""), "0");

  const Json outline = Json::parse(ask("Q1:outline"), nullptr, false);
  ASSERT_TRUE(outline.is_object());
  std::vector<std::string> kinds;
  for (const auto& node : outline.at("n")) kinds.push_back(node.at("k").get<std::string>() + " " + node.at("s").get<std::string>());
  EXPECT_NE(std::ranges::find(kinds, "heading h1#top"), kinds.end());
  EXPECT_NE(std::ranges::find(kinds, "main main"), kinds.end());
  EXPECT_TRUE(outline.at("dk").is_boolean());

  EXPECT_EQ(ask("Q1:unknown"), "E");
  // The page's own scripts see neither the helper nor a way to put one in its place.
  EXPECT_EQ(evaluate(*view, "typeof globalThis.__nomvelPageAssistV1"), "\"undefined\"");
}

TEST_F(RealPageHelper, APickMadeWithTheMouseIsReadWithItsSixteenDigitId) {
  ASSERT_TRUE(open("<main><h2 id=target>Pick me</h2><p>other</p></main>"));
  // Planted by the page: the helper's world is its own, so this changes nothing there.
  EXPECT_EQ(evaluate(*view, "globalThis.__nomvelPageAssistV1 = {recipe: () => 'forged'}, 1"), "1");
  EXPECT_EQ(ask("Q1:picked", nomvel::engine::kQueryPickRead), "N");
  EXPECT_EQ(ask("Q1:pick:{\"p\":9999999999999999,\"r\":true}", nomvel::engine::kQueryPick), "1");
  EXPECT_EQ(ask("Q1:picked", nomvel::engine::kQueryPickRead), "W");
  click("#target");
  std::string picked;
  ASSERT_TRUE(wait([&] { return (picked = ask("Q1:picked", nomvel::engine::kQueryPickRead)) != "W"; }));
  ASSERT_TRUE(picked.starts_with("P:")) << picked;
  const Json record = Json::parse(picked.substr(2));
  EXPECT_EQ(record.at("p"), "9999999999999999");
  EXPECT_EQ(record.at("t"), "Pick me");
  EXPECT_EQ(record.at("l"), "Pick me");
  EXPECT_EQ(record.at("s"), "[id=\"target\"]");
  // The pick is read once as the picker's end; it stays kept until it is cleared.
  EXPECT_EQ(ask("Q1:picked", nomvel::engine::kQueryPickRead), "N");
  EXPECT_EQ(ask("Q1:pickread:9999999999999999", nomvel::engine::kQueryPickRead), picked);
  EXPECT_EQ(ask("Q1:pickclear:9999999999999999", nomvel::engine::kQueryPick), "1");
  EXPECT_EQ(ask("Q1:pickread:9999999999999999", nomvel::engine::kQueryPickRead), "N");

  // A pick the person gives up.
  EXPECT_EQ(ask("Q1:pick:{\"p\":2,\"r\":false}", nomvel::engine::kQueryPick), "1");
  EXPECT_EQ(ask("Q1:pickcancel", nomvel::engine::kQueryPick), "1");
  EXPECT_EQ(ask("Q1:picked", nomvel::engine::kQueryPickRead), "C");
}

// The elements of a loopback page read into the page registry, a recipe built from that record and carried out by
// the page: the marks land on the elements the record named, the second of two equal links by its order.
TEST_F(RealPageHelper, APageReadIntoARecordIsMarkedByTheRecipeBuiltFromIt) {
  ASSERT_TRUE(open("<h1>Welcome</h1><p>Some text</p><a href=/more>Read more</a><div style='height:3000px'></div>"
                   "<a href=/more>Read more</a><button>Go</button>"));
  nomvel::engine::EngineHost host{nomvel::engine::PreparedHostInputs{}};
  host.views().emplace(kView, nomvel::engine::HostViewEntry{cell, controller, view, assist.channel});
  nomvel::engine::set_page_query_authorizer([](std::string_view) { return false; });

  std::optional<std::optional<std::size_t>> recorded;
  nomvel::engine::read_page_elements(host, kView, epoch, [&](std::optional<std::size_t> n) { recorded = n; });
  ASSERT_TRUE(wait([&] { return recorded.has_value(); }));
  ASSERT_EQ(*recorded, 6u);  // the spacer is an element without text
  const auto record = nomvel::engine::latest_page_record(kView, epoch);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->elements.at(4).node.address, server.url("/more"));

  std::optional<std::vector<std::uint8_t>> placed;
  const std::vector<nomvel::engine::RecipeStepRequest> steps{{1, 1}, {5, 2}, {6, 3}, {2, 4}, {4, 5}};
  // Motion kept down, so a mark's focus scrolls at once.
  nomvel::engine::run_page_recipe(host, kView, epoch, epoch, steps, 1,
                                  [&](std::vector<std::uint8_t> ids) { placed = std::move(ids); });
  ASSERT_TRUE(wait([&] { return placed.has_value(); }));
  EXPECT_EQ(*placed, (std::vector<std::uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(ask("Q1:overlay"), "{\"marks\":4,\"picking\":false,\"picks\":0}");
  // Mark 2 is on the second link, below the spacer: focusing it scrolls the page down to it.
  EXPECT_EQ(evaluate(*view, "scrollY"), "0");
  EXPECT_EQ(ask("Q1:markfocus:{\"n\":2,\"s\":true}"), "1");
  EXPECT_EQ(evaluate(*view, "scrollY > 2000"), "true");
  nomvel::engine::set_page_query_authorizer({});
  nomvel::engine::drop_page_records(kView);
}

// A large page is listed in part rather than answered too long to be read: at most 1,024 elements, and fewer when
// their texts would make the answer too long.
TEST_F(RealPageHelper, ALargePagesElementsAreListedWithinTheLimits) {
  ASSERT_TRUE(open("<main></main>"));
  nomvel::engine::EngineHost host{nomvel::engine::PreparedHostInputs{}};
  host.views().emplace(kView, nomvel::engine::HostViewEntry{cell, controller, view, assist.channel});
  nomvel::engine::set_page_query_authorizer([](std::string_view) { return false; });
  const auto read = [&] {
    std::optional<std::optional<std::size_t>> recorded;
    nomvel::engine::read_page_elements(host, kView, epoch, [&](std::optional<std::size_t> n) { recorded = n; });
    EXPECT_TRUE(wait([&] { return recorded.has_value(); }));
    return recorded.value_or(std::nullopt).value_or(0);
  };
  EXPECT_EQ(evaluate(*view, "document.querySelector('main').innerHTML = '<button>B</button>'.repeat(1100), 1"), "1");
  EXPECT_EQ(read(), nomvel::engine::kPageElementLimit);
  EXPECT_EQ(evaluate(*view, "document.querySelector('main').innerHTML = ('<p>' + 'x'.repeat(200) + '</p>')"
                            ".repeat(500), 1"),
            "1");
  const std::size_t long_texts = read();
  EXPECT_GT(long_texts, 100u);
  EXPECT_LT(long_texts, 500u);
  nomvel::engine::set_page_query_authorizer({});
  nomvel::engine::drop_page_records(kView);
}

// The kit in the page's own world, where the content blocker's picker runs it: what it calls an element and the
// selector it offers for it.
TEST_F(RealPageHelper, ThePickerKitDescribesAndAddressesElementsWithinItsBounds) {
  std::string many;
  for (int i = 0; i < 101; ++i) many += "<i class=tick>.</i>";
  ASSERT_TRUE(open("<main><div id=promo-banner>x</div><section><p class=css-1x2y>a</p><p class=css-1x2y>b</p>"
                   "</section><div id=" + std::string(129, 'q') + " class=\"storyCard css-9\">c</div>" + many +
                   "<nav class=flex-row>n</nav></main>"));
  const std::string script = "(() => {" + std::string(nomvel::engine::picker_kit_script()) +
                             "const q = (s) => document.querySelector(s);"
                             "const c = (e) => { const r = pickerKit.candidate(e); return r && Object.assign({}, r); };"
                             "return JSON.stringify({"
                             "promo: pickerKit.describe(q('#promo-banner')), promoCandidate: c(q('#promo-banner')),"
                             "positional: c(q('p.css-1x2y:nth-of-type(2)')), longId: c(q('div[class~=storyCard]')),"
                             "longIdLabel: pickerKit.describe(q('div[class~=storyCard]')), many: c(q('i.tick')),"
                             "nav: pickerKit.describe(q('nav')), body: c(document.body), frozen: Object.isFrozen(pickerKit),"
                             "label: pickerKit.describe(Object.assign(document.createElement('div'), {id: 'a' + 'b'.repeat(38)})).length"
                             "}); })()";
  const Json answer = Json::parse(Json::parse(evaluate(*view, script)).get<std::string>());
  EXPECT_EQ(answer.at("promo"), "Promo banner");
  EXPECT_EQ(answer.at("promoCandidate"),
            Json({{"selector", "[id=\"promo-banner\"]"}, {"label", "Promo banner"}, {"count", 1}, {"positional", false}}));
  EXPECT_EQ(answer.at("positional"), Json({{"selector", "main:nth-of-type(1) > section:nth-of-type(1) > p:nth-of-type(2)"},
                                           {"label", "Section"}, {"count", 1}, {"positional", true}}));
  EXPECT_EQ(answer.at("longId").at("selector"), "[class~=\"storyCard\"]") << "an id of 129 characters falls back";
  EXPECT_EQ(answer.at("longIdLabel"), "Story card");
  EXPECT_TRUE(answer.at("many").is_null()) << "a selector matching 101 elements gives no candidate";
  EXPECT_EQ(answer.at("nav"), "Navigation") << "layout words never describe";
  EXPECT_TRUE(answer.at("body").is_null());
  EXPECT_TRUE(answer.at("frozen").get<bool>());
  EXPECT_LE(answer.at("label").get<int>(), 64);
}

// During a pick the page hears none of the person's presses, clicks or keys; Escape ends the pick as cancelled,
// reported once; a fourth attached pick lets the oldest go.
TEST_F(RealPageHelper, APickKeepsInputFromThePageAndKeepsAtMostThreePicks) {
  ASSERT_TRUE(open("<main><h2 id=one>One</h2><h2 id=two>Two</h2><h2 id=three>Three</h2><h2 id=four>Four</h2>"
                   "</main><script>window.heard = [];for (const t of ['pointerdown', 'click', 'keydown'])"
                   "document.addEventListener(t, (e) => heard.push(t), true);</script>"));
  const char* ids[] = {"one", "two", "three", "four"};
  for (int i = 0; i < 4; ++i) {
    const std::string pick = std::to_string(i + 1);
    ASSERT_EQ(ask("Q1:pick:{\"p\":" + pick + ",\"r\":true}", nomvel::engine::kQueryPick), "1");
    press("a", 65);
    click(std::string("#") + ids[i]);
    std::string picked;
    ASSERT_TRUE(wait([&] { return (picked = ask("Q1:picked", nomvel::engine::kQueryPickRead)) != "W"; }));
    ASSERT_TRUE(picked.starts_with("P:")) << picked;
    EXPECT_EQ(Json::parse(picked.substr(2)).at("s"), std::string("[id=\"") + ids[i] + "\"]");
  }
  EXPECT_EQ(evaluate(*view, "JSON.stringify(heard)"), "\"[]\"") << "the page heard none of the pick's input";
  EXPECT_EQ(ask("Q1:pickread:1", nomvel::engine::kQueryPickRead), "N") << "the oldest pick was let go";
  EXPECT_TRUE(ask("Q1:pickread:2", nomvel::engine::kQueryPickRead).starts_with("P:"));
  EXPECT_TRUE(ask("Q1:pickread:4", nomvel::engine::kQueryPickRead).starts_with("P:"));

  ASSERT_EQ(ask("Q1:pick:{\"p\":5,\"r\":false}", nomvel::engine::kQueryPick), "1");
  press("Escape", 27);
  ASSERT_TRUE(wait([&] { return ask("Q1:overlay") == "{\"marks\":0,\"picking\":false,\"picks\":3}"; }));
  EXPECT_EQ(ask("Q1:picked", nomvel::engine::kQueryPickRead), "C");
  EXPECT_EQ(ask("Q1:picked", nomvel::engine::kQueryPickRead), "N") << "the outcome is reported once";
  // The page refuses a malformed pick id with its fault answer, which is not a flag: the reader answers none.
  EXPECT_EQ(ask("Q1:pick:{\"p\":\"0\",\"r\":false}", nomvel::engine::kQueryElements), "E");
  EXPECT_EQ(ask("Q1:pick:{\"p\":\"0\",\"r\":false}", nomvel::engine::kQueryPick), "none");
  EXPECT_EQ(ask("Q1:pick:{\"p\":12345678901234567,\"r\":false}", nomvel::engine::kQueryPick), "none");
  // After the pick the page hears the person again.
  press("b", 66);
  EXPECT_TRUE(wait([&] { return evaluate(*view, "JSON.stringify(heard)") == "\"[\\\"keydown\\\"]\""; }));
}

// A field's selection is read only when the field cannot hold a secret; one field of each protected kind.
TEST_F(RealPageHelper, TheSelectionOfAProtectedFieldIsNeverRead) {
  ASSERT_TRUE(open("<input id=f0 type=password value='hunter2 x'><input id=f1 autocomplete=one-time-code "
                   "value='123 456'><input id=f2 autocomplete=cc-number value='4111 1111'><input id=f3 maxlength=1 "
                   "value='7'><input id=f4 name=user_pin value='9 9 9'><input id=f5 placeholder='Security code' "
                   "value='1 2 3'><input id=f6 aria-label='Card number' value='4 2'><input id=f7 "
                   "value='  plain   words '><textarea id=f8>two\n lines</textarea>"));
  struct Case {
    const char* id;
    std::string reply;
  };
  const Case cases[] = {{"f0", "N"}, {"f1", "N"}, {"f2", "N"}, {"f3", "N"}, {"f4", "N"},
                        {"f5", "N"}, {"f6", "N"}, {"f7", "T:plain words"}, {"f8", "T:two lines"}};
  for (const Case& c : cases) {
    evaluate(*view, std::string("(() => { const e = document.getElementById('") + c.id + "'); e.focus(); e.select(); })()");
    EXPECT_EQ(ask("Q1:selection"), c.reply) << c.id;
  }
}

// The element picker as the page assistant starts it through the engine, on a thread of its own (the host it installs
// goes with it): the person's click on the page ends the engine's read with "P:" and the checked record of that pick,
// as the page engine's callers read a pick.
void pick_through_the_engine(const LoopbackServer& server) {
  namespace engine = nomvel::engine;
  constexpr engine::ViewKey kPickView{0x9A6E'0003, 1};
  x11_tests::RealBrowser browser("element-pick");
  ASSERT_TRUE(browser.ready());
  auto controller = browser.open_view();
  ASSERT_TRUE(controller);
  std::shared_ptr<WebView> view = *controller->get_CoreWebView2();
  engine::NativeTimerBinding timers(browser.windows());
  ASSERT_TRUE(engine::install_host_cell(engine::PreparedHostInputs{}).has_value());
  const auto cell = engine::new_view_cell();
  const std::string url = server.url("/pick");
  const std::uint64_t epoch = engine::begin_navigation_epoch(*cell, url, std::nullopt).value_or(0);
  ASSERT_NE(epoch, 0u);
  ASSERT_EQ(view->Navigate(url), S_OK);
  ASSERT_TRUE(browser.wait([&] { return browser.evaluate(*view, "document.title") == "\"Pick\""; }));
  cell->locked([](engine::ViewCellState& state) { state.document->phase = engine::DocumentPhase::Committed; });
  auto assist = engine::make_page_assist_channel(kPickView, view, cell, &browser.loop());
  engine::record_page_reader_owner(kPickView, epoch);
  engine::set_page_query_authorizer([](std::string_view) { return false; });

  std::optional<std::string> result;
  auto reply = std::make_shared<engine::PageReadCallback>(
      [&result](engine::PageReadResult r) { result = r ? *r : "code " + std::to_string(r.error()); });
  ASSERT_TRUE(engine::post_to_engine_host(engine::HostTaskClass::Ordinary, std::nullopt, [&](engine::EngineHost& host) {
    host.views()[kPickView] = engine::HostViewEntry{cell, controller, view, assist.channel};
    engine::start_page_recipe_read(host, kPickView, epoch, false, reply);
  }));
  // The picker is up once the helper's overlay says so.
  const auto overlay = [&] {
    std::optional<std::string> answer;
    EXPECT_TRUE(engine::queue_page_query(
        *assist.channel->reader,
        QueuedPageQuery{PageQuery{"Q1:overlay", engine::kQueryElements}, epoch,
                        [&answer](std::optional<std::string> a) { answer = a.value_or("none"); }}));
    EXPECT_TRUE(browser.wait([&] { return answer.has_value(); }));
    return answer.value_or("none");
  };
  ASSERT_TRUE(browser.wait([&] { return overlay().find("\"picking\":true") != std::string::npos; }));
  // The person's click, trusted as the mouse gives it, at the heading's centre.
  const Json at =
      Json::parse(browser.evaluate(*view,
                                   "(() => { const r = document.getElementById('target').getBoundingClientRect(); "
                                   "return [r.x + r.width / 2, r.y + r.height / 2]; })()"));
  ASSERT_TRUE(at.is_array());
  for (const char* type : {"mouseMoved", "mousePressed", "mouseReleased"}) {
    const bool pressed = std::string_view(type) == "mousePressed";
    Json params{{"type", type}, {"x", at[0]}, {"y", at[1]}, {"buttons", pressed ? 1 : 0}, {"clickCount", 1}};
    params["button"] = std::string_view(type) == "mouseMoved" ? "none" : "left";
    bool sent = false;
    ASSERT_EQ(view->CallDevToolsProtocolMethod("Input.dispatchMouseEvent", params.dump(),
                                               [&sent](auto, std::string) { sent = true; }),
              S_OK);
    ASSERT_TRUE(browser.wait([&] { return sent; }));
  }
  ASSERT_TRUE(browser.wait([&] { return result.has_value(); }));
  ASSERT_TRUE(result->starts_with("P:")) << *result;
  const Json record = Json::parse(result->substr(2), nullptr, false);
  ASSERT_TRUE(record.is_object()) << *result;
  EXPECT_EQ(record.value("l", ""), "Pick me");
  EXPECT_EQ(record.value("t", ""), "Pick me");
  EXPECT_EQ(record.value("s", ""), "[id=\"target\"]");
  EXPECT_TRUE(record.at("p").is_string());

  engine::set_page_query_authorizer({});
  static_cast<void>(engine::close_page_reader(*assist.channel->reader));
  ASSERT_TRUE(engine::post_to_engine_host(engine::HostTaskClass::Ordinary, std::nullopt,
                                          [](engine::EngineHost& host) { host.views().clear(); }));
  ASSERT_TRUE(browser.wait([] { return true; }));
  assist = {};
  static_cast<void>(controller->Close());
}

TEST(RealElementPick, APickStartedByTheEngineEndsItsReadWithThePersonsPickAsThePageEngineReadsIt) {
  NOMVEL_REQUIRE_REAL_BROWSER();
  LoopbackServer server;
  server.page("/pick", "<!doctype html><title>Pick</title><main><h2 id=target>  Pick me  </h2><p>other</p></main>");
  ASSERT_TRUE(server.listening());
  std::thread([&server] { pick_through_the_engine(server); }).join();
}

}  // namespace page_helper_x11_test

namespace page_helper_x11_test {

namespace obs = nomvel::agentic::observation;

// The tab's structured requests as the page reader runs them: a semantic look of the page and actions on what it
// showed, each the runtime's `invoke` in the helper's world, and the touch poll that notices the person's input.
struct RealPageRequests : RealPageHelper {
  std::uint64_t requests = 0;
  std::uint64_t generation = 0;

  obs::PageContextIdentity identity() const {
    obs::PageContextIdentity identity{.key = {},
                                      .frame_number = obs::kTopFrameNumber,
                                      .second_frame_number = 10,
                                      .origin = *nomvel::url::parse(server.url("/")),
                                      .trust = obs::PageTrust::Same};
    identity.key.ids[0][0] = 1;
    identity.key.kind = 1;
    return identity;
  }
  // The page's answer to one request of `kind`, or its code as "code N".
  std::string request(std::string body, std::uint8_t kind) {
    std::optional<std::string> reply;
    EXPECT_TRUE(nomvel::engine::queue_page_request(
        *assist.channel->reader,
        nomvel::engine::QueuedPageRequest{nomvel::engine::PageRequest{++requests, std::move(body), kind}, epoch,
                                          [&](nomvel::engine::PageReadResult result) {
                                            reply = result ? *result : "code " + std::to_string(result.error());
                                          }}));
    EXPECT_TRUE(wait([&] { return reply.has_value(); }));
    return reply.value_or("none");
  }
  // The page read through the tab's page reader by the program's tab reading services, from one look of it.
  nomvel::engine::PageReadingReply read_page() {
    namespace ne = nomvel::engine;
    const ne::PageReadingReply failed{ne::PageReadingFailure{}};
    auto look = nomvel::page_assist::tab_look(server.url("/page"));
    EXPECT_TRUE(look);
    if (!look) return failed;
    auto binding = std::make_shared<ne::PageObservationBinding>(
        ne::PageObservationBinding{std::move(look->read), std::move(look->pending)});
    std::string command = binding->pending.command;
    std::optional<ne::PageReadingReply> reply;
    auto request = ne::page_reader_request(
        ++requests, epoch,
        ne::PageReaderForm{ne::SemanticPageQuery{nomvel::page_assist::kTabLookWireBytes,
                                                 std::move(command),
                                                 {std::move(binding), server.url("/page")},
                                                 [&reply](ne::PageReadingReply r) { reply = std::move(r); }},
                           nomvel::app::page_assist::tab_reading_services()});
    EXPECT_TRUE(request);
    if (!request) return failed;
    EXPECT_TRUE(ne::queue_page_request(*assist.channel->reader, std::move(*request)));
    EXPECT_TRUE(wait([&] { return reply.has_value(); }));
    return reply.value_or(failed);
  }
  // The request of one initial look of the page, with the command it is sent as.
  std::optional<std::pair<obs::SemanticReadRequest, obs::PendingObservation>> look_request(std::uint64_t invocation) {
    obs::SemanticReadRequest read;
    read.context = identity().key;
    read.caps = obs::ReadCaps{.text_bytes = 131'072, .nodes = 512, .flags = 0};
    read.invocation = invocation;
    read.generation = ++generation;
    read.chain[0] = invocation;
    const obs::RuntimeReadBudget budget{.nodes = 512,
                                        .text_bytes = 131'072,
                                        .wire_bytes = 262'144,
                                        .visits = 32'768,
                                        .geometry = true,
                                        .link_queries = false};
    auto pending = obs::encode_observation_request(read, identity(), invocation, generation, budget);
    EXPECT_TRUE(pending);
    if (!pending) return std::nullopt;
    return std::pair{std::move(read), std::move(*pending)};
  }
  // One initial look of the page through the tab's reader.
  obs::SemanticObservation look(std::uint64_t invocation) {
    auto asked = look_request(invocation);
    if (!asked) return {};
    auto& [read, pending] = *asked;
    auto frame = obs::read_runtime_reply(pending, request(pending.command, nomvel::engine::kPageRequestSemantic));
    EXPECT_TRUE(frame);
    if (!frame) return {};
    auto bound = obs::bind_observation_to_context(std::move(read), std::move(*frame));
    EXPECT_TRUE(bound);
    if (!bound) return {};
    auto observation = obs::assemble_observation(std::move(*bound));
    EXPECT_TRUE(observation);
    return observation ? std::move(*observation) : obs::SemanticObservation{};
  }
  // The action on the first node of `role` in `seen`, approved on it, as the runtime's verdict on it.
  obs::ActionVerdict act(const obs::SemanticObservation& seen, obs::SemanticRole role,
                         const std::function<obs::PageActionPayload(std::uint16_t)>& payload,
                         obs::ActionVerification verification, obs::ActionEffect effect, bool quiet = false) {
    const obs::SemanticNode* target = nullptr;
    for (const auto& node : seen.snapshot.frames.at(0).nodes) {
      if (node.role == role && target == nullptr) target = &node;
    }
    EXPECT_TRUE(target);
    if (!target) return std::uint8_t{255};
    const std::vector<obs::PageContextIdentity> identities{identity()};
    auto proposal = obs::assemble_page_action(payload(target->ref), effect,
                                              obs::WaitCondition::of(obs::WaitKind::Immediate), verification, 1'000);
    EXPECT_TRUE(proposal);
    if (!proposal) return std::uint8_t{255};
    auto batch = obs::prepare_semantic_action(seen.header.invocation, seen, identities, {std::move(*proposal)});
    EXPECT_TRUE(batch);
    if (!batch) return std::uint8_t{255};
    const auto approval = obs::prepare_approval(batch->actions[0], seen.snapshot.frames[0]);
    EXPECT_TRUE(approval);
    if (!approval) return std::uint8_t{255};
    const auto pending = obs::encode_action_request(obs::action_to_send(*approval, false, quiet, 0, quiet ? 1'000 : 0));
    EXPECT_TRUE(pending);
    if (!pending) return std::uint8_t{255};
    return obs::action_verdict_from_relay(*pending, request(pending->command, nomvel::engine::kPageRequestAction));
  }
};

TEST_F(RealPageRequests, AFormPageIsReadIntoNumberedEntriesThroughTheTabsChannel) {
  namespace ne = nomvel::engine;
  ASSERT_TRUE(
      open("<h1>Sign up</h1><label>Name <input id=name value=ada></label>"
           "<label>Secret <input type=password id=secret value=hunter2></label>"
           "<label><input type=checkbox id=news checked> News</label>"
           "<label><input type=checkbox id=terms> Terms</label>"
           "<p><a href=\"/help\">Help</a></p><iframe srcdoc=\"<p>Framed words</p>\"></iframe>"));
  ne::clear_page_readings();
  const auto reply = read_page();
  const auto* read = std::get_if<ne::PageReadingSuccess>(&reply);
  ASSERT_TRUE(read) << "failure " << int{std::get<ne::PageReadingFailure>(reply).reason};
  EXPECT_EQ(read->title, "Helper");
  EXPECT_EQ(read->document, epoch);
  ASSERT_NE(ne::lookup_page_reading(kView, read->reading_id), nullptr);

  const auto find = [&](ne::ReadClass read_class, std::optional<std::uint8_t> detail = std::nullopt) {
    const auto found = std::ranges::find_if(read->entries, [&](const ne::ReadingEntry& entry) {
      return entry.read_class == read_class && (!detail || entry.detail == *detail);
    });
    return found == read->entries.end() ? nullptr : &*found;
  };
  const auto* heading = find(ne::ReadClass::Heading, 1);
  ASSERT_TRUE(heading);
  EXPECT_EQ(heading->text, "Sign up");
  const auto* name = find(ne::ReadClass::TextField, 0);
  ASSERT_TRUE(name);
  EXPECT_EQ(name->value, "ada");
  const auto* checked = find(ne::ReadClass::Check, 1);
  const auto* unchecked = find(ne::ReadClass::Check, 0);
  ASSERT_TRUE(checked && unchecked);
  EXPECT_LT(checked->ref, unchecked->ref) << "in document order";
  const auto* link = find(ne::ReadClass::Link);
  ASSERT_TRUE(link);
  EXPECT_EQ(link->link, server.url("/help"));
  std::vector<std::uint16_t> numbers;
  for (const auto& entry : read->entries) {
    numbers.push_back(entry.number);
    // The top document is read alone: a framed document's words are not the page's.
    EXPECT_EQ(entry.text.find("Framed words"), std::string::npos);
    EXPECT_EQ(entry.text.find("hunter2"), std::string::npos);
    EXPECT_NE(entry.value, "hunter2");
  }
  std::ranges::sort(numbers);
  EXPECT_EQ(std::ranges::adjacent_find(numbers), numbers.end()) << "every entry has its own number";
  EXPECT_NE(numbers.front(), 0);
  ne::clear_page_readings();
}

TEST_F(RealPageRequests, ALookAndTheActionsOnItRunOnTheTabsPage) {
  ASSERT_TRUE(
      open("<input id=name aria-label=Name value=\"\" oninput=\"window.typed=event.isTrusted\" "
           "onkeydown=\"if(event.key==='Enter'&&event.isTrusted){window.entered=1;document.body.append('sent')}\">"
           "<button id=go style=\"width:120px;height:40px\" onclick=\"window.clicks=(window.clicks||0)+1;"
           "if(event.isTrusted)window.trusted=(window.trusted||0)+1;"
           "setTimeout(()=>document.body.append('done'),50)\">Go</button>"));
  obs::SemanticObservation seen = look(1);
  ASSERT_FALSE(seen.snapshot.frames.empty());
  const auto filled = act(
      seen, obs::SemanticRole::Textbox,
      [](std::uint16_t ref) -> obs::PageActionPayload {
        return obs::FillPayload{"abc", ref};
      },
      obs::ActionVerification::of(obs::VerificationKind::TargetValueMatchesInput), obs::ActionEffect::LocalWrite);
  EXPECT_TRUE(std::holds_alternative<obs::RuntimeActionEvidence>(filled));
  EXPECT_EQ(evaluate(*view, "document.getElementById('name').value"), "\"abc\"");
  // The text arrived as typing does, not as a script's event.
  EXPECT_EQ(evaluate(*view, "window.typed"), "true");

  seen = look(2);
  const auto clicked = act(
      seen, obs::SemanticRole::Button,
      [](std::uint16_t ref) -> obs::PageActionPayload { return obs::ClickPayload{ref}; },
      obs::ActionVerification::of(obs::VerificationKind::PageChanged), obs::ActionEffect::Read);
  EXPECT_TRUE(std::holds_alternative<obs::RuntimeActionEvidence>(clicked));
  EXPECT_EQ(evaluate(*view, "window.clicks"), "1");
  // The page's click handler saw one click of the pointer's own.
  EXPECT_EQ(evaluate(*view, "window.trusted"), "1");

  // A click that waits for the page to settle answers a promise: its call awaits it, so its evidence is read.
  seen = look(3);
  const auto settled = act(
      seen, obs::SemanticRole::Button,
      [](std::uint16_t ref) -> obs::PageActionPayload { return obs::ClickPayload{ref}; },
      obs::ActionVerification::of(obs::VerificationKind::PageChanged), obs::ActionEffect::Read, true);
  EXPECT_TRUE(std::holds_alternative<obs::RuntimeActionEvidence>(settled));
  EXPECT_EQ(evaluate(*view, "window.clicks"), "2");
  // An action on a look that is not the page's last is refused by the page as aimed at a changed target.
  static_cast<void>(look(4));
  EXPECT_EQ(act(
                seen, obs::SemanticRole::Button,
                [](std::uint16_t ref) -> obs::PageActionPayload { return obs::ClickPayload{ref}; },
                obs::ActionVerification::of(obs::VerificationKind::PageChanged), obs::ActionEffect::Read),
            obs::ActionVerdict(*obs::action_fault_code("target_changed")));
  EXPECT_EQ(evaluate(*view, "window.clicks"), "2");

  // Enter in the field reaches it as the keyboard's own key.
  seen = look(5);
  static_cast<void>(act(
      seen, obs::SemanticRole::Textbox,
      [](std::uint16_t ref) -> obs::PageActionPayload {
        return obs::PressPayload{ref, obs::PressKey::Enter};
      },
      obs::ActionVerification::of(obs::VerificationKind::PageChanged), obs::ActionEffect::Read));
  EXPECT_EQ(evaluate(*view, "window.entered"), "1");
}

// The assistant's act steps on the tab: the passage of the helper's element list found in a fresh look, the step
// prepared on it, carried out by the runtime and read back from its verdict.
TEST_F(RealPageRequests, TheAssistantsFillAndClickStepsRunOnThePassagesTheyName) {
  namespace ne = nomvel::engine;
  ASSERT_TRUE(
      open("<p>Sign up</p><input id=name aria-label=Name value=\"\">"
           "<button onclick=\"if(event.isTrusted)window.clicks=(window.clicks||0)+1\">Go</button>"
           "<button onclick=\"window.others=1\">Go</button><input type=password aria-label=Secret>"));
  // The passages are the entries of the page's reading, as the assistant's model is shown them.
  const auto reply = read_page();
  const auto* read = std::get_if<ne::PageReadingSuccess>(&reply);
  ASSERT_TRUE(read);
  const auto reading = ne::lookup_page_reading(kView, read->reading_id);
  ASSERT_TRUE(reading);
  const auto passage_of = [&](ne::ReadClass read_class, std::string_view text, std::size_t nth = 0) {
    for (const auto& entry : read->entries) {
      if (entry.read_class == read_class && entry.text == text && nth-- == 0) return entry.number;
    }
    return std::uint16_t{0};
  };
  const std::uint16_t name = passage_of(ne::ReadClass::TextField, "Name");
  const std::uint16_t first = passage_of(ne::ReadClass::Control, "Go");
  const std::uint16_t intro = passage_of(ne::ReadClass::Prose, "Sign up");
  ASSERT_TRUE(name != 0 && first != 0 && intro != 0 && passage_of(ne::ReadClass::Control, "Go", 1) != 0);
  // The person's secret field is no passage at all.
  EXPECT_TRUE(std::ranges::none_of(read->entries, [](const ne::ReadingEntry& entry) {
    return entry.read_class == ne::ReadClass::TextField && entry.detail == ne::kPasswordFieldDetail;
  }));
  // The step on the passage, prepared on a fresh look of the page on the element the reading named.
  const auto run = [&](nomvel::page_assist::PageStep step) -> std::optional<std::uint8_t> {
    auto look = nomvel::page_assist::tab_look(server.url("/page"));
    EXPECT_TRUE(look);
    if (!look) return std::uint8_t{255};
    const auto observation =
        nomvel::page_assist::read_tab_look(*look, request(look->pending.command, ne::kPageRequestSemantic));
    EXPECT_TRUE(observation);
    if (!observation) return std::uint8_t{255};
    const auto* named = nomvel::app::page_assist::reading_node(*reading, step.target->passage);
    const auto prepared = nomvel::page_assist::prepare_tab_step(*look, *observation, "127.0.0.1", named, step);
    if (!prepared) return prepared.error();
    const auto command = nomvel::page_assist::tab_step_command(*prepared, *observation);
    if (!command) return command.error();
    return nomvel::page_assist::tab_step_outcome(*command, request(command->command, ne::kPageRequestAction));
  };
  using nomvel::page_assist::PageStepVerb;
  const auto on = [](PageStepVerb verb, std::uint16_t passage, std::optional<std::string> value = std::nullopt) {
    return nomvel::page_assist::PageStep{verb, nomvel::page_assist::PageRef{0, passage},
                                         nomvel::page_assist::PageStepDirection::None, std::move(value)};
  };
  // The steps' own input is no touch of the person's: the poll watching the tab hears none of it.
  int touched = 0;
  assist.runner->open_touch_poll(std::chrono::steady_clock::now() + std::chrono::minutes(1), [&] { ++touched; });
  // The field and the first of two equal buttons, clicked as the pointer clicks (the page counts only such clicks).
  EXPECT_EQ(run(on(PageStepVerb::Fill, name, "Ada")), std::nullopt);
  EXPECT_EQ(evaluate(*view, "document.getElementById('name').value"), "\"Ada\"");
  EXPECT_EQ(run(on(PageStepVerb::Click, first)), std::nullopt);
  EXPECT_EQ(evaluate(*view, "String(window.clicks) + String(window.others)"), "\"1undefined\"");
  EXPECT_EQ(ask("Q1:touched", nomvel::engine::kQueryTouched), "0");
  EXPECT_EQ(touched, 0);
  assist.runner->close_touch_poll();
  // Text is no control, and a number the reading gave no entry names nothing.
  EXPECT_EQ(run(on(PageStepVerb::Click, intro)), std::optional<std::uint8_t>(nomvel::page_assist::kTabStepUnsuitable));
  EXPECT_EQ(run(on(PageStepVerb::Click, 999)), std::optional<std::uint8_t>(nomvel::page_assist::kTabStepUnsuitable));
  // Once the first button is renamed, its passage names no element the page shows as read: neither it nor the other
  // button of the text it had is clicked.
  EXPECT_EQ(evaluate(*view, "document.querySelector('button').textContent='Stop',1"), "1");
  EXPECT_EQ(run(on(PageStepVerb::Click, first)), std::optional<std::uint8_t>(nomvel::page_assist::kTabStepPageChanged));
  EXPECT_EQ(evaluate(*view, "String(window.clicks) + String(window.others)"), "\"1undefined\"");
}

TEST_F(RealPageRequests, TheTouchPollHearsThePersonsKeyPress) {
  ASSERT_TRUE(open("<input id=name aria-label=Name>"));
  int touched = 0;
  assist.runner->open_touch_poll(std::chrono::steady_clock::now() + std::chrono::minutes(1), [&] { ++touched; });
  EXPECT_EQ(ask("Q1:touched", nomvel::engine::kQueryTouched), "0");
  click("#name");
  press("a", 65);
  ASSERT_TRUE(wait([&] { return touched > 0; }));
  assist.runner->close_touch_poll();
  EXPECT_FALSE(assist.runner->touch_poll_open());
}

}  // namespace page_helper_x11_test
