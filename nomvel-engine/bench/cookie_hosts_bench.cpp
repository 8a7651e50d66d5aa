#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "nomvel/engine/browsing_data.hpp"
#include "nomvel/platform/webview2/values.hpp"

namespace cookie_hosts_bench {

using namespace nomvel::engine;

// A full cookie jar: 50,000 cookies over 8,000 sites, their domains in the shapes the browser gives (a leading dot,
// mixed case), so every pass trims, folds, checks and orders the whole bound.
void BM_CollectCookieHosts(benchmark::State& state) {
  std::vector<nomvel::platform::webview2::Cookie> cookies(kMaxReadCookies);
  for (std::size_t i = 0; i < cookies.size(); ++i) {
    cookies[i].name = std::to_string(i);
    cookies[i].domain = i % 2 == 0 ? ".Www.Site" : "site";
    cookies[i].domain += std::to_string(i % 8'000);
    cookies[i].domain += ".Example.test";
  }
  for (auto _ : state) benchmark::DoNotOptimize(collect_cookie_hosts(cookies));
}
BENCHMARK(BM_CollectCookieHosts);

}  // namespace cookie_hosts_bench
