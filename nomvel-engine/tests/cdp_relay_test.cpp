#include "nomvel/engine/cdp_relay.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "relay_event_params.hpp"

namespace cdp_relay_test {

using namespace nomvel::engine;
using Json = nlohmann::json;

using namespace relay_event_params;

TEST(CdpRelay, OnlyTheFixedEventsAreDispatchedAsTheRuntimeWroteThem) {
  const std::vector<RelayRow> rows = relay_rule_rows();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const RelayProposal read = read_relay_proposal(row.value, kAttempt, 0);
    const auto* input = std::get_if<RelayedInput>(&read);
    if (!row.method) {
      EXPECT_TRUE(std::holds_alternative<RelayRefused>(read));
      continue;
    }
    ASSERT_TRUE(input);
    EXPECT_EQ(input->method, *row.method);
    // The parameters go to the Input method as the runtime wrote them.
    EXPECT_EQ(Json::parse(input->params), Json::parse(row.value.substr(3))["p"]);
  }
}

TEST(CdpRelay, AVerdictIsReadWithinItsBoundAndAnAttemptDispatchesAtMostItsEvents) {
  const auto verdict = read_relay_proposal("E2:applied", kAttempt, 3);
  ASSERT_TRUE(std::holds_alternative<RelayVerdictValue>(verdict));
  EXPECT_EQ(std::get<RelayVerdictValue>(verdict).value, "E2:applied");
  EXPECT_TRUE(std::holds_alternative<RelayVerdictValue>(
      read_relay_proposal(std::string(kMaxRelayVerdictBytes, 'v'), kAttempt, 0)));
  EXPECT_TRUE(std::holds_alternative<RelayRefused>(
      read_relay_proposal(std::string(kMaxRelayVerdictBytes + 1, 'v'), kAttempt, 0)));

  const std::string text = proposal("text", Json{{"text", "a"}}, kAttempt, kMaxRelayActions - 1);
  EXPECT_TRUE(std::holds_alternative<RelayedInput>(read_relay_proposal(text, kAttempt, kMaxRelayActions - 1)));
  const std::string past = proposal("text", Json{{"text", "a"}}, kAttempt, kMaxRelayActions);
  EXPECT_TRUE(std::holds_alternative<RelayRefused>(read_relay_proposal(past, kAttempt, kMaxRelayActions)));
}

}  // namespace cdp_relay_test
