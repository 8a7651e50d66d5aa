#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "agent_stand_in.hpp"
#include "nomvel/agentic/provider_transport/agent_transport.hpp"
#include "nomvel/platform/freed_secret_spy.hpp"
#include "nomvel/platform/secret.hpp"

namespace agent_requests_test {

using namespace std::chrono_literals;
using namespace nomvel::agentic::provider_transport;
using nomvel::http::ResponseField;

// ---- Building the transport ----------------------------------------------------------------------------------------

AgentClientBuild client_on(asio::io_context& io) {
  return [&io](nomvel::http::ClientOptions options) {
    return nomvel::http::HttpClient::create(io.get_executor(), std::move(options));
  };
}

TEST(AgentTransportConstruction, TimeoutsAreCheckedAgainstTheirLimits) {
  asio::io_context io;
  struct Case {
    const char* name;
    AgentTransportTimeouts timeouts;
    bool builds;
  };
  const Case cases[] = {
      {"the largest", {600s, 30s, 120s}, true},
      {"the lead's search set-up", {300s, 15s, 60s}, true},
      {"a total of 600.001 s", {600'001ms, 30s, 120s}, false},
      {"a connect of 30.001 s", {600s, 30'001ms, 120s}, false},
      {"a read of 120.001 s", {600s, 30s, 120'001ms}, false},
      {"a zero read", {600s, 30s, 0s}, false},
      {"a zero connect", {600s, 0s, 120s}, false},
      {"a connect longer than the total", {10s, 20s, 5s}, false},
      {"a read longer than the total", {10s, 5s, 20s}, false},
  };
  for (const auto& c : cases) {
    const auto built = provider_endpoint_urls(c.timeouts, AgentEndpointTable{}, client_on(io));
    EXPECT_EQ(built.has_value(), c.builds) << c.name;
    if (!c.builds) EXPECT_EQ(built.error(), AgentTransportError::InvalidTimeouts) << c.name;
  }
  EXPECT_EQ(static_cast<int>(AgentTransportError::InvalidTimeouts), 0);
}

TEST(AgentTransportConstruction, EachEndpointIsCheckedBeforeTheTimeouts) {
  asio::io_context io;
  struct Case {
    const char* name;
    AgentEndpointTable table;
  };
  const auto responses = [](std::string_view text) { return AgentEndpointTable{.responses = text}; };
  const auto count = [](std::string_view text) { return AgentEndpointTable{.token_count = text}; };
  const auto messages = [](std::string_view text) { return AgentEndpointTable{.messages = text}; };
  const Case cases[] = {
      {"a port", responses("https://api.openai.com:8443/v1/responses")},
      {"the default port written out", responses("https://api.openai.com:443/v1/responses")},
      {"scheme http", responses("http://api.openai.com/v1/responses")},
      {"a user name", responses("https://me@api.openai.com/v1/responses")},
      {"a password", responses("https://:pw@api.openai.com/v1/responses")},
      {"a query", count("https://api.openai.com/v1/responses/input_tokens?x=1")},
      {"an empty query", count("https://api.openai.com/v1/responses/input_tokens?")},
      {"a fragment", count("https://api.openai.com/v1/responses/input_tokens#f")},
      {"another path", count("https://api.openai.com/v1/responses")},
      {"another host", messages("https://api.openai.com/v1/messages")},
      {"not a URL", messages("api.anthropic.com/v1/messages")},
  };
  for (const auto& c : cases) {
    const auto built = provider_endpoint_urls({600s, 30s, 0s}, c.table, client_on(io));
    ASSERT_FALSE(built.has_value()) << c.name;
    EXPECT_EQ(built.error(), AgentTransportError::InvalidEndpoint) << c.name;
  }
  EXPECT_EQ(static_cast<int>(AgentTransportError::InvalidEndpoint), 1);
}

TEST(AgentTransportConstruction, AClientThatCannotBeBuiltIsClientUnavailable) {
  const auto built = provider_endpoint_urls({600s, 30s, 120s}, AgentEndpointTable{},
                                            [](nomvel::http::ClientOptions) { return nullptr; });
  EXPECT_EQ(built.error(), AgentTransportError::ClientUnavailable);
  EXPECT_EQ(static_cast<int>(AgentTransportError::ClientUnavailable), 2);
}

TEST(AgentTransportConstruction, TheFixedTransportHasItsLimitsUserAgentAndAnEmptyRegistry) {
  auto transport = provider_endpoint_urls({300s, 15s, 60s}).value();
  EXPECT_EQ(transport.responses.href(), "https://api.openai.com/v1/responses");
  EXPECT_EQ(transport.token_count.href(), "https://api.openai.com/v1/responses/input_tokens");
  EXPECT_EQ(transport.messages.href(), "https://api.anthropic.com/v1/messages");
  const auto& options = transport.client->options();
  EXPECT_EQ(options.user_agent, "Nomvel-Agent-Browser/0.1");
  EXPECT_EQ(options.request_limit, 300s);
  EXPECT_EQ(options.connect_limit, 15s);
  EXPECT_EQ(options.read_gap_limit, 60s);
  EXPECT_EQ(options.schemes, nomvel::http::AllowedSchemes::HttpsOnly);
  EXPECT_EQ(agent_context_status(transport).value(), (AgentContextStatus{0, false}));

  // Dropping the transport ends its context: a session still holding the registry can register nothing more.
  const auto registry = transport.registry;
  { const auto dropped = std::move(transport); }
  EXPECT_TRUE(registry->context_signal().cancelled());
  EXPECT_EQ(register_agent_call(registry, AgentCallIdentity{}).error(), AgentCallRefusal::Stopped);
}

// ---- Header values -------------------------------------------------------------------------------------------------

TEST(AgentAuthValue, TheKeyRawOrAsABearer) {
  EXPECT_EQ(agent_auth_value(true, "sk-ant-a").value().view(), "sk-ant-a");
  EXPECT_EQ(agent_auth_value(false, "sk-a").value().view(), "Bearer sk-a");
  for (const std::string_view bad : {std::string_view("sk\r\nx: 1"), std::string_view("sk\x01"), std::string_view()}) {
    EXPECT_EQ(agent_auth_value(false, bad).error(), HeaderValueError::Invalid);
    EXPECT_EQ(agent_auth_value(true, bad).error(), HeaderValueError::Invalid);
  }
}

// The value is formatted in a buffer wiped when it goes; the request's own copies are the client's to wipe, as it
// does with every sensitive field once sent.
TEST(AgentAuthValue, NoCopyOfTheKeyIsLeftInFreedMemory) {
#ifndef FREED_SECRET_SPY
  GTEST_SKIP() << "the spy sees freed blocks in address-sanitizer builds only";
#else
  ASSERT_TRUE(freed_secret_spy::install());
  const std::string key(freed_secret_spy::kPassword);
  const auto url = nomvel::url::parse("https://api.anthropic.com/v1/messages").value();
  const int leaked = freed_secret_spy::leaked_while([&] {
    for (const bool raw : {false, true}) {
      auto request = agent_stream_request(url, raw, {}, agent_auth_value(raw, key).value(), "{}").value();
      for (auto& field : request.headers) {
        if (field.sensitive) nomvel::platform::wipe_text(field.value);
      }
    }
  });
  EXPECT_GT(freed_secret_spy::frees.load(), 0);
  EXPECT_EQ(leaked, 0);
#endif
}

AgentCallIdentity golden_identity() {
  AgentCallIdentity identity;
  for (std::uint8_t i = 0; i < 16; ++i) identity.call_id[i] = i;
  identity.sequence = 0x0102030405060708;
  identity.turn = 9;
  return identity;
}

TEST(AgentRequestId, IsTheDigestOfTheIdentityAndKindInUrlSafeBase64) {
  // Computed apart from this code: SHA-256 over the 34-byte tag, a zero byte, the call id, the sequence number
  // (big-endian) and the kind byte.
  const auto count = agent_request_id(golden_identity(), AgentRequestKind::TokenCount).value();
  const auto stream = agent_request_id(golden_identity(), AgentRequestKind::Stream).value();
  EXPECT_EQ(count, "nomvel-v1-6FxmnKPTR3G3vveFakSmtlpMPrPloqrfLvg0M1TjtWI");
  EXPECT_EQ(stream, "nomvel-v1-LOQHrgmIJZUntksp7NJHx8I3asZ9_a89ak6ukcEMfPg");
  for (const auto& id : {count, stream}) {
    ASSERT_EQ(id.size(), 53u);
    EXPECT_TRUE(id.starts_with("nomvel-v1-"));
    EXPECT_EQ(id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 10),
              std::string::npos);
  }
  // The fields beyond the call id and the sequence number do not enter it: a retry of one request repeats it.
  auto other_turn = golden_identity();
  other_turn.turn = 1;
  EXPECT_EQ(agent_request_id(other_turn, AgentRequestKind::Stream).value(), stream);
  auto other_call = golden_identity();
  other_call.call_id[0] = 0x80;
  EXPECT_NE(agent_request_id(other_call, AgentRequestKind::Stream).value(), stream);
}

// ---- The requests on the wire --------------------------------------------------------------------------------------

// The fields this transport sets, in the order they arrived; the client's own (Host, User-Agent, framing) left out.
std::vector<std::pair<std::string, std::string>> own_fields(const nomvel::http::testing::SeenRequest& seen) {
  static const std::vector<std::string> ours{"content-type", "accept",    "accept-encoding",  "cache-control",
                                             "x-api-key",    "anthropic-version", "authorization", "x-client-request-id"};
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [name, value] : seen.headers) {
    for (const auto& own : ours)
      if (nomvel::http::same_field_name(name, own)) out.emplace_back(own, value);
  }
  return out;
}

TEST(AgentRequests, EachRequestSendsItsFieldsInOrderToItsEndpoint) {
  constexpr std::string_view kOpenAiKey = "sk-agent-test-key-0001";
  constexpr std::string_view kAnthropicKey = "sk-ant-agent-test-key-0002";
  asio::io_context io;
  auto server = agent_stand_in::serve({agent_stand_in::Script{}});
  auto transport = agent_stand_in::transport_to(io, *server);
  const auto identity = golden_identity();
  const auto openai_auth = agent_auth_value(false, kOpenAiKey).value();
  const auto anthropic_auth = agent_auth_value(true, kAnthropicKey).value();

  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  std::vector<nomvel::http::Request> requests;
  requests.push_back(agent_stream_request(transport.responses, false, identity, openai_auth, R"({"a":1})").value());
  requests.push_back(agent_stream_request(transport.messages, true, identity, anthropic_auth, R"({"b":2})").value());
  requests.push_back(agent_count_request(transport.token_count, identity, openai_auth, R"({"c":3})").value());
  const auto final_url = [&](nomvel::http::Request request) -> asio::awaitable<std::string> {
    auto answered = co_await transport.client->send(std::move(request));
    co_return answered ? answered->final_url() : std::string("failed");
  };
  const std::string urls[] = {"https://api.openai.com/v1/responses", "https://api.anthropic.com/v1/messages",
                              "https://api.openai.com/v1/responses/input_tokens"};
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(agent_stand_in::run_to_end(io, final_url(std::move(requests[i]))), urls[i]);
  }
  const std::string logged = ::testing::internal::GetCapturedStderr() + ::testing::internal::GetCapturedStdout();

  const auto seen = server->requests();
  ASSERT_EQ(seen.size(), 3u);
  using Fields = std::vector<std::pair<std::string, std::string>>;
  const std::string bearer = "Bearer " + std::string(kOpenAiKey);
  EXPECT_EQ(seen[0].target, "/v1/responses");
  EXPECT_EQ(own_fields(seen[0]), (Fields{{"content-type", "application/json"},
                                         {"accept", "text/event-stream"},
                                         {"accept-encoding", "identity"},
                                         {"cache-control", "no-store"},
                                         {"authorization", bearer},
                                         {"x-client-request-id", agent_request_id(identity, AgentRequestKind::Stream).value()}}));
  EXPECT_EQ(seen[1].target, "/v1/messages");
  EXPECT_EQ(seen[1].values("host"), std::vector<std::string>{"api.anthropic.com"});
  EXPECT_EQ(own_fields(seen[1]), (Fields{{"content-type", "application/json"},
                                         {"accept", "text/event-stream"},
                                         {"accept-encoding", "identity"},
                                         {"cache-control", "no-store"},
                                         {"x-api-key", std::string(kAnthropicKey)},
                                         {"anthropic-version", "2023-06-01"}}));
  EXPECT_EQ(seen[2].target, "/v1/responses/input_tokens");
  EXPECT_EQ(own_fields(seen[2]), (Fields{{"content-type", "application/json"},
                                         {"accept", "application/json"},
                                         {"accept-encoding", "identity"},
                                         {"cache-control", "no-store"},
                                         {"authorization", bearer},
                                         {"x-client-request-id",
                                          agent_request_id(identity, AgentRequestKind::TokenCount).value()}}));
  const std::string bodies[] = {R"({"a":1})", R"({"b":2})", R"({"c":3})"};
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].method, "POST");
    EXPECT_EQ(seen[i].body, bodies[i]);
    EXPECT_EQ(seen[i].values("user-agent"), std::vector<std::string>{"Nomvel-Agent-Browser/0.1"});
  }
  EXPECT_EQ(logged.find(kOpenAiKey), std::string::npos);
  EXPECT_EQ(logged.find(kAnthropicKey), std::string::npos);
}

TEST(AgentRequests, TheKeyFieldsAreSensitiveAndABadAuthValueBuildsNothing) {
  const auto url = nomvel::url::parse("https://api.openai.com/v1/responses").value();
  const auto auth = agent_auth_value(false, "sk-a").value();
  for (const auto& request : {agent_stream_request(url, false, {}, auth, "{}").value(),
                              agent_stream_request(url, true, {}, auth, "{}").value(),
                              agent_count_request(url, {}, auth, "{}").value()}) {
    for (const auto& field : request.headers) {
      const bool keyed = field.name == "authorization" || field.name == "x-api-key";
      EXPECT_EQ(field.sensitive, keyed) << field.name;
    }
  }
  const nomvel::platform::SecretText broken(std::string("Bearer sk\r\nx-injected: 1"));
  EXPECT_EQ(agent_stream_request(url, false, {}, broken, "{}").error(), HeaderValueError::Invalid);
  EXPECT_EQ(agent_stream_request(url, true, {}, broken, "{}").error(), HeaderValueError::Invalid);
  EXPECT_EQ(agent_count_request(url, {}, broken, "{}").error(), HeaderValueError::Invalid);
}

// ---- Response checks -----------------------------------------------------------------------------------------------

std::vector<ResponseField> fields(std::initializer_list<std::pair<std::string, std::string>> list) {
  std::vector<ResponseField> out;
  for (const auto& [name, value] : list) out.push_back({name, value});
  return out;
}

TEST(AgentResponseChecks, HeaderBytesAreCountedWithThirtyTwoPerField) {
  // Two fields: 1 + 1 + 32 for the first, the second filling the rest of 65,536 exactly.
  const std::size_t rest = 65'536 - 34 - 32 - 1;
  EXPECT_TRUE(response_headers_within_limit(fields({{"a", "b"}, {"c", std::string(rest, 'x')}})));
  EXPECT_FALSE(response_headers_within_limit(fields({{"a", "b"}, {"c", std::string(rest + 1, 'x')}})));
  EXPECT_TRUE(response_headers_within_limit({}));
}

TEST(AgentResponseChecks, ContentLength) {
  struct Case {
    std::vector<ResponseField> headers;
    bool passes;
  };
  const Case cases[] = {
      {{}, true},
      {fields({{"Content-Length", "0"}}), true},
      {fields({{"content-length", "1024"}}), true},
      {fields({{"Content-Length", "010"}}), false},
      {fields({{"Content-Length", "1025"}}), false},
      {fields({{"Content-Length", "-1"}}), false},
      {fields({{"Content-Length", "+1"}}), false},
      {fields({{"Content-Length", ""}}), false},
      {fields({{"Content-Length", "18446744073709551616"}}), false},
      {fields({{"Content-Length", "5"}, {"content-length", "5"}}), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(content_length_within(c.headers, kMaxTokenCountBodyBytes), c.passes)
        << (c.headers.empty() ? "none" : c.headers[0].value);
  }
}

TEST(AgentResponseChecks, ContentEncoding) {
  EXPECT_TRUE(identity_encoding({}));
  EXPECT_TRUE(identity_encoding(fields({{"Content-Encoding", "IDENTITY"}})));
  EXPECT_FALSE(identity_encoding(fields({{"Content-Encoding", "gzip"}})));
  EXPECT_FALSE(identity_encoding(fields({{"Content-Encoding", "identity"}, {"content-encoding", "identity"}})));
}

TEST(AgentResponseChecks, ContentType) {
  struct Case {
    std::vector<ResponseField> headers;
    bool event_stream, json;
  };
  const Case cases[] = {
      {fields({{"Content-Type", "Text/Event-Stream; Charset=UTF-8"}}), true, false},
      {fields({{"Content-Type", "text/event-stream;"}}), true, false},
      {fields({{"Content-Type", " text/event-stream \t"}}), true, false},
      {fields({{"Content-Type", "text/event-stream;;x=1"}}), true, false},
      {fields({{"Content-Type", "text/event-stream; charset=utf-8;"}}), true, false},
      {fields({{"Content-Type", "application/json; charset=utf-8"}}), false, true},
      {fields({{"Content-Type", "text/event-stream; charset=latin1"}}), false, false},
      {fields({{"Content-Type", "text/event-stream; charset=utf-8; x=1"}}), false, false},
      {fields({{"Content-Type", "text/event-stream; x=1"}}), false, false},
      {fields({{"Content-Type", "text/event-stream"}, {"content-type", "text/event-stream"}}), false, false},
      {fields({{"Content-Type", "text/event-stream\x01"}}), false, false},
      {fields({{"Content-Type", "text/event-stream\xc3\xa9"}}), false, false},
      {fields({{"Content-Type", "text/plain"}}), false, false},
      {{}, false, false},
  };
  for (const auto& c : cases) {
    const std::string name = c.headers.empty() ? "none" : c.headers[0].value;
    EXPECT_EQ(is_event_stream_content_type(c.headers), c.event_stream) << name;
    EXPECT_EQ(is_json_content_type(c.headers), c.json) << name;
  }
}

TEST(AgentResponseChecks, InputTokenCount) {
  struct Case {
    std::string_view body;
    std::optional<std::uint32_t> count;
  };
  const Case cases[] = {
      {R"({"object":"response.input_tokens","input_tokens":12})", 12},
      {R"({"input_tokens":0,"object":"response.input_tokens"})", 0},
      {R"({"object":"response.input_tokens","input_tokens":4294967295})", 4'294'967'295u},
      {R"({"object":"response.input_tokens","input_tokens":4294967296})", std::nullopt},
      {R"({"object":"response.input_tokens","input_tokens":-1})", std::nullopt},
      {R"({"object":"response.input_tokens","input_tokens":1.0})", std::nullopt},
      {R"({"object":"response.input_tokens","input_tokens":"12"})", std::nullopt},
      {R"({"object":"response.input_tokens","input_tokens":12,"extra":1})", std::nullopt},
      {R"({"object":"response","input_tokens":12})", std::nullopt},
      {R"({"object":"response.input_tokens"})", std::nullopt},
      {R"([12])", std::nullopt},
      {R"({"object":"response.input_tokens","input_tokens":12)", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto read = read_input_token_count(c.body);
    EXPECT_EQ(read.has_value(), c.count.has_value()) << c.body;
    if (read && c.count) EXPECT_EQ(*read, *c.count) << c.body;
  }
}

// ---- Status --------------------------------------------------------------------------------------------------------

TEST(ClassifyProviderStatus, KindsAndRetryAfter) {
  using K = ProviderFaultKind;
  struct Case {
    int status;
    std::vector<ResponseField> headers;
    K kind;
    std::optional<std::uint64_t> delay;
  };
  const auto after = [](std::string value) { return fields({{"Retry-After", std::move(value)}}); };
  const Case cases[] = {
      {401, after("120"), K::Authentication, std::nullopt},
      {403, after("120"), K::Permission, std::nullopt},
      {404, {}, K::NotFound, std::nullopt},
      {409, after("120"), K::Conflict, std::nullopt},
      {418, after("120"), K::InvalidRequest, std::nullopt},
      {400, {}, K::InvalidRequest, std::nullopt},
      {302, after("120"), K::Protocol, std::nullopt},
      {501, after("120"), K::Provider, std::nullopt},
      {505, {}, K::Provider, std::nullopt},
      {530, {}, K::Provider, std::nullopt},
      {101, {}, K::Provider, std::nullopt},
      {429, after("120"), K::RateLimited, 120'000},
      {408, after("120"), K::Timeout, 120'000},
      {503, after("120"), K::Overloaded, 120'000},
      {500, {}, K::Overloaded, std::nullopt},
      {502, after("1"), K::Overloaded, 1'000},
      {504, after("86400"), K::Overloaded, 86'400'000},
      {529, after("86401"), K::Overloaded, std::nullopt},
      {429, after("0"), K::RateLimited, std::nullopt},
      {429, after("0120"), K::RateLimited, std::nullopt},
      {429, after("1.5"), K::RateLimited, std::nullopt},
      {429, after("Wed, 21 Oct 2026 07:28:00 GMT"), K::RateLimited, std::nullopt},
      {429, after("99999999999999999999"), K::RateLimited, std::nullopt},
      {429, fields({{"Retry-After", "120"}, {"retry-after", "120"}}), K::RateLimited, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto fault = classify_provider_status(c.status, c.headers);
    EXPECT_EQ(fault.kind, c.kind) << c.status;
    EXPECT_EQ(fault.retry_after_ms, c.delay) << c.status << " " << (c.headers.empty() ? "" : c.headers[0].value);
    EXPECT_EQ(fault.protocol, kNoProtocolFault);
    EXPECT_EQ(fault.phase, kNoDecoderPhase);
  }
}

}  // namespace agent_requests_test
