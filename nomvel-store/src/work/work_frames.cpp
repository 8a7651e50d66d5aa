// Work screenshot frames as real files: written through a temporary file and rename(2), pruned oldest first, and
// listed by their sidecars.

#include "nomvel/store/work_frames.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>
#include <system_error>
#include <tuple>

#include "nomvel/core/identifier_json.hpp"
#include "nomvel/json/json.hpp"

namespace nomvel::store {

namespace {

namespace fs = std::filesystem;

// What a write in progress is called: its target's name with this ending, which neither the pruning (".png") nor
// the listing (".json") takes, so a crash mid-write leaves nothing that either counts.
constexpr std::string_view kFrameTemporarySuffix = ".tmp";

bool is_frame_temporary(const fs::path& path) { return path.filename().string().ends_with(kFrameTemporarySuffix); }

bool write_frame_file(const fs::path& target, std::span<const std::byte> bytes) {
  const fs::path temporary = target.string() + std::string(kFrameTemporarySuffix);
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  const bool written = done == bytes.size() && ::fsync(fd) == 0;
  const bool closed = ::close(fd) == 0;
  if (!written || !closed || ::rename(temporary.c_str(), target.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

// Leaves the newest 255 images (and their sidecars): the oldest by last-write time go first, ties kept in name order.
// Entries that cannot be read are passed over, and a removal that fails is ignored.
void prune_frames(const fs::path& folder) {
  struct Entry {
    fs::file_time_type written;
    fs::path path;
  };
  std::vector<Entry> images;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    if (path.extension() != ".png" || path.stem().empty()) continue;
    std::error_code time_ec;
    const auto written = it->last_write_time(time_ec);
    if (time_ec) continue;
    images.push_back({written, path});
  }
  if (images.size() <= kWorkFramesKept) return;
  std::ranges::sort(images, [](const Entry& a, const Entry& b) {
    return std::tie(a.written, a.path) < std::tie(b.written, b.path);
  });
  for (std::size_t i = 0; i < images.size() - kWorkFramesKept; ++i) {
    std::error_code ignored;
    fs::remove(images[i].path, ignored);
    fs::path sidecar = images[i].path;
    sidecar.replace_extension(".json");
    fs::remove(sidecar, ignored);
  }
}

}  // namespace

std::expected<void, std::string_view> write_work_frame(const fs::path& folder, const core::work::WorkFrameRecord& record,
                                                       std::span<const std::byte> png) {
  const auto sidecar = core::work::write_work_frame_record_json(record, png.size());
  if (!sidecar) return std::unexpected(sidecar.error());
  const std::string name = record.attempt.to_string() + "-" + record.step.to_string();
  const fs::path image = folder / (name + ".png");
  std::error_code ec;
  if (!fs::exists(image, ec)) prune_frames(folder);
  if (!write_frame_file(image, png) ||
      !write_frame_file(folder / (name + ".json"), std::as_bytes(std::span(sidecar->data(), sidecar->size())))) {
    return std::unexpected(kWorkFrameNotWritten);
  }
  return {};
}

std::vector<StoredWorkFrame> list_work_frames(const fs::path& folder, core::work::ids::WorkId work) {
  std::vector<StoredWorkFrame> frames;
  std::size_t looked_at = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    if (is_frame_temporary(path)) continue;
    if (++looked_at > kWorkFrameListEntries) break;
    if (path.extension() != ".json" || path.stem().empty()) continue;
    std::error_code size_ec;
    const auto size = it->file_size(size_ec);
    if (size_ec || size > kWorkFrameSidecarBytes) continue;
    std::ifstream in(path, std::ios::binary);
    std::string bytes(static_cast<std::size_t>(size), '\0');
    if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) continue;
    auto record = json::read_bytes<core::work::WorkFrameRecord>(std::as_bytes(std::span(bytes.data(), bytes.size())),
                                                                json::persisted);
    if (!record || record->work != work) continue;
    fs::path image = path;
    image.replace_extension(".png");
    std::error_code image_ec;
    if (!fs::exists(image, image_ec)) continue;
    frames.push_back({std::move(*record), std::move(image)});
  }
  std::ranges::sort(frames, [](const StoredWorkFrame& a, const StoredWorkFrame& b) {
    return std::tie(a.record.generation, a.image) < std::tie(b.record.generation, b.image);
  });
  return frames;
}

}  // namespace nomvel::store
