// The removal of a profile's folders under real data roots: what is removed, what is never followed or touched, and
// how a folder that stays is tried again, with the removal's failures injected.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "nomvel/core/routines.hpp"
#include "nomvel/engine/profile_erasure_task.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/file_system.hpp"

namespace profile_erasure_folders_test {

using namespace nomvel::engine;
namespace fs = std::filesystem;
namespace platform = nomvel::platform;

constexpr ViewKey kProfile{0x0197'0000'0000'00AA, 0xBB};

struct Roots {
  fs::path base;
  std::string root;
  std::string folder;
  fs::path outside;
  Roots() {
    std::string pattern = (fs::temp_directory_path() / "profile-erasure-XXXXXX").string();
    base = fs::canonical(::mkdtemp(pattern.data()));
    root = (base / "profiles").string();
    fs::create_directory(root);
    const auto id = (static_cast<unsigned __int128>(kProfile.high) << 64) | kProfile.low;
    folder = root + "/" + nomvel::core::fixed_hex_lower(id, 32);
    outside = base / "outside";
    fs::create_directory(outside);
    std::ofstream(outside / "kept.txt") << "kept";
  }
  ~Roots() { fs::remove_all(base); }
  void make_folder() {
    fs::create_directories(fs::path(folder) / "Default");
    std::ofstream(fs::path(folder) / "Default" / "Cookies") << "c";
  }
};

TEST(ProfileFolders, OnlyTheProfilesOwnTreeGoesAndNothingOutsideItIsFollowed) {
  struct Case {
    const char* name;
    std::function<void(Roots&)> arrange;
    bool removed;
    bool folder_gone;
  };
  const Case cases[] = {
      {"a folder that never existed", [](Roots&) {}, true, true},
      {"a folder and its browser home",
       [](Roots& r) {
         r.make_folder();
         fs::create_directory(r.folder + ".browser-home");
       },
       true, true},
      {"a link inside the folder to a folder outside goes as a link",
       [](Roots& r) {
         r.make_folder();
         fs::create_directory_symlink(r.outside, fs::path(r.folder) / "Default" / "escape");
       },
       true, true},
      {"a link in the folder's place is neither followed nor removed",
       [](Roots& r) { fs::create_directory_symlink(r.outside, r.folder); }, false, false},
      {"a file in the folder's place stays", [](Roots& r) { std::ofstream(r.folder) << "f"; }, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Roots roots;
    c.arrange(roots);
    int pauses = 0;
    EXPECT_EQ(remove_profile_folders(platform::real_file_system(), {roots.root}, kProfile, kFolderRemovalAttempts,
                                     [&] { ++pauses; }),
              c.removed);
    EXPECT_EQ(!fs::exists(fs::symlink_status(roots.folder)), c.folder_gone);
    EXPECT_TRUE(fs::exists(roots.outside / "kept.txt")) << "nothing outside the profile goes";
    EXPECT_EQ(pauses, 0) << "a refusal is not tried again";
  }
  // No roots: nothing to remove. A root the host did not start with (reached through a link) fails and keeps its
  // folder.
  EXPECT_TRUE(remove_profile_folders(platform::real_file_system(), {}, kProfile, kFolderRemovalAttempts, {}));
  Roots roots;
  roots.make_folder();
  const fs::path linked = roots.base / "linked";
  fs::create_directory_symlink(roots.root, linked);
  EXPECT_FALSE(remove_profile_folders(platform::real_file_system(), {linked.string()}, kProfile, 40, {}));
  EXPECT_TRUE(fs::exists(roots.folder));
}

// A folder that stays after its removal is tried 40 times with a pause between tries, then the erasure fails; one
// that goes on a later try succeeds there.
TEST(ProfileFolders, AFolderThatStaysIsTriedFortyTimesAndOneThatGoesLaterSucceeds) {
  for (const int failing : {-1, 3}) {
    SCOPED_TRACE(failing);
    Roots roots;
    roots.make_folder();
    platform::FaultInjectingFileSystem faulty;
    faulty.fail(platform::FsOperation::remove_tree, roots.folder,
                platform::FsError::make(platform::FsErrorKind::other, "busy"), failing);
    int pauses = 0;
    const bool removed =
        remove_profile_folders(faulty, {roots.root}, kProfile, kFolderRemovalAttempts, [&] { ++pauses; });
    const int tries = failing < 0 ? kFolderRemovalAttempts : failing + 1;
    EXPECT_EQ(removed, failing >= 0);
    EXPECT_EQ(faulty.calls(platform::FsOperation::remove_tree, roots.folder), tries);
    EXPECT_EQ(pauses, tries - 1);
    EXPECT_EQ(fs::exists(roots.folder), failing < 0);
  }
  EXPECT_EQ(kFolderRemovalPause, std::chrono::milliseconds(50));
}

}  // namespace profile_erasure_folders_test
