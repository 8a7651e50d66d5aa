#pragma once
// The channel's one JSON parse, for the readers of answers and events and for the input relay's proposals.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace nomvel::engine {

// An object of at most `limit` bytes in which no object repeats a key: a member checked once must have been written
// once, or a second one could stand behind the one that was checked.
std::optional<nlohmann::json> parse_cdp_object(std::string_view text, std::size_t limit);
// `check_cdp_answer`'s accepted object.
std::optional<nlohmann::json> checked_cdp_answer(std::string_view text, std::size_t limit);

}  // namespace nomvel::engine
