#pragma once
// The agents' providers on the loopback stand-in: TLS at the real OpenAI and Anthropic hosts, a transport whose
// client is routed there and trusts the test authority, and a coroutine run to its end on the test's io_context.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "nomvel/agentic/provider_transport/agent_transport.hpp"
#include "nomvel/http/testing/stand_in_server.hpp"

namespace agent_stand_in {

using nomvel::http::testing::Script;
using nomvel::http::testing::StandInServer;

inline const std::vector<std::string>& agent_hosts() {
  static const std::vector<std::string> hosts{"api.openai.com", "api.anthropic.com"};
  return hosts;
}

inline const nomvel::http::testing::TestCertificates& certificates() {
  static const auto made = nomvel::http::testing::make_test_certificates(agent_hosts());
  return made.value();
}

// Each request takes the next script; the last answers the rest.
inline std::unique_ptr<StandInServer> serve(std::vector<Script> scripts) {
  return std::make_unique<StandInServer>(
      [scripts = std::move(scripts), next = std::size_t{0}](const nomvel::http::testing::SeenRequest&) mutable {
        return scripts.at(std::min(next++, scripts.size() - 1));
      },
      certificates());
}

inline constexpr nomvel::agentic::provider_transport::AgentTransportTimeouts kTestTimeouts{
    std::chrono::seconds(20), std::chrono::seconds(5), std::chrono::seconds(20)};

// The fixed endpoints, with a client on `io` that the stand-in answers for both hosts.
inline nomvel::agentic::provider_transport::AgentProviderTransport transport_to(
    asio::io_context& io, const StandInServer& server,
    const nomvel::agentic::provider_transport::AgentTransportTimeouts& timeouts = kTestTimeouts) {
  using namespace nomvel::agentic::provider_transport;
  auto built = provider_endpoint_urls(timeouts, AgentEndpointTable{}, [&](nomvel::http::ClientOptions options) {
    auto client = nomvel::http::HttpClient::create(io.get_executor(), std::move(options));
    if (client) nomvel::http::testing::route_to_stand_in(*client, server, agent_hosts(), certificates().ca_pem);
    return client;
  });
  EXPECT_TRUE(built.has_value());
  return std::move(built.value());
}

template <class T>
T run_to_end(asio::io_context& io, asio::awaitable<T> task) {
  auto done = asio::co_spawn(io, std::move(task), asio::use_future);
  io.restart();
  while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    io.run_one_for(std::chrono::milliseconds(5));
  }
  return done.get();
}

// Runs `io` until `done` holds, on a bound of real time; false when it never did.
inline bool drive_until(asio::io_context& io, const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    io.restart();
    io.run_one_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The client drops an abandoned transfer on its executor, the test's `io`, a moment after the call that abandoned it
// has ended: the wait runs `io` until the count is back, as a call whose last handler set its future before the drop
// ran leaves the drop queued with nothing else to run it. Bounded: a transfer never dropped still fails.
inline bool no_transfer_left(const nomvel::http::HttpClient& client, asio::io_context& io) {
  return drive_until(io, [&] { return client.live_transfers() == 0; });
}

}  // namespace agent_stand_in
