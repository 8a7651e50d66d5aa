// Counting of the allocations made on each thread. A sanitizer's runtime owns the allocation functions, so under
// one the count comes from its allocation hook (which also sees malloc); otherwise the ordinary (not over-aligned)
// allocation functions are replaced, every form that allocates or frees through malloc together, so no block is
// taken by one allocator and given back to another.
#include "nomvel/platform/counting_allocator.hpp"

#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define NOMVEL_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define NOMVEL_SANITIZER_ALLOCATOR 1
#endif
#endif

namespace counting_allocator {
thread_local std::uint64_t allocations = 0;
thread_local std::uint64_t bytes = 0;
}  // namespace counting_allocator
using counting_allocator::allocations;
using counting_allocator::bytes;

namespace nomvel::platform {
std::uint64_t allocations_on_this_thread() { return allocations; }
std::uint64_t bytes_allocated_on_this_thread() { return bytes; }
}  // namespace nomvel::platform

#ifdef NOMVEL_SANITIZER_ALLOCATOR

// Declared here: every sanitizer runtime exports it, but GCC 12 ships no header that declares it.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                                         void (*free_hook)(const volatile void*));

namespace {
void count_allocation(const volatile void*, std::size_t size) {
  ++allocations;
  bytes += size;
}
void ignore_release(const volatile void*) {}
[[maybe_unused]] const int hooks_installed = __sanitizer_install_malloc_and_free_hooks(count_allocation, ignore_release);
}  // namespace

#else

namespace {
void* counted(std::size_t size) noexcept {
  ++allocations;
  bytes += size;
  return std::malloc(size == 0 ? 1 : size);
}
}  // namespace

void* operator new(std::size_t size) {
  if (void* block = counted(size)) return block;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return counted(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return counted(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }

#endif
