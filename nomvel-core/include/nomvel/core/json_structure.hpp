#pragma once
// A cheap look at a JSON text's brackets before it is parsed: parsers, writers and comparisons recurse once per level,
// so a hostile text is refused by its depth without reading a value.

#include <cstddef>
#include <string_view>

namespace nomvel::core {

// Whether the text is balanced outside its strings, at most `max_nesting` levels deep, with every string closed. An
// empty text passes; the JSON itself is not read.
bool json_structure_within(std::string_view text, std::size_t max_nesting);

}  // namespace nomvel::core
