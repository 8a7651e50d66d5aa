#pragma once
// The texts the computer tools share with their catalogue: counts as the tools write them to the model.

#include <cstdint>
#include <string>

namespace nomvel::app::work_computer {

// A count with a "," between groups of three digits: 1234567 is "1,234,567".
std::string format_count_grouped(std::uint64_t count);

}  // namespace nomvel::app::work_computer
