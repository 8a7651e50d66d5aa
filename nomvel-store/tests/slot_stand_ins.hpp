#pragma once
// Walking the shipped migration lists up to a given version.

#include <cstdint>

#include "nomvel/store/migrations.hpp"

namespace nomvel::store::test_support {

// The list cut after `through`. Every step of the shipped lists is built, so the cut list is the shipped list's own
// prefix and shares its family and references.
inline MigrationList walkable(MigrationList list, std::int64_t through = INT64_MAX) {
  std::size_t n = 0;
  while (n < list.size() && list[n].version <= through) ++n;
  return list.first(n);
}

}  // namespace nomvel::store::test_support
