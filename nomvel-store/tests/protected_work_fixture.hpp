/*
 * Gives a test its own temporary folder, moves $HOME into it, and builds a hub state over an
 * in-memory registry with storage options that name the file system the folder lies on. SetUp does
 * not open the Work database, so the first call that needs it does. TearDown undoes what SetUp
 * did, so a test may call the pair by hand to start again from nothing.
 */
#pragma once
// A scratch home folder with $HOME pointing at it, and a store hub whose protected Work database lives below it.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "nomvel/store/hub/protected_work.hpp"

namespace nomvel::store::test_support {

class ProtectedWorkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "nomvel-protected-work-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so pattern holds the real folder
    // afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    home_ = root_ + "/home";
    ASSERT_EQ(mkdir(home_.c_str(), 0700), 0);
    if (const char* old = std::getenv("HOME")) saved_home_ = old;
    setenv("HOME", home_.c_str(), 1);
    struct statfs info {};
    statfs(root_.c_str(), &info);
    options_.file_systems = {static_cast<std::uint64_t>(info.f_type)};
    hub_.emplace(*Connection::open_in_memory());
    hub_->protected_work = std::make_shared<ProtectedWorkStorage>(private_fs::StorageIdentity{}, options_);
  }
  void TearDown() override {
    hub_.reset();
    // Restoring here also matters when SetUp runs again in one test: it would otherwise save the
    // scratch home as the old one.
    if (saved_home_) setenv("HOME", saved_home_->c_str(), 1);
    else unsetenv("HOME");
    std::filesystem::remove_all(root_);
  }

  StoreHubState& hub() { return *hub_; }
  std::string folder() const { return home_ + "/.nomvel-native-v1/app.nomvel"; }
  std::string file(std::string_view name) const { return folder() + "/" + std::string(name); }
  // The namespace made once and let go, so that a test can put files into it before the store opens it.
  void make_namespace() const {
    ASSERT_TRUE(private_fs::open_native_storage_root(private_fs::StorageAppKind::App, {}, options_));
  }
  static void touch(const std::string& path) {
    std::ofstream(path) << "";
    chmod(path.c_str(), 0600);
  }
  static bool exists(const std::string& path) {
    struct stat st {};
    // lstat does not follow links, so a link whose target is gone still counts as existing.
    return lstat(path.c_str(), &st) == 0;
  }
  std::int64_t query(std::string_view sql) {
    auto answer = guard_protected_work_operation(hub(), [&](Connection& c) -> std::int64_t {
      auto statement = c.prepare(sql);
      // -1 stands for a statement that fails or gives no row; a refused guard also fails the test.
      if (!statement) return -1;
      return query_one_row(*statement, {}, [](const Row& row) { return row.read_i64(0); }).value_or(-1);
    });
    EXPECT_TRUE(answer) << answer.error().display_text();
    return answer.value_or(-1);
  }

  std::string root_;
  std::string home_;
  std::optional<std::string> saved_home_;
  private_fs::NativeStorageOptions options_;
  std::optional<StoreHubState> hub_;
};

}  // namespace nomvel::store::test_support
