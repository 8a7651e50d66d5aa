#pragma once
// A file system of a given type mounted on a scratch folder for one test, in a mount namespace of the test's own.

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "nomvel/platform/fakes.hpp"

namespace mounted_folder {

// A file system mounted on a scratch folder, in a mount namespace of the test's own (which needs CAP_SYS_ADMIN, as
// root in CI has): ramfs holds no extended attributes at all, tmpfs holds user attributes longer than a disk's
// block.
class MountedFolder {
 public:
  explicit MountedFolder(const char* type) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      refusal_ = std::string("a mount namespace needs CAP_SYS_ADMIN: ") + std::strerror(errno);
      return;
    }
    if (::mkdir(path_.c_str(), 0700) != 0 || ::mount("none", path_.c_str(), type, 0, nullptr) != 0) {
      refusal_ = std::string("cannot mount ") + type + ": " + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~MountedFolder() {
    if (mounted_) EXPECT_EQ(::umount2(path_.c_str(), MNT_DETACH), 0);
  }
  const std::string& refusal() const { return refusal_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  nomvel::platform::ScratchDirectory scratch_;
  std::string path_ = scratch_ / "mounted";
  std::string refusal_;
  bool mounted_ = false;
};

}  // namespace mounted_folder
