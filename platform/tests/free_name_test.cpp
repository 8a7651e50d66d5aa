// A finished file moved to its final name on real folders: whatever already holds a name keeps it, and the file
// takes the next numbered name, within one file system and across two (the memory-backed /dev/shm against the
// scratch folder's disk, where they differ).

#include "nomvel/platform/free_name.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "nomvel/platform/declared_types.hpp"
#include "nomvel/platform/fakes.hpp"

namespace free_name_test {

using namespace nomvel::platform;
using nomvel::platform::declared_types::read_whole;
namespace fs = std::filesystem;

TEST(FreeName, AHeldNameIsNeverTakenFromItsHolder) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*hold)(const fs::path& folder);  // what holds names of the folder before the move
    const char* taken;
  };
  // For the link to nowhere, a check that follows links would call the name free, so that row
  // catches a move that replaces the link.
  const Case kCases[] = {
      {"a free name", [](const fs::path&) {}, "report.pdf"},
      {"a file", [](const fs::path& f) { std::ofstream(f / "report.pdf") << "mine"; }, "report (1).pdf"},
      {"a link to nowhere", [](const fs::path& f) { fs::create_symlink(f / "gone", f / "report.pdf"); },
       "report (1).pdf"},
      {"a folder", [](const fs::path& f) { fs::create_directory(f / "report.pdf"); }, "report (1).pdf"},
      {"the name and its first number",
       [](const fs::path& f) {
         std::ofstream(f / "report.pdf") << "mine";
         std::ofstream(f / "report (1).pdf") << "mine";
       },
       "report (2).pdf"},
  };
  ScratchDirectory disk;
  struct stat shm {};
  struct stat scratch {};
  // Without /dev/shm, or when it shares a device with the scratch folder, the rounds across file
  // systems are skipped and the others still run.
  const bool two_file_systems = ::stat("/dev/shm", &shm) == 0 && ::stat(disk.path().c_str(), &scratch) == 0 &&
                                shm.st_dev != scratch.st_dev;
  int n = 0;
  for (const Case& c : kCases) {
    for (const bool across : {false, true}) {
      if (across && !two_file_systems) continue;
      SCOPED_TRACE(std::string(c.name) + (across ? ", across file systems" : ""));
      // The process id keeps test runs side by side apart in /dev/shm, which they share.
      const fs::path from = across ? fs::path("/dev/shm") / ("nomvel-free-name-" + std::to_string(::getpid()))
                                   : fs::path(disk / "staging");
      // A new number for each round, so files left by the round before hold no names in this one.
      const fs::path to = disk / ("folder-" + std::to_string(++n));
      fs::create_directories(from);
      fs::create_directories(to);
      std::ofstream(from / "staged") << "the bytes";
      c.hold(to);
      // Taken before the move, with symlink_status, so that a link is recorded as a link and can
      // be compared afterwards.
      std::vector<std::pair<fs::path, fs::file_type>> held;
      for (const auto& entry : fs::directory_iterator(to)) held.emplace_back(entry.path(), entry.symlink_status().type());

      const File from_folder(::open(from.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      const File to_folder(::open(to.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      const auto moved = move_to_free_name(from_folder.fd(), "staged", to_folder.fd(), "report.pdf",
                                           AcrossFileSystems::copy);
      ASSERT_TRUE(moved) << moved.error().error;
      EXPECT_EQ(*moved, c.taken);
      EXPECT_EQ(read_whole(to / *moved), "the bytes");
      // Even a link left under the old name would count as a failure.
      EXPECT_FALSE(fs::exists(fs::symlink_status(from / "staged")));
      for (const auto& [path, type] : held) {
        EXPECT_EQ(fs::symlink_status(path).type(), type) << path;
        // Only regular files have contents to compare; for links and folders the unchanged type is
        // the check.
        if (type == fs::file_type::regular) EXPECT_EQ(read_whole(path), "mine") << path;
      }
      // The staging folder is reused by later rounds, and in /dev/shm it lies outside the scratch
      // directory.
      fs::remove_all(from);
    }
  }
}

}  // namespace free_name_test
