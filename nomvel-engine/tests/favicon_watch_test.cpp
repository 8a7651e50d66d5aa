// The favicon pixel watch against the web-view fake with the host installed on a thread of its own: which requests
// reach the page watch world, how its answer is read, and that an answer for a document the view no longer shows is
// dropped.

#include "nomvel/engine/favicon_watch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "fake_runtime.hpp"
#include "nomvel/core/site_icons.hpp"
#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/host_queue.hpp"
#include "nomvel/engine/page_watches.hpp"
#include "nomvel/engine/view_cell.hpp"
#include "nomvel/engine/view_task_wiring.hpp"
#include "nomvel/platform/webview2/fake/world.hpp"
#include "ui_thread.hpp"

namespace favicon_watch_test {

using namespace nomvel::engine;
namespace wv2 = nomvel::platform::webview2;
namespace fake = nomvel::platform::webview2::fake;
using nomvel::core::IconPixels;
using ui_thread::on_ui_thread;
using Kind = EngineEventKind;
using Json = nlohmann::json;

// The one key under which the rig files its view, registers its page watch, addresses its requests
// and stamps its event sink, so all of them mean the same view.
constexpr ViewKey kView{5, 6};
constexpr std::string_view kIcon = "https://a.test/icon.png";

// Pixels whose every byte differs from its neighbours', and their one canonical base64 text.
IconPixels sample_pixels() {
  IconPixels pixels{};
  // The factor 7 is odd, so the low byte runs through all 256 values before it repeats, and
  // neighbours differ by 7 modulo 256: 3, 10, 17 and so on, with index 36 giving 255 and index 37
  // wrapping to 6. A shifted or swapped byte therefore shows in a comparison.
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return pixels;
}
std::string sample_text() { return *nomvel::core::encode_icon_pixels_base64(sample_pixels()); }

// A protocol call's answer by value.
Json string_answer(std::string value) { return Json{{"result", {{"type", "string"}, {"value", std::move(value)}}}}; }
Json null_answer() { return Json{{"result", {{"type", "object"}, {"subtype", "null"}, {"value", nullptr}}}}; }

// One event of the sink, flattened for comparison. `pixels` stays empty unless the report's record
// carried watched pixels, which is how the tests tell a loaded icon from a failed one.
struct Heard {
  Kind kind;
  std::string source;
  std::string page;
  std::optional<IconPixels> pixels;
};

// The installed host with one view of the fake; the fake's world outlives the host's hold on its view.
struct Rig {
  // The steps build on each other: the controller supplies the web view, and the posted task hands
  // out the host pointer. The lines after the post use `host` at once, so that task must have run
  // by the time the post returns.
  Rig() {
    controller = fake_runtime::make_fake_controller(world);
    EXPECT_TRUE(controller);
    EXPECT_TRUE(install_host_cell(PreparedHostInputs{}).has_value());
    EXPECT_TRUE(post_to_engine_host(HostTaskClass::Ordinary, std::nullopt,
                                    [this](EngineHost& installed) { host = &installed; }));
    // The same cell goes into the host's view entry and into the page watch, so a document
    // committed through `cell()` is the one both of them see.
    const auto cell = new_view_cell();
    const auto web_view = *controller->get_CoreWebView2();
    host->views()[kView] = HostViewEntry{cell, controller, web_view};
    // Registered without an event target, because the favicon watch answers through the sink in
    // its request. The cosmetic pull test registers the view again with a target.
    watch_page_view(host->view_tables().page_watches, kView, cell, nullptr, web_view);
  }
  // The host is not a member and still holds the view in two tables, so both are emptied here
  // before `controller` and `world` go. A rig whose host never arrived has nothing to empty.
  ~Rig() {
    if (host == nullptr) return;
    host->views().clear();
    host->view_tables().page_watches.views.clear();
  }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  // Throws once the view's entry is gone, so a case that clears the host's views must not commit
  // afterwards.
  ViewCell& cell() { return *host->views().at(kView).cell; }
  // The view's committed document becomes `url`, taken as the view reported it (the cell's own begin refuses the
  // internal and file pages the watch must also answer).
  void commit(const std::string& url) {
    // Beginning the document and marking it committed happen under one lock, so no reader sees the
    // state in between. A refused begin leaves only this lambda, before `document` is
    // dereferenced.
    cell().locked([&](ViewCellState& state) {
      ASSERT_TRUE(begin_view_document(state, url, std::nullopt));
      state.document->phase = DocumentPhase::Committed;
    });
  }
  // The watch world is placed as it asks, and the script in it answers `answer` (an error when none) after
  // `meanwhile` happened.
  void page_answers(std::optional<Json> answer, std::function<void(Rig&)> meanwhile = {}) {
    // The handler keeps copies of the answer and the hook but a plain pointer to the rig, which is
    // one reason the rig cannot be copied.
    world.cdp().on("Runtime.callFunctionOn",
                   [this, answer, meanwhile](const fake::CdpCall& call) -> std::expected<Json, fake::CdpError> {
                     // Placing the world uses the same protocol method as the watch. Such calls
                     // get a fixed text, and neither the hook nor the scripted answer applies to
                     // them.
                     if (!is_watch(call)) return string_answer("W1");
                     // Runs while the watch's call is still unanswered, so whatever it changes has
                     // already happened when the answer is read.
                     if (meanwhile) meanwhile(*this);
                     if (!answer) return std::unexpected(fake::CdpError{-32000, "Execution context was destroyed."});
                     return *answer;
                   });
  }
  // The method alone cannot tell the watch from the world's install, so the function text is
  // compared too. A call without that member counts as an empty text and does not match.
  static bool is_watch(const fake::CdpCall& call) {
    return call.method == "Runtime.callFunctionOn" && call.params.value("functionDeclaration", "") == kFaviconWatchScript;
  }
  // Runs the task directly on the host. With `wanted` false the request's token is already
  // withdrawn before the task starts.
  void watch(std::string source, bool wanted = true) {
    auto token = std::make_shared<std::atomic<bool>>(wanted);
    watch_favicon_task(*host, FaviconWatchRequest{kView, std::move(source), token, route()});
  }
  // Anything but a view report fails the test and is not recorded, so `heard` holds view reports
  // alone.
  ViewEventSink route() {
    return make_view_event_sink(
        [this](EngineEvent event, std::optional<ViewLiveFlag>) {
          const auto* report = event.as<ViewReport>();
          ASSERT_NE(report, nullptr);
          Heard entry{event.kind(), report->text, report->address.value_or(""), std::nullopt};
          // With pixels the page address is taken from the record itself; without them it stays
          // the report's own address, or empty when the report has none.
          if (const auto* pixels = report->record.get<WatchedFaviconPixels>()) {
            entry.page = pixels->page_url;
            entry.pixels = pixels->pixels;
          }
          heard.push_back(std::move(entry));
        },
        kView, live);
  }
  // The pointers lead into the fake's call log, so take them once the loop is idle and use them
  // before further calls are made.
  std::vector<const fake::CdpCall*> evaluations() {
    std::vector<const fake::CdpCall*> out;
    for (const auto& call : world.cdp().calls()) {
      if (is_watch(call)) out.push_back(&call);
    }
    return out;
  }

  // Declared first and so destroyed last, after the rig's own controller.
  fake::FakeWorld world;
  std::shared_ptr<wv2::Controller> controller;
  EngineHost* host = nullptr;
  // Shared with each sink, and never cleared by these tests, so where nothing is heard it is not
  // because this flag went false.
  ViewLiveFlag live = std::make_shared<std::atomic<bool>>(true);
  std::vector<Heard> heard;
};

TEST(FaviconWatch, EachRequestEndsInPixelsNoIconOrSilenceAsThePageAndTheAnswerSay) {
  const std::string page = "https://a.test/page";
  const std::string longest = "https://a.test/" + std::string(2'048 - 15, 'i');
  ASSERT_EQ(longest.size(), 2'048u);
  // 4,096 is 3 times 1,365 plus 1, so one byte is left over; base64 writes it as two characters
  // and "==".
  std::string unpadded = sample_text();
  // The last character before the padding carries four bits the 4,096 bytes never use; setting the lowest keeps the
  // length and the bytes, but is not the canonical spelling.
  ASSERT_EQ(unpadded.substr(unpadded.size() - 2), "==");
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  char& last = unpadded[unpadded.size() - 3];
  ASSERT_EQ(kAlphabet.find(last) % 16, 0u);
  // Worked through: the last byte is 4,095 * 7 + 3 modulo 256, which is 252, so the text ends in
  // "/A==". "A" has index 0, and setting the lowest bit gives "B", hence "/B==". A lenient decoder
  // would read the same bytes; the watch must refuse it.
  last = kAlphabet[kAlphabet.find(last) | 1];
  struct Case {
    const char* name;
    std::string page;
    std::string source;
    std::optional<Json> answer;
    bool asked;  // the page was evaluated
    std::optional<Kind> kind;
    bool pixels;
  };
  // The sources and pages refused up front still have a valid answer waiting, so a failure with no
  // evaluation shows that the page was never asked. The exception case likewise carries a valid
  // text, and only its `exceptionDetails` makes it fail. In the UTF-8 case, C3 opens a two-byte
  // sequence that 28 cannot continue.
  const Case cases[] = {
      {"a valid answer", page, std::string(kIcon), string_answer(sample_text()), true, Kind::PageIconLoaded, true},
      {"a source of 2,048 bytes is watched", page, longest, string_answer(sample_text()), true, Kind::PageIconLoaded,
       true},
      {"a source of 2,049 bytes", page, longest + "x", string_answer(sample_text()), false, Kind::PageIconFailed,
       false},
      {"a source that is not UTF-8", page, "https://a.test/\xC3\x28.png", string_answer(sample_text()), false,
       Kind::PageIconFailed, false},
      {"an internal page", "http://nomvel-app.localhost/settings", std::string(kIcon), string_answer(sample_text()),
       false, Kind::PageIconFailed, false},
      {"an extension page", "chrome-extension://abcdefghijklmnopabcdefghijklmnop/popup.html", std::string(kIcon),
       string_answer(sample_text()), false, Kind::PageIconFailed, false},
      {"a file page", "file:///home/a/page.html", std::string(kIcon), string_answer(sample_text()), false,
       Kind::PageIconFailed, false},
      {"the script answers null (a data: or blob: icon, a tainted canvas)", page, "data:image/png;base64,AAAA",
       null_answer(), true, Kind::PageIconFailed, false},
      {"non-canonical padding bits", page, std::string(kIcon), string_answer(unpadded), true, Kind::PageIconFailed,
       false},
      {"a text one character short", page, std::string(kIcon), string_answer(sample_text().substr(1)), true,
       Kind::PageIconFailed, false},
      {"a failed evaluation", page, std::string(kIcon), std::nullopt, true, Kind::PageIconFailed, false},
      {"an exception", page, std::string(kIcon),
       Json{{"result", {{"type", "string"}, {"value", sample_text()}}}, {"exceptionDetails", {{"text", "Uncaught"}}}},
       true, Kind::PageIconFailed, false},
  };
  for (const Case& c : cases) {
    // Each case has a rig of its own, so the call log and the heard events start empty and the
    // counts below belong to this case alone.
    on_ui_thread([&c] {
      Rig rig;
      rig.commit(c.page);
      // The answer is scripted before the watch starts, and the loop then runs until idle, so the
      // checks see the finished exchange.
      rig.page_answers(c.answer);
      rig.watch(c.source);
      rig.world.run_until_idle();
      EXPECT_EQ(rig.evaluations().size(), c.asked ? 1u : 0u) << c.name;
      ASSERT_EQ(rig.heard.size(), c.kind ? 1u : 0u) << c.name;
      if (!c.kind) return;
      const Heard& heard = rig.heard.front();
      EXPECT_EQ(heard.kind, *c.kind) << c.name;
      EXPECT_EQ(heard.source, c.source) << c.name;
      EXPECT_EQ(heard.page, c.page) << c.name;
      EXPECT_EQ(heard.pixels, c.pixels ? std::optional(sample_pixels()) : std::nullopt) << c.name;
    });
  }
}

// The script runs in the page watches' world placed for the document, never the page's own, with the address as the
// call's argument value as it is: no text of the address is ever spliced into script.
TEST(FaviconWatch, TheScriptRunsInTheWatchWorldWithTheSourceAsItsArgumentValue) {
  on_ui_thread([] {
    Rig rig;
    rig.commit("https://a.test/");
    rig.page_answers(null_answer());
    // Holds a double quote, a backslash and a sequence that would close a single-quoted call, so
    // an address pasted into script text would change the script.
    const std::string source = "/icons/\"quoted\"\\back.png');document.title=('x";
    rig.watch(source);
    rig.world.run_until_idle();
    const auto calls = rig.evaluations();
    ASSERT_EQ(calls.size(), 1u);
    const Json& params = calls.front()->params;
    EXPECT_EQ(params.at("functionDeclaration"), kFaviconWatchScript);
    // The nested braces build an array of one object with the single member `value`; the equality
    // also rules out further arguments.
    EXPECT_EQ(params.at("arguments"), Json::array({{{"value", source}}}));
    EXPECT_EQ(params.at("awaitPromise"), true);
    EXPECT_EQ(params.at("returnByValue"), true);
    EXPECT_EQ(params.at("silent"), true);
    EXPECT_EQ(params.at("userGesture"), false);
    // The protocol takes either an object or an execution context as the place to run, and the
    // watch names the context.
    EXPECT_FALSE(params.contains("objectId"));
    std::optional<Json> made;
    for (const auto& call : rig.world.cdp().calls()) {
      if (call.method == "Page.createIsolatedWorld") made = call.params;
    }
    ASSERT_TRUE(made);
    EXPECT_TRUE(made->at("worldName").get<std::string>().starts_with(kPageWatchWorldPrefix));
    // The misspelt member name is the protocol's own spelling and must stay as it is.
    EXPECT_EQ(made->at("grantUniveralAccess"), false);
    // Finds the first function call that is not the watch, the world's install. Sharing its
    // context id proves that the watch ran in that world and not in the page's own.
    const auto installed = std::ranges::find_if(rig.world.cdp().calls(), [](const fake::CdpCall& call) {
      return call.method == "Runtime.callFunctionOn" && !Rig::is_watch(call);
    });
    ASSERT_NE(installed, rig.world.cdp().calls().end());
    EXPECT_EQ(params.at("executionContextId"), installed->params.at("executionContextId"));
    // The parameter builder itself refuses a source that is not UTF-8, apart from the task's check
    // above.
    EXPECT_EQ(favicon_watch_call_params(3, "https://a.test/\xC3\x28.png"), std::nullopt);
  });
}

TEST(FaviconWatch, NothingIsSaidForAWithdrawnRequestAGoneViewOrADocumentThatMovedOn) {
  // The hooks are plain function pointers, so their lambdas capture nothing. A null `during`
  // becomes an empty `std::function`, which the scripted answer skips.
  struct Case {
    const char* name;
    void (*before)(Rig&) = nullptr;  // before the task
    void (*during)(Rig&) = nullptr;  // once the page is asked, before it answers
    bool asked;
  };
  const Case cases[] = {
      {"withdrawn", [](Rig& rig) { rig.watch(std::string(kIcon), false); }, {}, false},
      {"no committed document",
       [](Rig& rig) {
         // Starts a navigation without committing it, so there is no committed document to ask
         // about.
         ASSERT_TRUE(begin_navigation_epoch(rig.cell(), "https://a.test/", std::nullopt));
         rig.watch(std::string(kIcon));
       },
       {},
       false},
      {"the view is gone",
       [](Rig& rig) {
         rig.host->views().clear();
         rig.watch(std::string(kIcon));
       },
       {},
       false},
      {"a navigation before the answer",
       [](Rig& rig) {
         rig.commit("https://a.test/");
         rig.watch(std::string(kIcon));
       },
       [](Rig& rig) { rig.commit("https://b.test/"); }, true},
      {"the same address committed again",
       [](Rig& rig) {
         // The address is the same before and after, so comparing addresses would let the old
         // answer through. Silence here requires the watch to tell one document from the next.
         rig.commit("https://a.test/");
         rig.watch(std::string(kIcon));
       },
       [](Rig& rig) { rig.commit("https://a.test/"); }, true},
      {"the view closed before the answer",
       [](Rig& rig) {
         rig.commit("https://a.test/");
         rig.watch(std::string(kIcon));
       },
       [](Rig& rig) { rig.host->views().clear(); }, true},
  };
  for (const Case& c : cases) {
    on_ui_thread([&c] {
      Rig rig;
      // The scripted answer is a valid icon in every case, so a watch that did not drop it would
      // be heard.
      rig.page_answers(string_answer(sample_text()), c.during);
      c.before(rig);
      rig.world.run_until_idle();
      EXPECT_EQ(rig.evaluations().size(), c.asked ? 1u : 0u) << c.name;
      EXPECT_TRUE(rig.heard.empty()) << c.name;
    });
  }
}

TEST(FaviconWatch, AnEvaluationThatCannotBeCalledAnswersNoIcon) {
  on_ui_thread([] {
    Rig rig;
    rig.commit("https://a.test/");
    // Armed before the watch makes its first protocol call, so no page answer needs to be
    // scripted.
    rig.world.fail_call("CallDevToolsProtocolMethod", 1, wv2::E_FAIL, fake::FailAt::call);
    rig.watch(std::string(kIcon));
    rig.world.run_until_idle();
    ASSERT_EQ(rig.heard.size(), 1u);
    EXPECT_EQ(rig.heard.front().kind, Kind::PageIconFailed);
    // The document is still the one shown, so the failure is reported with its address, unlike the
    // silent cases above.
    EXPECT_EQ(rig.heard.front().page, "https://a.test/");
  });
}

// The port's cosmetic pull reaches the page as one "Runtime.evaluate" in the view's page watch world, with the
// watch's expression and the six members, and the page's report comes back to the view as its icon candidates; an
// answer the reader refuses reports nothing.
TEST(CosmeticPull, IsOneEvaluationInThePageWatchWorldWhoseAnswerReportsTheIcons) {
  const std::string page = "https://a.test/page";
  // Carries the same address that is committed below. The exception case reuses this text, so only
  // its `exceptionDetails` separates it from the case that reports.
  const std::string report = R"({"u":")" + page + R"(","d":1,"k":"9ac1","c":[]})";
  const struct {
    const char* name;
    Json answer;
    std::size_t reports;
  } cases[] = {
      {"a report", string_answer(report), 1},
      {"an exception", Json{{"result", {{"type", "string"}, {"value", report}}}, {"exceptionDetails", Json::object()}},
       0},
      {"no string", null_answer(), 0},
  };
  for (const auto& c : cases) {
    on_ui_thread([&] {
      Rig rig;
      std::vector<EngineEventKind> reported;
      auto events = std::make_shared<ViewEventTarget>();
      events->flag = rig.live;
      events->events = [&reported](EngineEvent event, std::optional<ViewLiveFlag>) {
        reported.push_back(event.kind());
      };
      const auto web_view = *rig.controller->get_CoreWebView2();
      // Same key and cell as the rig's own registration, now with an event target, since the pull
      // reports through the view's events and not through a request's sink.
      watch_page_view(rig.host->view_tables().page_watches, kView, rig.host->views().at(kView).cell, events, web_view);
      rig.commit(page);
      rig.world.cdp().on("Runtime.callFunctionOn", [](const fake::CdpCall&) -> std::expected<Json, fake::CdpError> {
        return string_answer("W1");  // the world's install
      });
      rig.world.cdp().on("Runtime.evaluate",
                         [&](const fake::CdpCall&) -> std::expected<Json, fake::CdpError> { return c.answer; });
      cosmetic_pull_request_task(rig.host->view_tables().page_watches, kView,
                                 std::make_shared<std::atomic<bool>>(true));
      rig.world.run_until_idle();
      std::vector<Json> evaluations;
      for (const auto& call : rig.world.cdp().calls()) {
        if (call.method == "Runtime.evaluate") evaluations.push_back(call.params);
        // No favicon link watch may have been sent, so any candidates counted below come from the
        // pull's answer.
        EXPECT_NE(call.params.value("functionDeclaration", ""), favicon_link_watch_declaration()) << c.name;
      }
      ASSERT_EQ(evaluations.size(), 1u) << c.name;
      Json expected{{"expression", cosmetic_pull_expression("")},
                    {"awaitPromise", true},
                    {"returnByValue", true},
                    {"silent", true},
                    {"includeCommandLineAPI", false},
                    {"userGesture", false}};
      // Checked first because indexing a missing member of a mutable JSON object would insert a
      // null, and reading that as a number throws.
      ASSERT_TRUE(evaluations[0].contains("contextId")) << c.name;
      EXPECT_GT(evaluations[0]["contextId"].get<std::int64_t>(), 0) << c.name;
      // The context id is the fake's choice, so it is checked apart and removed. The comparison of
      // the rest is then exact and fails on an extra member as well as a missing one.
      evaluations[0].erase("contextId");
      EXPECT_EQ(evaluations[0], expected) << c.name;
      EXPECT_EQ(std::ranges::count(reported, Kind::FaviconCandidates), c.reports) << c.name;
    });
  }
}

TEST(CdpStringResult, OnlyAStringResultWithinTheBoundIsAText) {
  // The JSON around the value takes 39 characters, so keeping 40 free leaves the whole answer one
  // unit under the bound.
  const std::string at_bound(kMaxCdpStringAnswerUnits - 40, 'x');
  const std::string wrapped = R"({"result":{"type":"string","value":")" + at_bound + R"("}})";
  ASSERT_LE(wrapped.size(), kMaxCdpStringAnswerUnits);
  // More bytes than the bound but fewer UTF-16 units: the bound is on units.
  std::string accents;
  // Each step adds one character of two bytes and one UTF-16 unit: 280,000 bytes in all, but only
  // 140,000 units.
  for (int i = 0; i < 140'000; ++i) accents += "\xC3\xA9";
  const std::string accented = R"({"result":{"type":"string","value":")" + accents + R"("}})";
  ASSERT_GT(accented.size(), kMaxCdpStringAnswerUnits);
  struct Case {
    const char* name;
    wv2::Hr result;
    std::string answer;
    std::optional<std::string> expected;
  };
  // The bound covers the whole answer: a value of exactly that many units is refused because the
  // JSON around it adds 39 more. An empty string is still a text, distinct from no result, and
  // malformed JSON gives no result instead of throwing.
  const Case cases[] = {
      {"a string", wv2::S_OK, R"({"result":{"type":"string","value":"abc"}})", "abc"},
      {"an empty string", wv2::S_OK, R"({"result":{"type":"string","value":""}})", ""},
      {"at the bound", wv2::S_OK, wrapped, at_bound},
      {"two bytes a unit", wv2::S_OK, accented, accents},
      {"one unit over", wv2::S_OK,
       R"({"result":{"type":"string","value":")" + std::string(kMaxCdpStringAnswerUnits, 'x') + R"("}})", std::nullopt},
      {"a failed call", wv2::E_FAIL, R"({"result":{"type":"string","value":"abc"}})", std::nullopt},
      {"null", wv2::S_OK, R"({"result":{"type":"object","subtype":"null","value":null}})", std::nullopt},
      {"a number", wv2::S_OK, R"({"result":{"type":"number","value":3}})", std::nullopt},
      {"a string type without a string value", wv2::S_OK, R"({"result":{"type":"string","value":3}})", std::nullopt},
      {"an exception", wv2::S_OK, R"({"result":{"type":"string","value":"a"},"exceptionDetails":{}})", std::nullopt},
      {"a result that is no object", wv2::S_OK, R"({"result":"abc"})", std::nullopt},
      {"an array", wv2::S_OK, R"([{"result":{"type":"string","value":"abc"}}])", std::nullopt},
      {"malformed", wv2::S_OK, R"({"result":)", std::nullopt},
  };
  // The reader works on the result code and the text alone, so these cases need no rig and no
  // thread.
  for (const Case& c : cases) EXPECT_EQ(read_cdp_string_result(c.result, c.answer), c.expected) << c.name;
}

}  // namespace favicon_watch_test
