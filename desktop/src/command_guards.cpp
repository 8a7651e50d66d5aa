#include "nomvel/desktop/command_guards.hpp"

#include <fmt/format.h>

#include "nomvel/url/url.hpp"

namespace nomvel::desktop {

std::string remote_media_stem(std::string_view address) {
  const auto parsed = url::parse(address);
  if (!parsed || parsed->has_opaque_path()) return std::string(kRemoteMediaStemFallback);
  std::string_view path = parsed->path();
  if (!path.starts_with('/')) return std::string(kRemoteMediaStemFallback);
  while (path.ends_with('/')) path.remove_suffix(1);
  const std::string_view segment = path.substr(path.rfind('/') + 1);
  if (segment.empty() || segment.size() > kRemoteMediaStemMaxBytes) return std::string(kRemoteMediaStemFallback);
  return std::string(segment);
}

std::string today_text(std::chrono::system_clock::time_point now) {
  const std::chrono::year_month_day day{std::chrono::floor<std::chrono::days>(now)};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                     static_cast<unsigned>(day.day()));
}

}  // namespace nomvel::desktop
