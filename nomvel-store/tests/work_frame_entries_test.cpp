// Which entries of a frame folder count as frame images, over a real folder.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>

#include "nomvel/store/work_frames.hpp"
#include "store_test_folder.hpp"

namespace nomvel::store::test_support {
namespace work_frame_entries_test {

namespace fs = std::filesystem;

// Passes real directory entries to the frame-image filter, checking which names it keeps and the
// time it reports. The name alone decides, so even a folder called `d.png` is kept.
class FramePngEntries : public StoreFolderTest {};

TEST_F(FramePngEntries, OnlyALowerCasePngExtensionCounts) {
  struct Case {
    const char* name;
    bool folder;
    bool kept;
  };
  // `.png` is refused because a leading dot starts a hidden name, which std::filesystem gives no
  // extension.
  static constexpr Case kCases[] = {
      {"a.png", false, true},  {"a.PNG", false, false},      {"a.png.json", false, false},
      {"a.txt", false, false}, {".png", false, false},       {"d.png", true, true},
      {"b.x.png", false, true}, {"png", false, false},
  };
  for (const Case& c : kCases) {
    const fs::path path = dir_ / c.name;
    if (c.folder) fs::create_directory(path);
    else std::ofstream(path) << "x";
    auto entry = select_frame_png_entry(fs::directory_entry(path));
    EXPECT_EQ(entry.has_value(), c.kept) << c.name;
    if (entry) EXPECT_EQ(entry->path, path);
  }
}

TEST_F(FramePngEntries, AKeptEntryCarriesItsLastWriteTimeSince1601) {
  const fs::path path = dir_ / "t.png";
  std::ofstream(path) << "x";
  const struct timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000, 123'456'789}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  auto entry = select_frame_png_entry(fs::directory_entry(path));
  ASSERT_TRUE(entry);
  // Counted in 100 ns steps: the span from 1601 to 1970, then 1,700,000,000 s as
  // 17,000,000,000,000,000 steps, then 123,456,789 ns cut down to 1,234,567.
  EXPECT_EQ(entry->written, 116'444'736'000'000'000ull + 17'000'000'000'000'000ull + 1'234'567ull);
}

}  // namespace work_frame_entries_test
}  // namespace nomvel::store::test_support
