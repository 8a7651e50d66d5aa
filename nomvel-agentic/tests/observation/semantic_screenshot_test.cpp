/*
 * Builds small PNG files byte by byte, feeds them to the screenshot admission functions, and
 * checks the answer, the bytes kept and the state of the request ledger. The chunk helpers put
 * valid framing around filler data, so a test can spoil one property and leave the rest well
 * formed. The PNG tests call the image check directly, while the ledger tests follow a request
 * through admission, withdrawal or completion with a capture that echoes it. Every test or table
 * row that needs a ledger builds a fresh one, so no state passes between cases.
 */
#include "nomvel/agentic/observation/semantic_screenshot.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <zlib.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace semantic_screenshot_test {

using namespace nomvel::agentic::observation;
using nomvel::agentic::ScreenshotPolicy;
using Bytes = std::vector<std::uint8_t>;

// Puts the most significant byte first, the order PNG uses for lengths, dimensions and CRCs: 600
// (0x258) becomes 00 00 02 58.
void put_u32(Bytes& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// One chunk with its length and CRC; `crc_delta` spoils the CRC.
Bytes chunk(std::string_view type, const Bytes& data = {}, std::uint32_t crc_delta = 0) {
  Bytes out;
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), data.begin(), data.end());
  // The CRC covers type and data but not the length, so it starts 4 bytes in, and it must be taken
  // before its own bytes are appended. The inner call with Z_NULL yields zlib's starting value.
  const auto crc = static_cast<std::uint32_t>(crc32(crc32(0L, Z_NULL, 0), out.data() + 4, 4 + data.size()));
  put_u32(out, crc + crc_delta);
  return out;
}

// The defaults give 8-bit RGBA. The two fixed zeros are the compression and filter methods; 13
// data bytes plus framing make 25.
Bytes ihdr(std::uint32_t width, std::uint32_t height, std::uint8_t depth = 8, std::uint8_t colour = 6,
           std::uint8_t interlace = 0) {
  Bytes data;
  put_u32(data, width);
  put_u32(data, height);
  data.insert(data.end(), {depth, colour, 0, 0, interlace});
  return chunk("IHDR", data);
}

// The data is a repeated filler byte, not a real compressed stream, so the rows that expect
// admission rely on the check not inflating pixels.
Bytes idat(std::size_t bytes = 3) { return chunk("IDAT", Bytes(bytes, 0x78)); }
Bytes iend() { return chunk("IEND"); }

// Checks neither order nor presence, which lets a test omit IEND or put IHDR second. The usual
// ihdr, idat, iend image takes 8 + 25 + 15 + 12 = 60 bytes, and the byte limits in the tests rest
// on that sum.
Bytes png(const std::vector<Bytes>& chunks) {
  Bytes out{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  for (const Bytes& c : chunks) out.insert(out.end(), c.begin(), c.end());
  return out;
}

ScreenshotPolicy roomy_policy() {
  // The pixel limit equals 2048 x 1024, half of what the two side limits allow together, so 2,049
  // x 1 breaks the width limit without touching the pixel limit.
  return ScreenshotPolicy{.max_pixels = 2'097'152, .max_png_bytes = 9'437'184, .max_width = 2048, .max_height = 2048};
}

int failure_code(ScreenshotFailure failure) { return static_cast<int>(failure); }
// Lets a table hold success and failure in one int; no ScreenshotFailure enumerator may have this
// value.
constexpr int kAdmitted = -1;

TEST(ScreenshotPng, AdmitsOnlyAPlainBoundedImage) {
  struct Case {
    const char* what;
    Bytes image;
    std::uint32_t stated_width;
    std::uint32_t stated_height;
    ScreenshotPolicy policy;
    int answer;
  };
  const Bytes text = chunk("tEXt", Bytes{'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 'h', 'i'});
  const Bytes chrm = chunk("cHRM", Bytes(32, 1));
  std::vector<Bytes> many{ihdr(4, 4)};
  // IHDR, 1,023 IDATs and IEND make 1,025 chunks, one too many. The admitted row erases one IDAT
  // from a copy and lands on exactly 1,024.
  for (int n = 0; n < 1023; ++n) many.push_back(idat(1));
  many.push_back(iend());
  Bytes trailing = png({ihdr(4, 4), idat(), iend()});
  trailing.push_back(0);
  ScreenshotPolicy few_pixels = roomy_policy();
  // One below the 16 pixels of a 4 x 4 image.
  few_pixels.max_pixels = 15;
  ScreenshotPolicy few_bytes = roomy_policy();
  // The row with idat(20) has 8 + 25 + 32 + 12 = 77 bytes and exceeds this.
  few_bytes.max_png_bytes = 60;
  // Misplaced or repeated colour chunks count as Unsupported, like palettes and 16-bit depth,
  // while broken structure such as a missing IEND counts as Malformed. The tEXt row is Malformed
  // because the chunk splits the IDAT run, which PNG requires to be consecutive.
  const std::vector<Case> cases = {
      {"RGBA with colour chunks", png({ihdr(4, 4), chrm, chunk("sRGB", {0}), chunk("gAMA", {0, 0, 0xB1, 0x8F}), idat(),
                                       iend()}),
       4, 4, roomy_policy(), kAdmitted},
      {"1,024 chunks", png([&] { auto c = many; c.erase(c.begin() + 1); return c; }()), 4, 4, roomy_policy(),
       kAdmitted},
      {"tEXt between two IDATs", png({ihdr(4, 4), idat(), text, idat(), iend()}), 4, 4, roomy_policy(),
       failure_code(ScreenshotFailure::Malformed)},
      {"cHRM after IDAT", png({ihdr(4, 4), idat(), chrm, iend()}), 4, 4, roomy_policy(),
       failure_code(ScreenshotFailure::Unsupported)},
      {"two gAMA", png({ihdr(4, 4), chunk("gAMA", {0, 0, 0, 1}), chunk("gAMA", {0, 0, 0, 1}), idat(), iend()}), 4, 4,
       roomy_policy(), failure_code(ScreenshotFailure::Unsupported)},
      {"a paletted image", png({ihdr(4, 4, 8, 3), idat(), iend()}), 4, 4, roomy_policy(),
       failure_code(ScreenshotFailure::Unsupported)},
      {"a 16-bit image", png({ihdr(4, 4, 16, 6), idat(), iend()}), 4, 4, roomy_policy(),
       failure_code(ScreenshotFailure::Unsupported)},
      {"an interlaced image", png({ihdr(4, 4, 8, 2, 1), idat(), iend()}), 4, 4, roomy_policy(),
       failure_code(ScreenshotFailure::Unsupported)},
      {"a PLTE chunk", png({ihdr(4, 4, 8, 2), chunk("PLTE", Bytes(3, 0)), idat(), iend()}), 4, 4, roomy_policy(),
       failure_code(ScreenshotFailure::Unsupported)},
      {"an iCCP chunk", png({ihdr(4, 4), chunk("iCCP", Bytes(5, 0)), idat(), iend()}), 4, 4, roomy_policy(),
       failure_code(ScreenshotFailure::Unsupported)},
      {"a wrong CRC", png({ihdr(4, 4), chunk("IDAT", Bytes(3, 0x78), 1), iend()}), 4, 4, roomy_policy(),
       failure_code(ScreenshotFailure::ChunkCrc)},
      {"1,025 chunks", png(many), 4, 4, roomy_policy(), failure_code(ScreenshotFailure::TooManyChunks)},
      {"57 bytes with an empty IDAT", png({ihdr(4, 4), idat(0), iend()}), 4, 4, roomy_policy(),
       failure_code(ScreenshotFailure::Malformed)},
      {"a lower-case third letter", png({ihdr(4, 4), chunk("IDaT", Bytes(3, 0)), idat(), iend()}), 4, 4,
       roomy_policy(), failure_code(ScreenshotFailure::Malformed)},
      {"IHDR not first", png({chunk("sRGB", {0}), ihdr(4, 4), idat(), iend()}), 4, 4, roomy_policy(),
       failure_code(ScreenshotFailure::Malformed)},
      {"bytes after IEND", trailing, 4, 4, roomy_policy(), failure_code(ScreenshotFailure::Malformed)},
      {"no IEND", png({ihdr(4, 4), idat()}), 4, 4, roomy_policy(), failure_code(ScreenshotFailure::Malformed)},
      {"another size than stated", png({ihdr(4, 4), idat(), iend()}), 4, 5, roomy_policy(),
       failure_code(ScreenshotFailure::Dimensions)},
      {"2,049 pixels wide", png({ihdr(2049, 1), idat(), iend()}), 2049, 1, roomy_policy(),
       failure_code(ScreenshotFailure::Dimensions)},
      {"more pixels than the policy", png({ihdr(4, 4), idat(), iend()}), 4, 4, few_pixels,
       failure_code(ScreenshotFailure::TooLarge)},
      {"more bytes than the policy", png({ihdr(4, 4), idat(20), iend()}), 4, 4, few_bytes,
       failure_code(ScreenshotFailure::TooLarge)},
  };
  for (const Case& c : cases) {
    const auto admitted = admit_screenshot_png(c.image, c.stated_width, c.stated_height, c.policy);
    EXPECT_EQ(admitted ? kAdmitted : failure_code(admitted.error()), c.answer) << c.what;
    // The admitted rows hold no chunk that gets cut, so input and output must match byte for byte,
    // colour chunks included.
    if (admitted) EXPECT_EQ(admitted->png, c.image) << c.what;
  }
}

TEST(ScreenshotPng, MetadataChunksAreCutOut) {
  const Bytes text = chunk("tEXt", Bytes{'A', 'u', 't', 'h', 'o', 'r', 0, 'x', 'y', 'z'});
  const Bytes time = chunk("tIME", Bytes(7, 1));
  // The metadata stands before the first IDAT and after the last, so it does not split the run.
  // The two IDATs must come out separate, not merged.
  const Bytes delivered = png({ihdr(600, 400, 8, 2), text, idat(), idat(5), time, iend()});
  const auto admitted = admit_screenshot_png(delivered, 600, 400, roomy_policy());
  ASSERT_TRUE(admitted);
  EXPECT_EQ(admitted->png, png({ihdr(600, 400, 8, 2), idat(), idat(5), iend()}));
  EXPECT_EQ(admitted->dropped_bytes, text.size() + time.size());
  // States the sum in plain numbers, 41, because the sizes in the check above come from the same
  // chunk helper as the input.
  EXPECT_EQ(admitted->dropped_bytes, 10u + 12u + 7u + 12u);
  EXPECT_EQ(admitted->delivered_bytes, delivered.size());
  EXPECT_EQ(admitted->stripped_bytes, admitted->png.size());
  EXPECT_EQ(admitted->chunks, 6);
  EXPECT_EQ(admitted->kept_chunks, 4);
  EXPECT_EQ(admitted->dropped_chunks, 2);
  EXPECT_EQ(admitted->pixels, 240'000u);
  EXPECT_EQ(admitted->width, 600);
  EXPECT_EQ(admitted->height, 400);
  // Colour type 2 is RGB without an alpha channel.
  EXPECT_FALSE(admitted->alpha);
}

// ---- The ledger -----------------------------------------------------------------------------------------------------

ScreenshotRequest request_for(std::uint8_t page, std::uint64_t key) {
  // The page alone sets the context, while page and key both enter the binding, so two requests
  // for one page can differ in binding. Only the key's low byte is used there: keys 1 and 257
  // would give equal bindings.
  ScreenshotRequest request;
  request.context.ids[0][15] = page;
  request.context.kind = 1;
  request.binding[0] = page;
  request.binding[31] = static_cast<std::uint8_t>(key);
  request.key = key;
  request.carried[4] = 9;
  request.carried_short[2] = 7;
  request.echoed = 77;
  request.requested_at = 1'000;
  request.deadline = 2'000;
  request.policy = roomy_policy();
  request.mode = 1;
  return request;
}

// Answers the request correctly until a test changes something. The stated size is fixed at 4 x 4,
// so a replacement image needs those dimensions. The carried values are not copied; completion is
// expected to take them from the request.
ScreenshotCapture capture_of(const ScreenshotRequest& request, Bytes image = png({ihdr(4, 4), idat(), iend()})) {
  ScreenshotCapture capture;
  capture.binding = request.binding;
  capture.context = request.context;
  capture.key = request.key;
  capture.echoed = request.echoed;
  capture.requested_at = request.requested_at;
  capture.deadline = request.deadline;
  capture.policy = request.policy;
  capture.mode = request.mode;
  // Lies inside the request's window of 1,000 to 2,000.
  capture.capture_start = 1'100;
  capture.capture_end = 1'200;
  capture.width = 4;
  capture.height = 4;
  capture.png = std::move(image);
  return capture;
}

TEST(ScreenshotLedger, AdmitsTwoRequestsOfTwoPages) {
  struct Case {
    const char* what;
    std::function<void(ScreenshotLedger&)> before;
    ScreenshotRequest request;
    int answer;
  };
  const auto admit = [](std::uint8_t page, std::uint64_t key) {
    // Copies page and key because the closure runs after `admit` has returned. A failed
    // ASSERT_TRUE leaves only this lambda, not the test.
    return [=](ScreenshotLedger& ledger) { ASSERT_TRUE(admit_screenshot_request(ledger, request_for(page, key))); };
  };
  // The same-page row uses a new key and the same-key row a new page, so each refusal has one
  // cause. The third request is new in both, which leaves the limit of two.
  const std::vector<Case> cases = {
      {"a first request", [](ScreenshotLedger&) {}, request_for(1, 1), kAdmitted},
      {"a third request", [&](ScreenshotLedger& l) { admit(1, 1)(l); admit(2, 2)(l); }, request_for(3, 3),
       failure_code(ScreenshotFailure::TwoOutstanding)},
      {"a second for the same page", admit(1, 1), request_for(1, 2), failure_code(ScreenshotFailure::SamePage)},
      {"the same key", admit(1, 1), request_for(2, 1), failure_code(ScreenshotFailure::SameKey)},
      {"a closed ledger", [](ScreenshotLedger& l) { l.closed = true; }, request_for(1, 1),
       failure_code(ScreenshotFailure::Closed)},
  };
  for (const Case& c : cases) {
    ScreenshotLedger ledger;
    c.before(ledger);
    // Read after `before` has run, so the check below shows that a refusal adds nothing.
    const std::size_t outstanding = ledger.outstanding.size();
    const auto admitted = admit_screenshot_request(ledger, c.request);
    EXPECT_EQ(admitted ? kAdmitted : failure_code(admitted.error()), c.answer) << c.what;
    EXPECT_EQ(ledger.outstanding.size(), outstanding + (admitted ? 1 : 0)) << c.what;
  }
}

TEST(ScreenshotLedger, WithdrawsOnlyItsOwnRequest) {
  ScreenshotLedger ledger;
  const ScreenshotRequest request = request_for(1, 1);
  ASSERT_TRUE(admit_screenshot_request(ledger, request));
  ScreenshotRequest foreign = request;
  // Key and context still match; one flipped binding bit must be enough to refuse the withdrawal
  // and keep the entry.
  foreign.binding[5] ^= 1;
  EXPECT_EQ(withdraw_screenshot_request(ledger, foreign), ScreenshotFailure::OtherRequest);
  EXPECT_EQ(ledger.outstanding.size(), 1u);
  // Success is also reported through the failure enum. The entry is then gone, so repeating the
  // call finds no request.
  EXPECT_EQ(withdraw_screenshot_request(ledger, request), ScreenshotFailure::Withdrawn);
  EXPECT_EQ(withdraw_screenshot_request(ledger, request), ScreenshotFailure::NoRequest);
}

TEST(ScreenshotLedger, ACaptureMustAnswerItsRequestInTime) {
  // `stays` tells whether the ledger entry outlives the call. It does when the presented request
  // fails to match by key or binding; after a match the entry is used up, even if the capture is
  // refused.
  struct Case {
    const char* what;
    std::function<void(ScreenshotRequest&, ScreenshotCapture&, PageContextKey&)> change;
    int answer;
    bool stays;
  };
  // The time rows miss by one: 2,001 against a deadline of 2,000, and 999 against a request at
  // 1,000. The size row lowers both policies to 59, one below the 60-byte image, since changing
  // one alone would give NotEchoed.
  const std::vector<Case> cases = {
      {"the request's own capture", [](auto&, auto&, auto&) {}, kAdmitted, false},
      {"another binding", [](ScreenshotRequest& r, auto&, auto&) { r.binding[3] ^= 1; },
       failure_code(ScreenshotFailure::OtherRequest), true},
      {"an unknown key", [](ScreenshotRequest& r, auto&, auto&) { ++r.key; }, failure_code(ScreenshotFailure::NoRequest),
       true},
      {"another mode", [](auto&, ScreenshotCapture& c, auto&) { c.mode = 2; },
       failure_code(ScreenshotFailure::NotEchoed), false},
      {"another policy", [](auto&, ScreenshotCapture& c, auto&) { ++c.policy.max_pixels; },
       failure_code(ScreenshotFailure::NotEchoed), false},
      {"a page whose identity changed", [](auto&, auto&, PageContextKey& k) { k.counters[4] += 1; },
       failure_code(ScreenshotFailure::PageChanged), false},
      {"a capture ending after the deadline", [](auto&, ScreenshotCapture& c, auto&) { c.capture_end = 2'001; },
       failure_code(ScreenshotFailure::OutOfOrder), false},
      {"a capture starting before the request", [](auto&, ScreenshotCapture& c, auto&) { c.capture_start = 999; },
       failure_code(ScreenshotFailure::OutOfOrder), false},
      {"PNG bytes above the policy",
       [](ScreenshotRequest& r, ScreenshotCapture& c, auto&) { r.policy.max_png_bytes = c.policy.max_png_bytes = 59; },
       failure_code(ScreenshotFailure::TooLarge), false},
  };
  for (const Case& c : cases) {
    ScreenshotLedger ledger;
    ScreenshotRequest request = request_for(1, 1);
    ScreenshotCapture capture = capture_of(request);
    PageContextKey current = request.context;
    // Edits go to this copy, so the ledger entry keeps the original binding and key. Otherwise the
    // OtherRequest and NoRequest rows would match their entry.
    ScreenshotRequest presented = request;
    c.change(presented, capture, current);
    request.policy = presented.policy;  // a policy the request itself carries
    ledger.outstanding.push_back(OutstandingScreenshot{request.context, request.binding, request.key});
    // Copied before the capture is moved away, because the digest check needs these bytes
    // afterwards.
    const Bytes delivered = capture.png;
    const auto admitted = complete_screenshot_request(ledger, presented, current, std::move(capture));
    EXPECT_EQ(admitted ? kAdmitted : failure_code(admitted.error()), c.answer) << c.what;
    EXPECT_EQ(ledger.outstanding.size(), c.stays ? 1u : 0u) << c.what;
    if (!admitted) continue;
    ScreenshotDigest digest{};
    // Hashes with OpenSSL directly, so the expected value does not come from the code under test.
    SHA256(delivered.data(), delivered.size(), digest.data());
    EXPECT_EQ(admitted->delivered_digest, digest);
    EXPECT_EQ(admitted->key, request.key);
    EXPECT_EQ(admitted->binding, request.binding);
    EXPECT_EQ(admitted->carried, request.carried);
    EXPECT_EQ(admitted->carried_short, request.carried_short);
    EXPECT_EQ(admitted->capture_end, 1'200u);
    EXPECT_EQ(admitted->mode, request.mode);
  }
}

TEST(ScreenshotLedger, TheDigestCoversTheBytesAsDelivered) {
  // The tEXt chunk gets cut, which makes delivered and kept bytes differ. Without it both digests
  // would be equal and the test could not tell which bytes were hashed.
  const Bytes delivered = png({ihdr(4, 4), chunk("tEXt", Bytes{'k', 0, 'v'}), idat(), iend()});
  ScreenshotLedger ledger;
  const ScreenshotRequest request = request_for(1, 1);
  ASSERT_TRUE(admit_screenshot_request(ledger, request));
  const auto admitted = complete_screenshot_request(ledger, request, request.context, capture_of(request, delivered));
  ASSERT_TRUE(admitted);
  EXPECT_EQ(admitted->delivered_digest, *screenshot_png_digest(delivered, delivered.size()));
  EXPECT_NE(admitted->delivered_digest, *screenshot_png_digest(admitted->image.png, delivered.size()));
  EXPECT_EQ(admitted->image.dropped_bytes, 3u + 12u);
  // The second argument is an inclusive size limit: the exact length passes above, and one byte
  // less yields no digest.
  EXPECT_FALSE(screenshot_png_digest(delivered, delivered.size() - 1));
}

}  // namespace semantic_screenshot_test
