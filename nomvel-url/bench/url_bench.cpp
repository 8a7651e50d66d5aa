#include <benchmark/benchmark.h>

#include <string>

#include "nomvel/url/url.hpp"

namespace {

const char* const kInputs[] = {
    "https://www.example.com/path/to/page.html?query=1&b=two#section",
    "HTTP://EXAMPLE.COM:80/a/./b/../c\\d?x y",
    "https://bücher.de/straße?q=ä",
    "http://[2001:db8:0:0:1:0:0:1]:8080/",
    "http://0x7f.1/",
    "mailto:someone@example.com",
};

void BM_Parse(benchmark::State& state) {
  const std::string input = kInputs[state.range(0)];
  for (auto _ : state) benchmark::DoNotOptimize(nomvel::url::parse(input));
  state.SetLabel(input);
}
BENCHMARK(BM_Parse)->DenseRange(0, 5);

void BM_ParseRelative(benchmark::State& state) {
  const auto base = nomvel::url::parse("https://www.example.com/a/b/c/d.html?q#f");
  for (auto _ : state) benchmark::DoNotOptimize(nomvel::url::parse("../../x/y.png?v=2", &*base));
}
BENCHMARK(BM_ParseRelative);

// Serialization is done at parse time: reading the href and origin of a parsed URL.
void BM_SerializeOrigin(benchmark::State& state) {
  const auto url = nomvel::url::parse(kInputs[0]);
  for (auto _ : state) {
    benchmark::DoNotOptimize(url->href());
    benchmark::DoNotOptimize(url->origin());
  }
}
BENCHMARK(BM_SerializeOrigin);

void BM_WithScheme(benchmark::State& state) {
  const auto url = nomvel::url::parse("http://www.example.com/path?q=1");
  for (auto _ : state) benchmark::DoNotOptimize(url->with_scheme("https"));
}
BENCHMARK(BM_WithScheme);

}  // namespace
