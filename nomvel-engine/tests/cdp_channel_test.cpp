#include "nomvel/engine/cdp_channel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "fake_world_view.hpp"
#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/page_helper.hpp"
#include "nomvel/engine/page_runtime.hpp"
#include "nomvel/platform/webview2/fake/world.hpp"
#include "nomvel/platform/webview2/webview2.hpp"
#include "ui_thread.hpp"

namespace cdp_channel_test {

using namespace nomvel::engine;
using namespace std::chrono_literals;
namespace wv2 = nomvel::platform::webview2;
namespace fake = nomvel::platform::webview2::fake;
using Json = nlohmann::json;

std::string flags(bool await) {
  return std::string(",\"silent\":true,\"returnByValue\":true,\"generatePreview\":false,\"userGesture\":false,") +
         "\"awaitPromise\":" + (await ? "true" : "false");
}

IsolatedWorldRecord world_record(std::string name, std::string frame) {
  IsolatedWorldRecord record;
  record.expected_name = std::move(name);
  record.expected_frame = std::move(frame);
  return record;
}

TEST(CdpRequests, BuildersWriteTheirParametersExactlyWithinTheirLimits) {
  struct Row {
    const char* what;
    std::optional<AgentCdpRequest> built;
    std::optional<std::string> params;  // none: the builder refuses
    AgentCdpMethod method = AgentCdpMethod::CallFunctionOn;
    std::size_t answer_limit = kAgentCdpAnswerLimit;
  };
  const std::string invoke = std::string("{\"functionDeclaration\":\"") + std::string(kPageRuntimeInvokeDeclaration) +
                             "\",\"arguments\":[{\"value\":";
  const std::string longest(kMaxInvokeArgumentBytes, 'a');
  const Row rows[] = {
      {"world", isolated_world_request(world_record("w-1", "F9")),
       R"({"frameId":"F9","worldName":"w-1","grantUniveralAccess":false})", AgentCdpMethod::CreateIsolatedWorld},
      {"world in a frame with a space", isolated_world_request(world_record("w", "F 9")), std::nullopt},
      {"invoke", runtime_invoke_request("7.3", "O1:{\"a\":\"\\\"\"}"),
       invoke + R"("O1:{\"a\":\"\\\"\"}"}])" + flags(false) + R"(,"uniqueContextId":"7.3"})",
       AgentCdpMethod::CallFunctionOn, kRuntimeInvokeAnswerLimit},
      {"invoke of 2,048 bytes", runtime_invoke_request("7.3", longest),
       invoke + "\"" + longest + "\"}]" + flags(false) + R"(,"uniqueContextId":"7.3"})",
       AgentCdpMethod::CallFunctionOn, kRuntimeInvokeAnswerLimit},
      {"invoke of nothing", runtime_invoke_request("7.3", ""), std::nullopt},
      {"invoke of 2,049 bytes", runtime_invoke_request("7.3", longest + "a"), std::nullopt},
      {"invoke of a non-ASCII byte", runtime_invoke_request("7.3", "O1:\xC3\xA9"), std::nullopt},
      {"invoke into no context", runtime_invoke_request("", "O1:x"), std::nullopt},
      {"call", page_runtime_call("7.3", "function(a){return a;}", R"([{"value":1}])"),
       R"({"functionDeclaration":"function(a){return a;}","arguments":[{"value":1}])" + flags(true) +
           R"(,"uniqueContextId":"7.3"})"},
      {"call whose arguments are no array", page_runtime_call("7.3", "function(){}", "{}"), std::nullopt},
      {"call over its limit", page_runtime_call("7.3", "function(a){}", "[\"" + std::string(131'072, 'x') + "\"]"),
       std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_EQ(row.built.has_value(), row.params.has_value());
    if (!row.built) continue;
    EXPECT_EQ(row.built->params, *row.params);
    EXPECT_EQ(row.built->method, row.method);
    EXPECT_EQ(row.built->answer_limit, row.answer_limit);
  }
  EXPECT_LE(runtime_invoke_request("7.3", longest)->params.size(), kRuntimeInvokeParamLimit);

  for (std::uint8_t code = 0; code < kAgentCdpMethodCount; ++code) {
    const auto empty = empty_cdp_request(static_cast<AgentCdpMethod>(code));
    EXPECT_EQ(empty.params, "{}");
    EXPECT_EQ(empty.answer_limit, 524'288U);
  }
  std::vector<std::string_view> names;
  for (std::uint8_t code = 0; code < kAgentCdpMethodCount; ++code)
    names.push_back(agent_cdp_method_name(static_cast<AgentCdpMethod>(code)));
  EXPECT_EQ(names, (std::vector<std::string_view>{"Page.getFrameTree", "Runtime.enable", "Page.createIsolatedWorld",
                                                  "Runtime.disable", "Runtime.callFunctionOn",
                                                  "Input.dispatchMouseEvent", "Input.dispatchKeyEvent",
                                                  "Input.insertText"}));
}

TEST(CdpRequests, InstallsCarryTheirWholeDeclarationIntoTheUniqueContext) {
  struct Row {
    const char* what;
    std::optional<AgentCdpRequest> built;
    std::string declaration;
    std::size_t limit;
  };
  const Row rows[] = {{"page runtime", install_page_runtime("9.4"), page_runtime_install_declaration(),
                       kInstallParamLimit},
                      {"page assist", page_assist_install_request("9.4"), page_assist_install_declaration(),
                       kPageAssistInstallParamLimit}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_TRUE(row.built);
    EXPECT_LE(row.built->params.size(), row.limit);
    const Json params = Json::parse(row.built->params);
    EXPECT_EQ(params, (Json{{"functionDeclaration", row.declaration}, {"silent", true}, {"returnByValue", true},
                            {"generatePreview", false}, {"userGesture", false}, {"awaitPromise", false},
                            {"uniqueContextId", "9.4"}}));
    EXPECT_TRUE(row.declaration.starts_with("function(){"));
  }
  EXPECT_FALSE(install_page_runtime("9 4"));
  EXPECT_FALSE(install_page_runtime(std::string(257, 'u')));
}

TEST(CdpRequests, ThePageAssistInstallIsRefusedForAByteOutsideAsciiOrOverItsLimit) {
  const std::string shipped = page_assist_install_declaration();
  const std::string closing = shipped.substr(0, shipped.size() - 1);
  struct Row {
    const char* what;
    std::string declaration;
    bool built;
  };
  const Row rows[] = {
      {"as shipped", shipped, true},
      {"a label with an accent", closing + "\"caf\xC3\xA9\";}", false},
      {"one raw byte of 0x80", closing + std::string(1, '\x80') + "}", false},
      {"a DEL is still ASCII", closing + "\x7F}", true},
      {"past the request limit", closing + std::string(kPageAssistInstallParamLimit, ' ') + "}", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(runtime_install_request("9.4", row.declaration, kPageAssistInstallParamLimit).has_value(), row.built);
  }
  const auto shipped_request = page_assist_install_request("9.4");
  ASSERT_TRUE(shipped_request);
  EXPECT_EQ(shipped_request->params, runtime_install_request("9.4", shipped, kPageAssistInstallParamLimit)->params);
}

TEST(CdpAnswers, AnswersAreBoundedInUtf16UnitsAndMadeWellFormed) {
  constexpr std::size_t kLimit = 8;
  const std::string astral = "\xF0\x9F\x98\x80";  // two units
  struct Row {
    const char* what;
    wv2::Hr result;
    std::string text;
    std::optional<std::string> taken;
  };
  const Row rows[] = {
      {"a failed call", wv2::E_FAIL, "{}", std::nullopt},
      {"a null text", wv2::S_OK, "", ""},
      {"exactly the limit", wv2::S_OK, "abcdefgh", "abcdefgh"},
      {"one unit more", wv2::S_OK, "abcdefghi", std::nullopt},
      {"the limit with pairs", wv2::S_OK, "abcd" + astral + astral, "abcd" + astral + astral},
      {"a pair over the limit", wv2::S_OK, "abcdefg" + astral, std::nullopt},
      {"an unpaired surrogate", wv2::S_OK, "a\xED\xA0\x80z", "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz"},
      {"a cut sequence", wv2::S_OK, "a\xE2\x82", "a\xEF\xBF\xBD"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(take_cdp_answer(row.result, row.text, kLimit), row.taken);
  }
}

TEST(CdpAnswers, ReadersAcceptOnlyWhatTheirStepExpects) {
  const std::string big = "{\"a\":\"" + std::string(kAgentCdpAnswerLimit, 'x') + "\"}";
  struct CheckRow {
    std::string text;
    std::optional<CdpReadFailure> refused;
  };
  const CheckRow checks[] = {{"", CdpReadFailure::Limit},
                             {big, CdpReadFailure::Limit},
                             {"[]", CdpReadFailure::Malformed},
                             {"{", CdpReadFailure::Malformed},
                             {R"({"a":1,"a":2})", CdpReadFailure::Malformed},
                             {R"({"error":{"code":-32000}})", CdpReadFailure::Malformed},
                             {R"({"result":{},"exceptionDetails":{}})", CdpReadFailure::Malformed},
                             {R"({"result":{}})", std::nullopt}};
  for (const CheckRow& row : checks) {
    SCOPED_TRACE(row.text.substr(0, 40));
    const auto checked = check_cdp_answer(row.text, kAgentCdpAnswerLimit);
    EXPECT_EQ(checked ? std::nullopt : std::optional(checked.error()), row.refused);
  }
  EXPECT_TRUE(read_empty_answer("{}"));
  EXPECT_FALSE(read_empty_answer(R"({"a":1})"));

  const std::string token_256(256, 'f');
  EXPECT_EQ(read_frame_tree(R"({"frameTree":{"frame":{"id":")" + token_256 + "\"}}}"), token_256);
  EXPECT_FALSE(read_frame_tree(R"({"frameTree":{"frame":{"id":")" + token_256 + "f\"}}}"));
  EXPECT_FALSE(read_frame_tree(R"({"frameTree":{"frame":{"id":"F 1"}}})"));
  EXPECT_FALSE(read_frame_tree(R"({"frameTree":{"frame":{"id":""}}})"));

  for (const char* refused : {"0", "-1", "1.5", "\"3\""}) {
    IsolatedWorldRecord record;
    EXPECT_FALSE(read_execution_context_id(record, std::string(R"({"executionContextId":)") + refused + "}"))
        << refused;
  }
  IsolatedWorldRecord record;
  EXPECT_TRUE(read_execution_context_id(record, R"({"executionContextId":4})"));
  EXPECT_TRUE(read_execution_context_id(record, R"({"executionContextId":4})"));
  EXPECT_FALSE(read_execution_context_id(record, R"({"executionContextId":5})"));
  EXPECT_EQ(record.answer_id, 4);

  EXPECT_TRUE(read_install_answer(R"({"result":{"type":"string","value":"I1"}})"));
  EXPECT_FALSE(read_install_answer(R"({"result":{"type":"string","value":"F1"}})"));
  EXPECT_FALSE(read_install_answer(R"({"result":{"type":"string","subtype":"x","value":"I1"}})"));
  EXPECT_EQ(read_semantic_answer(R"({"result":{"type":"string","value":"abcd"}})", 4), "abcd");
  EXPECT_FALSE(read_semantic_answer(R"({"result":{"type":"string","value":"abcde"}})", 4));
}

TEST(CdpProbes, EachProbeIsACallInTheStateWorldWithItsOwnArgumentsAndLimits) {
  struct Row {
    const char* what;
    std::optional<RuntimeStateProbe> probe;
    std::optional<std::string> context = "7.3";
    std::optional<std::string> declaration;  // none: no request
    std::string arguments;
    bool await = false;
    std::size_t answer_limit = 0;
  };
  const std::string invoke(kPageRuntimeInvokeDeclaration);
  const std::string over(8'192, 'a');
  const Row rows[] = {
      {"survey", HumanSurveyProbe{}, "7.3", human_survey_declaration(), "[]", false, 256},
      {"command", SemanticCommandProbe{"O1:{}"}, "7.3", invoke, R"([{"value":"O1:{}"}])", false, 540'672},
      {"public pixel privacy", PixelPrivacyProbe{true}, "7.3", invoke, R"([{"value":"P1:public"}])", false, 1'024},
      {"pixel privacy", PixelPrivacyProbe{false}, "7.3", invoke, R"([{"value":"P1:privacy"}])", false, 1'024},
      {"awaited command", AwaitedCommandProbe{"M1:x"}, "7.3", invoke, R"([{"value":"M1:x"}])", true, 102'400},
      {"no probe", std::nullopt, "7.3", std::nullopt, "", false, 0},
      {"no unique context id", HumanSurveyProbe{}, std::nullopt, std::nullopt, "", false, 0},
      {"a context id that is none", PixelPrivacyProbe{}, "7 3", std::nullopt, "", false, 0},
      {"command over the invoke's rules", SemanticCommandProbe{std::string(2'049, 'a')}, "7.3", std::nullopt, "", false,
       0},
      {"awaited command over its limit", AwaitedCommandProbe{over}, "7.3", std::nullopt, "", false, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const auto built = build_probe_request(row.probe, row.context);
    ASSERT_EQ(built.has_value(), row.declaration.has_value());
    if (!built) continue;
    EXPECT_EQ(built->method, AgentCdpMethod::CallFunctionOn);
    EXPECT_EQ(built->answer_limit, row.answer_limit);
    Json declaration;
    declaration.emplace_back(*row.declaration);
    EXPECT_EQ(built->params, "{\"functionDeclaration\":" + declaration[0].dump() + ",\"arguments\":" + row.arguments +
                                 flags(row.await) + R"(,"uniqueContextId":"7.3"})");
  }
  // The survey fits its parameter limit with room to spare; the one shape of its text.
  const std::string survey = human_survey_declaration();
  EXPECT_TRUE(survey.starts_with("function() { return (() => { const code =\n"));
  EXPECT_TRUE(
      survey.ends_with("\n; return typeof code === 'number' && Number.isInteger(code) && code >= 0 && "
                       "code <= 24 ? JSON.stringify(code) : null; })(); }"));
  EXPECT_LE(build_probe_request(HumanSurveyProbe{}, "7.3")->params.size(), kHumanSurveyParamLimit);
}

TEST(CdpWorldName, TheCounterRisesByCompareAndSwapAndStopsAtItsLargestValue) {
  std::atomic<std::uint64_t> counter{41};
  EXPECT_EQ(raise_world_counter(counter), 42U);
  counter = std::numeric_limits<std::uint64_t>::max() - 1;
  EXPECT_EQ(raise_world_counter(counter), std::numeric_limits<std::uint64_t>::max());
  EXPECT_FALSE(raise_world_counter(counter));
  EXPECT_EQ(counter.load(), std::numeric_limits<std::uint64_t>::max());
}

TEST(CdpWorldName, NamesCarryTheCounterAndTheRandomValueAndNeverZero) {
  EXPECT_EQ(semantic_world_name(0x1f, 0x0123456789abcdef, 0xa),
            "nomvel-semantic-runtime-v1-000000000000001f-0123456789abcdef000000000000000a");
  EXPECT_FALSE(semantic_world_name(0, 1, 1));
  EXPECT_FALSE(semantic_world_name(1, 0, 0));
  const auto first = next_semantic_world_name();
  const auto second = next_semantic_world_name();
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_TRUE(std::regex_match(*first, std::regex("nomvel-semantic-runtime-v1-[0-9a-f]{16}-[0-9a-f]{32}")));
  EXPECT_LE(first->size(), kMaxWorldNameBytes);
}

// ---- The channel on the fake browser ---------------------------------------------------------------------------------

struct RecordingChannelOwner final : CdpChannelOwner {
  void operation_failed(CdpFailure failure) override { failures.push_back(failure); }
  std::optional<AgentCdpRequest> first_semantic_call(std::string_view unique) override {
    unique_ids.emplace_back(unique);
    return runtime_invoke_request(unique, "O1:first");
  }
  void semantic_answer(std::string answer) override { answers.push_back(std::move(answer)); }
  void wake() override { ++wakes; }
  std::vector<CdpFailure> failures;
  std::vector<std::string> unique_ids;
  std::vector<std::string> answers;
  int wakes = 0;
};

Json string_result(const std::string& value) { return Json{{"result", {{"type", "string"}, {"value", value}}}}; }

// A view of the fake browser at a page on a UI thread with an installed host. The fake announces an isolated world
// before answering its creation, as the browser does; `answer_first` holds the announcement back instead.
struct ChannelRig {
  explicit ChannelRig(bool answer_first = false) {
    EXPECT_TRUE(install_host_cell(PreparedHostInputs{}).has_value());
    world.web().add(fake::Route::page("https://news.test/", "<h1>news</h1>"));
    EXPECT_EQ(view->Navigate("https://news.test/"), wv2::S_OK);
    world.run_until_idle();
    world.cdp().on("Runtime.callFunctionOn", [](const fake::CdpCall& call) -> std::expected<Json, fake::CdpError> {
      const std::string declaration = call.params.value("functionDeclaration", "");
      if (declaration == kPageRuntimeInvokeDeclaration) return string_result("wire");
      return string_result("I1");
    });
    if (answer_first) {
      world.cdp().on("Page.createIsolatedWorld", [this](const fake::CdpCall& call) -> std::expected<Json, fake::CdpError> {
        world_name = call.params.value("worldName", "");
        frame_id = call.params.value("frameId", "");
        return Json{{"executionContextId", 77}};
      });
    }
    channel = std::make_shared<CdpChannel>(view, owner, world.loop());
  }
  std::string event(std::string name, std::int64_t id, Json aux_change = Json::object(), std::string pad = {},
                    std::optional<std::string> unique = std::nullopt) {
    Json aux{{"isDefault", false}, {"type", "isolated"}, {"frameId", frame_id}};
    aux.update(aux_change);
    return Json{{"context",
                 {{"id", id},
                  {"origin", pad},
                  {"name", std::move(name)},
                  {"uniqueId", unique.value_or("u." + std::to_string(id))},
                  {"auxData", aux}}}}
        .dump();
  }
  void emit(const std::string& params) { world.emit_cdp_event(*view, "Runtime.executionContextCreated", params); }
  std::vector<std::string> methods() {
    std::vector<std::string> names;
    for (const auto& call : world.cdp().calls())
      if (call.session == fake::CdpSession::caller) names.push_back(call.method);
    return names;
  }
  std::size_t count(std::string_view method) { return std::ranges::count(methods(), method); }
  CdpChannelState snapshot() { return *channel->cell().try_borrow(); }

  fake_world_view::FakeWorldView opened;
  fake::FakeWorld& world = opened.world;
  std::shared_ptr<wv2::WebView> view = opened.web_view;
  std::shared_ptr<RecordingChannelOwner> owner = std::make_shared<RecordingChannelOwner>();
  std::shared_ptr<CdpChannel> channel;
  std::string world_name;
  std::string frame_id;
};

const std::vector<std::string> kPreparation{"Page.getFrameTree",      "Runtime.enable",         "Page.createIsolatedWorld",
                                            "Runtime.disable",        "Runtime.callFunctionOn", "Runtime.callFunctionOn",
                                            "Runtime.callFunctionOn"};

TEST(CdpChannel, ThePreparationRunsInEitherEventOrderAndSendsTheDisableOnce) {
  for (const bool answer_first : {false, true}) {
    SCOPED_TRACE(answer_first ? "answer first" : "event first");
    ui_thread::on_ui_thread([answer_first] {
      ChannelRig rig(answer_first);
      ASSERT_TRUE(start_cdp_preparation(rig.channel, 10s));
      rig.world.run_until_idle();
      if (answer_first) {
        // Waiting for the event: the domain must stay on, or the event would never come.
        EXPECT_EQ(rig.methods(), std::vector<std::string>(kPreparation.begin(), kPreparation.begin() + 3));
        rig.emit(rig.event(rig.world_name, 77));
        rig.world.run_until_idle();
      }
      EXPECT_EQ(rig.methods(), kPreparation);
      EXPECT_EQ(rig.owner->answers, (std::vector<std::string>{string_result("wire").dump()}));
      EXPECT_TRUE(rig.owner->failures.empty());
      ASSERT_EQ(rig.owner->unique_ids.size(), 1U);
      const auto state = rig.snapshot();
      EXPECT_TRUE(state.prepared);
      EXPECT_FALSE(state.runtime_enabled);
      EXPECT_FALSE(state.subscription);
      EXPECT_EQ(state.unique_id, rig.owner->unique_ids[0]);
      EXPECT_EQ(rig.owner->wakes, 7);
      const auto& calls = rig.world.cdp().calls();
      const auto world_call = std::ranges::find(calls, "Page.createIsolatedWorld", &fake::CdpCall::method);
      EXPECT_EQ(world_call->params.value("grantUniveralAccess", true), false);
      EXPECT_TRUE(world_call->params.value("worldName", "").starts_with(kWorldNamePrefix));
      for (const auto& call : calls)
        if (call.method == "Runtime.callFunctionOn")
          EXPECT_EQ(call.params.value("uniqueContextId", ""), state.unique_id);
      // The subscription came before the enable: the default world announced at the enable was seen.
      EXPECT_TRUE(std::ranges::any_of(rig.world.trace(), [](const std::string& line) {
        return line.ends_with("DevToolsProtocolEventReceived Runtime.executionContextCreated");
      }));
    });
  }
}

// The creation of the world is announced once: an event that finds the state in use is read again later, not lost.
TEST(CdpChannel, AWorldEventFindingTheStateInUseIsReadOnALaterTurn) {
  ui_thread::on_ui_thread([] {
    ChannelRig rig(true);
    ASSERT_TRUE(start_cdp_preparation(rig.channel, 10s));
    rig.world.run_until_idle();
    auto hold = rig.channel->cell().try_borrow();
    rig.emit(rig.event(rig.world_name, 77));
    ASSERT_TRUE(rig.world.loop().post([&hold] { hold.release(); }));
    rig.world.run_until_idle();
    EXPECT_EQ(rig.methods(), kPreparation);
    EXPECT_TRUE(rig.owner->failures.empty());
  });
}

TEST(CdpChannel, ASecondRegistrationWhileOneIsLiveIsRefused) {
  ui_thread::on_ui_thread([] {
    ChannelRig rig(true);
    ASSERT_TRUE(start_cdp_preparation(rig.channel, 10s));
    rig.channel->cell().try_borrow_mut()->subscription = 99;  // a registration still live
    rig.world.run_until_idle();
    EXPECT_EQ(rig.owner->failures, (std::vector<CdpFailure>{CdpFailure::Refused}));
    EXPECT_EQ(rig.count("Runtime.enable"), 0U);
    EXPECT_FALSE(rig.snapshot().subscription);
  });
}

TEST(CdpChannel, EventsOutsideTheRulesFailThePreparationAndTheDomainIsSwitchedOffOnce) {
  struct Row {
    const char* what;
    std::function<void(ChannelRig&)> events;
    bool fails = true;
  };
  const Row rows[] = {
      {"another world and another frame are ignored",
       [](ChannelRig& r) {
         r.emit(r.event("someone-else", 5));
         r.emit(r.event(r.world_name, 6, {{"frameId", "other"}}));
         r.emit(r.event(r.world_name, 77));
       },
       false},
      {"a default world",
       [](ChannelRig& r) {
         r.emit(r.event(r.world_name, 77, {{"isDefault", true}}));
       }},
      {"a world of another type",
       [](ChannelRig& r) {
         r.emit(r.event(r.world_name, 77, {{"type", "default"}}));
       }},
      {"id 0", [](ChannelRig& r) { r.emit(r.event(r.world_name, 0)); }},
      {"a unique id of 257 bytes",
       [](ChannelRig& r) { r.emit(r.event(r.world_name, 77, Json::object(), {}, std::string(257, 'u'))); }},
      {"a unique id holding a space",
       [](ChannelRig& r) { r.emit(r.event(r.world_name, 77, Json::object(), {}, "u 77")); }},
      {"a second, different context",
       [](ChannelRig& r) {
         r.emit(r.event(r.world_name, 78));
         r.emit(r.event(r.world_name, 79));
       }},
      {"the 513th event",
       [](ChannelRig& r) {
         for (int i = 0; i < 512; ++i) r.emit(r.event("someone-else", 5));
         r.emit(r.event(r.world_name, 77));
       }},
      {"one event over 32,768 bytes",
       [](ChannelRig& r) { r.emit(r.event(r.world_name, 77, Json::object(), std::string(32'768, 'p'))); }},
      {"a running total over 524,288 bytes",
       [](ChannelRig& r) {
         for (int i = 0; i < 17; ++i) r.emit(r.event("someone-else", 5, Json::object(), std::string(31'000, 'p')));
         r.emit(r.event(r.world_name, 77));
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ui_thread::on_ui_thread([&row] {
      ChannelRig rig(true);
      ASSERT_TRUE(start_cdp_preparation(rig.channel, 10s));
      rig.world.run_until_idle();
      const std::uint64_t generation = rig.snapshot().generation;
      row.events(rig);
      rig.world.run_until_idle();
      EXPECT_EQ(rig.count("Runtime.disable"), 1U);
      EXPECT_FALSE(rig.snapshot().runtime_enabled);
      if (!row.fails) {
        EXPECT_EQ(rig.methods(), kPreparation);
        EXPECT_TRUE(rig.owner->failures.empty());
        return;
      }
      EXPECT_EQ(rig.owner->failures, (std::vector<CdpFailure>{CdpFailure::Refused}));
      const auto state = rig.snapshot();
      EXPECT_GT(state.generation, generation);
      EXPECT_TRUE(state.world_name.empty());
      EXPECT_TRUE(state.unique_id.empty());
      EXPECT_FALSE(state.subscription);
      EXPECT_EQ(rig.count("Runtime.callFunctionOn"), 0U);
    });
  }
}

TEST(CdpChannel, AnAnswerAndAnEventNamingDifferentWorldsWaitForTheDeadline) {
  ui_thread::on_ui_thread([] {
    ChannelRig rig(true);
    ASSERT_TRUE(start_cdp_preparation(rig.channel, 10s));
    rig.world.run_until_idle();
    rig.emit(rig.event(rig.world_name, 78));
    rig.world.run_until_idle();
    EXPECT_EQ(rig.count("Runtime.disable"), 0U);
    EXPECT_TRUE(rig.owner->failures.empty());
    rig.world.advance(10s);
    rig.world.run_until_idle();
    EXPECT_EQ(rig.owner->failures, (std::vector<CdpFailure>{CdpFailure::NoAnswer}));
    EXPECT_EQ(rig.methods(), (std::vector<std::string>{"Page.getFrameTree", "Runtime.enable",
                                                       "Page.createIsolatedWorld", "Runtime.disable"}));
    EXPECT_FALSE(rig.snapshot().runtime_enabled);
  });
}

TEST(CdpChannel, SendingRefusesWhatCannotGoAndDropsWhatComesTooLate) {
  ui_thread::on_ui_thread([] {
    // A second request while one is outstanding: refused and reset; the first answer is consumed and dropped.
    ChannelRig rig;
    ASSERT_TRUE(start_cdp_preparation(rig.channel, 10s));
    EXPECT_FALSE(send_cdp_request(rig.channel, PreparationStep::RuntimeEnable,
                                  empty_cdp_request(AgentCdpMethod::RuntimeEnable)));
    EXPECT_EQ(rig.owner->failures, (std::vector<CdpFailure>{CdpFailure::Refused}));
    EXPECT_TRUE(rig.snapshot().world_name.empty());
    rig.world.run_until_idle();
    EXPECT_EQ(rig.methods(), (std::vector<std::string>{"Page.getFrameTree"}));
    EXPECT_FALSE(rig.snapshot().outstanding);
    EXPECT_EQ(rig.owner->wakes, 1);
  });
  ui_thread::on_ui_thread([] {
    // A request that is none, while the preparation waits for its world's event.
    ChannelRig rig(true);
    ASSERT_TRUE(start_cdp_preparation(rig.channel, 10s));
    rig.world.run_until_idle();
    EXPECT_FALSE(send_cdp_request(rig.channel, PreparationStep::SemanticCall, std::nullopt));
    EXPECT_EQ(rig.owner->failures.size(), 1U);
  });
  ui_thread::on_ui_thread([] {
    // A call that fails at once, and a failed answer (the browser's error): NoAnswer.
    ChannelRig rig;
    rig.world.fail_call("CallDevToolsProtocolMethod", 1, wv2::E_FAIL, fake::FailAt::call);
    EXPECT_FALSE(start_cdp_preparation(rig.channel, 10s));
    EXPECT_EQ(rig.owner->failures, (std::vector<CdpFailure>{CdpFailure::Refused}));
    EXPECT_FALSE(rig.snapshot().outstanding);
    rig.world.cdp().on("Page.getFrameTree", [](const fake::CdpCall&) -> std::expected<Json, fake::CdpError> {
      return std::unexpected(fake::CdpError{-32000, "gone"});
    });
    ASSERT_TRUE(start_cdp_preparation(rig.channel, 10s));
    rig.world.run_until_idle();
    EXPECT_EQ(rig.owner->failures, (std::vector<CdpFailure>{CdpFailure::Refused, CdpFailure::NoAnswer}));
    // An answer past its request's limit is no answer either.
    rig.world.cdp().on("Page.getFrameTree", [](const fake::CdpCall&) -> std::expected<Json, fake::CdpError> {
      return Json{{"frameTree", {{"frame", {{"id", "F1"}, {"pad", std::string(kAgentCdpAnswerLimit, 'x')}}}}}};
    });
    ASSERT_TRUE(start_cdp_preparation(rig.channel, 10s));
    rig.world.run_until_idle();
    EXPECT_EQ(rig.owner->failures,
              (std::vector<CdpFailure>{CdpFailure::Refused, CdpFailure::NoAnswer, CdpFailure::NoAnswer}));
    EXPECT_EQ(rig.count("Runtime.enable"), 0U);
  });
  ui_thread::on_ui_thread([] {
    // An answer that finds the cell borrowed is dropped; the operation then ends at its deadline.
    ChannelRig rig;
    ASSERT_TRUE(start_cdp_preparation(rig.channel, 10s));
    {
      auto held = rig.channel->cell().try_borrow();
      rig.world.run_until_idle();
    }
    EXPECT_EQ(rig.methods(), (std::vector<std::string>{"Page.getFrameTree"}));
    EXPECT_EQ(rig.snapshot().outstanding, PreparationStep::FrameTree);
    rig.world.advance(10s);
    rig.world.run_until_idle();
    EXPECT_EQ(rig.owner->failures, (std::vector<CdpFailure>{CdpFailure::NoAnswer}));
  });
  ui_thread::on_ui_thread([] {
    // A handler invoked twice delivers once: the second answer would otherwise count for the next step.
    ChannelRig rig(true);
    ASSERT_TRUE(start_cdp_preparation(rig.channel, 10s));
    rig.world.run_until_idle();
    const int wakes = rig.owner->wakes;
    std::uint64_t serial = 0;
    if (auto state = rig.channel->cell().try_borrow_mut()) {
      state->outstanding = PreparationStep::SemanticCall;
      serial = state->outstanding_serial = state->generation;
    }
    auto completion = cdp_completion(rig.channel, PreparationStep::SemanticCall, serial, kAgentCdpAnswerLimit);
    completion(wv2::S_OK, "{\"one\":1}");
    if (auto state = rig.channel->cell().try_borrow_mut()) state->outstanding = PreparationStep::SemanticCall;
    completion(wv2::S_OK, "{\"two\":2}");
    EXPECT_EQ(rig.owner->answers, (std::vector<std::string>{"{\"one\":1}"}));
    EXPECT_EQ(rig.owner->wakes, wakes + 1);
  });
}

}  // namespace cdp_channel_test
