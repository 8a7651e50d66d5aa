#pragma once
// What every test of the credential layer shares: secrets that carry the freed-secret spy's needle, so that a copy
// left in released memory or written to a log is found wherever it went, and a fixture that reads everything the
// case wrote to standard error and fails the case when a secret is among it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

#include "nomvel/platform/freed_secret_spy.hpp"

namespace credential_test {

// A secret of exactly `size` bytes that begins with the spy's needle and goes on with bytes of every value.
inline std::string needle_secret(std::size_t size) {
  std::string secret(freed_secret_spy::kPassword.substr(0, std::min(size, freed_secret_spy::kPassword.size())));
  for (std::size_t i = secret.size(); i < size; ++i) secret.push_back(static_cast<char>((i * 131 + 7) & 0xFF));
  return secret;
}

inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

class LogCheckedTest : public ::testing::Test {
 protected:
  void SetUp() override { ::testing::internal::CaptureStderr(); }
  void TearDown() override {
    const std::string written = ::testing::internal::GetCapturedStderr();
    std::fputs(written.c_str(), stderr);
    EXPECT_EQ(written.find(freed_secret_spy::kPassword), std::string::npos) << "a secret reached a log line";
  }
};

}  // namespace credential_test
