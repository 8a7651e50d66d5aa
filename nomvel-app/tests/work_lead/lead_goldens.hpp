#pragma once
// The lead's schemas and tool texts as reviewed files: compact JSON with sorted members, or plain text, each without
// a final line feed.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "nomvel_test_paths.hpp"

namespace lead_goldens {

inline std::string read_lead_golden(std::string_view name) {
  const std::string path = std::string(NOMVEL_SOURCE_DIR) + "/tests/data/work_lead/" + std::string(name);
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "missing " << path;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace lead_goldens
