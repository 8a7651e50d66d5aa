#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "nomvel/agentic/provider_transport/decision/search.hpp"
#include "nomvel/agentic/provider_transport/decision_client.hpp"
#include "nomvel/http/testing/stand_in_server.hpp"
#include "provider_transport/agent_stand_in.hpp"
#include "provider_transport/provider_answers.hpp"

namespace search_decisions_test {

using namespace std::chrono_literals;
using namespace nomvel::agentic::provider_transport;
namespace decision = nomvel::decision;
namespace ws = nomvel::core::work::search;
using Json = nlohmann::json;
using nomvel::http::testing::Script;
using nomvel::http::testing::StandInServer;

ws::WorkPublicSearchScope scope(std::string query) { return {ws::WorkSearchProvider::OpenAi, "gpt-4.1-mini", query}; }

// A recorded public search whose sources are `urls`, in order.
ws::WorkProviderSearchEvidenceV1 recorded(const std::vector<std::string>& urls) {
  ws::WorkProviderSearchEvidenceV1 record;
  record.model = "gpt-4.1-mini";
  record.response_model = "gpt-4.1-mini";
  record.response_id = "resp_1";
  record.search_call_id = "ws_1";
  record.answer = "Lisbon has rain on Tuesday, say the forecasts.";
  std::uint32_t start = 0;
  for (const std::string& url : urls) {
    record.citations.push_back({url, "Forecast", start % 40, start % 40 + 6, std::nullopt});
    ++start;
  }
  record.actual_input_tokens = 100;
  record.actual_output_tokens = 30;
  return record;
}

std::vector<std::string> numbered_sources(std::size_t n) {
  std::vector<std::string> urls;
  for (std::size_t i = 1; i <= n; ++i) urls.push_back("https://site" + std::to_string(i) + ".example/page?utm=1#top");
  return urls;
}

constexpr std::string_view kPrivateKey = "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC\n";

TEST(SearchDecisions, TheAnsweredAndSameRequestQuestionsFenceTheirTextsAndRefuseWhatDoesNotFit) {
  struct Case {
    const char* name;
    std::string found;
    std::optional<std::uint8_t> code;
  };
  const std::vector<Case> cases = {
      {"a found text", "Rain on Tuesday.", std::nullopt},
      {"8,000 characters", std::string(7'999, 'x') + "é", std::nullopt},
      {"8,001 characters", std::string(8'001, 'x'), kSearchDecisionTooLong},
      {"white space only", " \t\n", kSearchDecisionUnfit},
      {"a private key found", "Found: " + std::string(kPrivateKey), kSearchDecisionUnfit},
  };
  for (const Case& c : cases) {
    const auto request = build_search_answered_request(scope("lisbon weather tuesday"), c.found);
    if (c.code) {
      ASSERT_FALSE(request.has_value()) << c.name;
      EXPECT_EQ(request.error(), *c.code) << c.name;
      continue;
    }
    ASSERT_TRUE(request.has_value()) << c.name;
    EXPECT_EQ(request->state(), (Json{{"goal", "lisbon weather tuesday"},
                                      {"found", {{"trust", "untrusted_provider_search"}, {"text", c.found}}}}));
    ASSERT_EQ(request->questions().count("answered"), 1U);
  }
  const auto same = build_search_same_request(scope("lisbon weather"), scope("weather lisbon"));
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->state(), (Json{{"new_query", "lisbon weather"}, {"earlier_query", "weather lisbon"}}));
  EXPECT_EQ(same->questions().count("same_request"), 1U);

  EXPECT_TRUE(search_numbers_differ("price in 2023", "price in 2024"));
  EXPECT_FALSE(search_numbers_differ("rtx-4090 price 2024", "2024 price, RTX-4090"));
}

TEST(SearchDecisions, RelevanceCandidatesAreDistinctNumberedByPlaceAndAtMostSixteen) {
  const auto twenty = judge_search_source(scope("lisbon weather"), recorded(numbered_sources(20)));
  ASSERT_TRUE(twenty.has_value());
  ASSERT_EQ(twenty->keys.size(), 16U);
  EXPECT_EQ(twenty->keys.front(), "source_1");
  EXPECT_EQ(twenty->keys.back(), "source_16");
  const Json& first = twenty->request.state()["candidates"][0];
  EXPECT_EQ(first["url"], "https://site1.example/page") << "no query, no fragment";
  EXPECT_EQ(first["trust"], "untrusted_provider_search");
  EXPECT_NE(twenty->request.questions().at("source_1"), twenty->request.questions().at("source_2"));

  auto urls = numbered_sources(5);
  urls[2] = urls[0];
  const auto repeated = judge_search_source(scope("lisbon weather"), recorded(urls));
  ASSERT_TRUE(repeated.has_value());
  EXPECT_EQ(repeated->keys, (std::vector<std::string>{"source_1", "source_2", "source_4", "source_5"}));

  struct Refused {
    const char* name;
    ws::WorkPublicSearchScope request;
    std::vector<std::string> urls;
    std::uint8_t code;
  };
  const std::vector<Refused> refusals = {
      {"one source only", scope("lisbon weather"), numbered_sources(1), kSearchDecisionTooLong},
      {"a source that is no address", scope("lisbon weather"), {"https://a.example/", "not an address"},
       kSearchDecisionUnfit},
      {"another model's search", {ws::WorkSearchProvider::OpenAi, "gpt-6-luna", "lisbon weather"},
       numbered_sources(3), kSearchDecisionUnfit},
  };
  for (const Refused& r : refusals) {
    const auto refused = judge_search_source(r.request, recorded(r.urls));
    ASSERT_FALSE(refused.has_value()) << r.name;
    EXPECT_EQ(refused.error(), r.code) << r.name;
  }
}

const nomvel::http::testing::TestCertificates& search_decision_certificates() {
  static const auto made = nomvel::http::testing::make_test_certificates({std::string(kDecisionServiceHost)});
  return made.value();
}

// The judgements over a decision context whose hosted service is the stand-in; no model is asked.
struct SearchJudgementsRig {
  explicit SearchJudgementsRig(Json answers) {
    server = std::make_unique<StandInServer>(
        [answers](const nomvel::http::testing::SeenRequest&) {
          return provider_answers::json_answer(
              Json{{"model", decision::kDecisionModel},
                   {"answers", answers},
                   {"usage", {{"input_tokens", 1'000}, {"output_tokens", 20}}}}
                  .dump());
        },
        search_decision_certificates());
    auto hosted = build_hosted_service_client(
        AgentTransportTimeouts{10s, 5s, 5s}, nomvel::platform::SecretText("ts-key"), [this](nomvel::http::ClientOptions o) {
          auto client = nomvel::http::HttpClient::create(io.get_executor(), std::move(o));
          nomvel::http::testing::route_to_stand_in(*client, *server, {std::string(kDecisionServiceHost)},
                                                   search_decision_certificates().ca_pem);
          return client;
        });
    auto context = std::make_shared<DecisionContext>();
    context->service = hosted_decision_backend(std::move(hosted.value()));
    context->model_calls_forbidden = true;
    judgements = std::make_unique<DecisionSearchJudgements>(SearchDecisionSetup{
        context, nomvel::core::work::runtime::WorkExecutionLimits{200'000, 1'000'000, 8, 60, 1}, 30s});
  }
  template <class T>
  T run(asio::awaitable<T> task) {
    return agent_stand_in::run_to_end(io, std::move(task));
  }
  asio::io_context io;
  std::unique_ptr<StandInServer> server;
  std::unique_ptr<DecisionSearchJudgements> judgements;
};

TEST(SearchDecisions, OnlyAProbabilityAboveOneHalfIsYesAndOtherNumbersAskNothing) {
  const Json yes = {{"type", "noul"}, {"noul", 0.99}};
  const Json no = {{"type", "noul"}, {"noul", 0.01}};
  SearchJudgementsRig same({{"same_request", yes}});
  const auto judged = same.run(same.judgements->judge_same_request(scope("lisbon weather"), scope("weather lisbon")));
  ASSERT_TRUE(judged.has_value());
  EXPECT_TRUE(judged->yes);
  EXPECT_EQ(judged->usage.operations, 1U);
  const auto other_year = same.run(same.judgements->judge_same_request(scope("price 2023"), scope("price 2024")));
  ASSERT_TRUE(other_year.has_value());
  EXPECT_FALSE(other_year->yes);
  EXPECT_EQ(same.server->requests().size(), 1U) << "other numbers never reach the service";

  SearchJudgementsRig answered({{"answered", no}});
  const auto found = answered.run(answered.judgements->judge_answered(scope("lisbon weather"), recorded({})));
  ASSERT_TRUE(found.has_value());
  EXPECT_FALSE(found->yes);

  SearchJudgementsRig ranked({{"source_1", no}, {"source_2", {{"type", "noul"}, {"noul", 0.97}}}, {"source_3", yes}});
  const auto sources =
      ranked.run(ranked.judgements->judge_sources(scope("lisbon weather"), recorded(numbered_sources(3))));
  ASSERT_TRUE(sources.has_value());
  EXPECT_EQ(sources->preferred, (std::vector<std::uint16_t>{3, 2}));
  // The service saw the candidates fenced as untrusted evidence.
  const Json sent = Json::parse(ranked.server->requests().at(0).body);
  EXPECT_EQ(sent["state"]["candidates"][1]["trust"], "untrusted_provider_search");

  // With decisions off nothing is asked.
  DecisionSearchJudgements off(SearchDecisionSetup{nullptr, {}, 30s});
  asio::io_context io;
  EXPECT_FALSE(agent_stand_in::run_to_end(io, off.judge_answered(scope("lisbon weather"), recorded({})))->yes);
  EXPECT_TRUE(agent_stand_in::run_to_end(io, off.judge_sources(scope("lisbon weather"), recorded(numbered_sources(3))))
                  ->preferred.empty());
}

}  // namespace search_decisions_test

namespace search_query_terms_test {

using nomvel::agentic::provider_transport::QueryTerms;
namespace ws = nomvel::core::work::search;

TEST(SearchQueryTerms, TermsAndSitesOfQueries) {
  struct Case {
    std::string query;
    std::vector<std::string> terms;
    std::vector<std::string> sites;
  };
  const std::vector<Case> cases = {
      {"best laptops 2024 for students", {"2024", "laptop", "student"}, {}},
      {"site:www.example.org/docs/guides rates", {"doc", "example", "guide", "rate"}, {"example.org"}},
      {"c++ c# a+b", {"a+b", "c"}, {}},
      {"news class status analysis bus pages", {"analysis", "bus", "class", "new", "page", "status"}, {}},
      {"$100 \xe2\x82\xac" "200 300\xe2\x82\xac", {"$100", "200", "300"}, {}},
      {"the of and what", {}, {}},
      {"Caf\xc3\x89 PARIS", {"caf\xc3\xa9", "paris"}, {}},
  };
  for (const Case& c : cases) {
    const QueryTerms got = nomvel::agentic::provider_transport::search_query_terms(c.query);
    EXPECT_EQ(got.terms, c.terms) << c.query;
    EXPECT_EQ(got.sites, c.sites) << c.query;
  }
}

TEST(SearchQueryTerms, OverlapAndSites) {
  using nomvel::agentic::provider_transport::query_sites_match_sources;
  using nomvel::agentic::provider_transport::query_term_overlap;
  const QueryTerms three{{"a1", "b1", "c1"}, {}};
  const QueryTerms five{{"a1", "b1", "c1", "d1", "e1"}, {}};
  EXPECT_DOUBLE_EQ(query_term_overlap(three, five), 1.0);
  EXPECT_DOUBLE_EQ(query_term_overlap(QueryTerms{{"a1", "x1"}, {}}, five), 0.5);
  EXPECT_DOUBLE_EQ(query_term_overlap(QueryTerms{}, five), 0.0);

  ws::WorkProviderSearchEvidenceV1 record;
  const QueryTerms on_site{{"rate"}, {"example.org"}};
  EXPECT_FALSE(query_sites_match_sources(on_site, record));
  EXPECT_TRUE(query_sites_match_sources(QueryTerms{{"rate"}, {}}, record));
  for (const auto& [url, matches] : std::vector<std::pair<std::string, bool>>{{"https://example.org/a", true},
                                                                              {"https://docs.example.org/", true},
                                                                              {"https://badexample.org/", false},
                                                                              {"not a url", false}}) {
    record.citations = {{url, "t", 0, 0, std::nullopt}};
    EXPECT_EQ(query_sites_match_sources(on_site, record), matches) << url;
  }
}

}  // namespace search_query_terms_test
