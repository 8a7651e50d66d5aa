// The site and address keys over 10,000 varied addresses (subdomains under several public suffixes, addresses, ports,
// queries with tracking pairs, fragments): ns per call.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "nomvel/app/work/source_summaries.hpp"
#include "nomvel/app/work_lead/site_access.hpp"
#include "nomvel/core/registrable_domain.hpp"

namespace site_keys_bench {

// Builds the same list on every call, since each address depends only on its index. The five
// shapes take turns, 2,000 of each.
std::vector<std::string> addresses() {
  const char* suffixes[] = {"com", "co.uk", "com.pl", "github.io", "de"};
  std::vector<std::string> out;
  for (int i = 0; i < 10000; ++i) {
    switch (i % 5) {
      case 0:
        out.push_back("https://www.shop" + std::to_string(i) + ".example." + suffixes[i % 5] + "/p/" +
                      std::to_string(i) + "?utm_source=x&id=" + std::to_string(i) + "#top");
        break;
      case 1:
        out.push_back("https://a.b.site" + std::to_string(i) + "." + suffixes[(i / 5) % 5] + "./path/");
        break;
      case 2:
        // The remainder keeps the last number of the address between 0 and 249, so hosts repeat: i
        // = 2 and i = 252 give the same text.
        out.push_back("http://203.0.113." + std::to_string(i % 250) + ":8080/x");
        break;
      case 3:
        out.push_back("https://user@login" + std::to_string(i) + ".test/");
        break;
      default:
        out.push_back("not an address " + std::to_string(i));
    }
  }
  return out;
}

// The list is built before the timing. One iteration calls the key on all the addresses, so the
// time shown per iteration covers the whole list.
template <typename Key>
void run(benchmark::State& state, Key key) {
  const std::vector<std::string> urls = addresses();
  for (auto _ : state)
    for (const std::string& url : urls) benchmark::DoNotOptimize(key(url));
  // Counts single calls, so 10 iterations report 100,000 items and the item rate gives the cost of
  // one key.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * urls.size()));
}

void BM_RegistrableSiteOfUrl(benchmark::State& state) {
  run(state, [](const std::string& url) { return nomvel::core::registrable_site_of_url(url); });
}
BENCHMARK(BM_RegistrableSiteOfUrl);

void BM_HostOfUrlText(benchmark::State& state) {
  run(state, [](const std::string& url) { return nomvel::app::work_lead::host_of_url_text(url); });
}
BENCHMARK(BM_HostOfUrlText);

void BM_AddressKey(benchmark::State& state) {
  run(state, [](const std::string& url) { return nomvel::app::work::address_key(url); });
}
BENCHMARK(BM_AddressKey);

}  // namespace site_keys_bench
