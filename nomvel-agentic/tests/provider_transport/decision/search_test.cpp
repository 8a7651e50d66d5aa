#include "nomvel/agentic/provider_transport/decision/search.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "nomvel/agentic/provider_transport/decision_client.hpp"
#include "nomvel/core/work/check.hpp"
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
      {"a found text, sent untrimmed", "  Rain on Tuesday.\n", std::nullopt},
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
  EXPECT_TRUE(search_numbers_differ("price in 2023", "price in 2024"));
  EXPECT_FALSE(search_numbers_differ("rtx-4090 price 2024", "2024 price, RTX-4090"));
  EXPECT_TRUE(search_numbers_differ("laptop price 2023", "laptop price 2024"));
  EXPECT_FALSE(search_numbers_differ("2024 price, laptop", "laptop price (2024)"));
}

// The earlier search as the reuse question shows it: its answer fenced as untrusted, one source per distinct address
// in record order, at most 16, each as its site and title.
TEST(SearchDecisions, TheReuseQuestionShowsTheEarlierAnswerAndRefusesWhatDoesNotFit) {
  std::vector<std::string> urls = numbered_sources(20);
  urls[1] = urls[0];
  urls[3] = "https://" + std::string(130, 'h') + ".example/";
  auto earlier = recorded(urls);
  earlier.citations[2].title = std::string(170, 't');
  const auto reuse = build_search_reuse_request(scope("lisbon weather"), "weather lisbon", earlier);
  ASSERT_TRUE(reuse.has_value());
  const Json& state = reuse->state();
  EXPECT_EQ(state["new_query"], "lisbon weather");
  EXPECT_EQ(state["earlier_query"], "weather lisbon");
  const Json& answer = state["earlier_answer"];
  EXPECT_EQ(answer["trust"], "untrusted_provider_search");
  EXPECT_EQ(answer["text"], earlier.answer);
  ASSERT_EQ(answer["sources"].size(), 16U);
  EXPECT_EQ(answer["sources"][0], (Json{{"site", "site1.example"}, {"title", "Forecast"}}));
  EXPECT_EQ(answer["sources"][1]["site"], "site3.example") << "the repeated address is shown once";
  EXPECT_EQ(answer["sources"][1]["title"], std::string(160, 't'));
  EXPECT_EQ(answer["sources"][2]["site"], std::string(128, 'h'));
  EXPECT_EQ(answer["sources"][15]["site"], "site17.example");
  ASSERT_EQ(reuse->questions().size(), 2U);
  EXPECT_EQ(reuse->questions().count("same_request"), 1U);
  EXPECT_EQ(reuse->questions().count("found"), 1U);

  struct Refused {
    const char* name;
    ws::WorkPublicSearchScope request;
    std::string earlier_query;
    std::string answer;
    std::uint8_t code;
  };
  const std::string fits = std::string(1'599, 'a') + "\xc3\xa9";
  const std::vector<Refused> refusals = {
      {"an earlier answer of 1,601 characters", scope("lisbon weather"), "weather lisbon", std::string(1'601, 'a'),
       kSearchDecisionTooLong},
      {"a blank earlier query", scope("lisbon weather"), " \t", "Rain.",
       static_cast<std::uint8_t>(nomvel::core::work::WorkRefusal::Invalid)},
      {"an earlier query of 513 characters", scope("lisbon weather"), std::string(513, 'q'), "Rain.",
       static_cast<std::uint8_t>(nomvel::core::work::check_bounded_text(std::string(513, 'q')).refusal())},
      {"another model's search",
       {ws::WorkSearchProvider::OpenAi, "gpt-6-luna", "lisbon weather"},
       "weather lisbon",
       "Rain.",
       kSearchDecisionUnfit},
      {"a private key in the earlier answer", scope("lisbon weather"), "weather lisbon",
       "Found: " + std::string(kPrivateKey), kSearchDecisionUnfit},
  };
  for (const Refused& r : refusals) {
    auto record = recorded(numbered_sources(2));
    record.answer = r.answer;
    const auto refused = build_search_reuse_request(r.request, r.earlier_query, record);
    ASSERT_FALSE(refused.has_value()) << r.name;
    EXPECT_EQ(refused.error(), r.code) << r.name;
  }
  auto longest = recorded(numbered_sources(2));
  longest.answer = fits;
  EXPECT_TRUE(build_search_reuse_request(scope("lisbon weather"), "weather lisbon", longest).has_value());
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
  explicit SearchJudgementsRig(Json answers, std::chrono::milliseconds head_pause = 0ms) {
    server = std::make_unique<StandInServer>(
        [answers, head_pause](const nomvel::http::testing::SeenRequest&) {
          auto script = provider_answers::json_answer(Json{{"model", decision::kDecisionModel},
                                                           {"answers", answers},
                                                           {"usage", {{"input_tokens", 1'000}, {"output_tokens", 20}}}}
                                                          .dump());
          script.head_pause = head_pause;
          return script;
        },
        search_decision_certificates());
    auto hosted = build_hosted_service_client(
        AgentTransportTimeouts{10s, 5s, 5s}, nomvel::platform::SecretText("ts-key"), [this](nomvel::http::ClientOptions o) {
          auto client = nomvel::http::HttpClient::create(io.get_executor(), std::move(o));
          nomvel::http::testing::route_to_stand_in(*client, *server, {std::string(kDecisionServiceHost)},
                                                   search_decision_certificates().ca_pem);
          return client;
        });
    context = std::make_shared<DecisionContext>();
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
  std::shared_ptr<DecisionContext> context;
  std::unique_ptr<DecisionSearchJudgements> judgements;
};

TEST(SearchDecisions, OnlyAProbabilityAboveOneHalfIsYesAndOtherNumbersAskNothing) {
  const Json yes = {{"type", "noul"}, {"noul", 0.99}};
  const Json no = {{"type", "noul"}, {"noul", 0.01}};
  // The earlier search answers only when it asks the same and found it, each above one half.
  struct Reuse {
    const char* name;
    Json answers;
    bool yes;
  };
  const std::vector<Reuse> reuses = {
      {"both yes", {{"same_request", yes}, {"found", yes}}, true},
      {"found at one half", {{"same_request", yes}, {"found", {{"type", "noul"}, {"noul", 0.5}}}}, false},
      {"same at one half", {{"same_request", {{"type", "noul"}, {"noul", 0.5}}}, {"found", yes}}, false},
      {"found missing", {{"same_request", yes}}, false},
      {"found not a proposition", {{"same_request", yes}, {"found", {{"type", "score"}, {"score", 0.9}}}}, false},
  };
  for (const Reuse& r : reuses) {
    SearchJudgementsRig same(r.answers);
    const auto judged = same.run(same.judgements->judge_same_request(
        scope("2024 price, laptop"), scope("laptop price (2024)"), recorded(numbered_sources(2))));
    ASSERT_TRUE(judged.has_value()) << r.name;
    EXPECT_EQ(judged->yes, r.yes) << r.name;
    EXPECT_EQ(judged->usage.operations, 1U) << r.name;
    EXPECT_EQ(same.server->requests().size(), 1U) << r.name;
  }
  SearchJudgementsRig same({{"same_request", yes}, {"found", yes}});
  const auto other_year = same.run(same.judgements->judge_same_request(
      scope("laptop price 2023"), scope("laptop price 2024"), recorded(numbered_sources(2))));
  ASSERT_TRUE(other_year.has_value());
  EXPECT_FALSE(other_year->yes);
  // A private key in the earlier answer keeps the whole state home: no answer, nothing sent.
  auto keyed = recorded(numbered_sources(2));
  keyed.answer = "Found: " + std::string(kPrivateKey);
  EXPECT_FALSE(same.run(same.judgements->judge_same_request(scope("lisbon weather"), scope("weather lisbon"), keyed))
                   .has_value());
  EXPECT_EQ(same.server->requests().size(), 0U) << "neither reaches the service";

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
  EXPECT_FALSE(agent_stand_in::run_to_end(
                   io, off.judge_same_request(scope("lisbon weather"), scope("weather lisbon"), recorded({})))
                   ->yes);
  EXPECT_TRUE(agent_stand_in::run_to_end(io, off.judge_sources(scope("lisbon weather"), recorded(numbered_sources(3))))
                  ->preferred.empty());
}

TEST(SearchDecisions, ADeadlineAndEveryFailureArePassedOnWithoutAGuessedAnswer) {
  const Json yes = {{"type", "noul"}, {"noul", 0.99}};
  using Clock = std::chrono::steady_clock;
  // A deadline already passed at the start: nothing is built or sent.
  SearchJudgementsRig late({{"answered", yes}});
  const auto passed = Clock::now() - 1ms;
  const auto sources = late.run(
      late.judgements->select_relevant_search_sources(scope("lisbon weather"), recorded(numbered_sources(3)), passed));
  ASSERT_FALSE(sources.has_value());
  EXPECT_TRUE(std::holds_alternative<SearchDeadlinePassed>(sources.error()));
  const auto answered =
      late.run(late.judgements->decide_search_answered(scope("lisbon weather"), recorded({}), passed));
  ASSERT_FALSE(answered.has_value());
  EXPECT_TRUE(std::holds_alternative<SearchDeadlinePassed>(answered.error()));
  EXPECT_EQ(late.server->requests().size(), 0U);
  // The port's entries give each judgement its own deadline from its start.
  SearchJudgementsRig port({{"answered", yes}});
  EXPECT_TRUE(port.run(port.judgements->judge_answered(scope("lisbon weather"), recorded({})))->yes);

  // A request that cannot be built answers its own code.
  auto blank = recorded({});
  blank.answer = "   ";
  const auto unbuilt =
      late.run(late.judgements->decide_search_answered(scope("lisbon weather"), blank, Clock::now() + 30s));
  ASSERT_FALSE(unbuilt.has_value());
  EXPECT_EQ(std::get<SearchDecisionNotBuilt>(unbuilt.error()), SearchDecisionNotBuilt{kSearchDecisionUnfit});
  const auto one_source = late.run(late.judgements->select_relevant_search_sources(
      scope("lisbon weather"), recorded(numbered_sources(1)), Clock::now() + 30s));
  ASSERT_FALSE(one_source.has_value());
  EXPECT_EQ(std::get<SearchDecisionNotBuilt>(one_source.error()), SearchDecisionNotBuilt{kSearchDecisionTooLong});

  // The decision call's own failure keeps its kind and code: limits it cannot run under.
  DecisionSearchJudgements unlimited(SearchDecisionSetup{late.context, {}, 30s});
  const auto refused = late.run(unlimited.decide_search_reuse(scope("weather lisbon"), scope("lisbon weather"),
                                                              recorded(numbered_sources(2)), Clock::now() + 30s));
  ASSERT_FALSE(refused.has_value());
  const auto* call = std::get_if<DecisionCallFailure>(&refused.error());
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(std::get<DecisionCallRefused>(*call), DecisionCallRefused{0});
  EXPECT_FALSE(late.run(unlimited.judge_same_request(scope("weather lisbon"), scope("lisbon weather"),
                                                     recorded(numbered_sources(2))))
                   .has_value())
      << "the port answers none";

  // A call still running at the deadline is abandoned and answered as timed out.
  SearchJudgementsRig slow({{"answered", yes}}, 1'500ms);
  const auto timed_out =
      slow.run(slow.judgements->decide_search_answered(scope("lisbon weather"), recorded({}), Clock::now() + 200ms));
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_TRUE(std::holds_alternative<SearchDecisionTimedOut>(timed_out.error()));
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
      {"$100 \xe2\x82\xac"
       "200 300\xe2\x82\xac",
       {"$100", "200", "300"},
       {}},
      {"the of and what", {}, {}},
      {"site:www.Example.com/docs/intro", {"doc", "example", "intro"}, {"example.com"}},
      {"page", {}, {}},
      {"\xc3\x89"
       "COLE",
       {"\xc3\xa9"
        "cole"},
       {}},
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
