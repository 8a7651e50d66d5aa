#pragma once
// A Work on a real profile database as run commands and settlements find it: created through the store on a manual
// clock set to 2026-01-01, each request run in its own transaction (committed on a value, rolled back on a refusal,
// as the storage actor does), and the stored executions read back or rewritten as the run loop would leave them.

#include <chrono>
#include <string>
#include <string_view>

#include "nomvel/store/hub/work_run_commands.hpp"
#include "nomvel/store/transaction.hpp"
#include "work_store_fixture.hpp"

namespace nomvel::store::test_support {

namespace work_run_fixture {

namespace rt = core::work::runtime;

inline constexpr const char* kRunWork = "01J9ZQ0000000000000000WRK1";
inline constexpr const char* kRunSession = "01J9ZQ0000000000000000SES1";
inline constexpr std::string_view kRunObjective = "Plan a week in Rome";
inline constexpr std::int64_t kRunWallMs = 1'767'225'600'000;

inline rt::WorkStepFact step_of(rt::WorkStepKindV1 kind, rt::WorkStepStatus status = rt::WorkStepStatus::Running) {
  rt::WorkStepFact step;
  step.id = core::work::ids::WorkStepId::generate();
  step.turn = 1;
  step.kind = std::move(kind);
  step.status = status;
  return step;
}

}  // namespace work_run_fixture

class WorkRunTest : public WorkStoreTest {
 protected:
  void SetUp() override {
    WorkStoreTest::SetUp();
    clock.set_wall_now(std::chrono::system_clock::time_point(std::chrono::milliseconds(work_run_fixture::kRunWallMs)));
    auto created = create_work(db(), work_fixture::work_profile(), work_fixture::work_id(work_run_fixture::kRunWork),
                               work_run_fixture::kRunObjective, core::work::WorkAuthor::User, clock);
    ASSERT_TRUE(created.has_value());
  }

 public:
  WorkRunCaller caller(std::int64_t tick, std::string_view session = work_run_fixture::kRunSession) {
    return {work_fixture::work_profile(), *core::work::ids::WorkRuntimeSessionId::parse_canonical(session), tick,
            clock};
  }
  // Runs `apply` in its own transaction.
  template <class Apply>
  auto in_transaction(Apply&& apply) {
    auto transaction = begin_store_transaction(db());
    EXPECT_TRUE(transaction.has_value());
    auto result = apply();
    if (result) {
      EXPECT_TRUE(transaction->commit().has_value());
    } else {
      EXPECT_TRUE(transaction->rollback().has_value());
    }
    return result;
  }
  std::int64_t revision() { return scalar(db(), "SELECT revision FROM works"); }
  std::int64_t count(std::string_view table) { return scalar(db(), "SELECT count(*) FROM " + std::string(table)); }

  core::work::runtime::WorkExecutionFact stored(core::work::ids::WorkExecutionId id) {
    auto executions = load_work_executions(db(), work_fixture::work_id(work_run_fixture::kRunWork));
    EXPECT_TRUE(executions.has_value());
    if (executions) {
      for (auto& e : *executions)
        if (e.fact.id == id) return e.fact;
    }
    ADD_FAILURE() << "no such execution";
    return {};
  }
  // Rewrites the stored body, as the run loop's settlements would have left it.
  void restore(const core::work::runtime::WorkExecutionFact& fact) {
    auto written = update_work_execution_body(db(), work_fixture::work_id(work_run_fixture::kRunWork), fact);
    ASSERT_TRUE(written.has_value()) << static_cast<int>(written.error());
  }

  platform::ManualClock clock;
};

}  // namespace nomvel::store::test_support
