// The media scheme against real files in a scratch tree: its routes and refusals, the thumbnail widths, the copies
// it makes and caches, and the cache's pruning (sparse files stand in for a full cache without using the disk).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/core/ulid.hpp"
#include "nomvel/core/work/objects_json.hpp"
#include "nomvel/desktop/caller_admission.hpp"
#include "nomvel/desktop/media_scheme.hpp"
#include "nomvel/desktop/work_activity.hpp"
#include "nomvel/image/decoding.hpp"
#include "nomvel/image/encoding.hpp"
#include "nomvel/json/json.hpp"
#include "nomvel/platform/fakes.hpp"

namespace nomvel::desktop {
namespace media_scheme_test {

namespace fs = std::filesystem;
using platform::host::SchemeResponse;

// The two ids differ only in their last letter. The frame tests reuse them as attempt and step
// ids.
constexpr std::string_view kProfile = "01J0000000000000000000000A";
constexpr std::string_view kOtherProfile = "01J0000000000000000000000B";

// Builds a white picture that is opaque except, on request, for its first pixel: byte 3 is that
// pixel's alpha. Width and height must both be at least 1, or that write falls outside the buffer.
// Widening width first keeps the product out of 32-bit arithmetic.
std::string rgba_png(std::uint32_t width, std::uint32_t height, std::uint8_t alpha_of_first = 255) {
  std::vector<std::uint8_t> rgba(std::size_t{width} * height * 4, 255);
  rgba[3] = alpha_of_first;
  return image::encode_png_rgba(rgba, width, height).value();
}

// Gives a string with the length of a digest. It is not computed from any content, and the blobs
// stored under such names are served all the same, so the tests can pick names freely among the
// hex digits.
std::string digest_of(char c) { return std::string(64, c); }

// The marker for a missing header keeps it apart from one that is present but empty. Names are
// compared exactly, and the first match wins.
std::string header(const SchemeResponse& response, std::string_view name) {
  for (const auto& [key, value] : response.headers) {
    if (key == name) return value;
  }
  return "<none>";
}

// Each response carries the four headers; errors are empty "text/plain".
void expect_media_headers(const SchemeResponse& response) {
  EXPECT_FALSE(response.content_type.empty());
  EXPECT_EQ(header(response, "X-Content-Type-Options"), "nosniff");
  // The value differs from route to route, so only its presence is checked here; the tests compare
  // the value itself.
  EXPECT_NE(header(response, "Cache-Control"), "<none>");
  EXPECT_EQ(header(response, "Content-Security-Policy"), "default-src 'none'; sandbox");
  if (response.status != 200) {
    EXPECT_EQ(response.content_type, "text/plain");
    EXPECT_TRUE(response.body.empty());
  }
}

// Encodes without padding. Bytes enter at the low end of bits, and six at a time leave from the
// top of the held ones; older bits are masked away by 63. For "M" (77), 77 >> 2 = 19 gives "T" and
// two bits stay held.
std::string base64url(std::string_view bytes) {
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t bits = 0;
  int held = 0;
  for (const unsigned char c : bytes) {
    bits = (bits << 8) | c;
    held += 8;
    while (held >= 6) {
      held -= 6;
      out.push_back(kAlphabet[(bits >> held) & 63]);
    }
  }
  // The two or four bits left over are filled with zeros on the right. For "M", (77 << 4) & 63 =
  // 16 gives "Q", so the result is "TQ".
  if (held > 0) out.push_back(kAlphabet[(bits << (6 - held)) & 63]);
  return out;
}

// The 10 by 10 size does not match the 4 by 4 picture with which RoutesAndRefusals answers this
// reference. That reply is still served, so the size is not held against the picture.
core::work::WorkRecordMediaRefV1 record_ref() {
  core::work::WorkRecordMediaRefV1 ref;
  ref.profile = core::ids::ProfileId(*core::parse_canonical_ulid(kProfile));
  ref.source = digest_of('a');
  ref.digest = digest_of('b');
  ref.width = 10;
  ref.height = 10;
  return ref;
}

class MediaSchemeTest : public testing::Test {
 protected:
  MediaSchemeTest() {
    // put_blob opens its file without creating folders, so the profile's folder must exist before
    // the first blob is written.
    fs::create_directories(media_root() / std::string(kProfile));
    sources_.media_root = media_root();
    sources_.thumbnails = std::make_shared<MediaThumbnailCache>(fs::path(scratch_.path()) / "thumbs");
  }
  fs::path media_root() const { return fs::path(scratch_.path()) / "media"; }
  void put_blob(std::string_view digest, std::string_view bytes) {
    std::ofstream(media_root() / std::string(kProfile) / std::string(digest), std::ios::binary) << bytes;
  }
  // Calls the answering function directly, without MediaScheme and so without its window check.
  // Every answer fetched this way has its headers checked, refusals included.
  SchemeResponse get(std::string_view path) {
    auto response = answer_media_request(sources_, "http://nomvel-media.localhost/" + std::string(path));
    expect_media_headers(response);
    return response;
  }

  // Declared before sources_, because members are built in this order and the constructor derives
  // both roots from the scratch path.
  platform::ScratchDirectory scratch_;
  MediaSources sources_;
};

TEST_F(MediaSchemeTest, RoutesAndRefusals) {
  const std::string text_digest = digest_of('c');
  put_blob(text_digest, "just some text, not a picture");
  const std::string png = rgba_png(4, 4);
  // Upper case on purpose: the blob is stored under the lower-case digest, and the request must
  // still find it.
  const std::string png_digest = digest_of('D');
  put_blob(digest_of('d'), png);
  std::vector<std::string> avatars_asked;
  // Records each profile that gets as far as the store, so the test can tell a request refused on
  // its path from one whose avatar is missing.
  sources_.stored_avatar = [&](core::ids::ProfileId profile) -> std::optional<std::string> {
    avatars_asked.push_back(profile.to_string());
    return png;
  };
  // Four leading JPEG bytes are enough for the answer to be typed image/jpeg. The token is
  // compared exactly, so "TOK" finds nothing.
  sources_.staged_avatar = [](std::string_view token) -> std::optional<std::string> {
    if (token == "tok") return std::string("\xff\xd8\xff\xe0", 4);
    return std::nullopt;
  };
  int records_asked = 0;
  // Captured by reference: it starts empty, which makes the well-formed record path in the table a
  // 404, and later assignments change the reader's answer without installing it again.
  std::optional<RecordMediaReply> record_reply;
  sources_.record = [&](const core::work::WorkRecordMediaRefV1&) {
    ++records_asked;
    return record_reply;
  };
  const std::string ref = base64url(json::write(record_ref()));
  // The reference must carry no padding of its own, so that the "=" added in the table is the only
  // difference between the refused path and the good one.
  ASSERT_EQ(ref.find('='), std::string::npos);

  struct Case {
    std::string path;
    int status;
    std::string cache;
    std::string type;
  };
  const std::string p(kProfile);
  // Extra leading slashes and anything after the profile are ignored for an avatar. A frame path
  // with one id is a 404 although no frame source is set, so the shape of the path is judged
  // before the 503 for the missing source. Blob, frame and record refusals keep the long-lived
  // cache header, while avatar refusals are "no-store".
  const Case cases[] = {
      {"avatar/" + p, 200, "private, max-age=31536000, immutable", "image/png"},
      {"/avatar/" + p + "/ignored/further", 200, "private, max-age=31536000, immutable", "image/png"},
      {"///avatar/" + p, 200, "private, max-age=31536000, immutable", "image/png"},
      {"avatar/01j0000000000000000000000a", 404, "no-store", "text/plain"},
      {"avatar/staged/tok", 200, "no-store", "image/jpeg"},
      {"avatar/staged/tok2", 404, "no-store", "text/plain"},
      {"avatar/staged/TOK", 404, "no-store", "text/plain"},
      {p + "/" + png_digest, 200, "private, max-age=31536000, immutable", "image/png"},
      {p + "/" + digest_of('d').substr(1), 404, "private, max-age=31536000, immutable", "text/plain"},
      {p + "/" + std::string(63, 'd') + "g", 404, "private, max-age=31536000, immutable", "text/plain"},
      {"01j0000000000000000000000a/" + digest_of('d'), 404, "private, max-age=31536000, immutable", "text/plain"},
      {p + "/" + text_digest, 404, "private, max-age=31536000, immutable", "text/plain"},
      {p + "/" + digest_of('e'), 404, "private, max-age=31536000, immutable", "text/plain"},
      {p, 404, "private, max-age=31536000, immutable", "text/plain"},
      {"frame/" + p + "/" + p, 503, "private, max-age=31536000, immutable", "text/plain"},
      {"frame/" + p, 404, "private, max-age=31536000, immutable", "text/plain"},
      {"record/" + std::string(3'073, 'A'), 404, "private, max-age=31536000, immutable", "text/plain"},
      {"record/" + ref + "=", 404, "private, max-age=31536000, immutable", "text/plain"},
      {"record/" + ref, 404, "private, max-age=31536000, immutable", "text/plain"},
  };
  for (const Case& c : cases) {
    // Cut to 120 characters, because one path holds more than 3,000 letters and would flood a
    // failure message.
    SCOPED_TRACE(c.path.substr(0, 120));
    const auto response = get(c.path);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(header(response, "Cache-Control"), c.cache);
    EXPECT_EQ(response.content_type, c.type);
  }
  // Three calls for the three stored-avatar paths that succeed. The lower-case id and the staged
  // paths never reached the store.
  EXPECT_EQ(avatars_asked, (std::vector<std::string>(3, p)));
  EXPECT_EQ(get(p + "/" + png_digest).body, png) << "an upper-case digest names the lower-case file";
  // Only the well-formed reference reached the reader; the long one and the padded one were never decoded.
  EXPECT_EQ(records_asked, 1);

  // The picture is good but the reply names another profile than the reference does, and that
  // alone turns it into a 404.
  record_reply = RecordMediaReply{core::ids::ProfileId(*core::parse_canonical_ulid(kOtherProfile)), png};
  EXPECT_EQ(get("record/" + ref).status, 404) << "a reply for another request";
  record_reply = RecordMediaReply{record_ref().profile, png};
  const auto hit = get("record/" + ref);
  EXPECT_EQ(hit.status, 200);
  EXPECT_EQ(header(hit, "Cache-Control"), "private, no-store");
  EXPECT_EQ(hit.body, png);
  // The matching reply is still in place, so only the shutdown flag can cause this 404.
  sources_.shutting_down = [] { return true; };
  EXPECT_EQ(get("record/" + ref).status, 404) << "shutdown has begun";

  // Looks at the attempt alone and ignores the step. The last request below names the right
  // attempt, so its 404 must come from the malformed step id.
  sources_.frame = [&](core::work::ids::WorkAttemptId attempt, core::work::ids::WorkStepId) {
    return attempt.to_string() == p ? std::optional<std::string>(png) : std::nullopt;
  };
  EXPECT_EQ(get("frame/" + p + "/" + p).body, png);
  EXPECT_EQ(get("frame/" + std::string(kOtherProfile) + "/" + p).status, 404);
  EXPECT_EQ(get("frame/" + p + "/" + p + "x").status, 404);

  // Without a media root the same blob path gives 503, where a root that lacks the blob gives 404.
  // A missing avatar reader, by contrast, is a plain 404.
  sources_.media_root.reset();
  EXPECT_EQ(get(p + "/" + digest_of('d')).status, 503);
  sources_.stored_avatar = nullptr;
  EXPECT_EQ(get("avatar/" + p).status, 404);
}

TEST_F(MediaSchemeTest, OnlyTheBrowserWindowsAreServed) {
  // Without a browser-window registry, "main" alone is a browser window.
  put_blob(digest_of('d'), rgba_png(2, 2));
  // Runs the task at once on the calling thread, so the answers can be counted as soon as
  // serve_media_request returns.
  MediaScheme scheme(std::make_shared<PrivilegedViewPolicy>(), [](std::move_only_function<void()> task) {
    task();
    return true;
  });
  scheme.serve(sources_);
  // The blob exists for all four labels, so a 403 can come only from the label. The empty label is
  // refused too.
  for (const auto& [label, status] : {std::pair{"main", 200}, {"panel", 403}, {"browser-2", 403}, {"", 403}}) {
    SCOPED_TRACE(label);
    int answers = 0;
    scheme.serve_media_request({label, "http://nomvel-media.localhost/" + std::string(kProfile) + "/" + digest_of('d')},
                               [&](SchemeResponse response) {
                                 ++answers;
                                 expect_media_headers(response);
                                 EXPECT_EQ(response.status, status);
                               });
    // Exactly one: a request left unanswered would never finish, and a second answer would be as
    // wrong as none.
    EXPECT_EQ(answers, 1);
  }
  // This executor drops the task and returns false, so the reply has to come from
  // serve_media_request itself.
  MediaScheme stalled(nullptr, [](std::move_only_function<void()>) { return false; });
  int answers = 0;
  stalled.serve_media_request({"main", "http://nomvel-media.localhost/x"}, [&](SchemeResponse) { ++answers; });
  EXPECT_EQ(answers, 1) << "a pool that cannot take the task still answers";
}

// The frame route answers 503 until Work's registry is there, then shows the frames it keeps, by attempt and step.
TEST_F(MediaSchemeTest, WorkFramesAreServedOnceTheRegistryIsThere) {
  namespace activity = work_activity;
  platform::ManualClock clock;
  auto registry = std::make_shared<activity::WorkActivityRegistry>(std::nullopt, clock);
  const auto id = [](std::string_view text) { return *core::parse_canonical_ulid(text); };
  activity::WorkFrame frame;
  frame.record.work = core::work::ids::WorkId(id("01J0000000000000000000000W"));
  frame.record.execution = core::work::ids::WorkExecutionId(id("01J0000000000000000000000E"));
  frame.record.attempt = core::work::ids::WorkAttemptId(id(kProfile));
  frame.record.step = core::work::ids::WorkStepId(id(kOtherProfile));
  const std::string png = rgba_png(3, 2);
  const auto bytes = std::as_bytes(std::span(png));
  frame.png = std::make_shared<const std::vector<std::byte>>(bytes.begin(), bytes.end());
  const auto source =
      std::make_shared<activity::WorkFrameSource>(activity::FrameSourceKey{frame.record.work, frame.record.execution});
  // The source is registered while still empty. The frame added to it on the next line is found
  // all the same, since registry and test share one source object.
  registry->record_work_activity({frame.record.work, frame.record.execution, {}, frame.record.attempt, {}, source});
  source->add_frame(frame);
  // Makes sure that the registry holds the frame, so that the 503 below speaks for the scheme and
  // not for a failed setup.
  ASSERT_EQ(registry->collect_work_frames({frame.record.work, frame.record.execution, {frame.record.execution}}).size(),
            1u);

  MediaScheme scheme(std::make_shared<PrivilegedViewPolicy>(), [](std::move_only_function<void()> task) {
    task();
    return true;
  });
  scheme.serve(sources_);
  // Relies on the executor above running tasks inline: answer is a local captured by reference,
  // and it must be filled before this lambda returns.
  const auto ask = [&](std::string_view path) {
    SchemeResponse answer;
    scheme.serve_media_request({"main", "http://nomvel-media.localhost/" + std::string(path)},
                               [&](SchemeResponse response) { answer = std::move(response); });
    expect_media_headers(answer);
    return answer;
  };
  const std::string frame_path = "frame/" + std::string(kProfile) + "/" + std::string(kOtherProfile);
  EXPECT_EQ(ask(frame_path).status, 503);
  // Comes after serve and adds only the frame reader; the sources given earlier stay in force.
  scheme.serve_work_frames(work_frame_reader(registry));
  const auto shown = ask(frame_path);
  EXPECT_EQ(shown.status, 200);
  EXPECT_EQ(shown.content_type, "image/png");
  EXPECT_EQ(shown.body, png);
  // The same two ids with attempt and step exchanged name no frame.
  EXPECT_EQ(ask("frame/" + std::string(kOtherProfile) + "/" + std::string(kProfile)).status, 404);
  // No blob has this digest. A 404 shows that the media root is still set, since without one the
  // answer would be 503.
  EXPECT_EQ(ask(std::string(kProfile) + "/" + digest_of('0')).status, 404) << "the other sources stay served";
  // Drops the test's reference to the registry. If the reader owned it, the frame would still be
  // shown; the answer is 404 and not 503, because the reader itself is still installed.
  registry.reset();
  EXPECT_EQ(ask(frame_path).status, 404) << "the scheme does not keep the registry";
}

TEST(MediaThumbnailWidth, ChoosesTheFirstWidthNotBelowTheAsked) {
  struct Case {
    std::optional<std::string_view> query;
    std::optional<std::uint32_t> width;
  };
  // 161 is past 160 and so moves up to 240, while 1601 is above the widest choice and gives none.
  // A value that does not parse is passed over for the next "w": "abc" gives way to 500, hence
  // 540, and 4294967296, one more than 32 bits can hold, gives way to 10, hence 160. A plus sign
  // is accepted, a minus sign is not.
  const Case cases[] = {
      {"w=100", 160},          {"w=160", 160},      {"w=161", 240},   {"w=1600", 1600}, {"w=1601", std::nullopt},
      {"w=-1", std::nullopt},  {"w=abc", std::nullopt}, {"x=1&w=+300", 360}, {"w=+", std::nullopt},
      {"w=-", std::nullopt},   {"w=abc&w=500", 540}, {"w=4294967296&w=10", 160}, {"ww=10", std::nullopt},
      {"", std::nullopt},      {std::nullopt, std::nullopt}, {"w=0", 160},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.query.value_or("<none>")));
    EXPECT_EQ(media_thumbnail_width(c.query), c.width);
  }
}

TEST_F(MediaSchemeTest, ThumbnailsAreMadeOnceAndKeptOnDisk) {
  const std::string p(kProfile);
  struct Case {
    std::string name;
    std::string bytes;
    std::string query;
    std::string type;
    std::optional<image::ImageSize> size;  // none: the blob itself
    std::string cached;                     // the cache file expected, empty for none
  };
  // The fixed GIF header is enough: a GIF is never decoded for a thumbnail.
  const std::string gif = std::string("GIF89a\x20\x03\x20\x03\x00\x00\x00;", 14);
  // Heights round up: 301 * 160 / 400 = 120.4 becomes 121, and 1 * 1600 / 1700 stays 1 rather than
  // 0. One pixel with alpha 254 is enough to choose PNG over JPEG. A picture 150 wide is not
  // enlarged to 160, and a request above the widest choice gets the blob itself.
  const Case cases[] = {
      {"opaque", rgba_png(400, 301), "w=100", "image/jpeg", image::ImageSize{160, 121}, "-160.jpg"},
      {"alpha 254", rgba_png(400, 300, 254), "w=300", "image/png", image::ImageSize{360, 270}, "-360.png"},
      {"narrow", rgba_png(150, 20), "w=160", "image/png", std::nullopt, ""},
      {"too wide a request", rgba_png(2000, 10), "w=1601", "image/png", std::nullopt, ""},
      {"gif", gif, "w=160", "image/gif", std::nullopt, ""},
      {"one row", rgba_png(1700, 1), "w=1600", "image/jpeg", image::ImageSize{1600, 1}, "-1600.jpg"},
  };
  char letter = 'a';
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new digest for each case keeps one case's cache files from answering another. The six
    // cases use the letters a to f; a seventh would reach "g", which is no hex digit and would be
    // refused with a 404.
    const std::string digest = digest_of(letter++);
    put_blob(digest, c.bytes);
    const auto response = get(p + "/" + digest + "?" + c.query);
    ASSERT_EQ(response.status, 200);
    EXPECT_EQ(response.content_type, c.type);
    if (!c.size) {
      EXPECT_EQ(response.body, c.bytes);
    } else {
      const auto format = image::decodable_image_format(response.body);
      ASSERT_TRUE(format);
      EXPECT_EQ(image::decode_image(*format, response.body), c.size);
    }
    const fs::path folder = sources_.thumbnails->root() / p;
    const fs::path cached = folder / (digest + c.cached);
    if (c.cached.empty()) {
      // The folder is tested first because iterating over a missing directory throws. The search
      // goes by digest prefix, so a copy of any width or type would be found.
      EXPECT_FALSE(fs::exists(folder) && std::ranges::any_of(fs::directory_iterator(folder), [&](const auto& e) {
                     return e.path().filename().string().starts_with(digest);
                   }));
      continue;
    }
    ASSERT_TRUE(fs::is_regular_file(cached));
    // Masked to the permission bits and compared for equality: the owner may read and write, and
    // nobody else has access.
    EXPECT_EQ(fs::status(cached).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // No temporary file may be left next to the finished copy, for example "-160.tmp" beside
    // "-160.jpg".
    EXPECT_FALSE(fs::exists(fs::path(cached).replace_extension("tmp")));
    // The cached copy answers even once the blob is gone.
    fs::remove(media_root() / p / digest);
    const auto again = get(p + "/" + digest + "?" + c.query);
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.body, response.body);
  }
}

// A file of `size` bytes that takes no disk space, last read at `accessed` seconds.
void sparse_file(const fs::path& path, off_t size, time_t accessed) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  // Access time first, then modification time. They are set after ftruncate, which would otherwise
  // move the modification time again.
  const struct timespec times[2] = {{accessed, 0}, {accessed, 0}};
  ASSERT_EQ(::futimens(fd, times), 0);
  ::close(fd);
}

TEST(MediaThumbnailCacheTest, TheFirstAndEveryThirtySecondWritePruneOldestReadFirst) {
  platform::ScratchDirectory scratch;
  MediaThumbnailCache cache(fs::path(scratch.path()) / "thumbs");
  // These files lie under a different profile from the one written to below, so the pruning has to
  // count the cache as a whole and not one profile's folder.
  const fs::path folder = cache.root() / std::string(kOtherProfile);
  fs::create_directories(folder);
  constexpr off_t kForty = 40 * 1024 * 1024;
  sparse_file(folder / "old", kForty, 1'000);
  sparse_file(folder / "newer", kForty, 3'000);
  sparse_file(folder / "oldest", kForty, 500);
  // One byte that is no real JPEG: storing does not look into the picture, and the copy adds next
  // to nothing to the total.
  const MediaThumbnail tiny{"x", "image/jpeg"};
  // 120 MiB and the first write: the oldest read goes, leaving 80 MiB and the new copy.
  cache.store_thumbnail(kProfile, digest_of('a'), 160, tiny);
  EXPECT_FALSE(fs::exists(folder / "oldest"));
  EXPECT_TRUE(fs::exists(folder / "old"));
  EXPECT_TRUE(fs::exists(folder / "newer"));
  EXPECT_TRUE(fs::exists(cache.root() / std::string(kProfile) / (digest_of('a') + "-160.jpg")));
  // Brings the total back to about 120 MiB. Its access time lies between those of "old" and
  // "newer", so "old" is now next to go.
  sparse_file(folder / "again", kForty, 2'000);
  // These 31 writes all replace the same file, so it is the writes that are counted and not the
  // files they leave.
  for (int write = 2; write <= 32; ++write) cache.store_thumbnail(kProfile, digest_of('b'), 160, tiny);
  EXPECT_TRUE(fs::exists(folder / "old")) << "writes 2 to 32 do not prune";
  // Write 33, which is 32 after the first: pruning runs again and removes "old", read at 1,000,
  // before "again" at 2,000 and "newer" at 3,000.
  cache.store_thumbnail(kProfile, digest_of('b'), 240, tiny);
  EXPECT_FALSE(fs::exists(folder / "old"));
  EXPECT_TRUE(fs::exists(folder / "again"));
  EXPECT_TRUE(fs::exists(folder / "newer"));
  // A hit refreshes the access time, so that a copy in use outlives copies nobody reads.
  struct stat before {};
  const fs::path read_copy = cache.root() / std::string(kProfile) / (digest_of('a') + "-160.jpg");
  // Both times are set far back, so that any refresh by the read shows clearly and the
  // modification time can be seen to stay.
  const struct timespec long_ago[2] = {{10, 0}, {10, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, read_copy.c_str(), long_ago, 0), 0);
  // The upper-case digest must find the copy stored under the lower-case one, as it does for
  // blobs.
  ASSERT_TRUE(cache.read_cached_thumbnail(kProfile, digest_of('A'), 160));
  ASSERT_EQ(::stat(read_copy.c_str(), &before), 0);
  // The cache has to set this time itself, because file systems are often mounted so that a plain
  // read does not update it, and pruning goes by it.
  EXPECT_GT(before.st_atim.tv_sec, 10);
  EXPECT_EQ(before.st_mtim.tv_sec, 10) << "only the access time moves";
  // A digest one character short yields no path at all, so no file name is built from it.
  EXPECT_FALSE(cache.thumbnail_path(kProfile, std::string(63, 'a'), 160, "jpg"));
}

TEST(AvatarResponse, TheTypeComesFromTheLeadingBytesAndABadHeaderValueGivesAnEmptyAnswer) {
  struct Case {
    std::string body;
    std::string cache_control;
    const char* type;  // none: the empty answer
  };
  // Four bytes are enough for PNG and two for JPEG, while one byte fewer gives text/plain. A GIF
  // start is text/plain here too, although the blob route serves image/gif. The last three cache
  // values hold a line break or a NUL; a line break would end the header and let the rest pass as
  // another one.
  const Case cases[] = {
      {"\x89PNG\r\n", "no-store", "image/png"},
      {std::string("\x89PNG", 4), "private, max-age=31536000, immutable", "image/png"},
      {"\x89PN", "no-store", "text/plain"},
      {"\xFF\xD8", "no-store", "image/jpeg"},
      {"GIF89a\x01\x00", "no-store", "text/plain"},
      {"\xFF", "no-store", "text/plain"},
      {"", "no-store", "text/plain"},
      {"\x89PNG\r\n", "no-store\r\nSet-Cookie: a=b", nullptr},
      {"\xFF\xD8", "no-store\n", nullptr},
      {"\xFF\xD8", std::string("no\0store", 8), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cache_control + " " + std::to_string(c.body.size()));
    // The unusual 201 shows that the status is passed through. The empty answer reports 200
    // instead, so the two outcomes cannot be confused.
    const auto response = avatar_response(201, c.body, c.cache_control);
    if (!c.type) {
      EXPECT_EQ(response.status, 200);
      EXPECT_TRUE(response.content_type.empty());
      EXPECT_TRUE(response.headers.empty());
      EXPECT_TRUE(response.body.empty());
      continue;
    }
    EXPECT_EQ(response.status, 201);
    EXPECT_EQ(response.content_type, c.type);
    // A body of unknown type is still sent whole; only its declared type falls back to text/plain.
    EXPECT_EQ(response.body, c.body);
    const std::vector<std::pair<std::string, std::string>> headers{
        {"X-Content-Type-Options", "nosniff"},
        {"Cache-Control", c.cache_control},
        {"Content-Security-Policy", "default-src 'none'; sandbox"}};
    // Comparing the whole list fixes the order of the headers as well, and rules out any further
    // one.
    EXPECT_EQ(response.headers, headers);
  }
}

}  // namespace media_scheme_test
}  // namespace nomvel::desktop
