// Work screenshot frames in a real folder: written through a temporary file and a rename, listed by their sidecars
// (dropping what does not read, belongs to another Work, lacks its image or is too large), and pruned to the newest
// frames by last-write time, with temporary files left by a crash counting for neither.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "nomvel/core/identifier_json.hpp"
#include "nomvel/json/json.hpp"
#include "nomvel/store/work_frames.hpp"
#include "store_test_folder.hpp"

namespace nomvel::store::test_support {
namespace work_frames_test {

namespace fs = std::filesystem;
namespace ids = core::work::ids;

const ids::WorkId kWork = *ids::WorkId::read_text("01J9ZQ0000000000000000W0RK");
const ids::WorkId kOtherWork = *ids::WorkId::read_text("01J9ZQ0000000000000000W1RK");

core::work::WorkFrameRecord frame(ids::WorkId work, std::uint32_t generation) {
  core::work::WorkFrameRecord r;
  r.work = work;
  r.execution = *ids::WorkExecutionId::read_text("01J9ZQ0000000000000000EXEC");
  r.attempt = ids::WorkAttemptId::generate();
  r.step = ids::WorkStepId::generate();
  r.url = "https://a.example/";
  r.generation = generation;
  r.width = 4;
  r.height = 3;
  return r;
}

std::string name_of(const core::work::WorkFrameRecord& r) { return r.attempt.to_string() + "-" + r.step.to_string(); }

void put(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

const std::string kPng = "\x89PNG\r\n\x1a\n";
std::span<const std::byte> png() { return std::as_bytes(std::span(kPng.data(), kPng.size())); }

class WorkFrames : public StoreFolderTest {
 protected:
  fs::path folder() const { return fs::path(file("frames")); }
  void SetUp() override {
    StoreFolderTest::SetUp();
    fs::create_directories(folder());
  }
  // A frame stored by hand, its image last written `minute` minutes after a day ago.
  core::work::WorkFrameRecord stored(int minute) {
    auto r = frame(kWork, static_cast<std::uint32_t>(minute));
    put(folder() / (name_of(r) + ".png"), kPng);
    put(folder() / (name_of(r) + ".json"), json::write(r));
    // In the past, where every file system keeps the time as given.
    fs::last_write_time(folder() / (name_of(r) + ".png"),
                        fs::file_time_type::clock::now() - std::chrono::hours(24) + std::chrono::minutes(minute));
    return r;
  }
  std::size_t count(std::string_view extension) const {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(folder())) n += e.path().extension() == extension ? 1 : 0;
    return n;
  }
};

TEST_F(WorkFrames, AWrittenFrameListsWithItsImageAndNothingTemporaryIsLeft) {
  const auto r = frame(kWork, 7);
  ASSERT_TRUE(write_work_frame(folder(), r, png()));
  const auto frames = list_work_frames(folder(), kWork);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].record, r);
  EXPECT_EQ(frames[0].image, folder() / (name_of(r) + ".png"));
  EXPECT_EQ(count(".tmp"), 0u);
  EXPECT_TRUE(list_work_frames(folder(), kOtherWork).empty());

  auto long_url = frame(kWork, 1);
  long_url.url = "https://a.example/" + std::string(2048, 'a');
  EXPECT_EQ(write_work_frame(folder(), long_url, png()).error(), "frame out of bounds");
  const std::vector<std::byte> big(1'048'577);
  EXPECT_EQ(write_work_frame(folder(), frame(kWork, 1), big).error(), "frame out of bounds");
  EXPECT_EQ(count(".png"), 1u);
}

TEST_F(WorkFrames, TheListingKeepsOnlyWholeFramesOfTheWorkInCaptureOrder) {
  const auto later = stored(9);
  const auto earlier = stored(2);
  // A sidecar that does not read, one of another Work, one without its image, and one over 8,192 bytes.
  put(folder() / "a-b.json", R"({"work":)");
  put(folder() / "a-b.png", kPng);
  const auto other = frame(kOtherWork, 1);
  put(folder() / (name_of(other) + ".json"), json::write(other));
  put(folder() / (name_of(other) + ".png"), kPng);
  const auto lonely = frame(kWork, 1);
  put(folder() / (name_of(lonely) + ".json"), json::write(lonely));
  auto large = frame(kWork, 1);
  std::string text = json::write(large);
  text.insert(1, R"("note":")" + std::string(8192, 'n') + R"(",)");
  put(folder() / (name_of(large) + ".json"), text);
  put(folder() / (name_of(large) + ".png"), kPng);
  // The same sidecar within the size reads: an unknown member is passed over.
  ASSERT_TRUE(json::read<core::work::WorkFrameRecord>(
      json::write(large).insert(1, R"("note":"n",)"), json::persisted));

  const auto frames = list_work_frames(folder(), kWork);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].record, earlier);
  EXPECT_EQ(frames[1].record, later);
}

TEST_F(WorkFrames, TemporaryFilesDoNotCountAmongTheEntriesLookedAt) {
  for (int i = 0; i < 600; ++i) put(folder() / ("x" + std::to_string(i) + ".png.tmp"), kPng);
  const auto r = stored(1);
  const auto frames = list_work_frames(folder(), kWork);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].record, r);
}

TEST_F(WorkFrames, ANewFrameRemovesTheOldestByLastWriteTime) {
  std::vector<core::work::WorkFrameRecord> kept;
  for (int minute = 256; minute >= 1; --minute) kept.push_back(stored(minute));
  // The two oldest, at minutes 1 and 2, were stored last: the order is by time, not by when or what they are named.
  const auto oldest = kept.back();
  put(folder() / "stray.png.tmp", kPng);

  // Rewriting a frame that is already there removes nothing.
  ASSERT_TRUE(write_work_frame(folder(), kept.front(), png()));
  EXPECT_EQ(count(".png"), 256u);

  ASSERT_TRUE(write_work_frame(folder(), frame(kWork, 999), png()));
  EXPECT_EQ(count(".png"), 256u);
  EXPECT_EQ(count(".json"), 256u);
  EXPECT_FALSE(fs::exists(folder() / (name_of(oldest) + ".png")));
  EXPECT_FALSE(fs::exists(folder() / (name_of(oldest) + ".json")));
  EXPECT_TRUE(fs::exists(folder() / (name_of(kept[kept.size() - 2]) + ".png")));
  EXPECT_TRUE(fs::exists(folder() / "stray.png.tmp"));
  EXPECT_EQ(list_work_frames(folder(), kWork).size(), 256u);
}

}  // namespace work_frames_test
}  // namespace nomvel::store::test_support
