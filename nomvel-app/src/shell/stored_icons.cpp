#include "nomvel/app/shell/stored_icons.hpp"

namespace nomvel::app {

std::optional<StoredIconAge> judge_stored_icon(std::size_t pixel_bytes, std::int64_t age_seconds) {
  if (pixel_bytes != kStoredIconPixelBytes) return std::nullopt;
  return age_seconds > kStoredIconFreshSeconds ? StoredIconAge::stale : StoredIconAge::fresh;
}

}  // namespace nomvel::app
