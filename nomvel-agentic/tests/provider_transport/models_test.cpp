#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "nomvel/agentic/provider_transport/efforts.hpp"
#include "nomvel/agentic/provider_transport/model_listing.hpp"

namespace models_test {

using namespace nomvel::agentic::provider_transport;
using E = ReasoningEffort;
using P = ProviderKind;

const std::vector<E> kLowToHigh = {E::Low, E::Medium, E::High};
const std::vector<E> kLowToXHigh = {E::Low, E::Medium, E::High, E::XHigh};
const std::vector<E> kAll = {E::Low, E::Medium, E::High, E::XHigh, E::Max};

TEST(Efforts, SupportedByKindAndModel) {
  struct Case {
    P kind;
    std::string_view model;
    std::vector<E> efforts;
  };
  const Case cases[] = {
      {P::OpenAi, "gpt-5.6-x", kAll},
      {P::OpenAi, "gpt-6-luna", kAll},
      {P::OpenAi, "gpt-4o", kLowToHigh},
      {P::Anthropic, "claude-sonnet-4-5-x", kLowToHigh},
      {P::Anthropic, "claude-3-7-sonnet", kLowToHigh},
      {P::Anthropic, "claude-opus-4-20250514", kLowToHigh},
      {P::Anthropic, "claude-opus-4-6", {E::Low, E::Medium, E::High, E::Max}},
      {P::Anthropic, "claude-sonnet-4-6-x", {E::Low, E::Medium, E::High, E::Max}},
      {P::Anthropic, "claude-x", kAll},
      {P::Google, "gemini-3-pro-x", {E::Low, E::High}},
      {P::Google, "gemini-2.5-pro", kLowToHigh},
      {P::DeepSeek, "deepseek-chat", {E::Low, E::High}},
      {P::OpenRouter, "anything", kLowToHigh},
      {P::XAi, "grok-4.10", kLowToXHigh},
      {P::XAi, "grok-4.6", kLowToXHigh},
      {P::XAi, "grok-4.5x", kLowToHigh},
      {P::XAi, "grok-4.4", {}},
      {P::XAi, "grok-4.", {}},
      {P::XAi, "grok-4.99999999999", {}},
      {P::XAi, "grok-3", {}},
      {P::Mistral, "magistral-medium", {}},
      {P::Groq, "qwen/qwen3-32b", kLowToHigh},
      {P::Groq, "openai/gpt-oss-120b", kLowToHigh},
      {P::Cerebras, "qwen/qwen/qwen-3", kLowToHigh},
      {P::Groq, "llama-3.3", {}},
      {P::Compatible, "qwen3", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(supported_efforts(c.kind, c.model), c.efforts) << provider_id_text(c.kind) << " " << c.model;
  }
}

TEST(Efforts, DefaultIsTheNearestOfferedHigherOnATie) {
  struct Case {
    P kind;
    std::string_view model;
    std::vector<E> supported;
    std::optional<E> effort;
  };
  const Case cases[] = {
      {P::OpenAi, "gpt-4o", {E::Low, E::High}, E::High},
      {P::OpenAi, "gpt-4o", kAll, E::Medium},
      {P::Google, "gemini-2.5-pro", kLowToHigh, E::High},
      {P::Google, "gemini-2.5-flash", kLowToHigh, E::Medium},
      {P::OpenAi, "gpt-6", {E::XHigh, E::Max}, E::XHigh},
      {P::OpenAi, "gpt-6", {E::Low}, E::Low},
      {P::OpenAi, "gpt-4o", {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(default_effort(c.kind, c.model, c.supported), c.effort) << c.model;
}

// A stand-in for the catalogue's reader of one listed element: "id" and "name" texts become an entry of the kind.
std::optional<WorkModelEntry> read_fake_element(const nlohmann::json& element, ProviderKind kind) {
  const auto id = element.find("id");
  const auto name = element.find("name");
  if (id == element.end() || !id->is_string() || name == element.end() || !name->is_string()) return std::nullopt;
  WorkModelEntry entry;
  entry.id = catalog_model_key(kind, id->get<std::string>());
  entry.model = {kind, provider_wire_family(kind), id->get<std::string>()};
  entry.display_name = name->get<std::string>();
  return entry;
}

TEST(ModelListing, SortedByDisplayNameDedupedAndBounded) {
  const auto endpoint = provider_base_url(P::OpenRouter).value();
  nlohmann::json data = nlohmann::json::array();
  for (int i = 499; i >= 0; --i) {
    char name[8];
    std::snprintf(name, sizeof name, "m%03d", i);
    data.push_back({{"id", std::string("id-") + name}, {"name", name}});
  }
  data.push_back({{"id", "id-m000"}, {"name", "m000"}});  // the same model listed twice
  data.push_back({{"name", "no id"}});                     // refused by the reader
  const auto entries = parse_model_list(endpoint, {{"data", data}}, read_fake_element);
  ASSERT_EQ(entries.size(), kMaxListedModels);
  EXPECT_EQ(entries.front().display_name, "m000");
  EXPECT_EQ(entries[1].display_name, "m001");
  EXPECT_EQ(entries.back().display_name, "m399");
  EXPECT_EQ(entries.front().id, "openrouter/id-m000");
  EXPECT_TRUE(std::ranges::is_sorted(entries, {}, &WorkModelEntry::display_name));
}

TEST(ModelListing, ByteOrderStableTiesAndTheListMember) {
  const auto endpoint = provider_base_url(P::Google).value();
  const nlohmann::json models = nlohmann::json::array({{{"id", "b"}, {"name", "\u00E9"}},
                                                        {{"id", "a"}, {"name", "Z"}},
                                                        {{"id", "c"}, {"name", "Z"}},
                                                        {{"id", "d"}, {"name", "a"}}});
  const auto entries = parse_model_list(endpoint, {{"models", models}}, read_fake_element);
  std::vector<std::string> ids;
  for (const auto& entry : entries) ids.push_back(entry.model.model);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "c", "d", "b"}));
  EXPECT_EQ(entries[0].model.provider, P::Google);
  for (const nlohmann::json& body : {nlohmann::json::array(), nlohmann::json{{"data", {{"id", "x"}}}},
                                     nlohmann::json{{"models", "x"}}, nlohmann::json{{"other", models}}}) {
    EXPECT_TRUE(parse_model_list(endpoint, body, read_fake_element).empty()) << body.dump();
  }
}

TEST(ModelListing, PerTokenPricing) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    nlohmann::json pricing;
    std::optional<WorkModelPrice> price;
  };
  const Case cases[] = {
      {{{"prompt", "0.000003"}, {"completion", "0.000015"}, {"input_cache_read", "0.0000003"}},
       WorkModelPrice{3'000'000, 300'000, 15'000'000}},
      {{{"prompt", "0.000003"}, {"completion", "0.000015"}}, WorkModelPrice{3'000'000, 3'000'000, 15'000'000}},
      {{{"prompt", "0.000003"}, {"completion", "0"}, {"input_cache_read", "-1"}}, WorkModelPrice{3'000'000, 3'000'000, 0}},
      {{{"prompt", "0.0000000000005"}, {"completion", "0.0000000000004"}}, WorkModelPrice{1, 1, 0}},
      {{{"prompt", "1e300"}, {"completion", "18446744"}}, WorkModelPrice{kMax, kMax, 18'446'744'000'000'000'000u}},
      {{{"prompt", 0.000003}, {"completion", "0.000015"}}, std::nullopt},
      {{{"prompt", "0.000003"}}, std::nullopt},
      {{{"prompt", "-0.1"}, {"completion", "1"}}, std::nullopt},
      {{{"prompt", "inf"}, {"completion", "1"}}, std::nullopt},
      {{{"prompt", "nan"}, {"completion", "1"}}, std::nullopt},
      {{{"prompt", " 1"}, {"completion", "1"}}, std::nullopt},
      {{{"prompt", "1x"}, {"completion", "1"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_per_token_pricing({{"id", "m"}, {"pricing", c.pricing}}), c.price) << c.pricing.dump();
  }
  EXPECT_EQ(read_per_token_pricing(nlohmann::json{{"id", "m"}}), std::nullopt);
}

TEST(ModelListing, LeadIdsDisplayTextsAndKeys) {
  const std::string_view prefixes[] = {"gpt-", "o"};
  EXPECT_TRUE(is_lead_model_id("gpt-6-luna", prefixes));
  EXPECT_TRUE(is_lead_model_id("o4", prefixes));
  EXPECT_FALSE(is_lead_model_id("claude-x", prefixes));
  for (const std::string_view word : {"audio", "realtime", "transcribe", "tts", "image", "embedding", "moderation",
                                      "instruct", "search", "live", "dall-e", "whisper", "codex", "computer-use",
                                      "robotics"}) {
    EXPECT_FALSE(is_lead_model_id(std::string("gpt-") + std::string(word) + "-1", prefixes)) << word;
  }
  const std::pair<std::string_view, bool> texts[] = {
      {"GPT 6", true}, {"\u00E9t\u00E9", true}, {"", false}, {" \t ", false}, {"a\x1f", false},
      {"a\x7f", false}, {"a\u0085", false}, {"a\u00A0b", true}, {"12345678", true}, {"123456789", false},
      {"a\xff", false}};
  for (const auto& [text, ok] : texts) EXPECT_EQ(is_display_text(text, 8), ok) << text;
  EXPECT_EQ(catalog_model_key(P::Google, "gemini-2.5-pro"), "google/gemini-2.5-pro");
  EXPECT_EQ(catalog_model_key(P::OpenRouter, "openai/gpt-6"), "openrouter/openai/gpt-6");
}

}  // namespace models_test
