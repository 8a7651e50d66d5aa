/*
 * Handles an update's bytes on disk between download and install. A verified payload goes into an
 * unnamed staging file and is read back and verified again before use. To outlast a shutdown, it
 * is written to a retained file: a four-byte little-endian metadata length, the metadata as JSON,
 * then the payload to the end. Readers share open_retained_update and read_retained_header, which
 * must run in that order because the second leaves the file position where the payload begins. A
 * missing retained file is an empty success, while a malformed one is an error.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <utility>

#include "nomvel/desktop/updater.hpp"

namespace nomvel::desktop {

namespace update_artifact {

std::unexpected<std::string> fail(std::string_view message) { return std::unexpected(std::string(message)); }

// A write may take only part of the bytes, so the rest is offered again. An interrupted call is
// repeated; a result of zero counts as failure, which also keeps the loop from spinning.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return true;
}

// Up to `limit` bytes from the file's current position to its end; none on a read error.
std::optional<std::string> read_up_to(int fd, std::size_t limit, std::size_t reserve) {
  std::string out;
  // The reservation is only a hint to avoid regrowth; the limit alone bounds what is read.
  out.reserve(std::min(reserve, limit));
  char buffer[1 << 16];
  while (out.size() < limit) {
    // Never asks for more than is still allowed, so the file position ends exactly after the bytes
    // returned. read_retained_header depends on this to stop at the payload.
    const auto got = ::read(fd, buffer, std::min(sizeof buffer, limit - out.size()));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  return out;
}

std::string temporary_folder() {
  const char* folder = std::getenv("TMPDIR");
  // Only an absolute TMPDIR is used; an unset, empty or relative one falls back to /tmp.
  return folder != nullptr && folder[0] == '/' ? folder : "/tmp";
}

// Owns the descriptor and closes it on every return path. Keep it behind its unique_ptr: a copy
// would close the same descriptor twice.
struct OpenRetained {
  int fd = -1;
  std::size_t size = 0;
  ~OpenRetained() {
    if (fd >= 0) ::close(fd);
  }
};

// The retained file opened for reading without following a link; none when nothing is retained.
std::expected<std::optional<std::unique_ptr<OpenRetained>>, std::string> open_retained_update(const std::string& path) {
  struct stat seen{};
  // lstat looks at the link itself, so a symbolic link fails the regular file test below.
  if (::lstat(path.c_str(), &seen) != 0) {
    if (errno == ENOENT) return std::optional<std::unique_ptr<OpenRetained>>{};
    return fail("invalid retained update file");
  }
  if (!S_ISREG(seen.st_mode) || static_cast<std::uint64_t>(seen.st_size) > kRetainedFileLimit) {
    return fail("invalid retained update file");
  }
  auto file = std::make_unique<OpenRetained>();
  // O_NOFOLLOW makes a link at the end of the path fail with ELOOP, and O_NONBLOCK keeps the open
  // from waiting if a pipe has taken the file's place.
  file->fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (file->fd < 0) return fail(errno == ELOOP ? "retained update is not a regular file" : "invalid retained update file");
  // The path may have been swapped between the look and the open: what counts is what was opened.
  if (::fstat(file->fd, &seen) != 0 || !S_ISREG(seen.st_mode)) return fail("retained update is not a regular file");
  if (static_cast<std::uint64_t>(seen.st_size) > kRetainedFileLimit) return fail("invalid retained update file");
  // Taken from the opened descriptor, so the header's size checks apply to the file that is really
  // being read.
  file->size = static_cast<std::size_t>(seen.st_size);
  return std::optional<std::unique_ptr<OpenRetained>>(std::move(file));
}

// The header's metadata, parsed; the file is left at the payload's start.
std::expected<nlohmann::json, std::string> read_retained_header(const OpenRetained& file) {
  unsigned char length_bytes[4];
  const auto got = read_up_to(file.fd, 4, 4);
  if (!got || got->size() != 4) return fail("invalid retained update metadata size");
  std::memcpy(length_bytes, got->data(), 4);
  // Built byte by byte, so the result does not depend on the machine's byte order: 2C 01 00 00
  // gives 44 + 256 = 300.
  const std::size_t length = std::size_t{length_bytes[0]} | std::size_t{length_bytes[1]} << 8 |
                             std::size_t{length_bytes[2]} << 16 | std::size_t{length_bytes[3]} << 24;
  if (length < 1 || length > kRetainedMetadataLimit) return fail("invalid retained update metadata size");
  // The first test must stay first: it keeps the unsigned subtractions from wrapping. With a size
  // of 100 and a length of 20 the payload is 76 bytes.
  if (file.size < length + 4 || file.size - length - 4 < 1 || file.size - length - 4 > kUpdatePayloadLimit) {
    return fail("invalid retained update payload size");
  }
  const auto metadata = read_up_to(file.fd, length, length);
  if (!metadata || metadata->size() != length) return fail("invalid retained update metadata size");
  // Parsing is set not to throw; bad JSON comes back as a discarded value instead.
  auto parsed = nlohmann::json::parse(*metadata, nullptr, false);
  if (parsed.is_discarded()) return fail("invalid retained update metadata");
  return parsed;
}

}  // namespace update_artifact

// The source is left with -1, so its destructor does not close the descriptor that has moved.
StagingFile::StagingFile(StagingFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
StagingFile& StagingFile::operator=(StagingFile&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far is closed first, or it would leak when overwritten.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}
StagingFile::~StagingFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<StagingFile, std::string> StagingFile::create() {
  // Never linked into the folder: a failed or abandoned download leaves nothing behind.
  const int fd = ::open(update_artifact::temporary_folder().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // O_TMPFILE needs support from the file system; where it is lacking, creation fails with this
  // error and there is no named fallback.
  if (fd < 0) return update_artifact::fail("update staging is unavailable");
  return StagingFile(fd);
}

std::expected<void, std::string> StagingFile::write(std::string_view bytes) {
  if (!update_artifact::write_all(fd_, bytes)) return update_artifact::fail("update staging write failed");
  return {};
}

// Const, yet it moves the descriptor's file position: reading starts from the beginning, wherever
// the writes ended, and finishes at the end of what was read.
std::expected<std::string, std::string> StagingFile::read_all() const {
  struct stat seen{};
  if (::fstat(fd_, &seen) != 0) return update_artifact::fail("update file is unavailable");
  const auto size = static_cast<std::uint64_t>(seen.st_size);
  if (size < 1 || size > kUpdatePayloadLimit) return update_artifact::fail("update file has an invalid size");
  if (::lseek(fd_, 0, SEEK_SET) != 0) return update_artifact::fail("update file cannot be read");
  std::optional<std::string> bytes;
  try {
    // Asks for one byte over the limit, so a file that grew after the size check shows up as too
    // large instead of being cut off unnoticed.
    bytes = update_artifact::read_up_to(fd_, kUpdatePayloadLimit + 1, static_cast<std::size_t>(size));
  } catch (const std::bad_alloc&) {
    return update_artifact::fail("not enough memory to install update");
  }
  if (!bytes) return update_artifact::fail("update file cannot be read");
  if (bytes->size() > kUpdatePayloadLimit) return update_artifact::fail("update file exceeds the size limit");
  return std::move(*bytes);
}

// The signature is checked before a staging file exists, so a payload that fails the check is
// never written to disk.
std::expected<StagingFile, std::string> verify_and_stage_update(std::string_view payload, std::string_view key_text,
                                                                std::string_view signature_text) {
  if (payload.empty() || payload.size() > kUpdatePayloadLimit) {
    return update_artifact::fail("update file has an invalid size");
  }
  if (auto verified = verify_update_signature(payload, key_text, signature_text); !verified) {
    return std::unexpected(verified.error());
  }
  auto staged = StagingFile::create();
  if (!staged) return staged;
  if (auto wrote = staged->write(payload); !wrote) return std::unexpected(wrote.error());
  return staged;
}

// Checks the bytes as they stand in the file now and returns that same buffer, so the caller
// installs what was verified without another read.
std::expected<std::string, std::string> verify_staged_update(const PendingUpdate& pending) {
  auto bytes = pending.staged.read_all();
  if (!bytes) return bytes;
  if (auto verified = verify_update_signature(*bytes, pending.key_text, pending.release.signature); !verified) {
    return std::unexpected(verified.error());
  }
  return bytes;
}

// Returns the metadata written out anew from its parsed form, so spacing and key order may differ
// from the text in the file. The payload is not read.
std::expected<std::optional<std::string>, std::string> read_retained_metadata(const std::string& path) {
  auto opened = update_artifact::open_retained_update(path);
  if (!opened) return std::unexpected(opened.error());
  if (!*opened) return std::optional<std::string>{};
  auto metadata = update_artifact::read_retained_header(***opened);
  if (!metadata) return std::unexpected(metadata.error());
  return std::optional<std::string>(metadata->dump());
}

// Metadata that differs from the wanted release yields an empty success: the file is sound but
// belongs to another update. The payload's signature is not checked here.
std::expected<std::optional<std::string>, std::string> read_retained_update(const std::string& path,
                                                                            std::string_view raw_json) {
  auto opened = update_artifact::open_retained_update(path);
  if (!opened) return std::unexpected(opened.error());
  if (!*opened) return std::optional<std::string>{};
  const auto& file = ***opened;
  auto metadata = update_artifact::read_retained_header(file);
  if (!metadata) return std::unexpected(metadata.error());
  // Structural equality: 1 and 1.0 are the same number, key order does not matter.
  if (*metadata != nlohmann::json::parse(raw_json, nullptr, false)) return std::optional<std::string>{};
  // Continues from the position left by the header. The extra byte again exposes a payload above
  // the limit.
  auto payload = update_artifact::read_up_to(file.fd, kUpdatePayloadLimit + 1, file.size);
  if (!payload || payload->empty() || payload->size() > kUpdatePayloadLimit) {
    return update_artifact::fail("invalid retained update payload size");
  }
  return std::optional<std::string>(std::move(*payload));
}

std::expected<void, std::string> write_retained_update(const std::string& path, std::string_view raw_json,
                                                       std::string_view payload) {
  const auto parsed = nlohmann::json::parse(raw_json, nullptr, false);
  if (parsed.is_discarded()) return update_artifact::fail("could not retain the update before shutdown");
  // The normalised text is what gets stored and measured, not the caller's own spelling of it.
  const auto metadata = parsed.dump();
  // The same payload and metadata bounds that read_retained_header applies, so a file is not
  // written that it would turn down for either size.
  if (payload.empty() || payload.size() > kUpdatePayloadLimit || metadata.size() > kRetainedMetadataLimit) {
    return update_artifact::fail("invalid retained update size");
  }
  const auto folder = std::filesystem::path(path).parent_path();
  if (folder.empty()) return update_artifact::fail("missing update directory");
  // The temporary file sits in the target's own folder because rename cannot cross file systems.
  // mkostemp replaces the X characters in this string, which later names the file to rename or
  // remove.
  std::string temporary = (folder / ".pending-update.XXXXXX").string();
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return update_artifact::fail("could not retain the update before shutdown");
  const auto length = static_cast<std::uint32_t>(metadata.size());
  // Lowest byte first, to match the reader: a length of 300 is stored as 2C 01 00 00.
  const char header[4] = {static_cast<char>(length & 0xFF), static_cast<char>((length >> 8) & 0xFF),
                          static_cast<char>((length >> 16) & 0xFF), static_cast<char>((length >> 24) & 0xFF)};
  // The contents are flushed before the rename, so the final name is not given to data still
  // waiting to be written. A failure in any step skips the later ones.
  const bool written = update_artifact::write_all(fd, std::string_view(header, 4)) &&
                       update_artifact::write_all(fd, metadata) && update_artifact::write_all(fd, payload) &&
                       ::fsync(fd) == 0;
  // Closed whether or not the writes succeeded, so the descriptor does not leak; a failed close
  // also counts as a failed write.
  const bool closed = ::close(fd) == 0;
  // The rename replaces an older retained file in one step. On any failure before it, that older
  // file is still in place and only the temporary one is removed.
  if (!written || !closed || ::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return update_artifact::fail("could not retain the update before shutdown");
  }
  return {};
}

// Removes the retained file once its version is the one now running. A missing or unreadable file,
// or metadata without a version string, leaves everything as it is.
void clean_installed_retained_update(const std::string& path, std::string_view running_version) {
  const auto metadata = read_retained_metadata(path);
  if (!metadata || !*metadata) return;
  const auto parsed = nlohmann::json::parse(**metadata, nullptr, false);
  const auto version = parsed.is_object() ? parsed.find("version") : parsed.end();
  if (version == parsed.end() || !version->is_string()) return;
  // A view into the parsed value, which must stay alive until the comparison. Leading letters v
  // are dropped, so "v1.4.0" matches a running "1.4.0".
  std::string_view text = version->get_ref<const std::string&>();
  while (text.starts_with('v')) text.remove_prefix(1);
  // Deleting is best effort: a file that stays is offered again by the next check.
  if (text == running_version) ::unlink(path.c_str());
}

}  // namespace nomvel::desktop
