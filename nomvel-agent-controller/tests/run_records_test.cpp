#include "nomvel/agent_controller/run_records.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace nomvel::agent_controller {
namespace {

AgentRuntimeEvent run_data_event(std::uint8_t mark) {
  RuntimeData<2> data;
  data.payload[0] = mark;
  return AgentRuntimeEvent{data};
}

TEST(RunRecordsTest, TheDeferredInboxRefusesThe193rdEvent) {
  AgentRunRegistration registration;
  for (int i = 0; i < 192; ++i) {
    ASSERT_TRUE(defer_runtime_event(registration, run_data_event(static_cast<std::uint8_t>(i)))) << i;
  }
  EXPECT_EQ(defer_runtime_event(registration, run_data_event(255)),
            std::unexpected(ControllerFaultKind::of(FaultKind::Backpressure)));
  EXPECT_EQ(registration.deferred.size(), 192u);
  // The refused event was dropped: the inbox gives back the first 192 in arrival order.
  for (int i = 0; i < 192; ++i) EXPECT_EQ(registration.deferred.pop(), run_data_event(static_cast<std::uint8_t>(i)));
  EXPECT_FALSE(registration.deferred.pop());
}

TEST(RunRecordsTest, SupervisorStepsNeverTakeZeroNorPassTheLargestSequence) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t counter;
    bool taken;
    std::uint64_t counter_after;
  };
  const std::vector<Case> cases = {{1, true, 2}, {kMax - 1, true, kMax}, {0, false, 0}, {kMax, false, kMax}};
  for (const auto& c : cases) {
    AgentRunRegistration registration;
    registration.supervisor_sequence = c.counter;
    record_fault_site({"nomvel-agent-controller/earlier", 1});
    const int line = __LINE__ + 1;
    const auto step = take_supervisor_sequence(registration);
    EXPECT_EQ(step.has_value(), c.taken) << c.counter;
    EXPECT_EQ(registration.supervisor_sequence, c.counter_after) << c.counter;
    if (c.taken) {
      EXPECT_EQ(*step, c.counter);
      EXPECT_EQ(read_fault_site(), "nomvel-agent-controller/earlier:1");
    } else {
      EXPECT_EQ(step.error(), ControllerFaultKind::of(FaultKind::Contract));
      EXPECT_EQ(read_fault_site(), "nomvel-agent-controller/tests/run_records_test.cpp:" + std::to_string(line));
    }
  }
}

TEST(RunRecordsTest, EventsAndRequestsAreTaggedByKind) {
  const std::vector<AgentRuntimeEvent> events = {
      {RuntimeStart{}},
      {SupervisorReply{.answer_kind = 5, .sequence = 7, .context = {1, 2}, .claim = {}, .failure = NativeFault::Stale}},
      {RuntimeData<2>{}},
      {RuntimeData<3>{}},
      {RuntimeData<4>{}},
      {ContextLostNotice<5>{{1, 2}}},
      {ContextLostNotice<6>{{1, 2}}},
      {RuntimeCancellation{}},
      {RuntimeShutdown{}},
      {InBandFault{ControllerFaultKind::with(FaultKind::Native, NativeFault::TimedOut)}},
  };
  for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].kind(), i);
  EXPECT_NE(events[3], events[4]);
  EXPECT_EQ(SupervisorRequest{ActivationRequest{}}.kind(), 1u);
  EXPECT_EQ(SupervisorRequest{ClaimRequest{}}.kind(), 2u);
  EXPECT_EQ(SupervisorRequest{CloseRequest{}}.kind(), 3u);
}

}  // namespace
}  // namespace nomvel::agent_controller
