#pragma once
// The system's memory pressure as the shell's three levels: 2 while memory is low, 0 while it is plentiful, 1 in
// between. Linux has no low- and high-memory notifications of its own, so the levels come from the kernel's estimate
// of the memory available without swapping ("MemAvailable" in /proc/meminfo), against the same shares of the total
// that those notifications use: low under 1/128 of it, plentiful from 1/64 of it on.

#include <cstdint>
#include <optional>
#include <string_view>

namespace nomvel::platform {

// The level a /proc/meminfo text gives; none when it lacks a readable "MemTotal" or "MemAvailable".
std::optional<std::uint8_t> memory_pressure_from_meminfo(std::string_view meminfo);
// The level now; none when /proc/meminfo cannot be read.
std::optional<std::uint8_t> read_memory_pressure();

}  // namespace nomvel::platform
