#pragma once
// A spy on the allocator, in address-sanitizer builds only (FREED_SECRET_SPY): while active, every block freed is
// searched for the tests' user name and password, so a secret left in released memory is seen wherever it was.

#include <atomic>
#include <string_view>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FREED_SECRET_SPY 1
#include <sanitizer/allocator_interface.h>
#endif
#endif

namespace freed_secret_spy {

inline constexpr std::string_view kUser = "ada-needle-user-name";
inline constexpr std::string_view kPassword = "Zq7-needle-Xw9-secret-password";
inline std::atomic<bool> active{false};
inline std::atomic<int> frees{0};
inline std::atomic<int> leaks{0};
#ifdef FREED_SECRET_SPY
inline void on_malloc(const volatile void*, std::size_t) {}
inline void on_free(const volatile void* block) {
  if (!active.load() || block == nullptr) return;
  const void* start = const_cast<const void*>(block);
  const std::string_view bytes(static_cast<const char*>(start), __sanitizer_get_allocated_size(start));
  ++frees;
  if (bytes.find(kUser) != std::string_view::npos || bytes.find(kPassword) != std::string_view::npos) ++leaks;
}
inline bool install() {
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
  return installed;
}
#endif
// Runs `body` with the spy on; answers the blocks freed that still held a secret.
template <class F>
int leaked_while(F&& body) {
  frees = 0;
  leaks = 0;
  active = true;
  body();
  active = false;
  return leaks.load();
}

}  // namespace freed_secret_spy
