#pragma once
// Shared by the record tests that run rows of JSON through a declared type.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "nomvel/json/json.hpp"
#include "nomvel/json/registry.hpp"

namespace nomvel::core::work::test_support {

inline constexpr std::string_view kRead = "(read)";

// The reader's message, or kRead when the text was accepted.
template <class T>
std::string refusal(std::string_view text) {
  auto r = json::read<T>(text, json::work_conventions);
  return r ? std::string(kRead) : r.error().message;
}

// Reads `text` as `value` and writes `value` back as the same bytes.
template <class T>
void expect_round_trip(const std::string& text, const T& value) {
  auto read = json::read<T>(text, json::work_conventions);
  ASSERT_TRUE(read) << text << ": " << read.error().to_string();
  EXPECT_EQ(*read, value) << text;
  EXPECT_EQ(json::write(value), text);
}

// A registry entry's declared field names, and its variant names, in order.
inline std::vector<std::string> field_names(const json::TypeEntry& e) {
  std::vector<std::string> out;
  for (const auto& f : e.fields) out.push_back(f.name);
  return out;
}
inline std::vector<std::string> variant_names(const json::TypeEntry& e) {
  std::vector<std::string> out;
  for (const auto& v : e.variants) out.push_back(v.name);
  return out;
}

}  // namespace nomvel::core::work::test_support
