#include "nomvel/agentic/agent_protocol/input_projection.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_protocol/digest_testing.hpp"
#include "agent_protocol/turn_request_fixtures.hpp"
#include "nomvel/agentic/agent_protocol/digest_tags.hpp"
#include "nomvel/agentic/agent_protocol/json_values.hpp"
#include "nomvel/agentic/agent_protocol/planning_requests.hpp"

namespace input_projection_test {

using namespace nomvel::agentic::agent_protocol;
using agent_protocol_testing::sha256;
using nlohmann::json;

std::string big_endian_bytes(std::uint64_t value) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(value >> (56 - 8 * i));
  return out;
}

std::string written_body() {
  auto body = build_planning_request(turn_request_fixtures::responses_route(),
                                     turn_request_fixtures::conversation_with(
                                         turn_request_fixtures::responses_step("call_1", "done")));
  EXPECT_TRUE(body);
  return *body;
}

ProviderRequestRecord record_of(std::string body, std::uint8_t variant = 0) {
  return ProviderRequestRecord{.identity = {.context_digest = {7, 7}, .run_sequence = 3, .turn_sequence = 9},
                               .body = std::move(body),
                               .variant = variant};
}

TEST(InputProjection, AWrittenBodyProjectsToItsInputMembersWithDigestsLaidOutByHand) {
  const std::string body = written_body();
  const auto projection = project_input_tokens(record_of(body));
  ASSERT_TRUE(projection);
  EXPECT_EQ(projection->identity, record_of(body).identity);

  json expected = json::parse(body);
  for (const char* dropped : {"include", "max_output_tokens", "reasoning", "service_tier", "stream", "store"}) {
    ASSERT_TRUE(expected.contains(dropped)) << dropped;
    expected.erase(dropped);
  }
  EXPECT_EQ(projection->text, compact_json(expected));
  EXPECT_TRUE(json::parse(projection->text).contains("input"));

  std::string projection_input(kInputProjectionDigestTag);
  projection_input += '\0';
  ASSERT_EQ(projection_input.size(), 40u);
  projection_input += big_endian_bytes(projection->text.size()) + projection->text;
  EXPECT_EQ(projection->projection_digest, sha256(projection_input));

  std::string request_input(kRequestIdentityDigestTag);
  ASSERT_EQ(request_input.size(), 32u);
  request_input += '\0';
  request_input += '\0';  // the variant byte
  request_input += big_endian_bytes(body.size()) + body;
  EXPECT_EQ(projection->request_digest, sha256(request_input));
  EXPECT_EQ(request_identity_digest(record_of(body)), projection->request_digest);
}

TEST(InputProjection, BodiesThatCannotBeCountedHaveNoProjection) {
  const json written = json::parse(written_body());
  struct Case {
    std::string name;
    std::string body;
    std::uint8_t variant = 0;
  };
  std::vector<Case> cases{
      {"variant 1", written.dump(), 1},
      {"not JSON", "{\"model\":", 0},
      {"an array", "[]", 0},
  };
  json unknown = written;
  unknown["temperature"] = 0.5;
  cases.push_back({"unknown member", unknown.dump()});
  for (const char* required :
       {"model", "input", "include", "max_output_tokens", "reasoning", "service_tier", "stream", "store"}) {
    json missing = written;
    missing.erase(required);
    cases.push_back({std::string("without ") + required, missing.dump()});
  }
  json oversized = written;
  oversized["input"].push_back({{"role", "user"}, {"content", std::string(3'145'728, 'x')}});
  cases.push_back({"projection text over 3,145,728 bytes", oversized.dump()});
  for (const Case& c : cases) EXPECT_FALSE(project_input_tokens(record_of(c.body, c.variant))) << c.name;

  // The optional members may be absent.
  json bare = written;
  for (const char* optional : {"instructions", "tools", "tool_choice", "parallel_tool_calls", "text", "truncation"}) {
    bare.erase(optional);
  }
  EXPECT_TRUE(project_input_tokens(record_of(bare.dump())));
}

TEST(InputProjection, OutputSideMembersChangeTheRequestButNotTheProjection) {
  const json written = json::parse(written_body());
  json streamed = written;
  streamed["stream"] = !written.at("stream").get<bool>();
  json tagged = written;
  tagged["metadata"] = {{"k", "v"}};
  const auto base = project_input_tokens(record_of(written.dump()));
  ASSERT_TRUE(base);
  for (const json& other : {streamed, tagged}) {
    const auto projection = project_input_tokens(record_of(other.dump()));
    ASSERT_TRUE(projection);
    EXPECT_EQ(projection->text, base->text);
    EXPECT_EQ(projection->projection_digest, base->projection_digest);
    EXPECT_NE(projection->request_digest, base->request_digest);
  }
  EXPECT_NE(request_identity_digest(record_of(written.dump(), 1)), base->request_digest);
}

}  // namespace input_projection_test
