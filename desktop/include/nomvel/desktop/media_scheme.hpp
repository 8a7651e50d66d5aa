#pragma once
// The private "nomvel-media" scheme: pictures from a profile's content-addressed media store (with downsized copies
// cached on disk), profile avatars (stored and just picked), the page frames Work captured and the small pictures
// Work recorded for its records. Which pictures exist, and whether a request may see them, is decided by the stores
// behind the scheme, never by a file path taken from the request: the path only names identifiers and a digest.
//
// Every response carries the same four defensive headers; errors have an empty "text/plain" body. The handler logs
// nothing and reports failure only through its status.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/core/ids.hpp"
#include "nomvel/core/work/ids.hpp"
#include "nomvel/core/work/record_media.hpp"
#include "nomvel/platform/host/application.hpp"

namespace nomvel::desktop {

struct PrivilegedViewPolicy;

inline constexpr std::array<std::uint32_t, 7> kMediaThumbnailWidths{160, 240, 360, 540, 800, 1200, 1600};
inline constexpr std::string_view kMediaThumbsFolder = "media-thumbs";
inline constexpr std::uint64_t kMediaThumbCacheLimitBytes = 100'663'296;
// Every 32nd write attempt, the first included, prunes the cache.
inline constexpr std::uint32_t kMediaThumbPruneEvery = 32;
inline constexpr int kMediaThumbJpegQuality = 82;
inline constexpr std::size_t kMediaRecordRefMaxBytes = 3'072;
inline constexpr std::size_t kMediaRecordDecodedMaxBytes = 2'048;
inline constexpr std::size_t kMediaBlobReadLimit = 8'388'608;
inline constexpr std::chrono::seconds kMediaReplyWait{3};

inline constexpr std::string_view kMediaCacheImmutable = "private, max-age=31536000, immutable";
inline constexpr std::string_view kMediaCacheNoStore = "no-store";
inline constexpr std::string_view kMediaCachePrivateNoStore = "private, no-store";

// A response with "Content-Type", "X-Content-Type-Options", "Cache-Control" and "Content-Security-Policy", in that
// order; an empty 200 with no headers when the type or the cache value is no header value (a CR, LF or other control
// character in it).
platform::host::SchemeResponse media_response(int status, std::string_view content_type, std::string body,
                                              std::string_view cache_control = kMediaCacheImmutable);
// An avatar's response: the content type from the leading bytes ("image/png" for 89 50 4E 47, "image/jpeg" for
// FF D8, else "text/plain").
platform::host::SchemeResponse avatar_response(int status, std::string body, std::string_view cache_control);

// The thumbnail width a query asks for: the first "w=" parameter whose value is a decimal number fitting 32 bits
// (one leading "+" allowed) picks the first thumbnail width not below it; none above 1,600 or without such a
// parameter.
std::optional<std::uint32_t> media_thumbnail_width(std::optional<std::string_view> query);

struct MediaThumbnail {
  std::string bytes;
  std::string_view content_type;  // "image/png" or "image/jpeg"
};
// A copy `width` pixels wide, the height in proportion (rounded up, at least 1), scaled with the triangle filter:
// PNG when any pixel is not fully opaque, else JPEG at quality 82. None for a GIF (an animation stays whole), for
// bytes that are no image or decode only past the decoders' limits, and for an image not wider than `width`.
std::optional<MediaThumbnail> make_thumbnail(std::string_view bytes, std::uint32_t width);

// The downsized copies on disk: a folder per profile, "{digest}-{width}.jpg" or ".png" in it, the digest lower-cased
// (file names are case-sensitive here, digests are not). Files are 0600, folders 0700.
class MediaThumbnailCache {
 public:
  explicit MediaThumbnailCache(std::filesystem::path root) : root_(std::move(root)) {}
  const std::filesystem::path& root() const { return root_; }

  // None unless the digest is 64 hexadecimal characters.
  std::optional<std::filesystem::path> thumbnail_path(std::string_view profile, std::string_view digest,
                                                      std::uint32_t width, std::string_view extension) const;
  // The ".jpg" copy, else the ".png" one; a hit has its access time set, which relatime and noatime mounts skip.
  std::optional<MediaThumbnail> read_cached_thumbnail(std::string_view profile, std::string_view digest,
                                                      std::uint32_t width) const;
  // Written under the ".tmp" name and renamed into place; failures are silent. The 1st, 33rd, 65th… attempt prunes.
  void store_thumbnail(std::string_view profile, std::string_view digest, std::uint32_t width,
                       const MediaThumbnail& thumbnail);
  // Deletes the least recently read copies until the cache holds at most `limit` bytes.
  void prune(std::uint64_t limit = kMediaThumbCacheLimitBytes) const;

 private:
  std::filesystem::path root_;
  std::atomic<std::uint32_t> writes_{0};
};

// "$XDG_CACHE_HOME/<identifier>/media-thumbs" ("~/.cache" without the variable); none without a home.
std::optional<std::filesystem::path> media_thumbnail_root(std::string_view identifier);

// What the record route hears back: the first identifier of the reference it answers (its profile), and the PNG or
// nothing.
struct RecordMediaReply {
  core::ids::ProfileId request;
  std::optional<std::string> png;
};

// The stores and services behind the routes; any left empty answers as the route says for a missing part.
struct MediaSources {
  std::optional<std::filesystem::path> media_root;          // empty: 503 on the media-store route
  std::shared_ptr<MediaThumbnailCache> thumbnails;          // empty: no thumbnails
  // The profile's stored avatar, waited for at most 3 seconds; empty: 404 on the avatar route.
  std::function<std::optional<std::string>(core::ids::ProfileId)> stored_avatar;
  // The picture just picked, when the token matches byte for byte.
  std::function<std::optional<std::string>(std::string_view token)> staged_avatar;
  // The Work frame of an attempt and step, or nothing; empty: no Work service state (503).
  using FrameReader =
      std::function<std::optional<std::string>(core::work::ids::WorkAttemptId, core::work::ids::WorkStepId)>;
  FrameReader frame;
  // The recorded media behind a checked reference, waited for at most 3 seconds; empty: 404.
  std::function<std::optional<RecordMediaReply>(const core::work::WorkRecordMediaRefV1&)> record;
  std::function<bool()> shutting_down;
};

// The scheme's handler state, managed by the host: admission reads the browser-window registry of the policy; the
// sources are installed once the application's stores exist.
class MediaScheme {
 public:
  using BlockingRunner = std::function<bool(std::move_only_function<void()>)>;
  MediaScheme(std::shared_ptr<const PrivilegedViewPolicy> policy, BlockingRunner run_blocking);

  void serve(MediaSources sources);
  // The Work frames come once Work's activity registry exists, after the other sources: they are added to those.
  void serve_work_frames(MediaSources::FrameReader frame);
  // Admission on the calling thread; everything else on the blocking pool. The responder answers exactly once.
  void serve_media_request(const platform::host::SchemeRequest& request,
                           platform::host::SchemeResponder respond) const;

 private:
  std::shared_ptr<const PrivilegedViewPolicy> policy_;
  BlockingRunner run_blocking_;
  mutable std::mutex mutex_;
  std::shared_ptr<const MediaSources> sources_;
};

// The response of an admitted request, decided by its route; blocks for at most the waits above.
platform::host::SchemeResponse answer_media_request(const MediaSources& sources, std::string_view uri);

platform::host::SchemeHandler media_scheme_handler(std::shared_ptr<const MediaScheme> scheme);

namespace work_activity {
class WorkActivityRegistry;
}  // namespace work_activity
// The frames the registry holds in memory or on disk; the registry is held weakly, so the scheme never keeps it.
MediaSources::FrameReader work_frame_reader(std::weak_ptr<work_activity::WorkActivityRegistry> registry);

struct AppServices;
// The program's sources: the store's media folder from managed state, the thumbnail cache under the user's cache
// folder, avatars asked of the shell (held weakly, so the scheme never keeps it alive) and the pending pick, and the
// shutdown coordinator. Work frames are added by `serve_work_frames`; recorded media stay empty, the application core
// serving no media reads yet.
MediaSources program_media_sources(platform::host::Application& app, std::weak_ptr<const AppServices> services,
                                   std::string_view identifier);

}  // namespace nomvel::desktop
