#pragma once
// The person's page model as the agent task's tests give it: the lead client on a compatible endpoint served by the
// loopback stand-in provider, and the streamed answers its scripts play (one tool call, or text).

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "nomvel/agentic/provider_transport/endpoints.hpp"
#include "nomvel/desktop/page_assist_reply.hpp"
#include "nomvel/http/testing/stand_in_server.hpp"
#include "nomvel/platform/secret.hpp"

namespace stand_in_page_model {

namespace pt = nomvel::agentic::provider_transport;
using nlohmann::json;
using nomvel::http::testing::Script;

class StandInKey final : public pt::LeadKeySource {
 public:
  asio::awaitable<std::expected<pt::SharedProviderKey, pt::LeadModelFailure>> key() override {
    co_return std::make_shared<const nomvel::platform::SecretText>(nomvel::platform::SecretText::copy_of("sk-loop"));
  }
  void refused() override {}
};

// The lead client of the stand-in's endpoint at `base` (its "/v1").
inline pt::LeadProviderClient stand_in_route(const std::string& base) {
  return pt::LeadProviderClient{.price = std::nullopt,
                                .base_url = base,
                                .endpoint = pt::parse_compatible_endpoint(base).value(),
                                .keys = std::make_shared<StandInKey>(),
                                .web_search_price = 0,
                                .reasoning = false,
                                .provider_number = 0,
                                .key_handle = nullptr,
                                .record_outcome = nullptr};
}

inline nomvel::page_assist::PageAssistReplyModel stand_in_model(pt::LeadProviderClient route) {
  nomvel::page_assist::PageAssistReplyModel reply;
  reply.model = "stand-in";
  reply.output_limit = 4'000;
  reply.tools = true;
  reply.stream = nomvel::desktop::page_assist_lead_stream(std::move(route), nullptr);
  return reply;
}

// One streamed answer of the given deltas, closed by its stop; `usage` adds the usage chunk a provider sends last.
inline Script stream_of(const std::vector<json>& deltas, bool usage = true) {
  Script script;
  script.headers = {{"content-type", "text/event-stream"}};
  script.framing = nomvel::http::testing::BodyFraming::Chunked;
  for (const json& delta : deltas) {
    const json chunk = {{"choices", json::array({{{"index", 0}, {"delta", delta}}})}};
    script.body.emplace_back("data: " + chunk.dump() + "\n\n");
  }
  script.body.emplace_back(std::string(R"(data: {"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"
                                       "\n\n"));
  if (usage) {
    script.body.emplace_back(std::string(R"(data: {"choices":[],"usage":{"prompt_tokens":900,"completion_tokens":40}})"
                                         "\n\n"));
  }
  script.body.emplace_back(std::string("data: [DONE]\n\n"));
  return script;
}

inline json tool_call_delta(const std::string& name, const json& arguments) {
  const json call = {{"index", 0},
                     {"id", "call_" + name},
                     {"type", "function"},
                     {"function", {{"name", name}, {"arguments", arguments.dump()}}}};
  return json{{"tool_calls", json::array({call})}};
}

// The model calls one browser tool.
inline Script tool_call(const std::string& name, const json& arguments, bool usage = true) {
  return stream_of({tool_call_delta(name, arguments)}, usage);
}

// The model writes `text`, then calls one browser tool.
inline Script said_then_tool_call(const std::string& text, const std::string& name, const json& arguments) {
  return stream_of({json{{"content", text}}, tool_call_delta(name, arguments)});
}

// The model answers in text.
inline Script final_text(const std::string& text, bool usage = true) {
  return stream_of({json{{"content", text}}}, usage);
}

}  // namespace stand_in_page_model
