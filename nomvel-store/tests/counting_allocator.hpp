#pragma once
// The test binary replaces the global allocation functions with ones that count the calls made on each thread, so a
// test can prove that a routine allocates nothing: read the count, run the routine, read it again.

#include <cstdint>

namespace nomvel::store::testing {

std::uint64_t allocations_on_this_thread();

}  // namespace nomvel::store::testing
