#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "nomvel/agentic/provider_transport/model_listing.hpp"
#include "nomvel/agentic/provider_transport/public_image.hpp"
#include "nomvel/http/testing/stand_in_server.hpp"

namespace {

using namespace nomvel::agentic::provider_transport;

// An OpenRouter listing of 5,000 tool-calling models at about 8 MiB, as the provider writes it: each element with
// its pricing, architecture, limits and a description long enough to reach the provider's real element size, the
// whole within the listing's 8 MiB bound.
std::string openrouter_listing_text() {
  nlohmann::json data = nlohmann::json::array();
  for (int i = 0; i < 5'000; ++i) {
    const std::string id = "vendor-" + std::to_string(i % 40) + "/model-" + std::to_string(i);
    data.push_back({{"id", id},
                    {"name", "Vendor: Model " + std::to_string(i)},
                    {"description", std::string(1'250, 'd')},
                    {"context_length", 131'072},
                    {"architecture", {{"input_modalities", {"text", "image"}}, {"output_modalities", {"text"}}}},
                    {"pricing",
                     {{"prompt", "0.000003"}, {"completion", "0.000015"}, {"input_cache_read", "0.0000003"}}},
                    {"top_provider", {{"max_completion_tokens", 32'768}, {"is_moderated", false}}},
                    {"supported_parameters", {"max_tokens", "temperature", "tools", "tool_choice"}}});
  }
  return nlohmann::json{{"data", std::move(data)}}.dump();
}

long peak_resident_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// From the body's text to the 400 entries: the parse, the filter of every element, the order and the bound.
void BM_FilterOpenRouterListingOf5000(benchmark::State& state) {
  const std::string text = openrouter_listing_text();
  const ListingProvider provider{.endpoint = provider_base_url(ProviderKind::OpenRouter).value(),
                                 .key = nullptr,
                                 .builtin_price = nullptr,
                                 .client = nullptr};
  const long before = peak_resident_kib();
  for (auto _ : state) {
    const nlohmann::json body = nlohmann::json::parse(text);
    auto entries = parse_model_list(provider.endpoint, body, [&](const nlohmann::json& element, ProviderKind) {
      return model_entry_from_listing(provider, element);
    });
    benchmark::DoNotOptimize(entries);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["body_MiB"] = static_cast<double>(text.size()) / (1 << 20);
  state.counters["peak_rise_MiB"] = static_cast<double>(peak_resident_kib() - before) / 1024;
}
BENCHMARK(BM_FilterOpenRouterListingOf5000)->Unit(benchmark::kMillisecond);

// A 24 MiB image over loopback through a client of the caller's, as the media admission asks for it.
void BM_FetchPublicImageOf24MiB(benchmark::State& state) {
  const std::string image(kMaxAdmittedImageBytes, 'p');
  nomvel::http::testing::Script script;
  script.headers = {{"content-type", "image/png"}};
  script.body = nomvel::http::testing::pieces_of(image, 1 << 20);
  nomvel::http::testing::StandInServer server(std::vector<nomvel::http::testing::Script>{script});
  nomvel::http::ClientOptions options;
  options.schemes = nomvel::http::AllowedSchemes::HttpAndHttps;
  const auto client = nomvel::http::HttpClient::create(nomvel::http::process_http_executor(), options);
  for (auto _ : state) {
    nomvel::http::Request request;
    request.url = server.url("/image.png");
    auto fetched = asio::co_spawn(nomvel::http::process_http_executor(),
                                  fetch_public_image(*client, std::move(request), kMaxAdmittedImageBytes),
                                  asio::use_future)
                       .get();
    if (!fetched) state.SkipWithError("the fetch failed");
    benchmark::DoNotOptimize(fetched);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * image.size()));
}
BENCHMARK(BM_FetchPublicImageOf24MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
