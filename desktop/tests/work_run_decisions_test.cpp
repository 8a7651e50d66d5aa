// A run's decision layer over a real store and the credential store stand-in: the person's choice, the decision key
// and the hosted client decide whether the service answers first, and the key's presence reaches the shared cache.

#include "nomvel/desktop/work_run_decisions.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <span>
#include <string>
#include <vector>

#include "blocking_pool_settle.hpp"
#include "nomvel/agentic/provider_transport/decision_client.hpp"
#include "nomvel/agentic/provider_transport/provider_keys.hpp"
#include "nomvel/agentic/provider_transport/service_keys.hpp"
#include "nomvel/base/log_line.hpp"
#include "nomvel/desktop/work_decision.hpp"
#include "nomvel/desktop/work_lead_search.hpp"
#include "nomvel/http/testing/stand_in_server.hpp"
#include "nomvel/platform/fake_credential_store.hpp"
#include "real_store.hpp"

namespace work_run_decisions_test {

using namespace nomvel;
using namespace nomvel::desktop;
using namespace std::chrono_literals;
namespace transport = agentic::provider_transport;
using ipc::work::decision::WorkDecisionChoiceV1;

// Must stay a canonical ULID, because the tests dereference its parse unchecked. The same text
// ends the decision setting's name, so the profile a choice is written for is the one the run
// reads.
constexpr std::string_view kRunDecisionsProfile = "01HZX3K5Q8M4N7P2R9S6T1V0WY";
// The public search's transport settings: 300 s in all, 15 s to connect, 60 s between reads.
const transport::AgentTransportTimeouts kSearchSettings{300s, 15s, 60s};

// A client build that makes the real client, or none when `fails`; counting what it was asked.
transport::AgentClientBuild counted_build(int& builds, bool fails = false) {
  // Holds `builds` by reference, so the caller's counter must outlive each copy of the returned
  // build; `fails` is copied.
  return [&builds, fails](http::ClientOptions options) -> std::unique_ptr<http::HttpClient> {
    // Counted before the failure check, so a build that yields no client still counts as one
    // request for a client.
    ++builds;
    if (fails) return nullptr;
    return http::HttpClient::create(http::process_http_executor(), std::move(options));
  };
}

TEST(WorkRunDecisions, TheChoiceTheKeyAndTheClientDecideTheLayer) {
  // The last two flags tell three outcomes apart: no layer at all, a layer without a service, and
  // a layer whose service is asked first.
  struct Case {
    const char* name;
    WorkDecisionChoiceV1 choice;
    bool key;
    bool build_fails;
    bool layer;
    bool service;
  };
  // In the last row the choice is recommended and a key is there, but the build returns null: the
  // layer stays, its service is null, and the run goes on as if the choice were standard.
  const std::vector<Case> cases = {
      {"off has no layer", WorkDecisionChoiceV1::Off, true, false, false, false},
      {"standard never asks the service", WorkDecisionChoiceV1::Standard, true, false, true, false},
      {"recommended with a key", WorkDecisionChoiceV1::Recommended, true, false, true, true},
      {"recommended without a key is standard", WorkDecisionChoiceV1::Recommended, false, false, true, false},
      {"a client that cannot be built is standard", WorkDecisionChoiceV1::Recommended, true, true, true, false},
  };
  for (const Case& c : cases) {
    int builds = 0;
    std::optional<platform::SecretText> key;
    if (c.key) key.emplace("ts-run-key");
    const auto layer = run_decision_layer(c.choice, std::move(key), kSearchSettings, counted_build(builds, c.build_fails));
    ASSERT_EQ(layer.has_value(), c.layer) << c.name;
    // With no layer there is no service to look at; the off row ends here.
    if (!layer) continue;
    EXPECT_EQ(layer->service != nullptr, c.service) << c.name;
    // The client is asked for only when the choice is recommended and a key was given. So standard
    // with a key expects 0, recommended without a key expects 0, and the row whose build fails
    // still expects 1.
    EXPECT_EQ(builds, c.choice == WorkDecisionChoiceV1::Recommended && c.key ? 1 : 0) << c.name;
    if (!layer->service) continue;
    const transport::DecisionServiceBackend& service = *layer->service;
    EXPECT_EQ(service.client.endpoint.href(), transport::kDecisionServiceEndpoint);
    EXPECT_EQ(service.client.key->view(), "ts-run-key");
    // The settings passed in allow 300 s in all and 60 s between reads. Finding 15 s in both
    // places shows the decision client runs under shorter limits than the search.
    EXPECT_EQ(service.client.client->options().request_limit, 15s);
    EXPECT_EQ(service.client.client->options().read_gap_limit, 15s);
    EXPECT_EQ(service.call_timeout, 15s);
    EXPECT_NE(service.registry, nullptr);
    EXPECT_TRUE(service.retry_delay);
  }
}

// Runs the layer's preparation over its own store, credentials and io context. The key presence
// cache is shared by the whole process, so the rig clears it at both ends; otherwise a presence
// noted by one test would hide the notice that the next one expects.
struct RunDecisionsRig {
  RunDecisionsRig() { decision_key_presence().end_change(std::nullopt); }
  ~RunDecisionsRig() {
    decision_key_presence().end_change(std::nullopt);
    // Waits in the destructor's body, while the members still exist, so pool work that uses the
    // store or the credentials ends before they are destroyed.
    EXPECT_TRUE(blocking_pool_settle::settle_blocking_pool());
  }

  // Writes the text as given, without checking that it names a choice. A failed assertion in a
  // void helper like this returns only from the helper; the calling test goes on.
  void choose(std::string_view choice) {
    ASSERT_TRUE(store.port()->write_application_setting(
        std::string(kDecisionSettingPrefix) + std::string(kRunDecisionsProfile), choice));
  }
  // Writes the key's 10 bytes without a terminator, under the target of the hosted service's key.
  // It goes through the credential store as a write, so `key_reads` does not count it.
  void store_key() {
    const std::string key = "ts-run-key";
    ASSERT_TRUE(credentials->write(transport::kHostedServiceKeyTarget,
                                   std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size())));
  }
  // Runs the preparation to its end on the calling thread and can be called repeatedly on one rig.
  // `builds`, `notices` and the credential calls add up over the calls.
  std::optional<RunDecisionLayer> prepare() {
    RunDecisionSources sources{store.port(), credentials, core::ids::ProfileId(*core::parse_canonical_ulid(kRunDecisionsProfile)),
                               kSearchSettings, counted_build(builds), [this] { ++notices; }};
    // The future carries the coroutine's result or its exception. The loop below runs handlers for
    // at most 5 ms at a time, so it looks at the future again even when no handler is ready.
    auto done = asio::co_spawn(io, prepare_run_decision_layer(std::move(sources)), asio::use_future);
    // An io context that has run out of work stays stopped. Without the restart, a second
    // `prepare` on the same rig would run no handler and its loop would never end.
    io.restart();
    while (done.wait_for(0s) != std::future_status::ready) io.run_one_for(5ms);
    return done.get();
  }
  // Counts the reads of every target, not just the decision key's; each comparison adds 0 or 1.
  std::size_t key_reads() const {
    std::size_t reads = 0;
    for (const auto& call : credentials->calls()) reads += call.call == platform::credentials::FakeCredentialCall::read;
    return reads;
  }

  // Declared before the store, which is built from it: members are constructed in this order and
  // destroyed in reverse.
  platform::ManualClock clock;
  real_store::RealStore store{"run-decisions", clock};
  // Shared with the run's sources, so the test can set failures and inspect calls on the same
  // object that the run reads.
  std::shared_ptr<platform::credentials::FakeCredentialStore> credentials =
      std::make_shared<platform::credentials::FakeCredentialStore>();
  // No thread of its own runs this; handlers progress only while a test's wait loop drives it.
  asio::io_context io;
  int builds = 0;
  int notices = 0;
};

// One rig goes through standard, off and recommended in turn, so each count expected below covers
// the runs before it as well.
TEST(WorkRunDecisions, ARunReadsTheChoiceAndOnlyForRecommendedTheKeyWhosePresenceIsShared) {
  RunDecisionsRig rig;
  rig.store_key();
  rig.choose("standard");
  auto layer = rig.prepare();
  ASSERT_TRUE(layer.has_value());
  EXPECT_EQ(layer->service, nullptr);
  // The key is stored, so zero reads means that the choice is looked at first and ends the matter
  // before the credential store is touched.
  EXPECT_EQ(rig.key_reads(), 0U) << "standard never reads the key";

  rig.choose("off");
  EXPECT_FALSE(rig.prepare().has_value());

  // Nothing stored is "recommended": the key is read, the service is there, and its presence is noted once.
  ASSERT_TRUE(rig.store.port()->write_application_setting(
      std::string(kDecisionSettingPrefix) + std::string(kRunDecisionsProfile), "unknown choice"));
  // A stored text that names no choice is treated as recommended, not as off or as an error.
  layer = rig.prepare();
  ASSERT_TRUE(layer.has_value());
  EXPECT_NE(layer->service, nullptr);
  // The total over three runs: a count of 1 also shows that the off run read nothing.
  EXPECT_EQ(rig.key_reads(), 1U);
  EXPECT_EQ(decision_key_presence().seen().state, DecisionKeyPresenceCache::kPresent);
  EXPECT_EQ(rig.notices, 1);
  // The presence was already noted as present, so this run finds the same state and leaves the
  // notice count alone.
  ASSERT_TRUE(rig.prepare().has_value());
  EXPECT_EQ(rig.notices, 1) << "an unchanged presence sends no notice";
}

TEST(WorkRunDecisions, AFailingKeyReadLeavesTheServiceOutWithoutClaimingNoKey) {
  RunDecisionsRig rig;
  rig.store_key();
  // The key is in the store, so a layer without a service comes from the failed read and not from
  // a missing key.
  rig.credentials->fail_next(platform::credentials::CredentialStoreError::Platform, 4);
  // No choice was written, which counts as recommended; under standard or off the key would not be
  // read and the failure would never show.
  const auto layer = rig.prepare();
  ASSERT_TRUE(layer.has_value());
  EXPECT_EQ(layer->service, nullptr);
  // A read that failed says nothing about whether a key exists, so the state stays unknown. It was
  // unknown when the rig started, so there is no change to send a notice about.
  EXPECT_EQ(decision_key_presence().seen().state, DecisionKeyPresenceCache::kUnknown);
  EXPECT_EQ(rig.notices, 0);
}

// A route of `provider` whose model is `model`, with the provider's search or without; a local one is free.
app::work_models::RoleRoute search_route(transport::ProviderKind provider, std::string model, bool native_search) {
  core::work::model::WorkModelEntry entry;
  // Copied here because the next line moves `model` away; the id and the model name are the same
  // text.
  entry.id = model;
  entry.model.model = std::move(model);
  entry.supports.native_search = native_search;
  // A local model server costs nothing.
  if (provider == transport::ProviderKind::Compatible) entry.price = core::work::model::WorkModelPrice{0, 0, 0};
  auto endpoint = provider == transport::ProviderKind::Compatible
                      ? transport::parse_compatible_endpoint("http://127.0.0.1:11434/v1").value()
                      : transport::provider_base_url(provider).value();
  // Copies the price out of the entry before the entry is moved into the result. The keys, the key
  // handle and the outcome callback stay null, as these routes are only chosen between and never
  // send a request.
  transport::LeadProviderClient route{.price = entry.price,
                                      .base_url = "",
                                      .endpoint = std::move(endpoint),
                                      .keys = nullptr,
                                      .web_search_price = 0,
                                      .reasoning = false,
                                      .provider_number = 0,
                                      .key_handle = nullptr,
                                      .record_outcome = nullptr};
  return app::work_models::RoleRoute{std::move(entry), std::move(route)};
}

// The choice goes in steps: all routes local means no fallback, then the first route able to
// search wins, and only then is the OpenAI key read. The expected log lines show at which step
// each row stopped.
TEST(WorkLeadSearchFallback, LocalRoutesNoneTheFirstSearchingRouteOrThePublicSearchOnTheOpenAiKey) {
  using transport::ProviderKind;
  const auto local = search_route(ProviderKind::Compatible, "llama3", false);
  const auto plain = search_route(ProviderKind::Anthropic, "claude-plain", false);
  // Takes the id from the row, since the log line and the backend's identity both repeat it and so
  // show which route was taken.
  const auto searching = [](std::string id) { return search_route(ProviderKind::Anthropic, std::move(id), true); };
  struct Case {
    const char* name;
    std::array<app::work_models::RoleRoute, 3> routes;  // lead, page, light
    bool openai_key;
    LeadSearchFallbackKind kind;
    // An index into `routes`, compared only for a native fallback. Routes are stored as lead 0,
    // page 1, light 2 but tried as light, lead, page, so the order of indexes is 2, 0, 1.
    std::uint8_t native_route;
    std::vector<std::string> lines;
  };
  // Logged when the OpenAI key is asked for. Rows without it, native or all local, were settled
  // before any credential read, even though their key is stored.
  const std::string requested = "work: phase=credential state=requested";
  // No "search.engine" is stored: the browser searches on DuckDuckGo, with the fallback named.
  const auto browser = [](std::string_view fallback) {
    return "work: phase=lead state=search backend=browser engine=duckduckgo fallback=" + std::string(fallback);
  };
  // In the row of unsafe ids all three routes can search, yet each is passed over: one id has a
  // space, one a quote, one is 161 bytes long. The next row shows that 160 bytes is still
  // accepted.
  const std::vector<Case> cases = {
      {"every route local", {local, local, local}, true, LeadSearchFallbackKind::None, 0, {browser("none")}},
      {"light searches first",
       {searching("lead-s"), searching("page-s"), searching("light-s")},
       true,
       LeadSearchFallbackKind::Native,
       2,
       {"work: phase=lead state=search provider=native model=light-s", browser("native")}},
      {"then the lead",
       {searching("lead-s"), searching("page-s"), plain},
       true,
       LeadSearchFallbackKind::Native,
       0,
       {"work: phase=lead state=search provider=native model=lead-s", browser("native")}},
      {"then the page",
       {plain, searching("page-s"), plain},
       true,
       LeadSearchFallbackKind::Native,
       1,
       {"work: phase=lead state=search provider=native model=page-s", browser("native")}},
      {"ids unsafe to name never search",
       {searching("a b"), searching("a\"b"), searching(std::string(161, 'm'))},
       true,
       LeadSearchFallbackKind::OpenAi,
       0,
       {requested, "work: phase=lead state=search provider=openai", browser("openai")}},
      {"160 bytes still searches",
       {plain, plain, searching(std::string(160, 'm'))},
       true,
       LeadSearchFallbackKind::Native,
       2,
       {"work: phase=lead state=search provider=native model=" + std::string(160, 'm'), browser("native")}},
      {"no OpenAI key leaves no fallback",
       {plain, plain, plain},
       false,
       LeadSearchFallbackKind::None,
       0,
       {requested, browser("none")}},
  };
  for (const Case& c : cases) {
    decision_key_presence().end_change(std::nullopt);
    // A new rig for each row, so no stored key or notice carries over to the next.
    RunDecisionsRig rig;
    // The decision key is there in every row, so a row without decisions lacks them because of its
    // fallback and not for want of this key.
    rig.store_key();
    if (c.openai_key) {
      const std::string key = "sk-run-openai";
      ASSERT_TRUE(rig.credentials->write(
          transport::provider_key_target(transport::ProviderKind::OpenAi),
          std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size())));
    }
    std::vector<std::string> lines;
    // The sink gets a view of each line, so the text is copied to be compared later.
    base::install_work_diagnostic_sink([&lines](std::string_view line) { lines.emplace_back(line); });
    LeadSearchSources sources{rig.store.port(), rig.credentials, [&rig] { ++rig.notices; }, &rig.clock,
                              counted_build(rig.builds)};
    // The io context is new with this row's rig, so it needs no restart before it runs.
    auto done = asio::co_spawn(
        rig.io,
        choose_lead_search_fallback(c.routes, core::ids::ProfileId(*core::parse_canonical_ulid(kRunDecisionsProfile)),
                                    std::move(sources)),
        asio::use_future);
    while (done.wait_for(0s) != std::future_status::ready) rig.io.run_one_for(5ms);
    const auto chosen = done.get();
    ASSERT_TRUE(chosen.has_value()) << c.name;
    const LeadSearchFallback& fallback = *chosen;
    base::install_work_diagnostic_sink(nullptr);

    EXPECT_EQ(fallback.kind, c.kind) << c.name;
    // Tells the two rows without a fallback apart: missing the OpenAI key also gives `None`, but
    // with the flag false. The check goes by the row's name, so renaming that row means changing
    // this text too.
    EXPECT_EQ(fallback.all_routes_local, std::string_view(c.name) == "every route local") << c.name;
    if (c.kind == LeadSearchFallbackKind::Native) {
      EXPECT_EQ(fallback.native_route, c.native_route) << c.name;
      // The route's own provider search, under the route's model.
      ASSERT_TRUE(fallback.backend) << c.name;
      // The extra parentheses keep the macro from splitting its arguments at the comma inside the
      // braces.
      EXPECT_EQ(fallback.backend->identity(),
                (agentic::provider_transport::SearchBackendIdentity{
                    core::work::search::WorkSearchProvider::Native, c.routes[c.native_route].model.model.model}))
          << c.name;
    }
    // The credential's line carries its time; the others are exact.
    std::vector<std::string> without_times;
    // Takes out the timed line and keeps the order of the rest. An OpenAI row logs requested,
    // available, provider and browser lines; the second is checked by its start only, leaving
    // three to compare exactly.
    for (const std::string& line : lines) {
      if (line.starts_with("work: phase=credential available=")) {
        // A key that is not stored is reported as unavailable with no fault; absence is not a
        // failed read.
        EXPECT_TRUE(line.starts_with(c.openai_key ? "work: phase=credential available=true fault=none elapsed_ms="
                                                  : "work: phase=credential available=false fault=none elapsed_ms="))
            << line;
        continue;
      }
      without_times.push_back(line);
    }
    EXPECT_EQ(without_times, c.lines) << c.name;
    if (c.kind == LeadSearchFallbackKind::OpenAi) {
      ASSERT_NE(fallback.openai_key, nullptr);
      EXPECT_EQ(fallback.openai_key->view(), "sk-run-openai");
      // Nothing chosen is "recommended", and the decision key is stored: the service answers first.
      ASSERT_TRUE(fallback.decisions.has_value()) << c.name;
      EXPECT_NE(fallback.decisions->service, nullptr) << c.name;
      // The decision key's presence goes through the same shared cache as for a run, and its first
      // sighting sends one notice.
      EXPECT_EQ(rig.notices, 1) << c.name;
      ASSERT_NE(fallback.backend, nullptr) << c.name;
      EXPECT_EQ(fallback.backend->identity().id, "gpt-6-luna");
    } else {
      // Only the native search has a backend without the OpenAI key.
      if (c.kind != LeadSearchFallbackKind::Native) EXPECT_EQ(fallback.backend, nullptr) << c.name;
      // Null in the native rows too, although the key is stored there: it was never fetched.
      EXPECT_EQ(fallback.openai_key, nullptr) << c.name;
      EXPECT_FALSE(fallback.decisions.has_value()) << c.name;
    }
  }
}

// Checks the stored setting as it is read, then the line logged for a setting and a fallback; the
// second half needs no store.
TEST(WorkLeadSearchFallback, TheSearchLineNamesTheStoredEngineOrNoBackendAtAll) {
  using core::search::SearchEngine;
  using Kind = LeadSearchFallbackKind;
  struct Read {
    const char* name;
    std::optional<std::string> engine;
    std::optional<std::string> custom;
    LeadSearchEngineSetting read;
  };
  const std::vector<Read> reads = {
      {"unset", std::nullopt, std::nullopt, {SearchEngine::DuckDuckGo, ""}},
      {"stored", "bing", std::nullopt, {SearchEngine::Bing, ""}},
      {"custom with its template",
       "custom",
       "https://find.example/?q={searchTerms}",
       {SearchEngine::Custom, "https://find.example/?q={searchTerms}"}},
  };
  for (const Read& c : reads) {
    RunDecisionsRig rig;
    // Writes only what the row has, so an empty optional leaves the setting absent and not stored
    // as empty text.
    if (c.engine) ASSERT_TRUE(rig.store.port()->write_application_setting("search.engine", *c.engine));
    if (c.custom) ASSERT_TRUE(rig.store.port()->write_application_setting("search.custom-url", *c.custom));
    const LeadSearchEngineSetting read = lead_search_engine_setting(rig.store.port().get());
    EXPECT_EQ(read.engine, c.read.engine) << c.name;
    EXPECT_EQ(read.custom_template, c.read.custom_template) << c.name;
  }
  // A settings reader that is gone reads nothing: the engine is unset.
  EXPECT_EQ(lead_search_engine_setting(nullptr).engine, SearchEngine::DuckDuckGo);

  struct Line {
    const char* name;
    LeadSearchEngineSetting setting;
    Kind fallback;
    std::vector<std::string> lines;
  };
  const std::string prefix = "work: phase=lead state=search backend=browser engine=";
  // A custom engine counts as a browser backend only with a usable template. "not a template" and
  // the empty text both fail that; the line then says `backend=none` if there is no fallback
  // either, and nothing is logged if there is one.
  const std::vector<Line> logged = {
      {"unset", {}, Kind::Native, {prefix + "duckduckgo fallback=native"}},
      {"stored", {SearchEngine::Bing, ""}, Kind::OpenAi, {prefix + "bing fallback=openai"}},
      {"custom with its template",
       {SearchEngine::Custom, "https://find.example/?q={searchTerms}"},
       Kind::None,
       {prefix + "custom fallback=none"}},
      {"custom without one and no fallback",
       {SearchEngine::Custom, "not a template"},
       Kind::None,
       {"work: phase=lead state=search backend=none"}},
      // The fallback searches alone, under its own line.
      {"custom without one, with a fallback", {SearchEngine::Custom, ""}, Kind::Native, {}},
  };
  for (const Line& c : logged) {
    std::vector<std::string> lines;
    base::install_work_diagnostic_sink([&lines](std::string_view line) { lines.emplace_back(line); });
    log_lead_search_backend(c.setting, c.fallback);
    // Removed before the row ends, because the sink refers to this row's vector.
    base::install_work_diagnostic_sink(nullptr);
    EXPECT_EQ(lines, c.lines) << c.name;
  }
}

// Follows one judgement the whole way: the layer gives the public search backend its service, and
// the backend's question arrives at a local server standing in for the hosted one.
TEST(WorkLeadSearchFallback, ThePublicSearchsDecisionsReachTheHostedServiceOfTheLayer) {
  const std::vector<std::string> hosts{std::string(transport::kDecisionServiceHost)};
  const auto certificates = http::testing::make_test_certificates(hosts).value();
  http::testing::StandInServer service(
      [](const http::testing::SeenRequest&) {
        http::testing::Script script;
        script.headers = {{"content-type", "application/json"}};
        // The two raw strings join into one JSON object. Its 0.99 for "answered" is what the test
        // expects to come back as a yes.
        script.body = {http::testing::BodyPiece(
            R"({"model":"vaz-1.13.0","answers":{"answered":{"type":"noul","noul":0.99}},)"
            R"("usage":{"input_tokens":900,"output_tokens":12}})")};
        return script;
      },
      certificates);
  // Runs both the clients and the coroutine, so the wait loop below also drives the network
  // traffic. It is declared before the layer and the backend, and so outlives the clients they
  // hold.
  asio::io_context io;
  // Captures everything by reference; the server, hosts, certificates and io context are all
  // declared earlier and outlive each client built. A null client is passed on without being
  // routed.
  const transport::AgentClientBuild routed = [&](http::ClientOptions options) {
    auto client = http::HttpClient::create(io.get_executor(), std::move(options));
    if (client) http::testing::route_to_stand_in(*client, service, hosts, certificates.ca_pem);
    return client;
  };
  const auto layer =
      run_decision_layer(WorkDecisionChoiceV1::Recommended, platform::SecretText("ts-run-key"), kPublicSearchTransport,
                         routed);
  ASSERT_TRUE(layer.has_value());
  // The OpenAI key here differs from the layer's decision key, so the authorization header checked
  // below shows which one was sent.
  const auto backend = public_search_backend(
      std::make_shared<const platform::SecretText>("sk-run-openai"), layer, routed);
  ASSERT_TRUE(backend.has_value());

  core::work::search::WorkProviderSearchEvidenceV1 record;
  record.answer = "Rain on Tuesday in Lisbon.";
  const core::work::search::WorkPublicSearchScope scope{core::work::search::WorkSearchProvider::OpenAi,
                                                        std::string(kPublicSearchModel), "lisbon weather tuesday"};
  auto done = asio::co_spawn(io, (*backend)->judge_answered(scope, record), asio::use_future);
  while (done.wait_for(0s) != std::future_status::ready) io.run_one_for(5ms);
  const auto judged = done.get();
  ASSERT_TRUE(judged.has_value());
  EXPECT_TRUE(judged->yes);
  const auto seen = service.requests();
  // A single good answer settles the judgement, with no repeated request.
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].target, transport::kDecisionServicePath);
  EXPECT_EQ(seen[0].values("authorization"), std::vector<std::string>{"Bearer ts-run-key"});
  EXPECT_NE(seen[0].body.find("untrusted_provider_search"), std::string::npos);
}

}  // namespace work_run_decisions_test
