#include <benchmark/benchmark.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "nomvel/agentic/provider_transport/auth_headers.hpp"
#include "nomvel/agentic/provider_transport/lenient_json.hpp"
#include "nomvel/agentic/provider_transport/model_listing.hpp"
#include "nomvel/platform/secret.hpp"

namespace {

using namespace nomvel::agentic::provider_transport;

// A listing as a provider sends it: 500 acceptable models in reverse display order, so that every entry moves, each
// read into an entry the way the catalogue's reader does (id, name, per-token prices).
void BM_ParseModelListOf500(benchmark::State& state) {
  nlohmann::json data = nlohmann::json::array();
  for (int i = 499; i >= 0; --i) {
    char name[32];
    std::snprintf(name, sizeof name, "Vendor Model %03d", i);
    data.push_back({{"id", std::string("vendor/model-") + std::to_string(i)},
                    {"name", name},
                    {"pricing", {{"prompt", "0.000003"}, {"completion", "0.000015"}}}});
  }
  const nlohmann::json body = {{"data", std::move(data)}};
  const auto endpoint = provider_base_url(ProviderKind::OpenRouter).value();
  const ListedModelReader read = [](const nlohmann::json& element, ProviderKind kind) -> std::optional<WorkModelEntry> {
    const auto id = json_text_member(element, "id");
    const auto name = json_text_member(element, "name");
    if (!id || !name || !is_display_text(*name, 256)) return std::nullopt;
    WorkModelEntry entry;
    entry.id = catalog_model_key(kind, *id);
    entry.model = {kind, provider_wire_family(kind), std::string(*id)};
    entry.display_name = std::string(*name);
    entry.price = read_per_token_pricing(element);
    return entry;
  };
  for (auto _ : state) {
    auto entries = parse_model_list(endpoint, body, read);
    benchmark::DoNotOptimize(entries);
  }
}
BENCHMARK(BM_ParseModelListOf500);

// The key's fields of one request, with the formatted text wiped, and the sensitive values wiped after the send as
// the client does.
void BM_AuthHeadersWithWiping(benchmark::State& state) {
  const auto endpoint = provider_base_url(static_cast<ProviderKind>(state.range(0))).value();
  const std::string key = "sk-" + std::string(160, 'k');
  for (auto _ : state) {
    std::vector<nomvel::http::HeaderField> headers;
    headers.reserve(4);
    auto applied = apply_provider_auth_headers(endpoint, headers, key);
    benchmark::DoNotOptimize(applied);
    for (auto& field : headers) {
      if (field.sensitive) nomvel::platform::wipe_text(field.value);
    }
  }
}
BENCHMARK(BM_AuthHeadersWithWiping)
    ->Arg(static_cast<int>(ProviderKind::OpenAi))
    ->Arg(static_cast<int>(ProviderKind::Anthropic))
    ->Arg(static_cast<int>(ProviderKind::OpenRouter));

}  // namespace
