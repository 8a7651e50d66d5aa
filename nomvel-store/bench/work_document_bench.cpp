// Loading a Work's runtime projection as every run command does, on a real profile database under the store's
// connection settings: a Work at its largest shape, 32 answered questions, a current plan of 64 nodes and 16
// executions of about 128 KiB each. One load per iteration reads the works row, the questions, the plan with its
// nodes, the journal's span and the executions, and checks each execution against its plan. One run command (a
// cancel of the one live execution, rolled back after each iteration) loads, decodes, re-encodes and reloads them;
// so does one settlement (an attempt of that execution admitted). A list of 32 environments of about 256 KiB, each
// placing the Work, reads every body back and summarizes the Work's executions inside SQLite.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "nomvel/core/work/bodies.hpp"
#include "nomvel/core/work/plan_json.hpp"
#include "nomvel/store/connections.hpp"
#include "nomvel/store/hub/work_document.hpp"
#include "nomvel/store/hub/work_environments.hpp"
#include "nomvel/store/hub/work_run_commands.hpp"
#include "nomvel/store/hub/work_settlements.hpp"
#include "nomvel/core/work/environment_checks.hpp"
#include "nomvel/store/transaction.hpp"
#include "nomvel/platform/clock.hpp"
#include "slot_stand_ins.hpp"

namespace {

using namespace nomvel::store;
namespace work = nomvel::core::work;

// The same text is bound into the SQL rows and parsed into a typed id by the benchmarks, which
// dereference the parse result unchecked, so it has to stay a canonical id of 26 characters.
constexpr const char* kWork = "01J9ZQ0000000000000000WRK1";
// Every stored execution names this session as its owner and every caller below presents it, so
// the run command and the settlement act as the session that owns the live execution.
constexpr const char* kSession = "01J9ZQ0000000000000000SES1";
constexpr std::size_t kNodes = 64;

// Dereferences the result without a check, so it is only for constants that from_value accepts;
// the benchmarks use 1, 2 and 3.
work::WorkRevision rev(std::int64_t n) { return *work::WorkRevision::from_value(n); }

// Owns one temporary directory and the open database in it for one benchmark run. The constructor
// does all the setup before the timed loop starts. A failed setup has already been reported
// through the benchmark state and leaves db_ empty, so a benchmark asks ready() first and returns
// if it is false.
class LargestWork {
 public:
  explicit LargestWork(benchmark::State& state) {
    dir_ = std::filesystem::temp_directory_path() / ("nomvel-work-document-bench-" + std::to_string(::getpid()));
    // The process id keeps concurrent runs apart, but fixtures of one process reuse the path, and
    // so may a later process given the same id. Clearing it first makes the migrations start from
    // an empty directory.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    // The file name carries the same profile id that the benchmarks parse and hand to the store
    // calls.
    auto connection = Connection::open((dir_ / "profile-01J9ZQ00000000000000000PRF.sqlite").string());
    // The order matters: the short circuit keeps a failed open from being dereferenced, and the
    // connection settings are applied before the schema is built.
    if (!connection || !set_synchronous_normal(*connection) ||
        !apply_migration_list(*connection, test_support::walkable(profile_migration_list()))) {
      state.SkipWithError("cannot create the profile database");
      return;
    }
    // From here ready() would answer true, which is why a failed fill() has to empty db_ again.
    // The connection is moved in before fill() because exec() and the store calls reach it through
    // db().
    db_.emplace(std::move(*connection));
    if (!fill()) {
      state.SkipWithError("cannot write the Work");
      db_.reset();
    }
  }
  ~LargestWork() {
    // Closes the database before its directory is deleted. Members are destroyed only after this
    // body has run, so without the reset the files would be removed under an open connection.
    db_.reset();
    std::filesystem::remove_all(dir_);
  }
  // The destructor deletes the directory, so a second owner of the same path would remove it while
  // the first still uses it.
  LargestWork(const LargestWork&) = delete;
  LargestWork& operator=(const LargestWork&) = delete;

  bool ready() const { return db_.has_value(); }
  // Requires ready(), or a call from fill(), since an empty optional is dereferenced unchecked.
  Connection& db() { return *db_; }
  // Sum of the bodies as written: 16 times 131,000 is 2,096,000 bytes, 1,152 below 2 MiB
  // (2,097,152).
  std::size_t execution_bytes = 0;
  // Set by fill() to the id of the first execution, the one left Approved; the cancel and the
  // settlement both aim at it.
  work::ids::WorkExecutionId live;

 private:
  // Reduces the result to success or failure; the error itself is dropped, and the constructor
  // reports one message for any failed write.
  bool exec(std::string_view sql, std::initializer_list<Param> params) { return db().execute(sql, params).has_value(); }

  // Writes the rows in dependency order and stops at the first failure. No transaction spans the
  // steps, so earlier rows may remain in the file, but the constructor then drops the connection
  // and the destructor deletes the directory.
  bool fill() {
    const work::ids::WorkId work = *work::ids::WorkId::parse_canonical(kWork);
    // The row starts at revision 3, the value the commands below pass as rev(3). It names no
    // current plan yet, because the plan is stored further down.
    if (!exec("INSERT INTO works (id, schema_version, revision, status, objective, created_unix_ms, updated_unix_ms, "
              "lifecycle, objective_revision, context_revision, objective_author, event_floor) "
              "VALUES (?1, 2, 3, 'plan_ready', 'Plan a week in Rome', 1, 1, 'active', 1, 1, 'user', 1)",
              {kWork})) {
      return false;
    }
    // One event for each revision from the row's event_floor of 1 up to its revision of 3, so the
    // journal has no gap for the load to find. The kind is Created for all three.
    for (std::int64_t r = 1; r <= 3; ++r) {
      if (!record_work_event(db(), work, rev(r), WorkEventKind::Created, work::WorkAuthor::User)) return false;
    }
    for (std::size_t i = 0; i < work::kWorkQuestionsMax; ++i) {
      work::WorkQuestion q;
      q.id = work::ids::WorkQuestionId::generate();
      q.prompt = "Which dates suit you for part " + std::to_string(i) + "?";
      q.answer = "The second week of May";
      q.state = work::WorkQuestionState::Answered;
      q.answer_author = work::WorkAuthor::User;
      q.basis_revision = rev(1);
      q.objective_revision = rev(1);
      // The id is stored twice, in its column and inside the body, and both come from q. The loop
      // index doubles as the position, so positions run from 0 without gaps.
      if (!exec("INSERT INTO work_questions (work_id, question_id, position, body) VALUES (?1, ?2, ?3, ?4)",
                {kWork, q.id.to_string(), i, nomvel::json::write(q)})) {
        return false;
      }
    }
    work::WorkPlanRevision plan;
    // Revision 2 recurs as a literal in the UPDATE of current_plan, in the plan_revision column of
    // the executions and in the settlement benchmark's rev(2); all four have to change together.
    plan.revision = rev(2);
    plan.basis_revision = rev(1);
    plan.draft.id = work::ids::WorkPlanId::generate();
    for (std::size_t i = 0; i < kNodes; ++i) {
      plan.draft.nodes.push_back({work::ids::WorkPlanNodeId::generate(), "Find the trains for day " + std::to_string(i),
                                  {}, {{"list", "the trains that fit", work::WorkOutputReview::Mechanical}}});
    }
    // The plan is inserted before the works row points at it, so current_plan never names a
    // revision that is not there.
    if (!insert_work_plan_revision(db(), work, plan) ||
        !exec("UPDATE works SET current_plan = 2 WHERE id = ?1", {kWork})) {
      return false;
    }
    // Settled executions of every node, each padded to about 128 KiB by its request and title.
    for (std::size_t i = 0; i < work::kWorkExecutionsMax; ++i) {
      work::runtime::WorkExecutionFact e;
      e.id = work::ids::WorkExecutionId::generate();
      e.approved_revision = rev(3);
      // The first is still live, so that a run command has something to act on.
      e.status = i == 0 ? work::runtime::WorkExecutionStatus::Approved : work::runtime::WorkExecutionStatus::Cancelled;
      if (i == 0) live = e.id;
      e.spec.plan_revision = plan.revision;
      // The first three values are the sums over the 64 nodes below: 64 times 1000 is 64,000,
      // twice, and 64 times 1 is 64. Changing kNodes means changing these too.
      e.spec.limits = {64'000, 64'000, 64, 600, 4};
      // The nodes reuse the plan's generated ids, so the load can match every node of the
      // execution with one of the plan.
      for (const auto& node : plan.draft.nodes) {
        e.spec.nodes.push_back({node.id, {}, work::runtime::capability::Synthesize{}, {1000, 1000, 1, 600, 1}});
      }
      // Padded to 131,000 bytes, so that the 16 bodies stay just under the Work's 2 MiB.
      e.spec.request = "";
      e.title = "";
      // Measured while both strings are empty, so pad is exactly what is missing. The subtraction
      // is unsigned, so the body without padding has to stay below 131,000 bytes. The letters need
      // no JSON escape, so each adds one byte.
      const std::size_t pad = 131'000 - nomvel::json::write(e).size();
      e.spec.request = std::string(pad / 2, 'r');
      // Takes the remainder rather than a second half, so an odd pad loses nothing: 120,001 splits
      // into 60,000 and 60,001.
      e.title = std::string(pad - pad / 2, 't');
      const std::string body = nomvel::json::write(e);
      execution_bytes += body.size();
      // Both pairs of times run from 1000 to 601000. The callers below pass 1000, the moment of
      // approval, so the execution has not expired for them.
      if (!exec("INSERT INTO work_executions (work_id, execution_id, plan_revision, owner_session, approved_unix_ms, "
                "expires_unix_ms, approved_tick_ms, expires_tick_ms, body) "
                "VALUES (?1, ?2, 2, ?3, 1000, 601000, 1000, 601000, ?4)",
                {kWork, e.id.to_string(), kSession, body})) {
        return false;
      }
    }
    return true;
  }

  std::filesystem::path dir_;
  std::optional<Connection> db_;
};

// The load leaves the database as it was, so the iterations need no transaction around them,
// unlike the two command benchmarks.
void BM_LoadWorkSnapshot(benchmark::State& state) {
  LargestWork fixture(state);
  if (!fixture.ready()) return;
  const auto profile = *nomvel::core::ids::ProfileId::parse_canonical("01J9ZQ00000000000000000PRF");
  const auto work = *work::ids::WorkId::parse_canonical(kWork);
  const auto session = *work::ids::WorkRuntimeSessionId::parse_canonical(kSession);
  for (auto _ : state) {
    auto projection = load_work_snapshot(fixture.db(), profile, work, session);
    if (!projection) {
      // The refusal is printed as its enumerator's number. SkipWithError does not leave a
      // range-for loop by itself, so the return does.
      state.SkipWithError(("the Work was refused with " + std::to_string(static_cast<int>(projection.error()))).c_str());
      return;
    }
    benchmark::DoNotOptimize(projection);
  }
  state.counters["execution_bytes"] = static_cast<double>(fixture.execution_bytes);
}
BENCHMARK(BM_LoadWorkSnapshot)->Unit(benchmark::kMicrosecond);

void BM_RunCommand(benchmark::State& state) {
  LargestWork fixture(state);
  if (!fixture.ready()) return;
  const WorkRunCaller caller{*nomvel::core::ids::ProfileId::parse_canonical("01J9ZQ00000000000000000PRF"),
                             *work::ids::WorkRuntimeSessionId::parse_canonical(kSession), 1000,
                             nomvel::platform::real_clock()};
  const auto work = *work::ids::WorkId::parse_canonical(kWork);
  const work::runtime::WorkRuntimeIntent cancel = work::runtime::intent::Cancel{fixture.live, std::nullopt};
  const std::optional<work::context::WorkContextDisclosureV1> no_context;
  for (auto _ : state) {
    // Opened inside the timed loop, so the figures include beginning the transaction and rolling
    // it back.
    auto transaction = begin_store_transaction(fixture.db());
    if (!transaction) {
      state.SkipWithError("cannot begin a transaction");
      return;
    }
    // Revision 3 is right in each iteration only because the rollback below restores the works row
    // and the Approved execution; the command id is new each time.
    auto reply = apply_work_runtime_command(
        fixture.db(), caller, {work, rev(3), work::ids::WorkCommandId::generate(), no_context, cancel});
    if (!reply) {
      state.SkipWithError(("the command was refused with " + std::to_string(static_cast<int>(reply.error()))).c_str());
      return;
    }
    benchmark::DoNotOptimize(reply);
    if (!transaction->rollback()) {
      state.SkipWithError("cannot roll back");
      return;
    }
  }
}
BENCHMARK(BM_RunCommand)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

void BM_Settlement(benchmark::State& state) {
  LargestWork fixture(state);
  if (!fixture.ready()) return;
  const WorkRunCaller caller{*nomvel::core::ids::ProfileId::parse_canonical("01J9ZQ00000000000000000PRF"),
                             *work::ids::WorkRuntimeSessionId::parse_canonical(kSession), 1000,
                             nomvel::platform::real_clock()};
  const auto work = *work::ids::WorkId::parse_canonical(kWork);
  // The node ids are generated inside fill() and not kept by the fixture, so the stored plan is
  // read back, outside the timed loop, to obtain one that the execution really contains.
  std::optional<work::WorkPlanRevision> plan = load_work_plan_revision(fixture.db(), work, rev(2)).value_or(
      work::WorkPlanRevision{});
  const auto node = plan->draft.nodes.front().id;
  for (auto _ : state) {
    auto transaction = begin_store_transaction(fixture.db());
    if (!transaction) {
      state.SkipWithError("cannot begin a transaction");
      return;
    }
    // A new attempt id for each iteration, always for the plan's first node; the rollback removes
    // the attempt, so every iteration admits a first one.
    const WorkRunSettlement started = settlement::AttemptStarted{fixture.live, work::ids::WorkAttemptId::generate(), node};
    auto reply = apply_work_settlement(fixture.db(), caller, work::store::WorkRequestOrigin::RunLoop, work, rev(3),
                                       started);
    if (!reply) {
      state.SkipWithError(("the settlement was refused with " + std::to_string(static_cast<int>(reply.error()))).c_str());
      return;
    }
    benchmark::DoNotOptimize(reply);
    if (!transaction->rollback()) {
      state.SkipWithError("cannot roll back");
      return;
    }
  }
}
BENCHMARK(BM_Settlement)->Unit(benchmark::kMillisecond);

void BM_ListEnvironments(benchmark::State& state) {
  namespace env = work::environment;
  LargestWork fixture(state);
  if (!fixture.ready()) return;
  const auto profile = *nomvel::core::ids::ProfileId::parse_canonical("01J9ZQ00000000000000000PRF");
  const auto space = *nomvel::core::ids::SpaceId::parse_canonical("01J9ZQ0000000000000000SPC1");
  std::size_t body_bytes = 0;
  for (int e = 0; e < 32; ++e) {
    auto snapshot = env::new_work_environment(work::ids::WorkEnvironmentId::generate(), profile, space,
                                              "Trip " + std::to_string(e));
    if (!snapshot) {
      state.SkipWithError("cannot make an environment");
      return;
    }
    // This element is what places the Work. All 32 environments refer to the same one, whose 16
    // executions are then there to summarize.
    snapshot->elements.push_back({work::ids::WorkElementId::generate(),
                                  env::reference::Objective{*work::ids::WorkId::parse_canonical(kWork)}, std::nullopt});
    // Links with long addresses fill the body to about 256 KiB.
    for (int i = 0; i < 499; ++i) {
      // Each address is 322 to 324 bytes, so 499 of them give about 161,000; the ids, titles and
      // JSON around them make up the rest. With the objective the environment holds 500 elements.
      snapshot->elements.push_back(
          {work::ids::WorkElementId::generate(),
           env::reference::Link{"https://example.com/" + std::to_string(i) + "/" + std::string(300, 'a'), "A page"},
           std::nullopt});
    }
    if (!store_work_environment(fixture.db(), *snapshot, WorkEnvironmentWrite::Insert)) {
      state.SkipWithError("cannot store an environment");
      return;
    }
    // Encodes the snapshot once more only to learn its size. A failed encoding would count as 0
    // bytes and not stop the benchmark.
    body_bytes += env::write_work_environment_texts(*snapshot).value_or(env::WorkEnvironmentTexts{}).body.size();
  }
  // Asks for 32, the number stored above, so a single call covers them all.
  const env::WorkEnvironmentCall list = env::call::List{space, std::nullopt, 32};
  for (auto _ : state) {
    auto page = apply_work_environment_call(fixture.db(), profile, list, {true, false, false});
    if (!page) {
      state.SkipWithError(("the list was refused with " + std::to_string(static_cast<int>(page.error()))).c_str());
      return;
    }
    benchmark::DoNotOptimize(page);
  }
  state.counters["body_bytes"] = static_cast<double>(body_bytes);
}
BENCHMARK(BM_ListEnvironments)->Unit(benchmark::kMillisecond);

}  // namespace
