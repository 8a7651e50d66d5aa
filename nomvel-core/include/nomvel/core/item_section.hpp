#pragma once
// The section of a space's list that an item stands in. Stored as the bare string "Pinned" or "Today".

#include <cstdint>

#include "nomvel/json/json.hpp"

namespace nomvel::core {

enum class ItemSection : std::uint8_t { Pinned, Today };

NOMVEL_JSON_TYPE(ItemSection);

}  // namespace nomvel::core
