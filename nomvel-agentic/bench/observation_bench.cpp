// The address and secret tests every page address and text passes before a model sees it: the citable form of an
// address that is already visible (no rebuild) and of one that must be rebuilt, the nested credential test on an
// 8 KB address whose every parameter nests three levels deep, and the secret-text screen over 4 KB of page text.
#include <benchmark/benchmark.h>

#include <string>

#include "nomvel/agentic/observation/citable_url.hpp"
#include "nomvel/core/credential_text.hpp"

namespace observation_bench {

using namespace nomvel::agentic::observation;

void BM_CitableUrlVisible(benchmark::State& state) {
  const std::string text = "https://shop.example.net/catalog/shoes?q=running+shoes&page=2&sort=price#reviews";
  for (auto _ : state) benchmark::DoNotOptimize(to_citable_url(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CitableUrlVisible);

void BM_CitableUrlRebuilt(benchmark::State& state) {
  const std::string text =
      "https://shop.example.net/catalog/shoes?q=running+shoes&session_id=abc123&page=2&b=50%25#access_token=x";
  for (auto _ : state) benchmark::DoNotOptimize(to_citable_url(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CitableUrlRebuilt);

void BM_UrlTextHasCredentialsNested8K(benchmark::State& state) {
  std::string text = "https://shop.example.net/go?";
  for (int i = 0; text.size() < 8192 - 32; ++i) text += "p" + std::to_string(i) + "=a%3Db%253Dc%25253Dd1&";
  for (auto _ : state) benchmark::DoNotOptimize(url_text_has_credentials(text, 0));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_UrlTextHasCredentialsNested8K);

void BM_PrivateKeyBlockPageText4K(benchmark::State& state) {
  std::string text;
  while (text.size() < 4096 - 80) {
    text += "Free delivery on orders over 50 EUR. Size guide, reviews_and_ratings v2.1 and returns within 30 days. ";
  }
  for (auto _ : state) benchmark::DoNotOptimize(nomvel::core::contains_private_key_block(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_PrivateKeyBlockPageText4K);

}  // namespace observation_bench
