#include "nomvel/core/search/engines.hpp"

namespace nomvel::core::search {

namespace {

constexpr std::string_view kEngineIds[] = {"google", "duckduckgo", "bing", "brave", "custom"};

}  // namespace

std::optional<SearchEngine> parse_search_engine_id(std::string_view id) {
  for (std::size_t i = 0; i < std::size(kEngineIds); ++i) {
    if (kEngineIds[i] == id) return static_cast<SearchEngine>(i);
  }
  return std::nullopt;
}

std::string_view search_engine_id(SearchEngine engine) { return kEngineIds[static_cast<std::size_t>(engine)]; }

}  // namespace nomvel::core::search
