#pragma once
// The 128-bit identifier of a browser view, as two 64-bit words: the key of the host's view table and of every
// per-view set and map of the UI thread. Other 128-bit targets (profiles, registrations) travel in the same form.

#include <cstdint>

namespace nomvel::engine {

struct ViewKey {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  friend constexpr bool operator==(const ViewKey&, const ViewKey&) = default;
};

}  // namespace nomvel::engine
