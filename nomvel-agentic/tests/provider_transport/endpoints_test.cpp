/*
 * Checks with GoogleTest how a provider's base address is obtained and turned into a request URL.
 * A base comes either from free text, which is parsed and restricted, or from a lookup by provider
 * kind; both yield an endpoint holding base, wire family and kind. Later tests pass endpoints
 * built by a local helper to the joining functions, and the last one links the strict-tools
 * decision to the path it selects. Expected failures are compared by kind, and the tests share no
 * state.
 */
#include "nomvel/agentic/provider_transport/endpoints.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

namespace endpoints_test {

using namespace nomvel::agentic::provider_transport;
using Kind = LeadModelFailureKind;

TEST(CompatibleEndpoint, AcceptsHttpsAndLoopbackHttpOnly) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> href;  // none: BadRequest
  };
  const Case cases[] = {
      {" http://127.0.0.1:8080/v1 ", "http://127.0.0.1:8080/v1"},
      {"\u00A0https://models.example/v1\u3000", "https://models.example/v1"},
      {"http://[::1]/v1", "http://[::1]/v1"},
      {"http://localhost:1234", "http://localhost:1234/"},
      {"https://@h/v1", "https://h/v1"},
      {"http://192.168.1.5/v1", std::nullopt},
      {"http://10.0.0.1:11434/v1", std::nullopt},
      {"ftp://h/v1", std::nullopt},
      {"https://u@h/v1", std::nullopt},
      {"https://:p@h/v1", std::nullopt},
      {"https://h/v1?x=1", std::nullopt},
      {"https://h/v1?", std::nullopt},
      {"https://h/v1#f", std::nullopt},
      {"not a url", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto endpoint = parse_compatible_endpoint(c.text);
    // The fatal assertion comes first because error() may be read only when no value is held.
    if (!c.href) {
      ASSERT_FALSE(endpoint.has_value()) << c.text;
      EXPECT_EQ(endpoint.error().kind, Kind::BadRequest) << c.text;
      continue;
    }
    ASSERT_TRUE(endpoint.has_value()) << c.text;
    EXPECT_EQ(endpoint->base.href(), *c.href);
    EXPECT_EQ(endpoint->family, WireFamily::ChatCompletions);
    EXPECT_EQ(endpoint->kind, ProviderKind::Compatible);
  }
}

TEST(CompatibleEndpoint, LoopbackHostIsExactlyTheThreeNames) {
  const std::pair<std::string_view, bool> cases[] = {
      {"http://localhost/", true},       {"http://127.0.0.1:9/", true},  {"http://[::1]:1/", true},
      {"http://127.0.0.2/", false},      {"http://localhost.example/", false},
      {"http://[::2]/", false},          {"http://0.0.0.0/", false},      {"https://example.com/", false},
  };
  for (const auto& [text, loopback] : cases) {
    const auto url = nomvel::url::parse(text);
    ASSERT_TRUE(url) << text;
    EXPECT_EQ(is_loopback_host(*url), loopback) << text;
  }
}

// The family is checked twice, from its own lookup and inside the endpoint, since the two must
// agree. Compatible has no built-in base, so asking for one must fail with BadRequest.
TEST(ProviderIdentity, TableOfTheTenKinds) {
  struct Case {
    ProviderKind kind;
    std::string_view id;
    WireFamily family;
    std::optional<std::string_view> base;
  };
  const Case cases[] = {
      {ProviderKind::OpenAi, "openai", WireFamily::OpenAiResponses, "https://api.openai.com/v1"},
      {ProviderKind::Anthropic, "anthropic", WireFamily::AnthropicMessages, "https://api.anthropic.com/v1"},
      {ProviderKind::Google, "google", WireFamily::Gemini, "https://generativelanguage.googleapis.com/v1beta"},
      {ProviderKind::DeepSeek, "deepseek", WireFamily::ChatCompletions, "https://api.deepseek.com/"},
      {ProviderKind::OpenRouter, "openrouter", WireFamily::ChatCompletions, "https://openrouter.ai/api/v1"},
      {ProviderKind::XAi, "xai", WireFamily::OpenAiResponses, "https://api.x.ai/v1"},
      {ProviderKind::Mistral, "mistral", WireFamily::ChatCompletions, "https://api.mistral.ai/v1"},
      {ProviderKind::Groq, "groq", WireFamily::ChatCompletions, "https://api.groq.com/openai/v1"},
      {ProviderKind::Cerebras, "cerebras", WireFamily::ChatCompletions, "https://api.cerebras.ai/v1"},
      {ProviderKind::Compatible, "compatible", WireFamily::ChatCompletions, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(provider_id_text(c.kind), c.id);
    EXPECT_EQ(provider_wire_family(c.kind), c.family) << c.id;
    const auto endpoint = provider_base_url(c.kind);
    if (!c.base) {
      ASSERT_FALSE(endpoint.has_value());
      EXPECT_EQ(endpoint.error().kind, Kind::BadRequest);
      continue;
    }
    ASSERT_TRUE(endpoint.has_value()) << c.id;
    EXPECT_EQ(endpoint->base.href(), *c.base);
    EXPECT_EQ(endpoint->family, c.family);
    EXPECT_EQ(endpoint->kind, c.kind);
  }
}

// Bypasses the restrictions of parse_compatible_endpoint, which lets tests use bases such as
// `mailto:x`. The base must parse: ASSERT_TRUE cannot be used in a function that returns a value,
// and EXPECT_TRUE does not stop before the dereference.
ProviderEndpoint endpoint_at(std::string_view base, WireFamily family, ProviderKind kind) {
  auto url = nomvel::url::parse(base);
  EXPECT_TRUE(url) << base;
  return ProviderEndpoint{*url, family, kind};
}

TEST(ProviderUrls, GoldenRequestUrls) {
  struct Case {
    std::string_view base;
    WireFamily family;
    std::string_view model;
    // Changes the chat completions path; the messages row sets it and still gets `/v1/messages`.
    bool beta;
    std::optional<std::string_view> url;  // none: BadRequest
  };
  const Case cases[] = {
      {"https://h/v1/", WireFamily::ChatCompletions, "m", false, "https://h/v1/chat/completions"},
      {"https://h/v1", WireFamily::ChatCompletions, "m", false, "https://h/v1/chat/completions"},
      {"https://h", WireFamily::ChatCompletions, "m", true, "https://h/beta/chat/completions"},
      {"http://127.0.0.1:8080/v1", WireFamily::ChatCompletions, "m", false, "http://127.0.0.1:8080/v1/chat/completions"},
      {"https://h/v1", WireFamily::OpenAiResponses, "m", false, "https://h/v1/responses"},
      {"https://h/v1", WireFamily::AnthropicMessages, "m", true, "https://h/v1/messages"},
      {"https://h/v1beta", WireFamily::Gemini, "gemini-2.5-pro", false,
       "https://h/v1beta/models/gemini-2.5-pro:streamGenerateContent?alt=sse"},
      {"https://h/v1beta/", WireFamily::Gemini, "a_b.c-1", false,
       "https://h/v1beta/models/a_b.c-1:streamGenerateContent?alt=sse"},
      {"https://h/v1beta", WireFamily::Gemini, "", false, std::nullopt},
      {"https://h/v1beta", WireFamily::Gemini, "a/b", false, std::nullopt},
      {"https://h/v1beta", WireFamily::Gemini, "a b", false, std::nullopt},
      {"https://h/v1beta", WireFamily::Gemini, "a:b", false, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto endpoint = endpoint_at(c.base, c.family, ProviderKind::OpenAi);
    const auto url = provider_endpoint_path(endpoint, c.model, c.beta);
    if (!c.url) {
      ASSERT_FALSE(url.has_value()) << c.model;
      EXPECT_EQ(url.error().kind, Kind::BadRequest);
      continue;
    }
    ASSERT_TRUE(url.has_value()) << c.base;
    EXPECT_EQ(url->href(), *c.url);
  }
}

// Joining is laxer than the model name check: slashes separate segments and a colon stays, while a
// space becomes %20 and `?` becomes %3F, so it cannot start a query.
TEST(ProviderUrls, JoiningKeepsAPlainColonAndRefusesOpaqueBases) {
  const auto endpoint = endpoint_at("https://h/v1", WireFamily::Gemini, ProviderKind::Google);
  const auto joined = join_provider_url(endpoint, "models/x:y");
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->path(), "/v1/models/x:y");
  const auto escaped = join_provider_url(endpoint, "a b/c?d");
  ASSERT_TRUE(escaped);
  EXPECT_EQ(escaped->path(), "/v1/a%20b/c%3Fd");
  // `mailto:x` has an opaque path with no segments to append to.
  const auto opaque = join_provider_url(endpoint_at("mailto:x", WireFamily::ChatCompletions, ProviderKind::Compatible),
                                        "chat/completions");
  ASSERT_FALSE(opaque);
  EXPECT_EQ(opaque.error().kind, Kind::BadRequest);
}

// One non-strict tool turns the beta path off, and an empty tool list counts as false, not as
// vacuously all strict.
TEST(ProviderUrls, OnlyDeepSeekWithEveryToolStrictTakesTheBetaPath) {
  struct Case {
    ProviderKind kind;
    std::vector<bool> strict;
    bool beta;
  };
  const Case cases[] = {
      {ProviderKind::DeepSeek, {true, false}, false}, {ProviderKind::DeepSeek, {true, true}, true},
      {ProviderKind::DeepSeek, {}, false},            {ProviderKind::OpenRouter, {true, true}, false},
      {ProviderKind::Compatible, {true}, false},      {ProviderKind::Mistral, {true}, false},
  };
  const auto endpoint = endpoint_at("https://api.deepseek.com", WireFamily::ChatCompletions, ProviderKind::DeepSeek);
  for (const auto& c : cases) {
    // A vector of bool packs its bits and has no bool array to view, so the flags are copied into
    // one. The extra element keeps the allocation non-empty for the row without tools; the span's
    // length leaves it out.
    std::unique_ptr<bool[]> flags(new bool[c.strict.size() + 1]);
    std::ranges::copy(c.strict, flags.get());
    const bool beta = wants_beta_endpoint(c.kind, std::span<const bool>(flags.get(), c.strict.size()));
    EXPECT_EQ(beta, c.beta) << provider_id_text(c.kind) << " " << c.strict.size();
    EXPECT_EQ(provider_endpoint_path(endpoint, "m", beta)->href(),
              c.beta ? "https://api.deepseek.com/beta/chat/completions" : "https://api.deepseek.com/chat/completions");
  }
}

}  // namespace endpoints_test
