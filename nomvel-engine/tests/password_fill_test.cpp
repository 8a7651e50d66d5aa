#include "nomvel/engine/password_fill.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/native_timer.hpp"
#include "nomvel/engine/password_capture_poll.hpp"
#include "nomvel/engine/view_reports.hpp"
#include "nomvel/platform/webview2/fake/world.hpp"
#include "nomvel/core/certificates.hpp"
#include "nomvel/engine/stage.hpp"
#include "nomvel/engine/view_cell.hpp"
#include "nomvel/platform/freed_secret_spy.hpp"
#include "stage_rig.hpp"


namespace password_fill_test {

using namespace std::chrono_literals;
using namespace nomvel::engine;
namespace wv2 = nomvel::platform::webview2;
namespace fake = nomvel::platform::webview2::fake;
using Json = nlohmann::json;

constexpr ViewKey kView{3, 4};
constexpr std::string_view kOrigin = "https://login.test";

// A content view on the fake browser at a sign-in page, the thread's timers on the same manual loop, and a host
// whose view table holds the view.
class PasswordFill : public fake::FakeWorldTest {
 protected:
  void SetUp() override {
    world.web().add(fake::Route::page("https://login.test/signin", "<form></form>"));
    ASSERT_EQ(world.CreateCoreWebView2EnvironmentWithOptions(
                  {}, "/profiles/default", {}, [&](wv2::Hr, std::shared_ptr<wv2::Environment> e) { environment = e; }),
              wv2::S_OK);
    world.run_until_idle();
    ASSERT_EQ(environment->CreateCoreWebView2Controller(
                  nomvel::platform::win32::HWND{7},
                  [&](wv2::Hr, std::shared_ptr<wv2::Controller> c) { controller = std::move(c); }),
              wv2::S_OK);
    world.run_until_idle();
    web_view = *controller->get_CoreWebView2();
    ASSERT_EQ(web_view->Navigate("https://login.test/signin"), wv2::S_OK);
    world.run_until_idle();
    cell = new_view_cell();
    ASSERT_TRUE(begin_navigation_epoch(*cell, "https://login.test/signin", std::nullopt).has_value());
    cell->locked([](ViewCellState& state) { state.document->phase = DocumentPhase::Committed; });
    host.views()[kView] = HostViewEntry{cell, controller, web_view};
    // The view shown on its stage.
    placed = ui.place(kView);
    ASSERT_TRUE(present_view_on_stage(ui.stage, kView));
    ASSERT_TRUE(apply_window_content_layout(ui.stage, WindowContentLayout{stage_rig::leaf(kView), StageFrame{0, 0, 800, 600}}));
    lay_out_stage(ui.stage);
    ASSERT_TRUE(is_view_shown_on_stage(ui.stage, kView));
    answer_evaluate_with(Json{{"result", {{"type", "string"}, {"value", "filled"}}}});
  }
  void TearDown() override {
    while (take_pending_password_fill(kView)) {
    }
    fake::FakeWorldTest::TearDown();
  }

  void script(std::string method, Json answer) {
    world.cdp().on(std::move(method), [answer = std::move(answer)](const fake::CdpCall&) { return answer; });
  }
  void answer_evaluate_with(Json answer) { script("Runtime.evaluate", std::move(answer)); }
  PasswordCredential credential(std::string user = "ada", std::string password = "s3cret\"pw") {
    return PasswordCredential{std::string(kOrigin), nomvel::vault::SecretText(std::move(user)),
                              nomvel::vault::SecretText(std::move(password))};
  }
  PasswordFillReply reply() {
    return PasswordFillReply{[this](std::uint8_t outcome) { outcomes.push_back(outcome); },
                             [this] { return reply_wanted; }};
  }
  PasswordFillReadiness readiness() {
    PasswordFillReadiness r;
    r.event_target = event_target;
    r.cell = cell;
    r.epoch = *view_liveness_epoch(*cell);
    r.committed_epoch = committed_document_state(*cell).epoch;
    r.site_record = site_record;
    r.notice = notice;
    r.site_list = site_list;
    r.stages = {ui.stage};
    return r;
  }
  PendingPasswordFill pending(ViewKey view = kView) {
    return PendingPasswordFill{token,     {1, 2},    view, web_view, std::string(kOrigin), requester,
                               world.clock().now() + kPendingPasswordFillLifetime, readiness()};
  }
  PasswordFillRequest request() { return PasswordFillRequest{token, {1, 2}, requester}; }
  std::vector<std::string> methods() {
    std::vector<std::string> names;
    for (const auto& call : world.cdp().calls()) names.push_back(call.method);
    return names;
  }
  const fake::CdpCall* call_of(std::string_view method) {
    for (const auto& call : world.cdp().calls())
      if (call.method == method) return &call;
    return nullptr;
  }
  void fill() {
    ASSERT_TRUE(insert_pending_password_fill(pending()));
    fill_password_in_view(host, request(), kView, credential(), reply(), world.clock().now());
    world.run_until_idle();
  }

  // The stage's window system on the fake browser's loop; the thread's timers are bound to it.
  stage_rig::StageThread ui{world.loop()};
  stage_rig::StageThread::PlacedView placed;
  SharedViewCell cell;
  std::shared_ptr<std::atomic<bool>> event_target = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<std::atomic<bool>> notice = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<CommittedSiteRecord> site_record = std::make_shared<CommittedSiteRecord>();
  std::shared_ptr<nomvel::core::CertificateExceptionList> site_list =
      std::make_shared<nomvel::core::CertificateExceptionList>();
  std::shared_ptr<wv2::Environment> environment;
  std::shared_ptr<wv2::Controller> controller;
  std::shared_ptr<wv2::WebView> web_view;
  EngineHost host{PreparedHostInputs{}};
  std::string token = new_password_fill_token();
  std::shared_ptr<PasswordFillRequester> requester =
      std::make_shared<PasswordFillRequester>(PasswordFillRequester{[] { return true; }});
  bool reply_wanted = true;
  std::vector<std::uint8_t> outcomes;
};

TEST_F(PasswordFill, TheExchangeCreatesANamedWorldAndEvaluatesTheFunctionWithExactParameters) {
  fill();
  ASSERT_EQ(outcomes, std::vector<std::uint8_t>{kFillFilled});
  EXPECT_EQ(methods(), (std::vector<std::string>{"Page.getFrameTree", "Page.createIsolatedWorld", "Runtime.evaluate"}));
  EXPECT_EQ(call_of("Page.getFrameTree")->params_json, "{}");

  const auto* world_call = call_of("Page.createIsolatedWorld");
  const std::string name = world_call->params.at("worldName");
  ASSERT_EQ(name.size(), kPasswordFillWorldPrefix.size() + 52);
  EXPECT_TRUE(name.starts_with(kPasswordFillWorldPrefix));
  EXPECT_EQ(name.find_first_not_of("0123456789ABCDEFGHJKMNPQRSTVWXYZ", kPasswordFillWorldPrefix.size()),
            std::string::npos);
  EXPECT_EQ(world_call->params.at("grantUniveralAccess"), false);
  EXPECT_TRUE(world_call->params.at("frameId").get<std::string>().starts_with("frame-")) << "the main frame's id";
  EXPECT_EQ(world_call->params.size(), 3u);

  const auto* evaluate = call_of("Runtime.evaluate");
  const std::string expected_expression = "(" + std::string(password_fill_function()) +
                                          ")(\"https://login.test\",\"ada\",\"s3cret\\\"pw\")";
  const std::string context = std::to_string(evaluate->params.at("contextId").get<std::int64_t>());
  EXPECT_EQ(evaluate->params_json, "{\"expression\":" + Json(expected_expression).dump() + ",\"contextId\":" + context +
                                       ",\"returnByValue\":true,\"userGesture\":false}");
  EXPECT_GE(evaluate->params.at("contextId").get<std::int64_t>(), 1);
  EXPECT_EQ(pending_password_fill_count(), 0u);
}

TEST_F(PasswordFill, EachScriptAnswerHasItsOutcome) {
  struct Case {
    Json answer;
    std::uint8_t outcome;
  };
  const Case cases[] = {
      {Json{{"result", {{"type", "string"}, {"value", "filled"}}}}, kFillFilled},
      {Json{{"result", {{"type", "string"}, {"value", "no_field"}}}}, kFillNoField},
      {Json{{"result", {{"type", "string"}, {"value", "stale_page"}}}}, kFillStale},
      {Json{{"result", {{"type", "string"}, {"value", "FILLED"}}}}, kFillFailed},
      {Json{{"result", {{"type", "number"}, {"value", 5}}}}, kFillFailed},
      {Json{{"result", {{"type", "string"}, {"value", "filled"}}}, {"exceptionDetails", Json::object()}}, kFillFailed},
      {Json{{"result", {{"type", "string"}, {"value", std::string(kPasswordFillAnswerLimit, 'x')}}}}, kFillFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.dump().substr(0, 80));
    outcomes.clear();
    answer_evaluate_with(c.answer);
    fill();
    EXPECT_EQ(outcomes, std::vector<std::uint8_t>{c.outcome});
  }
}

TEST_F(PasswordFill, ProtocolAnswersThatCannotBeUsedFinishWithTheirCodes) {
  struct Case {
    const char* name;
    const char* method;
    Json answer;
    std::uint8_t outcome;
    std::size_t calls;
  };
  const Case cases[] = {
      {"frame tree without id", "Page.getFrameTree", Json{{"frameTree", {{"frame", {{"url", "https://login.test/"}}}}}},
       kFillFailed, 1},
      {"frame id too long", "Page.getFrameTree",
       Json{{"frameTree", {{"frame", {{"id", std::string(257, 'f')}, {"url", "https://login.test/"}}}}}}, kFillFailed, 1},
      {"frame on another origin", "Page.getFrameTree",
       Json{{"frameTree", {{"frame", {{"id", "f"}, {"url", "https://login.test:8443/"}}}}}}, kFillStale, 1},
      {"frame over plain HTTP", "Page.getFrameTree",
       Json{{"frameTree", {{"frame", {{"id", "f"}, {"url", "http://login.test/"}}}}}}, kFillFailed, 1},
      {"frame id of 256 bytes", "Page.getFrameTree",
       Json{{"frameTree", {{"frame", {{"id", std::string(256, 'f')}, {"url", "https://login.test/"}}}}}}, kFillFilled,
       3},
      {"context id 0", "Page.createIsolatedWorld", Json{{"executionContextId", 0}}, kFillNoScriptWorld, 2},
      {"context id -4", "Page.createIsolatedWorld", Json{{"executionContextId", -4}}, kFillNoScriptWorld, 2},
      {"context id beyond 64 bits", "Page.createIsolatedWorld", Json::parse(R"({"executionContextId":18446744073709551616})"),
       kFillNoScriptWorld, 2},
      {"context id 1.5", "Page.createIsolatedWorld", Json{{"executionContextId", 1.5}}, kFillNoScriptWorld, 2},
      {"context id as text", "Page.createIsolatedWorld", Json{{"executionContextId", "4"}}, kFillNoScriptWorld, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script("Page.getFrameTree", Json{{"frameTree", {{"frame", {{"id", "f"}, {"url", "https://login.test/signin"}}}}}});
    script("Page.createIsolatedWorld", Json{{"executionContextId", 3}});
    outcomes.clear();
    const std::size_t before = world.cdp().calls().size();
    script(c.method, c.answer);
    fill();
    EXPECT_EQ(outcomes, std::vector<std::uint8_t>{c.outcome});
    EXPECT_EQ(world.cdp().calls().size() - before, c.calls);
  }
}

TEST_F(PasswordFill, AnAnswerOverTheBoundFinishesFailed) {
  // 65,537 characters of well-formed JSON.
  Json answer{{"result", {{"type", "string"}, {"value", "filled"}}}, {"pad", ""}};
  answer["pad"] = std::string(kPasswordFillAnswerLimit + 1 - answer.dump().size(), 'p');
  ASSERT_EQ(answer.dump().size(), kPasswordFillAnswerLimit + 1);
  answer_evaluate_with(answer);
  fill();
  EXPECT_EQ(outcomes, std::vector<std::uint8_t>{kFillFailed});

  outcomes.clear();
  answer["pad"] = std::string(answer["pad"].get<std::string>().size() - 1, 'p');
  answer_evaluate_with(answer);
  fill();
  EXPECT_EQ(outcomes, std::vector<std::uint8_t>{kFillFilled}) << "65,536 characters are still read";
}

// At every step: an answer over the bound is no answer, and a fill no longer wanted finishes stale with no further
// call.
TEST_F(PasswordFill, EachStepTreatsAnOverlongAnswerAsNoneAndStopsAFillNoLongerWanted) {
  struct Step {
    const char* method;
    Json answer;
    std::uint8_t unanswered;
    std::size_t calls;
  };
  const Step steps[] = {
      {"Page.getFrameTree", Json{{"frameTree", {{"frame", {{"id", "f"}, {"url", "https://login.test/signin"}}}}}},
       kFillFailed, 1},
      {"Page.createIsolatedWorld", Json{{"executionContextId", 3}}, kFillNoScriptWorld, 2},
      {"Runtime.evaluate", Json{{"result", {{"type", "string"}, {"value", "filled"}}}}, kFillFailed, 3},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.method);
    for (const Step& other : steps) script(other.method, other.answer);
    // 65,537 bytes of well-formed JSON.
    Json padded = step.answer;
    padded["pad"] = "";
    padded["pad"] = std::string(kPasswordFillAnswerLimit + 1 - padded.dump().size(), 'p');
    ASSERT_EQ(padded.dump().size(), kPasswordFillAnswerLimit + 1);
    script(step.method, padded);
    outcomes.clear();
    std::size_t before = world.cdp().calls().size();
    fill();
    EXPECT_EQ(outcomes, std::vector<std::uint8_t>{step.unanswered});
    EXPECT_EQ(world.cdp().calls().size() - before, step.calls);

    // Not wanted any more when this step's answer arrives.
    world.cdp().on(step.method, [this, answer = step.answer](const fake::CdpCall&) -> std::expected<Json, fake::CdpError> {
      reply_wanted = false;
      return answer;
    });
    outcomes.clear();
    before = world.cdp().calls().size();
    fill();
    reply_wanted = true;
    EXPECT_EQ(outcomes, std::vector<std::uint8_t>{kFillStale});
    EXPECT_EQ(world.cdp().calls().size() - before, step.calls) << "no call after the step";
  }
}

TEST_F(PasswordFill, AFillThatDoesNotMatchItsPendingFillAnswersStaleWithoutTouchingThePage) {
  struct Case {
    const char* name;
    void (*change)(PendingPasswordFill&, PasswordFillRequest&, PasswordCredential&) = nullptr;
  };
  const Case cases[] = {
      {"origin one character off",
       [](PendingPasswordFill&, PasswordFillRequest&, PasswordCredential& c) { c.origin = "https://login.tesT"; }},
      {"another token", [](PendingPasswordFill&, PasswordFillRequest& r, PasswordCredential&) { r.token[0] ^= 1; }},
      {"another request", [](PendingPasswordFill&, PasswordFillRequest& r, PasswordCredential&) { r.request_id[1] = 9; }},
      {"another requester",
       [](PendingPasswordFill&, PasswordFillRequest& r, PasswordCredential&) {
         r.requester = std::make_shared<PasswordFillRequester>(PasswordFillRequester{[] { return true; }});
       }},
      {"requester no longer wants it",
       [](PendingPasswordFill& p, PasswordFillRequest& r, PasswordCredential&) {
         auto gone = std::make_shared<PasswordFillRequester>(PasswordFillRequester{[] { return false; }});
         p.requester = gone;
         r.requester = gone;
       }},
      {"31 s after preparation",
       [](PendingPasswordFill& p, PasswordFillRequest&, PasswordCredential&) { p.deadline -= 31s; }},
      {"another web view", [](PendingPasswordFill& p, PasswordFillRequest&, PasswordCredential&) { p.web_view.reset(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    outcomes.clear();
    auto fill_entry = pending();
    auto req = request();
    auto cred = credential();
    c.change(fill_entry, req, cred);
    ASSERT_TRUE(insert_pending_password_fill(std::move(fill_entry)));
    const std::size_t before = world.cdp().calls().size();
    fill_password_in_view(host, req, kView, std::move(cred), reply(), world.clock().now());
    EXPECT_EQ(outcomes, std::vector<std::uint8_t>{kFillStale}) << "answered at once";
    EXPECT_EQ(pending_password_fill_count(), 0u) << "the pending fill is taken either way";
    world.run_until_idle();
    EXPECT_EQ(world.cdp().calls().size(), before) << "no protocol call";
  }
  // No pending fill at all.
  outcomes.clear();
  fill_password_in_view(host, request(), kView, credential(), reply(), world.clock().now());
  EXPECT_EQ(outcomes, std::vector<std::uint8_t>{kFillStale});
}

TEST_F(PasswordFill, ANinthPendingFillIsRefusedAndAViewsNewFillReplacesItsOld) {
  for (std::uint64_t i = 0; i < kPendingPasswordFillLimit; ++i)
    ASSERT_TRUE(insert_pending_password_fill(pending(ViewKey{100, i})));
  EXPECT_FALSE(insert_pending_password_fill(pending(ViewKey{200, 0})));
  EXPECT_TRUE(insert_pending_password_fill(pending(ViewKey{100, 0}))) << "a replacement adds none";
  EXPECT_EQ(pending_password_fill_count(), kPendingPasswordFillLimit);
  for (std::uint64_t i = 0; i < kPendingPasswordFillLimit; ++i) EXPECT_TRUE(take_pending_password_fill(ViewKey{100, i}));
}

TEST_F(PasswordFill, TheReplyIsCalledOnceWhenTheTimeoutRacesTheAnswer) {
  // The evaluation's answer is being produced when the 5 s timeout fires: the timeout finishes the fill, and the
  // answer that follows finds no reply.
  world.cdp().on("Runtime.evaluate", [this](const fake::CdpCall&) -> std::expected<Json, fake::CdpError> {
    world.advance(4'999ms);
    EXPECT_TRUE(outcomes.empty());
    world.advance(1ms);
    EXPECT_EQ(outcomes, std::vector<std::uint8_t>{kFillFailed});
    return Json{{"result", {{"type", "string"}, {"value", "filled"}}}};
  });
  fill();
  world.advance(10s);
  EXPECT_EQ(outcomes, std::vector<std::uint8_t>{kFillFailed});
}

TEST_F(PasswordFill, AnAnswerBeforeTheTimeoutCancelsIt) {
  const std::size_t timers = world.loop().pending_timers();
  fill();
  EXPECT_EQ(outcomes, std::vector<std::uint8_t>{kFillFilled});
  EXPECT_EQ(world.loop().pending_timers(), timers) << "the fill timeout is cancelled";
  world.advance(10s);
  EXPECT_EQ(outcomes.size(), 1u);
}

TEST_F(PasswordFill, AReplyNoLongerWantedFinishesStaleAtTheNextContinuation) {
  world.cdp().on("Page.createIsolatedWorld", [this](const fake::CdpCall&) -> std::expected<Json, fake::CdpError> {
    reply_wanted = false;
    return Json{{"executionContextId", 3}};
  });
  fill();
  EXPECT_EQ(outcomes, std::vector<std::uint8_t>{kFillStale});
  EXPECT_EQ(call_of("Runtime.evaluate"), nullptr);
}

TEST_F(PasswordFill, AnIllFormedPasswordIsNotEncoded) {
  ASSERT_TRUE(insert_pending_password_fill(pending()));
  fill_password_in_view(host, request(), kView, credential("ada", "bad\xC3"), reply(), world.clock().now());
  world.run_until_idle();
  EXPECT_EQ(outcomes, std::vector<std::uint8_t>{kFillNotEncoded});
  EXPECT_EQ(call_of("Runtime.evaluate"), nullptr);
}

TEST_F(PasswordFill, AFillIsReadyOnlyWhileTheViewStillShowsThePreparedDocument) {
  struct Case {
    const char* name;
    std::function<void(PendingPasswordFill&)> change;
  };
  const Case cases[] = {
      {"ready", nullptr},
      {"31 s later", [this](PendingPasswordFill&) { world.clock().advance(31s); }},
      {"event target gone", [this](PendingPasswordFill&) { event_target->store(false); }},
      {"another document",
       [this](PendingPasswordFill&) {
         ASSERT_TRUE(begin_navigation_epoch(*cell, "https://login.test/next", std::nullopt).has_value());
       }},
      {"mark A set", [this](PendingPasswordFill&) { site_record->mark_a = 1; }},
      {"a notice", [this](PendingPasswordFill&) { notice->store(true); }},
      {"site in the profile's list",
       [this](PendingPasswordFill&) {
         const auto site = nomvel::core::make_site_key("https", "login.test", false, 0);
         ASSERT_TRUE(site.has_value());
         nomvel::core::add_certificate_exception(*site_list, nomvel::core::CertificateException{*site, {}});
       }},
      {"not shown", [this](PendingPasswordFill&) { ASSERT_TRUE(revoke_view_presentation(ui.stage, kView)); }},
      {"no stage", [](PendingPasswordFill& p) { p.readiness.stages.clear(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fill_entry = pending();
    if (c.change) c.change(fill_entry);
    EXPECT_EQ(password_fill_ready(fill_entry, world.clock().now()), c.change == nullptr);
    if (c.change == nullptr) {
      // The record's site in use: a borrow held elsewhere.
      auto held = site_record->site.try_borrow_mut();
      EXPECT_FALSE(password_fill_ready(fill_entry, world.clock().now()));
    }
  }
}

// A host that presents its views itself registers no stage: its own test of the tab being shown decides, whatever the
// stages say, and a preparation with it alone is accepted.
TEST_F(PasswordFill, AHostsOwnShownTestDecidesInTheStagesPlace) {
  struct Case {
    const char* name;
    bool stages;
    bool shown;
  };
  for (const Case& c : {Case{"no stage, shown", false, true}, Case{"no stage, not shown", false, false},
                        Case{"a stage showing it, yet not shown", true, false}}) {
    SCOPED_TRACE(c.name);
    auto fill_entry = pending();
    if (!c.stages) fill_entry.readiness.stages.clear();
    fill_entry.readiness.shown_in_window = [shown = c.shown] { return shown; };
    EXPECT_EQ(password_fill_ready(fill_entry, world.clock().now()), c.shown);
  }
  PasswordFillPreparation p{{1, 2}, requester, true, true, true, kView, readiness()};
  p.readiness.stages.clear();
  p.readiness.shown_in_window = [] { return true; };
  const std::shared_ptr<wv2::WebView> web_view = host.views().at(kView).web_view;
  const long holders = web_view.use_count();
  EXPECT_TRUE(
      std::holds_alternative<PreparedPasswordFill>(prepare_password_fill(host, std::move(p), world.clock().now())));
  EXPECT_EQ(pending_password_fill_count(), 1u);
  // The fill waiting for the person keeps the tab's web view no longer than the tab does: one left held would keep
  // the tab's browser from ending at the program's end.
  EXPECT_EQ(web_view.use_count(), holders);
}

TEST_F(PasswordFill, PreparationRefusesWithItsCodesAndOtherwiseRegistersAFill) {
  const auto prepare = [this](std::function<void(PasswordFillPreparation&)> change) {
    PasswordFillPreparation p{{1, 2}, requester, true, true, true, kView, readiness()};
    if (change) change(p);
    return prepare_password_fill(host, std::move(p), world.clock().now());
  };
  const auto refusal = [](const PasswordFillPrepared& answer) {
    return std::holds_alternative<std::uint8_t>(answer) ? int(std::get<std::uint8_t>(answer)) : -1;
  };
  EXPECT_EQ(refusal(prepare([](auto& p) { p.view = ViewKey{9, 9}; })), kFillStale);
  EXPECT_EQ(refusal(prepare([](auto& p) { p.fill_allowed = false; })), kFillStale);
  EXPECT_EQ(refusal(prepare([](auto& p) { p.browser_view = false; })), kFillStale);
  EXPECT_EQ(refusal(prepare([](auto& p) { p.readiness.stages.clear(); })), kFillStale);
  EXPECT_EQ(refusal(prepare([](auto& p) { p.requester_registered = false; })), kFillFailed);
  EXPECT_EQ(refusal(prepare([this](auto&) { event_target->store(false); })), kFillStale);
  event_target->store(true);
  EXPECT_EQ(pending_password_fill_count(), 0u);

  const auto prepared = prepare(nullptr);
  ASSERT_TRUE(std::holds_alternative<PreparedPasswordFill>(prepared));
  const auto& answer = std::get<PreparedPasswordFill>(prepared);
  EXPECT_EQ(answer.token.size(), 52u);
  EXPECT_EQ(answer.origin, kOrigin);
  ASSERT_EQ(pending_password_fill_count(), 1u);

  // The prepared fill is the one the desktop then fills.
  fill_password_in_view(host, PasswordFillRequest{answer.token, {1, 2}, requester}, kView, credential(), reply(),
                        world.clock().now());
  world.run_until_idle();
  EXPECT_EQ(outcomes, std::vector<std::uint8_t>{kFillFilled});

  // Eight other views pending: a ninth preparation is refused with 0.
  for (std::uint64_t i = 0; i < kPendingPasswordFillLimit; ++i)
    ASSERT_TRUE(insert_pending_password_fill(pending(ViewKey{100, i})));
  EXPECT_EQ(refusal(prepare(nullptr)), kFillFailed);
  for (std::uint64_t i = 0; i < kPendingPasswordFillLimit; ++i) take_pending_password_fill(ViewKey{100, i});
}

TEST_F(PasswordFill, PreparationNeedsACommittedHttpsDocument) {
  struct Case {
    std::string url;
    int code;
  };
  const Case cases[] = {
      {"http://login.test/signin", kFillNoScriptWorld},
      {"https://login.test/" + std::string(kPasswordFillUrlLimit, 'a'), kFillNoScriptWorld},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url.substr(0, 30));
    cell->locked([&c](ViewCellState& state) { state.document->url = c.url; });
    PasswordFillPreparation p{{1, 2}, requester, true, true, true, kView, readiness()};
    const auto answer = prepare_password_fill(host, std::move(p), world.clock().now());
    ASSERT_TRUE(std::holds_alternative<std::uint8_t>(answer));
    EXPECT_EQ(std::get<std::uint8_t>(answer), c.code);
  }
  // A document not yet committed.
  ASSERT_TRUE(begin_navigation_epoch(*cell, "https://login.test/next", std::nullopt).has_value());
  cell->locked([](ViewCellState& state) { state.document->previous.reset(); });
  PasswordFillPreparation p{{1, 2}, requester, true, true, true, kView, readiness()};
  const auto answer = prepare_password_fill(host, std::move(p), world.clock().now());
  ASSERT_TRUE(std::holds_alternative<std::uint8_t>(answer));
  EXPECT_EQ(std::get<std::uint8_t>(answer), kFillStale);
}

// ---- The vault's page read and fill ------------------------------------------------------------------------------

// The host entry as the tab's wiring leaves it: polled for sign-ins under its profile, its site record and its
// reported event target.
TEST_F(PasswordFill, TheVaultsPageReadPreparesTheOneFillItsTokenThenFinishes) {
  constexpr ViewKey kProfile{7, 8};
  auto poll = std::make_shared<PasswordCapturePoll>();
  poll->profile = kProfile;
  host.views()[kView].password_capture = poll;
  host.views()[kView].site_record = site_record;
  host.reports().views[kView].live_target = event_target;

  const auto read = [&](ViewKey profile, const nomvel::vault::PasswordLease& lease) {
    std::optional<PasswordFillPageAnswer> answer;
    auto slot = std::make_shared<nomvel::base::OneShotSlot<PasswordFillPageAnswer>>(
        [&answer](PasswordFillPageAnswer a) { answer = std::move(a); });
    read_password_fill_page_task(host, PasswordFillPageRead{kView, profile, lease, slot}, world.clock().now());
    return answer;
  };
  const auto fill_with = [&](std::string token, const nomvel::vault::PasswordLease& lease) {
    std::optional<std::uint8_t> outcome;
    auto slot = std::make_shared<nomvel::base::OneShotSlot<std::uint8_t>>([&outcome](std::uint8_t o) { outcome = o; });
    fill_password_form_task(host, PasswordFormFill{kView, std::move(token), credential(), lease, slot},
                            world.clock().now());
    world.run_until_idle();
    return outcome;
  };
  const auto evaluations = [&] {
    return std::ranges::count_if(world.cdp().calls(), [](const auto& c) { return c.method == "Runtime.evaluate"; });
  };

  // Refused reads register nothing.
  auto revoked = nomvel::vault::make_password_lease();
  nomvel::vault::revoke_password_lease(revoked);
  const auto lease = nomvel::vault::make_password_lease();
  struct Refusal {
    const char* name;
    ViewKey profile;
    nomvel::vault::PasswordLease lease;
  };
  for (const Refusal& c : {Refusal{"a revoked page lease", kProfile, revoked},
                           Refusal{"another profile's tab", ViewKey{9, 9}, lease}}) {
    SCOPED_TRACE(c.name);
    const auto answer = read(c.profile, c.lease);
    ASSERT_TRUE(answer.has_value());
    ASSERT_FALSE(answer->has_value());
    EXPECT_EQ(answer->error(), kFillStale);
    EXPECT_EQ(pending_password_fill_count(), 0u);
  }

  // A token other than the read's is stale, and spends the reading.
  auto first = read(kProfile, lease);
  ASSERT_TRUE(first && first->has_value());
  EXPECT_EQ((*first)->origin, kOrigin);
  EXPECT_EQ(fill_with(new_password_fill_token(), lease), std::optional<std::uint8_t>(kFillStale));
  EXPECT_EQ(fill_with((*first)->token, lease), std::optional<std::uint8_t>(kFillStale));
  EXPECT_EQ(evaluations(), 0);

  // The read's own token fills once; the same token again is stale.
  auto second = read(kProfile, lease);
  ASSERT_TRUE(second && second->has_value());
  EXPECT_EQ(fill_with((*second)->token, lease), std::optional<std::uint8_t>(kFillFilled));
  EXPECT_EQ(evaluations(), 1);
  EXPECT_EQ(fill_with((*second)->token, lease), std::optional<std::uint8_t>(kFillStale));

  // The page lease revoked between the read and the fill: nothing reaches the page.
  auto third = read(kProfile, lease);
  ASSERT_TRUE(third && third->has_value());
  nomvel::vault::revoke_password_lease(lease);
  EXPECT_EQ(fill_with((*third)->token, lease), std::optional<std::uint8_t>(kFillStale));
  EXPECT_EQ(evaluations(), 1);
  EXPECT_EQ(pending_password_fill_count(), 0u);
}

// The chrome reads a tab's page once for each address it settles on, which may be before its window's layout shows
// it: the read waits for the tab to be shown rather than being refused, and a newer read of the tab takes its place.
TEST_F(PasswordFill, APageReadOfATabNotShownYetIsAnsweredOnceItsLayoutShowsIt) {
  constexpr ViewKey kProfile{7, 8};
  bool shown = false;
  auto poll = std::make_shared<PasswordCapturePoll>();
  poll->profile = kProfile;
  poll->shown = [&shown] { return shown; };
  host.views()[kView].password_capture = poll;
  host.views()[kView].site_record = site_record;
  host.reports().views[kView].live_target = event_target;
  const auto lease = nomvel::vault::make_password_lease();
  const auto read = [&](std::optional<PasswordFillPageAnswer>& answer) {
    auto slot = std::make_shared<nomvel::base::OneShotSlot<PasswordFillPageAnswer>>(
        [&answer](PasswordFillPageAnswer a) { answer = std::move(a); });
    read_password_fill_page_task(host, PasswordFillPageRead{kView, kProfile, lease, slot}, world.clock().now());
  };

  std::optional<PasswordFillPageAnswer> first;
  read(first);
  EXPECT_FALSE(first.has_value());
  EXPECT_EQ(pending_password_fill_count(), 0u);

  // A second read while the tab is still not shown: the first is answered stale and the second kept.
  std::optional<PasswordFillPageAnswer> second;
  read(second);
  ASSERT_TRUE(first.has_value());
  ASSERT_FALSE(first->has_value());
  EXPECT_EQ(first->error(), kFillStale);
  EXPECT_FALSE(second.has_value());

  // A layout that still leaves the tab out keeps the read; the one that shows it answers with the page's fill.
  read_kept_password_fill_page(host, kView, world.clock().now());
  EXPECT_FALSE(second.has_value());
  shown = true;
  read_kept_password_fill_page(host, kView, world.clock().now());
  ASSERT_TRUE(second.has_value());
  ASSERT_TRUE(second->has_value());
  EXPECT_EQ((*second)->origin, kOrigin);
  EXPECT_EQ(pending_password_fill_count(), 1u);
  read_kept_password_fill_page(host, kView, world.clock().now());
  EXPECT_EQ(pending_password_fill_count(), 1u);
}

// ---- Secret hygiene ------------------------------------------------------------------------------------------------

namespace spy = freed_secret_spy;

PasswordCredential needle_credential() {
  return PasswordCredential{std::string(kOrigin), nomvel::vault::SecretText(std::string(spy::kUser)),
                            nomvel::vault::SecretText(std::string(spy::kPassword))};
}

TEST(PasswordFillSecrets, TheEvaluationTextAndEveryTextBeforeItAreZeroedBeforeRelease) {
#ifndef FREED_SECRET_SPY
  GTEST_SKIP() << "the allocator spy needs the address sanitizer's hooks";
#else
  ASSERT_TRUE(spy::install());
  // The spy sees a secret left in a released block.
  EXPECT_GE(spy::leaked_while([] { std::string copy(std::string(spy::kPassword) + std::string(40, '!')); }), 1);

  bool carried = false;
  const int leaked = spy::leaked_while([&] {
    const PasswordCredential credential = needle_credential();
    const auto params = password_fill_evaluation_params(credential, 7);
    carried = params && params->view().find(spy::kPassword) != std::string_view::npos &&
              params->view().find(spy::kUser) != std::string_view::npos;
  });
  EXPECT_TRUE(carried);
  EXPECT_GT(spy::frees.load(), 0);
  EXPECT_EQ(leaked, 0);
#endif
}

TEST_F(PasswordFill, ARefusedFillZeroesTheCredential) {
#ifndef FREED_SECRET_SPY
  GTEST_SKIP() << "the allocator spy needs the address sanitizer's hooks";
#else
  ASSERT_TRUE(spy::install());
  for (const bool pending_fill : {false, true}) {
    SCOPED_TRACE(pending_fill ? "view changed" : "no pending fill");
    if (pending_fill) {
      auto entry = pending();
      entry.web_view.reset();
      ASSERT_TRUE(insert_pending_password_fill(std::move(entry)));
    }
    outcomes.clear();
    EXPECT_EQ(spy::leaked_while([this] {
                fill_password_in_view(host, request(), kView, needle_credential(), reply(), world.clock().now());
              }),
              0);
    EXPECT_EQ(outcomes, std::vector<std::uint8_t>{kFillStale});
  }
#endif
}

TEST(PasswordFillOrigin, OnlyAnHttpsUrlWithAHostAndNoCredentialsHasAnOrigin) {
  struct Case {
    std::string url;
    std::optional<std::string> origin;
  };
  const Case cases[] = {
      {"https://Login.Test/signin?x=1", "https://login.test"},
      {"https://login.test:8443/", "https://login.test:8443"},
      {"https://login.test:443/", "https://login.test"},
      {"http://login.test/", std::nullopt},
      {"https://user:pw@login.test/", std::nullopt},
      {"https://user@login.test/", std::nullopt},
      {"data:text/html,x", std::nullopt},
      {"https://login.test/" + std::string(kPasswordFillUrlLimit - 19, 'a'), "https://login.test"},
      {"https://login.test/" + std::string(kPasswordFillUrlLimit - 18, 'a'), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url.substr(0, 40));
    EXPECT_EQ(password_fill_origin(c.url), c.origin);
  }
}

TEST(PasswordFillToken, TheTokenIsTwoFreshUlids) {
  const std::string a = new_password_fill_token();
  const std::string b = new_password_fill_token();
  EXPECT_EQ(a.size(), 52u);
  EXPECT_NE(a, b);
  EXPECT_NE(a.substr(0, 26), a.substr(26)) << "two identifiers, not one written twice";
}

}  // namespace password_fill_test
