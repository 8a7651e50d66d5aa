// An export's file written through a temporary file beside it, on real folders; the failures the kernel will not
// produce on demand are injected into one step.

#include "nomvel/platform/export_file.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "nomvel/platform/fakes.hpp"

namespace export_file_test {

using namespace nomvel::platform;

std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
std::vector<std::string> names_in(const std::string& folder) {
  return real_file_system().list_directory(folder, 100).value_or(std::vector<std::string>{});
}

TEST(ExportFile, ReplacesTheTargetWholeAndLeavesNothingBeside) {
  ScratchDirectory dir;
  const std::string target = dir / "Nomvel history.csv";
  ASSERT_TRUE(write_export_file(real_file_system(), target, "date,title,url\n"));
  EXPECT_EQ(read_whole(target), "date,title,url\n");
  // Over an existing file: replaced, no temporary file left.
  ASSERT_TRUE(write_export_file(real_file_system(), target, "date,title,url\n1,a,https://a.example/\n"));
  EXPECT_EQ(read_whole(target), "date,title,url\n1,a,https://a.example/\n");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"Nomvel history.csv"});
  // An empty text is a file of its own.
  ASSERT_TRUE(write_export_file(real_file_system(), dir / "empty.html", ""));
  EXPECT_EQ(read_whole(dir / "empty.html"), "");
}

TEST(ExportFile, AFailureLeavesTheTargetAsItWasAndNoTemporaryFile) {
  ScratchDirectory dir;
  const std::string target = dir / "Nomvel bookmarks.html";
  {
    std::ofstream(target) << "before";
  }
  FaultInjectingFileSystem files;
  files.fail(FsOperation::rename_file, target, FsError::from_errno(EIO));
  const auto failed = write_export_file(files, target, "after");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().os_code, EIO);
  EXPECT_EQ(read_whole(target), "before");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"Nomvel bookmarks.html"});

  // Into a folder that does not exist: the system's error, nothing created.
  const auto missing = write_export_file(real_file_system(), dir / "gone/file.csv", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_code, ENOENT);
  EXPECT_EQ(names_in(dir.path()).size(), 1u);
}

TEST(ExportFile, APathWithoutAFolderIsRefusedBeforeAnythingIsCreated) {
  for (const std::string path : {"", "file.csv", "/", "folder/"}) {
    SCOPED_TRACE(path);
    const auto refused = write_export_file(real_file_system(), path, "x");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, kMissingExportDirectory);
  }
}

}  // namespace export_file_test
