#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/url/url.hpp"

// Every heap allocation of the process is counted, so a benchmark can report allocations per parse. GCC takes the
// replaced operators' malloc and free for a mismatched pair once they are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
namespace {
std::atomic<std::size_t> g_allocations{0};
}  // namespace

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

const char* const kInputs[] = {
    "https://www.example.com/path/to/page.html?query=1&b=two#section",
    "HTTP://EXAMPLE.COM:80/a/./b/../c\\d?x y",
    "https://bücher.de/straße?q=ä",
    "http://[2001:db8:0:0:1:0:0:1]:8080/",
    "http://0x7f.1/",
    "mailto:someone@example.com",
};

// Heap allocations per iteration since `before`.
void count_allocations(benchmark::State& state, std::size_t before) {
  state.counters["allocations"] =
      static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations());
}

void BM_Parse(benchmark::State& state) {
  const std::string input = kInputs[state.range(0)];
  const std::size_t before = g_allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(nomvel::url::parse(input));
  count_allocations(state, before);
  state.SetLabel(input);
}
BENCHMARK(BM_Parse)->DenseRange(0, 5);

void BM_ParseRelative(benchmark::State& state) {
  const auto base = nomvel::url::parse("https://www.example.com/a/b/c/d.html?q#f");
  const std::size_t before = g_allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(nomvel::url::parse("../../x/y.png?v=2", &*base));
  count_allocations(state, before);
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

struct Case {
  std::string input;
  std::optional<std::string> base;
};

// Undoes the "\xHH" escapes of an input file line.
std::string unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 2, 2)), nullptr, 16));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The cases of the side-by-side file: one a line, the input then, after a space, the base when there is one.
std::vector<Case> read_cases(const char* path) {
  std::vector<Case> cases;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    const auto space = line.find(' ');
    Case c{unescape(std::string_view(line).substr(0, space)), std::nullopt};
    if (space != std::string::npos) c.base = unescape(std::string_view(line).substr(space + 1));
    cases.push_back(std::move(c));
  }
  return cases;
}

// Parse and serialize every case of the file named by NOMVEL_URL_BENCH_INPUTS, bases included (Node parses a base
// given as text as well): the figure side_by_side.mjs sets beside Node's.
void BM_SideBySide(benchmark::State& state, const std::vector<Case>& cases) {
  std::size_t bytes = 0;
  const std::size_t before = g_allocations.load();
  for (auto _ : state) {
    for (const auto& c : cases) {
      std::optional<nomvel::url::Url> base;
      if (c.base) base = nomvel::url::parse(*c.base);
      const auto url = nomvel::url::parse(c.input, base ? &*base : nullptr);
      if (url) bytes += url->href().size();
      benchmark::DoNotOptimize(bytes);
    }
  }
  const auto parses = static_cast<double>(state.iterations()) * static_cast<double>(cases.size());
  state.counters["allocations_per_url"] = static_cast<double>(g_allocations.load() - before) / parses;
  state.counters["ns_per_url"] = benchmark::Counter(static_cast<double>(cases.size()) * 1e-9,
                                                    benchmark::Counter::kIsIterationInvariantRate |
                                                        benchmark::Counter::kInvert);
}

const bool kSideBySide = [] {
  const char* path = std::getenv("NOMVEL_URL_BENCH_INPUTS");
  if (path == nullptr || *path == '\0') return false;
  static const std::vector<Case> cases = read_cases(path);
  benchmark::RegisterBenchmark("BM_SideBySide", [](benchmark::State& state) { BM_SideBySide(state, cases); });
  return true;
}();

}  // namespace
