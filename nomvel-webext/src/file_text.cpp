#include "file_text.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "nomvel/core/utf8.hpp"
#include "nomvel/platform/file_system.hpp"
#include "nomvel/webext/manifest.hpp"

namespace nomvel::webext {

namespace utf8 = core::utf8;

std::expected<std::string, std::string> read_text_file(const std::string& path) {
  auto file = platform::real_file_system().open(path, platform::OpenMode::read);
  if (!file) return std::unexpected(file.error().message);
  auto status = file->status();
  if (!status) return std::unexpected(status.error().message);
  if (status->type != platform::FileType::regular) return std::unexpected(std::string("not a regular file"));
  // The listed size only sizes the buffer: a file that grows meanwhile still stops one byte past the limit.
  auto bytes = file->read_up_to(std::min(status->size, kPackageFileMaxBytes) + 1);
  if (!bytes) return std::unexpected(bytes.error().message);
  if (bytes->size() > kPackageFileMaxBytes) return std::unexpected(std::string("file is too large"));
  if (!utf8::is_valid(*bytes)) return std::unexpected(std::string("file is not valid UTF-8"));
  return std::move(*bytes);
}

std::expected<void, std::string> overwrite_text_file(const std::string& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  platform::File file(fd);
  if (auto written = file.write_all(text); !written) return std::unexpected(written.error().message);
  return {};
}

}  // namespace nomvel::webext
