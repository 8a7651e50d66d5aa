// The Work store call on a real store folder: its gates in order, the history window, the resolution of cited
// sources from a Work's recorded executions, the checks before record media is stored, and the authoring entry's
// transaction, with stand-ins for the Work storage operations it hands requests to.

#include <gtest/gtest.h>

#include "hub_fixture.hpp"
#include "nomvel/core/work/store_gate.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/store/hub/open_store_hub.hpp"
#include "nomvel/store/hub/work_call.hpp"
#include "nomvel/store/hub/work_document.hpp"
#include "work_store_fixture.hpp"

namespace nomvel::store {
namespace work_call_test {

namespace work = core::work;
namespace rt = core::work::runtime;
namespace req = core::work::store::request;
using core::work::store::WorkStoreRequest;

std::optional<std::uint8_t> failed_with(const WorkCallAnswer& answer) { return work_call_failure(answer); }

class WorkCall : public test_support::HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    add_profile(profile_.to_string(), 0);
    StoreHubState state = open_hub();
    clock_.set_wall_now(std::chrono::system_clock::time_point(std::chrono::seconds(1'760'000'000)));
    state.clock = &clock_;
    state.opened_at = clock_.now();
    hub_ = std::make_unique<OpenStoreHub>(std::move(state));
  }

  StoreHubState& state() { return *hub_->hub_state(); }
  Connection& db() { return **hub_->check_profile_storage_writable(profile_); }
  WorkCallAnswer call(WorkStoreRequest request, std::optional<core::ids::ProfileId> as = std::nullopt) {
    return serve_work_store_call(*hub_, as.value_or(profile_), request);
  }
  void install_media(decltype(WorkCallOperations::store_work_record_media) store) {
    WorkCallOperations operations;
    operations.store_work_record_media = std::move(store);
    install(std::move(operations));
  }
  void install_authoring(decltype(WorkCallOperations::apply_work_authoring_command) apply) {
    WorkCallOperations operations;
    operations.apply_work_authoring_command = std::move(apply);
    install(std::move(operations));
  }
  void install(WorkCallOperations operations) {
    state().work_call_operations = std::make_shared<const WorkCallOperations>(std::move(operations));
  }
  std::int64_t scalar(Connection& c, std::string_view sql) {
    auto statement = c.prepare(sql);
    EXPECT_TRUE(statement);
    return query_one_row(*statement, {}, [](const Row& r) { return r.read_i64(0); }).value_or(-1);
  }

  // A Work with one execution of a one-node plan, whose fact `shape` fills in.
  rt::WorkExecutionFact put_execution(
      const std::function<void(rt::WorkExecutionFact&, const work::ids::WorkPlanNodeId&)>& shape) {
    auto created = create_work(db(), profile_, work_, "Plan a week in Rome", work::WorkAuthor::User, clock_);
    EXPECT_TRUE(created.has_value());
    const auto plan = test_support::work_fixture::plan_of(1, 1);
    EXPECT_TRUE(insert_work_plan_revision(db(), work_, plan).has_value());
    rt::WorkExecutionFact fact = test_support::work_fixture::approved_execution(plan, 1);
    shape(fact, plan.draft.nodes.at(0).id);
    const std::int64_t expiry =
        1000 + std::int64_t{test_support::work_fixture::kExecutionLimits.timeout_seconds} * 1000;
    auto done = db().execute(
        "INSERT INTO work_executions (work_id, execution_id, plan_revision, owner_session, approved_unix_ms, "
        "expires_unix_ms, approved_tick_ms, expires_tick_ms, body) VALUES (?1, ?2, ?3, ?4, 1000, ?5, 1000, ?5, ?6)",
        {work_.to_string(), fact.id.to_string(), plan.revision.value(), "01J9ZQ0000000000000000SES1",
         expiry, json::write(fact)});
    EXPECT_TRUE(done.has_value()) << done.error().display_text();
    return fact;
  }

  platform::ManualClock clock_;
  const core::ids::ProfileId profile_ = core::ids::ProfileId::generate();
  const work::ids::WorkId work_ = work::ids::WorkId::generate();
  std::unique_ptr<OpenStoreHub> hub_;
};

TEST_F(WorkCall, TheGatesAnswerInOrderBeforeAnyDatabaseIsTouched) {
  const WorkStoreRequest bad_host(req::SiteAccess{"Not A Host"});
  const WorkStoreRequest read_sites(req::SiteAccess{std::nullopt});
  const auto stranger = core::ids::ProfileId::generate();
  const auto refusal = static_cast<std::uint8_t>(core::work::store::validate_work_record(bad_host).refusal());
  EXPECT_EQ(failed_with(call(bad_host, stranger)), refusal) << "the record's check comes first";
  EXPECT_EQ(failed_with(call(read_sites, stranger)), kWorkCallProfileRefused);
  state().degraded_profiles.insert(profile_);
  EXPECT_EQ(failed_with(call(read_sites)), kWorkCallProfileRefused);
  state().degraded_profiles.clear();
  state().recovery_reason = "damaged";
  EXPECT_EQ(failed_with(call(read_sites)), kWorkCallUnavailable);
  EXPECT_TRUE(state().profile_databases.empty()) << "no profile database was opened";
  state().recovery_reason.reset();
  auto sites = call(read_sites);
  ASSERT_TRUE(std::holds_alternative<work_call_answer::SiteAccess>(sites));
  EXPECT_TRUE(std::get<work_call_answer::SiteAccess>(sites).sites.empty());
}

TEST_F(WorkCall, AHistoryWindowIsOnePageOfAtMost200Rows) {
  std::vector<ImportedVisit> visits;
  for (int i = 0; i < 250; ++i) {
    visits.push_back({"https://example.com/" + std::to_string(i), "Page", 1'700'000'000 + i});
  }
  ASSERT_TRUE(import_history(db(), visits));
  namespace p = work::personal::personal_request;
  auto page = call(WorkStoreRequest(req::Personal{p::WindowQuery{1'700'000'000, 1'800'000'000, 40}}));
  ASSERT_TRUE(std::holds_alternative<work_call_answer::HistoryPage>(page));
  EXPECT_EQ(std::get<work_call_answer::HistoryPage>(page).entries.size(), 200u);
  auto narrow = call(WorkStoreRequest(req::Personal{p::WindowQuery{1'700'000'000, 1'700'000'010, 40}}));
  ASSERT_TRUE(std::holds_alternative<work_call_answer::HistoryPage>(narrow));
  EXPECT_EQ(std::get<work_call_answer::HistoryPage>(narrow).entries.size(), 10u);
  auto forgot = call(WorkStoreRequest(req::Personal{p::ForgetAllMemories{}}));
  ASSERT_TRUE(std::holds_alternative<work_call_answer::Memories>(forgot));
}

TEST_F(WorkCall, CitedSourcesResolveByTheirRecordedKind) {
  const auto search_id = work::ids::WorkArtifactId::generate();
  const auto file_id = work::ids::WorkArtifactId::generate();
  const auto command_id = work::ids::WorkArtifactId::generate();
  put_execution([&](rt::WorkExecutionFact& fact, const work::ids::WorkPlanNodeId&) {
    rt::WorkProviderSearchRecordV1 search;
    search.id = search_id;
    search.evidence.provider = work::search::WorkSearchProvider::Browser;
    search.evidence.citations = {{"https://example.com/a", "A page", 0, 0, "what it says"},
                                 {"not a url", "Broken", 0, 0, "text"}};
    fact.provider_evidence.push_back(search);
    rt::WorkFileRecordV1 file;
    file.id = file_id;
    file.file.path = "/tmp/notes/../notes/a.txt";
    file.file.name = "a.txt";
    fact.file_evidence.push_back(file);
    rt::WorkCommandRecordV1 command;
    command.id = command_id;
    command.command.cwd = "/srv/project";
    command.command.command = "make";
    fact.command_evidence.push_back(command);
  });
  struct Case {
    const char* what;
    work::ids::WorkArtifactId source;
    std::uint16_t index;
    std::optional<std::uint8_t> failure;
    std::string kind;
    std::string url;
  };
  const Case cases[] = {
      {"search, index 0", search_id, 0, 0, "", ""},
      {"search, beyond its citations", search_id, 3, 3, "", ""},
      {"search, a citation that is no URL", search_id, 2, 0, "", ""},
      {"search", search_id, 1, std::nullopt, "provider_search", "https://example.com/a"},
      {"file, index 2", file_id, 2, 3, "", ""},
      {"file", file_id, 1, std::nullopt, "file", "file:///tmp/notes/a.txt"},
      {"command, index 2", command_id, 2, 3, "", ""},
      {"command", command_id, 1, std::nullopt, "command", "file:///srv/project"},
      {"an artifact without the agent journal's rules", work::ids::WorkArtifactId::generate(), 1, 5, "", ""},
  };
  for (const Case& c : cases) {
    auto answer = call(WorkStoreRequest(req::Evidence{work_, {c.source, c.index}}));
    EXPECT_EQ(failed_with(answer), c.failure) << c.what;
    if (const auto* source = std::get_if<work_call_answer::Source>(&answer)) {
      EXPECT_EQ(source->kind, c.kind) << c.what;
      EXPECT_EQ(source->url, c.url) << c.what;
    }
  }
}

TEST_F(WorkCall, RecordMediaJoinsOnlyARunningStepOfItsExtraction) {
  const auto extraction = work::ids::WorkArtifactId::generate();
  const auto attempt = work::ids::WorkAttemptId::generate();
  const auto step = work::ids::WorkStepId::generate();
  const auto bare_step = work::ids::WorkStepId::generate();
  const auto fact = put_execution([&](rt::WorkExecutionFact& f, const work::ids::WorkPlanNodeId& node) {
    f.status = rt::WorkExecutionStatus::Running;
    f.attempts.push_back({attempt, node, rt::WorkAttemptStatus::Running, std::nullopt});
    rt::WorkStepFact s;
    s.id = step;
    s.kind = rt::WorkStepKindV1{};
    s.artifacts = {extraction};
    f.steps.push_back(s);
    s.id = bare_step;
    s.artifacts.clear();
    f.steps.push_back(s);
  });
  int stored = 0;
  install_media([&](StoreHubState&, const work::WorkRecordMediaRefV1&,
                                          std::span<const std::uint8_t>, std::optional<work::ids::WorkArtifactId>)
               -> std::expected<void, std::uint8_t> {
             ++stored;
             return {};
           });
  const auto media = [&](work::ids::WorkExecutionId execution, work::ids::WorkStepId on) {
    work::WorkRecordMediaRefV1 ref;
    ref.profile = profile_;
    ref.work = work_;
    ref.execution = execution;
    ref.attempt = attempt;
    ref.step = on;
    ref.extraction = extraction;
    ref.source = std::string(64, 'a');
    ref.digest = std::string(64, 'b');
    ref.width = 10;
    ref.height = 10;
    return WorkStoreRequest(req::StoreRecordMedia{ref, std::vector<std::uint8_t>(8, 1)});
  };
  EXPECT_EQ(failed_with(call(media(work::ids::WorkExecutionId::generate(), step))), kWorkCallNotFound);
  EXPECT_EQ(failed_with(call(media(fact.id, work::ids::WorkStepId::generate()))), kWorkCallNotFound);
  EXPECT_EQ(failed_with(call(media(fact.id, bare_step))), kWorkCallInvalid);
  EXPECT_EQ(stored, 0);
  EXPECT_TRUE(std::holds_alternative<work_call_answer::RecordMediaStored>(call(media(fact.id, step))));
  EXPECT_EQ(stored, 1);
}

TEST_F(WorkCall, AuthoringRunsInATransactionThatAFailureOrAFailedCommitDiscards) {
  const WorkStoreRequest create(req::CreateWork{work_, "Plan a week in Rome", work::WorkAuthor::User});
  EXPECT_EQ(failed_with(call(create)), kWorkCallUnavailable) << "no authoring entry installed";

  struct Case {
    const char* what;
    std::string after;  // run on the transaction after the insert
    std::optional<std::uint8_t> refusal;
    std::optional<std::uint8_t> failure;
    std::int64_t kept;
  };
  const Case cases[] = {
      {"refused", "", 2, 2, 0},
      {"its commit fails", "ROLLBACK", std::nullopt, kWorkCallUnavailable, 0},
      {"applied", "", std::nullopt, std::nullopt, 1},
  };
  for (const Case& c : cases) {
    std::int64_t elapsed = -1;
    install_authoring([&](Connection& tx, core::ids::ProfileId, std::int64_t,
                                                 std::int64_t elapsed_ms, const WorkStoreRequest&)
                 -> std::expected<WorkAuthoringAnswer, std::uint8_t> {
               elapsed = elapsed_ms;
               EXPECT_TRUE(tx.execute("INSERT INTO settings (key, value) VALUES ('probe', 'x')").has_value());
               if (!c.after.empty()) EXPECT_TRUE(tx.execute(c.after).has_value());
               if (c.refusal) return std::unexpected(*c.refusal);
               return WorkAuthoringAnswer{std::string("reply"), std::nullopt};
             });
    clock_.advance(std::chrono::milliseconds(1'500));
    auto answer = call(create);
    EXPECT_EQ(failed_with(answer), c.failure) << c.what;
    EXPECT_EQ(scalar(db(), "SELECT count(*) FROM settings WHERE key = 'probe'"), c.kept) << c.what;
    EXPECT_GE(elapsed, 1'500) << c.what;
    if (const auto* authored = std::get_if<work_call_answer::Authored>(&answer)) {
      EXPECT_EQ(std::any_cast<std::string>(authored->reply), "reply");
    }
  }
}

TEST_F(WorkCall, ADeletedWorkLosesItsRecordMedia) {
  const auto other = work::ids::WorkId::generate();
  for (const auto& w : {work_, other}) {
    sql("PRAGMA foreign_keys = OFF; INSERT INTO work_record_media VALUES ('" + profile_.to_string() + "', '" +
        w.to_string() + "', '" + std::string(26, 'E') + "', '" + std::string(26, 'A') + "', '" + w.to_string() +
        "', 0, X'01', X'01', X'01')");
  }
  install_authoring([&](Connection&, core::ids::ProfileId, std::int64_t, std::int64_t,
                                               const WorkStoreRequest&)
               -> std::expected<WorkAuthoringAnswer, std::uint8_t> {
             return WorkAuthoringAnswer{work_, work_};
           });
  EXPECT_FALSE(failed_with(call(WorkStoreRequest(req::DeleteWork{work_, *work::WorkRevision::from_value(1)}))));
  EXPECT_EQ(scalar(state().registry, "SELECT count(*) FROM work_record_media"), 1);
  EXPECT_EQ(scalar(state().registry, "SELECT count(*) FROM work_record_media WHERE work_id = '" + other.to_string() +
                                         "'"),
            1);
}

// ---- Through the storage actor ----

TEST_F(WorkCall, TheRequestOperationSendsOnlyACheckedRecordAndAnswersItOnce) {
  auto started = start_storage_actor(std::move(hub_), clock_);
  ASSERT_TRUE(started) << started.error().display_text();
  StoreClient client = std::move(*started);
  int calls = 0;
  std::optional<WorkCallAnswer> answer;
  const WorkStoreRequest bad_host(req::SiteAccess{"Not A Host"});
  const auto refused = submit_work_document_command(client, profile_, bad_host, [&](WorkCallAnswer) { ++calls; });
  EXPECT_EQ(static_cast<std::uint8_t>(refused),
            static_cast<std::uint8_t>(core::work::store::validate_work_record(bad_host).refusal()));
  EXPECT_EQ(submit_work_document_command(client, profile_, WorkStoreRequest(req::SiteAccess{std::nullopt}),
                                         [&](WorkCallAnswer a) {
                                           ++calls;
                                           answer = std::move(a);
                                         }),
            WorkDocumentAdmission::Accepted);
  ASSERT_TRUE(client.flush_store_until(clock_.now() + std::chrono::seconds(10)));
  EXPECT_EQ(calls, 1);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(std::holds_alternative<work_call_answer::SiteAccess>(*answer));
  EXPECT_EQ(client.stop_storage_actor(clock_.now() + std::chrono::seconds(10)), StopOutcome::stopped);
}

}  // namespace work_call_test
}  // namespace nomvel::store
