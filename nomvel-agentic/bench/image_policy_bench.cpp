// The image address rules over 10,000 inputs: the public-address test on a spread of IPv4 and IPv6 addresses (no
// allocation), and the network rewrite on a mix of addresses its rules change, leave alone or do not know.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "nomvel/agentic/policy/image_cdn_hosts.hpp"
#include "nomvel/agentic/policy/image_policy.hpp"

namespace image_policy_bench {

namespace agentic = nomvel::agentic;
constexpr std::size_t kInputs = 10'000;

void BM_IsPublicAddress(benchmark::State& state) {
  std::vector<agentic::Ipv4Bytes> v4;
  std::vector<agentic::Ipv6Bytes> v6;
  for (std::uint32_t i = 0; i < kInputs / 2; ++i) {
    const std::uint32_t spread = i * 2'654'435'761u;
    v4.push_back({static_cast<std::uint8_t>(spread >> 24), static_cast<std::uint8_t>(spread >> 16),
                  static_cast<std::uint8_t>(spread >> 8), static_cast<std::uint8_t>(spread)});
    agentic::Ipv6Bytes bytes{};
    bytes[0] = static_cast<std::uint8_t>(0x20 + (i % 0x20));
    bytes[1] = static_cast<std::uint8_t>(spread >> 8);
    bytes[2] = static_cast<std::uint8_t>(spread);
    bytes[15] = 1;
    v6.push_back(bytes);
  }
  for (auto _ : state) {
    std::size_t public_count = 0;
    for (const auto& address : v4) public_count += agentic::is_public_address(address);
    for (const auto& address : v6) public_count += agentic::is_public_address(address);
    benchmark::DoNotOptimize(public_count);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kInputs));
}
BENCHMARK(BM_IsPublicAddress);

void BM_RewriteImageCdnUrl(benchmark::State& state) {
  namespace hosts = agentic::image_cdn_hosts;
  const std::string forms[] = {
      "https://shop" + std::string(hosts::kImageServiceSuffix) + "/a.png?w=3000&q=70&n=",
      "https://" + std::string(hosts::kCommerceHost) + "/s/files/a.png?v=1&width=800&n=",
      "https://" + std::string(hosts::kMediaDeliveryHost) + "/demo/image/upload/v1712/a.jpg?n=",
      "https://pictures.example.org/a.png?w=5000&n=",
  };
  std::vector<std::string> inputs;
  for (std::size_t i = 0; i < kInputs; ++i) inputs.push_back(forms[i % 4] + std::to_string(i));
  for (auto _ : state) {
    std::size_t rewritten = 0;
    for (const std::string& input : inputs) rewritten += agentic::rewrite_image_cdn_url(input).has_value();
    benchmark::DoNotOptimize(rewritten);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kInputs));
}
BENCHMARK(BM_RewriteImageCdnUrl);

}  // namespace image_policy_bench
