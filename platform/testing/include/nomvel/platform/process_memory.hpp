#pragma once
// What a tree of processes costs in memory, for the benchmarks: the proportional set size (Pss of
// /proc/<pid>/smaps_rollup) summed over a process and every descendant.

#include <sys/types.h>

#include <cstdint>

namespace nomvel::platform {

std::uint64_t process_tree_pss_kb(pid_t root);

}  // namespace nomvel::platform
