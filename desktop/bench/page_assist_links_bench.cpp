// The links a question names, harvested from the longest text a question may hold: 8,192 bytes of 1,000 links and
// one long word, each link passed to a link policy.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "nomvel/desktop/page_assist_commands.hpp"

namespace page_assist_links_bench {

using namespace nomvel::desktop;

std::string thousand_links() {
  std::string text;
  // The shortest links there are, so that a thousand fit: a bare scheme.
  for (int i = 0; i < 1'000; ++i) text += "http:// ";
  text.resize(kMaxPageAssistAskBytes, 'x');
  return text;
}

void BM_HarvestNamedLinks(benchmark::State& state) {
  const std::string text = thousand_links();
  const auto allowed = [](std::string_view link) { return link.size() < kMaxNamedLinkBytes; };
  for (auto _ : state) benchmark::DoNotOptimize(harvest_named_links(text, 0, allowed));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_HarvestNamedLinks);

}  // namespace page_assist_links_bench
