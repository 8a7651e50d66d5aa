#pragma once
// A dump compared byte for byte with its golden file in tests/; scripts/update-registry-golden sets
// NOMVEL_UPDATE_REGISTRY_GOLDEN=1 to write the file instead (the test is then skipped).

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace nomvel::ipc::golden_file {

inline void expect_golden(const std::string& dump, std::string_view file) {
  const std::string path = std::string(NOMVEL_SOURCE_DIR) + "/tests/" + std::string(file);
  if (const char* update = std::getenv("NOMVEL_UPDATE_REGISTRY_GOLDEN"); update && *update == '1') {
    std::ofstream(path, std::ios::binary) << dump;
    GTEST_SKIP() << "wrote " << path;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << "missing " << path;
  std::stringstream golden;
  golden << in.rdbuf();
  EXPECT_EQ(dump, golden.str()) << file << " changed: run scripts/update-registry-golden and review the diff";
}

}  // namespace nomvel::ipc::golden_file
