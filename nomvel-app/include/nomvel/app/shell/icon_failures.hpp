#pragma once
// Icon URLs that failed to load, remembered per profile for an hour so that a tab's icon is not fetched again and
// again from an address that does not answer. Each set holds at most 512 keys; the oldest go first.

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

#include "nomvel/app/shell/shell_tables.hpp"
#include "nomvel/core/ids.hpp"

namespace nomvel::app {

inline constexpr auto kIconFailureLifetime = std::chrono::seconds(3'600);
inline constexpr std::size_t kIconFailureKeys = 512;

struct IconFailureKey {
  core::ids::ProfileId profile;
  std::string url;
  friend bool operator==(const IconFailureKey&, const IconFailureKey&) = default;
};

class ExpiringKeySet {
 public:
  // A key already held moves to the newest end with the new instant; keys an hour old and the oldest beyond 512 go.
  void expiring_set_insert(IconFailureKey key, MonotonicInstant now);
  // Held and younger than an hour at `now`.
  bool expiring_set_contains(const IconFailureKey& key, MonotonicInstant now) const;
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    IconFailureKey key;
    MonotonicInstant at;
  };
  std::deque<Entry> entries_;  // oldest first, each key once
};

}  // namespace nomvel::app
