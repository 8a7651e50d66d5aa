#pragma once
// A dump compared byte for byte with its golden file in tests/; scripts/update-registry-golden sets
// NOMVEL_UPDATE_REGISTRY_GOLDEN=1 to write the file instead (the test is then skipped). A mismatch prints the lines
// that differ between the common beginning and end, each with its line number, not the two whole texts.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel_test_paths.hpp"

namespace nomvel::ipc::golden_file {

inline std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    out.push_back(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  return out;
}

// "-" lines of the golden file, "+" lines of the dump, at most `shown` of each.
inline std::string line_diff(std::string_view golden, std::string_view dump, std::size_t shown = 40) {
  const auto g = lines_of(golden);
  const auto d = lines_of(dump);
  std::size_t head = 0;
  while (head < g.size() && head < d.size() && g[head] == d[head]) ++head;
  std::size_t tail = 0;
  while (tail < g.size() - head && tail < d.size() - head && g[g.size() - 1 - tail] == d[d.size() - 1 - tail]) ++tail;
  std::string out = "first difference at line " + std::to_string(head + 1) + "\n";
  const auto side = [&](const std::vector<std::string_view>& lines, char mark) {
    const std::size_t end = lines.size() - tail;
    for (std::size_t i = head; i < end && i < head + shown; ++i) {
      out += mark + std::to_string(i + 1) + ": " + std::string(lines[i]) + "\n";
    }
    if (end > head + shown) out += mark + std::string(" ... ") + std::to_string(end - head - shown) + " more\n";
  };
  side(g, '-');
  side(d, '+');
  if (golden.ends_with('\n') != dump.ends_with('\n')) out += "(the two differ in their final line feed)\n";
  return out;
}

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
  if (dump == golden.str()) return;
  ADD_FAILURE() << file << " changed: run scripts/update-registry-golden and review the diff\n"
                << line_diff(golden.str(), dump);
}

}  // namespace nomvel::ipc::golden_file
