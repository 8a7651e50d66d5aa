/*
 * Checks both directions of a view's traffic with its media recorder: the text commands sent out,
 * and the image bytes turned into small PNG items on the way back. A command is built from a node,
 * a crop flag, a kind and a number, then either returned or put on a queue with a sink that later
 * hears the answer. Returned bytes are bounded by kind, decoded once, scaled into the first box
 * that encodes, and measured again before an item exists. The tests share no mutable state;
 * pictures come from `noise`, `png` and two byte literals, and fakes stand in for the queue and
 * the encoder.
 */
#include "nomvel/engine/media_admission.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "nomvel/image/decoding.hpp"
#include "nomvel/image/encoding.hpp"

namespace media_admission_test {

using namespace nomvel::engine;
namespace image = nomvel::image;

TEST(MediaCommand, EachKindAsksTheRecorderInItsOwnWords) {
  const MediaNodeRef node{1, 2, 3, 4};
  struct Case {
    bool crop;
    std::uint8_t kind;
    // Empty where no command may be built, as for kind 4, the first number past the known kinds.
    std::optional<MediaCommand> command;
  };
  const Case cases[] = {
      {false, 0, MediaCommand{R"(M1:{"i":1,"g":2,"k":3,"n":4,"q":1500})", false, false}},
      {false, 1, MediaCommand{R"(M1:{"i":1,"g":2,"k":3,"n":4,"q":1500,"p":1})", true, false}},
      {false, 2, MediaCommand{R"(M1:{"i":1,"g":2,"k":3,"n":4,"q":1500,"p":2})", false, true}},
      {false, 3, MediaCommand{R"(U1:{"i":1,"g":2,"k":3,"n":4})", false, true}},
      {true, 0, MediaCommand{R"(V1:{"i":1,"g":2,"k":3,"n":4})", false, false}},
      {false, 4, std::nullopt},
  };
  // The unary plus promotes the 8-bit kind to int, so a failure prints a number and not a control
  // character.
  for (const Case& c : cases) EXPECT_EQ(record_media_command(node, c.crop, c.kind, 1'500), c.command) << +c.kind;
  // The table's 1'500 is the highest value taken and 1'501 is refused, not clamped. The next line
  // shows that a node whose third field is 0 is refused even with a small value.
  EXPECT_FALSE(record_media_command(node, false, 0, 1'501));
  EXPECT_FALSE(record_media_command(MediaNodeRef{1, 2, 0, 4}, false, 0, 100));
}

// The view's queue as the page reader will hold it: the commands it was given, answered when the test says.
struct HeldQueue final : MediaCommandQueue {
  struct Held {
    std::string text;
    bool expect_retry;
    bool expect_public_asset;
    // Move-only, so a `Held` can only be moved; `queue_media_command` therefore moves the sink in,
    // and the test calls it in place.
    std::move_only_function<void(MediaRecorderAnswer)> sink;
  };
  void queue_media_command(std::string text, bool expect_retry, bool expect_public_asset,
                           std::move_only_function<void(MediaRecorderAnswer)> sink) override {
    held.push_back({std::move(text), expect_retry, expect_public_asset, std::move(sink)});
  }
  // Entries stay here after they are answered, so index 0 remains the first command queued.
  std::deque<Held> held;
};

TEST(MediaCommand, TheQueuedCommandsSinkHearsItsAnswerWithWhatTheCommandExpects) {
  struct Case {
    std::uint8_t kind;
    MediaRecorderAnswer answer;
    bool retry;
    bool public_asset;
  };
  const Case cases[] = {
      {kMediaCommandFetch, R"({"s":"fetch"})", false, false},
      {kMediaCommandRetryable, R"({"s":"retry"})", true, false},
      {kMediaCommandPublic, R"({"s":"public_asset"})", false, true},
      {kMediaCommandAddress, std::unexpected(std::uint8_t{13}), false, true},  // the runtime could not take it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(+c.kind);
    HeldQueue queue;
    std::vector<MediaCommandReply> replies;
    record_media_command(queue, MediaNodeRef{1, 2, 3, 4}, false, c.kind, 900,
                         [&](MediaCommandReply reply) { replies.push_back(std::move(reply)); });
    // Has to stop the test on failure, because the lines below index `held[0]`.
    ASSERT_EQ(queue.held.size(), 1U);
    // Dereferencing the optional is sound here: each kind in the table is known and 900 lies under
    // the 1'500 limit.
    EXPECT_EQ(queue.held[0].text, record_media_command(MediaNodeRef{1, 2, 3, 4}, false, c.kind, 900)->text);
    EXPECT_EQ(queue.held[0].expect_retry, c.retry);
    EXPECT_EQ(queue.held[0].expect_public_asset, c.public_asset);
    EXPECT_TRUE(replies.empty()) << "nothing is heard before the recorder answers";
    queue.held[0].sink(c.answer);
    ASSERT_EQ(replies.size(), 1U);
    EXPECT_EQ(replies[0].answer, c.answer);
    EXPECT_EQ(replies[0].expect_retry, c.retry);
    EXPECT_EQ(replies[0].expect_public_asset, c.public_asset);
  }
  // A command that cannot be built is never queued, and its sink hears so at once.
  HeldQueue queue;
  std::vector<MediaCommandReply> replies;
  record_media_command(queue, MediaNodeRef{1, 2, 3, 4}, false, kMediaCommandFetch, 1'501,
                       [&](MediaCommandReply reply) { replies.push_back(std::move(reply)); });
  EXPECT_TRUE(queue.held.empty());
  ASSERT_EQ(replies.size(), 1U);
  EXPECT_EQ(replies[0].answer, MediaRecorderAnswer(std::unexpected(kMediaCommandUnbuilt)));
}

// Pixels that barely compress, so the PNG made from them stays large. The seed is fixed, which
// gives the same picture on each run.
std::vector<std::uint8_t> noise(std::uint32_t width, std::uint32_t height) {
  // Widening the first factor makes the whole product a `std::size_t`, not a 32-bit one that could
  // wrap.
  std::vector<std::uint8_t> out(std::size_t{width} * height * 4);
  std::uint32_t state = 7;
  for (std::size_t i = 0; i < out.size(); ++i) {
    state = state * 1'664'525u + 1'013'904'223u;
    // Takes the top byte because the low bits of such a generator repeat after short periods.
    // Every fourth byte is alpha and stays opaque.
    out[i] = i % 4 == 3 ? 255 : static_cast<std::uint8_t>(state >> 24);
  }
  return out;
}
// One value in every channel compresses to very little, so even a picture of many pixels stays
// small in bytes.
std::string png(std::uint32_t width, std::uint32_t height) {
  return image::encode_png_rgba(std::vector<std::uint8_t>(std::size_t{width} * height * 4, 200), width, height)
      .value();
}

// A lossless WebP of 5 × 3 pixels and a GIF of one white pixel, as their encoders wrote them.
const std::string kWebp(
    "\x52\x49\x46\x46\x66\x00\x00\x00\x57\x45\x42\x50\x56\x50\x38\x4c\x5a\x00\x00\x00\x2f\x04\x80\x00"
    "\x10\x77\xa0\xa6\x6d\x03\xe6\xae\x34\x01\x94\x3f\xd1\x92\x50\xc8\x36\x02\x24\xb0\x7b\x00\xce\x9f"
    "\xec\x40\x14\xb2\x8d\x00\xc7\x04\x76\x0f\xc0\x31\x9c\x42\xb6\x11\xe0\x98\xc0\xee\x01\x38\xab\xeb"
    "\x02\xfe\x13\x68\x5b\x02\x04\xda\x96\xc0\xb6\x11\xd8\xb6\x1f\x01\x28\x88\x64\x83\x7a\xcf\xb7\xbd"
    "\x51\x41\x05\x15\x64\xd0\x2d\xa2\xff\xb1\x9f\x7d\x51\x63",
    110);
// The length is passed because the data holds NUL bytes, at which a plain C-string constructor
// would stop. The literal is broken before the `D` because a hex escape takes every hex digit that
// follows, so `\x02D` would be read as one escape.
const std::string kGif(
    "GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00!\xf9\x04\x01\x00\x00\x00\x00,\x00\x00\x00\x00\x01"
    "\x00\x01\x00\x00\x02\x02"
    "D\x01\x00;",
    43);

TEST(MediaAdmission, BytesAreBoundedByKindDecodedWithinLimitsAndShrunkIntoTheFirstBox) {
  const std::string small = png(100, 50);
  struct Case {
    const char* what;
    std::string bytes;
    std::uint8_t kind;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
    // Whether the decoder is reached at all. Excess bytes, an unknown kind, a BMP and a TIFF are
    // turned away before it, while a picture too wide or cut short costs one decoding and still
    // yields nothing.
    bool decoded = true;
  };
  // The oversized cases pad a valid PNG to exactly one byte past the kind's limit, so only the
  // length can refuse them. Sizes follow the tighter side of a 320 x 240 box: 1'000 x 100 scales
  // by 0.32 to 320 x 32, and 100 x 1'000 by 0.24 to 24 x 240.
  const Case cases[] = {
      {"kind 0 over 524,288 bytes", small + std::string(524'289 - small.size(), '\0'), 0, std::nullopt, false},
      {"kind 1 over 65,536 bytes", small + std::string(65'537 - small.size(), '\0'), 1, std::nullopt, false},
      {"kind 2 over 1,048,576 bytes", small + std::string(1'048'577 - small.size(), '\0'), 2, std::nullopt, false},
      {"an unknown kind", small, 3, std::nullopt, false},
      {"wider than the decoder takes", png(2'049, 1), 0, std::nullopt},
      {"a BMP", "BM" + std::string(60, '\0'), 0, std::nullopt, false},
      {"a TIFF", "II*\0" + std::string(60, '\0'), 0, std::nullopt, false},
      {"never enlarged", small, 1, std::pair{100U, 50U}},
      {"a wide image", png(1'000, 100), 0, std::pair{320U, 32U}},
      {"a tall image", png(100, 1'000), 0, std::pair{24U, 240U}},
      {"a JPEG", image::encode_jpeg_rgb(std::vector<std::uint8_t>(640 * 480 * 3, 90), 640, 480, 80).value(), 0,
       std::pair{320U, 240U}},
      {"a WebP", kWebp, 1, std::pair{5U, 3U}},
      {"a GIF", kGif, 1, std::pair{1U, 1U}},
      {"a WebP cut short", kWebp.substr(0, 60), 1, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::size_t decodes = 0;
    const auto shrunk = shrink_recorded_media(c.bytes, c.kind, &decodes);
    EXPECT_EQ(decodes, c.decoded ? 1U : 0U);
    ASSERT_EQ(shrunk.has_value(), c.size.has_value());
    if (!shrunk) continue;
    EXPECT_EQ(std::pair(shrunk->width, shrunk->height), *c.size);
    // The result is read back as a PNG whatever format went in.
    const auto back = image::decode_image_rgba(image::ImageFormat::Png, shrunk->png, {});
    ASSERT_TRUE(back);
    EXPECT_EQ(back->width, shrunk->width);
  }
}

TEST(MediaAdmission, TheBoxesAreTriedInOrderUntilOneEncodes) {
  const std::string picture = png(1'000, 600);
  struct Case {
    int failures;  // encodings that fail before one succeeds
    std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
  };
  const Case cases[] = {
      {0, std::pair{320U, 192U}}, {1, std::pair{240U, 144U}}, {3, std::pair{80U, 48U}}, {4, std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failures);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> tried;
    const MediaPngEncoder encode = [&](std::span<const std::uint8_t> rgba, std::uint32_t width,
                                       std::uint32_t height) -> std::optional<std::string> {
      // Recorded before the failure check, so the count includes the current call: with one
      // failure, the first call sees 1 <= 1 and fails, the second sees 2 and encodes.
      tried.emplace_back(width, height);
      // EXPECT and not ASSERT, since a fatal assertion returns void and would not compile in a
      // lambda that returns an optional.
      EXPECT_EQ(rgba.size(), std::size_t{width} * height * 4);
      if (static_cast<int>(tried.size()) <= c.failures) return std::nullopt;
      return image::encode_png_rgba(rgba, width, height);
    };
    std::size_t decodes = 0;
    const auto shrunk = shrink_recorded_media(picture, kRecordedMediaFetched, &decodes, encode);
    EXPECT_EQ(decodes, 1U) << "one decoding serves every box";
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> boxes{{320, 192}, {240, 144}, {160, 96}, {80, 48}};
    // One more try than there are failures, capped at the four boxes: four failures would give
    // five. The parentheses matter, as braces would deduce a vector holding the two iterators.
    EXPECT_EQ(tried, std::vector(boxes.begin(), boxes.begin() + std::min(c.failures + 1, 4)));
    ASSERT_EQ(shrunk.has_value(), c.size.has_value());
    if (shrunk) EXPECT_EQ(std::pair(shrunk->width, shrunk->height), *c.size);
  }
}

TEST(MediaAdmission, TheBuilderHasTheLastWord) {
  // The callable answers whether the context is still current; the pair of numbers is carried into
  // the item.
  MediaRecordingContext context{{5, 6}, [] { return true; }};
  const auto item = admit_recorded_media(context, png(1'000, 100), "extra", kRecordedMediaFetched);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->width, 320);
  EXPECT_EQ(item->height, 32);
  EXPECT_EQ(item->context, (std::array<std::uint64_t, 2>{5, 6}));
  EXPECT_EQ(item->extra, "extra");

  // A capture of a context that moved on.
  MediaRecordingContext gone{{5, 6}, [] { return false; }};
  EXPECT_FALSE(admit_recorded_media(gone, png(100, 50), {}, kRecordedMediaCapture));
  // The same stale context does not stop fetched media; only the capture above is refused for it.
  EXPECT_TRUE(admit_recorded_media(gone, png(100, 50), {}, kRecordedMediaFetched));
  // The first box always encodes, so a detailed 320 x 240 image meets the builder's byte limit there and is refused.
  const std::string detailed = image::encode_png_rgba(noise(320, 240), 320, 240).value();
  EXPECT_FALSE(admit_recorded_media(context, detailed, {}, kRecordedMediaCapture));

  struct Row {
    std::uint16_t width;
    std::uint16_t height;
    std::size_t bytes;
    bool built;
  };
  // The first row sits on all three limits at once and passes. Each other row breaks a single
  // rule: a side one past its limit, a zero width, one byte too many, or no bytes.
  const Row rows[] = {{320, 240, 65'536, true}, {321, 10, 10, false}, {10, 241, 10, false},
                      {0, 10, 10, false},       {10, 10, 65'537, false}, {10, 10, 0, false}};
  for (const Row& row : rows) {
    // The bytes are only `x` characters, so the accepted row also shows that the builder measures
    // the data without needing a real PNG.
    RecordedMediaItem candidate{std::string(row.bytes, 'x'), row.width, row.height, kRecordedMediaFetched, {}, {}};
    EXPECT_EQ(build_recorded_media_item(candidate, true).has_value(), row.built) << row.width << "x" << row.height;
  }
}

}  // namespace media_admission_test
