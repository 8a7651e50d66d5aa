#pragma once
// What a page task of a Work step is aimed at: a site, by the start address the person or the lead wrote, or a web
// search, by its query.

#include <cstdint>

namespace nomvel::work_composition::open_objective {

enum class PageTaskTargetKind : std::uint8_t { Site, WebSearch };

}  // namespace nomvel::work_composition::open_objective
