#include "nomvel/agentic/agent_protocol/extraction_request.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "digest_testing.hpp"

namespace extraction_request_test {

using namespace nomvel::agentic::agent_protocol;
using agent_protocol_testing::hex;

Digest filled(std::uint8_t value) {
  Digest digest;
  digest.fill(value);
  return digest;
}

Digest counting() {
  Digest digest;
  for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<std::uint8_t>(i);
  return digest;
}

TEST(ExtractionRequestDigest, IsTheTaggedHashOfTheThreeDigestsInOrder) {
  const Digest digest = extraction_request_digest(filled(1), filled(2), counting());
  EXPECT_EQ(hex(digest), "995edbda1d1b804a7b0c76caff21f6ed6dfd87910ba2097bfa999740ee149cd0");

  // The 38-byte tag, its zero byte, then the schema, evidence and observation digests as they are.
  std::string laid_out = "nomvel.semantic-extraction-request.v01";
  ASSERT_EQ(laid_out.size(), 38U);
  laid_out.push_back('\0');
  laid_out.append(32, '\x01');
  laid_out.append(32, '\x02');
  for (int i = 0; i < 32; ++i) laid_out.push_back(static_cast<char>(i));
  EXPECT_EQ(digest, agent_protocol_testing::sha256(laid_out));

  EXPECT_NE(extraction_request_digest(filled(2), filled(1), counting()), digest) << "schema and evidence swapped";
}

}  // namespace extraction_request_test
