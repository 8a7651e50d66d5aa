// The model listing: the per-provider filter on parsed elements, the entries it builds, and the bounded listing
// request end to end against the loopback stand-in as each kind of provider.

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "nomvel/agentic/provider_transport/model_listing.hpp"
#include "nomvel/http/testing/stand_in_server.hpp"
#include "provider_transport/provider_answers.hpp"

namespace model_listing_test {

using namespace nomvel::agentic::provider_transport;
using nomvel::core::work::model::WorkModelRole;
using nomvel::core::work::model::WorkModelSupports;
using nomvel::http::testing::Script;
using nomvel::http::testing::StandInServer;
using P = ProviderKind;
using F = ModelListingFailure;
using Json = nlohmann::json;

constexpr WorkModelPrice kCataloguePrice{3'000'000, 300'000, 15'000'000};

// The catalogue's price, known for every model but "unpriced".
std::optional<WorkModelPrice> catalogue_price(ProviderKind, std::string_view model_id) {
  if (model_id == "unpriced") return std::nullopt;
  return kCataloguePrice;
}

ListingProvider provider_of(P kind, std::string_view base = "https://listing.example/v1") {
  return {.endpoint = {nomvel::url::parse(base).value(), provider_wire_family(kind), kind},
          .key = std::make_shared<const nomvel::platform::SecretText>("sk-listing"),
          .builtin_price = catalogue_price,
          .client = nullptr};
}

// An empty result means the filter dropped the element, so one call covers both the filter and the
// entry it builds.
std::optional<WorkModelEntry> entry_of(P kind, const Json& element) {
  return model_entry_from_listing(provider_of(kind), element);
}

Json with_id(std::string_view id) { return {{"id", id}}; }
// The default parameters include "tools", without which an OpenRouter model is dropped. A test
// that passes its own list therefore decides whether the model is kept.
Json routed(std::string_view id, Json parameters = Json::array({"tools"})) {
  return {{"id", id}, {"supported_parameters", std::move(parameters)}};
}
// Google elements carry a "name" where others have an "id", and are kept only if "generateContent"
// is among their methods, hence the default.
Json gemini(std::string_view name, Json methods = Json::array({"generateContent"})) {
  return {{"name", name}, {"supportedGenerationMethods", std::move(methods)}};
}

TEST(ModelListingFilter, KeepsOnlyCurrentChatModelsPerProvider) {
  struct Case {
    P kind;
    Json element;
    bool kept;
  };
  // One character over the longest id that is kept. The rows below cut it from the front:
  // substr(1) leaves 160 characters, substr(65) leaves 96 and substr(64) leaves 97.
  const std::string long_id(161, 'm');
  // The same model can fare differently by provider: gemini-2.0-flash is dropped for Google but
  // kept through OpenRouter. Names that look alike must be told apart too, as "gpt-4" is dropped
  // and "gpt-4o" kept, and claude-sonnet-4 is dropped with the date 20250514 but kept with
  // 20260101. An element that is a bare string rather than an object is dropped without an error.
  // For the deprecation fields, null and false count as not deprecated.
  const Case cases[] = {
      {P::Anthropic, with_id("claude-sonnet-4-5-20250929"), false},
      {P::Anthropic, with_id("claude-sonnet-4-20250514"), false},
      {P::Anthropic, with_id("claude-sonnet-4-20260101"), true},
      {P::Anthropic, with_id("claude-3-opus-20240229"), false},
      {P::Anthropic, with_id("claude-opus-4-1-20250805"), false},
      {P::OpenAi, with_id("gpt-4o"), true},
      {P::OpenAi, with_id("gpt-4"), false},
      {P::OpenAi, with_id("gpt-4-0613"), false},
      {P::OpenAi, with_id("gpt-4o-realtime-preview"), false},
      {P::OpenAi, with_id("o1"), false},
      {P::OpenAi, with_id("o4-mini-2025"), false},
      {P::OpenAi, with_id("davinci-002"), false},
      {P::OpenAi, Json("gpt-4o"), false},
      {P::Google, gemini("models/gemini-2.5-flash"), true},
      {P::Google, gemini("models/gemini-2.5-flash", Json::array({"countTokens"})), false},
      {P::Google, gemini("models/gemini-2.0-flash"), false},
      {P::Google, gemini("models/gemini-2.5-pro-preview-06-05"), false},
      {P::Google, gemini("models/text-embedding-004"), false},
      {P::Google, gemini("gemini-2.5-flash"), false},
      {P::OpenRouter, routed("anthropic/claude-3-opus"), false},
      {P::OpenRouter, routed("openai/gpt-4-0613"), false},
      {P::OpenRouter, routed("openai/gpt-4o"), true},
      {P::OpenRouter, routed("google/gemini-2.0-flash"), true},
      {P::OpenRouter, routed("vendor/model", Json::array({"temperature"})), false},
      {P::OpenRouter, routed("vendor/model", Json::array()), false},
      {P::OpenRouter, with_id("vendor/model"), false},
      {P::Groq, with_id("whisper-large-v3"), false},
      {P::Groq, with_id("meta-llama/Llama-Guard-4-12B"), false},
      {P::Groq, with_id("llama-3.3-70b-versatile"), true},
      {P::Mistral, with_id("voxtral-mini"), false},
      {P::Mistral, with_id("mistral-ocr-latest"), false},
      {P::XAi, with_id("grok-imagine-image"), false},
      {P::DeepSeek, with_id("deepseek-chat"), true},
      {P::OpenAi, {{"id", "gpt-4o"}, {"deprecated", true}}, false},
      {P::OpenAi, {{"id", "gpt-4o"}, {"deprecation", {{"date", "2026-01-01"}}}}, false},
      {P::OpenAi, {{"id", "gpt-4o"}, {"deprecation", nullptr}}, true},
      {P::OpenAi, {{"id", "gpt-4o"}, {"status", "retired"}}, false},
      {P::OpenAi, {{"id", "gpt-4o"}, {"status", "deprecated"}}, false},
      {P::OpenAi, {{"id", "gpt-4o"}, {"deprecated", false}, {"status", "active"}}, true},
      // Without a name of its own a model shows its id, which then has to fit as a name too.
      {P::Compatible, with_id(long_id.substr(65)), true},
      {P::Compatible, with_id(long_id.substr(64)), false},
      {P::Anthropic, {{"id", long_id}, {"display_name", "Long"}}, false},
      {P::Anthropic, {{"id", long_id.substr(1)}, {"display_name", "Long"}}, true},
      {P::Compatible, with_id("model\x07"), false},
      {P::Compatible, with_id("   "), false},
      {P::Anthropic, {{"id", "claude-x"}, {"display_name", std::string(97, 'n')}}, false},
      {P::Anthropic, {{"id", "claude-x"}, {"display_name", std::string(96, 'n')}}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(entry_of(c.kind, c.element).has_value(), c.kept) << provider_id_text(c.kind) << " " << c.element.dump();
  }
}

TEST(ModelListingFilter, EntriesTakeTheProvidersLimitsNamesAndPrices) {
  using R = WorkModelRole;
  // In the entries checked below, the Page role goes together with the second flag of supports:
  // gpt-4o has both, deepseek-chat has neither. An OpenRouter model gets both when its input
  // modalities include "image".
  const std::vector<R> with_page = {R::Lead, R::Page, R::Light};
  const std::vector<R> without_page = {R::Lead, R::Light};

  // The element holds nothing but an id, so the rest is filled in: the id doubles as the display
  // name, the limits come from the listing defaults and the price from the lookup. The entry's own
  // id gets the provider as a prefix, while the model reference keeps the bare id that the
  // provider knows.
  const auto openai = entry_of(P::OpenAi, with_id("gpt-4o")).value();
  EXPECT_EQ(openai.id, "openai/gpt-4o");
  EXPECT_EQ(openai.model, (nomvel::core::work::model::WorkModelRef{P::OpenAi, WireFamily::OpenAiResponses, "gpt-4o"}));
  EXPECT_EQ(openai.display_name, "gpt-4o");
  EXPECT_EQ(openai.roles, with_page);
  EXPECT_FALSE(openai.recommended);
  EXPECT_EQ(openai.context_window, kListedContextWindow);
  EXPECT_EQ(openai.max_output, kListedMaxOutput);
  EXPECT_EQ(openai.supports, (WorkModelSupports{true, true, true, false, true}));
  EXPECT_EQ(openai.price, kCataloguePrice);
  EXPECT_EQ(entry_of(P::OpenAi, with_id("gpt-6-unpriced"))->price, kCataloguePrice);

  // Limits count only as whole numbers from 0 to 2^32 - 1.
  struct Limits {
    Json input;
    Json output;
    std::uint32_t context_window;
    std::uint32_t max_output;
  };
  // A value that does not count falls back to the default of 128'000 or 16'384 for that limit
  // alone. 4'294'967'296 is 2^32, one too many, while 4'294'967'295 just fits. Zero is a real
  // limit and not a missing one, and 200'000.0 passes because its value is whole although its JSON
  // type is a float. The text "4096" is not converted.
  const Limits limits[] = {
      {4'294'967'296LL, -1, 128'000, 16'384},
      {1.5, "4096", 128'000, 16'384},
      {4'294'967'295LL, 0, 4'294'967'295U, 0},
      {200'000.0, 64'000, 200'000, 64'000},
      {nullptr, nullptr, 128'000, 16'384},
  };
  for (const Limits& l : limits) {
    const auto anthropic = entry_of(P::Anthropic, {{"id", "claude-opus-5"},
                                                   {"display_name", "Claude Opus 5"},
                                                   {"max_input_tokens", l.input},
                                                   {"max_tokens", l.output}});
    ASSERT_TRUE(anthropic) << l.input.dump();
    EXPECT_EQ(anthropic->context_window, l.context_window) << l.input.dump();
    EXPECT_EQ(anthropic->max_output, l.max_output) << l.output.dump();
    EXPECT_EQ(anthropic->display_name, "Claude Opus 5");
    EXPECT_EQ(anthropic->supports, (WorkModelSupports{true, true, true, false, true}));
  }

  const auto google = entry_of(P::Google, {{"name", "models/gemini-2.5-flash"},
                                           {"displayName", "Gemini 2.5 Flash"},
                                           {"supportedGenerationMethods", {"generateContent"}},
                                           {"inputTokenLimit", 1'048'576},
                                           {"outputTokenLimit", 65'536}})
                          .value();
  // The "models/" in front of Google's name is removed before the provider prefix is added;
  // otherwise the id would read google/models/gemini-2.5-flash.
  EXPECT_EQ(google.id, "google/gemini-2.5-flash");
  EXPECT_EQ(google.model.model, "gemini-2.5-flash");
  EXPECT_EQ(google.model.wire, WireFamily::Gemini);
  EXPECT_EQ(google.display_name, "Gemini 2.5 Flash");
  EXPECT_EQ(google.context_window, 1'048'576U);
  EXPECT_EQ(google.max_output, 65'536U);
  EXPECT_EQ(google.supports, (WorkModelSupports{true, true, true, false, true}));

  const auto deepseek = entry_of(P::DeepSeek, with_id("deepseek-chat")).value();
  EXPECT_EQ(deepseek.roles, without_page);
  EXPECT_EQ(deepseek.supports, (WorkModelSupports{true, false, true, false, false}));

  const auto mistral = entry_of(P::Mistral, {{"id", "mistral-large"}, {"max_context_length", 131'072}}).value();
  EXPECT_EQ(mistral.context_window, 131'072U);
  EXPECT_EQ(mistral.supports, (WorkModelSupports{true, false, false, false, false}));
  // With both fields present context_window wins, so the 1 in max_context_length has no effect.
  // The Mistral element above has just max_context_length, which is then used.
  EXPECT_EQ(
      entry_of(P::XAi, {{"id", "grok-5"}, {"context_window", 256'000}, {"max_context_length", 1}})->context_window,
      256'000U);

  // OpenRouter prices its own models; the catalogue's price is not asked.
  const auto routed_entry = entry_of(P::OpenRouter, {{"id", "vendor/model"},
                                                     {"name", "Vendor: Model"},
                                                     {"supported_parameters", {"tools"}},
                                                     {"architecture", {{"input_modalities", {"text", "image"}}}},
                                                     {"context_length", 262'144},
                                                     {"top_provider", {{"max_completion_tokens", 32'768}}},
                                                     {"pricing", {{"prompt", "0.000002"}, {"completion", "0.00001"}}}})
                                .value();
  EXPECT_EQ(routed_entry.id, "openrouter/vendor/model");
  EXPECT_EQ(routed_entry.display_name, "Vendor: Model");
  EXPECT_EQ(routed_entry.roles, with_page);
  EXPECT_EQ(routed_entry.context_window, 262'144U);
  EXPECT_EQ(routed_entry.max_output, 32'768U);
  EXPECT_EQ(routed_entry.supports, (WorkModelSupports{true, true, false, false, false}));
  // Prices arrive as decimal text and are scaled by 10^12: "0.000002" becomes 2'000'000 and
  // "0.00001" becomes 10'000'000. The pricing names no third price, so the middle value repeats
  // the prompt's.
  EXPECT_EQ(routed_entry.price, (WorkModelPrice{2'000'000, 2'000'000, 10'000'000}));
  const auto text_only = entry_of(P::OpenRouter, routed("vendor/text")).value();
  EXPECT_EQ(text_only.roles, without_page);
  // This element has no pricing. The lookup would have returned a price for its id, so the empty
  // result shows it is not used as a fallback for OpenRouter.
  EXPECT_EQ(text_only.price, std::nullopt);

  ListingProvider unpriced = provider_of(P::Anthropic);
  // Without a lookup the entry is still built and merely has no price.
  unpriced.builtin_price = nullptr;
  EXPECT_EQ(model_entry_from_listing(unpriced, with_id("claude-opus-5"))->price, std::nullopt);
}

// ---- Over the loopback stand-in -----------------------------------------------------------------------------------

using provider_answers::json_answer;
using provider_answers::run_on_http_thread;

// Runs the whole listing against the server and waits for its outcome. The "/v1" becomes part of
// the base, which is why the targets seen by the server start with it.
ModelListingOutcome list_at(const StandInServer& server, P kind) {
  return run_on_http_thread(list_provider_models(provider_of(kind, server.url("/v1"))));
}

TEST(ModelListingRequest, AsksEachKindAtItsPathWithItsKey) {
  struct Case {
    P kind;
    std::string target;
    std::string key_field;
    std::string key_value;
  };
  const Case cases[] = {
      {P::OpenAi, "/v1/models", "authorization", "Bearer sk-listing"},
      {P::Anthropic, "/v1/models?limit=1000", "x-api-key", "sk-listing"},
      {P::Google, "/v1/models?pageSize=1000", "x-goog-api-key", "sk-listing"},
      {P::OpenRouter, "/v1/key", "authorization", "Bearer sk-listing"},
      {P::Groq, "/v1/models", "authorization", "Bearer sk-listing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(provider_id_text(c.kind));
    // The OpenRouter key's answer names the key, not models: it lists nothing.
    StandInServer server(std::vector<Script>{
        json_answer(200, c.kind == P::OpenRouter ? R"({"data":{"label":"sk-or-...","usage":0}})" : R"({"data":[]})")});
    const auto listed = list_at(server, c.kind);
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->empty());
    const auto seen = server.requests();
    // Exactly one request per listing. The check must stop the test on failure, as the lines below
    // read seen[0].
    ASSERT_EQ(seen.size(), 1U);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, c.target);
    // Comparing with a list of one value also proves that the field was sent once and not
    // repeated.
    EXPECT_EQ(seen[0].values(c.key_field), std::vector<std::string>{c.key_value});
    EXPECT_EQ(seen[0].values("accept-encoding"), std::vector<std::string>{"identity"});
  }
}

TEST(ModelListingRequest, ListsTheKeptModelsSortedAndBounded) {
  Json data = Json::array();
  // Counting from 1000 gives each number four digits, so the order as text is the same as the
  // order by number.
  for (int i = 0; i < 500; ++i) data.push_back(with_id("model-" + std::to_string(1000 + i)));
  // Repeats the first id, so the answer has 502 elements but 501 different ids. If the repeat were
  // listed, it would take position 2, where model-1001 is expected.
  data.push_back(with_id("model-1000"));
  data.push_back(with_id("embedding-model"));
  StandInServer server(std::vector<Script>{json_answer(200, Json{{"data", data}}.dump())});
  const auto listed = list_at(server, P::Compatible);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), kMaxListedModels);
  // The last element of the answer comes first in the list, since "e" sorts before "m". Cutting
  // the raw answer to kMaxListedModels before sorting would lose it.
  EXPECT_EQ(listed->front().id, "compatible/embedding-model");
  EXPECT_EQ(listed->at(1).id, "compatible/model-1000");
  EXPECT_EQ(listed->at(2).id, "compatible/model-1001");

  // Google's answer holds its elements under "models" instead of "data", and the filter runs on
  // them as well: one of the two is left.
  StandInServer gemini_server(std::vector<Script>{json_answer(
      200, Json{{"models", {gemini("models/gemini-2.5-flash"), gemini("models/gemini-2.0-flash")}}}.dump())});
  const auto models = list_at(gemini_server, P::Google);
  ASSERT_TRUE(models);
  ASSERT_EQ(models->size(), 1U);
  EXPECT_EQ(models->front().id, "google/gemini-2.5-flash");
}

TEST(ModelListingRequest, RefusalsAndBrokenAnswers) {
  // The reason sits in the second entry of "details", so looking at the first alone would miss it.
  const std::string key_invalid =
      R"({"error":{"code":400,"status":"INVALID_ARGUMENT","details":[{"@type":"x"},{"reason":"API_KEY_INVALID"}]}})";
  struct Case {
    P kind;
    Script script;
    F failure;
  };
  Script dropped;
  dropped.close_before_head = true;
  // The JSON is well formed and would list models if it arrived whole. Being cut off must be
  // reported as a transport failure, not as an answer of the wrong shape.
  Script cut = json_answer(200, R"({"data":[{"id":"gpt-4o"},{"id":"gpt-5.5"}]})");
  cut.cut_after = 10;
  // The status decides most rows, but for Google the reason API_KEY_INVALID goes before it: 400
  // and 500 both become KeyRefused. The same body from OpenAi is not read that way and stays
  // Failed. A 200 answer also fails unless "data" is an array; an empty array would be a valid
  // listing of nothing.
  const Case cases[] = {
      {P::OpenAi, json_answer(401, R"({"error":{"message":"bad key"}})"), F::KeyRefused},
      {P::OpenAi, json_answer(403, ""), F::KeyRefused},
      {P::OpenAi, json_answer(429, R"({"error":{"type":"rate_limit_exceeded"}})"), F::RateLimited},
      {P::OpenAi, json_answer(500, "oops"), F::ProviderFailure},
      {P::OpenAi, json_answer(402, "{}"), F::Billing},
      {P::OpenAi, json_answer(400, "{}"), F::Failed},
      {P::OpenAi, json_answer(404, "{}"), F::Failed},
      {P::Google, json_answer(400, key_invalid), F::KeyRefused},
      {P::Google, json_answer(500, key_invalid), F::KeyRefused},
      {P::OpenAi, json_answer(400, key_invalid), F::Failed},
      {P::OpenAi, json_answer(200, "[]"), F::Failed},
      {P::OpenAi, json_answer(200, "not json"), F::Failed},
      {P::OpenAi, json_answer(200, R"({"data":"gpt-4o"})"), F::Failed},
      {P::OpenAi, json_answer(200, R"({"data":{"id":"gpt-4o"}})"), F::Failed},
      {P::OpenAi, json_answer(200, R"({"other":[]})"), F::Failed},
      {P::OpenAi, dropped, F::TransportFailure},
      {P::OpenAi, cut, F::TransportFailure},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(provider_id_text(c.kind)) + " " + std::to_string(c.script.status));
    StandInServer server(std::vector<Script>{c.script});
    EXPECT_EQ(list_at(server, c.kind), std::unexpected(c.failure));
  }
}

TEST(ModelListingRequest, TheBodyIsBoundedAtEightMebibytesWhileItStreams) {
  // A body of exactly the limit, which must still be accepted. It consists of spaces and is no
  // JSON, so it is read below with the function that returns the raw body and does not parse it.
  const std::string whole(kMaxListingBodyBytes, ' ');
  // A chunked answer announces no total length, so there the limit can be noticed only by counting
  // the bytes as they arrive.
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with a length");
    Script exact = json_answer(200, "");
    exact.body = nomvel::http::testing::pieces_of(whole, 1 << 20);
    if (chunked) exact.framing = nomvel::http::testing::BodyFraming::Chunked;
    Script over = exact;
    // One byte past the limit is enough to turn the read into a Protocol failure.
    over.body.emplace_back("x");
    // The scripts are answered in order, so the first read below gets the body that fits and the
    // second the one that is too long.
    StandInServer server(std::vector<Script>{exact, over});
    const ListingProvider provider = provider_of(P::OpenAi, server.url("/v1"));
    const auto read = run_on_http_thread(read_bounded_response_body(provider, "models", std::nullopt));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->status, 200);
    EXPECT_EQ(read->body.size(), kMaxListingBodyBytes);
    EXPECT_EQ(run_on_http_thread(read_bounded_response_body(provider, "models", std::nullopt)),
              std::unexpected(lead_failure(LeadModelFailureKind::Protocol)));
    EXPECT_EQ(list_at(server, P::OpenAi), std::unexpected(F::TransportFailure));
  }
}

TEST(ModelListingRequest, NoKeyTravelsInClearAndNoneIsMadeUp) {
  // Plain http reaches only a loopback server; anywhere else the key would cross the network readable.
  for (const std::string_view base : {"http://provider.example/v1", "http://10.0.0.7:8080/v1"}) {
    EXPECT_EQ(run_on_http_thread(read_bounded_response_body(provider_of(P::Compatible, base), "models", std::nullopt)),
              std::unexpected(lead_failure(LeadModelFailureKind::BadRequest)))
        << base;
    EXPECT_EQ(run_on_http_thread(list_provider_models(provider_of(P::Compatible, base))),
              std::unexpected(F::TransportFailure));
  }
  // The server has a good answer ready and is on loopback, where plain http is allowed, so the key
  // is the one thing that can make the reads below fail.
  StandInServer server(std::vector<Script>{json_answer(200, R"({"data":[]})")});
  ListingProvider keyless = provider_of(P::Compatible, server.url("/v1"));
  keyless.key = nullptr;
  EXPECT_EQ(run_on_http_thread(read_bounded_response_body(keyless, "models", std::nullopt)),
            std::unexpected(lead_failure(LeadModelFailureKind::MissingKey)));
  ListingProvider bad_key = provider_of(P::Compatible, server.url("/v1"));
  // The line break would end the header field and start a second one of the key's own making. Such
  // a key is refused as Unauthorized, the same kind of failure as a key that is not accepted.
  bad_key.key = std::make_shared<const nomvel::platform::SecretText>("sk\r\nx-injected: 1");
  EXPECT_EQ(run_on_http_thread(read_bounded_response_body(bad_key, "models", std::nullopt)),
            std::unexpected(lead_failure(LeadModelFailureKind::Unauthorized)));
  // Both keys were refused before anything was sent; a check made after connecting and sending
  // would leave a request here.
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace model_listing_test
