/*
 * Times parsing an id's canonical text, writing an id as text and making a new one; the inputs of
 * the first two are made before the loop and stay out of the figures.
 */
#include <benchmark/benchmark.h>

#include "nomvel/core/ulid.hpp"

namespace {

using namespace nomvel::core;

void BM_ParseCanonical(benchmark::State& state) {
  const std::string text = new_time_ordered_id();
  for (auto _ : state) benchmark::DoNotOptimize(parse_canonical_ulid(text));
}
BENCHMARK(BM_ParseCanonical);

void BM_Format(benchmark::State& state) {
  const Ulid v = new_ulid();
  char buf[kUlidTextLength];
  for (auto _ : state) {
    write_ulid(v, buf);
    benchmark::DoNotOptimize(buf);
  }
}
BENCHMARK(BM_Format);

void BM_New(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(new_ulid());
}
BENCHMARK(BM_New);

}  // namespace
