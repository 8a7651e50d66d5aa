// The import read and the hand-over to the desktop, on real files, links, a FIFO and sparse files past the limit,
// with a recording program standing in for the desktop's opener.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "nomvel/desktop/media_operations.hpp"
#include "nomvel/desktop/work_folder_screening.hpp"
#include "nomvel/platform/desktop_opener.hpp"
#include "nomvel/platform/fakes.hpp"

namespace nomvel::desktop {
namespace media_operations_test {

namespace fs = std::filesystem;

// Setting the length with ftruncate leaves a hole that reads as zeros, so even a file one byte
// past the limit costs almost no disk space. A failed ASSERT here returns from this helper alone,
// and the calling test carries on.
void sized_file(const fs::path& path, off_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

TEST(ReadImportFile, ReadsRegularFilesWithinTheLimitOnly) {
  platform::ScratchDirectory scratch;
  const fs::path root(scratch.path());
  std::ofstream(root / "picture.png", std::ios::binary) << "bytes";
  fs::create_directory(root / "folder");
  // The link points at the readable picture.png, so its refusal comes from being a link and not
  // from its target.
  fs::create_symlink(root / "picture.png", root / "link");
  // Nothing ever writes to this FIFO. An ordinary blocking open for reading would wait for a
  // writer and hang the test.
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
  // The two sizes on either side of the bound show that it is inclusive: exactly
  // kImportFileMaxBytes is read, one byte more is TooLarge.
  sized_file(root / "limit", static_cast<off_t>(kImportFileMaxBytes));
  sized_file(root / "over", static_cast<off_t>(kImportFileMaxBytes + 1));
  struct Case {
    std::string name;
    // No fault means that the read must succeed with the file's full size.
    std::optional<ImportFault> fault;
  };
  const Case cases[] = {
      {"picture.png", std::nullopt},
      {"missing", ImportFault::CouldNotBeOpened},
      {"folder", ImportFault::NotARegularFile},
      {"link", ImportFault::NotARegularFile},
      {"fifo", ImportFault::NotARegularFile},
      {"over", ImportFault::TooLarge},
      {"limit", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = read_import_file((root / c.name).string());
    if (c.fault) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), *c.fault);
    } else {
      ASSERT_TRUE(read);
      EXPECT_EQ(read->size(), fs::file_size(root / c.name));
    }
  }
  EXPECT_EQ(*read_import_file((root / "picture.png").string()), "bytes");
  EXPECT_EQ(import_fault_text(ImportFault::CouldNotBeOpened), "could not be opened");
  EXPECT_EQ(import_fault_text(ImportFault::CouldNotBeRead), "could not be read");
  EXPECT_EQ(import_fault_text(ImportFault::NotARegularFile), "not a regular file");
  EXPECT_EQ(import_fault_text(ImportFault::TooLarge), "too large");
}

class RecordingReveal final : public FileManagerReveal {
 public:
  bool show_selected(const fs::path& path) override {
    shown.push_back(path.string());
    return true;
  }
  std::vector<std::string> shown;
};

TEST(OpenPathInShell, HandsTheWholePathAsOneArgument) {
  platform::ScratchDirectory scratch;
  // With sh -c, the first argument after the script becomes $0, here the log. The path that the
  // opener appends becomes $1, so "$@" holds the path without the log.
  const fs::path log = fs::path(scratch.path()) / "opened";
  // The stand-in opener writes each argument it was given on a line of its own.
  platform::DesktopOpener opener({{"/bin/sh", "-c", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0\"",
                                   log.string()}});
  RecordingReveal reveal;
  // If a shell parsed this path or split it at the space, the log would hold something other than
  // this one line.
  const std::string awkward = std::string(scratch.path()) + "/a b;$(x) 'c'.pdf";
  ASSERT_TRUE(open_path_in_shell(awkward, false, opener, reveal));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string lines;
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    lines = text.str();
    if (!lines.empty() && lines.back() == '\n') break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(lines, awkward + "\n");
  EXPECT_TRUE(reveal.shown.empty());

  // With the flag true the path goes to the reveal and not to the opener. The file need not exist,
  // since the fake only records its name.
  EXPECT_TRUE(open_path_in_shell("/home/p/file.txt", true, opener, reveal));
  EXPECT_EQ(reveal.shown, std::vector<std::string>{"/home/p/file.txt"});
  // U+10000 is two UTF-16 units: 16,383 of them and "/" make 32,767.
  std::string four_byte;
  for (int i = 0; i < 16'383; ++i) four_byte += "\xF0\x90\x80\x80";
  // The explicit length of 4 keeps the NUL inside the second string, and the lone 0xFF byte in the
  // last is not valid UTF-8.
  for (const std::string& refused :
       {std::string(), std::string("/a\0b", 4), std::string(kShellPathMaxUnits + 1, 'a'), "/" + four_byte,
        std::string("/\xff")}) {
    EXPECT_FALSE(open_path_in_shell(refused, true, opener, reveal));
  }
  // Still only the earlier path: the refused ones are stopped before the reveal is called.
  EXPECT_EQ(reveal.shown.size(), 1u);
  EXPECT_TRUE(open_path_in_shell(std::string(kShellPathMaxUnits, 'a'), true, opener, reveal));
}

}  // namespace media_operations_test
}  // namespace nomvel::desktop
