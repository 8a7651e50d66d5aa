#pragma once
// Recorded media: the command that asks the page's media recorder for an image, and the native admission of the
// bytes that come back (or that the engine fetched, or a capture of the view). Admission bounds the bytes by their
// kind before any decoding, decodes only PNG, JPEG, GIF and WebP within 2,048 pixels a side, and shrinks the image by
// area averaging into the first of four boxes whose PNG encoding succeeds; the item builder then has the last word.
// Refusals are silent: nothing is admitted and the caller keeps its state.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace nomvel::engine {

// ---- The command ---------------------------------------------------------------------------------------------------

// How the recorder is asked: 0 with the page's own credential rules, 1 reporting an early cross-origin failure as
// "retry", 2 without credentials reporting it as "public_asset", 3 only the public address.
inline constexpr std::uint8_t kMediaCommandFetch = 0;
inline constexpr std::uint8_t kMediaCommandRetryable = 1;
inline constexpr std::uint8_t kMediaCommandPublic = 2;
inline constexpr std::uint8_t kMediaCommandAddress = 3;
// The recorder's own bounds: the command's length and its fetch time-out in milliseconds.
inline constexpr std::size_t kMaxMediaCommandBytes = 256;
inline constexpr std::uint32_t kMaxMediaTimeoutMs = 1'500;

// The media node of an observation: its snapshot (invocation, generation) and the keys of the node and its name.
struct MediaNodeRef {
  std::uint64_t invocation = 0;
  std::uint64_t generation = 0;
  std::uint64_t key = 0;
  std::uint64_t name_key = 0;
};

struct MediaCommand {
  std::string text;
  bool expect_retry = false;         // kind 1
  bool expect_public_asset = false;  // kinds 2 and 3
  friend bool operator==(const MediaCommand&, const MediaCommand&) = default;
};
// "M1:" + {"i","g","k","n"} with "q" (and "p" for kinds 1 and 2); a crop "V1:", kind 3 "U1:", both without them. None
// for a key that is not positive, a kind above 3, a time-out over 1,500 or a text over 256 bytes.
std::optional<MediaCommand> record_media_command(const MediaNodeRef& node, bool crop, std::uint8_t kind,
                                                 std::uint32_t timeout_ms);

// The recorder's answer text, or the code of a command that was never sent.
using MediaRecorderAnswer = std::expected<std::string, std::uint8_t>;
// A command that cannot be built from its node, kind and time-out.
inline constexpr std::uint8_t kMediaCommandUnbuilt = 1;

struct MediaCommandReply {
  MediaRecorderAnswer answer;
  // Which early-failure word the answer may be, so that its reader classifies it by the command it answers.
  bool expect_retry = false;
  bool expect_public_asset = false;
};
using MediaCommandSink = std::move_only_function<void(MediaCommandReply)>;

// The view's queue of media recorder commands, which sends each through the page runtime's `invoke`. The sink hears
// the answer once; when the view's semantic runtime cannot take the command now, at once with a refusal code.
class MediaCommandQueue {
 public:
  virtual ~MediaCommandQueue() = default;
  virtual void queue_media_command(std::string text, bool expect_retry, bool expect_public_asset,
                                   std::move_only_function<void(MediaRecorderAnswer)> sink) = 0;
};

// Builds the command and queues it; a command that cannot be built answers the sink at once with
// `kMediaCommandUnbuilt`. Either way the sink hears the command's expectations with the answer.
void record_media_command(MediaCommandQueue& queue, const MediaNodeRef& node, bool crop, std::uint8_t kind,
                          std::uint32_t timeout_ms, MediaCommandSink sink);

// ---- The admission -------------------------------------------------------------------------------------------------

// The kind of the bytes, which sets their limit: fetched by the engine outside the page, the recorder's PNG, a
// capture of the view.
inline constexpr std::uint8_t kRecordedMediaFetched = 0;
inline constexpr std::uint8_t kRecordedMediaRecorder = 1;
inline constexpr std::uint8_t kRecordedMediaCapture = 2;
inline constexpr std::array<std::size_t, 3> kRecordedMediaByteLimits{524'288, 65'536, 1'048'576};
inline constexpr std::uint32_t kMediaDecodeMaxSide = 2'048;
inline constexpr std::size_t kMediaDecodeMemoryMax = 25'165'824;
// Tried in order; the first whose encoding succeeds is used.
inline constexpr std::array<std::array<std::uint32_t, 2>, 4> kMediaBoxes{{{320, 240}, {240, 180}, {160, 120}, {80, 60}}};
// What the item builder takes.
inline constexpr std::uint32_t kMaxRecordedMediaWidth = 320;
inline constexpr std::uint32_t kMaxRecordedMediaHeight = 240;
inline constexpr std::size_t kMaxRecordedMediaPngBytes = 65'536;

struct ShrunkMedia {
  std::string png;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
// The PNG encoder of the shrunk pixels (8-bit RGBA); an empty one is the image library's, with fast compression and
// adaptive filters. A test puts another in its place to see which boxes are tried.
using MediaPngEncoder = std::function<std::optional<std::string>(std::span<const std::uint8_t> rgba,
                                                                 std::uint32_t width, std::uint32_t height)>;
// The bytes within their kind's limit, decoded and shrunk (never enlarged) into the first box that encodes.
// `decodes`, when given, counts the decoder's calls.
std::optional<ShrunkMedia> shrink_recorded_media(std::string_view bytes, std::uint8_t kind,
                                                 std::size_t* decodes = nullptr, const MediaPngEncoder& encode = {});

// The admitted item, as the agent policy side builds it.
struct RecordedMediaItem {
  std::string png;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint8_t kind = 0;
  std::array<std::uint64_t, 2> context{};  // the recording agent context and page
  std::string extra;
  friend bool operator==(const RecordedMediaItem&, const RecordedMediaItem&) = default;
};
// The builder's checks: a size within 320 × 240, at most 65,536 PNG bytes, and for a capture a context still
// current and allowed to record.
std::optional<RecordedMediaItem> build_recorded_media_item(RecordedMediaItem item, bool context_current);

struct MediaRecordingContext {
  std::array<std::uint64_t, 2> identity{};
  std::function<bool()> current;  // still the current context, and allowed to record
};
std::optional<RecordedMediaItem> admit_recorded_media(const MediaRecordingContext& context, std::string_view bytes,
                                                      std::string extra, std::uint8_t kind);

}  // namespace nomvel::engine
