// Agent audit deliveries appended to a real "meta.sqlite": idempotent repeats, refusals that write nothing, the
// capacity of the event table and the answers of a store that takes no writes.

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "hub_fixture.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/store/hub/open_store_hub.hpp"
#include "nomvel/store/store_client.hpp"
#include "nomvel/store/hub/agent_audit.hpp"

namespace nomvel::store {
namespace agent_audit_test {

// A delivery of `count` events with ids first, first + 1, ...; `fill` marks the records' content.
AgentAuditDelivery delivery(std::uint64_t id, std::size_t count, std::uint64_t first = 1, std::uint8_t fill = 7) {
  AgentAuditDelivery d;
  d.manifest_id = {0xAB, 1, 2, 3};
  d.supervisor_id = 42;
  d.delivery_id = id;
  d.event_count = static_cast<std::uint32_t>(count);
  for (std::size_t i = 0; i < count; ++i) {
    AgentAuditEvent e;
    e.manifest_id = d.manifest_id;
    e.supervisor_id = d.supervisor_id;
    e.event_id = first + i;
    e.recorded_at = 1'800'000'000'000 + i;
    e.record.fill(fill);
    // Set after the fill, which would otherwise overwrite it. The refusal test changes this byte
    // to 0x02 to get a record of another version.
    e.record[0] = 0x01;
    d.events.push_back(e);
  }
  d.first_event_id = first;
  // With count 3 and first 1 the last id is 3. With count 0 it is 0, one below the first id, so
  // the empty delivery has no valid id range either.
  d.last_event_id = first + count - 1;
  return d;
}

class AgentAudit : public test_support::HubTest {
 protected:
  // "deliveries,events" as the state row counts them and as the tables hold them.
  std::string counts() {
    Connection registry = open_store("meta.sqlite");
    // The pair before the bar comes from the counters in the state row, the pair after it from
    // counting rows. "2,4|2,4" is two deliveries with four events in both places; differing pairs
    // mean that the counters and the tables went apart.
    return text(registry,
                "SELECT format('%d,%d|%d,%d', delivery_count, event_count, "
                "(SELECT count(*) FROM agent_audit_deliveries), (SELECT count(*) FROM agent_audit_events)) "
                "FROM agent_audit_state");
  }
};

TEST_F(AgentAudit, ARepeatedDeliveryIsStoredOnceAndAcknowledgedEachTime) {
  StoreHubState hub = open_hub();
  const AgentAuditDelivery d = delivery(1, 3);
  EXPECT_EQ(serve_agent_audit_append(hub, d), AgentAuditOutcome::stored);
  EXPECT_EQ(serve_agent_audit_append(hub, d), AgentAuditOutcome::stored);
  EXPECT_EQ(check_agent_audit_delivery(hub.registry, d), AgentAuditCheck::identical);
  // Event id 4 follows the ids 1 to 3 of the first delivery, which gives 2 deliveries and 3 + 1 =
  // 4 events. The repeat above adds to neither number.
  EXPECT_EQ(serve_agent_audit_append(hub, delivery(2, 1, 4)), AgentAuditOutcome::stored);
  EXPECT_EQ(counts(), "2,4|2,4");
}

TEST_F(AgentAudit, ADeliveryBreakingItsRulesIsRefusedWithoutAWrite) {
  struct Case {
    const char* name;
    AgentAuditDelivery delivery;
  };
  AgentAuditDelivery unordered = delivery(1, 3);
  std::swap(unordered.events[1].event_id, unordered.events[2].event_id);
  // The swap leaves the ids 1, 3, 2. The last id is set to 2 to agree with the last event, so that
  // the order is the one rule broken.
  unordered.last_event_id = unordered.events.back().event_id;
  AgentAuditDelivery last_differs = delivery(1, 3);
  // The events still end at id 3 while the delivery now names 4.
  last_differs.last_event_id += 1;
  AgentAuditDelivery count_differs = delivery(1, 3);
  count_differs.event_count = 2;
  AgentAuditDelivery other_supervisor = delivery(1, 3);
  other_supervisor.events[1].supervisor_id = 43;
  AgentAuditDelivery bad_record = delivery(1, 3);
  bad_record.events[2].record[0] = 0x02;
  const Case cases[] = {
      {"17 events", delivery(1, 17)},
      {"no events", delivery(1, 0)},
      {"event ids out of order", unordered},
      {"the last id differs", last_differs},
      {"the count differs", count_differs},
      {"an event of another supervisor", other_supervisor},
      {"a record of another version", bad_record},
      {"delivery id 0", delivery(0, 1)},
  };
  // One hub serves all the cases, so the single count after the loop covers them together: a write
  // by any of them would show there.
  StoreHubState hub = open_hub();
  for (const Case& c : cases) {
    EXPECT_EQ(serve_agent_audit_append(hub, c.delivery), AgentAuditOutcome::refused) << c.name;
  }
  EXPECT_EQ(counts(), "0,0|0,0");
}

TEST_F(AgentAudit, AKeyStoredWithOtherContentIsRefusedNotLeftUncertain) {
  StoreHubState hub = open_hub();
  ASSERT_EQ(serve_agent_audit_append(hub, delivery(1, 2)), AgentAuditOutcome::stored);
  // All three reuse delivery id 1 of the same supervisor: one with other record bytes, one with
  // three events instead of two, one with event ids 5 and 6 instead of 1 and 2.
  for (const AgentAuditDelivery& other : {delivery(1, 2, 1, 9), delivery(1, 3), delivery(1, 2, 5)}) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(serve_agent_audit_append(hub, other), AgentAuditOutcome::refused);
    // The conflict is a definite answer, so nothing may be reported on stderr for it.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
  EXPECT_EQ(counts(), "1,2|1,2");
}

TEST_F(AgentAudit, TheEventCapacityTakesAWholeDeliveryOrNone) {
  // Only the count stands for the 262,140 stored events: the exact-step rule is lifted to place it.
  sql("DROP TRIGGER agent_audit_state_update_exact; UPDATE agent_audit_state SET event_count = 262140");
  StoreHubState hub = open_hub();
  // 262,140 + 5 = 262,145 is one event over the limit of 262,144. The four events that would still
  // fit are not stored either.
  EXPECT_EQ(serve_agent_audit_append(hub, delivery(1, 5)), AgentAuditOutcome::capacity);
  EXPECT_EQ(counts(), "0,262140|0,0");
  // 262,140 + 4 meets the limit exactly and is taken.
  EXPECT_EQ(serve_agent_audit_append(hub, delivery(2, 4)), AgentAuditOutcome::stored);
  EXPECT_EQ(counts(), "1,262144|1,4");
  EXPECT_EQ(serve_agent_audit_append(hub, delivery(3, 1, 10)), AgentAuditOutcome::capacity);
}

TEST_F(AgentAudit, SessionRecoveryTakesNothing) {
  StoreHubState hub = open_hub();
  // Set by hand on an otherwise healthy store, so the answer depends on the recovery reason alone.
  hub.recovery_reason = "corrupt authoritative session snapshot";
  EXPECT_EQ(serve_agent_audit_append(hub, delivery(1, 1)), AgentAuditOutcome::not_taken);
  EXPECT_EQ(counts(), "0,0|0,0");
}

TEST_F(AgentAudit, EachAppendThroughTheActorIsAnsweredOnce) {
  platform::ManualClock clock;
  auto started = start_storage_actor(std::make_unique<OpenStoreHub>(open_hub()), clock);
  ASSERT_TRUE(started) << started.error().display_text();
  std::mutex mutex;
  std::vector<AgentAuditOutcome> answers;
  // Every call makes a new callback that refers to the mutex and the vector of this test. Both
  // must outlive the actor's use of them, and the lock is needed because the actor answers from
  // its own thread.
  const auto reply = [&] {
    return [&](AgentAuditOutcome outcome) {
      std::lock_guard lock(mutex);
      answers.push_back(outcome);
    };
  };
  EXPECT_EQ(request_agent_audit_append(*started, delivery(1, 2), reply()), AuditAnswer::accepted);
  EXPECT_EQ(request_agent_audit_append(*started, delivery(1, 2), reply()), AuditAnswer::accepted);
  // Accepted says only that the append was queued. The 17 events are one too many, which the store
  // finds later and tells through the reply.
  EXPECT_EQ(request_agent_audit_append(*started, delivery(2, 17), reply()), AuditAnswer::accepted);
  // The answers are complete only after the flush has passed the three queued appends.
  ASSERT_TRUE(started->flush_store());
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(answers, (std::vector{AgentAuditOutcome::stored, AgentAuditOutcome::stored, AgentAuditOutcome::refused}));
  }
  EXPECT_EQ(started->stop_storage_actor(clock.now() + std::chrono::seconds(10)), StopOutcome::stopped);
  EXPECT_EQ(counts(), "1,2|1,2");
}

}  // namespace agent_audit_test
}  // namespace nomvel::store
