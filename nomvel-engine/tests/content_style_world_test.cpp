/*
 * Checks how a content-style script text is split into a function and its JSON arguments, how the
 * browser's reply is read back, and how both come together when scripts run in an isolated world
 * of the page. The text functions are tested with tables of cases; the world is tested through a
 * rig that owns a fake browser, answers its protocol calls and collects each result. A rig must
 * navigate and mark the document committed before a script can run. Tests queue scripts, pump the
 * fake until it is idle, and then compare the collected answers with the protocol calls it
 * recorded.
 */
#include "nomvel/engine/content_style_world.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/engine/content_styles.hpp"
#include "nomvel/engine/element_picker.hpp"
#include "nomvel/engine/view_cell.hpp"
#include "nomvel/platform/webview2/fake/world.hpp"

namespace content_style_world_test {

using namespace nomvel::engine;
namespace wv2 = nomvel::platform::webview2;
namespace fake = nomvel::platform::webview2::fake;
using Json = nlohmann::json;

TEST(ContentStyleCalls, OnlyTheLayersOwnCallTextsAreTakenApartIntoAFunctionAndItsArgumentArray) {
  const std::string pull = pull_generic_call(R"(["t","u","f"])");
  const std::string apply = apply_generic_call(R"(["t","u","f",1,[".a"]])");
  const std::string sheets = apply_sheets_call(false, R"(["t"])");
  const std::string reused = apply_sheets_call(true, R"(["t"])");
  struct Case {
    std::string script;
    bool taken;
    std::string arguments;
  };
  // The head constants already include the call's opening parenthesis, so a head plus "[1]" lacks
  // only the closing one and is refused. Text after a complete call is refused as well, and the
  // inspect call is taken with an empty argument text because it passes nothing.
  const std::vector<Case> cases{
      {std::string(kInspectStylesCall), true, ""},
      {pull, true, R"(["t","u","f"])"},
      {apply, true, R"(["t","u","f",1,[".a"]])"},
      {sheets, true, R"(["t"])"},
      {reused, true, R"(["t"])"},
      {"alert(1)", false, ""},
      {std::string(kInspectStylesCall) + ";alert(1)", false, ""},
      {std::string(kPullGenericHead) + "alert(1))", false, ""},  // no argument array
      {std::string(kPullGenericHead) + "[1]", false, ""},         // not closed
  };
  for (const auto& c : cases) {
    const auto parts = split_style_call(c.script);
    ASSERT_EQ(parts.has_value(), c.taken) << c.script;
    if (!parts) continue;
    EXPECT_EQ(parts->arguments_json, c.arguments) << c.script;
    // The call is the function applied to the array, exactly as the layer wrote it.
    const std::string again = "(" + std::string(parts->function) + ")(" + std::string(parts->arguments_json) + ")";
    // Rebuilding the text proves that the split loses nothing. With no arguments the same formula
    // yields "(function)()", so the inspect call needs no special case.
    EXPECT_EQ(again, c.script);
  }
}

// The element picker's calls run in the helper's world too: its start hands the session text alone to the start,
// the others are the function applied to their array; a start whose session is not 16 lower-case hexadecimal
// digits in quotes is refused.
TEST(ContentStyleCalls, ThePickersCallsAreTakenApartAndAStartNamesOnlyItsSession) {
  struct Case {
    std::string script;
    bool taken;
    std::string arguments;
  };
  // The session number is written as 16 padded hexadecimal digits: 42 is 0x2a and becomes
  // "000000000000002a". The refused starts differ from that form by one upper-case digit, by
  // missing padding, by trailing script, or by having no quoted text at all.
  const std::vector<Case> cases{
      {picker_start_script(42), true, R"("000000000000002a")"},
      {picker_read_script("t", "u", 1), true, R"(["t","u","0000000000000001"])"},
      {picker_preview_script("t", "u", 1, true), true, R"(["t","u","0000000000000001"])"},
      {picker_preview_script("t", "u", 1, false), true, R"(["t","u","0000000000000001"])"},
      {picker_stop_script("t", "u", 1), true, R"(["t","u","0000000000000001"])"},
      {picker_end_script("t", "u"), true, R"(["t","u"])"},
      {std::string(kPickerStartHead) + R"("000000000000002A"))", false, ""},
      {std::string(kPickerStartHead) + R"("2a"))", false, ""},
      {std::string(kPickerStartHead) + R"("000000000000002a");alert(1))", false, ""},
      {std::string(kPickerStartHead) + "alert(1))", false, ""},
  };
  for (const auto& c : cases) {
    const auto parts = split_style_call(c.script);
    ASSERT_EQ(parts.has_value(), c.taken) << c.script;
    if (!parts) continue;
    EXPECT_EQ(parts->arguments_json, c.arguments) << c.script;
    const Json params = Json::parse(style_call_params(7, *parts));
    // The whole argument text becomes the value of one argument. An array therefore arrives as a
    // single array parameter, and the start call's session as a plain string.
    EXPECT_EQ(params["arguments"][0]["value"], Json::parse(c.arguments)) << c.script;
  }
  EXPECT_NE(split_style_call(picker_start_script(1))->function.find("beginEncoded(s)"), std::string_view::npos);
}

TEST(ContentStyleCalls, AnAnswerIsTheJsonOfItsValueAndAnExceptionOrNoValueIsNull) {
  struct Case {
    bool succeeded;
    std::string answer;
    std::optional<std::string> read;
  };
  // A string value keeps its quotes and escapes, so a page that returns JSON text yields a JSON
  // string that has to be parsed a second time. No value at all means the reply itself was
  // unusable, which differs from the text "null". The last case holds as many characters as the
  // limit, and its quotes take it over.
  const std::vector<Case> cases{
      {true, R"({"result":{"type":"boolean","value":true}})", "true"},
      {true, R"({"result":{"type":"string","value":"{\"a\":1}"}})", R"("{\"a\":1}")"},
      {true, R"({"result":{"type":"object","subtype":"null","value":null}})", "null"},
      {true, R"({"result":{"type":"undefined"}})", "null"},
      {true, R"({"result":{"type":"object"},"exceptionDetails":{"text":"x"}})", "null"},
      {false, R"({"result":{"type":"boolean","value":true}})", std::nullopt},
      {true, "[]", std::nullopt},
      {true, R"({"other":1})", std::nullopt},
      {true, R"({"result":{"type":"string","value":")" + std::string(kContentStyleAnswerLimit, 'a') + "\"}}",
       std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_style_call_answer(c.succeeded, c.answer), c.read) << c.answer.substr(0, 80);
}

// A content view on the fake browser at a committed page; the helper's install answers `install_answer`, and each
// helper call answers the call's first argument back as a text.
struct Rig {
  fake::FakeWorld world;
  std::shared_ptr<wv2::Environment> environment;
  std::shared_ptr<wv2::Controller> controller;
  std::shared_ptr<wv2::WebView> web_view;
  SharedViewCell cell = new_view_cell();
  std::shared_ptr<ContentStyleWorld> styles;
  std::string install_answer = "I1";
  // Only helper calls fail while this is set; the handler answers an install before it looks at
  // the flag, so a world can still be set up.
  bool refuse_calls = false;
  std::vector<std::optional<std::string>> answers;

  Rig() {
    world.web().add(fake::Route::page("https://a.test/", "<title>A</title>a"));
    world.web().add(fake::Route::page("https://b.test/", "<title>B</title>b"));
    EXPECT_EQ(world.CreateCoreWebView2EnvironmentWithOptions(
                  {}, "/profiles/default", {}, [&](wv2::Hr, std::shared_ptr<wv2::Environment> e) { environment = e; }),
              wv2::S_OK);
    // Creation completes through a callback, so the fake must be pumped before the environment is
    // used on the next line. The controller below follows the same pattern.
    world.run_until_idle();
    EXPECT_EQ(environment->CreateCoreWebView2Controller(
                  nomvel::platform::win32::HWND{7},
                  [&](wv2::Hr, std::shared_ptr<wv2::Controller> c) { controller = std::move(c); }),
              wv2::S_OK);
    world.run_until_idle();
    web_view = *controller->get_CoreWebView2();
    navigate("https://a.test/");
    styles = make_content_style_world(web_view, cell);
    world.cdp().on("Runtime.callFunctionOn", [this](const fake::CdpCall& call) -> std::expected<Json, fake::CdpError> {
      const std::string declaration = call.params.value("functionDeclaration", "");
      // Installs are told apart from helper calls by this prefix alone, and helper_calls() relies
      // on the same test. If the install function's opening text changes, both places have to
      // follow.
      if (declaration.starts_with("function(){")) return Json{{"result", {{"type", "string"}, {"value", install_answer}}}};
      if (refuse_calls) return std::unexpected(fake::CdpError{-32000, "Cannot find context with specified id"});
      const Json& arguments = call.params["arguments"];
      if (arguments.empty()) return Json{{"result", {{"type", "object"}, {"subtype", "null"}, {"value", nullptr}}}};
      // The answer is the first element of the single array argument, so a pull with ["t","u","f"]
      // answers "t". That lets a test see that its text arrived unchanged.
      return Json{{"result", {{"type", "string"}, {"value", arguments[0]["value"][0]}}}};
    });
  }
  ~Rig() {
    // The callbacks hold a pointer to this rig, so the view is closed and the queue drained while
    // the members still exist.
    controller->Close();
    world.run_until_idle();
  }
  void navigate(const char* url) {
    // The epoch comes first because it gives the cell the document whose phase is set to Committed
    // below. Navigating the web view alone would leave the cell on the previous document.
    ASSERT_TRUE(begin_navigation_epoch(*cell, url, std::nullopt).has_value());
    EXPECT_EQ(web_view->Navigate(url), wv2::S_OK);
    world.run_until_idle();
    cell->locked([](ViewCellState& state) { state.document->phase = DocumentPhase::Committed; });
  }
  wv2::Hr run(std::string script) {
    // The returned code says whether the script was taken; the callback brings the outcome later.
    // A script refused at once adds no entry to answers, which the counts in the tests depend on.
    return styles->run(std::move(script), [this](wv2::Hr hr, std::string json) {
      answers.push_back(hr.succeeded() ? std::optional(std::move(json)) : std::nullopt);
    });
  }
  std::size_t count(std::string_view method) {
    std::size_t n = 0;
    for (const auto& call : world.cdp().calls()) n += call.method == method ? 1 : 0;
    return n;
  }
  // The helper calls made, without the installs.
  std::vector<Json> helper_calls() {
    std::vector<Json> out;
    for (const auto& call : world.cdp().calls()) {
      if (call.method == "Runtime.callFunctionOn" &&
          !call.params.value("functionDeclaration", "").starts_with("function(){")) {
        out.push_back(call.params);
      }
    }
    return out;
  }
};

TEST(ContentStyleWorld, ADocumentsCallsShareOneIsolatedWorldAndReachItsHelperAsArgumentValues) {
  Rig rig;
  // The quote and the closing tag would break a script assembled by plain concatenation. They must
  // come back unchanged because the text travels as a JSON value.
  const std::string text = R"(tok"en</script>)";
  const std::string pull = pull_generic_call(Json::array({text, "https://a.test/", "f"}).dump());
  ASSERT_EQ(rig.run(std::string(kInspectStylesCall)), wv2::S_OK);
  // Both scripts are queued before the fake is pumped, so the second one has to join the world
  // being created for the first instead of asking for another.
  ASSERT_EQ(rig.run(pull), wv2::S_OK);
  rig.world.run_until_idle();
  EXPECT_EQ(rig.answers, (std::vector<std::optional<std::string>>{"null", Json(text).dump()}));
  EXPECT_EQ(rig.count("Page.createIsolatedWorld"), 1u);
  const auto calls = rig.helper_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1]["functionDeclaration"], std::string(split_style_call(pull)->function));
  EXPECT_EQ(calls[1]["arguments"][0]["value"], Json::array({text, "https://a.test/", "f"}));
  EXPECT_EQ(calls[1]["executionContextId"], calls[0]["executionContextId"]);
  for (const auto& call : rig.world.cdp().calls()) {
    if (call.method == "Page.createIsolatedWorld") {
      // The parameter name is spelled this way in the DevTools protocol itself, so correcting it
      // here would look up a different key.
      EXPECT_EQ(call.params["grantUniveralAccess"], false);
      EXPECT_TRUE(call.params.value("worldName", "").starts_with(kContentStyleWorldPrefix));
    }
  }

  // The next document gets a world of its own.
  rig.navigate("https://b.test/");
  ASSERT_EQ(rig.run(std::string(kInspectStylesCall)), wv2::S_OK);
  rig.world.run_until_idle();
  EXPECT_EQ(rig.count("Page.createIsolatedWorld"), 2u);
  EXPECT_EQ(rig.answers.size(), 3u);
}

TEST(ContentStyleWorld, ACallWithoutAHelperFailsAndAWorldTheBrowserLostIsPlacedAgain) {
  {
    Rig rig;
    EXPECT_EQ(rig.run("alert(1)"), wv2::E_INVALIDARG);
    rig.install_answer = "F1";  // the page held the name already
    ASSERT_EQ(rig.run(std::string(kInspectStylesCall)), wv2::S_OK);
    rig.world.run_until_idle();
    // Two scripts were run but only one answer is expected: the invalid text was refused by its
    // return code, while the second was accepted and failed when the helper could not be
    // installed.
    EXPECT_EQ(rig.answers, (std::vector<std::optional<std::string>>{std::nullopt}));
    EXPECT_TRUE(rig.helper_calls().empty());
  }
  {
    Rig rig;
    rig.refuse_calls = true;
    ASSERT_EQ(rig.run(std::string(kInspectStylesCall)), wv2::S_OK);
    rig.world.run_until_idle();
    rig.refuse_calls = false;
    ASSERT_EQ(rig.run(std::string(kInspectStylesCall)), wv2::S_OK);
    rig.world.run_until_idle();
    EXPECT_EQ(rig.answers, (std::vector<std::optional<std::string>>{std::nullopt, "null"}));
    // The first script fails and is not repeated, but its failure discards the world. The second
    // script therefore creates a new one and succeeds.
    EXPECT_EQ(rig.count("Page.createIsolatedWorld"), 2u);
  }
  {
    // Calls wait for the world within their bound; a document not committed has no helper to ask.
    Rig rig;
    // The fake is not pumped inside the loop, so every script stays queued and the bound is
    // reached exactly. The next one is refused at once and does not disturb those already waiting.
    for (std::size_t i = 0; i < kContentStyleQueuedCalls; ++i) {
      EXPECT_EQ(rig.run(std::string(kInspectStylesCall)), wv2::S_OK);
    }
    EXPECT_EQ(rig.run(std::string(kInspectStylesCall)), wv2::E_FAIL);
    rig.world.run_until_idle();
    EXPECT_EQ(rig.answers.size(), kContentStyleQueuedCalls);
    // This begins a document without committing it, which navigate() would do. The existing world
    // belongs to the previous document and must not serve this one.
    ASSERT_TRUE(begin_navigation_epoch(*rig.cell, "https://b.test/", std::nullopt).has_value());
    EXPECT_EQ(rig.run(std::string(kInspectStylesCall)), wv2::E_FAIL);
  }
}

}  // namespace content_style_world_test
