// Work screenshot frames in a real folder: written atomically beside their sidecars, listed by the sidecars that
// belong to the Work and have their image, read back only as regular files, and pruned to the newest 256 by
// last-write time.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <thread>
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

// Frame `n`: its names sort as the frames are numbered.
core::work::WorkFrameRecord frame(ids::WorkId work, int n) {
  const std::string digits = std::to_string(n);
  core::work::WorkFrameRecord r;
  r.work = work;
  r.execution = *ids::WorkExecutionId::read_text("01J9ZQ0000000000000000EXEC");
  r.attempt = *ids::WorkAttemptId::read_text("0A" + std::string(24 - digits.size(), '0') + digits);
  r.step = *ids::WorkStepId::read_text("0S000000000000000000000001");
  r.url = "https://a.example/";
  r.generation = static_cast<std::uint32_t>(n);
  r.width = 4;
  r.height = 3;
  return r;
}

std::string name_of(const core::work::WorkFrameRecord& r) { return r.attempt.to_string() + "-" + r.step.to_string(); }

void put(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

const std::string kPng = "\x89PNG\r\n\x1a\n";
std::span<const std::byte> bytes_of(const std::string& text) { return std::as_bytes(std::span(text.data(), text.size())); }

std::string message_of(const FrameFileResult& result) {
  if (result) return "";
  if (const auto* message = result.error().get<store_error::Message>()) return message->text;
  return result.error().display_text();
}

class WorkFrames : public StoreFolderTest {
 protected:
  fs::path base() const { return dir_; }
  fs::path folder() const { return work_frame_folder(base(), kWork); }
  std::size_t count(std::string_view extension) const {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(folder())) n += e.path().extension() == extension ? 1 : 0;
    return n;
  }
  std::size_t entries() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()));
  }
};

struct BoundsCase {
  std::size_t image_bytes;
  std::size_t url_bytes;
  bool written;
};

TEST_F(WorkFrames, AFrameWithinItsBoundsIsWrittenAndReadBackAndOneBeyondIsNotWrittenAtAll) {
  static constexpr BoundsCase cases[] = {
      {1'048'577, 10, false}, {10, 2'049, false}, {1'048'576, 2'048, true}, {8, 0, true}};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(testing::Message() << c.image_bytes << " image bytes, " << c.url_bytes << " URL bytes");
    auto r = frame(kWork, static_cast<int>(i));
    r.url = std::string(c.url_bytes, 'u');
    const std::string png(c.image_bytes, 'p');
    const auto written = write_work_frame(base(), kWork, r, bytes_of(png));
    if (!c.written) {
      EXPECT_EQ(message_of(written), "frame out of bounds");
      EXPECT_FALSE(fs::exists(folder()));
      continue;
    }
    ASSERT_TRUE(written) << message_of(written);
    const auto image = read_work_frame_image(base(), kWork, r.attempt, r.step);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->size(), c.image_bytes);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(image->data()), image->size()), png);
  }
  const auto frames = list_work_frames(base(), kWork, kWork);
  ASSERT_EQ(frames.size(), 2u);
  auto longest_url = frame(kWork, 2);
  longest_url.url = std::string(2'048, 'u');
  EXPECT_TRUE(frames[0] == longest_url || frames[1] == longest_url);
  EXPECT_EQ(count(".tmp"), 0u);
  EXPECT_TRUE(list_work_frames(base(), kWork, kOtherWork).empty());
  EXPECT_TRUE(list_work_frames(base(), kOtherWork, kWork).empty());  // a folder that is not there
}

TEST_F(WorkFrames, TheListingKeepsOnlyWholeRegularFramesOfTheWorkOldestSidecarFirst) {
  fs::create_directories(folder());
  const auto stored = [&](const core::work::WorkFrameRecord& r, int minute, bool image = true) {
    put(folder() / (name_of(r) + ".json"), json::write(r));
    if (image) put(folder() / (name_of(r) + ".png"), kPng);
    fs::last_write_time(folder() / (name_of(r) + ".json"),
                        fs::file_time_type::clock::now() - std::chrono::hours(24) + std::chrono::minutes(minute));
  };
  // Named in the other order than their sidecars were last written.
  const auto later = frame(kWork, 1);
  const auto earlier = frame(kWork, 2);
  stored(later, 9);
  stored(earlier, 2);
  stored(frame(kOtherWork, 3), 1);
  stored(frame(kWork, 4), 1, false);  // no image
  put(folder() / "a-b.json", R"({"work":)");
  put(folder() / "a-b.png", kPng);
  // A sidecar over 8,192 bytes, though it reads (an unknown member is passed over).
  auto large = frame(kWork, 5);
  std::string text = json::write(large);
  text.insert(1, R"("note":")" + std::string(8'192, 'n') + R"(",)");
  put(folder() / (name_of(large) + ".json"), text);
  put(folder() / (name_of(large) + ".png"), kPng);
  ASSERT_TRUE(json::read<core::work::WorkFrameRecord>(text, json::persisted));
  // A sidecar that is a link to a good one, and an image that is a folder.
  const auto linked = frame(kWork, 6);
  fs::create_symlink(folder() / (name_of(earlier) + ".json"), folder() / (name_of(linked) + ".json"));
  put(folder() / (name_of(linked) + ".png"), kPng);
  const auto folder_image = frame(kWork, 7);
  stored(folder_image, 3, false);
  fs::create_directory(folder() / (name_of(folder_image) + ".png"));

  const auto frames = list_work_frames(base(), kWork, kWork);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], earlier);
  EXPECT_EQ(frames[1], later);
}

TEST_F(WorkFrames, AListingLooksAtNoMoreThan512Entries) {
  fs::create_directories(folder());
  for (int n = 0; n < 600; ++n) {
    const auto r = frame(kWork, n);
    put(folder() / (name_of(r) + ".json"), json::write(r));
    put(folder() / (name_of(r) + ".png"), kPng);
  }
  // 1,200 entries: at most 512 of them, and so at most 512 sidecars, are looked at.
  const auto frames = list_work_frames(base(), kWork, kWork);
  EXPECT_GT(frames.size(), 0u);
  EXPECT_LE(frames.size(), 512u);
}

TEST_F(WorkFrames, ALinkOrAFolderNamedLikeAnImageIsNeverRead) {
  fs::create_directories(folder());
  const auto target = dir_ / "elsewhere.png";
  put(target, kPng);
  const auto linked = frame(kWork, 1);
  fs::create_symlink(target, folder() / (name_of(linked) + ".png"));
  EXPECT_FALSE(read_work_frame_image(base(), kWork, linked.attempt, linked.step));
  const auto directory = frame(kWork, 2);
  fs::create_directory(folder() / (name_of(directory) + ".png"));
  EXPECT_FALSE(read_work_frame_image(base(), kWork, directory.attempt, directory.step));
  const auto oversized = frame(kWork, 3);
  put(folder() / (name_of(oversized) + ".png"), std::string(1'048'577, 'p'));
  EXPECT_FALSE(read_work_frame_image(base(), kWork, oversized.attempt, oversized.step));
  EXPECT_FALSE(read_work_frame_image(base(), kWork, frame(kWork, 4).attempt, frame(kWork, 4).step));
}

TEST_F(WorkFrames, TheFrameAfterThe256thRemovesTheOldestByLastWriteTime) {
  for (int n = 1; n <= 256; ++n) ASSERT_TRUE(write_work_frame(base(), kWork, frame(kWork, n), bytes_of(kPng)));
  // The first frame was created first but written last of all; the second is now the oldest write.
  fs::last_write_time(folder() / (name_of(frame(kWork, 1)) + ".png"),
                      fs::file_time_type::clock::now() + std::chrono::hours(1));

  // Rewriting a frame that is already there removes nothing.
  ASSERT_TRUE(write_work_frame(base(), kWork, frame(kWork, 256), bytes_of(kPng)));
  EXPECT_EQ(count(".png"), 256u);

  ASSERT_TRUE(write_work_frame(base(), kWork, frame(kWork, 257), bytes_of(kPng)));
  EXPECT_EQ(count(".png"), 256u);
  EXPECT_EQ(count(".json"), 256u);
  const auto gone = frame(kWork, 2);
  EXPECT_FALSE(fs::exists(folder() / (name_of(gone) + ".png")));
  EXPECT_FALSE(fs::exists(folder() / (name_of(gone) + ".json")));
  EXPECT_TRUE(fs::exists(folder() / (name_of(frame(kWork, 1)) + ".png")));
  EXPECT_EQ(list_work_frames(base(), kWork, kWork).size(), 256u);
}

// Two threads writing the same frame each write through a temporary of their own: neither meets the other's.
TEST_F(WorkFrames, WritersOfTheSameFrameNeverShareATemporaryName) {
  const auto r = frame(kWork, 1);
  constexpr int kWriters = 4;
  constexpr int kWrites = 25;
  std::atomic<int> failed = 0;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&] {
      for (int i = 0; i < kWrites; ++i) {
        if (!write_work_frame(base(), kWork, r, bytes_of(kPng))) ++failed;
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(entries(), 2u) << "the frame and its sidecar, no temporary left";

  // An entry under the one name every writer of this process once shared for the frame stops no write.
  put(folder() / ("." + name_of(r) + ".png." + std::to_string(::getpid()) + ".tmp"), "another writer's");
  ASSERT_TRUE(write_work_frame(base(), kWork, r, bytes_of(kPng)));
  EXPECT_EQ(list_work_frames(base(), kWork, kWork).size(), 1u);
}

TEST_F(WorkFrames, AnAtomicWriteLeavesNoTemporaryFileBehind) {
  fs::create_directories(folder());
  const auto target = folder() / "frame.png";
  ASSERT_TRUE(write_file_atomically(target, bytes_of(kPng)));
  ASSERT_TRUE(write_file_atomically(target, bytes_of("second")));
  EXPECT_EQ(entries(), 1u);

  // A target that is a folder with something in it cannot be replaced: the rename's failure, and no temporary left.
  fs::create_directories(folder() / "busy.png" / "inside");
  const auto refused = write_file_atomically(folder() / "busy.png", bytes_of(kPng));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), os_error(EISDIR));
  EXPECT_EQ(entries(), 2u);

  EXPECT_EQ(message_of(write_file_atomically("frame.png", bytes_of(kPng))), "no parent");
  EXPECT_EQ(message_of(write_file_atomically(folder() / "\xff.png", bytes_of(kPng))), "no name");
  EXPECT_EQ(entries(), 2u);
}

TEST_F(WorkFrames, AnImageThatFailsAfterItsSidecarLeavesTheSidecarUnlisted) {
  const auto r = frame(kWork, 1);
  fs::create_directories(folder() / (name_of(r) + ".png") / "inside");
  EXPECT_FALSE(write_work_frame(base(), kWork, r, bytes_of(kPng)));
  EXPECT_TRUE(fs::is_regular_file(folder() / (name_of(r) + ".json")));
  EXPECT_TRUE(list_work_frames(base(), kWork, kWork).empty());
  EXPECT_EQ(entries(), 2u);  // the sidecar and the folder in the image's place, no temporary file
}

}  // namespace work_frames_test
}  // namespace nomvel::store::test_support
