/*
 * Fixes the JSON spelling of model providers and of their status records by writing values,
 * comparing the exact text and reading it back. Refused spellings are checked by their whole
 * message, which lists the accepted names in order, so adding or reordering a variant means
 * updating the expected text.
 */
#include "nomvel/core/work/providers.hpp"
#include "refusal_of.hpp"

#include <gtest/gtest.h>

#include <string>

namespace nomvel::core::work::model {
namespace work_providers_test {

using P = WorkModelProvider;

TEST(ModelProvider, JsonNames) {
  // The names can't all be derived by one rule: DeepSeek becomes deep_seek, but XAi becomes xai
  // without an underscore.
  const std::pair<P, const char*> names[] = {
      {P::OpenAi, "open_ai"},     {P::Anthropic, "anthropic"}, {P::Google, "google"},
      {P::DeepSeek, "deep_seek"}, {P::OpenRouter, "open_router"}, {P::XAi, "xai"},
      {P::Mistral, "mistral"},    {P::Groq, "groq"},           {P::Cerebras, "cerebras"},
      {P::Compatible, "compatible"},
  };
  for (const auto& [provider, name] : names) {
    const std::string text = std::string("\"") + name + "\"";
    EXPECT_EQ(json::write(provider), text);
    EXPECT_EQ(json::read<P>(text, json::work_conventions), provider) << name;
  }
  // These are near misses: the regular snake-case form, the enumerator's own spelling, and a name
  // lacking its underscore. None is accepted as an alias.
  for (const std::string_view refused : {"x_ai", "XAi", "openai"}) {
    EXPECT_EQ(
        nomvel::core::json_refusals::refusal_of(json::read<P>("\"" + std::string(refused) + "\"", json::work_conventions)),
        "unknown variant `" + std::string(refused) +
            "`, expected one of `open_ai`, `anthropic`, `google`, `deep_seek`, `open_router`, `xai`, "
            "`mistral`, `groq`, `cerebras`, `compatible`");
  }
}

TEST(ProviderStatus, FaultLeftOutWhenNone) {
  const WorkProviderStatusV1 plain{P::XAi, WorkKeyStateV1::Valid, std::nullopt, ""};
  // An absent fault drops its key altogether, while an empty base is still written as "".
  const std::string text = R"({"provider":"xai","key":"valid","base":""})";
  EXPECT_EQ(json::write(plain), text);
  EXPECT_EQ(json::read<WorkProviderStatusV1>(text, json::work_conventions), plain);

  const WorkProviderStatusV1 failed{P::Compatible, WorkKeyStateV1::Invalid, WorkModelsFaultV1::KeychainWaiting,
                                    "http://127.0.0.1:11434/v1"};
  // When present, fault stands between key and base.
  const std::string failed_text =
      R"({"provider":"compatible","key":"invalid","fault":"keychain_waiting","base":"http://127.0.0.1:11434/v1"})";
  EXPECT_EQ(json::write(failed), failed_text);
  EXPECT_EQ(json::read<WorkProviderStatusV1>(failed_text, json::work_conventions), failed);
  EXPECT_EQ(nomvel::core::json_refusals::refusal_of(json::read<WorkProviderStatusV1>(
                R"({"provider":"xai","key":"Set","base":""})", json::work_conventions)),
            "unknown variant `Set`, expected one of `missing`, `set`, `valid`, `invalid`");
}

}  // namespace
}  // namespace nomvel::core::work::model
