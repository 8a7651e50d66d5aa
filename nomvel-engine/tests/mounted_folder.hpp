#pragma once
// A file system of a given type mounted on a scratch folder for one test, in a mount namespace of the test's own.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/loop.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nomvel/platform/fakes.hpp"

namespace mounted_folder {

extern "C" char** environ;

// Moves the test into a mount namespace of its own, so that nothing it mounts outlives it; a refusal, or "".
inline std::string own_mount_namespace() {
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("a mount namespace needs CAP_SYS_ADMIN: ") + std::strerror(errno);
  return {};
}

// A file system mounted on a scratch folder, in a mount namespace of the test's own (which needs CAP_SYS_ADMIN, as
// root in CI has): ramfs holds no extended attributes at all, tmpfs holds user attributes longer than a disk's
// block.
class MountedFolder {
 public:
  explicit MountedFolder(const char* type) {
    refusal_ = own_mount_namespace();
    if (!refusal_.empty()) return;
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

// A medium a person plugs in: an image made by its `mkfs` and mounted by its FUSE daemon, which is given the image
// (or, for a daemon that wants a block device, a loop device over it) and the mount point after `mount`'s words.
struct MediumKind {
  const char* name;
  const char* mkfs;
  std::initializer_list<const char*> mount;
  bool block_device;
};

// FAT and exFAT keep no modes: every entry shows the mount's.
inline const MediumKind kModelessMedia[] = {
    {"FAT", "mkfs.vfat", {"fusefat", "-o", "rw+"}, false},
    {"exFAT", "mkfs.exfat", {"mount.exfat-fuse"}, true},
};

// A 16 MiB image of `kind` mounted on a scratch folder for one test, in a mount namespace of the test's own where it
// can have one (root, /dev/fuse and for exFAT a free loop device, as CI has); `refusal()` says why it could not be.
class MountedMedium {
 public:
  explicit MountedMedium(const MediumKind& kind) : refusal_(mount(kind)) {}
  ~MountedMedium() {
    if (mounted_) EXPECT_EQ(::umount2(path_.c_str(), MNT_DETACH), 0);
    if (loop_ >= 0) ::close(loop_);  // the device goes free once the daemon lets it go
  }
  MountedMedium(const MountedMedium&) = delete;
  MountedMedium& operator=(const MountedMedium&) = delete;

  const std::string& refusal() const { return refusal_; }
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  // Makes and mounts the medium; why it could not be, or "".
  std::string mount(const MediumKind& kind) {
    // A process that already runs threads (a browser's test) cannot have a namespace of its own: there the medium
    // is mounted where the process is, and detached at its end all the same.
    static_cast<void>(own_mount_namespace());
    const std::string image = scratch_ / "medium.img";
    const nomvel::platform::File made(::open(image.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600));
    if (made.fd() < 0 || ::ftruncate(made.fd(), 16 << 20) != 0) return "cannot make the image";
    if (!run({kind.mkfs, image.c_str()})) return std::string(kind.mkfs) + " is missing or failed";
    std::string source = image;
    if (kind.block_device) {
      source = attach_loop(image);
      if (source.empty()) return "no free loop device";
    }
    if (::mkdir(path_.c_str(), 0755) != 0) return "cannot make the mount point";
    std::vector<const char*> words(kind.mount);
    words.push_back(source.c_str());
    words.push_back(path_.c_str());
    if (!run(words)) return std::string(*kind.mount.begin()) + " is missing or could not mount";
    struct statfs fs {};
    if (::statfs(path_.c_str(), &fs) != 0 || fs.f_type != 0x65735546) return "the daemon mounted nothing";
    mounted_ = true;
    return {};
  }

  // Runs the words as a command, its output dropped, and answers whether it ended with 0.
  static bool run(const std::vector<const char*>& words) {
    std::vector<char*> argv;
    for (const char* w : words) argv.push_back(const_cast<char*>(w));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      errno = spawned;
      return false;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  // A free loop device over the image, cleared when its last holder closes it; its path, or "".
  std::string attach_loop(const std::string& image) {
    const nomvel::platform::File control(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
    const int number = control.fd() < 0 ? -1 : ::ioctl(control.fd(), LOOP_CTL_GET_FREE);
    if (number < 0) return {};
    const std::string device = "/dev/loop" + std::to_string(number);
    const nomvel::platform::File backing(::open(image.c_str(), O_RDWR | O_CLOEXEC));
    loop_ = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
    if (backing.fd() < 0 || loop_ < 0 || ::ioctl(loop_, LOOP_SET_FD, backing.fd()) != 0) return {};
    loop_info64 info {};
    info.lo_flags = LO_FLAGS_AUTOCLEAR;
    if (::ioctl(loop_, LOOP_SET_STATUS64, &info) != 0) return {};
    return device;
  }

  nomvel::platform::ScratchDirectory scratch_;
  std::string path_ = scratch_ / "mounted";
  bool mounted_ = false;
  int loop_ = -1;
  std::string refusal_;  // made last: making it mounts the medium
};

}  // namespace mounted_folder
