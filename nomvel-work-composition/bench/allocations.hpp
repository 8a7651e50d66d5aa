#pragma once
// Every heap allocation of the benchmark process is counted, so a benchmark can report its allocations per
// iteration.

#include <benchmark/benchmark.h>

#include <cstddef>

namespace work_composition_bench {

std::size_t allocations_so_far();

// Heap allocations per iteration since `before`, as the "allocations" counter.
void count_allocations(benchmark::State& state, std::size_t before);

}  // namespace work_composition_bench
