// The native search end to end: one lead turn against the stand-in as a Responses provider. The Responses stream
// reader is not built yet, so the turn's events are read by a scripted form; the body is the real Responses body.

#include "nomvel/agentic/provider_transport/native_search.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "nomvel/core/work/search.hpp"
#include "nomvel/http/testing/stand_in_server.hpp"
#include "provider_transport/family_writers.hpp"
#include "provider_transport/scripted_wire_form.hpp"
#include "provider_transport/search_fakes.hpp"

namespace native_search_test {

using namespace nomvel::agentic::provider_transport;
using nomvel::http::testing::BodyPiece;
using nomvel::http::testing::Script;
using nomvel::http::testing::StandInServer;
using search_fakes::FakeModelSearchHelpers;
using search_fakes::FixedKey;
using search_fakes::kRoomyLimits;
using search_fakes::run_search;
using Accounting = nomvel::core::work::runtime::WorkUsageAccounting;
using Kind = LeadModelFailureKind;
using Price = nomvel::core::work::model::WorkModelPrice;

// The real Responses body; events as the scripted form reads them, and besides {"source": {url, title, cited}} (a
// search record delta) and {"call": id} (a tool-call delta).
class SearchWireForm final : public LeadWireForm {
 public:
  std::expected<nlohmann::json, LeadModelFailure> write_body(const ProviderEndpoint& endpoint,
                                                             const LeadRequest& request) const override {
    return write_family_body(endpoint, request);
  }
  std::expected<bool, LeadModelFailure> read_event(LeadStreamState& state, std::string_view type,
                                                   const nlohmann::json& data,
                                                   std::vector<LeadStreamDelta>& deltas) const override {
    if (const auto source = data.find("source"); source != data.end()) {
      LeadSearchRecord record;
      record.sources.push_back({source->value("url", ""), source->value("title", ""), source->value("cited", "")});
      deltas.push_back(std::move(record));
    }
    if (const auto call = data.find("call"); call != data.end()) {
      deltas.push_back(LeadToolCall{call->get<std::string>(), "lookup", nlohmann::json::object()});
    }
    return scripted.read_event(state, type, data, deltas);
  }
  std::expected<LeadTurnAnswer, LeadModelFailure> finish(LeadStreamState&& state,
                                                         std::vector<LeadStreamDelta>& deltas) const override {
    return scripted.finish(std::move(state), deltas);
  }
  scripted_wire_form::ScriptedWireForm scripted;
};

std::string sse(const std::vector<nlohmann::json>& events) {
  std::string text;
  for (const auto& event : events) text += "data: " + event.dump() + "\n\n";
  return text;
}

Script stream(const std::vector<nlohmann::json>& events) {
  Script script;
  script.headers = {{"content-type", "text/event-stream"}};
  script.body = {BodyPiece(sse(events))};
  script.framing = nomvel::http::testing::BodyFraming::Chunked;
  return script;
}

Script failing(int status) {
  Script script;
  script.status = status;
  script.reason = "Failed";
  return script;
}

const nlohmann::json kSource = {{"source",
                                 {{"url", "https://docs.example.org/release?utm_source=x"},
                                  {"title", "Release notes"},
                                  {"cited", "shipped in July"}}}};

nlohmann::json usage(std::uint64_t input, std::uint64_t output) {
  return {{"usage", {{"input", input}, {"output", output}}}};
}

// An answer, its sources and usage, then the end.
Script answered(std::vector<nlohmann::json> events) {
  events.push_back({{"stop", true}, {"done", true}});
  return stream(events);
}

Script good_answer() {
  return answered({{{"text", "Rust 1.80 shipped in July."}}, kSource, usage(1'000, 200)});
}

struct Rig {
  asio::io_context io;
  SearchWireForm form;
  std::shared_ptr<FixedKey> keys = std::make_shared<FixedKey>();
  std::shared_ptr<FakeModelSearchHelpers> helpers = std::make_shared<FakeModelSearchHelpers>();
  std::optional<Price> price = Price{1'000'000, 100'000, 2'000'000};
  ProviderKind kind = ProviderKind::OpenAi;
  bool reasoning = false;
  // What the route was told of each of its calls.
  std::shared_ptr<std::vector<std::uint8_t>> told = std::make_shared<std::vector<std::uint8_t>>();

  NativeSearchClient native(const StandInServer& server) const {
    const std::string base = server.url("/v1");
    ProviderEndpoint endpoint = parse_compatible_endpoint(base).value();
    endpoint.family = WireFamily::OpenAiResponses;
    endpoint.kind = kind;
    auto record = [told = told](std::uint8_t outcome) { told->push_back(outcome); };
    return {LeadProviderClient{price, base, endpoint, keys, 0, reasoning, 0, nullptr, std::move(record)}, "m-1"};
  }

  NativeSearchBackend backend(const StandInServer& server) {
    NativeSearchOptions options;
    options.turn.retry = false;
    options.turn.form = &form;
    return NativeSearchBackend(native(server), helpers, options);
  }

  SearchOutcome search(const StandInServer& server, std::string query = "rust release",
                       WorkExecutionLimits limits = kRoomyLimits, std::vector<SearchContextItem> context = {}) {
    auto b = backend(server);
    return run_search(io, b.search_with_context({WorkSearchProvider::Native, "m-1", std::move(query)},
                                                std::move(context), limits));
  }
};

// What the backend reserves for a user text: the instructions and the user text, a token a byte.
WorkUsage reservation_for(const Rig& rig, const StandInServer& server, std::size_t user_text_bytes) {
  return reserve_web_search_call(web_search_route_prices(rig.native(server).client),
                                 kNativeSearchInstructions.size() + user_text_bytes)
      .value();
}

TEST(NativeSearchReservation, Table) {
  constexpr auto kReserve = Accounting::ConservativeReservation;
  struct Case {
    const char* name;
    std::optional<WebSearchRoutePrices> prices;
    std::uint64_t request_tokens;
    std::expected<WorkUsage, WorkRefusal> expected;
  };
  // 359 request tokens ("rust" and the instructions): 131,431 input tokens and 4,096 output.
  const std::vector<Case> cases = {
      {"no request tokens, the defaults", std::nullopt, 0, WorkUsage{135'168, 393'216 + 61'440 + 14'000, 1, kReserve}},
      {"the route's prices", WebSearchRoutePrices{{1'000'000, 100'000, 2'000'000}, false}, 359,
       WorkUsage{135'527, 131'431 + 8'192 + 14'000, 1, kReserve}},
      {"no prices: the defaults", std::nullopt, 359, WorkUsage{135'527, 394'293 + 61'440 + 14'000, 1, kReserve}},
      {"rounded up", WebSearchRoutePrices{{1, 0, 1}, false}, 359, WorkUsage{135'527, 1 + 1 + 14'000, 1, kReserve}},
      {"a zero-priced compatible endpoint pays no fee", WebSearchRoutePrices{{0, 0, 0}, true}, 359,
       WorkUsage{135'527, 0, 1, kReserve}},
      {"a compatible endpoint with a price pays the fee", WebSearchRoutePrices{{0, 0, 1'000'000}, true}, 359,
       WorkUsage{135'527, 4'096 + 14'000, 1, kReserve}},
      {"a cached-input price alone still pays the fee", WebSearchRoutePrices{{0, 1, 0}, true}, 359,
       WorkUsage{135'527, 14'000, 1, kReserve}},
      {"zero prices elsewhere still pay the fee", WebSearchRoutePrices{{0, 0, 0}, false}, 359,
       WorkUsage{135'527, 14'000, 1, kReserve}},
      {"2^32 request tokens", std::nullopt, std::uint64_t{1} << 32, std::unexpected(WorkRefusal::Capacity)},
      {"request tokens that fit, a reservation that does not", std::nullopt, 0xFFFF'FFFFu,
       std::unexpected(WorkRefusal::Capacity)},
      {"the largest reservation that fits", WebSearchRoutePrices{{0, 0, 0}, true}, 0xFFFF'FFFFu - 135'168,
       WorkUsage{0xFFFF'FFFFu, 0, 1, kReserve}},
      {"a price past 32 bits", WebSearchRoutePrices{{100'000'000'000, 0, 0}, false}, 359,
       std::unexpected(WorkRefusal::Capacity)},
      {"a price of 2^64 - 1 per million", WebSearchRoutePrices{{UINT64_MAX, 0, 0}, false}, 0,
       std::unexpected(WorkRefusal::Capacity)},
  };
  for (const Case& c : cases) EXPECT_EQ(reserve_web_search_call(c.prices, c.request_tokens), c.expected) << c.name;
}

TEST(NativeSearchReservation, TheBackendReservesAtItsClientsPrices) {
  StandInServer server(std::vector<Script>{good_answer()});
  Rig rig;
  EXPECT_EQ(web_search_route_prices(rig.native(server).client),
            (WebSearchRoutePrices{Price{1'000'000, 100'000, 2'000'000}, false}));
  rig.price = std::nullopt;
  EXPECT_EQ(web_search_route_prices(rig.native(server).client), std::nullopt);
  rig.price = Price{0, 0, 0};
  rig.kind = ProviderKind::Compatible;
  EXPECT_EQ(reservation_for(rig, server, 4).cost_micro_usd, 0u) << "a free compatible endpoint";
}

TEST(NativeSearchRequest, WhatTheTurnSends) {
  for (const bool reasoning : {false, true}) {
    StandInServer server(std::vector<Script>{good_answer()});
    Rig rig;
    rig.reasoning = reasoning;
    rig.search(server, "rust release");
    ASSERT_EQ(server.requests().size(), 1u);
    const auto request = server.requests()[0];
    EXPECT_EQ(request.target, "/v1/responses");
    const auto body = nlohmann::json::parse(request.body);
    EXPECT_EQ(body["instructions"], kNativeSearchInstructions);
    EXPECT_EQ(body["input"], nlohmann::json::parse(
                                 R"([{"type":"message","role":"user","content":[{"type":"input_text","text":"rust release"}]}])"));
    EXPECT_EQ(body["tools"], nlohmann::json::parse(R"([{"type":"web_search"}])"));
    EXPECT_EQ(body["tool_choice"], "auto");
    EXPECT_EQ(body["max_output_tokens"], 4'096);
    EXPECT_EQ(body["model"], "m-1");
    if (reasoning) {
      EXPECT_EQ(body["reasoning"], nlohmann::json::parse(R"({"effort":"low"})"));
    } else {
      EXPECT_FALSE(body.contains("reasoning"));
    }
  }
}

TEST(NativeSearchRefusals, BeforeAnythingIsSent) {
  StandInServer server(std::vector<Script>{good_answer()});
  struct Case {
    const char* name;
    WorkPublicSearchScope request;
    WorkExecutionLimits limits;
    std::vector<SearchContextItem> context;
    WorkRefusal code;
  };
  WorkExecutionLimits tight = kRoomyLimits;
  tight.model_tokens = 135'526;
  WorkExecutionLimits poor = kRoomyLimits;
  poor.cost_micro_usd = 100;
  WorkExecutionLimits no_workers = kRoomyLimits;
  no_workers.max_workers = 0;
  const std::vector<Case> cases = {
      {"a private-key block in the query",
       {WorkSearchProvider::Native, "m-1", "-----BEGIN RSA PRIVATE KEY----- abc"}, kRoomyLimits, {},
       WorkRefusal::Invalid},
      {"another model", {WorkSearchProvider::Native, "m-2", "rust"}, kRoomyLimits, {}, WorkRefusal::Invalid},
      {"another kind", {WorkSearchProvider::OpenAi, "gpt-6-luna", "rust"}, kRoomyLimits, {}, WorkRefusal::Invalid},
      {"a blank query", {WorkSearchProvider::Native, "m-1", "   "}, kRoomyLimits, {}, WorkRefusal::Invalid},
      {"limits that fail their check", {WorkSearchProvider::Native, "m-1", "rust"}, no_workers, {},
       WorkRefusal::Invalid},
      {"a user text over 65,536 bytes", {WorkSearchProvider::Native, "m-1", "rust"}, kRoomyLimits,
       {{"page", std::string(65'536, 'a'), SearchContextKind::Tab}}, WorkRefusal::Capacity},
      {"more tokens than the limits", {WorkSearchProvider::Native, "m-1", "rust"}, tight, {}, WorkRefusal::Capacity},
      {"more cost than the limits", {WorkSearchProvider::Native, "m-1", "rust"}, poor, {}, WorkRefusal::Capacity},
  };
  for (const Case& c : cases) {
    Rig rig;
    auto backend = rig.backend(server);
    EXPECT_EQ(run_search(rig.io, backend.search_with_context(c.request, c.context, c.limits)),
              SearchOutcome(SearchRefused{c.code}))
        << c.name;
    EXPECT_TRUE(server.requests().empty()) << c.name;
  }
  Rig rig;
  EXPECT_FALSE(rig.backend(server).estimate(cases[0].request, {}));
  EXPECT_EQ(rig.backend(server).estimate({WorkSearchProvider::Native, "m-1", "rust"}, {}),
            reservation_for(rig, server, 4))
      << "the estimate does not compare with any limits";
}

TEST(NativeSearchOutcome, FailedTurnsTable) {
  Script stalled = stream({{{"text", "a"}}});
  stalled.stall_after = stalled.body[0].bytes.size();
  struct Case {
    const char* name;
    Script script;
    std::optional<LeadModelFailure> key_failure;
    std::optional<SearchOutcome> expected;  // none: the whole reservation, no record
  };
  const std::vector<Case> cases = {
      {"overloaded", failing(503), std::nullopt, std::nullopt},
      {"the time limit", stalled, std::nullopt, std::nullopt},
      {"a broken stream", stream({{{"fail", true}}}), std::nullopt, std::nullopt},
      {"unauthorized", failing(401), std::nullopt, SearchRefused{WorkRefusal::Unavailable}},
      {"no key", good_answer(), lead_failure(Kind::MissingKey), SearchRefused{WorkRefusal::Unavailable}},
      {"a bad request", failing(400), std::nullopt, SearchRefused{WorkRefusal::Invalid}},
      {"cancelled", good_answer(), lead_failure(Kind::Cancelled), SearchCancelled{}},
  };
  for (const Case& c : cases) {
    StandInServer server(std::vector<Script>{c.script});
    Rig rig;
    rig.keys->failure = c.key_failure;
    WorkExecutionLimits limits = kRoomyLimits;
    limits.timeout_seconds = 1;
    const SearchOutcome whole = SearchPerformed{reservation_for(rig, server, 12), std::nullopt};
    EXPECT_EQ(rig.search(server, "rust release", limits), c.expected.value_or(whole)) << c.name;
  }
}

TEST(NativeSearchOutcome, TheRouteIsToldHowItsTurnEnded) {
  Script stalled = stream({{{"text", "a"}}});
  stalled.stall_after = stalled.body[0].bytes.size();
  const struct {
    const char* name;
    Script script;
    std::vector<std::uint8_t> told;
  } cases[] = {
      {"answered", good_answer(), {kLeadTurnSucceeded}},
      {"overloaded", failing(503), {5}},
      {"unauthorized", failing(401), {3}},
      {"the time limit: no answer to tell", stalled, {}},
  };
  for (const auto& c : cases) {
    StandInServer server(std::vector<Script>{c.script});
    Rig rig;
    WorkExecutionLimits limits = kRoomyLimits;
    limits.timeout_seconds = 1;
    static_cast<void>(rig.search(server, "rust release", limits));
    EXPECT_EQ(*rig.told, c.told) << c.name;
  }
}

TEST(NativeSearchOutcome, AnsweredTurnsTable) {
  struct Case {
    const char* name;
    std::vector<nlohmann::json> events;
    WorkUsage usage;
    bool record;
  };
  const WorkUsage charged{1'200, 1'000 + 400 + 0, 1, Accounting::Exact};
  const std::vector<Case> cases = {
      {"a cited answer", {{{"text", "Rust 1.80 shipped in July."}}, kSource, usage(1'000, 200)}, charged, true},
      {"only white space and control characters", {{{"text", " \t\x01\n\x7f "}}, kSource, usage(1'000, 200)},
       charged, false},
      {"a text delta past 65,536 bytes",
       {{{"text", "Rust 1.80 shipped in July."}}, {{"text", std::string(65'536, 'b')}}, kSource, usage(1'000, 200)},
       charged, false},
      {"a tool call", {{{"text", "Rust 1.80 shipped in July."}}, {{"call", "c1"}}, kSource, usage(1'000, 200)},
       charged, false},
      {"no source to cite", {{{"text", "Rust 1.80 shipped in July."}}, usage(1'000, 200)}, charged, false},
  };
  for (const Case& c : cases) {
    StandInServer server(std::vector<Script>{answered(c.events)});
    Rig rig;
    rig.price = Price{1'000'000, 0, 2'000'000};
    const auto outcome = rig.search(server);
    const auto* performed = std::get_if<SearchPerformed>(&outcome);
    ASSERT_TRUE(performed) << c.name;
    EXPECT_EQ(performed->usage, c.usage) << c.name;
    EXPECT_EQ(performed->record.has_value(), c.record) << c.name;
  }
}

TEST(NativeSearchRecord, WhatTheRecordHolds) {
  StandInServer server(std::vector<Script>{good_answer()});
  Rig rig;
  const auto outcome = rig.search(server);
  const auto& record = std::get<SearchPerformed>(outcome).record.value();
  EXPECT_EQ(record.provider, WorkSearchProvider::Native);
  EXPECT_EQ(record.model, "m-1");
  EXPECT_EQ(record.response_model, "m-1");
  EXPECT_TRUE(record.response_id.starts_with("zr_"));
  EXPECT_EQ(record.response_id.size(), 29u);
  EXPECT_TRUE(record.search_call_id.starts_with("zs_"));
  EXPECT_NE(record.response_id.substr(3), record.search_call_id.substr(3));
  EXPECT_EQ(record.answer, "Rust 1.80 shipped in July.");
  ASSERT_EQ(record.citations.size(), 1u);
  EXPECT_EQ(record.citations[0].url, "https://docs.example.org/release") << "tracking parameters stripped";
  EXPECT_EQ(record.citations[0].title, "Release notes");
  EXPECT_EQ(record.citations[0].start_index, 10u);
  EXPECT_EQ(record.citations[0].end_index, 25u);
  EXPECT_EQ(record.actual_input_tokens, 1'000u);
  EXPECT_EQ(record.actual_output_tokens, 200u);
  EXPECT_TRUE(nomvel::core::work::search::work_provider_search_record_is_valid(record));
}

TEST(NativeSearchRecord, TokensAndTheAnswersCut) {
  const std::string long_answer = std::string(32'767, 'a') + "\xC3\xA9 tail";
  struct Case {
    const char* name;
    std::vector<nlohmann::json> events;
    std::uint32_t input, output;
    std::size_t answer_bytes;
    std::uint32_t charged_tokens;
  };
  const std::uint32_t reserved = 131'072 + 355 + 12 + 4'096;
  const std::vector<Case> cases = {
      {"no input tokens reported: 1", {{{"text", "Rust 1.80 shipped in July."}}, kSource, usage(0, 200)}, 1, 200, 26,
       200},
      {"output capped at 4,096", {{{"text", "Rust 1.80 shipped in July."}}, kSource, usage(10, 5'000)}, 10, 4'096, 26,
       5'010},
      {"tokens charged within the reservation",
       {{{"text", "Rust 1.80 shipped in July."}}, kSource, usage(5'000'000, 10)}, 5'000'000, 10, 26, reserved},
      {"the answer cut to 32,768 bytes at a boundary", {{{"text", long_answer}}, kSource, usage(10, 10)}, 10, 10,
       32'767, 20},
  };
  for (const Case& c : cases) {
    StandInServer server(std::vector<Script>{answered(c.events)});
    Rig rig;
    const auto outcome = rig.search(server);
    const auto& performed = std::get<SearchPerformed>(outcome);
    EXPECT_EQ(performed.usage.model_tokens, c.charged_tokens) << c.name;
    EXPECT_LE(performed.usage.cost_micro_usd, reservation_for(rig, server, 12).cost_micro_usd) << c.name;
    ASSERT_TRUE(performed.record) << c.name;
    EXPECT_EQ(performed.record->actual_input_tokens, c.input) << c.name;
    EXPECT_EQ(performed.record->actual_output_tokens, c.output) << c.name;
    EXPECT_EQ(performed.record->answer.size(), c.answer_bytes) << c.name;
  }
}

TEST(NativeSearchCollector, BoundsOfWhatTheTurnHandsOver) {
  NativeSearchCollector collector;
  collector.accept(LeadText{std::string(65'535, 'a')});
  collector.accept(LeadText{"b"});
  collector.accept(LeadText{"c"});
  LeadSearchRecord many;
  for (int i = 0; i < 70; ++i) many.sources.push_back({"https://example.org/" + std::to_string(i), "", ""});
  collector.accept(std::move(many));
  auto collected = collector.take();
  EXPECT_EQ(collected.answer.size(), 65'536u);
  EXPECT_TRUE(collected.overflow);
  EXPECT_EQ(collected.sources.size(), 64u);
}

TEST(NativeSearchCollector, TheCleanAnswer) {
  EXPECT_EQ(clean_native_answer("  a\x01" "b\tc\nd\xC2\x85" "e  "), "ab\tc\nde");
  EXPECT_EQ(clean_native_answer(" \x02 "), "");
}

}  // namespace native_search_test
