#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "nomvel/agentic/provider_transport/builtin_routes.hpp"
#include "nomvel/agentic/provider_transport/model_search.hpp"
#include "provider_transport/agent_stand_in.hpp"
#include "provider_transport/provider_answers.hpp"

namespace model_search_exchange_test {

using namespace nomvel::agentic::provider_transport;
using nomvel::http::testing::BodyFraming;
using nomvel::http::testing::BodyPiece;
using nomvel::http::testing::Script;
using provider_answers::json_answer;
using nomvel::http::testing::StandInServer;
using json = nlohmann::json;

// A whole answer of luna: one search, one cited sentence.
std::string luna_answer() {
  const json citation = {{"type", "url_citation"},
                         {"url", "https://a.example/?utm_medium=m"},
                         {"title", "Notes"},
                         {"start_index", 0},
                         {"end_index", 9}};
  const json text = {
      {"type", "output_text"}, {"text", "Rust 1.80 shipped in July."}, {"annotations", json::array({citation})}};
  const json search = {
      {"type", "web_search_call"}, {"id", "ws_x1"}, {"status", "completed"}, {"action", {{"type", "search"}}}};
  const json message = {
      {"type", "message"}, {"role", "assistant"}, {"status", "completed"}, {"content", json::array({text})}};
  return json{{"id", "resp_x1"},
              {"object", "response"},
              {"status", "completed"},
              {"model", "gpt-6-luna"},
              {"service_tier", "default"},
              {"output", json::array({search, message})},
              {"usage",
               {{"input_tokens", 900},
                {"input_tokens_details", {{"cached_tokens", 0}}},
                {"output_tokens", 100},
                {"output_tokens_details", {{"reasoning_tokens", 0}}},
                {"total_tokens", 1'000}}}}
      .dump();
}


SharedProviderKey key_of(std::string_view text) {
  return std::make_shared<const nomvel::platform::SecretText>(nomvel::platform::SecretText::copy_of(text));
}

struct Rig {
  asio::io_context io;
  std::unique_ptr<StandInServer> server;
  std::shared_ptr<AgentProviderTransport> transport;

  explicit Rig(std::vector<Script> scripts) : server(agent_stand_in::serve(std::move(scripts))) {
    transport = std::make_shared<AgentProviderTransport>(agent_stand_in::transport_to(io, *server));
  }

  ModelSearchExchange post(std::string body = R"({"model":"gpt-6-luna"})", std::string_view key = "sk-test") {
    return agent_stand_in::run_to_end(io, post_model_search_request(transport, key_of(key), std::move(body),
                                                                    builtin_route_gpt6_luna(4'096).value(),
                                                                    model_search_helpers()));
  }
};

TEST(ModelSearchExchange, WhatIsSentAndTheAnswerRead) {
  const std::string body = run_model_web_search(builtin_route_gpt6_luna(4'096).value(), "rust release", {}).value();
  Rig rig({json_answer(luna_answer())});
  const ModelSearchExchange exchange = rig.post(body);
  ASSERT_EQ(rig.server->requests().size(), 1u);
  const auto seen = rig.server->requests()[0];
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/v1/responses");
  EXPECT_EQ(seen.body, body);
  EXPECT_EQ(seen.values("content-type"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(seen.values("accept"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(seen.values("accept-encoding"), std::vector<std::string>{"identity"});
  EXPECT_EQ(seen.values("cache-control"), std::vector<std::string>{"no-store"});
  EXPECT_EQ(seen.values("authorization"), std::vector<std::string>{"Bearer sk-test"});

  EXPECT_TRUE(exchange.sent);
  EXPECT_TRUE(exchange.responded);
  EXPECT_EQ(exchange.status, 200);
  EXPECT_EQ(exchange.answer_bytes, luna_answer().size());
  ASSERT_TRUE(exchange.reading);
  const auto* answer = std::get_if<ModelSearchAnswer>(&*exchange.reading);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->search_call_id, "ws_x1");
  EXPECT_EQ(answer->citations.at(0).url, "https://a.example/");
}

TEST(ModelSearchExchange, ResponsesNotRead) {
  Script gzip = json_answer(luna_answer());
  gzip.headers.emplace_back("content-encoding", "gzip");
  Script html = json_answer(luna_answer());
  html.headers = {{"content-type", "text/html"}};
  Script declared_long = json_answer(std::string(kMaxPublicSearchAnswerBytes + 1, ' '));
  Script streamed_long;
  streamed_long.headers = {{"content-type", "application/json"}};
  streamed_long.framing = BodyFraming::Chunked;
  streamed_long.body = nomvel::http::testing::pieces_of(std::string(kMaxPublicSearchAnswerBytes + 1, ' '), 65'536);
  struct Case {
    const char* name;
    Script script;
    int status;
  };
  const std::vector<Case> cases = {
      {"a server error", json_answer(luna_answer(), 500), 500},
      {"a refused key", json_answer("{}", 401), 401},
      {"gzip", gzip, 200},
      {"not JSON", html, 200},
      {"a Content-Length of 524,289", declared_long, 200},
      {"a streamed body past 524,288 bytes", streamed_long, 200},
  };
  for (const Case& c : cases) {
    Rig rig({c.script});
    const ModelSearchExchange exchange = rig.post();
    EXPECT_TRUE(exchange.responded) << c.name;
    EXPECT_EQ(exchange.status, c.status) << c.name;
    EXPECT_FALSE(exchange.reading) << c.name;
  }
}

TEST(ModelSearchExchange, BrokenTransfersAndNoResponse) {
  {
    // The bytes that came are handed on, and as an incomplete JSON text they read as no answer at all.
    Script cut = json_answer(luna_answer());
    cut.cut_after = 100;
    Rig rig({cut});
    const ModelSearchExchange exchange = rig.post();
    EXPECT_EQ(exchange.status, 200);
    EXPECT_EQ(exchange.answer_bytes, 100u);
    ASSERT_TRUE(exchange.reading);
    EXPECT_TRUE(std::holds_alternative<ModelSearchInvalid>(*exchange.reading));
  }
  {
    Script closed;
    closed.close_before_head = true;
    Rig rig({closed});
    const ModelSearchExchange exchange = rig.post();
    EXPECT_TRUE(exchange.sent);
    EXPECT_FALSE(exchange.responded);
    EXPECT_FALSE(exchange.status);
  }
  {
    // Nothing listens where the client is routed any more: the connection is refused.
    Rig rig({json_answer(luna_answer())});
    rig.server.reset();
    const ModelSearchExchange exchange = rig.post();
    EXPECT_TRUE(exchange.sent);
    EXPECT_FALSE(exchange.responded);
    EXPECT_FALSE(exchange.status);
    EXPECT_FALSE(exchange.reading);
  }
  {
    Rig rig({json_answer(luna_answer())});
    const ModelSearchExchange exchange = rig.post(R"({"model":"gpt-6-luna"})", "sk-\ntest");
    EXPECT_FALSE(exchange.sent) << "a key that is no header value sends nothing";
    EXPECT_TRUE(rig.server->requests().empty());
  }
}

}  // namespace model_search_exchange_test
