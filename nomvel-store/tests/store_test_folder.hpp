#pragma once
// A fresh folder under the system's temporary folder for each test, removed afterwards, and a connection to a real
// database file in it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "nomvel/store/connection.hpp"

namespace nomvel::store::test_support {

class StoreFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "-" + info->name();
    for (char& c : name)
      if (c == '/') c = '_';
    dir_ = std::filesystem::temp_directory_path() / ("nomvel-store-" + std::to_string(::getpid()) + "-" + name);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string file(const std::string& name) const { return (dir_ / name).string(); }

  Connection open(const std::string& name = "store.sqlite") {
    auto connection = Connection::open(file(name));
    if (!connection) {
      ADD_FAILURE() << connection.error().display_text();
      std::abort();
    }
    return std::move(*connection);
  }

  // Runs a script that must succeed.
  static void run(Connection& connection, std::string_view sql) {
    auto done = connection.execute_script(sql);
    ASSERT_TRUE(done.has_value()) << done.error().display_text();
  }

  std::filesystem::path dir_;
};

}  // namespace nomvel::store::test_support
