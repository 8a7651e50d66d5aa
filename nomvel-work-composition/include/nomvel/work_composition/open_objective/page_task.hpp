#pragma once
// What a page task of a Work step is aimed at: a site, by the start address the person or the lead wrote, or a web
// search, by its query.

#include <cstdint>
#include <optional>
#include <string>

namespace nomvel::work_composition::open_objective {

// Two further kinds are carried by runners that compile does not serve; compile refuses them.
enum class PageTaskTargetKind : std::uint8_t { Site, WebSearch, Unserved1, Unserved2 };

// What the browse page task knows of a page opened from a web search's result, shared with the search-result
// steward, which fills the page status the task takes out after the run.
struct PageReadStatus {
  std::optional<std::string> result_host;
  std::uint8_t result_kind = 0;
};

}  // namespace nomvel::work_composition::open_objective
