#pragma once
// The person's standing answer, per site, to whether Work may act in their own browsing session there. A site
// without a stored answer is treated as Ask.

#include <cstdint>

#include "nomvel/json/json.hpp"

namespace nomvel::core::work {

enum class WorkSiteAccessV1 : std::uint8_t {
  Always,  // work in the person's session without asking
  Ask,     // ask once per run, also on a site treated as sensitive
  Never,   // never use the person's session here; pages open privately
};

NOMVEL_JSON_TYPE(WorkSiteAccessV1);

}  // namespace nomvel::core::work
