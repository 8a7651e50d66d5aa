#include "nomvel/agentic/agent_metrics/run_slots.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace nomvel::agentic::agent_metrics {
namespace run_slots_test {

using C = RunSlotCode;

SlotId128 id(std::uint8_t n, std::uint8_t first = 0) {
  SlotId128 value{};
  value[0] = first;
  value[15] = n;
  return value;
}

RunSlotRequest request(std::uint8_t n, std::uint8_t kind = 0) { return {id(n), id(n, 0x11), id(n, 0x22), kind}; }

// A registry holding slots 1 and 2 (ordinals 10 and 20, kind 0, mode 0) with one retired key.
RunSlotRegistry two_slots() {
  RunSlotRegistry registry;
  EXPECT_EQ(register_run_slot(registry, request(1), 10, 0, 0), C::Accepted);
  EXPECT_EQ(register_run_slot(registry, request(2), 20, 0, 0), C::Accepted);
  registry.retired.insert(id(9, 0x22));
  return registry;
}

TEST(RunSlots, Registration) {
  struct Row {
    const char* name;
    std::function<C(RunSlotRegistry&)> call;
    C expected;
  };
  const Row rows[] = {
      {"a new slot", [](auto& r) { return register_run_slot(r, request(3), 30, 0, 0); }, C::Accepted},
      {"a retired key", [](auto& r) { return register_run_slot(r, request(9), 90, 0, 0); }, C::KeyRetired},
      {"another kind", [](auto& r) { return register_run_slot(r, request(3, 1), 30, 0, 0); }, C::KindMismatch},
      {"an id present", [](auto& r) { return register_run_slot(r, request(1), 30, 0, 0); }, C::SlotPresent},
      {"an ordinal in use", [](auto& r) { return register_run_slot(r, request(3), 20, 0, 0); }, C::OrdinalInUse},
      {"sealed",
       [](auto& r) {
         r.sealed = true;
         return register_run_slot(r, request(3), 30, 0, 0);
       },
       C::Sealed},
      {"a ninth slot",
       [](auto& r) {
         for (std::uint8_t n = 3; n <= 8; ++n) EXPECT_EQ(register_run_slot(r, request(n), n * 10u, 0, 0), C::Accepted);
         return register_run_slot(r, request(10), 100, 0, 0);
       },
       C::SlotLimit},
      {"65 retired keys",
       [](auto& r) {
         for (std::uint8_t n = 0; n < 64; ++n) r.retired.insert(id(n, 0x33));
         return check_run_slots(r);
       },
       C::RetiredLimit},
      {"a slot under another key",
       [](auto& r) {
         r.slots.at(id(1)).request.id = id(7);
         return register_run_slot(r, request(3), 30, 0, 0);
       },
       C::Invariant},
  };
  for (const auto& row : rows) {
    RunSlotRegistry registry = two_slots();
    const std::size_t before = registry.slots.size();
    const C got = row.call(registry);
    EXPECT_EQ(got, row.expected) << row.name;
    if (got != C::Accepted && row.expected != C::SlotLimit) EXPECT_EQ(registry.slots.size(), before) << row.name;
  }
}

TEST(RunSlots, Release) {
  const RunSlot one{request(1), 10, 0, 0};
  const RunSlotReport done{request(1), 0, 0};
  struct Row {
    const char* name;
    std::function<void(RunSlotRegistry&, RunSlot&, RunSlotReport&)> change;
    C expected;
  };
  const Row rows[] = {
      {"as held", [](auto&, auto&, auto&) {}, C::Accepted},
      {"absent", [](auto&, auto& s, auto&) { s.request.id = id(5); }, C::NoOpenSlot},
      {"closed", [](auto& r, auto& s, auto&) { r.slots.at(id(1)).mode = s.mode = kSlotClosed; }, C::NoOpenSlot},
      {"another ordinal", [](auto&, auto& s, auto&) { s.ordinal = 11; }, C::ValuesDiffer},
      {"another value", [](auto&, auto& s, auto&) { s.request.first[3] = 1; }, C::ValuesDiffer},
      {"another mode", [](auto&, auto& s, auto&) { s.mode = 1; }, C::ValuesDiffer},
      {"a report of other values", [](auto&, auto&, auto& p) { p.request.second[3] = 1; }, C::ReportMismatch},
      {"a report of another kind", [](auto&, auto&, auto& p) { p.request.kind = 1; }, C::ReportMismatch},
  };
  for (const auto& row : rows) {
    RunSlotRegistry registry = two_slots();
    RunSlot slot = one;
    RunSlotReport report = done;
    row.change(registry, slot, report);
    const auto released = release_run_slot(registry, slot, report);
    EXPECT_EQ(released ? C::Accepted : released.error(), row.expected) << row.name;
    EXPECT_EQ(registry.slots.contains(id(1)), row.expected != C::Accepted) << row.name;
  }
}

TEST(RunSlots, OutcomesEachKindAllows) {
  struct Row {
    std::uint8_t kind, r, t;
    bool allowed;
  };
  const Row rows[] = {
      {0, 3, 9, true},  {1, 3, 0, true},  {7, 3, 5, true}, {0, 0, 0, true},  {0, 2, 1, true},
      {0, 1, 0, false}, {0, 0, 1, false}, {1, 1, 2, true}, {1, 1, 0, false}, {1, 0, 0, false},
      {2, 1, 0, true},  {2, 1, 2, false}, {9, 1, 0, true}, {9, 0, 0, false},
  };
  for (const auto& row : rows) {
    RunSlotRegistry registry;
    ASSERT_EQ(register_run_slot(registry, request(1, row.kind), 1, row.kind, 0), C::Accepted);
    const auto released =
        release_run_slot(registry, RunSlot{request(1, row.kind), 1, row.kind, 0}, {request(1, row.kind), row.r, row.t});
    EXPECT_EQ(released.has_value(), row.allowed) << int(row.kind) << " " << int(row.r) << " " << int(row.t);
    if (!released) EXPECT_EQ(released.error(), C::ReportMismatch);
  }
}

TEST(RunSlots, SealingListsTheSlotsInIdOrder) {
  RunSlotRegistry registry;
  ASSERT_EQ(register_run_slot(registry, request(2), 1, 0, 0), C::Accepted);
  ASSERT_EQ(register_run_slot(registry, request(1), 2, 0, 0), C::Accepted);
  const auto sealed = seal_run_slots(registry);
  ASSERT_TRUE(sealed);
  ASSERT_EQ(sealed->size(), 2u);
  EXPECT_EQ(sealed->front().request.id, id(1));
  EXPECT_EQ(register_run_slot(registry, request(3), 3, 0, 0), C::Sealed);
}

}  // namespace run_slots_test
}  // namespace nomvel::agentic::agent_metrics
