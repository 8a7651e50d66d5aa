#pragma once
// A fixed model-facing text pinned by its length and a prefix of its SHA-256, so a test can hold the protocol's
// exact bytes without restating them.

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "agent_protocol/digest_testing.hpp"

namespace pinned_texts {

struct PinnedText {
  std::size_t bytes;
  const char* sha256;  // a prefix of the hex digest
};

inline void expect_pinned(std::string_view text, const PinnedText& pin, const std::string& name) {
  EXPECT_EQ(text.size(), pin.bytes) << name;
  EXPECT_TRUE(agent_protocol_testing::hex(agent_protocol_testing::sha256(text)).starts_with(pin.sha256)) << name;
}

}  // namespace pinned_texts
