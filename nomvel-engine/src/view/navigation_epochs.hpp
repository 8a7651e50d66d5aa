#pragma once
// The process-wide navigation epoch counter: the next epoch to hand out, starting at 1; its largest value means
// exhausted.

#include <atomic>
#include <cstdint>

namespace nomvel::engine::view_epochs {

std::atomic<std::uint64_t>& counter();

}  // namespace nomvel::engine::view_epochs
