// The mark of the web on a published download: written as extended attributes of the open file, and checked by
// reading our zone text back.

#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>

#include "nomvel/base/log_line.hpp"
#include "nomvel/core/navigation.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/engine/download_files.hpp"

namespace nomvel::engine {
namespace {

bool unsupported_attributes(int error) { return error == ENOTSUP || error == EOPNOTSUPP; }

// One line per folder and run is enough to explain why the folder's files carry no mark.
void note_unmarked_folder(std::string_view local_path) {
  static std::mutex mutex;
  static std::set<std::string, std::less<>> noted;
  const std::size_t slash = local_path.rfind('/');
  const std::string folder(local_path.substr(0, slash == std::string_view::npos ? 0 : slash));
  {
    const std::lock_guard lock(mutex);
    if (!noted.insert(folder).second) return;
  }
  base::write_log_line("engine: download folder does not support the mark of the web");
}

bool set_attribute(int fd, std::string_view name, std::string_view value) {
  return ::fsetxattr(fd, std::string(name).c_str(), value.data(), value.size(), 0) == 0;
}

// The zone section's rules: one "[ZoneTransfer]" header, one "ZoneId" inside it, of the value 3 or 4.
bool zone_text_is_valid(std::string_view text) {
  bool seen_header = false;
  bool in_zone = false;
  std::optional<std::string_view> zone;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = text.find('\n', start);
    const std::string_view line =
        core::utf8::trim_white_space(text.substr(start, end == std::string_view::npos ? end : end - start));
    start = end == std::string_view::npos ? text.size() + 1 : end + 1;
    if (line.starts_with('[')) {
      in_zone = core::utf8::ascii_iequals(line, "[ZoneTransfer]");
      if (in_zone && std::exchange(seen_header, true)) return false;
      continue;
    }
    const std::size_t equals = line.find('=');
    if (!in_zone || equals == std::string_view::npos) continue;
    if (!core::utf8::ascii_iequals(core::utf8::trim_white_space(line.substr(0, equals)), "ZoneId")) continue;
    if (zone) return false;
    zone = core::utf8::trim_white_space(line.substr(equals + 1));
  }
  return zone && (*zone == "3" || *zone == "4");
}

}  // namespace

std::string zone_identifier_text(std::string_view origin) {
  return "[ZoneTransfer]\r\nZoneId=3\r\nHostUrl=" + std::string(origin) + "\r\n";
}

std::expected<WebMark, ZoneMarkFailure> write_zone_identifier(std::string_view local_path, std::string_view origin,
                                                              std::string_view name_path,
                                                              const AttachmentCheck& check) {
  // Only a canonical origin is written: the mark says where the file came from, not the address it was fetched at.
  const auto canonical = core::parse_site_origin_text(origin);
  if (!canonical || *canonical != origin) return std::unexpected(ZoneMarkFailure{true, DownloadError::Protection});
  const std::size_t slash = name_path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? name_path : name_path.substr(slash + 1);
  if (name.empty()) return std::unexpected(ZoneMarkFailure{false, DownloadError::Destination});
  auto file = open_plain_file(local_path, true);
  if (!file) return std::unexpected(ZoneMarkFailure{false, file.error()});
  if (check && !check(file->fd(), name, origin)) return std::unexpected(ZoneMarkFailure{});
  if (!set_attribute(file->fd(), kOriginUrlAttribute, origin)) {
    if (!unsupported_attributes(errno)) return std::unexpected(ZoneMarkFailure{});
    note_unmarked_folder(local_path);
    return WebMark::Unsupported;
  }
  // The page's own address is not handed down here, so the referrer is the origin too.
  if (!set_attribute(file->fd(), kReferrerUrlAttribute, origin) ||
      !set_attribute(file->fd(), kZoneIdentifierAttribute, zone_identifier_text(origin)) || ::fsync(file->fd()) != 0)
    return std::unexpected(ZoneMarkFailure{});
  return WebMark::Marked;
}

std::expected<WebMark, DownloadError> verify_zone_identifier(std::string_view path) {
  const auto file = open_plain_file(path, false);
  if (!file) return std::unexpected(DownloadError::Protection);
  // One byte more than a valid text may hold tells a text that is too long from one that just fits.
  std::string text(kMaxZoneIdentifierBytes + 1, '\0');
  const ssize_t read =
      ::fgetxattr(file->fd(), std::string(kZoneIdentifierAttribute).c_str(), text.data(), text.size());
  if (read < 0) {
    if (unsupported_attributes(errno)) return WebMark::Unsupported;
    return std::unexpected(DownloadError::Protection);
  }
  if (static_cast<std::size_t>(read) > kMaxZoneIdentifierBytes) return std::unexpected(DownloadError::Protection);
  text.resize(static_cast<std::size_t>(read));
  if (!zone_text_is_valid(text)) return std::unexpected(DownloadError::Protection);
  return WebMark::Marked;
}

}  // namespace nomvel::engine
