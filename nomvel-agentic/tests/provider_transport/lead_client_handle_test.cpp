// A client turn whose rounds are real lead turns: the session, the lead client and its reader over HTTP on loopback,
// the stand-in serving a compatible endpoint.

#include "nomvel/agentic/provider_transport/lead_client_handle.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <memory>
#include <string>
#include <vector>

#include "agent_stand_in.hpp"
#include "fake_agent_protocol.hpp"
#include "nomvel/http/testing/stand_in_server.hpp"
#include "search_fakes.hpp"

namespace lead_client_handle_test {

using namespace fake_agent_protocol;
using nomvel::http::testing::BodyPiece;
using nomvel::http::testing::Script;
using nomvel::http::testing::StandInServer;

// Builds a whole chat-completions stream as a single body piece: a content delta, an empty delta
// with the finish reason, a usage event without choices, and the end mark. Both arguments are
// spliced into raw JSON unescaped, so a quote, backslash or line feed in them would spoil the
// event.
Script chat_stream(std::string text, const char* finish) {
  Script script;
  script.headers = {{"content-type", "text/event-stream"}};
  script.body = {BodyPiece(R"(data: {"choices":[{"index":0,"delta":{"content":")" + text + R"("}}]})" "\n\n"
                           R"(data: {"choices":[{"index":0,"delta":{},"finish_reason":")" + finish + R"("}]})" "\n\n"
                           R"(data: {"choices":[],"usage":{"prompt_tokens":900,"completion_tokens":40}})" "\n\n"
                           "data: [DONE]\n\n")};
  return script;
}

// The server is declared first and so exists before the constructor's body asks for its URL, from
// which the lead client's base URL and endpoint are both made. The client shares the key source
// with this struct, so a test can read what the turn reported to it.
struct Turn {
  explicit Turn(std::vector<Script> scripts) : server(std::move(scripts)) {
    protocol->client_wire = WireFamily::ChatCompletions;
    protocol->client_provider = ProviderKind::Compatible;
    const std::string base = server.url("/v1");
    LeadProviderClient lead{.price = std::nullopt,
                            .base_url = base,
                            .endpoint = parse_compatible_endpoint(base).value(),
                            .keys = keys,
                            .web_search_price = 0,
                            .reasoning = false,
                            .provider_number = 0,
                            .key_handle = nullptr,
                            .record_outcome = nullptr};
    LeadTurnOptions options;
    // With retrying off, a single scripted refusal is enough to end a failing turn.
    options.retry = false;
    client = std::make_shared<LeadClientHandle>(std::move(lead), "gpt-test", options);
  }
  AgentCallResult run() {
    AgentCallIdentity identity;
    identity.call_id.fill(5);
    auto session = open_client_call_session(transport, protocol->prepared(AgentRequestWire::Client), context, client,
                                            run_signal, identity);
    EXPECT_TRUE(session.has_value());
    // A function that returns a value cannot use the ASSERT macros, so a session that did not open
    // is recorded above and left here, before it is dereferenced.
    if (!session) return {};
    auto result = agent_stand_in::run_to_end(io, run_client_turn(*session, &sink));
    // Read while the session is still held, so a count of 0 comes from the turn having ended and
    // not from the session's destruction.
    registry_left = agent_context_status(transport).value().in_flight;
    search_fakes::drain_lead_transfers(io);
    return result;
  }

  StandInServer server;
  asio::io_context io;
  AgentProviderTransport transport = provider_endpoint_urls(agent_stand_in::kTestTimeouts).value();
  std::shared_ptr<FakeAgentProtocol> protocol = std::make_shared<FakeAgentProtocol>();
  std::shared_ptr<search_fakes::FixedKey> keys = std::make_shared<search_fakes::FixedKey>();
  std::shared_ptr<LeadClientHandle> client;
  FakeAgentContext context;
  RecordingSink sink;
  std::shared_ptr<RunCancellationSignal> run_signal = std::make_shared<RunCancellationSignal>();
  // Starts at a value the tests do not expect, so that a run that returned before reading the
  // registry fails their comparison with 0.
  std::size_t registry_left = 99;
};

TEST(LeadClientHandle, AClientTurnsRoundIsALeadTurnOnTheProvider) {
  Turn turn({chat_stream("hello", "stop")});
  const AgentCallResult result = turn.run();
  const auto* answered = std::get_if<AgentCallResult::Answered>(&result.value);
  ASSERT_NE(answered, nullptr);
  // 900 and 40 come from the stream's usage event, which follows the finish reason; a reader that
  // stopped at the finish reason would miss them.
  EXPECT_EQ(answered->answer.usage, (AgentCallUsage{900, 40}));
  EXPECT_EQ(answered->answer.items, (std::vector<LeadAnswerItem>{LeadText{"hello"}}));
  EXPECT_EQ(turn.sink.answers.size(), 1u);
  EXPECT_EQ(turn.registry_left, 0u);
  const auto seen = turn.server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/v1/chat/completions");
  const auto body = nlohmann::json::parse(seen[0].body);
  EXPECT_EQ(body.at("model"), "gpt-test");
  EXPECT_EQ(body.at("messages").at(0).at("role"), "user");
}

TEST(LeadClientHandle, ALeadTurnsFailureIsTheTurnsProviderFault) {
  Script refused;
  refused.status = 401;
  refused.reason = "Unauthorized";
  Turn turn({refused});
  const AgentCallResult result = turn.run();
  const auto* failed = std::get_if<AgentCallResult::Failed>(&result.value);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->fault.kind, ProviderFaultKind::Authentication);
  // The 401 has to reach the key source as well as the result, and once.
  EXPECT_EQ(turn.keys->refusals.load(), 1);
  EXPECT_EQ(turn.registry_left, 0u);
}

}  // namespace lead_client_handle_test
