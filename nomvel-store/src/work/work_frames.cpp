// Work screenshot frames as real files: each written whole through a temporary file and rename(2), pruned oldest
// first by last-write time, listed by their sidecars and read without ever following a link.

#include "nomvel/store/work_frames.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>
#include <system_error>
#include <tuple>

#include "nomvel/core/identifier_json.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/json/json.hpp"

namespace nomvel::store {

namespace work_frame_files {

namespace fs = std::filesystem;

// A descriptor closed when it leaves scope.
struct Descriptor {
  int fd = -1;
  explicit Descriptor(int value) : fd(value) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
  // Closes now, reporting a failed close (a delayed write error shows there).
  bool close_now() {
    const int closing = fd;
    // Cleared before the close, so the destructor does not close the same number again after
    // another thread may have been given it.
    fd = -1;
    return ::close(closing) == 0;
  }
};

bool write_all(int fd, std::span<const std::byte> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    // A signal arriving before any byte was written is no failure, so the same part is tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of zero bytes sets no errno, yet the caller builds its error from errno, so one is
      // put there.
      if (n == 0) errno = EIO;
      return false;
    }
    // A write may take fewer bytes than asked: of 100 bytes, a first write of 60 leaves 40
    // starting at offset 60.
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// A path component's extension as the frame files name it: the bytes after the last dot, none for a name whose only
// dot is its first character.
std::string_view extension_of(std::string_view name) {
  const auto dot = name.rfind('.');
  // "a.b.png" gives "png", while ".png" gives nothing. A name ending in a dot gives an empty text
  // as well.
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

// Leaves the newest 255 images by last-write time, each removed with its sidecar; entries of equal time stay in
// listing order. Failures to read or remove are passed over.
void prune_frames(const fs::path& folder) {
  struct Listed {
    FramePngEntry image;
    std::size_t position;  // in listing order, which ties keep
  };
  std::vector<Listed> listed;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    // The position is the count of images before this one. The sort below is not stable, so equal
    // times need it to keep their order.
    if (auto image = select_frame_png_entry(*it)) listed.push_back({std::move(*image), listed.size()});
  }
  // Also keeps the subtraction in the loop below from wrapping around. With 258 images and 255
  // kept, the three oldest go.
  if (listed.size() <= kWorkFramesKept) return;
  std::ranges::sort(listed, [](const Listed& a, const Listed& b) {
    return std::tie(a.image.written, a.position) < std::tie(b.image.written, b.position);
  });
  for (std::size_t i = 0; i < listed.size() - kWorkFramesKept; ++i) {
    std::error_code ignored;
    fs::remove(listed[i].image.path, ignored);
    fs::path sidecar = listed[i].image.path;
    sidecar.replace_extension(".json");
    fs::remove(sidecar, ignored);
  }
}

// The whole content of a regular file of at most `limit` bytes, opened without following a link.
std::optional<std::string> read_regular_file(const fs::path& path, std::size_t limit) {
  // O_NONBLOCK keeps the open from waiting on a named pipe until the type check can refuse it.
  // O_NOFOLLOW covers the last component alone; links among the parent folders are still followed.
  Descriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.fd < 0) return std::nullopt;
  struct stat st {};
  // Type and size are taken from the open descriptor, not the path, so they describe the very file
  // that is read even if the name is replaced meanwhile.
  if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
      static_cast<std::uint64_t>(st.st_size) > limit)
    return std::nullopt;
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(file.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // An end of file before the measured size means the file shrank, and a partial content is
    // never returned. Bytes added after the measurement are not read.
    if (n <= 0) return std::nullopt;
    done += static_cast<std::size_t>(n);
  }
  return bytes;
}

std::string frame_name(core::work::ids::WorkAttemptId attempt, core::work::ids::WorkStepId step) {
  return attempt.to_string() + "-" + step.to_string();
}

// Every write of the process takes a temporary name of its own, so that two threads writing the same frame never
// meet on one; a name found taken (by an entry nobody of ours made) is passed over for the next.
std::atomic<std::uint64_t> temporary_sequence{0};
// When each of these names is taken, the write gives up and reports the last EEXIST.
constexpr int kTemporaryNameTries = 16;

}  // namespace work_frame_files

std::filesystem::path work_frame_folder(const std::filesystem::path& base, core::work::ids::WorkId folder) {
  return base / folder.to_string();
}

// Replaces the target in one step, so a reader finds the old content or the new one but never a
// part. The order carries this: write, fsync, close, rename, then fsync of the folder.
FrameFileResult write_file_atomically(const std::filesystem::path& target, std::span<const std::byte> bytes) {
  using work_frame_files::Descriptor;
  const auto parent = target.parent_path();
  if (!target.has_parent_path() || parent.empty()) return std::unexpected(store_error_text(kAtomicWriteNoParent));
  const std::string name = target.filename().native();
  if (name.empty() || name == "." || name == ".." || !core::utf8::is_valid(name))
    return std::unexpected(store_error_text(kAtomicWriteNoName));
  // For "a.png" in process 42 with sequence 7 the name is ".a.png.42.7.tmp". It ends in neither
  // "png" nor "json", so pruning and listing pass a temporary file by.
  const std::string prefix = "." + name + "." + std::to_string(::getpid()) + ".";
  std::filesystem::path temporary;
  Descriptor file(-1);
  for (int attempt = 0; attempt < work_frame_files::kTemporaryNameTries && file.fd < 0; ++attempt) {
    // The temporary file sits in the target's own folder because rename cannot move a file to
    // another file system.
    temporary = parent / (prefix + std::to_string(work_frame_files::temporary_sequence.fetch_add(1)) + ".tmp");
    // O_EXCL makes the open fail on a name already present instead of writing into it. The rename
    // keeps the mode, so the finished file is open to its owner alone.
    file.fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (file.fd < 0 && errno != EEXIST) break;
  }
  if (file.fd < 0) return std::unexpected(os_error(errno));
  const auto abandon = [&](int error) -> FrameFileResult {
    ::unlink(temporary.c_str());
    return std::unexpected(os_error(error));
  };
  if (!work_frame_files::write_all(file.fd, bytes) || ::fsync(file.fd) != 0) {
    // Saved first, since the close and the unlink that follow can overwrite errno.
    const int error = errno;
    file.close_now();
    return abandon(error);
  }
  if (!file.close_now()) return abandon(errno);
  if (::rename(temporary.c_str(), target.c_str()) != 0) return abandon(errno);
  // Syncing the folder makes the rename itself last through a crash. An error from here on comes
  // with the new content already in place under the target name.
  Descriptor folder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.fd < 0 || ::fsync(folder.fd) != 0) return std::unexpected(os_error(errno));
  return {};
}

std::optional<FramePngEntry> select_frame_png_entry(const std::filesystem::directory_entry& entry) {
  // Seconds between 1601-01-01 and 1970-01-01, in 100-ns units.
  constexpr std::uint64_t kUnixEpochFileTime = 116'444'736'000'000'000;
  const std::filesystem::path& path = entry.path();
  if (work_frame_files::extension_of(path.filename().native()) != "png") return std::nullopt;
  struct stat st {};
  // A link is measured by its own time, not its target's. Times before 1970 are refused, as a
  // negative number of seconds would wrap when made unsigned.
  if (::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_mtim.tv_sec < 0) return std::nullopt;
  // Counts 100-ns units: 1 second and 500 ns after the Unix epoch add 10,000,000 and 5, giving
  // 116,444,736,010,000,005.
  const std::uint64_t written = kUnixEpochFileTime + static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 10'000'000 +
                                static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 100;
  return FramePngEntry{written, path};
}

FrameFileResult write_work_frame(const std::filesystem::path& base, core::work::ids::WorkId folder,
                                 const core::work::WorkFrameRecord& record, std::span<const std::byte> png) {
  namespace fs = std::filesystem;
  if (png.size() > core::work::kMaxWorkFrameImageBytes || record.url.size() > core::work::kMaxWorkFrameUrlBytes)
    return std::unexpected(store_error_text(core::work::kWorkFrameOutOfBounds));
  const fs::path frames = work_frame_folder(base, folder);
  std::error_code ec;
  fs::create_directories(frames, ec);
  if (ec) return std::unexpected(os_error(ec.value()));
  const std::string name = work_frame_files::frame_name(record.attempt, record.step);
  const fs::path image = frames / (name + ".png");
  std::error_code exists_ec;
  // Writing a frame again replaces its image and adds none, so pruning is left for new names. It
  // runs before the write, so a folder pruned to the kept number then holds one image more.
  if (!fs::exists(fs::symlink_status(image, exists_ec))) work_frame_files::prune_frames(frames);
  const auto sidecar = core::work::write_work_frame_record_json(record, png.size());
  if (!sidecar) return std::unexpected(store_error_text(sidecar.error()));
  // The sidecar goes first. If the image of a new frame then fails, the sidecar stands alone and
  // list_work_frames skips it, so no frame is listed without its image.
  if (auto written = write_file_atomically(frames / (name + ".json"),
                                           std::as_bytes(std::span(sidecar->data(), sidecar->size())));
      !written)
    return written;
  return write_file_atomically(image, png);
}

std::vector<core::work::WorkFrameRecord> list_work_frames(const std::filesystem::path& base,
                                                          core::work::ids::WorkId folder,
                                                          core::work::ids::WorkId work) {
  namespace fs = std::filesystem;
  struct Listed {
    fs::file_time_type written;
    fs::path sidecar;
    core::work::WorkFrameRecord record;
  };
  std::vector<Listed> frames;
  std::size_t looked_at = 0;
  std::error_code ec;
  for (fs::directory_iterator it(work_frame_folder(base, folder), ec), end; !ec && it != end; it.increment(ec)) {
    // Counts every entry, images and skipped files included, so the limit bounds the work done and
    // not the number of frames returned.
    if (++looked_at > kWorkFrameListEntries) break;
    const fs::path& path = it->path();
    if (work_frame_files::extension_of(path.filename().native()) != "json") continue;
    const auto bytes = work_frame_files::read_regular_file(path, kWorkFrameSidecarBytes);
    if (!bytes) continue;
    auto record = json::read_bytes<core::work::WorkFrameRecord>(std::as_bytes(std::span(bytes->data(), bytes->size())),
                                                                json::persisted);
    // A folder can hold frames of other works, so the record decides, not the folder. A sidecar
    // that does not parse is skipped without failing the list.
    if (!record || record->work != work) continue;
    fs::path image = path;
    image.replace_extension(".png");
    std::error_code image_ec;
    if (!fs::is_regular_file(fs::symlink_status(image, image_ec))) continue;
    std::error_code time_ec;
    const auto written = fs::last_write_time(path, time_ec);
    if (time_ec) continue;
    frames.push_back({written, path, std::move(*record)});
  }
  // Oldest sidecar first. Directory order is arbitrary, so the path settles equal times and keeps
  // the result the same from call to call.
  std::ranges::sort(frames, [](const Listed& a, const Listed& b) {
    return std::tie(a.written, a.sidecar) < std::tie(b.written, b.sidecar);
  });
  std::vector<core::work::WorkFrameRecord> records;
  records.reserve(frames.size());
  for (auto& frame : frames) records.push_back(std::move(frame.record));
  return records;
}

std::optional<std::vector<std::byte>> read_work_frame_image(const std::filesystem::path& base,
                                                            core::work::ids::WorkId folder,
                                                            core::work::ids::WorkAttemptId attempt,
                                                            core::work::ids::WorkStepId step) {
  const auto path = work_frame_folder(base, folder) / (work_frame_files::frame_name(attempt, step) + ".png");
  // The sidecar is not consulted. A missing file, a link, an image over the limit and a failed
  // read all give the same empty result.
  const auto bytes = work_frame_files::read_regular_file(path, core::work::kMaxWorkFrameImageBytes);
  if (!bytes) return std::nullopt;
  const auto view = std::as_bytes(std::span(bytes->data(), bytes->size()));
  return std::vector<std::byte>(view.begin(), view.end());
}

}  // namespace nomvel::store
