#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/agentic/provider_transport/decision_client.hpp"
#include "nomvel/http/testing/stand_in_server.hpp"
#include "provider_transport/agent_stand_in.hpp"
#include "provider_transport/decision_client_steps.hpp"
#include "provider_transport/provider_answers.hpp"

namespace decision_client_test {

using namespace std::chrono_literals;
using namespace nomvel::agentic::provider_transport;
using nomvel::http::ResponseField;
using nomvel::http::testing::Script;
using nomvel::http::testing::StandInServer;
using nomvel::platform::SecretText;

const nomvel::http::testing::TestCertificates& decision_client_certificates() {
  static const auto made = nomvel::http::testing::make_test_certificates({std::string(kDecisionServiceHost)});
  return made.value();
}

AgentTransportTimeouts settings_of(std::chrono::nanoseconds total, std::chrono::nanoseconds connect,
                                   std::chrono::nanoseconds read) {
  return AgentTransportTimeouts{total, connect, read};
}

TEST(HostedDecisionClient, EachLimitIsHeldToFifteenSecondsAndTheFixedSettingsAreSet) {
  struct Case {
    std::chrono::nanoseconds asked;
    std::chrono::milliseconds applied;
  };
  const std::vector<Case> cases = {
      {20s, 15s}, {15'000ms, 15s}, {15'001ms, 15s}, {3s, 3s}, {std::chrono::nanoseconds(1), 1ms}, {0s, 1ms}};
  for (const Case& c : cases) {
    const auto total = hosted_client_options(settings_of(c.asked, 5s, 5s));
    const auto connect = hosted_client_options(settings_of(5s, c.asked, 5s));
    const auto read = hosted_client_options(settings_of(5s, 5s, c.asked));
    EXPECT_EQ(total.request_limit, c.applied) << c.asked.count();
    EXPECT_EQ(connect.connect_limit, c.applied) << c.asked.count();
    EXPECT_EQ(read.read_gap_limit, c.applied) << c.asked.count();
  }
  const auto options = hosted_client_options(settings_of(20s, 20s, 20s));
  EXPECT_EQ(options.user_agent, "Nomvel-Agent-Browser/0.1");
  EXPECT_EQ(options.idle_connection_limit, 60s);
  EXPECT_EQ(options.schemes, nomvel::http::AllowedSchemes::HttpsOnly);
}

TEST(HostedDecisionClient, ABadEndpointOrAFailedClientBuildIsRefusedWithItsKind) {
  bool built = false;
  const AgentClientBuild counting = [&built](nomvel::http::ClientOptions) {
    built = true;
    return std::unique_ptr<nomvel::http::HttpClient>();
  };
  const auto bad = decision_client_detail::build_hosted_service_client_at("https://[bad/v1/systemone",
                                                                          settings_of(10s, 5s, 5s),
                                                                          SecretText("ts-key"), counting);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), HostedClientFailure::BadEndpoint);
  EXPECT_FALSE(built) << "nothing is built for an endpoint that does not parse";

  const auto refused = build_hosted_service_client(settings_of(10s, 5s, 5s), SecretText("ts-key"), counting);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), HostedClientFailure::ClientUnavailable);
  EXPECT_TRUE(built);
}

struct HostedRig {
  explicit HostedRig(Script script, AgentTransportTimeouts settings = AgentTransportTimeouts{10s, 5s, 5s}) {
    server = std::make_unique<StandInServer>([script](const nomvel::http::testing::SeenRequest&) { return script; },
                                             decision_client_certificates());
    auto made = build_hosted_service_client(settings, SecretText("ts-key"), [this](nomvel::http::ClientOptions o) {
      auto client = nomvel::http::HttpClient::create(io.get_executor(), std::move(o));
      if (client) {
        nomvel::http::testing::route_to_stand_in(*client, *server, {std::string(kDecisionServiceHost)},
                                                 decision_client_certificates().ca_pem);
      }
      return client;
    });
    EXPECT_TRUE(made.has_value());
    if (made) hosted.emplace(std::move(*made));
  }
  // One POST to the service's endpoint, as the service call sends it; the body read to its end when there is one.
  struct Sent {
    std::expected<int, nomvel::http::FailureKind> status = std::unexpected(nomvel::http::FailureKind::Transport);
    std::optional<nomvel::http::FailureKind> body_failure;
  };
  Sent post() {
    nomvel::http::Request request;
    request.method = "POST";
    request.url = std::string(hosted->service.endpoint.href());
    request.body = "{}";
    return agent_stand_in::run_to_end(io, [](std::shared_ptr<nomvel::http::HttpClient> client,
                                             nomvel::http::Request sending) -> asio::awaitable<Sent> {
      Sent sent;
      auto answered = co_await client->send(std::move(sending));
      if (!answered) {
        sent.status = std::unexpected(answered.error().kind);
        co_return sent;
      }
      sent.status = answered->status();
      auto body = co_await nomvel::http::read_body_within(*answered, 1 << 20);
      if (!body) sent.body_failure = body.error().failure.kind;
      co_return sent;
    }(hosted->service.client, std::move(request)));
  }

  asio::io_context io;
  std::unique_ptr<StandInServer> server;
  std::optional<HostedServiceClient> hosted;
};

TEST(HostedDecisionClient, ReachesTheServiceOverHttpsAsTheAgentWithoutRefererOrRedirects) {
  HostedRig rig(provider_answers::json_answer("{}"));
  ASSERT_TRUE(rig.hosted.has_value());
  EXPECT_EQ(rig.hosted->service.endpoint.host(), kDecisionServiceHost);
  EXPECT_EQ(rig.hosted->service.key->view(), "ts-key");
  const auto sent = rig.post();
  ASSERT_TRUE(sent.status.has_value());
  EXPECT_EQ(*sent.status, 200);
  const auto seen = rig.server->requests();
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].target, kDecisionServicePath);
  EXPECT_EQ(seen[0].values("user-agent"), std::vector<std::string>{"Nomvel-Agent-Browser/0.1"});
  EXPECT_TRUE(seen[0].values("referer").empty());

  Script moved = provider_answers::json_answer(302, "{}");
  moved.headers.emplace_back("location", "https://decisions.nomvel.app/elsewhere");
  HostedRig redirected(moved);
  const auto answered = redirected.post();
  ASSERT_TRUE(answered.status.has_value());
  EXPECT_EQ(*answered.status, 302) << "a redirect is the answer, never followed";
  EXPECT_EQ(redirected.server->requests().size(), 1U);
}

TEST(HostedDecisionClient, AStallingServiceEndsWithinTheTotalLimit) {
  Script stalled = provider_answers::json_answer("{\"model\":\"vaz-1.13.0\"}");
  stalled.stall_after = 0;
  HostedRig rig(stalled, AgentTransportTimeouts{1s, 1s, 15s});
  const auto started = std::chrono::steady_clock::now();
  const auto sent = rig.post();
  const auto took = std::chrono::steady_clock::now() - started;
  const auto failure = sent.status ? sent.body_failure : std::optional(sent.status.error());
  EXPECT_EQ(failure, nomvel::http::FailureKind::Timeout);
  EXPECT_LT(took, 5s);
}

TEST(HostedDecisionClient, TheRetryDelayIsTheBaseOrTheOneReadableRetryAfter) {
  // 2027-01-01T00:00:00Z as 100-ns ticks since 1601, and HTTP dates 3 s after it in each of the three forms.
  constexpr std::uint64_t kNow = 1'798'761'600ULL * 10'000'000ULL + kTicksTo1970;
  struct Case {
    const char* name;
    std::vector<std::string> values;
    std::uint32_t attempt;
    std::optional<std::chrono::milliseconds> delay;
  };
  const std::vector<Case> cases = {
      {"attempt 1 without the header", {}, 1, 250ms},
      {"attempt 3 without the header", {}, 3, 1s},
      {"attempt 0 counts as 1", {}, 0, 250ms},
      {"attempt 65 cannot be waited", {}, 65, std::nullopt},
      {"two seconds asked", {"2"}, 1, 2s},
      {"zero seconds asked", {"0"}, 1, 250ms},
      {"seconds past 64 bits", {"18446744073709551616"}, 1, std::nullopt},
      {"two headers", {"2", "2"}, 1, std::nullopt},
      {"an empty value", {""}, 1, std::nullopt},
      {"a control byte", {"1\x01"}, 1, std::nullopt},
      {"an IMF date", {"Fri, 01 Jan 2027 00:00:03 GMT"}, 1, 3s},
      {"an RFC 850 date", {"Friday, 01-Jan-27 00:00:03 GMT"}, 1, 3s},
      {"an asctime date", {"Fri Jan  1 00:00:03 2027"}, 1, 3s},
      {"a past date", {"Thu, 31 Dec 2026 23:00:00 GMT"}, 2, 500ms},
      {"no date at all", {"tomorrow"}, 1, std::nullopt},
  };
  for (const Case& c : cases) {
    std::vector<ResponseField> headers{{"content-type", "application/json"}};
    for (const std::string& value : c.values) headers.push_back({"Retry-After", value});
    EXPECT_EQ(retry_after_delay(headers, c.attempt, kNow), c.delay) << c.name;
  }
  // The adapter places the wall clock on the same ticks.
  const auto wall = std::chrono::system_clock::time_point(std::chrono::seconds(1'798'761'600));
  EXPECT_EQ(ticks_since_1601(wall), kNow);
  const std::vector<ResponseField> dated{{"retry-after", "Fri, 01 Jan 2027 00:00:03 GMT"}};
  EXPECT_EQ(hosted_retry_delay()(dated, 1, wall), 3s);
}

}  // namespace decision_client_test
