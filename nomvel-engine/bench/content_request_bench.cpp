/*
 * Times one decision about a subresource, with both site tables filled and two rule engines of
 * trivial cost, using a policy built once before the timed loop.
 */
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "nomvel/engine/view_content_policy.hpp"

namespace content_request_bench {

using namespace nomvel::engine;

// A rule engine with the cost of a lookup and no more: the figure is the view's own share of a decision.
class SuffixEngine final : public RequestRuleEngine {
 public:
  bool blocks(const BlockerRequest& request) const override { return request.url.ends_with(".ad.js"); }
};

void BM_ClassifySubresource(benchmark::State& state) {
  auto settings = std::make_shared<nomvel::core::blocker::PersonalSitePolicy>();
  // These hosts only give the table its size; neither the page nor the requested URL belongs to
  // one of them.
  for (int i = 0; i < 512; ++i) {
    settings->sites.emplace("site" + std::to_string(i) + ".test", nomvel::core::blocker::PersonalSiteEntry{});
  }
  auto requests = std::make_shared<RequestPolicy>();
  for (int i = 0; i < 64; ++i) requests->exempt_hosts.insert("exempt" + std::to_string(i) + ".test");
  requests->first = std::make_shared<SuffixEngine>();
  requests->second = std::make_shared<SuffixEngine>();
  const auto policy = new_view_content_policy(settings, requests, "https://www.news.test/article/2026/12/19");
  // The host is in neither table and the URL does not end in ".ad.js", so every lookup made for it
  // is a miss.
  const std::string url = "https://cdn.images.test/assets/picture-1200x800.webp?v=3";
  for (auto _ : state) benchmark::DoNotOptimize(classify_content_request(*policy, url, true));
}
BENCHMARK(BM_ClassifySubresource);

}  // namespace content_request_bench
