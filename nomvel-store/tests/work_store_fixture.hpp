#pragma once
// A real profile database "profile-<id>.sqlite" in a fresh folder, migrated through the profile list, with Works,
// questions, plans, events and executions written by direct SQL (so that a test can also write what the store never
// would) and the records the Work store reads back.

#include <optional>
#include <string>
#include <vector>

#include "nomvel/core/work/bodies.hpp"
#include "nomvel/core/work/plan_json.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/store/hub/work_document.hpp"
#include "schema_fixture.hpp"

namespace nomvel::store::test_support {

namespace work_fixture {

namespace work = core::work;

inline constexpr std::string_view kWorkProfile = "01J9ZQ00000000000000000PRF";

inline work::WorkRevision rev(std::int64_t n) { return *work::WorkRevision::from_value(n); }
inline work::ids::WorkId work_id(std::string_view text) { return *work::ids::WorkId::parse_canonical(text); }
inline core::ids::ProfileId work_profile() { return *core::ids::ProfileId::parse_canonical(kWorkProfile); }

// An open question asked at revision 1 of a Work whose objective never changed.
inline work::WorkQuestion open_question(std::string prompt) {
  work::WorkQuestion q;
  q.id = work::ids::WorkQuestionId::generate();
  q.prompt = std::move(prompt);
  q.basis_revision = rev(1);
  q.objective_revision = rev(1);
  return q;
}

inline work::WorkPlanNode plan_node(std::string objective) {
  return {work::ids::WorkPlanNodeId::generate(), std::move(objective), {},
          {{"list", "what to pack", work::WorkOutputReview::Mechanical}}};
}

// A plan drafted from revision `basis` with `nodes` independent nodes.
inline work::WorkPlanRevision plan_of(std::size_t nodes, std::int64_t basis = 1) {
  work::WorkPlanRevision plan;
  plan.revision = rev(basis + 1);
  plan.basis_revision = rev(basis);
  plan.draft.id = work::ids::WorkPlanId::generate();
  for (std::size_t i = 0; i < nodes; ++i) plan.draft.nodes.push_back(plan_node("Step " + std::to_string(i)));
  return plan;
}

inline constexpr work::runtime::WorkExecutionLimits kExecutionLimits{1000, 1000, 10, 60, 4};

// An approved, not yet started execution of every node of `plan`, approved at `approved`.
inline work::runtime::WorkExecutionFact approved_execution(const work::WorkPlanRevision& plan,
                                                           std::int64_t approved) {
  work::runtime::WorkExecutionFact e;
  e.id = work::ids::WorkExecutionId::generate();
  e.approved_revision = rev(approved);
  e.spec.plan_revision = plan.revision;
  e.spec.limits = kExecutionLimits;
  // The nodes share the run's tokens, cost and operations.
  const auto share = static_cast<std::uint32_t>(plan.draft.nodes.size());
  const work::runtime::WorkExecutionLimits node_limits{kExecutionLimits.model_tokens / share,
                                                       kExecutionLimits.cost_micro_usd / share,
                                                       kExecutionLimits.operations / share, 60, 1};
  for (const auto& n : plan.draft.nodes) {
    e.spec.nodes.push_back({n.id, {}, work::runtime::capability::Synthesize{}, node_limits});
  }
  return e;
}

}  // namespace work_fixture

class WorkStoreTest : public SchemaTest {
 protected:
  void SetUp() override {
    SchemaTest::SetUp();
    db_.emplace(open_migrated("profile-" + std::string(work_fixture::kWorkProfile) + ".sqlite", profile_migration_list()));
  }
  void TearDown() override {
    db_.reset();
    SchemaTest::TearDown();
  }

 public:
  // Public, so that static tables of cases can arrange through them.
  Connection& db() { return *db_; }

  void exec(std::string_view sql, std::initializer_list<Param> params) {
    auto done = db().execute(sql, params);
    ASSERT_TRUE(done.has_value()) << sql << ": " << done.error().display_text();
  }

  // A works row with one event for each revision from `floor` to `revision`.
  void put_work(std::string_view id, std::int64_t revision = 1, std::int64_t floor = 1,
                std::string_view objective = "Plan a week in Rome", std::string_view status = "draft",
                std::int64_t context_revision = 1) {
    exec("INSERT INTO works (id, schema_version, revision, status, objective, created_unix_ms, updated_unix_ms, "
         "lifecycle, objective_revision, context_revision, objective_author, event_floor) "
         "VALUES (?1, 2, ?2, ?3, ?4, 10, 10, 'active', 1, ?5, 'user', ?6)",
         {id, revision, status, objective, context_revision, floor});
    put_events(id, floor, revision);
  }
  void put_events(std::string_view id, std::int64_t from, std::int64_t to) {
    for (std::int64_t r = from; r <= to; ++r) {
      exec("INSERT INTO work_events (work_id, revision, author, recorded_unix_ms, kind) "
           "VALUES (?1, ?2, 'user', 10, ?3)",
           {id, r, r == 1 ? "created" : "runtime_changed"});
    }
  }
  void put_question(std::string_view id, std::int64_t position, const core::work::WorkQuestion& question) {
    exec("INSERT INTO work_questions (work_id, question_id, position, body) VALUES (?1, ?2, ?3, ?4)",
         {id, question.id.to_string(), position, json::write(question)});
  }
  // Writes the plan through the store and makes it the Work's current plan.
  void put_current_plan(std::string_view id, const core::work::WorkPlanRevision& plan) {
    auto inserted = insert_work_plan_revision(db(), work_fixture::work_id(id), plan);
    ASSERT_TRUE(inserted.has_value()) << static_cast<int>(inserted.error());
    exec("UPDATE works SET current_plan = ?2, status = 'plan_ready' WHERE id = ?1", {id, plan.revision.value()});
  }
  // An execution row whose body is the fact, approved at Unix and tick time 1,000 for the fact's timeout.
  void put_execution(std::string_view id, const core::work::runtime::WorkExecutionFact& fact,
                     std::string_view owner = "01J9ZQ0000000000000000SES1") {
    const std::int64_t expiry = 1000 + std::int64_t{fact.spec.limits.timeout_seconds} * 1000;
    exec("INSERT INTO work_executions (work_id, execution_id, plan_revision, owner_session, approved_unix_ms, "
         "expires_unix_ms, approved_tick_ms, expires_tick_ms, body) VALUES (?1, ?2, ?3, ?4, 1000, ?5, 1000, ?5, ?6)",
         {id, fact.id.to_string(), fact.spec.plan_revision.value(), owner, expiry, json::write(fact)});
  }

  WorkStoreResult<core::work::WorkSnapshot> load(std::string_view id) {
    return load_work_document(db(), work_fixture::work_profile(), work_fixture::work_id(id));
  }

 private:
  std::optional<Connection> db_;
};

}  // namespace nomvel::store::test_support
