#include "nomvel/desktop/media_scheme.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <span>
#include <system_error>
#include <tuple>
#include <utility>

#include "nomvel/app/actor/requests.hpp"
#include "nomvel/core/routines.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/core/work/objects_json.hpp"
#include "nomvel/desktop/caller_admission.hpp"
#include "nomvel/desktop/chrome_commands.hpp"
#include "nomvel/desktop/media_images.hpp"
#include "nomvel/desktop/set_up.hpp"
#include "nomvel/desktop/startup.hpp"
#include "nomvel/desktop/startup_failure.hpp"
#include "nomvel/desktop/work_activity.hpp"
#include "nomvel/image/decoding.hpp"
#include "nomvel/image/encoding.hpp"
#include "nomvel/image/resampling.hpp"
#include "nomvel/json/json.hpp"
#include "nomvel/store/media/record_media.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::desktop {

namespace host = platform::host;

namespace media_scheme {

constexpr std::string_view kTextPlain = "text/plain";
constexpr std::string_view kImagePng = "image/png";
constexpr std::string_view kImageJpeg = "image/jpeg";

// Visible characters, spaces, tabs and bytes above 0x7F; no other control character.
bool is_header_value(std::string_view value) {
  return std::ranges::all_of(value, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte != 0x7F);
  });
}

host::SchemeResponse refusal(int status, std::string_view cache_control = kMediaCacheImmutable) {
  return media_response(status, kTextPlain, {}, cache_control);
}

// Only one thumbnail is decoded, scaled and encoded at a time: each may hold a 256 MiB decode.
std::mutex& thumbnail_lock() {
  static std::mutex lock;
  return lock;
}

std::string lower_digest(std::string_view digest) {
  std::string out(digest);
  std::ranges::transform(out, out.begin(), [](char c) { return c >= 'A' && c <= 'F' ? char(c - 'A' + 'a') : c; });
  return out;
}

// A whole file read through a descriptor opened without following a link, as a regular file of at most `limit`
// bytes; the access time is set on success.
std::optional<std::string> read_regular_file(const std::filesystem::path& path, std::size_t limit, bool touch) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  std::optional<std::string> out;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && static_cast<std::uint64_t>(info.st_size) <= limit) {
    std::string bytes;
    bytes.resize(static_cast<std::size_t>(info.st_size) + 1);
    std::size_t have = 0;
    for (;;) {
      const ssize_t got = ::read(fd, bytes.data() + have, bytes.size() - have);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      have += static_cast<std::size_t>(got);
      if (have == bytes.size()) break;
    }
    if (have <= limit && have == static_cast<std::size_t>(info.st_size)) {
      bytes.resize(have);
      out = std::move(bytes);
      if (touch) {
        const struct timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_OMIT}};
        ::futimens(fd, times);
      }
    }
  }
  ::close(fd);
  return out;
}

bool write_whole_file(const std::filesystem::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool written = true;
  for (std::size_t at = 0; at < bytes.size() && written;) {
    const ssize_t put = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (put < 0 && errno == EINTR) continue;
    written = put > 0;
    if (written) at += static_cast<std::size_t>(put);
  }
  return ::close(fd) == 0 && written;
}

bool make_private_folders(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return false;
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
  ::chmod(folder.c_str(), 0700);
  return true;
}

// URL-safe base64 with no padding and no stray bits: every text has one decoding and every decoding one text.
std::optional<std::string> decode_base64url(std::string_view text) {
  const auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t bits = 0;
  int held = 0;
  for (const char c : text) {
    const int v = value(c);
    if (v < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<char>((bits >> held) & 0xff));
    }
  }
  if ((bits & ((1u << held) - 1)) != 0) return std::nullopt;
  return out;
}

std::optional<core::ids::ProfileId> profile_of(std::string_view text) {
  const auto parsed = core::parse_canonical_ulid(text);
  if (!parsed) return std::nullopt;
  return core::ids::ProfileId(*parsed);
}

host::SchemeResponse record_route(const MediaSources& sources, std::string_view rest) {
  if (rest.size() > kMediaRecordRefMaxBytes) return refusal(404);
  if (sources.shutting_down && sources.shutting_down()) return refusal(404);
  const auto decoded = decode_base64url(rest);
  if (!decoded || decoded->size() > kMediaRecordDecodedMaxBytes) return refusal(404);
  const auto ref = json::read<core::work::WorkRecordMediaRefV1>(*decoded, json::work_conventions);
  if (!ref || !core::work::record_media_ref_is_valid(*ref)) return refusal(404);
  if (!sources.record) return refusal(404);
  auto reply = sources.record(*ref);
  if (!reply || reply->request != ref->profile || !reply->png) return refusal(404);
  return media_response(200, kImagePng, std::move(*reply->png), kMediaCachePrivateNoStore);
}

host::SchemeResponse avatar_route(const MediaSources& sources, std::string_view rest) {
  constexpr std::string_view kStaged = "staged/";
  if (rest.starts_with(kStaged)) {
    auto staged = sources.staged_avatar ? sources.staged_avatar(rest.substr(kStaged.size())) : std::nullopt;
    if (!staged) return refusal(404, kMediaCacheNoStore);
    return avatar_response(200, std::move(*staged), kMediaCacheNoStore);
  }
  const auto profile = profile_of(rest.substr(0, rest.find('/')));
  if (!profile || !sources.stored_avatar) return refusal(404, kMediaCacheNoStore);
  auto avatar = sources.stored_avatar(*profile);
  if (!avatar) return refusal(404, kMediaCacheNoStore);
  return avatar_response(200, std::move(*avatar), kMediaCacheImmutable);
}

host::SchemeResponse frame_route(const MediaSources& sources, std::string_view rest) {
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return refusal(404);
  const auto attempt = core::parse_canonical_ulid(rest.substr(0, slash));
  const auto step = core::parse_canonical_ulid(rest.substr(slash + 1));
  if (!attempt || !step) return refusal(404);
  if (!sources.frame) return refusal(503);
  auto png = sources.frame(core::work::ids::WorkAttemptId(*attempt), core::work::ids::WorkStepId(*step));
  if (!png) return refusal(404);
  return media_response(200, kImagePng, std::move(*png));
}

host::SchemeResponse store_route(const MediaSources& sources, std::string_view path,
                                 std::optional<std::string_view> query) {
  const auto width = media_thumbnail_width(query);
  const std::size_t slash = path.find('/');
  if (slash == std::string_view::npos) return refusal(404);
  const std::string_view profile_text = path.substr(0, slash);
  const std::string_view digest = path.substr(slash + 1);
  const auto profile = profile_of(profile_text);
  if (!profile) return refusal(404);
  if (!sources.media_root) return refusal(503);
  if (width && sources.thumbnails) {
    if (auto cached = sources.thumbnails->read_cached_thumbnail(profile_text, digest, *width)) {
      return media_response(200, cached->content_type, std::move(cached->bytes));
    }
  }
  if (!core::is_hex_digest(digest)) return refusal(404);
  auto blob = store::read_record_media(sources.media_root->string(), *profile, lower_digest(digest),
                                       kMediaBlobReadLimit);
  if (!blob) return refusal(404);
  const auto type = image_content_type(*blob);
  if (!type) return refusal(404);
  if (width) {
    if (auto thumbnail = make_thumbnail(*blob, *width)) {
      if (sources.thumbnails) sources.thumbnails->store_thumbnail(profile_text, digest, *width, *thumbnail);
      return media_response(200, thumbnail->content_type, std::move(thumbnail->bytes));
    }
  }
  return media_response(200, *type, std::move(*blob));
}

}  // namespace media_scheme

host::SchemeResponse media_response(int status, std::string_view content_type, std::string body,
                                    std::string_view cache_control) {
  // A value that could end its header line (or smuggle another) makes no response at all: an empty 200 whose body
  // is dropped, rather than headers the page could not trust.
  if (!media_scheme::is_header_value(content_type) || !media_scheme::is_header_value(cache_control)) {
    return host::SchemeResponse{200, {}, {}, {}};
  }
  host::SchemeResponse response{status, std::string(content_type), std::move(body), {}};
  response.headers = {{"X-Content-Type-Options", "nosniff"},
                      {"Cache-Control", std::string(cache_control)},
                      {"Content-Security-Policy", "default-src 'none'; sandbox"}};
  return response;
}

host::SchemeResponse avatar_response(int status, std::string body, std::string_view cache_control) {
  std::string_view type = media_scheme::kTextPlain;
  if (body.starts_with("\x89PNG")) {
    type = media_scheme::kImagePng;
  } else if (body.starts_with("\xff\xd8")) {
    type = media_scheme::kImageJpeg;
  }
  return media_response(status, type, std::move(body), cache_control);
}

std::optional<std::uint32_t> media_thumbnail_width(std::optional<std::string_view> query) {
  if (!query) return std::nullopt;
  std::string_view rest = *query;
  for (;;) {
    const std::size_t amp = rest.find('&');
    std::string_view parameter = rest.substr(0, amp);
    if (parameter.starts_with("w=")) {
      std::string_view value = parameter.substr(2);
      if (value.starts_with('+')) value.remove_prefix(1);
      // Unsigned: "-1" is no width, and the parameter is passed over like any other that fails.
      std::uint32_t asked = 0;
      const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), asked);
      if (!value.empty() && error == std::errc() && end == value.data() + value.size()) {
        for (const std::uint32_t width : kMediaThumbnailWidths) {
          if (width >= asked) return width;
        }
        return std::nullopt;
      }
    }
    if (amp == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(amp + 1);
  }
}

std::optional<MediaThumbnail> make_thumbnail(std::string_view bytes, std::uint32_t width) {
  const auto format = image::decodable_image_format(bytes);
  if (!format || *format == image::ImageFormat::Gif || width == 0) return std::nullopt;
  const image::DecodeLimits limits{};
  const auto size = image::decode_image(*format, bytes, limits);
  if (!size || size->width == 0 || size->height == 0 || size->width <= width) return std::nullopt;
  const std::uint64_t height = std::max<std::uint64_t>(
      1, (std::uint64_t{width} * size->height + size->width - 1) / size->width);
  if (height > UINT32_MAX) return std::nullopt;
  std::lock_guard lock(media_scheme::thumbnail_lock());
  const auto decoded = image::decode_image_rgba(*format, bytes, limits);
  if (!decoded || decoded->width == 0 || decoded->height == 0) return std::nullopt;
  bool transparent = false;
  for (std::size_t p = 3; p < decoded->pixels.size() && !transparent; p += 4) transparent = decoded->pixels[p] != 255;
  const std::size_t stride = std::size_t{decoded->width} * 4;
  const image::RgbaRowSource rows = [&](std::uint32_t y, std::span<std::uint8_t> row) {
    std::copy_n(decoded->pixels.data() + y * stride, stride, row.data());
  };
  const auto out_height = static_cast<std::uint32_t>(height);
  const auto rgba = image::resample_rgba(rows, decoded->width, decoded->height, width, out_height,
                                         image::ResampleFilter::Triangle);
  std::optional<std::string> encoded;
  if (transparent) {
    encoded = image::encode_png_rgba(rgba, width, out_height);
  } else {
    std::vector<std::uint8_t> rgb(rgba.size() / 4 * 3);
    for (std::size_t p = 0; p < rgba.size() / 4; ++p) std::copy_n(&rgba[p * 4], 3, &rgb[p * 3]);
    encoded = image::encode_jpeg_rgb(rgb, width, out_height, kMediaThumbJpegQuality);
  }
  if (!encoded || encoded->empty()) return std::nullopt;
  return MediaThumbnail{std::move(*encoded), transparent ? media_scheme::kImagePng : media_scheme::kImageJpeg};
}

std::optional<std::filesystem::path> MediaThumbnailCache::thumbnail_path(std::string_view profile,
                                                                          std::string_view digest,
                                                                          std::uint32_t width,
                                                                          std::string_view extension) const {
  if (!core::is_hex_digest(digest) || !core::is_canonical_id_text(profile)) return std::nullopt;
  return root_ / std::string(profile) /
         (media_scheme::lower_digest(digest) + "-" + std::to_string(width) + "." + std::string(extension));
}

std::optional<MediaThumbnail> MediaThumbnailCache::read_cached_thumbnail(std::string_view profile,
                                                                         std::string_view digest,
                                                                         std::uint32_t width) const {
  using Kind = std::pair<std::string_view, std::string_view>;
  for (const auto& [extension, type] :
       {Kind{"jpg", media_scheme::kImageJpeg}, Kind{"png", media_scheme::kImagePng}}) {
    const auto path = thumbnail_path(profile, digest, width, extension);
    if (!path) return std::nullopt;
    if (auto bytes = media_scheme::read_regular_file(*path, kMediaBlobReadLimit, true)) {
      return MediaThumbnail{std::move(*bytes), type};
    }
  }
  return std::nullopt;
}

void MediaThumbnailCache::store_thumbnail(std::string_view profile, std::string_view digest, std::uint32_t width,
                                          const MediaThumbnail& thumbnail) {
  const auto path = thumbnail_path(profile, digest, width, thumbnail.content_type == "image/png" ? "png" : "jpg");
  if (!path || !media_scheme::make_private_folders(root_) || !media_scheme::make_private_folders(path->parent_path())) {
    return;
  }
  auto temporary = *path;
  temporary.replace_extension("tmp");
  if (media_scheme::write_whole_file(temporary, thumbnail.bytes)) {
    if (::rename(temporary.c_str(), path->c_str()) != 0) ::unlink(temporary.c_str());
  } else {
    ::unlink(temporary.c_str());
  }
  if (writes_.fetch_add(1) % kMediaThumbPruneEvery == 0) prune();
}

void MediaThumbnailCache::prune(std::uint64_t limit) const {
  struct Entry {
    struct timespec accessed;
    std::uint64_t size;
    std::filesystem::path path;
  };
  std::vector<Entry> entries;
  std::uint64_t total = 0;
  std::error_code error;
  for (std::filesystem::directory_iterator folders(root_, error), end; !error && folders != end;
       folders.increment(error)) {
    std::error_code inner;
    for (std::filesystem::directory_iterator files(folders->path(), inner); !inner && files != end;
         files.increment(inner)) {
      struct stat info {};
      if (::lstat(files->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
      entries.push_back(Entry{info.st_atim, static_cast<std::uint64_t>(info.st_size), files->path()});
      total += static_cast<std::uint64_t>(info.st_size);
    }
  }
  if (total <= limit) return;
  std::ranges::sort(entries, [](const Entry& a, const Entry& b) {
    return std::tie(a.accessed.tv_sec, a.accessed.tv_nsec) < std::tie(b.accessed.tv_sec, b.accessed.tv_nsec);
  });
  for (const Entry& entry : entries) {
    if (total <= limit) break;
    if (::unlink(entry.path.c_str()) == 0) total -= entry.size;
  }
}

std::optional<std::filesystem::path> media_thumbnail_root(std::string_view identifier) {
  const char* cache = std::getenv("XDG_CACHE_HOME");
  std::filesystem::path base;
  if (cache != nullptr && *cache == '/') {
    base = cache;
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home != '/') return std::nullopt;
    base = std::filesystem::path(home) / ".cache";
  }
  return base / std::string(identifier) / std::string(kMediaThumbsFolder);
}

host::SchemeResponse answer_media_request(const MediaSources& sources, std::string_view uri) {
  const auto address = url::parse(uri);
  if (!address) return media_scheme::refusal(404);
  std::string_view path = address->path();
  while (path.starts_with('/')) path.remove_prefix(1);
  if (path.starts_with("record/")) return media_scheme::record_route(sources, path.substr(7));
  if (path.starts_with("avatar/")) return media_scheme::avatar_route(sources, path.substr(7));
  if (path.starts_with("frame/")) return media_scheme::frame_route(sources, path.substr(6));
  return media_scheme::store_route(sources, path, address->query());
}

MediaScheme::MediaScheme(std::shared_ptr<const PrivilegedViewPolicy> policy, BlockingRunner run_blocking)
    : policy_(std::move(policy)), run_blocking_(std::move(run_blocking)) {}

void MediaScheme::serve(MediaSources sources) {
  std::lock_guard lock(mutex_);
  sources_ = std::make_shared<const MediaSources>(std::move(sources));
}

void MediaScheme::serve_work_frames(MediaSources::FrameReader frame) {
  std::lock_guard lock(mutex_);
  auto sources = sources_ ? std::make_shared<MediaSources>(*sources_) : std::make_shared<MediaSources>();
  sources->frame = std::move(frame);
  sources_ = std::move(sources);
}

void MediaScheme::serve_media_request(const host::SchemeRequest& request, host::SchemeResponder respond) const {
  const BrowserWindowDirectory* windows = policy_ ? policy_->windows.get() : nullptr;
  if (!browser_window_for_label(windows, request.label)) return respond(media_scheme::refusal(403));
  std::shared_ptr<const MediaSources> sources;
  {
    std::lock_guard lock(mutex_);
    sources = sources_;
  }
  if (!sources) sources = std::make_shared<const MediaSources>();
  // The responder is shared with the task, so that a runner that cannot start it still answers.
  auto held = std::make_shared<host::SchemeResponder>(std::move(respond));
  const bool started = run_blocking_ && run_blocking_([held, sources, uri = request.uri] {
    auto response = answer_media_request(*sources, uri);
    if (*held) std::exchange(*held, nullptr)(std::move(response));
  });
  if (!started && *held) std::exchange(*held, nullptr)(media_scheme::refusal(503));
}

host::SchemeHandler media_scheme_handler(std::shared_ptr<const MediaScheme> scheme) {
  return [scheme = std::move(scheme)](const host::SchemeRequest& request, host::SchemeResponder respond) {
    scheme->serve_media_request(request, std::move(respond));
  };
}

MediaSources::FrameReader work_frame_reader(std::weak_ptr<work_activity::WorkActivityRegistry> registry) {
  return [registry = std::move(registry)](core::work::ids::WorkAttemptId attempt,
                                          core::work::ids::WorkStepId step) -> std::optional<std::string> {
    const auto held = registry.lock();
    if (!held) return std::nullopt;
    const auto image = held->frame_image(attempt, step);
    if (!image) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(image->data()), image->size());
  };
}

MediaSources program_media_sources(host::Application& app, std::weak_ptr<const AppServices> services,
                                   std::string_view identifier) {
  MediaSources sources;
  if (const auto folder = app.state().try_state<MediaFolder>()) sources.media_root = folder->path;
  if (auto root = media_thumbnail_root(identifier)) {
    sources.thumbnails = std::make_shared<MediaThumbnailCache>(std::move(*root));
  }
  sources.stored_avatar = [services = std::move(services)](core::ids::ProfileId profile) -> std::optional<std::string> {
    const auto held = services.lock();
    if (!held) return std::nullopt;
    auto receiver = app::request_profile_photo(held->shell, profile);
    auto answer = receiver.recv_until(platform::real_clock().now() + kMediaReplyWait);
    if (!answer || !*answer || (*answer)->empty()) return std::nullopt;
    return std::string((*answer)->begin(), (*answer)->end());
  };
  sources.staged_avatar = [](std::string_view token) -> std::optional<std::string> {
    const auto picture = pending_avatar_pick().find_picked_avatar(token);
    if (!picture) return std::nullopt;
    return std::string(picture->begin(), picture->end());
  };
  sources.shutting_down = [coordinator = std::weak_ptr(app.state().try_state<ShutdownCoordinator>())] {
    const auto held = coordinator.lock();
    return held && held->shutdown_begun.load();
  };
  return sources;
}

}  // namespace nomvel::desktop
