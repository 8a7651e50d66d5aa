#pragma once
// A test binary that calls this counts the allocations made on each thread, and the bytes they asked for (through the
// sanitizer's allocation hook, or by replacing the global allocation functions), so a test can prove that a routine
// allocates nothing: read the count, run the routine, read it again.

#include <cstdint>

namespace nomvel::platform {

std::uint64_t allocations_on_this_thread();
std::uint64_t bytes_allocated_on_this_thread();

}  // namespace nomvel::platform
