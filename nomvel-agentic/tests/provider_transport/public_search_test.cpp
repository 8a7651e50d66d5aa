#include "nomvel/agentic/provider_transport/public_search.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/agentic/provider_transport/builtin_routes.hpp"
#include "nomvel/core/work/search.hpp"
#include "provider_transport/agent_stand_in.hpp"
#include "provider_transport/search_fakes.hpp"

namespace public_search_test {

using namespace std::chrono_literals;
using namespace nomvel::agentic::provider_transport;
using nomvel::http::testing::BodyPiece;
using nomvel::http::testing::Script;
using nomvel::http::testing::StandInServer;
using search_fakes::FakeModelSearchHelpers;
using search_fakes::FixedKey;
using search_fakes::kRoomyLimits;
using search_fakes::run_search;
using Accounting = nomvel::core::work::runtime::WorkUsageAccounting;

Script json_answer(std::string body) {
  Script script;
  script.headers = {{"content-type", "application/json"}};
  script.body = {BodyPiece(std::move(body))};
  return script;
}

std::string output_items(std::size_t count) {
  nlohmann::json output = nlohmann::json::array();
  for (std::size_t i = 0; i < count; ++i) output.push_back({{"type", "reasoning"}});
  return nlohmann::json{{"object", "response"}, {"output", output}}.dump();
}

ModelSearchAnswer valid_answer() {
  ModelSearchAnswer answer;
  answer.response_id = "resp_abc";
  answer.model = "gpt-6-luna";
  answer.search_call_id = "ws_abc";
  answer.text = "Rust 1.80 shipped in July.";
  answer.citations = {{"https://example.org/rust", "Release notes", 10, 25}};
  answer.total_tokens = 2'000;
  answer.cost_micro_usd = 3'000;
  answer.input_tokens = 1'800;
  answer.output_tokens = 200;
  return answer;
}

// The body the fake helpers write for the query "rust", and their reservation for it.
const std::string kBody = R"({"model":"gpt-6-luna","query":"rust"})";
const WorkUsage kReservation{static_cast<std::uint32_t>(kBody.size() + 1'000), 5'000, 1,
                             Accounting::ConservativeReservation};
const WorkPublicSearchScope kRequest{WorkSearchProvider::OpenAi, "gpt-6-luna", "rust"};

struct Rig {
  asio::io_context io;
  std::unique_ptr<StandInServer> server;
  std::shared_ptr<AgentProviderTransport> transport;
  std::shared_ptr<FixedKey> key = std::make_shared<FixedKey>();
  std::shared_ptr<FakeModelSearchHelpers> helpers = std::make_shared<FakeModelSearchHelpers>();
  std::vector<std::chrono::milliseconds> calls;

  explicit Rig(std::vector<Script> scripts,
               std::optional<AgentTransportTimeouts> timeouts = std::nullopt)
      : server(agent_stand_in::serve(std::move(scripts))) {
    if (!timeouts) {
      transport = std::make_shared<AgentProviderTransport>(agent_stand_in::transport_to(io, *server));
      return;
    }
    auto built = provider_endpoint_urls(*timeouts, AgentEndpointTable{}, [&](nomvel::http::ClientOptions options) {
      auto client = nomvel::http::HttpClient::create(io.get_executor(), std::move(options));
      if (client) {
        nomvel::http::testing::route_to_stand_in(*client, *server, agent_stand_in::agent_hosts(),
                                                 agent_stand_in::certificates().ca_pem);
      }
      return client;
    });
    transport = std::make_shared<AgentProviderTransport>(std::move(built.value()));
  }

  PublicSearchBackend backend() {
    return PublicSearchBackend({transport, builtin_route_gpt6_luna(4'096).value(), key, helpers, nullptr,
                                [this](std::chrono::milliseconds elapsed) { calls.push_back(elapsed); }});
  }

  SearchOutcome search(WorkPublicSearchScope request = kRequest, WorkExecutionLimits limits = kRoomyLimits) {
    auto b = backend();
    return run_search(io, b.search_with_context(std::move(request), {}, limits));
  }
};

TEST(PublicSearchRefusals, BeforeAnythingIsSent) {
  WorkExecutionLimits tight = kRoomyLimits;
  tight.cost_micro_usd = 4'999;
  WorkExecutionLimits no_workers = kRoomyLimits;
  no_workers.max_workers = 0;
  struct Case {
    const char* name;
    WorkPublicSearchScope request;
    WorkExecutionLimits limits;
    std::function<void(Rig&)> arrange;
    WorkRefusal code;
  };
  const std::vector<Case> cases = {
      {"another model", {WorkSearchProvider::OpenAi, "gpt-5.6-luna", "rust"}, kRoomyLimits, nullptr,
       WorkRefusal::Invalid},
      {"a blank query", {WorkSearchProvider::OpenAi, "gpt-6-luna", " "}, kRoomyLimits, nullptr,
       WorkRefusal::Invalid},
      {"limits that fail their check", kRequest, no_workers, nullptr, WorkRefusal::Invalid},
      {"the body refused", kRequest, kRoomyLimits,
       [](Rig& rig) { rig.helpers->body_refusal = WorkRefusal::Capacity; }, WorkRefusal::Capacity},
      {"the estimate refused", kRequest, kRoomyLimits,
       [](Rig& rig) { rig.helpers->estimate_refusal = WorkRefusal::Invalid; }, WorkRefusal::Invalid},
      {"a reservation beyond the limits", kRequest, tight, nullptr, WorkRefusal::Capacity},
      {"a stopped context", kRequest, kRoomyLimits, [](Rig& rig) { stop_agent_context(*rig.transport); },
       WorkRefusal::Unavailable},
      {"no key", kRequest, kRoomyLimits,
       [](Rig& rig) { rig.key->failure = lead_failure(LeadModelFailureKind::MissingKey); },
       WorkRefusal::Unavailable},
  };
  for (const Case& c : cases) {
    Rig rig({json_answer(output_items(1))});
    if (c.arrange) c.arrange(rig);
    EXPECT_EQ(rig.search(c.request, c.limits), SearchOutcome(SearchRefused{c.code})) << c.name;
    EXPECT_TRUE(rig.server->requests().empty()) << c.name;
    EXPECT_EQ(agent_context_status(*rig.transport)->in_flight, 0u) << c.name;
  }
}

TEST(PublicSearchRefusals, AFullRegistryAndARefusedKey) {
  Rig full({json_answer(output_items(1))});
  std::vector<AgentCallRegistration> held;
  for (std::uint8_t i = 1; i <= 4; ++i) {
    AgentCallIdentity identity;
    identity.call_id[0] = i;
    held.push_back(register_agent_call(*full.transport, identity).value());
  }
  EXPECT_EQ(full.search(), SearchOutcome(SearchRefused{WorkRefusal::Unavailable}));
  EXPECT_TRUE(full.server->requests().empty());

  Script refused = json_answer("{}");
  refused.status = 401;
  Rig rig({refused});
  EXPECT_EQ(rig.search(), SearchOutcome(SearchRefused{WorkRefusal::Unavailable}));
  EXPECT_EQ(rig.key->refusals.load(), 1);
}

TEST(PublicSearchExchange, WhatIsSentAndWhatTheAnswerBecomes) {
  Rig rig({json_answer(output_items(3))});
  rig.helpers->reading = valid_answer();
  const auto outcome = rig.search();
  ASSERT_EQ(rig.server->requests().size(), 1u);
  const auto seen = rig.server->requests()[0];
  EXPECT_EQ(seen.target, "/v1/responses");
  EXPECT_EQ(seen.body, kBody);
  EXPECT_EQ(seen.values("authorization"), std::vector<std::string>{"Bearer sk-test"});
  EXPECT_EQ(seen.values("accept"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(seen.values("cache-control"), std::vector<std::string>{"no-store"});
  EXPECT_EQ(rig.helpers->read_answers, std::vector<std::string>{output_items(3)});
  EXPECT_EQ(rig.helpers->read_lengths, std::vector<std::size_t>{kBody.size()});

  const auto& performed = std::get<SearchPerformed>(outcome);
  EXPECT_EQ(performed.usage, (WorkUsage{kReservation.model_tokens, 3'000, 1, Accounting::Exact}))
      << "the tokens charged within the reservation";
  ASSERT_TRUE(performed.record);
  EXPECT_EQ(performed.record->response_id, "resp_abc");
  EXPECT_EQ(performed.record->search_call_id, "ws_abc");
  EXPECT_EQ(performed.record->model, "gpt-6-luna");
  EXPECT_EQ(performed.record->citations.at(0).title, "Release notes");
  EXPECT_TRUE(nomvel::core::work::search::work_provider_search_record_is_valid(*performed.record));
  EXPECT_EQ(rig.calls.size(), 1u);
  EXPECT_EQ(agent_context_status(*rig.transport)->in_flight, 0u);
}

TEST(PublicSearchExchange, OutcomesTable) {
  ModelSearchAnswer bad_id = valid_answer();
  bad_id.response_id = "resp-abc";
  Script overloaded = json_answer("{}");
  overloaded.status = 503;
  Script html = json_answer(output_items(1));
  html.headers = {{"content-type", "text/html"}};
  Script too_long = json_answer(std::string(kMaxPublicSearchAnswerBytes + 1, ' '));
  const SearchOutcome whole = SearchPerformed{kReservation, std::nullopt};
  struct Case {
    const char* name;
    Script script;
    ModelSearchReading reading;
    SearchOutcome expected;
    bool read;
  };
  const std::vector<Case> cases = {
      {"17 output items fail the read", json_answer(output_items(17)), valid_answer(), whole, false},
      {"16 output items are read", json_answer(output_items(16)), ModelSearchNoAnswer{70, 80},
       SearchPerformed{{70, 80, 1, Accounting::Exact}, std::nullopt}, true},
      {"a record that fails its check is dropped", json_answer(output_items(1)), bad_id,
       SearchPerformed{{kReservation.model_tokens, 3'000, 1, Accounting::Exact}, std::nullopt}, true},
      {"an invalid answer", json_answer(output_items(1)), ModelSearchInvalid{}, whole, true},
      {"overloaded", overloaded, valid_answer(), whole, false},
      {"not JSON", html, valid_answer(), whole, false},
      {"an answer over 524,288 bytes", too_long, valid_answer(), whole, false},
  };
  for (const Case& c : cases) {
    Rig rig({c.script});
    rig.helpers->reading = c.reading;
    EXPECT_EQ(rig.search(), c.expected) << c.name;
    EXPECT_EQ(rig.helpers->read_answers.size(), c.read ? 1u : 0u) << c.name;
  }
}

TEST(PublicSearchExchange, TheOutputItemBound) {
  EXPECT_TRUE(check_responses_output_items(output_items(16)));
  EXPECT_EQ(check_responses_output_items(output_items(17)), std::unexpected(kOutputItemLimitExceeded));
  EXPECT_EQ(kOutputItemLimitExceeded, "OpenAI response output item limit exceeded");
  EXPECT_TRUE(check_responses_output_items("not json")) << "left to the strict reading";
}

Script stalled() {
  Script script = json_answer(output_items(1));
  script.stall_after = 0;
  return script;
}

TEST(PublicSearchTimeLimit, TheSmallerOfTheRunsAndTheTransportsCharged) {
  {
    Rig rig({stalled()});
    WorkExecutionLimits limits = kRoomyLimits;
    limits.timeout_seconds = 1;
    EXPECT_EQ(rig.search(kRequest, limits), SearchOutcome(SearchPerformed{kReservation, std::nullopt}));
    ASSERT_EQ(rig.calls.size(), 1u);
    EXPECT_GE(rig.calls[0], 1'000ms);
    EXPECT_LT(rig.calls[0], 10'000ms) << "the transport's 20 s never came into it";
  }
  {
    Rig rig({stalled()}, AgentTransportTimeouts{1s, 1s, 1s});
    EXPECT_EQ(rig.search(kRequest, kRoomyLimits), SearchOutcome(SearchPerformed{kReservation, std::nullopt}));
    ASSERT_EQ(rig.calls.size(), 1u);
    EXPECT_LT(rig.calls[0], 10'000ms) << "the run's 60 s never came into it";
  }
}

TEST(PublicSearchCancellation, AContextStoppedMidCallCancels) {
  Rig rig({stalled()});
  auto backend = rig.backend();
  auto done = asio::co_spawn(rig.io, backend.search_with_context(kRequest, {}, kRoomyLimits), asio::use_future);
  rig.io.restart();
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (rig.server->requests().empty() && std::chrono::steady_clock::now() < give_up) rig.io.run_one_for(5ms);
  ASSERT_EQ(rig.server->requests().size(), 1u);
  stop_agent_context(*rig.transport);
  while (done.wait_for(0s) != std::future_status::ready) rig.io.run_one_for(5ms);
  EXPECT_EQ(done.get(), SearchOutcome(SearchCancelled{}));
  EXPECT_EQ(agent_context_status(*rig.transport)->in_flight, 0u);
}

}  // namespace public_search_test
