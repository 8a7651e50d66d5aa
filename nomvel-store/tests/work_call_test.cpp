// The Work store call on a real store folder: its gates in order, the history window, the resolution of cited
// sources from a Work's recorded executions, record media stored and read through its checks, and the store's own
// authoring entry in its transaction (a stand-in only where a failed commit is injected), with the store's answers
// as the contract's replies.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agent_work_fakes.hpp"
#include "hub_fixture.hpp"
#include "nomvel/image/encoding.hpp"
#include "nomvel/core/routines.hpp"
#include "nomvel/core/work/store_gate.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/store/hub/open_store_hub.hpp"
#include "nomvel/store/hub/resources.hpp"
#include "nomvel/store/media/record_media.hpp"
#include "nomvel/store/hub/work_call.hpp"
#include "nomvel/store/hub/work_document.hpp"
#include "work_store_fixture.hpp"

namespace nomvel::store {
namespace work_call_test {

namespace work = core::work;
namespace rt = core::work::runtime;
namespace req = core::work::store::request;
namespace out = core::work::store::reply;
using core::work::store::WorkStoreRequest;

// Empty for an answer that is not a failure, so one comparison covers both the refused and the
// served cases of a table.
std::optional<std::uint8_t> failed_with(const WorkCallAnswer& answer) { return work_call_failure(answer); }

// Opens a real hub over two profiles and serves requests directly on the test's thread. Time comes
// from a manual clock, and the tests reach into the hub's state to set up the condition they need.
class WorkCall : public test_support::HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    add_profile(profile_.to_string(), 0);
    // A second profile, with a store of its own and no Work.
    add_profile(other_profile_.to_string(), 1);
    StoreHubState state = open_hub();
    // A fixed wall time that the recent-history test counts on: its visits begin 10000 seconds
    // before this moment.
    clock_.set_wall_now(std::chrono::system_clock::time_point(std::chrono::seconds(1'760'000'000)));
    // The state keeps a bare pointer, so the fixture's clock has to outlive the hub.
    state.clock = &clock_;
    // The zero point of the ticks handed to the authoring entry. A clock advanced by 1500 ms after
    // this gives tick 1500.
    state.opened_at = clock_.now();
    hub_ = std::make_unique<OpenStoreHub>(std::move(state));
  }

  // Refers into the hub, so it can be used only while `hub_` still holds one. The storage actor
  // test gives the hub away.
  StoreHubState& state() { return *hub_->hub_state(); }
  // Asks the hub for the connection at each use and takes the result as a success, so the profile
  // has to be one the hub accepts for writing.
  Connection& db() { return **hub_->check_profile_storage_writable(profile_); }
  // Without `as` the call is made for `profile_`. Naming another profile lets a test ask for the
  // same thing as a different caller.
  WorkCallAnswer call(WorkStoreRequest request, std::optional<core::ids::ProfileId> as = std::nullopt) {
    return serve_work_store_call(*hub_, as.value_or(profile_), request);
  }
  // Copies the operations in force and exchanges one function, so the rest of the call runs as it
  // would without the exchange.
  void install_authoring(decltype(WorkCallOperations::apply_work_authoring_command) apply) {
    WorkCallOperations operations = *state().work_call_operations;
    operations.apply_work_authoring_command = std::move(apply);
    install(std::move(operations));
  }
  // The agent journal's rules, which the program's set-up brings.
  void install_journal() {
    WorkCallOperations operations = *state().work_call_operations;
    operations.agent_work = {std::make_shared<agent_work_fakes::FakeJournal>(),
                             std::make_shared<agent_work_fakes::FakeCodec>()};
    operations.sealer = std::make_shared<agent_work_fakes::FakeSealer>();
    install(std::move(operations));
  }
  // The operations are shared as const, so a change means putting a whole new set in place. The
  // helpers above therefore copy, alter and install.
  void install(WorkCallOperations operations) {
    state().work_call_operations = std::make_shared<const WorkCallOperations>(std::move(operations));
  }
  // The contract's reply of an authored answer; none for any other answer.
  static std::optional<core::work::store::WorkStoreReply> authored(const WorkCallAnswer& answer) {
    if (const auto* a = std::get_if<work_call_answer::Authored>(&answer)) return a->reply;
    return std::nullopt;
  }
  // `count` visits, one a second from `from`, to the address followed by their number.
  void put_visits(int count, const std::string& address, const std::string& title, std::int64_t from) {
    std::vector<ImportedVisit> visits;
    for (int i = 0; i < count; ++i) visits.push_back({address + std::to_string(i), title, from + i});
    // A failed ASSERT in a helper leaves the helper, not the test that called it.
    ASSERT_TRUE(import_history(db(), visits));
  }
  // Foreign keys are switched off because the row names identifiers, such as 26 times the letter
  // E, that have no rows behind them. It is there to be counted when a Work is deleted, not to be
  // read as a picture.
  void put_picture_row(const work::ids::WorkId& w) {
    sql("PRAGMA foreign_keys = OFF; INSERT INTO work_record_media VALUES ('" + profile_.to_string() + "', '" +
        w.to_string() + "', '" + std::string(26, 'E') + "', '" + std::string(26, 'A') + "', '" + w.to_string() +
        "', 0, X'01', X'01', X'01')");
  }
  // A query that fails or gives no row answers -1, which no count(*) can be, so it is not mistaken
  // for an empty table.
  std::int64_t scalar(Connection& c, std::string_view sql) {
    auto statement = c.prepare(sql);
    EXPECT_TRUE(statement);
    return query_one_row(*statement, {}, [](const Row& r) { return r.read_i64(0); }).value_or(-1);
  }

  // A Work with one execution of a one-node plan, whose fact `shape` fills in.
  rt::WorkExecutionFact put_execution(
      const std::function<void(rt::WorkExecutionFact&, const work::ids::WorkPlanNodeId&)>& shape,
      const std::string& owner = work::ids::WorkRuntimeSessionId(process_generation()).to_string()) {
    return put_execution_in(work_, shape, owner);
  }
  rt::WorkExecutionFact put_execution_in(
      const work::ids::WorkId& w,
      const std::function<void(rt::WorkExecutionFact&, const work::ids::WorkPlanNodeId&)>& shape,
      const std::string& owner) {
    // The Work comes first, then its plan revision, then the execution, since each later row names
    // the one before it.
    auto created = create_work(db(), profile_, w, "Plan a week in Rome", work::WorkAuthor::User, clock_);
    EXPECT_TRUE(created.has_value());
    const auto plan = test_support::work_fixture::plan_of(1, 1);
    EXPECT_TRUE(insert_work_plan_revision(db(), w, plan).has_value());
    rt::WorkExecutionFact fact = test_support::work_fixture::approved_execution(plan, 1);
    // Runs before the fact is written as JSON, so what `shape` changes is in the stored body. It
    // gets the id of the plan's single node because attempts have to name it.
    shape(fact, plan.draft.nodes.at(0).id);
    // Approval is at 1000 ms, so a timeout of 600 seconds would give an expiry of 601000. The
    // factor is widened to 64 bits before the multiplication.
    const std::int64_t expiry =
        1000 + std::int64_t{test_support::work_fixture::kExecutionLimits.timeout_seconds} * 1000;
    // Wall time and ticks are given the same pair of values: 1000 for approval and ?5 for expiry.
    auto done = db().execute(
        "INSERT INTO work_executions (work_id, execution_id, plan_revision, owner_session, approved_unix_ms, "
        "expires_unix_ms, approved_tick_ms, expires_tick_ms, body) VALUES (?1, ?2, ?3, ?4, 1000, ?5, 1000, ?5, ?6)",
        {w.to_string(), fact.id.to_string(), plan.revision.value(), owner, expiry, json::write(fact)});
    EXPECT_TRUE(done.has_value()) << done.error().display_text();
    return fact;
  }

  platform::ManualClock clock_;
  const core::ids::ProfileId profile_ = core::ids::ProfileId::generate();
  const core::ids::ProfileId other_profile_ = core::ids::ProfileId::generate();
  const work::ids::WorkId work_ = work::ids::WorkId::generate();
  // Declared last and so destroyed first, while the clock its state points to still exists.
  std::unique_ptr<OpenStoreHub> hub_;
};

// Where requests and conditions are wrong in more than one way, the code answered shows which gate
// spoke first. The states are then undone and the same read is served, so the refusals came from
// them.
TEST_F(WorkCall, TheGatesAnswerInOrderBeforeAnyDatabaseIsTouchedAndNothingIsLogged) {
  ::testing::internal::CaptureStderr();
  const WorkStoreRequest bad_host(req::SiteAccess{"Not A Host"});
  const WorkStoreRequest read_sites(req::SiteAccess{std::nullopt});
  const auto stranger = core::ids::ProfileId::generate();
  // Worked out by the contract's own validation instead of being written as a number, so the test
  // follows the contract if its codes change.
  const auto refusal = static_cast<std::uint8_t>(core::work::store::validate_work_record(bad_host).refusal());
  // Both the record and the profile are bad here. Getting the record's refusal shows that the
  // profile was not judged first.
  EXPECT_EQ(failed_with(call(bad_host, stranger)), refusal) << "the record's check comes first";
  EXPECT_EQ(failed_with(call(read_sites, stranger)), kWorkCallProfileRefused);
  state().degraded_profiles.insert(profile_);
  EXPECT_EQ(failed_with(call(read_sites)), kWorkCallProfileRefused);
  // Cleared before the next state is set, so the following refusal can come only from the recovery
  // reason.
  state().degraded_profiles.clear();
  state().recovery_reason = "damaged";
  EXPECT_EQ(failed_with(call(read_sites)), kWorkCallUnavailable);
  // Holds because nothing in this test has asked for `db()`, which goes to the hub for a profile's
  // connection.
  EXPECT_TRUE(state().profile_databases.empty()) << "no profile database was opened";
  state().recovery_reason.reset();
  auto sites = call(read_sites);
  // Fetching the text also ends the capture. It stands before the ASSERT, which could otherwise
  // leave the test with stderr still redirected.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(std::holds_alternative<work_call_answer::SiteAccess>(sites));
  EXPECT_TRUE(std::get<work_call_answer::SiteAccess>(sites).sites.empty());
}

// A change names its site; the answer is the whole list after it, kept in the profile's database.
TEST_F(WorkCall, SiteAnswersAndScreenshotOriginsChangeThenAnswerTheWholeList) {
  using core::work::WorkSiteAccessV1;
  using Sites = std::vector<core::work::WorkSiteEntryV1>;
  // An answer of another kind becomes a list with an impossible site, so the comparison fails and
  // prints it instead of dereferencing null.
  const auto sites_of = [](const WorkCallAnswer& answer) {
    const auto* list = std::get_if<work_call_answer::SiteAccess>(&answer);
    return list ? list->sites : Sites{{"(not a list)", WorkSiteAccessV1::Ask}};
  };
  EXPECT_EQ(sites_of(call(WorkStoreRequest(req::SiteAccess{"news.example", WorkSiteAccessV1::Never}))),
            (Sites{{"news.example", WorkSiteAccessV1::Never}}));
  // The site changed second is expected first: the list stands in the order of the names, not in
  // the order of the changes.
  EXPECT_EQ(sites_of(call(WorkStoreRequest(req::SiteAccess{"mail.example", WorkSiteAccessV1::Always}))),
            (Sites{{"mail.example", WorkSiteAccessV1::Always}, {"news.example", WorkSiteAccessV1::Never}}));
  EXPECT_EQ(sites_of(call(WorkStoreRequest(req::SiteAccess{"mail.example", std::nullopt}))),
            (Sites{{"news.example", WorkSiteAccessV1::Never}}))
      << "no answer clears the site's entry";
  // A request without a site only reads. That differs from the one before, which names a site but
  // gives no access and so removes its entry.
  EXPECT_EQ(sites_of(call(WorkStoreRequest(req::SiteAccess{std::nullopt}))),
            (Sites{{"news.example", WorkSiteAccessV1::Never}}));

  using Origins = std::vector<core::work::WorkScreenshotSiteV1>;
  // Works like `sites_of`, and also checks the profile that this kind of answer carries.
  const auto origins_of = [this](const WorkCallAnswer& answer) {
    const auto* list = std::get_if<work_call_answer::ScreenshotSites>(&answer);
    if (list) EXPECT_EQ(list->profile, profile_) << "the answer names whose list it is";
    return list ? list->sites : Origins{{"(not a list)"}};
  };
  EXPECT_EQ(origins_of(call(WorkStoreRequest(req::ScreenshotSites{"https://b.example", true}))),
            (Origins{{"https://b.example"}}));
  EXPECT_EQ(origins_of(call(WorkStoreRequest(req::ScreenshotSites{"https://a.example", true}))),
            (Origins{{"https://a.example"}, {"https://b.example"}}));
  // False takes an origin out of the list, and a request without an origin, as below, leaves the
  // list as it is.
  EXPECT_EQ(origins_of(call(WorkStoreRequest(req::ScreenshotSites{"https://b.example", false}))),
            (Origins{{"https://a.example"}}));
  EXPECT_EQ(origins_of(call(WorkStoreRequest(req::ScreenshotSites{std::nullopt}))), (Origins{{"https://a.example"}}));
}

TEST_F(WorkCall, AHistoryWindowIsOnePageOfAtMost200Rows) {
  // The visits fall on the seconds from 1700000000 to 1700000249.
  put_visits(250, "https://example.com/", "Page", 1'700'000'000);
  namespace p = work::personal::personal_request;
  // All 250 visits lie in this window, so the 200 entries come from the page's limit and not from
  // the dates.
  auto page = call(WorkStoreRequest(req::Personal{p::WindowQuery{1'700'000'000, 1'800'000'000, 40}}));
  ASSERT_TRUE(std::holds_alternative<work_call_answer::HistoryPage>(page));
  EXPECT_EQ(std::get<work_call_answer::HistoryPage>(page).entries.size(), 200u);
  // Eleven visits fall on the seconds 1700000000 to 1700000010 if both ends are counted. Ten are
  // answered, so one end of the window is left out.
  auto narrow = call(WorkStoreRequest(req::Personal{p::WindowQuery{1'700'000'000, 1'700'000'010, 40}}));
  ASSERT_TRUE(std::holds_alternative<work_call_answer::HistoryPage>(narrow));
  EXPECT_EQ(std::get<work_call_answer::HistoryPage>(narrow).entries.size(), 10u);
  // A personal request is answered by its own kind: forgetting gives the memories, not a history
  // page.
  auto forgot = call(WorkStoreRequest(req::Personal{p::ForgetAllMemories{}}));
  ASSERT_TRUE(std::holds_alternative<work_call_answer::Memories>(forgot));
}

TEST_F(WorkCall, CitedSourcesResolveByTheirRecordedKind) {
  const auto search_id = work::ids::WorkArtifactId::generate();
  const auto file_id = work::ids::WorkArtifactId::generate();
  const auto command_id = work::ids::WorkArtifactId::generate();
  const auto page_id = work::ids::WorkArtifactId::generate();
  // One execution holds a record of each kind, so a lookup has to find the right list from the
  // artifact id alone.
  put_execution([&](rt::WorkExecutionFact& fact, const work::ids::WorkPlanNodeId&) {
    rt::WorkProviderSearchRecordV1 search;
    search.id = search_id;
    search.evidence.provider = work::search::WorkSearchProvider::Browser;
    // Two citations, of which the second has no usable address. Index 2 therefore exists and is
    // still refused, while index 3 lies past the end.
    search.evidence.citations = {{"https://example.com/a", "A page", 0, 0, "what it says"},
                                 {"not a url", "Broken", 0, 0, "text"}};
    fact.provider_evidence.push_back(search);
    rt::WorkFileRecordV1 file;
    file.id = file_id;
    file.file.path = "/tmp/notes/../notes/a.txt";
    file.file.name = "a.txt";
    file.file.text = "1: hello";
    // Far more than the 8 characters of text kept, so the preview can report 40000 only by taking
    // the recorded size.
    file.file.bytes = 40'000;
    file.file.truncated = true;
    fact.file_evidence.push_back(file);
    rt::WorkCommandRecordV1 command;
    command.id = command_id;
    command.command.cwd = "/srv/project";
    command.command.command = "make";
    command.command.exit = 2;
    fact.command_evidence.push_back(command);
    rt::WorkPageRecordV1 page;
    page.id = page_id;
    page.page = {"https://docs.example/pricing?plan=team", "Plans", "Pricing", true, 9'000};
    fact.page_evidence.push_back(page);
  });
  // `failure` is empty where a source is expected, and `kind` and `url` are compared only then.
  struct Case {
    const char* what;
    work::ids::WorkArtifactId source;
    std::uint16_t index;
    std::optional<std::uint8_t> failure;
    std::string kind;
    std::string url;
  };
  // Indexes count from 1. Index 0 is refused with code 0, and an index past the end with code 3. A
  // file, command or page record is a single source, so 2 is already past its end.
  const Case cases[] = {
      {"search, index 0", search_id, 0, 0, "", ""},
      {"search, beyond its citations", search_id, 3, 3, "", ""},
      {"search, a citation that is no URL", search_id, 2, 0, "", ""},
      {"search", search_id, 1, std::nullopt, "provider_search", "https://example.com"},
      {"file, index 2", file_id, 2, 3, "", ""},
      {"file", file_id, 1, std::nullopt, "file", "file:///tmp/notes/a.txt"},
      {"command, index 2", command_id, 2, 3, "", ""},
      {"command", command_id, 1, std::nullopt, "command", "file:///srv/project"},
      {"page, index 2", page_id, 2, 3, "", ""},
      {"page", page_id, 1, std::nullopt, "page", "https://docs.example"},
      {"an artifact without the agent journal's rules", work::ids::WorkArtifactId::generate(), 1, 5, "", ""},
  };
  for (const Case& c : cases) {
    auto answer = call(WorkStoreRequest(req::Evidence{work_, {c.source, c.index}}));
    EXPECT_EQ(failed_with(answer), c.failure) << c.what;
    // Refused cases have no preview and are finished after the code comparison.
    if (const auto* source = std::get_if<work_call_answer::Source>(&answer)) {
      const work::WorkEvidencePreviewV1& preview = source->preview;
      EXPECT_EQ(preview.role, c.kind) << c.what;
      EXPECT_EQ(preview.origin, c.url) << c.what;
      EXPECT_EQ(preview.link, (work::WorkEvidenceLink{c.source, c.index})) << c.what;
      // The preview names the step's own record, which the front-end reads its address from.
      std::visit(
          [&](const auto& from) {
            using From = std::decay_t<decltype(from)>;
            // The branch is chosen by the type the preview holds, and each reads fields that only
            // its own type has. A type without a branch ends in the last one, which fails the
            // test.
            if constexpr (std::is_same_v<From, work::WorkProviderSearchSource>) {
              EXPECT_EQ(from.url, "https://example.com/a");
              EXPECT_EQ(from.title, "A page");
              EXPECT_EQ(preview.text, "what it says");
              // The 12 is the length of "what it says": a search source counts the cited text
              // itself.
              EXPECT_EQ(preview.source_bytes, 12u);
            } else if constexpr (std::is_same_v<From, work::WorkFileSource>) {
              EXPECT_EQ(from.name, "a.txt");
              EXPECT_EQ(preview.text, "1: hello");
              EXPECT_TRUE(preview.truncated);
              EXPECT_EQ(preview.source_bytes, 40'000u);
            } else if constexpr (std::is_same_v<From, work::WorkCommandSource>) {
              EXPECT_EQ(from.command, "make");
              // The recorded exit code is 2, so a command that failed can still be cited as a
              // source.
              EXPECT_EQ(from.outcome.exit, std::optional<std::int32_t>(2));
            } else if constexpr (std::is_same_v<From, work::WorkNativeExtractionSource>) {
              // A page read is the page's own extraction: the preview leads to the address the read ended at.
              EXPECT_EQ(preview.link_destination, std::optional<std::string>("https://docs.example/pricing?plan=team"));
              EXPECT_EQ(preview.text, "Pricing");
              EXPECT_TRUE(preview.truncated);
              EXPECT_EQ(preview.source_bytes, 9'000u);
            } else {
              ADD_FAILURE() << c.what << ": no source record";
            }
          },
          preview.source);
    }
  }
}

// A settled extraction of the agent journal whose artifact holds records 0 to 3, kept in the registry's own tables
// as in a store without a storage identity, and a running execution of this process whose step made it.
class WorkCallRecordMedia : public WorkCall {
 protected:
  // One byte repeated through the artifact's identifier, so that SetUp can build the same
  // identifier in two forms.
  static constexpr std::uint8_t kFill = 0x41;

  void SetUp() override {
    WorkCall::SetUp();
    using namespace agent_work_fakes;
    std::uint64_t half = 0;
    // Shifting the byte in eight times gives 0x4141414141414141. Two such halves make the 16 bytes
    // of 0x41 that name the artifact built below with the same fill.
    for (int i = 0; i < 8; ++i) half = (half << 8) | kFill;
    extraction_ = work::ids::WorkArtifactId(core::Ulid{half, half});
    std::vector<AgentArtifactRecord> records;
    // Record i holds the text "value i". `reference` hashes the text of record 2, so a change here
    // has to be made there too.
    for (std::uint16_t i = 0; i < 4; ++i) records.push_back({i, "", "", {}, 1, "value " + std::to_string(i)});
    const auto run = record(1, 6, 1);
    const auto result = artifact(1, profile_, kFill, records);
    // The run and its artifact are stored under the same run key, which is what ties the two rows
    // together.
    sql("INSERT INTO agent_work_runs(run_key, record, terminal, result_profile) VALUES (?1, ?2, 1, ?3)",
        {Param(std::span<const std::uint8_t>(run_key(1))), Param(std::span<const std::uint8_t>(run)),
         Param(profile_.to_string())});
    sql("INSERT INTO agent_work_artifacts(run_key, profile_id, artifact_id, digest, body) VALUES (?1, ?2, ?3, ?4, ?5)",
        {Param(std::span<const std::uint8_t>(run_key(1))), Param(profile_.to_string()),
         Param(std::span<const std::uint8_t>(result.artifact_id)), Param(std::span<const std::uint8_t>(result.digest)),
         Param(result.body)});
    // 8 by 6 pixels of four bytes make 192 bytes. The size must agree with the width and height
    // that `reference` states.
    std::vector<std::uint8_t> rgba(8 * 6 * 4, 90);
    png_ = image::encode_png_rgba(rgba, 8, 6).value();
  }

  // The execution, with a running attempt and three steps: one that made the extraction, one that made nothing and
  // one already settled.
  rt::WorkExecutionFact put_running(const std::string& owner = work::ids::WorkRuntimeSessionId(process_generation())
                                                                   .to_string()) {
    return put_running_in(work_, attempt_, step_, owner);
  }
  // The Work, attempt and step are parameters so that two Works can each hold a running execution
  // with the same extraction. The settled and bare identifiers are the same in both.
  rt::WorkExecutionFact put_running_in(
      const work::ids::WorkId& w, const work::ids::WorkAttemptId& attempt, const work::ids::WorkStepId& step,
      const std::string& owner = work::ids::WorkRuntimeSessionId(process_generation()).to_string()) {
    return put_execution_in(
        w,
        [&](rt::WorkExecutionFact& f, const work::ids::WorkPlanNodeId& node) {
          // The cancellation test shows that this status counts: with CancelRequested the same
          // attempt and step take no picture.
          f.status = rt::WorkExecutionStatus::Running;
          f.attempts.push_back({attempt, node, rt::WorkAttemptStatus::Running, std::nullopt});
          f.attempts.push_back({settled_attempt_, node, rt::WorkAttemptStatus::Failed, std::nullopt});
          // One step value is altered and appended three times. push_back copies it, so what is
          // not changed in between carries over to the next step.
          rt::WorkStepFact s;
          s.id = step;
          s.kind = rt::WorkStepKindV1{};
          s.artifacts = {extraction_};
          f.steps.push_back(s);
          // Keeps the extraction of the step before, so a refusal for this step comes from its
          // having ended and not from missing work.
          s.id = settled_step_;
          s.status = rt::WorkStepStatus::Succeeded;
          f.steps.push_back(s);
          // The reverse of the settled step: it is running, but its artifacts are emptied before
          // it is appended, so what it lacks is the extraction.
          s.id = bare_step_;
          s.status = rt::WorkStepStatus::Running;
          s.artifacts.clear();
          f.steps.push_back(s);
        },
        owner);
  }

  // Builds a reference that the store accepts for the execution from `put_running`. The tests take
  // it and alter a field, so a refusal can be laid to that field.
  work::WorkRecordMediaRefV1 reference(const work::ids::WorkExecutionId& execution) const {
    work::WorkRecordMediaRefV1 ref;
    ref.profile = profile_;
    ref.work = work_;
    ref.execution = execution;
    ref.attempt = attempt_;
    ref.step = step_;
    ref.extraction = extraction_;
    ref.record = 2;
    // Hashes the text of record 2 behind the prefix `sealed-v1:`, so it depends on the record
    // number above and on the texts made in SetUp.
    ref.source = core::hex_lower(core::work::sha256_digest("sealed-v1:value 2"));
    // Taken over the encoded PNG, the bytes that `store` sends, and not over the raw pixels.
    ref.digest = core::work::sha256_hex(png_);
    ref.width = 8;
    ref.height = 6;
    return ref;
  }
  // The same capture made in another Work's execution, attempt and step.
  work::WorkRecordMediaRefV1 reference_in(const work::ids::WorkId& w, const rt::WorkExecutionFact& fact,
                                          const work::ids::WorkAttemptId& attempt,
                                          const work::ids::WorkStepId& step) const {
    work::WorkRecordMediaRefV1 ref = reference(fact.id);
    ref.work = w;
    ref.attempt = attempt;
    ref.step = step;
    return ref;
  }
  // Gives the execution of Work `w` one more artifact, a pick that shows `shown`, and keeps the execution so.
  work::ids::WorkArtifactId show(const work::ids::WorkId& w, rt::WorkExecutionFact& fact,
                                 const work::WorkRecordMediaRefV1& shown) {
    work::artifact::WorkArtifactV1 artifact;
    artifact.id = work::ids::WorkArtifactId::generate();
    artifact.execution = fact.id;
    // Node and attempt are taken from the execution's first attempt, so the artifact agrees with
    // the fact that holds it.
    artifact.node = fact.attempts.at(0).node;
    artifact.attempt = fact.attempts.at(0).id;
    artifact.output = "stays";
    artifact.title = "Stays";
    work::WorkPickV1 pick;
    pick.name = "Tent";
    pick.record_media = shown;
    pick.media_attempted = true;
    artifact.data = work::WorkPicksData{work::WorkPickFacetV1::Stay, {pick}};
    // The caller's fact grows with each call and is written back whole. Several artifacts of one
    // execution must go through the same fact, because a stale copy would write a body without the
    // earlier ones.
    fact.artifacts.push_back(artifact);
    const auto kept = update_work_execution_body(db(), w, fact);
    EXPECT_TRUE(kept.has_value());
    return artifact.id;
  }
  static WorkStoreRequest read(const work::ids::WorkId& w, const work::ids::WorkArtifactId& artifact,
                               const work::WorkRecordMediaRefV1& ref) {
    return WorkStoreRequest(req::ReadRecordMedia{w, artifact, ref});
  }
  // Sends the same picture whatever the reference says, so an altered reference meets unaltered
  // bytes.
  WorkStoreRequest store(const work::WorkRecordMediaRefV1& ref) const {
    return WorkStoreRequest(req::StoreRecordMedia{ref, std::vector<std::uint8_t>(png_.begin(), png_.end())});
  }

  std::string png_;

 public:
  // Public because the case tables use functions that receive the fixture as a `const
  // WorkCallRecordMedia&`. A derived test class may not reach protected members through a
  // reference to its base.
  work::ids::WorkArtifactId extraction_;
  const work::ids::WorkAttemptId attempt_ = work::ids::WorkAttemptId::generate();
  const work::ids::WorkAttemptId settled_attempt_ = work::ids::WorkAttemptId::generate();
  const work::ids::WorkStepId step_ = work::ids::WorkStepId::generate();
  const work::ids::WorkStepId settled_step_ = work::ids::WorkStepId::generate();
  const work::ids::WorkStepId bare_step_ = work::ids::WorkStepId::generate();
};

// Alters one field of a good reference per case, then stores the untouched one. That last success
// shows that the refusals came from the alterations and not from the setup.
TEST_F(WorkCallRecordMedia, APictureJoinsOnlyARunningStepOfItsExtractionInThisProcess) {
  install_journal();
  const auto fact = put_running();
  using Ref = work::WorkRecordMediaRefV1;
  struct Case {
    const char* what;
    // A plain function pointer, which a lambda without captures converts to. The table can
    // therefore be constexpr, and the fixture comes in as an argument.
    void (*change)(Ref&, const WorkCallRecordMedia&);
    std::uint8_t failure;
  };
  static constexpr Case cases[] = {
      {"no such execution",
       [](Ref& r, const WorkCallRecordMedia&) { r.execution = work::ids::WorkExecutionId::generate(); },
       kWorkCallNotFound},
      {"no such attempt", [](Ref& r, const WorkCallRecordMedia&) { r.attempt = work::ids::WorkAttemptId::generate(); },
       kWorkCallNotFound},
      {"no such step", [](Ref& r, const WorkCallRecordMedia&) { r.step = work::ids::WorkStepId::generate(); },
       kWorkCallNotFound},
      {"a step that made no extraction", [](Ref& r, const WorkCallRecordMedia& t) { r.step = t.bare_step_; },
       kWorkCallInvalid},
      {"an attempt that ended", [](Ref& r, const WorkCallRecordMedia& t) { r.attempt = t.settled_attempt_; },
       kWorkCallMismatch},
      {"a step that ended", [](Ref& r, const WorkCallRecordMedia& t) { r.step = t.settled_step_; }, kWorkCallMismatch},
      {"a record the extraction does not hold", [](Ref& r, const WorkCallRecordMedia&) { r.record = 9; },
       kWorkCallUnavailable},
      {"another profile's reference", [](Ref& r, const WorkCallRecordMedia&) {
         r.profile = core::ids::ProfileId::generate();
       }, kWorkCallNotFound},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so one alteration does not reach the next.
    Ref ref = reference(fact.id);
    c.change(ref, *this);
    EXPECT_EQ(failed_with(call(store(ref))), c.failure) << c.what;
  }
  // A refusal must leave nothing behind, so the table is still empty before the good reference is
  // stored.
  EXPECT_EQ(scalar(state().registry, "SELECT count(*) FROM work_record_media"), 0);

  const Ref ref = reference(fact.id);
  EXPECT_TRUE(std::holds_alternative<work_call_answer::RecordMediaStored>(call(store(ref))));
  // `show` appends to the fact it is given and `fact` is const, so the artifacts are gathered in a
  // copy.
  auto shown = fact;
  const auto artifact = show(work_, shown, ref);
  auto picture = call(read(work_, artifact, ref));
  ASSERT_TRUE(std::holds_alternative<work_call_answer::RecordMedia>(picture));
  const Bytes& bytes = std::get<work_call_answer::RecordMedia>(picture).picture;
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), png_);
  Ref unknown = ref;
  // Record 3 exists in the extraction, but no picture was stored for it. An artifact that shows it
  // is added first, so the refusal is about the missing picture and not about a missing artifact.
  unknown.record = 3;
  EXPECT_EQ(failed_with(call(read(work_, show(work_, shown, unknown), unknown))), kWorkCallNotFound);
}

// Two Works of one profile each captured the same record, and a second profile keeps its own store: a picture is
// served only through an artifact of its own Work and execution that holds it, and no other road gives its bytes.
TEST_F(WorkCallRecordMedia, APictureIsServedOnlyThroughTheArtifactThatShowsIt) {
  using Ref = work::WorkRecordMediaRefV1;
  install_journal();
  const auto other_profile = other_profile_;
  const work::ids::WorkId work_b = work::ids::WorkId::generate();
  const auto attempt_b = work::ids::WorkAttemptId::generate();
  const auto step_b = work::ids::WorkStepId::generate();
  auto fact_a = put_running();
  // The second execution lives in the same profile database and names the same extraction, but has
  // its own Work, attempt and step.
  auto fact_b = put_running_in(work_b, attempt_b, step_b);
  const Ref ref_a = reference(fact_a.id);
  const Ref ref_b = reference_in(work_b, fact_b, attempt_b, step_b);
  ASSERT_TRUE(std::holds_alternative<work_call_answer::RecordMediaStored>(call(store(ref_a))));
  ASSERT_TRUE(std::holds_alternative<work_call_answer::RecordMediaStored>(call(store(ref_b))));
  // Both stores sent the same bytes of the same record, yet two rows are kept: a row belongs to a
  // capture, not to a picture's content.
  ASSERT_EQ(scalar(state().registry, "SELECT count(*) FROM work_record_media"), 2);

  // Differs from the stored reference in its profile alone.
  Ref elsewhere = ref_a;
  elsewhere.profile = other_profile;
  // The first three artifacts gather in `fact_a`, so Work A ends with three picks: its own
  // capture, Work B's, and one under another profile. Work B has just its own.
  const auto own = show(work_, fact_a, ref_a);
  const auto foreign = show(work_, fact_a, ref_b);  // a pick of Work A naming Work B's capture
  const auto strangers = show(work_, fact_a, elsewhere);
  const auto own_b = show(work_b, fact_b, ref_b);
  struct Case {
    const char* what;
    WorkStoreRequest request;
    std::optional<core::ids::ProfileId> as;
    std::optional<std::uint8_t> failure;  // none: the picture
  };
  // A picture needs three things to agree: the Work has the artifact, the artifact holds this very
  // reference, and the reference belongs to that Work and to the calling profile. The six refused
  // rows expect the same code, so the answer does not tell a foreign capture from an absent one.
  const Case cases[] = {
      {"Work A's pick, its own capture", read(work_, own, ref_a), std::nullopt, std::nullopt},
      {"Work B's pick, its own capture", read(work_b, own_b, ref_b), std::nullopt, std::nullopt},
      {"Work A's pick naming Work B's capture", read(work_, foreign, ref_b), std::nullopt, kWorkCallNotFound},
      {"Work B's capture asked through Work A's own pick", read(work_, own, ref_b), std::nullopt, kWorkCallNotFound},
      {"Work A's capture asked through Work B's artifact", read(work_b, own_b, ref_a), std::nullopt, kWorkCallNotFound},
      {"a pick naming another profile's capture", read(work_, strangers, elsewhere), std::nullopt, kWorkCallNotFound},
      {"an artifact the Work does not have", read(work_, work::ids::WorkArtifactId::generate(), ref_a), std::nullopt,
       kWorkCallNotFound},
      {"the capture asked by another profile", read(work_, own, ref_a), other_profile, kWorkCallNotFound},
  };
  for (const Case& c : cases) {
    const auto answer = call(c.request, c.as);
    if (!c.failure) {
      ASSERT_TRUE(std::holds_alternative<work_call_answer::RecordMedia>(answer)) << c.what;
      const Bytes& bytes = std::get<work_call_answer::RecordMedia>(answer).picture;
      EXPECT_EQ(std::string(bytes.begin(), bytes.end()), png_) << c.what;
      continue;
    }
    // Checked besides the code, so that an answer carrying the picture is reported as such.
    EXPECT_FALSE(std::holds_alternative<work_call_answer::RecordMedia>(answer)) << c.what;
    EXPECT_EQ(failed_with(answer), c.failure) << c.what;
  }
}

TEST_F(WorkCallRecordMedia, AnExecutionAnEarlierProcessLeftTakesNoPicture) {
  install_journal();
  // The attempt and step are running as in the accepted case. Only the owner differs: a fresh
  // session id instead of the one made from this process's generation.
  const auto fact = put_running(work::ids::WorkRuntimeSessionId::generate().to_string());
  EXPECT_EQ(failed_with(call(store(reference(fact.id)))), kWorkCallMismatch);
  EXPECT_EQ(scalar(state().registry, "SELECT count(*) FROM work_record_media"), 0);
}

TEST_F(WorkCallRecordMedia, AnExecutionBeingCancelledTakesNoPicture) {
  install_journal();
  auto fact = put_running();
  fact.status = rt::WorkExecutionStatus::CancelRequested;
  // The stored body is replaced while the attempt and step in it stay running, so the execution's
  // own status decides. No WHERE is needed because the table holds a single execution.
  ASSERT_TRUE(db().execute("UPDATE work_executions SET body = ?1", {json::write(fact)}).has_value());
  EXPECT_EQ(failed_with(call(store(reference(fact.id)))), kWorkCallMismatch);
  EXPECT_EQ(scalar(state().registry, "SELECT count(*) FROM work_record_media"), 0);
}

// Stores the reference that is accepted elsewhere, but without `install_journal`, so the missing
// rules are what refuses it.
TEST_F(WorkCallRecordMedia, WithoutTheJournalsRulesNoPictureIsStored) {
  const auto fact = put_running();
  EXPECT_EQ(failed_with(call(store(reference(fact.id)))), kWorkCallUnavailable);
  EXPECT_EQ(scalar(state().registry, "SELECT count(*) FROM work_record_media"), 0);
}

TEST_F(WorkCall, AuthoringCreatesReplaysAndDeletesThroughTheStoresOwnEntry) {
  // A row for a Work this test does not create. It has to survive the deletion further down, where
  // the last count expects exactly one row.
  put_picture_row(work_);
  const WorkStoreRequest create(
      req::Author{work::ids::WorkCommandId::generate(), work::authoring_intent::Create{"Plan a week in Rome"}});
  const auto created = authored(call(create));
  ASSERT_TRUE(created && std::holds_alternative<out::AuthoringApplied>(*created));
  const auto receipt = std::get<out::AuthoringApplied>(*created).receipt;
  EXPECT_FALSE(receipt.deleted);
  // Sends the same request with the same command id. The reply equals the first one and the count
  // below stays at one, so the command is not carried out twice.
  EXPECT_EQ(authored(call(create)), created) << "a replay answers the first receipt";
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM works"), 1);

  const auto read = authored(call(WorkStoreRequest(req::ReadWork{receipt.work})));
  ASSERT_TRUE(read && std::holds_alternative<out::Snapshot>(*read));
  EXPECT_EQ(std::get<out::Snapshot>(*read).snapshot.objective, "Plan a week in Rome");

  // The new Work's pictures go with it; another Work's stay.
  put_picture_row(receipt.work);
  // The deletion names the revision that the creation's receipt gave, and has a command id of its
  // own.
  const auto deleted = authored(call(WorkStoreRequest(req::Author{
      work::ids::WorkCommandId::generate(), work::authoring_intent::Delete{receipt.work, receipt.applied_revision}})));
  ASSERT_TRUE(deleted && std::holds_alternative<out::AuthoringApplied>(*deleted));
  EXPECT_TRUE(std::get<out::AuthoringApplied>(*deleted).receipt.deleted);
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM works"), 0);
  // Works are counted in the profile's database and pictures in the registry, so the deletion has
  // to reach both.
  EXPECT_EQ(scalar(state().registry, "SELECT count(*) FROM work_record_media WHERE work_id = '" +
                                         receipt.work.to_string() + "'"),
            0);
  EXPECT_EQ(scalar(state().registry, "SELECT count(*) FROM work_record_media"), 1);

  EXPECT_EQ(failed_with(call(WorkStoreRequest(req::ReadWork{receipt.work}))), kWorkCallNotFound);
  // A new command id makes this a second deletion and not a replay of the first, so it finds no
  // Work instead of answering the old receipt.
  EXPECT_EQ(failed_with(call(WorkStoreRequest(req::Author{
                work::ids::WorkCommandId::generate(), work::authoring_intent::Delete{receipt.work,
                                                                                     receipt.applied_revision}}))),
            kWorkCallNotFound);
}

TEST_F(WorkCall, AnAuthoringCommandWhoseCommitFailsAnswersAFailureAndKeepsNothing) {
  const WorkStoreRequest create(req::CreateWork{work_, "Plan a week in Rome", work::WorkAuthor::User});
  std::int64_t tick = -1;
  // Runs the real entry and then ends the transaction itself. The entry still reports success, but
  // the store's commit finds no open transaction and fails, so the failure comes from the commit
  // alone.
  install_authoring([&](Connection& tx, const WorkRunCaller& caller, const WorkStoreRequest& request) {
    tick = caller.tick_ms;
    auto applied = apply_work_authoring_command(tx, caller, request);
    EXPECT_TRUE(applied.has_value());
    EXPECT_TRUE(tx.execute("ROLLBACK").has_value());
    return applied;
  });
  // The clock stood still since the hub was opened, so the entry sees a tick of exactly 1500.
  clock_.advance(std::chrono::milliseconds(1'500));
  EXPECT_EQ(failed_with(call(create)), kWorkCallUnavailable);
  EXPECT_EQ(tick, 1'500) << "the tick is the milliseconds since the store opened";
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM works"), 0);
}

// Every answer of the authoring entry as the contract's reply of its kind.
TEST(WorkStoreReplyToCore, EachStoreAnswerBecomesTheReplyOfItsKind) {
  const auto work_id = work::ids::WorkId::generate();
  const auto execution = work::ids::WorkExecutionId::generate();
  const auto attempt = work::ids::WorkAttemptId::generate();
  const auto revision = *work::WorkRevision::from_value(7);
  // The projection, the receipts and the requests below share this revision, so the expected
  // replies can name it whichever of them the conversion reads.
  rt::WorkRuntimeProjection projection;
  projection.work.id = work_id;
  projection.work.revision = revision;
  const rt::WorkCommandReceipt command{work::ids::WorkCommandId::generate(), revision, execution};
  work::authoring::WorkAuthoringReceipt authoring{work::ids::WorkCommandId::generate(), work_id, revision, false};
  // Fills projection and receipt alike for the three run replies, so the kind alone decides which
  // contract reply comes out.
  const auto reply_with = [&](WorkRunReplyKind kind, bool replayed) {
    WorkRunCommandReply r;
    r.kind = kind;
    r.projection = projection;
    r.receipt = command;
    r.replayed = replayed;
    return r;
  };
  // With a value it stands for an admitted attempt and its milliseconds left. Without one it is a
  // plain settlement that answers only the revision.
  const auto settled = [&](std::optional<std::uint32_t> left) {
    WorkSettlementReply r;
    r.projection = projection;
    r.admitted_ms_left = left;
    return r;
  };
  // Used where the expected reply can be built from the store's answer alone.
  const WorkStoreRequest any(req::ReadWork{work_id});
  // The settlement reply does not state which attempt began, so the conversion has to take the
  // execution and attempt from this request.
  const WorkStoreRequest start_attempt(
      req::Runtime{work_id, revision, work::settlement::AttemptStarted{execution, attempt, {}}});
  // The deletion notice holds just the Work's id, so the revision in the expected reply can come
  // only from the request.
  const WorkStoreRequest delete_work(req::DeleteWork{work_id, revision});
  WorkListPage page;
  // Set so that the page case shows the cursor being carried over and not dropped.
  page.next = work_id;
  struct Case {
    const char* what;
    const WorkStoreRequest& request;
    WorkStoreReply reply;
    core::work::store::WorkStoreReply expected;
  };
  // The replay flag survives in one reply only: a public read keeps it, while a begun agent run
  // with the same flag and both authoring outcomes answer without it.
  const Case cases[] = {
      {"authoring", any, WorkAuthoringOutcome{authoring, true}, out::AuthoringApplied{authoring}},
      {"a replayed authoring", any, WorkAuthoringOutcome{authoring, false}, out::AuthoringApplied{authoring}},
      {"public read begun", any, reply_with(WorkRunReplyKind::PublicReadBegun, true),
       out::PublicReadAdmitted{projection, command, true}},
      {"agent begun", any, reply_with(WorkRunReplyKind::AgentBegun, true), out::ExecutionApplied{projection, command}},
      {"run command", any, reply_with(WorkRunReplyKind::CommandApplied, false),
       out::ExecutionApplied{projection, command}},
      {"settlement", any, settled(std::nullopt), out::Recorded{revision}},
      {"admitted attempt", start_attempt, settled(250), out::AttemptStarted{revision, execution, attempt, 250}},
      {"environment", any, WorkEnvironmentOutcome{}, out::Environment{}},
      {"projection", any, projection, out::Projection{projection}},
      {"deletion", delete_work, WorkDeletionNotice{work_id}, out::Deleted{work_id, revision}},
      {"snapshot", any, projection.work, out::Snapshot{projection.work}},
      {"plan history", any, std::vector<work::WorkRevision>{revision}, out::PlanHistory{{revision}}},
      {"plan", any, work::WorkPlanRevision{}, out::Plan{work::WorkPlanRevision{}}},
      {"page", any, page, out::Page{{}, work_id}},
  };
  for (const Case& c : cases) EXPECT_EQ(work_store_reply_to_core(c.request, c.reply), c.expected) << c.what;
}

TEST_F(WorkCall, MediaIsFoundThroughTheReceiptOfTheRequestThatStoredIt) {
  namespace res = core::resources;
  state().media_dir = *state().data_dir + "/media";
  std::vector<std::uint8_t> rgba(4 * 4 * 4, 120);
  const std::string png = image::encode_png_rgba(rgba, 4, 4).value();
  const std::string request_id = "media-request-0001";
  // Goes through the real import, which writes the media file and the receipt that the lookups
  // below depend on.
  auto imported = run_import_media_resource(*hub_, profile_, {request_id, png, std::nullopt, "dot.png", "", false});
  const auto* applied = std::get_if<res::response::Applied>(&imported);
  ASSERT_NE(applied, nullptr);
  // Rebuilds the request's text from the draft that was applied. It must match what the receipt
  // was made from byte for byte, as the case with one added space shows.
  const std::string request =
      res::write_resource_request_json({1, request_id, res::intent::Create{applied->record.draft}});
  const std::string digest = core::work::sha256_hex(png);
  // A receipt whose resource is gone names no media.
  const auto other_digest = core::work::sha256_digest("{}");
  // The receipt below names a resource that does not exist, which foreign keys would refuse. They
  // are switched on again afterwards, before the lookups are made.
  ASSERT_TRUE(db().execute("PRAGMA foreign_keys = OFF").has_value());
  ASSERT_TRUE(db().execute("INSERT INTO user_resource_receipts(request_id, digest, resource_id, revision, retained) "
                           "VALUES ('other-request-00001', ?1, 'gone', 1, 0)",
                           {Param(std::span<const std::uint8_t>(other_digest))})
                  .has_value());
  ASSERT_TRUE(db().execute("PRAGMA foreign_keys = ON").has_value());
  const auto by_receipt = [&](std::string id, std::string text, std::string wanted) {
    return call(WorkStoreRequest(req::MediaByReceipt{std::move(id), std::move(text), std::move(wanted)}));
  };

  struct Case {
    const char* what;
    std::string id;
    std::string text;
    std::string digest;
    std::uint8_t failure;
  };
  // Each row gets one check further than the row before. The id is unknown, then the text differs
  // by one space, then "{}" matches its receipt but the resource is gone, and last a well-formed
  // digest names other media.
  const Case cases[] = {
      {"no receipt", "unknown-request-0001", request, digest, kWorkCallNotFound},
      {"another request under the id", request_id, request + " ", digest, kWorkCallMismatch},
      {"a receipt naming no media", "other-request-00001", "{}", digest, kWorkCallInvalid},
      {"another digest", request_id, request, std::string(64, 'a'), kWorkCallMismatch},
  };
  for (const Case& c : cases) EXPECT_EQ(failed_with(by_receipt(c.id, c.text, c.digest)), c.failure) << c.what;

  // The lookup succeeds once before the file is touched, so the failures that follow come from the
  // changes to the file and folder.
  auto found = by_receipt(request_id, request, digest);
  ASSERT_TRUE(std::holds_alternative<work_call_answer::Media>(found));
  EXPECT_EQ(std::get<work_call_answer::Media>(found).bytes, png);
  EXPECT_EQ(std::get<work_call_answer::Media>(found).asset.digest, digest);

  const std::string path = record_media_path(state().media_dir, profile_, digest).value();
  // Write permission is added first, since the append below would fail on a file kept read-only.
  std::filesystem::permissions(path, std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
  // The stream is a temporary, closed at the end of this statement, so the added byte is in the
  // file before the lookup reads it.
  std::ofstream(path, std::ios::binary | std::ios::app) << "x";
  EXPECT_EQ(failed_with(by_receipt(request_id, request, digest)), kWorkCallMismatch) << "a file of another length";
  // One byte more than 32 MiB. The length is wrong here too, yet the answer is not found instead
  // of a mismatch, so the cap is judged before the length is compared.
  std::filesystem::resize_file(path, 33'554'433);
  EXPECT_EQ(failed_with(by_receipt(request_id, request, digest)), kWorkCallNotFound) << "a file over the read cap";
  std::filesystem::remove(path);
  EXPECT_EQ(failed_with(by_receipt(request_id, request, digest)), kWorkCallNotFound) << "no file";
  state().media_dir.clear();
  EXPECT_EQ(failed_with(by_receipt(request_id, request, digest)), kWorkCallNotFound) << "no media folder";
}

TEST_F(WorkCall, ARecentHistorySearchAnswersAtMostItsCount) {
  // The eight visits end at 1759990007, shortly before the fixture's clock. Each has the word in
  // both its address and its title, so only the time tells them apart.
  put_visits(8, "https://example.com/trip/", "Trip planning", 1'759'990'000);
  namespace p = work::personal::personal_request;
  auto found = call(WorkStoreRequest(req::Personal{p::RecentHistory{"trip", 3}}));
  ASSERT_TRUE(std::holds_alternative<work_call_answer::RecentHistory>(found));
  const auto& entries = std::get<work_call_answer::RecentHistory>(found).entries;
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].url, "https://example.com/trip/7") << "the latest visit ranks first among equals";
  // A search without matches is an empty list of the same answer kind, not a failure.
  auto none = call(WorkStoreRequest(req::Personal{p::RecentHistory{"museum", 3}}));
  ASSERT_TRUE(std::holds_alternative<work_call_answer::RecentHistory>(none));
  EXPECT_TRUE(std::get<work_call_answer::RecentHistory>(none).entries.empty());
}

// ---- Through the storage actor ----

TEST_F(WorkCall, TheRequestOperationSendsOnlyACheckedRecordAndAnswersItOnce) {
  // The hub moves into the actor, so `state()` and `db()` cannot be used after this line.
  auto started = start_storage_actor(std::move(hub_), clock_);
  ASSERT_TRUE(started) << started.error().display_text();
  StoreClient client = std::move(*started);
  int calls = 0;
  std::optional<WorkCallAnswer> answer;
  const WorkStoreRequest bad_host(req::SiteAccess{"Not A Host"});
  // The refusal is the return value, given at once. The callback must not run as well, which the
  // count of one at the end confirms for both requests together.
  const auto refused = submit_work_document_command(client, profile_, bad_host, [&](WorkCallAnswer) { ++calls; });
  EXPECT_EQ(static_cast<std::uint8_t>(refused),
            static_cast<std::uint8_t>(core::work::store::validate_work_record(bad_host).refusal()));
  // Accepted says only that the request was taken on. The answer arrives through the callback,
  // which moves it into the local variable.
  EXPECT_EQ(submit_work_document_command(client, profile_, WorkStoreRequest(req::SiteAccess{std::nullopt}),
                                         [&](WorkCallAnswer a) {
                                           ++calls;
                                           answer = std::move(a);
                                         }),
            WorkDocumentAdmission::Accepted);
  // Waits until the accepted request has been handled. Reading `calls` and `answer` before this
  // could come too early.
  ASSERT_TRUE(client.flush_store_until(clock_.now() + std::chrono::seconds(10)));
  EXPECT_EQ(calls, 1);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(std::holds_alternative<work_call_answer::SiteAccess>(*answer));
  // The actor is stopped while the locals that the callbacks refer to still exist.
  EXPECT_EQ(client.stop_storage_actor(clock_.now() + std::chrono::seconds(10)), StopOutcome::stopped);
}

}  // namespace work_call_test
}  // namespace nomvel::store
