// The bounded capture stream as the browser writes into it: the ceiling, the growth steps, the sticky failed and
// full states, and the IStream members it refuses.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "nomvel/engine/capture_stream.hpp"

namespace capture_stream_test {

using namespace nomvel::engine;
namespace wv2 = nomvel::platform::webview2;

std::string written(const BoundedCapture& capture) { return capture.buffer->bytes.try_borrow()->data; }

TEST(CaptureStream, TheCeilingIsReachedExactlyAndOneMoreByteFillsItForGood) {
  BoundedCapture capture = new_bounded_capture();
  const std::vector<char> chunk(1 << 20, 'x');
  for (int i = 0; i < 16; ++i) {
    std::uint32_t count = 0;
    ASSERT_EQ(capture.stream->Write(chunk.data(), static_cast<std::uint32_t>(chunk.size()), &count), wv2::S_OK);
    EXPECT_EQ(count, chunk.size());
  }
  EXPECT_EQ(written(capture).size(), kCaptureStreamCeiling);
  EXPECT_EQ(capture.buffer->bytes.try_borrow()->capacity, kCaptureStreamCeiling);
  std::uint32_t count = 99;
  EXPECT_EQ(capture.stream->Write("y", 1, &count), wv2::STG_E_MEDIUMFULL);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(capture.buffer->state, CaptureStreamState::Full);
  // Every later call answers the same, also a seek back to the start or a misuse that would otherwise mark it failed.
  std::uint64_t position = 0;
  CaptureStreamStat stat;
  EXPECT_EQ(capture.stream->Write("y", 1, nullptr), wv2::STG_E_MEDIUMFULL);
  EXPECT_EQ(capture.stream->Seek(0, kStreamSeekSet, &position), wv2::STG_E_MEDIUMFULL);
  EXPECT_EQ(capture.stream->Seek(0, 3, &position), wv2::STG_E_MEDIUMFULL);
  EXPECT_EQ(capture.stream->SetSize(10), wv2::STG_E_MEDIUMFULL);
  EXPECT_EQ(capture.stream->Commit(0), wv2::STG_E_MEDIUMFULL);
  EXPECT_EQ(capture.stream->Stat(&stat, 0), wv2::STG_E_MEDIUMFULL);
  EXPECT_EQ(capture.buffer->state, CaptureStreamState::Full);
  EXPECT_EQ(written(capture).size(), kCaptureStreamCeiling) << "nothing of the refused write was kept";
}

TEST(CaptureStream, CapacityGrowsByStepsThenDoublesAndStopsAtTheCeiling) {
  for (const std::uint64_t ceiling : {kCaptureStreamCeiling, std::uint64_t{300'000}}) {
    BoundedCapture capture = new_bounded_capture(ceiling);
    const std::string piece(4'096, 'p');
    std::vector<std::size_t> capacities;
    while (capture.stream->Write(piece.data(), static_cast<std::uint32_t>(piece.size()), nullptr) == wv2::S_OK) {
      const std::size_t capacity = capture.buffer->bytes.try_borrow()->capacity;
      if (capacities.empty() || capacities.back() != capacity) capacities.push_back(capacity);
    }
    ASSERT_GE(capacities.size(), 3u);
    EXPECT_EQ(capacities[0], 65'536u);
    EXPECT_EQ(capacities[1], 131'072u);
    EXPECT_EQ(capacities[2], 262'144u);
    EXPECT_EQ(capacities.back(), ceiling);
    for (std::size_t i = 3; i + 1 < capacities.size(); ++i) EXPECT_EQ(capacities[i], 2 * capacities[i - 1]);
  }
  // One large write reserves its whole end at once.
  CaptureBytes bytes;
  EXPECT_EQ(grow_capture_buffer(bytes, 200'000, kCaptureStreamCeiling), CaptureGrowth::Room);
  EXPECT_EQ(bytes.capacity, 200'000u);
  EXPECT_EQ(grow_capture_buffer(bytes, 100, kCaptureStreamCeiling), CaptureGrowth::Room);
  EXPECT_EQ(bytes.capacity, 200'000u);
}

// Each misuse answers its own code and leaves the stream failed: the next write answers STG_E_INVALIDFUNCTION.
TEST(CaptureStream, EveryMisuseMarksTheStreamFailed) {
  struct Case {
    const char* what;
    wv2::Hr (*call)(BoundedCaptureStream&);
    wv2::Hr answer;
  };
  static constexpr Case kCases[] = {
      {"seek to -1 from the start",
       [](BoundedCaptureStream& s) { return s.Seek(-1, kStreamSeekSet, nullptr); }, wv2::STG_E_INVALIDFUNCTION},
      {"seek with origin 3", [](BoundedCaptureStream& s) { return s.Seek(0, 3, nullptr); },
       wv2::STG_E_INVALIDFUNCTION},
      {"seek before the start from the end",
       [](BoundedCaptureStream& s) { return s.Seek(-5, kStreamSeekEnd, nullptr); }, wv2::STG_E_INVALIDFUNCTION},
      {"seek by the most negative offset",
       [](BoundedCaptureStream& s) {
         return s.Seek(std::numeric_limits<std::int64_t>::min(), kStreamSeekCur, nullptr);
       },
       wv2::STG_E_INVALIDFUNCTION},
      {"write without data", [](BoundedCaptureStream& s) { return s.Write(nullptr, 4, nullptr); },
       wv2::STG_E_INVALIDPOINTER},
      {"stat without a record", [](BoundedCaptureStream& s) { return s.Stat(nullptr, 0); },
       wv2::STG_E_INVALIDPOINTER},
      {"copy", [](BoundedCaptureStream& s) { return s.CopyTo(nullptr, 4, nullptr, nullptr); }, wv2::E_NOTIMPL},
      {"revert", [](BoundedCaptureStream& s) { return s.Revert(); }, wv2::E_NOTIMPL},
      {"lock", [](BoundedCaptureStream& s) { return s.LockRegion(0, 4, 0); }, wv2::E_NOTIMPL},
      {"unlock", [](BoundedCaptureStream& s) { return s.UnlockRegion(0, 4, 0); }, wv2::E_NOTIMPL},
      {"clone", [](BoundedCaptureStream& s) { return s.Clone(nullptr); }, wv2::E_NOTIMPL},
  };
  for (const Case& c : kCases) {
    BoundedCapture capture = new_bounded_capture();
    ASSERT_EQ(capture.stream->Write("abc", 3, nullptr), wv2::S_OK);
    EXPECT_EQ(c.call(*capture.stream), c.answer) << c.what;
    EXPECT_EQ(capture.buffer->state, CaptureStreamState::Failed) << c.what;
    std::uint32_t count = 7;
    EXPECT_EQ(capture.stream->Write("d", 1, &count), wv2::STG_E_INVALIDFUNCTION) << c.what;
    EXPECT_EQ(count, 0u) << c.what;
    EXPECT_EQ(capture.stream->Commit(0), wv2::STG_E_INVALIDFUNCTION) << c.what;
    EXPECT_EQ(written(capture), "abc") << c.what;
  }
  // A read counts nothing and fails the stream.
  BoundedCapture capture = new_bounded_capture();
  char into[4];
  std::uint32_t read = 9;
  EXPECT_EQ(capture.stream->Read(into, 4, &read), wv2::E_NOTIMPL);
  EXPECT_EQ(read, 0u);
  EXPECT_EQ(capture.stream->Write("d", 1, nullptr), wv2::STG_E_INVALIDFUNCTION);
}

// A call made while the record is borrowed (a re-entrant one) fails the stream rather than wait or write.
TEST(CaptureStream, ACallWhileTheBytesAreBorrowedFailsTheStream) {
  BoundedCapture capture = new_bounded_capture();
  {
    auto held = capture.buffer->bytes.try_borrow_mut();
    ASSERT_TRUE(held);
    EXPECT_EQ(capture.stream->Write("a", 1, nullptr), wv2::STG_E_INVALIDFUNCTION);
    EXPECT_EQ(held->data, "");
  }
  EXPECT_EQ(capture.buffer->state, CaptureStreamState::Failed);
  EXPECT_EQ(capture.stream->Write("a", 1, nullptr), wv2::STG_E_INVALIDFUNCTION);
}

TEST(CaptureStream, AGapLeftBySeekingPastTheEndReadsAsZeros) {
  BoundedCapture capture = new_bounded_capture();
  ASSERT_EQ(capture.stream->Write("ab", 2, nullptr), wv2::S_OK);
  std::uint64_t position = 0;
  ASSERT_EQ(capture.stream->Seek(3, kStreamSeekEnd, &position), wv2::S_OK);
  EXPECT_EQ(position, 5u);
  ASSERT_EQ(capture.stream->Write("cd", 2, nullptr), wv2::S_OK);
  EXPECT_EQ(written(capture), std::string("ab\0\0\0cd", 7));
  // Back over the bytes and write again: the length stays, the bytes change.
  ASSERT_EQ(capture.stream->Seek(-6, kStreamSeekCur, &position), wv2::S_OK);
  EXPECT_EQ(position, 1u);
  ASSERT_EQ(capture.stream->Write("X", 1, nullptr), wv2::S_OK);
  EXPECT_EQ(written(capture), std::string("aX\0\0\0cd", 7));
  // A zero-length write is a success that writes nothing.
  std::uint32_t count = 5;
  EXPECT_EQ(capture.stream->Write("", 0, &count), wv2::S_OK);
  EXPECT_EQ(count, 0u);
  CaptureStreamStat stat;
  ASSERT_EQ(capture.stream->Stat(&stat, 0), wv2::S_OK);
  CaptureStreamStat expected;
  expected.type = kStorageTypeStream;
  expected.size = 7;
  expected.mode = 1;
  EXPECT_EQ(stat, expected);
  EXPECT_EQ(capture.stream->Commit(0), wv2::S_OK);
}

TEST(CaptureStream, SizesAndSeeksPastTheCeilingFillIt) {
  BoundedCapture capture = new_bounded_capture(1'000);
  ASSERT_EQ(capture.stream->Write("abcdef", 6, nullptr), wv2::S_OK);
  ASSERT_EQ(capture.stream->SetSize(3), wv2::S_OK);
  EXPECT_EQ(written(capture), "abc");
  ASSERT_EQ(capture.stream->SetSize(5), wv2::S_OK);
  EXPECT_EQ(written(capture), std::string("abc\0\0", 5));
  // The position stayed after the sixth byte.
  ASSERT_EQ(capture.stream->Write("g", 1, nullptr), wv2::S_OK);
  EXPECT_EQ(written(capture), std::string("abc\0\0\0g", 7));
  EXPECT_EQ(capture.stream->Seek(1'000, kStreamSeekSet, nullptr), wv2::S_OK);

  for (int which = 0; which < 4; ++which) {
    BoundedCapture small = new_bounded_capture(1'000);
    const std::string big(1'001, 'z');
    const wv2::Hr hr = which == 0   ? small.stream->Seek(1'001, kStreamSeekSet, nullptr)
                       : which == 1 ? small.stream->Seek(std::numeric_limits<std::int64_t>::max(), kStreamSeekCur,
                                                         nullptr)
                       : which == 2 ? small.stream->SetSize(1'001)
                                    : small.stream->Write(big.data(), 1'001, nullptr);
    EXPECT_EQ(hr, wv2::STG_E_MEDIUMFULL) << which;
    EXPECT_EQ(small.buffer->state, CaptureStreamState::Full) << which;
  }
}

}  // namespace capture_stream_test
