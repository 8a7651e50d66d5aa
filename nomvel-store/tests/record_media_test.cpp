// Record media: the analysis over tiny real image files made here with the image libraries' own encoders, and the
// content-addressed files in real folders, with links planted where the store creates or reads names and a second
// process writing the same digest.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <webp/encode.h>

#include "nomvel/image/decoding.hpp"
#include "nomvel/store/media/record_media.hpp"
#include "jpeg_sample.hpp"
#include "png_sample.hpp"
#include "store_test_folder.hpp"

namespace nomvel::store {
namespace record_media_test {

namespace resources = core::resources;
using resources::MediaKind;
using test_support::StoreFolderTest;
using test_support::png;

// ---- tiny real images ----

// A PNG of 2 by 2 pixels of exactly `size` bytes, its padding chunk making up the rest.
std::string png_of_size(std::size_t size) {
  // A PNG chunk spends 12 bytes on its length, type and checksum, so the padding data is what
  // remains after the bare image and those 12. A size below bare + 12 would wrap the unsigned
  // subtraction to a huge number.
  const std::size_t bare = png(2, 2).size();
  return png(2, 2, 8, 0, 0, size - bare - 12);
}

std::string jpeg(int width, int height) {
  // The callback paints a flat mid-grey, since the tests look only at dimensions and file length.
  // The cut-short case keeps 200 bytes, so a 16 by 16 sample has to encode to more than that for
  // the cut to remove anything.
  return test_support::encode_jpeg(width, height, 1, 75, [](std::vector<unsigned char>& row) {
    std::fill(row.begin(), row.end(), 128);
  });
}

std::string webp(int width, int height) {
  // Four bytes per pixel for RGBA: 4 by 3 pixels make 48 bytes, in rows of 16, which is the stride
  // handed to the encoder.
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width * height * 4), 200);
  std::uint8_t* encoded = nullptr;
  const std::size_t size = WebPEncodeLosslessRGBA(pixels.data(), width, height, width * 4, &encoded);
  // The encoder allocates its output and the caller must release it with WebPFree, so the bytes
  // are copied into the string first.
  std::string out(reinterpret_cast<const char*>(encoded), size);
  WebPFree(encoded);
  return out;
}

// One white pixel.
const std::string kGif(
    "GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00!\xf9\x04\x01\x00\x00\x00\x00,\x00\x00\x00\x00\x01"
    "\x00\x01\x00\x00\x02\x02" "D\x01\x00;",
    43);

// Serves both as the input origin and as the expected one, so the two compare equal only while it
// returns fixed values.
resources::origin::Fetched fetched() { return {"https://example.com/a.png", "2026-01-02"}; }

// ---- analysis ----

TEST(RecordMediaAnalysis, SniffsDecodesBoundsAndDescribes) {
  // When refusal is set, only the refusal is compared and the fields after it are left empty.
  struct Case {
    const char* what;
    std::string bytes;
    bool fetch;
    std::optional<RecordMediaRefusal> refusal;
    MediaKind kind;
    std::string_view mime;
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
  };
  const std::string text = "plain words";
  // Sizes sit on or one past a limit: 2,097,153 bytes is 2 MiB plus one, refused when fetched but
  // accepted when imported, where 8 MiB plus one is refused. Unrecognised bytes are stored as a
  // plain file up to exactly 32 MiB when imported, yet are Unsupported when fetched. A recognised
  // image that fails to decode is Invalid and does not fall back to a plain file.
  const Case cases[] = {
      {"png", png(3, 2, 8, 6), false, {}, MediaKind::Image, "image/png", 3, 2},
      {"interlaced-free 16-bit png", png(5, 1, 16, 2), false, {}, MediaKind::Image, "image/png", 5, 1},
      {"jpeg", jpeg(7, 5), true, {}, MediaKind::Image, "image/jpeg", 7, 5},
      {"gif", kGif, true, {}, MediaKind::Image, "image/gif", 1, 1},
      {"webp", webp(4, 3), false, {}, MediaKind::Image, "image/webp", 4, 3},
      {"fetched png one byte over", png_of_size(2'097'153), true, RecordMediaRefusal::TooLarge, {}, {}, {}, {}},
      {"the same png imported", png_of_size(2'097'153), false, {}, MediaKind::Image, "image/png", 2, 2},
      {"imported png one byte over", png_of_size(8'388'609), false, RecordMediaRefusal::TooLarge, {}, {}, {}, {}},
      {"png too wide", png(8'193, 10), false, RecordMediaRefusal::Invalid, {}, {}, {}, {}},
      {"png cut short", png(3, 2).substr(0, 40), false, RecordMediaRefusal::Invalid, {}, {}, {}, {}},
      {"jpeg cut short", jpeg(16, 16).substr(0, 200), false, RecordMediaRefusal::Invalid, {}, {}, {}, {}},
      {"gif cut short", kGif.substr(0, 30), false, RecordMediaRefusal::Invalid, {}, {}, {}, {}},
      {"bmp", "BM" + std::string(60, '\0'), false, RecordMediaRefusal::Unsupported, {}, {}, {}, {}},
      {"avif", std::string("\0\0\0\x1c", 4) + "ftypavif" + std::string(20, '\0'), false,
       RecordMediaRefusal::Unsupported, {}, {}, {}, {}},
      {"imported text", text, false, {}, MediaKind::File, "application/octet-stream", {}, {}},
      {"fetched text", text, true, RecordMediaRefusal::Unsupported, {}, {}, {}, {}},
      {"pdf", "%PDF-1", false, {}, MediaKind::Pdf, "application/pdf", {}, {}},
      {"pdf signature alone", "%PDF-", false, {}, MediaKind::Pdf, "application/pdf", {}, {}},
      {"pdf without its dash", "%PDF", false, {}, MediaKind::File, "application/octet-stream", {}, {}},
      {"empty", "", false, RecordMediaRefusal::Empty, {}, {}, {}, {}},
      {"over 32 MiB", std::string(33'554'433, 'x'), false, RecordMediaRefusal::TooLarge, {}, {}, {}, {}},
      {"32 MiB", std::string(33'554'432, 'x'), false, {}, MediaKind::File, "application/octet-stream", {}, {}},
  };
  for (const Case& c : cases) {
    // An absent origin means the media was imported; a present one means it was fetched and brings
    // the stricter rules.
    const auto origin = c.fetch ? std::optional(fetched()) : std::nullopt;
    const auto asset = analyse_record_media(c.bytes, "picture.bin", origin);
    if (c.refusal) {
      EXPECT_EQ(asset, std::unexpected(*c.refusal)) << c.what;
      // A refused asset holds no value, so the field checks below must not be reached.
      continue;
    }
    ASSERT_TRUE(asset.has_value()) << c.what;
    EXPECT_EQ(asset->kind, c.kind) << c.what;
    EXPECT_EQ(asset->mime, c.mime) << c.what;
    EXPECT_EQ(asset->width, c.width) << c.what;
    EXPECT_EQ(asset->height, c.height) << c.what;
    EXPECT_EQ(asset->bytes, c.bytes.size()) << c.what;
    EXPECT_EQ(asset->name, "picture.bin") << c.what;
    // Naming MediaOrigin in the first arm gives the conditional one common type, to which Imported
    // converts.
    EXPECT_EQ(asset->origin, c.fetch ? resources::MediaOrigin(fetched()) : resources::origin::Imported{}) << c.what;
  }
  // Plain SHA-256 of the bytes.
  EXPECT_EQ(analyse_record_media("abc", "a", std::nullopt)->digest,
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(RecordMediaAnalysis, NamesAreCleanedAndCutAtACharacterBoundary) {
  std::string euros;
  // The euro sign takes three bytes in UTF-8, so the name is 300 bytes long and the 255 that are
  // kept are exactly 85 whole signs.
  for (int i = 0; i < 100; ++i) euros += "\u20AC";
  struct Case {
    std::string offered;
    std::string stored;
  };
  // Separators are dropped while dots stay, and control characters vanish wherever they stand.
  // Blanks go at the ends but survive inside, and a name with nothing left becomes "file". The
  // last literal is split because \xff directly followed by b would be read as one longer hex
  // escape.
  const Case cases[] = {
      {"../a\\b", "..ab"},
      {" \t\x01\x1f \x7f\u0085\u009f\u3000 ", "file"},
      {"", "file"},
      {"  report\x02 2026.pdf ", "report 2026.pdf"},
      {euros, euros.substr(0, 255)},
      {"a\xff" "b", "ab"},
  };
  for (const Case& c : cases) EXPECT_EQ(clean_record_media_name(c.offered), c.stored) << c.offered;
  EXPECT_EQ(clean_record_media_name(euros).size(), 255u);
}

// A PNG whose header asks for 8,192 by 8,192 pixels of 64 bits (512 MiB) inside a few hundred kilobytes is refused
// from its header, the decoder having held next to nothing.
TEST(RecordMediaAnalysis, ADecompressionBombIsRefusedBeforeItsPixelsAreAllocated) {
  const std::string bomb = png(8'192, 8'192, 16, 6, 64);
  // Being under the byte limit matters: otherwise the refusal could come from the file's length
  // instead of its pixel dimensions.
  ASSERT_LT(bomb.size(), resources::kImportedImageMaxBytes);
  std::size_t peak = 0;
  EXPECT_EQ(image::decode_image(image::ImageFormat::Png, bomb, {}, &peak), std::nullopt);
  // A peak of zero would mean nothing was measured, which would make the upper bound below pass
  // without proving anything.
  EXPECT_GT(peak, 0u);
  EXPECT_LT(peak, std::size_t{1} << 20);
  EXPECT_EQ(analyse_record_media(bomb, "bomb.png", std::nullopt), std::unexpected(RecordMediaRefusal::Invalid));
  // Within the limits the same decoder reads every row of a large image through one row buffer.
  const std::string tall = png(4'096, 4'096, 8, 0);
  // 4,096 by 4,096 grey pixels of one byte come to 16 MiB, so a peak under 1 MiB shows the image
  // was never held whole.
  EXPECT_EQ(image::decode_image(image::ImageFormat::Png, tall, {}, &peak), (image::ImageSize{4'096, 4'096}));
  EXPECT_LT(peak, std::size_t{1} << 20);
}

// ---- files ----

constexpr const char* kDigest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

// Spells out the expected layout, media folder then profile then digest, by plain concatenation,
// so that record_media_path is checked against an independent answer. The media folder is not
// created here; a test that needs it beforehand makes it.
class RecordMediaFiles : public StoreFolderTest {
 protected:
  std::string media() const { return file("media"); }
  // The same text is repeated in folder(), and the two must change together. The parse result is
  // dereferenced unchecked, so the literal has to stay canonical.
  core::ids::ProfileId profile() const { return *core::ids::ProfileId::parse_canonical("01J9ZQ00000000000000000PRF"); }
  std::string folder() const { return media() + "/01J9ZQ00000000000000000PRF"; }
  std::string stored() const { return folder() + "/" + kDigest; }
  // Opening follows links and a missing file reads as an empty string, so tests that care about
  // links check for them separately.
  static std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(RecordMediaFiles, AFileIsWrittenOnceAndReadBackWithinItsLimit) {
  EXPECT_EQ(record_media_path(media(), profile(), kDigest), stored());
  const auto written = write_record_media(media(), profile(), kDigest, "test");
  ASSERT_TRUE(written.has_value()) << written.error().message;
  EXPECT_EQ(*written, stored());
  EXPECT_EQ(contents(stored()), "test");
  EXPECT_EQ(std::filesystem::directory_iterator(folder())->path().filename(), kDigest);  // no temporary left

  // Stored once: a second write with other bytes leaves the file as it was, modification time included.
  struct stat before{};
  ASSERT_EQ(::stat(stored().c_str(), &before), 0);
  EXPECT_EQ(write_record_media(media(), profile(), kDigest, "other"), stored());
  struct stat after{};
  ASSERT_EQ(::stat(stored().c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  // A rewrite within the same second would show only in the nanoseconds, hence both parts are
  // compared.
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(contents(stored()), "test");

  // The limit is inclusive: four bytes are returned at a limit of 4, while a limit of 3 gives
  // nothing rather than a shortened text.
  EXPECT_EQ(read_record_media(media(), profile(), kDigest, 4), "test");
  EXPECT_EQ(read_record_media(media(), profile(), kDigest, 3), std::nullopt);
  // Upper-case digits name the same text as given: another file, here a missing one.
  std::string upper = kDigest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(record_media_path(media(), profile(), upper), folder() + "/" + upper);
  EXPECT_EQ(read_record_media(media(), profile(), upper, 4), std::nullopt);
}

TEST_F(RecordMediaFiles, ABadDigestWritesAndReadsNothing) {
  const std::string digest(kDigest);
  // A digest is exactly 64 hexadecimal digits; these are one short, one with a foreign letter, one
  // too long and an empty one.
  for (const std::string& bad : {digest.substr(0, 63), "g" + digest.substr(1), digest + "0", std::string()}) {
    EXPECT_EQ(record_media_path(media(), profile(), bad), std::nullopt) << bad;
    const auto written = write_record_media(media(), profile(), bad, "test");
    ASSERT_FALSE(written.has_value()) << bad;
    EXPECT_EQ(written.error().message, "invalid digest");
    EXPECT_EQ(read_record_media(media(), profile(), bad, 100), std::nullopt) << bad;
  }
  // The digest is checked before any folder is made, so a refused write leaves no trace on disk.
  EXPECT_FALSE(std::filesystem::exists(media()));
}

TEST_F(RecordMediaFiles, AFileOverTheProtocolLimitReadsAsNothing) {
  // The write does not match bytes against the digest, which lets this test store arbitrary
  // content under the fixed name. The file is one byte past the protocol limit and still within
  // the actor limit.
  const std::string bytes(kRecordMediaProtocolReadLimit + 1, 'b');
  ASSERT_TRUE(write_record_media(media(), profile(), kDigest, bytes).has_value());
  EXPECT_EQ(read_record_media(media(), profile(), kDigest, kRecordMediaProtocolReadLimit), std::nullopt);
  EXPECT_EQ(read_record_media(media(), profile(), kDigest, kRecordMediaActorReadLimit)->size(), bytes.size());
}

// Links at the temporary name, the final name and the profile folder are never written or read through.
TEST_F(RecordMediaFiles, PlantedLinksAreNeverFollowed) {
  const std::string outside = file("outside");
  std::ofstream(outside) << "secret";
  std::filesystem::create_directories(folder());
  // Must mirror the name the writer gives its temporary file, process id included, or the planted
  // link would never be met.
  const std::string temporary = folder() + "/." + kDigest + "." + std::to_string(::getpid()) + ".tmp";
  std::filesystem::create_symlink(outside, temporary);
  std::filesystem::create_symlink(outside, stored());
  // The target is readable and well under 100 bytes, so the link itself is the reason nothing
  // comes back.
  EXPECT_EQ(read_record_media(media(), profile(), kDigest, 100), std::nullopt);

  // An existing regular file is left alone, but a link at the final name is replaced by a real
  // file.
  ASSERT_TRUE(write_record_media(media(), profile(), kDigest, "test").has_value());
  EXPECT_EQ(contents(outside), "secret");
  EXPECT_FALSE(std::filesystem::is_symlink(stored()));
  // symlink_status looks at the name itself; a plain exists() would follow the link and miss a
  // dangling one.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(temporary)));
  EXPECT_EQ(read_record_media(media(), profile(), kDigest, 100), "test");

  // A profile folder that is a link to another folder.
  std::filesystem::remove_all(folder());
  const std::string elsewhere = file("elsewhere");
  std::filesystem::create_directories(elsewhere);
  std::filesystem::create_symlink(elsewhere, folder());
  const auto written = write_record_media(media(), profile(), kDigest, "test");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message, kMediaFolderNotDirectory);
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
  // With a regular file of the right name behind the link, only the linked folder can explain the
  // empty read.
  std::ofstream(elsewhere + "/" + kDigest) << "planted";
  EXPECT_EQ(read_record_media(media(), profile(), kDigest, 100), std::nullopt);
}

TEST_F(RecordMediaFiles, TwoProcessesWritingOneDigestBothSucceed) {
  const std::string bytes(1 << 20, 'z');
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // _exit ends the child without running the test framework's cleanup or flushing output buffers
  // copied from the parent.
  if (child == 0) _exit(write_record_media(media(), profile(), kDigest, bytes).has_value() ? 0 : 1);
  const auto written = write_record_media(media(), profile(), kDigest, bytes);
  int status = 0;
  // Waiting comes before the remaining assertions, so both writes have finished when the folder is
  // inspected and a failed assertion cannot leave the child behind.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(written.has_value()) << written.error().message;
  EXPECT_EQ(contents(stored()), bytes);
  // A single entry means that neither process left its temporary file next to the stored one.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder()), {}), 1);
}

}  // namespace record_media_test
}  // namespace nomvel::store
