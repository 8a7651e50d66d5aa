/*
 * Times a generated filter list in three steps: compiling its text, loading the compiled form from
 * its file bytes, and deciding single requests with it. All three start from make_list, whose text
 * depends only on the number of rules, so compiling and loading at the same size handle the same
 * rules.
 */
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "nomvel/core/blocker/compiled_blocker_file.hpp"
#include "nomvel/core/blocker/filter_lists.hpp"

namespace {

using namespace nomvel::core::blocker;

// A list shaped like a large public one: mostly domain-anchored hosts, then path patterns with wildcards and
// options, exceptions, and generic and per-site hides.
std::string make_list(std::size_t rules) {
  std::string text = "[Adblock Plus 2.0]\n! a generated list\n";
  for (std::size_t i = 0; i < rules; ++i) {
    const std::string n = std::to_string(i);
    // Each group of eight gives three host rules, one path pattern, one script rule, one exception
    // and two hides. Names use the overall index, so they do not repeat between groups.
    switch (i % 8) {
      case 0:
      case 1:
      case 2:
        text += "||ads" + n + ".example^\n";
        break;
      case 3:
        text += "/banner" + n + "/*.gif^$image,third-party\n";
        break;
      case 4:
        text += "||cdn" + n + ".example/track.js$script,domain=news" + n + ".example|~sports.news" + n + ".example\n";
        break;
      case 5:
        // Five back is the first host rule of the same group: rule 805 lets images under /allowed/
        // through on ads800, which rule 800 blocks.
        text += "@@||ads" + std::to_string(i - 5) + ".example/allowed/$image\n";
        break;
      case 6:
        text += "##.promo-" + n + "\n";
        break;
      default:
        text += "site" + n + ".example##div[data-ad=\"" + n + "\"]\n";
        break;
    }
  }
  return text;
}

void BM_CompileFilterList(benchmark::State& state) {
  const std::vector<FilterSource> sources{{"generated", make_list(static_cast<std::size_t>(state.range(0)))}};
  for (auto _ : state) {
    auto compiled = compile_filter_lists(sources, BlockerLimits{});
    benchmark::DoNotOptimize(compiled);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(sources[0].text.size()));
}
BENCHMARK(BM_CompileFilterList)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// Reading the same lists back from their cache file (checked and rebuilt), against compiling them above.
void BM_LoadCompiledFile(benchmark::State& state) {
  const std::vector<FilterSource> sources{{"generated", make_list(static_cast<std::size_t>(state.range(0)))}};
  const auto compiled = compile_filter_lists(sources, BlockerLimits{});
  // Encoded once before the loop, so only the decoding is timed.
  const std::string file = encode_compiled_blocker_file(*compiled, BlockerLimits{});
  for (auto _ : state) {
    auto loaded = decode_compiled_blocker_file(file);
    benchmark::DoNotOptimize(loaded);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  // These are bytes of the compiled file, not of the list's text. To compare with compiling, use
  // the items, which are rules in both.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(file.size()));
}
BENCHMARK(BM_LoadCompiledFile)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// One decision over a blocker of 100,000 rules, for a mix of requests that are blocked, excepted and let through.
void BM_DecideRequest(benchmark::State& state) {
  const std::vector<FilterSource> sources{{"generated", make_list(100'000)}};
  const auto compiled = compile_filter_lists(sources, BlockerLimits{});
  // The numbers are picked to meet generated rules: 800 is a host rule, 805 its exception, 803 a
  // third-party image path and 4 a script rule limited to news4. The last two requests match none
  // of the generated network rules.
  const std::vector<FilterRequest> requests{
      {"https://ads800.example/slot/banner.js?size=300x250", "https://www.site.example/article", kRequestScript},
      {"https://ads800.example/allowed/pic.png", "https://www.site.example/article", kRequestImage},
      {"https://img.cdn.example/banner803/a/b.gif?x=1", "https://www.site.example/", kRequestImage},
      {"https://cdn4.example/track.js", "https://news4.example/story", kRequestScript},
      {"https://static.site.example/assets/app.3f2a9c.js", "https://www.site.example/article", kRequestScript},
      {"https://fonts.gstatic.example/s/roboto/v30/KFOmCnqEu92Fr1Mu4mxK.woff2", "https://www.site.example/",
       kRequestFont},
  };
  std::size_t next = 0;
  for (auto _ : state) {
    const bool blocked = compiled->network->blocks(requests[next]);
    benchmark::DoNotOptimize(blocked);
    // Goes round the requests in turn, so the reported time is an average over the mix.
    next = (next + 1) % requests.size();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecideRequest);

}  // namespace
