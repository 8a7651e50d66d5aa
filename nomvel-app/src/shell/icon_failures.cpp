#include "nomvel/app/shell/icon_failures.hpp"

#include <algorithm>
#include <utility>

namespace nomvel::app {

// At most 512 keys: a linear scan is cheaper than keeping a second index in step.
void ExpiringKeySet::expiring_set_insert(IconFailureKey key, MonotonicInstant now) {
  std::erase_if(entries_, [&](const Entry& entry) { return entry.key == key; });
  entries_.push_back(Entry{std::move(key), now});
  while (!entries_.empty() && now - entries_.front().at >= kIconFailureLifetime) entries_.pop_front();
  while (entries_.size() > kIconFailureKeys) entries_.pop_front();
}

bool ExpiringKeySet::expiring_set_contains(const IconFailureKey& key, MonotonicInstant now) const {
  return std::ranges::any_of(entries_, [&](const Entry& entry) {
    return entry.key == key && now - entry.at < kIconFailureLifetime;
  });
}

}  // namespace nomvel::app
