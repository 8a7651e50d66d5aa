/*
 * Tests how a piece of page work is admitted, given a port, started, registered, described and
 * finished, and how the audit ledger is read. EntryAdmission holds a set of arguments that
 * prepare_page_work accepts; a test bends one of them and checks the fault. Admission takes over
 * the grant table, run clock and providers, so tests copy the handles they need beforehand. The
 * later calls work on the resulting PreparedPageWork and look into the same fake table. The audit
 * tests stand apart and reach a fake ledger through the page state of a BrowserContextState.
 */
#include "nomvel/agent_controller/page_work_entry.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "nomvel/agent_controller/fault_site.hpp"
#include "nomvel/platform/fakes.hpp"
#include "support/controller_fakes.hpp"

namespace nomvel::agent_controller {
namespace {

using namespace std::chrono_literals;
using testing::FakeAuditLedger;
using testing::FakeGrantTable;
using testing::FakeModelProviders;
using testing::FakePageStateSource;
using testing::FakeRunClock;
using testing::ReleaseCount;

constexpr GrantKey kEntryKey{3, 9};
// The run clock's reading in milliseconds, against which grant ends and the table window are
// measured. The run deadline is measured on the separate ManualClock, so the two are comparable
// only as time remaining.
constexpr std::uint64_t kEntryClockMs = 100'000;
const WorkIdentity kEntryTask{1, 1, 1};
const WorkIdentity kEntryWork{2, 2, 2};
const std::string kEntryPage = "https://shop.example/cart";

// Joins one-letter words with single spaces, so the word count is exact: 8,192 words make 16,383
// characters.
std::string objective_of(int words) {
  std::string text;
  for (int i = 0; i < words; ++i) text += i == 0 ? "w" : " w";
  return text;
}

// One admission's arguments, each a counting fake that a test bends to break one step.
struct EntryAdmission {
  platform::ManualClock& clock;
  // Has to be declared before the three fakes, because members are initialized in declaration
  // order and their initializers use it.
  ReleaseCount releases;
  std::shared_ptr<FakeGrantTable> table = std::make_shared<FakeGrantTable>(releases);
  std::shared_ptr<FakeRunClock> run_clock = std::make_shared<FakeRunClock>(kEntryClockMs, releases);
  std::shared_ptr<FakeModelProviders> providers = std::make_shared<FakeModelProviders>(releases);
  RunContext run;
  GrantKey key = kEntryKey;
  WorkSpecification specification;
  std::string objective = "buy the blue kettle";

  // The baseline sits right on a limit: the deadline and the grant end are both 600 s ahead. One
  // nanosecond more on the deadline or one millisecond less on the grant is therefore refused. The
  // work and page used are second in their lists, so admission has to search past the first entry.
  explicit EntryAdmission(platform::ManualClock& c) : clock(c) {
    ContextGrant grant;
    grant.admitted_works = {WorkIdentity{9}, kEntryWork};
    grant.page_addresses = {"https://shop.example/", kEntryPage};
    grant.end_ms = kEntryClockMs + 600'000;
    table->grants.push_back({kEntryKey, grant});
    table->task = kEntryTask;
    table->grant_window = {kEntryClockMs, kEntryClockMs + 3'600'000};
    run.clock = &clock;
    run.deadline = clock.now() + 600s;
    specification.task_identity = kEntryTask;
    specification.work_identity = kEntryWork;
    specification.page_address = kEntryPage;
  }
  ContextGrant& grant() { return table->grants.front().second; }

  // Moves the handles out and leaves this object without them, so it can be called once per
  // admission. The run clock and providers join the run context only here, which lets a test bend
  // or copy them until then.
  ControllerResult<PreparedPageWork> admit() {
    run.run_clock = std::move(run_clock);
    run.providers = std::move(providers);
    return prepare_page_work(std::move(table), std::move(run), key, std::move(specification), std::move(objective));
  }
};

class PageWorkEntryTest : public ::testing::Test {
 protected:
  // Moves the clock on from its starting point, so that the tests have earlier time points to use
  // as passed deadlines.
  PageWorkEntryTest() { clock.advance(1h); }
  // The bend callback runs before the arguments are moved away. Tests use it to change an argument
  // and also to keep a handle to a fake they want to inspect later.
  PreparedPageWork admitted(std::function<void(EntryAdmission&)> bend = {}) {
    EntryAdmission admission(clock);
    if (bend) bend(admission);
    auto work = admission.admit();
    EXPECT_TRUE(work.has_value());
    return std::move(*work);
  }
  platform::ManualClock clock;
  const ControllerFaultKind contract = ControllerFaultKind::of(FaultKind::Contract);
  const ControllerFaultKind deadline = ControllerFaultKind::of(FaultKind::Deadline);
};

TEST_F(PageWorkEntryTest, AdmissionChecksItsStepsInOrderAndReleasesWhatItWasGiven) {
  // An empty refused means that the admission has to succeed.
  struct Case {
    const char* name;
    std::function<void(EntryAdmission&)> bend;
    std::optional<FaultKind> refused;
  };
  // Pairs of rows mark the limits: a deadline equal to now is refused like a passed one, and 8,192
  // tokens are accepted where 8,193 are not. The grant 300 years on is 9,467,280,000,000 ms, about
  // 9.47e18 ns and thus above the signed 64-bit maximum of about 9.22e18, so a plain conversion to
  // nanoseconds would overflow. The page row adds a slash to the address, which shows that
  // admitted addresses are compared exactly.
  const std::vector<Case> cases = {
      {"600 s ahead", {}, std::nullopt},
      {"600 s and 1 ns ahead", [](EntryAdmission& a) { a.run.deadline = *a.run.deadline + 1ns; }, FaultKind::Deadline},
      {"deadline passed", [](EntryAdmission& a) { a.run.deadline = a.clock.now() - 1ns; }, FaultKind::Deadline},
      {"no deadline", [](EntryAdmission& a) { a.run.deadline.reset(); }, FaultKind::Deadline},
      {"nothing left", [](EntryAdmission& a) { a.run.deadline = a.clock.now(); }, FaultKind::Deadline},
      {"grant ends before the deadline", [](EntryAdmission& a) { a.grant().end_ms -= 1; }, FaultKind::Deadline},
      {"clock below the table window", [](EntryAdmission& a) { a.table->grant_window.start_ms += 1; },
       FaultKind::Deadline},
      {"grant ended before the clock", [](EntryAdmission& a) { a.grant().end_ms = kEntryClockMs - 1; },
       FaultKind::Deadline},
      // A grant or a deadline at the far ends of their ranges is measured without overflowing.
      {"grant without end", [](EntryAdmission& a) { a.grant().end_ms = std::numeric_limits<std::uint64_t>::max(); },
       std::nullopt},
      {"grant ends 300 years on", [](EntryAdmission& a) { a.grant().end_ms = kEntryClockMs + 9'467'280'000'000; },
       std::nullopt},
      {"earliest deadline", [](EntryAdmission& a) { a.run.deadline = platform::Clock::time_point::min(); },
       FaultKind::Deadline},
      {"grant key not listed",
       [](EntryAdmission& a) {
         // Shares its first number with the listed key {3, 9}, so both parts of the key have to
         // match.
         a.key = {3, 10};
       },
       FaultKind::Contract},
      {"run clock unavailable", [](EntryAdmission& a) { a.run_clock->now.reset(); }, FaultKind::Contract},
      {"table not strict", [](EntryAdmission& a) { a.table->is_strict = false; }, FaultKind::Contract},
      {"other task identity", [](EntryAdmission& a) { a.specification.task_identity[0] = 7; }, FaultKind::Contract},
      {"work not admitted", [](EntryAdmission& a) { a.specification.work_identity = {7}; }, FaultKind::Contract},
      {"page not admitted", [](EntryAdmission& a) { a.specification.page_address = "https://shop.example/cart/"; },
       FaultKind::Contract},
      {"route refused", [](EntryAdmission& a) { a.providers->refused_mode = 0; }, FaultKind::Contract},
      {"mode out of range", [](EntryAdmission& a) { a.run.provider_mode = 3; }, FaultKind::Contract},
      {"objective of 8,192 tokens", [](EntryAdmission& a) { a.objective = objective_of(8'192); }, std::nullopt},
      {"objective of 8,193 tokens", [](EntryAdmission& a) { a.objective = objective_of(8'193); }, FaultKind::Contract},
      // Time is checked before identity, and a missing grant before anything else.
      {"passed deadline and not strict",
       [](EntryAdmission& a) {
         // Two things are wrong at once, and the fault returned tells which check comes first.
         // Deadline here means that time was checked before strictness.
         a.run.deadline = a.clock.now() - 1s;
         a.table->is_strict = false;
       },
       FaultKind::Deadline},
      {"missing grant and passed deadline",
       [](EntryAdmission& a) {
         // Contract in place of Deadline shows that the grant is looked up before time is
         // measured, as the grant's end is needed for that.
         a.key = {0, 0};
         a.run.deadline = a.clock.now() - 1s;
       },
       FaultKind::Contract},
  };
  for (const auto& c : cases) {
    EntryAdmission admission(clock);
    if (c.bend) c.bend(admission);
    // Both handles are copied before admit() moves the originals away. The count outlives the
    // fakes and so can be read after they are gone.
    auto releases = admission.releases.count;
    auto providers = admission.providers;
    auto work = admission.admit();
    if (!c.refused) {
      ASSERT_TRUE(work.has_value()) << c.name;
      ASSERT_TRUE(work->objective) << c.name;
      ASSERT_EQ(providers->opened.size(), 1u) << c.name;
      EXPECT_EQ(providers->opened[0].token_limit, 8'192u) << c.name;
      // Admission only prepares: port, registration and both flags stay empty until the later
      // calls set them.
      EXPECT_FALSE(work->port || work->registration || work->started || work->registered_early) << c.name;
      continue;
    }
    ASSERT_FALSE(work.has_value()) << c.name;
    EXPECT_EQ(work.error(), ControllerFaultKind::of(*c.refused)) << c.name;
    // This local copy would keep the providers alive and hold the count at two, so it has to go
    // before the check.
    providers.reset();
    EXPECT_EQ(*releases, 3) << c.name;  // the table, the run clock and the providers
  }
}

TEST_F(PageWorkEntryTest, EachProviderModeRecordsItsOwnSite) {
  std::set<std::string> sites;
  for (std::uint8_t mode = 0; mode < 3; ++mode) {
    EntryAdmission admission(clock);
    admission.run.provider_mode = mode;
    admission.providers->refused_mode = mode;
    // Plants an earlier site first. If a refusal recorded nothing, the planted one would be read
    // back and fail the prefix check below.
    record_fault_site({"nomvel-agent-controller/earlier", 1});
    ASSERT_EQ(admission.admit().error(), contract);
    sites.insert(read_fault_site());
  }
  // Three different strings mean that each mode records its fault at a place of its own. Recording
  // them at one common line would leave a single entry.
  EXPECT_EQ(sites.size(), 3u);
  for (const auto& site : sites) EXPECT_TRUE(site.starts_with("nomvel-agent-controller/src/page_work_entry.cpp:"));
}

TEST_F(PageWorkEntryTest, ASecondPortIsReleasedAndTheFirstKept) {
  auto work = admitted();
  auto first = std::make_shared<WorkPort>();
  auto second = std::make_shared<WorkPort>();
  // A weak handle sees the second port without owning it. As the strong one is moved into the
  // call, an expired handle proves that the refused port was let go.
  std::weak_ptr<WorkPort> second_seen = second;
  ASSERT_TRUE(attach_work_port(work, first));
  EXPECT_EQ(attach_work_port(work, std::move(second)), std::unexpected(contract));
  EXPECT_EQ(work.port, first);
  EXPECT_TRUE(second_seen.expired());
}

TEST_F(PageWorkEntryTest, StartingATaskBoundElsewhereReleasesTheWork) {
  ReleaseCount port_releases;
  auto work = admitted([](EntryAdmission& a) { a.specification.bound_elsewhere = true; });
  // The work owns the table by now, so the table expiring shows that a refused start destroys the
  // work instead of handing it back.
  std::weak_ptr<ContextGrantTable> table = work.grants;
  EXPECT_EQ(mark_work_started(std::move(work)).error(), contract);
  EXPECT_TRUE(table.expired());

  auto started = mark_work_started(admitted());
  ASSERT_TRUE(started);
  EXPECT_TRUE(started->started);
}

TEST_F(PageWorkEntryTest, RegistrationHappensOnceForAnEarlyWorkWhileTheClockAnswers) {
  struct Case {
    const char* name;
    bool early;
    bool clock_answers;
    bool refuse;
    std::size_t registrations;
    bool registered;
  };
  // The registrations column counts what one call causes. A refusal by the table still reaches it,
  // whereas a clear early flag or a silent clock stops the call before the table is asked.
  const std::vector<Case> cases = {
      {"early", true, true, false, 1, true},
      {"early flag clear", false, true, false, 0, false},
      {"clock unavailable", true, false, false, 0, false},
      {"table refuses", true, true, true, 1, false},
  };
  for (const auto& c : cases) {
    std::shared_ptr<FakeGrantTable> table;
    std::shared_ptr<FakeRunClock> run_clock;
    auto work = admitted([&](EntryAdmission& a) {
      table = a.table;
      run_clock = a.run_clock;
    });
    work.registered_early = c.early;
    table->refuse_registration = c.refuse;
    if (!c.clock_answers) run_clock->now.reset();
    // The second call has nothing to do once a registration is held. After a refusal none is held,
    // so it asks the table again, and the expected count becomes 1 * 2 = 2.
    register_prepared_work(work);
    register_prepared_work(work);
    EXPECT_EQ(table->registrations.size(), c.registrations * (c.refuse ? 2 : 1)) << c.name;
    EXPECT_EQ(work.registration != nullptr, c.registered) << c.name;
    if (!table->registrations.empty()) {
      EXPECT_EQ(table->registrations[0].page_address, kEntryPage) << c.name;
      EXPECT_EQ(table->registrations[0].clock_ms, kEntryClockMs) << c.name;
    }
  }
}

TEST_F(PageWorkEntryTest, TheViewTellsWhenTheWorkIsRegisteredAndReady) {
  std::shared_ptr<FakeGrantTable> table;
  auto work = admitted([&](EntryAdmission& a) { table = a.table; });
  EXPECT_FALSE(describe_prepared_work(work)->registered_and_ready);
  // Changing the table after admission alters the next view, so the state is read from the live
  // table and not from a copy made at admission.
  table->grants.front().second.current_record_state = 2;
  const auto view = describe_prepared_work(work);
  ASSERT_TRUE(view);
  EXPECT_TRUE(view->registered_and_ready);
  EXPECT_EQ(view->grant_end_ms, kEntryClockMs + 600'000);
  // Once the grant is gone the view is a Contract fault, and having the early flag set makes no
  // difference.
  table->grants.clear();
  EXPECT_EQ(describe_prepared_work(work).error(), contract);
  work.registered_early = true;
  EXPECT_EQ(describe_prepared_work(work).error(), contract);
}

TEST_F(PageWorkEntryTest, TheOutcomeIsTakenOnce) {
  WorkOutcomeCell<std::string> cell(std::string("done"));
  // Taking empties the cell, so a second take gives no value rather than the same text again. The
  // handoff below follows the same rule with a null pointer.
  EXPECT_EQ(take_work_outcome(cell), "done");
  EXPECT_EQ(take_work_outcome(cell), std::nullopt);
  auto handoff = std::make_unique<int>(4);
  EXPECT_EQ(*take_work_handoff(handoff), 4);
  EXPECT_FALSE(take_work_handoff(handoff));
}

TEST_F(PageWorkEntryTest, ThePageGrantComesFromTheTableUntilTheWorkStarts) {
  const std::array<std::uint8_t, 16> value{0xAA, 0xBB};
  std::shared_ptr<FakeGrantTable> table;
  auto work = admitted([&](EntryAdmission& a) { table = a.table; });
  // The values are chosen so that byte order shows: each identity is written high half first and
  // most significant byte first. The first one becomes bytes 1 to 16, and the second becomes
  // fifteen zeros followed by 0x11.
  table->table_identities = {Identity128{0x0102030405060708, 0x090A0B0C0D0E0F10}, Identity128{0, 0x11}};
  for (std::size_t i = 0; i < 32; ++i) table->head[i] = static_cast<std::uint8_t>(100 + i);

  ControllerResult<PreparedPageWork> run = std::move(work);
  const auto built = work_page_grant(run, value);
  ASSERT_TRUE(built);
  EXPECT_EQ(built->origin, PageGrantOrigin::BuiltFromTable);
  // A grant built from the table carries no key, while one found there carries the key it is
  // listed under; the last part of this test checks the second case.
  EXPECT_FALSE(built->grant_key);
  EXPECT_EQ(built->value, value);
  EXPECT_EQ(std::tuple(built->format_major, built->format_minor, built->marker, built->flag),
            std::tuple(1, 1, 63, 1));
  const std::array<std::uint8_t, 32> identities{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                                0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x11};
  EXPECT_EQ(built->identities, identities);
  EXPECT_EQ(built->table_head, table->head);

  // Once started, the work may no longer build a page grant. The call fails until the table lists
  // one under the same key and value, and then returns that one.
  run->started = true;
  EXPECT_EQ(work_page_grant(run, value).error(), contract);
  PageGrantRecord listed;
  listed.marker = 63;
  listed.value = value;
  table->page_grants.push_back({kEntryKey, value, listed});
  const auto found = work_page_grant(run, value);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->origin, PageGrantOrigin::FoundInTable);
  EXPECT_EQ(found->grant_key, kEntryKey);

  // A failed admission holds a Deadline fault, yet the answer is Contract: the reader reports its
  // own fault and does not pass the earlier one on.
  const ControllerResult<PreparedPageWork> failed = std::unexpected(deadline);
  EXPECT_EQ(work_page_grant(failed, value).error(), contract);
}

class AuditReadersTest : public ::testing::Test {
 protected:
  // The readers reach the ledger through the page state, so it is attached to the source and not
  // to the context itself.
  AuditReadersTest() {
    state.page_states = source;
    source->state.audit = ledger;
  }
  std::shared_ptr<FakePageStateSource> source = std::make_shared<FakePageStateSource>();
  std::shared_ptr<FakeAuditLedger> ledger = std::make_shared<FakeAuditLedger>();
  BrowserContextState state;
  const ControllerFaultKind audit = ControllerFaultKind::of(FaultKind::Audit);
};

TEST_F(AuditReadersTest, TheSummaryClampsThePendingCount) {
  // The summary holds at most 255 pending records, so 300 is reported as 255. The exact value 255
  // and the smaller 12 pass unchanged.
  ledger->pending = 300;
  ledger->last = 41;
  ledger->kind = 6;
  ledger->is_sealed = true;
  EXPECT_EQ(audit_summary(state), (AuditSummary{41, 255, 6, 1, 0}));
  ledger->pending = 255;
  ledger->stopped = true;
  EXPECT_EQ(audit_summary(state), (AuditSummary{41, 255, 6, 1, 1}));
  ledger->pending = 12;
  EXPECT_EQ(audit_summary(state)->pending, 12);

  // A fault from the page source comes back unaltered from the three readers, including its native
  // part. A context without a source is a Contract fault instead.
  const auto page_fault = ControllerFaultKind::with(FaultKind::Native, NativeFault::Stale);
  source->fault = page_fault;
  EXPECT_EQ(audit_summary(state).error(), page_fault);
  EXPECT_EQ(audit_settled(state, 1).error(), page_fault);
  EXPECT_EQ(next_audit_record(state).error(), page_fault);
  EXPECT_EQ(audit_summary(*std::make_unique<BrowserContextState>()).error(), ControllerFaultKind::of(FaultKind::Contract));
}

TEST_F(AuditReadersTest, ALedgerRefusalIsAudit) {
  ledger->answer = 7;
  EXPECT_EQ(audit_settled(state, 3), 7);
  // The ledger's own refusal code is not passed on; the caller sees a plain Audit fault. The query
  // list shows that the refused question did reach the ledger.
  ledger->refusal = 2;
  EXPECT_EQ(audit_settled(state, 4).error(), audit);
  EXPECT_EQ(ledger->queries, (std::vector<std::uint8_t>{3, 4}));
}

TEST_F(AuditReadersTest, RecordsAreReadOnceEachUntilTheSealedLedgerIsEmpty) {
  AuditRecord first;
  first.sequence = 4;
  AuditRecord second;
  second.sequence = 9;
  ledger->records = {first, second};
  EXPECT_EQ(next_audit_record(state).value(), std::optional{first});
  EXPECT_EQ(next_audit_record(state).value(), std::optional{second});
  // Running out of records is a fault while the ledger is open, but a success holding no record
  // once it is sealed. Callers can thus tell a finished ledger from one that ended too soon.
  EXPECT_EQ(next_audit_record(state).error(), audit);  // read to the end of an open ledger
  ledger->is_sealed = true;
  const auto sealed_end = next_audit_record(state);
  ASSERT_TRUE(sealed_end);
  EXPECT_FALSE(*sealed_end);
  // The first take has no starting point and asks for up to 16 records. The second starts from 4,
  // the sequence of the record just returned, which is why no record is read twice.
  EXPECT_EQ(ledger->takes.front(), (std::pair<std::optional<std::uint64_t>, std::size_t>{std::nullopt, 16}));
  EXPECT_EQ(ledger->takes[1].first, 4u);
  // Four calls leave four marks, so the two calls that found no record were marked as reads as
  // well.
  EXPECT_EQ(ledger->reads_marked, 4);

  // Broken bounds or a stopped ledger fail before a read is marked, even though the ledger is
  // sealed, so the count stays at 4.
  ledger->bounds_hold = false;
  EXPECT_EQ(next_audit_record(state).error(), audit);
  ledger->bounds_hold = true;
  ledger->stopped = true;
  EXPECT_EQ(next_audit_record(state).error(), audit);
  EXPECT_EQ(ledger->reads_marked, 4);
}

}  // namespace
}  // namespace nomvel::agent_controller
