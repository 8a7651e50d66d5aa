/*
 * Replaces the global allocation operators with counting ones over malloc and free, so that a
 * benchmark can read the running total before its loop and turn the growth into a per-iteration
 * figure.
 */
#include "allocations.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<std::size_t> g_allocations{0};
}  // namespace

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would read as out of memory here, so an empty request takes
  // one byte.
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// Forwards to the single-object form, so an array counts once.
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace work_composition_bench {

std::size_t allocations_so_far() { return g_allocations.load(std::memory_order_relaxed); }

void count_allocations(benchmark::State& state, std::size_t before) {
  state.counters["allocations"] =
      static_cast<double>(allocations_so_far() - before) / static_cast<double>(state.iterations());
}

}  // namespace work_composition_bench
