#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "nomvel/agentic/provider_transport/builtin_routes.hpp"
#include "nomvel/agentic/provider_transport/completion_body.hpp"

namespace completion_body_test {

using namespace nomvel::agentic::provider_transport;
using json = nlohmann::json;

using nomvel::agentic::agent_protocol::ModelRoute;

ModelRoute route_for(const BuiltinRouteSpec& spec, std::uint32_t output_limit) {
  const auto handle = builtin_provider_from_spec(agent_route_rules(), spec);
  EXPECT_TRUE(handle);
  auto route = agent_route_rules().open_model_route(handle->offer, output_limit);
  EXPECT_TRUE(route);
  return *route;
}

TEST(ProviderCompletionBody, GoldenBodies) {
  BuiltinRouteSpec low = kGpt6LunaSpec;
  low.default_effort = ReasoningEffort::Low;
  const std::vector<ResponsesInputItem> items = {
      {.kind = ResponsesInputKind::Message,
       .role = ResponsesInputRole::Developer,
       .content = {{"type", "message"}, {"content", json::array({{{"type", "input_text"}, {"text", "ctx"}}})}}},
      {.kind = ResponsesInputKind::Item, .content = {{"type", "function_call_output"}, {"call_id", "c1"},
                                                     {"output", "ok"}}},
  };
  struct Case {
    std::string_view name;
    ModelRoute route;
    std::string_view source;
    std::vector<ResponsesInputItem> input;
    std::string_view golden;
  };
  const Case cases[] = {
      {"search on gpt-6-luna at low", route_for(low, 4'096), "rust (past week)", {},
       R"j({"input":[{"content":"rust (past week)","role":"user"}],"instructions":"Answer.","max_output_tokens":4096,)j"
       R"j("model":"gpt-6-luna","parallel_tool_calls":false,"reasoning":{"effort":"low"},"service_tier":"default",)j"
       R"j("store":false,"stream":false,"tools":[],"truncation":"disabled"})j"},
      {"a route without effort, items in order", route_for(kGpt41MiniSearchSpec, 2'048), "", items,
       R"j({"input":[{"content":[{"text":"ctx","type":"input_text"}],"role":"developer","type":"message"},)j"
       R"j({"call_id":"c1","output":"ok","type":"function_call_output"}],"instructions":"Answer.",)j"
       R"j("max_output_tokens":2048,"model":"gpt-4.1-mini-2025-04-14","parallel_tool_calls":false,)j"
       R"j("reasoning":{"effort":"none"},"service_tier":"default","store":false,"stream":false,"tools":[],)j"
       R"j("truncation":"disabled"})j"},
  };
  for (const Case& c : cases) {
    const auto body = run_provider_completion(c.route, "Answer.", c.source, c.input);
    ASSERT_TRUE(body) << c.name;
    EXPECT_EQ(body->dump(), c.golden) << c.name;
  }
}

TEST(ProviderCompletionBody, MessageItems) {
  struct Case {
    std::string_view name;
    ResponsesInputItem item;
    std::optional<std::string_view> written;  // none: fails with the content text
  };
  const Case cases[] = {
      {"role added", {.role = ResponsesInputRole::Assistant, .content = {{"content", "hi"}}},
       R"({"content":"hi","role":"assistant"})"},
      {"role kept", {.role = ResponsesInputRole::User, .content = {{"content", "hi"}, {"role", "system"}}},
       R"({"content":"hi","role":"system"})"},
      {"role-less kind", {.kind = ResponsesInputKind::Item, .content = {{"id", "rs_1"}, {"type", "item_reference"}}},
       R"({"id":"rs_1","type":"item_reference"})"},
      {"string content", {.content = "hello"}, std::nullopt},
      {"array content", {.content = json::array({1})}, std::nullopt},
      {"null content", {.kind = ResponsesInputKind::Item, .content = nullptr}, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto written = write_input_message_item(c.item);
    if (!c.written) {
      EXPECT_EQ(written, std::unexpected(CompletionBodyFailure{"Input content must serialize to an object"})) << c.name;
      continue;
    }
    ASSERT_TRUE(written) << c.name;
    EXPECT_EQ(written->dump(), *c.written) << c.name;
  }
  EXPECT_EQ(write_message_role(ResponsesInputRole::Developer), "developer");
  EXPECT_EQ(write_message_role(ResponsesInputRole::System), "system");
}

TEST(ProviderCompletionBody, AFailingItemFailsTheWholeBody) {
  const std::vector<ResponsesInputItem> input = {{.content = {{"content", "fine"}}}, {.content = "not an object"}};
  const auto body = run_provider_completion(route_for(kGpt56LunaSpec, 1'000), "x", "text", input);
  EXPECT_EQ(body, std::unexpected(CompletionBodyFailure{"Input content must serialize to an object"}));
  EXPECT_FALSE(run_provider_completion(ModelRoute{}, "x", "text", {})) << "a route without its offer";
  ModelRoute unknown_effort = route_for(kGpt56LunaSpec, 1'000);
  auto offer = std::make_shared<nomvel::agentic::agent_protocol::ModelOffer>(*unknown_effort.offer);
  offer->reasoning = 6;
  unknown_effort.offer = std::move(offer);
  EXPECT_FALSE(run_provider_completion(unknown_effort, "x", "text", {})) << "an effort index past the last";
}

}  // namespace completion_body_test
