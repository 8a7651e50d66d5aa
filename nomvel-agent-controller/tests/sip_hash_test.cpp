#include "nomvel/agent_controller/sip_hash.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "support/reference_sip_hash.hpp"

namespace nomvel::agent_controller {
namespace {

using testing::reference_sip_hash_1_3;

TEST(SipHashTest, MatchesAnIndependentImplementationAtEveryTailLength) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t length = 0; length <= 33; ++length) {
    EXPECT_EQ(sip_hash_1_3(bytes), reference_sip_hash_1_3(bytes)) << length;
    bytes.push_back(static_cast<std::uint8_t>(length * 37 + 1));
  }
}

TEST(SipHashTest, FixedValuesHoldOneByOneAndAsAWhole) {
  // Reference values of SipHash-1-3 with zero keys, from a second implementation.
  const struct {
    std::string_view text;
    std::uint64_t hash;
  } cases[] = {
      {"a", 0x407448d2b89b1813ULL},
      {"abcdefgh", 0x3f7b849c0b8e35eaULL},
      {"0123456789abcdef012", 0x2b82138dc2191982ULL},
  };
  for (const auto& c : cases) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(c.text.data());
    EXPECT_EQ(sip_hash_1_3({bytes, c.text.size()}), c.hash) << c.text;
    SipHash13 pieces;
    for (const char ch : c.text) pieces.update_byte(static_cast<std::uint8_t>(ch));
    EXPECT_EQ(pieces.finish(), c.hash) << c.text;
  }
}

TEST(SipHashTest, PiecesOfEverySplitHashAsTheirConcatenation) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < 29; ++i) bytes.push_back(static_cast<std::uint8_t>(i * 11 + 3));
  const std::uint64_t whole = reference_sip_hash_1_3(bytes);
  // A first piece that leaves a word half filled, then whole words, then a tail: every way the pieces meet.
  for (std::size_t first = 0; first <= bytes.size(); ++first) {
    for (std::size_t second = first; second <= bytes.size(); second += 5) {
      SipHash13 hash;
      const std::span<const std::uint8_t> all(bytes);
      hash.update(all.subspan(0, first));
      hash.update(all.subspan(first, second - first));
      hash.update(all.subspan(second));
      EXPECT_EQ(hash.finish(), whole) << first << " " << second;
    }
  }
  SipHash13 mixed;
  mixed.update(std::string_view("\x03\x0e"));
  mixed.update_u64(0x5a4f44392e231819ULL);
  EXPECT_EQ(mixed.finish(),
            reference_sip_hash_1_3(std::vector<std::uint8_t>{3, 14, 0x19, 0x18, 0x23, 0x2e, 0x39, 0x44, 0x4f, 0x5a}));
}

}  // namespace
}  // namespace nomvel::agent_controller
