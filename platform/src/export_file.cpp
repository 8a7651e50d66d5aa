/*
 * Writes an export so that the target holds either its old content or the whole new text. The text
 * goes to a randomly named temporary file in the target's folder, is synced, and is then renamed
 * over the target. The folder is synced last.
 */
#include "nomvel/platform/export_file.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace nomvel::platform {

namespace export_file {

constexpr std::string_view kTemporaryAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

std::string temporary_name() {
  std::array<unsigned char, kExportTemporaryLetters> bytes{};
  std::size_t filled = 0;
  // getrandom may give fewer bytes than asked or be interrupted; only a positive count moves the
  // fill forward, and the rest is asked for again.
  while (filled < bytes.size()) {
    const auto got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got > 0) filled += static_cast<std::size_t>(got);
  }
  std::string name = ".tmp";
  // A byte of 200 gives index 200 % 62 = 14, the letter "o".
  for (const unsigned char b : bytes) name += kTemporaryAlphabet[b % kTemporaryAlphabet.size()];
  return name;
}

}  // namespace export_file

std::expected<void, FsError> sync_directory(const std::string& path) {
  if (path.find('\0') != std::string::npos) {
    return std::unexpected(FsError::make(FsErrorKind::invalid_input, "path contains a NUL byte"));
  }
  const File folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.is_open() || ::fsync(folder.fd()) != 0) return std::unexpected(FsError::from_errno(errno));
  return {};
}

std::expected<void, FsError> write_export_file(FileSystem& files, const std::string& target, std::string_view text) {
  const std::size_t slash = target.rfind('/');
  // A bare name or the root itself has no folder to write beside.
  if (slash == std::string::npos || slash + 1 == target.size()) {
    return std::unexpected(FsError::make(FsErrorKind::other, std::string(kMissingExportDirectory)));
  }
  // The slash is kept: "/home/x.txt" gives "/home/". Staying in the target's own folder lets the
  // rename work within one directory.
  const std::string folder = target.substr(0, slash + 1);
  std::string temporary;
  std::expected<File, FsError> file = std::unexpected(FsError{});
  for (int attempt = 0; attempt < kExportTemporaryTries; ++attempt) {
    temporary = folder + export_file::temporary_name();
    file = files.open(temporary, OpenMode::create_new);
    // Only a name already taken is worth another try; other errors would come back with a new name
    // too.
    if (file || file.error().kind != FsErrorKind::already_exists) break;
  }
  if (!file) {
    if (file.error().kind == FsErrorKind::already_exists) {
      return std::unexpected(FsError::make(FsErrorKind::already_exists, std::string(kTooManyTemporaryFiles)));
    }
    return std::unexpected(file.error());
  }
  auto written = file->write_all(text);
  // Synced before the rename, or a crash could leave the target's name on a file whose data never
  // reached the disk.
  if (written) written = file->sync();
  file->close();
  if (written) written = files.rename_file(temporary, target);
  if (!written) {
    static_cast<void>(files.remove_file(temporary));
    return std::unexpected(written.error());
  }
  // The rename is durable only once the folder's entry is on disk: until then a crash may bring back the old file,
  // or, for a new one, no file at all.
  return sync_directory(folder);
}

}  // namespace nomvel::platform
