/*
 * Tests two small bridges of the agent: the completion of a cookie read and the answer to a
 * hand-over question. Recording doubles stand in for the agent context and the step, and note each
 * call in order. A table of cases then compares what was recorded with what each input should
 * cause.
 */
#include "nomvel/engine/agent_bridges.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace agent_bridges_test {

using namespace nomvel::engine;
namespace wv = nomvel::platform::webview2;

// An agent context that records what the read completion did with it, in order.
class RecordingContext final : public AgentCookieReadContext {
 public:
  bool has_request = true;
  bool open = true;
  bool in_flight = true;
  std::vector<std::string> calls;

  void clear_cookie_read_in_flight() override { in_flight = false; }
  std::optional<AgentCookieReadRequest> take_cookie_read_request() override {
    // The exchange hands the request out once; a second take answers nullopt, as does a context
    // set up without one.
    if (!std::exchange(has_request, false)) return std::nullopt;
    // The reply writes through this, so the context must outlive the request.
    return AgentCookieReadRequest{5, [this](bool ok) { calls.push_back(ok ? "answered ok" : "answered failure"); }};
  }
  bool port_open() override { return open; }
  void agent_context_deadline_step(AgentCookieReadRequest request, std::size_t cookies) override {
    calls.push_back("step " + std::to_string(request.id) + " with " + std::to_string(cookies));
  }
  void drain_agent_context_items() override { calls.push_back("drained"); }
};

// Names run from c0 upwards, so the cookies differ and only their number matters to the cases.
std::vector<wv::Cookie> cookies(std::size_t count) {
  std::vector<wv::Cookie> made(count);
  for (std::size_t i = 0; i < count; ++i) made[i] = wv::Cookie{.name = "c" + std::to_string(i), .value = "1", .domain = "a.test"};
  return made;
}

TEST(AgentCookieReadCompletion, ContinuesTheStepWithTheCountOrFailsTheRequestAndDrainsTheContext) {
  struct Case {
    const char* name;
    wv::Hr hr;
    std::size_t count;
    bool open;
    bool has_request;
    std::vector<std::string> calls;
  };
  // A failure answers the request first and drains the waiting items afterwards; the order of the
  // two strings is part of the check.
  const std::vector<std::string> failed{"answered failure", "drained"};
  // Up to and including 8,192 cookies the step continues with the count; 8,193 fails the request.
  // A closed port fails it even when the read succeeded, and with no request waiting nothing is
  // answered or drained.
  const std::vector<Case> cases{
      {"three cookies", wv::S_OK, 3, true, true, {"step 5 with 3"}},
      {"no cookie", wv::S_OK, 0, true, true, {"step 5 with 0"}},
      {"8,192 cookies", wv::S_OK, 8'192, true, true, {"step 5 with 8192"}},
      {"8,193 cookies", wv::S_OK, 8'193, true, true, failed},
      {"a failed call", wv::E_FAIL, 1, true, true, failed},
      {"the port closed", wv::S_OK, 1, false, true, failed},
      {"no request waiting", wv::S_OK, 1, true, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingContext context;
    context.open = c.open;
    context.has_request = c.has_request;
    agent_cookie_read_completed(context, c.hr, cookies(c.count));
    // Cleared in every case, even with no request to answer; otherwise the context would still
    // count a read as running.
    EXPECT_FALSE(context.in_flight);
    EXPECT_EQ(context.calls, c.calls);
  }
}

class RecordingHandOver final : public AgentHandOverStep {
 public:
  bool in_time = true;
  std::vector<int> handed;
  bool operation_within_time() override { return in_time; }
  void hand_over(std::uint8_t value) override { handed.push_back(value); }
};

TEST(AgentHandOverAnswer, OnlyACanonicalNumberUpTo24InTimeIsHandedOverAndOnlyTheFirstAnswerIsRead) {
  struct Case {
    const char* name;
    std::string answer;
    bool in_time;
    std::vector<int> handed;
  };
  // Accepted are plain digits from 0 to 24. A leading zero, sign, fraction or quotes refuse the
  // answer even where the number would be in range, and a late answer is refused whatever it says.
  const std::vector<Case> cases{
      {"zero", "0", true, {0}},
      {"twenty-four", "24", true, {24}},
      {"twenty-five", "25", true, {}},
      {"a leading zero", "07", true, {}},
      {"a sign", "-1", true, {}},
      {"a fraction", "7.0", true, {}},
      {"a quoted number", "\"7\"", true, {}},
      {"null", "null", true, {}},
      {"empty", "", true, {}},
      {"too late", "3", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingHandOver step;
    step.in_time = c.in_time;
    AgentHandOverAnswer answer(step);
    // The first answer uses up the reader even when it is refused: after 25, the valid 1 below
    // still hands nothing over.
    answer.answered(c.answer);
    answer.answered("1");  // a second answer is never read
    EXPECT_EQ(step.handed, c.handed);
  }
}

}  // namespace agent_bridges_test
