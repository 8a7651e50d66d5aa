/*
 * Builds and tears down the environment the namespace tests run in, and names the paths they
 * inspect. The constructor makes the folder tree, redirects HOME and records the options; open()
 * then passes those options to the storage code, and the path helpers say where its folders and
 * lock file belong below home. HOME belongs to the whole process, so objects that overlap must be
 * destroyed in reverse order. The free functions look at or change nodes directly by path.
 */
#pragma once
// A scratch home folder for the namespace tests: a fresh folder below the system's temporary folder, with $HOME
// pointing at its "home" folder for the life of the object, and the scratch folder's file-system type as the one
// allowed type.

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "nomvel/private_fs/native_storage.hpp"

namespace nomvel::private_fs::test_support {

class ScratchHome {
 public:
  ScratchHome() {
    // mkdtemp overwrites the X characters in place, so the pattern has to be a writable string;
    // afterwards it holds the real path.
    std::string pattern = (std::filesystem::temp_directory_path() / "nomvel-private-fs-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = pattern;
    home_ = root_ + "/home";
    mkdir(home_.c_str(), 0700);
    // Copied before set_home, because setenv may invalidate the pointer getenv returned.
    if (const char* old = std::getenv("HOME")) saved_home_ = old;
    set_home(home_);
    struct statfs info {};
    statfs(root_.c_str(), &info);
    options_.file_systems = {static_cast<std::uint64_t>(info.f_type)};
  }
  ~ScratchHome() {
    // A HOME that was unset at the start is unset again, not left as an empty value.
    if (saved_home_) setenv("HOME", saved_home_->c_str(), 1);
    else unsetenv("HOME");
    // With an error code, a file-system failure during removal does not throw out of the
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  // A copy would remove the same folder and restore HOME a second time.
  ScratchHome(const ScratchHome&) = delete;
  ScratchHome& operator=(const ScratchHome&) = delete;

  static void set_home(const std::string& path) { setenv("HOME", path.c_str(), 1); }

  const std::string& root() const { return root_; }
  const std::string& home() const { return home_; }
  const NativeStorageOptions& options() const { return options_; }
  std::uint64_t file_system() const { return options_.file_systems.front(); }

  std::string marker() const { return home_ + "/" + std::string(kMarkerFolderName); }
  std::string app(StorageAppKind kind = StorageAppKind::App) const {
    return marker() + "/" + std::string(app_folder_name(kind));
  }
  std::string anchor(StorageAppKind kind = StorageAppKind::App) const {
    return app(kind) + "/" + std::string(kAnchorLockFileName);
  }

  std::expected<PrivateNamespace, PrivateFsError> open(StorageAppKind kind = StorageAppKind::App,
                                                       const std::optional<QaSessionId>& session = {}) const {
    return open_native_storage_root(kind, session, options_);
  }

 private:
  std::string root_;
  std::string home_;
  std::optional<std::string> saved_home_;
  NativeStorageOptions options_;
};

// Permission bits with setuid, setgid and sticky, without the file type. A failed lstat gives 0,
// the same as a node of mode 0000.
inline std::uint32_t mode_of(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// lstat does not follow links, so a dangling symbolic link counts as existing.
inline bool exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// False when the file system keeps no access lists; the caller skips.
inline bool set_access_acl(const std::string& path, const std::string& bytes, bool default_list = false) {
  const char* name = default_list ? "system.posix_acl_default" : "system.posix_acl_access";
  return setxattr(path.c_str(), name, bytes.data(), bytes.size(), 0) == 0;
}

}  // namespace nomvel::private_fs::test_support
