#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "nomvel/engine/content_styles.hpp"
#include "nomvel/engine/view_content_policy.hpp"

namespace content_checks_bench {

using namespace nomvel::engine;

// A rule engine with the cost of a lookup and no more: the figure is the view's own share of a decision.
class SuffixEngine final : public RequestRuleEngine {
 public:
  bool blocks(const BlockerRequest& request) const override { return request.url.ends_with(".ad.js"); }
};

void BM_ClassifySubresource(benchmark::State& state) {
  auto settings = std::make_shared<nomvel::core::blocker::PersonalSitePolicy>();
  for (int i = 0; i < 512; ++i) {
    settings->sites.emplace("site" + std::to_string(i) + ".test", nomvel::core::blocker::PersonalSiteEntry{});
  }
  auto requests = std::make_shared<RequestPolicy>();
  for (int i = 0; i < 64; ++i) requests->exempt_hosts.insert("exempt" + std::to_string(i) + ".test");
  requests->first = std::make_shared<SuffixEngine>();
  requests->second = std::make_shared<SuffixEngine>();
  const auto policy = new_view_content_policy(settings, requests, "https://www.news.test/article/2026/12/19");
  const std::string url = "https://cdn.images.test/assets/picture-1200x800.webp?v=3";
  for (auto _ : state) benchmark::DoNotOptimize(classify_content_request(*policy, url, true));
}
BENCHMARK(BM_ClassifySubresource);

// A full table of 4,096 sites and a four-label host whose set is its two-label parent's: three lookups.
void BM_HostStyleSet(benchmark::State& state) {
  ContentStyleHost host;
  constexpr ViewKey kView{1, 1};
  constexpr ViewKey kProfile{2, 1};
  StyleView view;
  view.profile = kProfile;
  host.views.emplace(kView, std::move(view));
  auto& table = host.site_styles[kProfile];
  const auto sheet = std::make_shared<const std::vector<std::byte>>(64, std::byte{'a'});
  for (int i = 0; i < 4'095; ++i) table.emplace("site" + std::to_string(i) + ".test", sheet);
  table.emplace("example.test", sheet);
  const std::string url = "https://Static.Cdn.Example.Test./assets/page.html";
  for (auto _ : state) benchmark::DoNotOptimize(host_style_set(host, kView, url));
}
BENCHMARK(BM_HostStyleSet);

}  // namespace content_checks_bench
