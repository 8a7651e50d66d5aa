/*
 * Compiles page tasks through compile_site_work and compile_priced_site_work and checks what came
 * out. The Compile fixture starts from inputs that compile, a case changes the few that matter to
 * it, and calling the fixture runs the compile once. A refusal is judged by its kind and by the
 * labels sent to the reporter; a success is judged by the configuration and steward that the
 * recording launcher kept, and by the returned result. The later tests cover model pricing, the
 * twelve-byte task shape and the release of shared objects.
 */
#include "nomvel/work_composition/open_objective/site_work/site_work_compile.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "nomvel/core/work/links.hpp"
#include "support/collection_fields.hpp"
#include "support/fake_connections.hpp"
#include "support/fake_decisions.hpp"
#include "support/fake_task_launch.hpp"

namespace {

using namespace nomvel::work_composition::open_objective;
namespace obs = nomvel::agentic::observation;
namespace seams = nomvel::work_composition::seams;
using nomvel::core::work::WorkRefusal;
using work_composition_support::CountedSettings;
using work_composition_support::FakeConnections;
using work_composition_support::FakeDecisions;
using work_composition_support::FakeWorkRun;
using work_composition_support::RecordingLauncher;
using Clock = std::chrono::steady_clock;

// A canonical ULID: 26 characters in upper case. The refusal table shows that a shorter text and
// the lower-case form of this same id are both turned down.
constexpr const char* kSession = "01ARZ3NDEKTSV4RRFFQ69G5FAV";

// One compile's inputs, set to a site-work task that compiles, and what came of it.
struct Compile {
  FakeWorkRun run;
  FakeConnections connections;
  FakeDecisions decisions;
  RecordingLauncher launcher;
  // A fixed instant instead of the real clock, so deadlines can be compared exactly.
  Clock::time_point now = Clock::time_point{} + std::chrono::minutes(10);
  PageTaskSpec spec;
  PageAgentSetup setup;
  std::optional<SiteCollectionSpec> collection;
  std::optional<DurableRunContext> durable;
  std::optional<SharedPageTaskState> state;
  std::shared_ptr<PageReadStatus> read_status;
  std::vector<std::string> reported;
  // Shared with CountedSettings, which counts its release here. The fixture keeps its own pointer
  // so the count can still be read once the settings are gone.
  std::shared_ptr<int> settings_released = std::make_shared<int>(0);
  // Declared last and so destroyed first: what the result holds is let go while the run, the
  // launcher and the counter still exist.
  std::optional<CompileResult> result;

  Compile() {
    spec.target = {.kind = PageTaskTargetKind::Site, .text = "https://shop.boots.com/women"};
    spec.goal = "find walking boots";
    spec.objective = "Buy walking boots";
    spec.budgets = {1000, 2000, 10};
    spec.result_count = 3;
    spec.flags = {4, 5};
    // Both prices are zero, so the default setup also passes when a case turns on free_only.
    setup.route = seams::PageModelRoute{.key = "main", .input_price = 0, .output_price = 0};
    // Has to equal the run's profile, or the compile stops with "compile:profile".
    setup.profile_id = run.profile;
    // Captures `this`, so a Compile must stay where it was built; the cases take it by reference.
    // The text is copied because a string_view need not outlive the call.
    setup.reporter = [this](std::string_view text) { reported.emplace_back(text); };
    setup.settings = std::make_shared<CountedSettings>(settings_released);
  }

  CompileServices services() {
    return {.run = run, .connections = connections, .decisions = decisions, .launcher = launcher, .now = now};
  }
  // The result is kept, so the launched task and what it holds stay alive until `result` is reset.
  const CompileResult& operator()(bool priced = false) {
    auto compile = priced ? compile_priced_site_work : compile_site_work;
    // Setup, collection and durable context are moved away, so a fixture is good for one call only
    // and cases must make their changes before it. State and read status are passed without a
    // move, which leaves the fixture a handle of its own for the release test to count.
    result = compile(services(), spec, std::move(setup), std::move(collection), std::move(durable), state, read_status);
    return *result;
  }
  // This and steward() dereference the launcher's last launch, so call them only after a compile
  // that succeeded.
  const seams::PageTaskConfiguration& launched() const { return launcher.last->configuration; }
  const seams::StewardChoice& steward() const { return launcher.last->steward; }
};

// The goal is what separates site work from a page read: the same Site target without one gets the
// smaller read limits.
void to_page_read(Compile& c) { c.spec.goal.reset(); }
// The goal stays set, since a WebSearch target is treated as a search regardless of it. The whole
// target is replaced, including any text set before.
void to_web_search(Compile& c) { c.spec.target = {.kind = PageTaskTargetKind::WebSearch, .text = "walking boots"}; }

// Fills the spec by hand instead of through new_site_collection, so that the refusal cases can
// hand the compile a list field or two fields of one name.
SiteCollectionSpec collection_of(std::vector<obs::SchemaField> fields) {
  SiteCollectionSpec spec;
  spec.name = "boots";
  spec.fields = std::move(fields);
  spec.limit = 5;
  return spec;
}

// A durable run brings its own deadline and step allowance, which take the place of the ones the
// compile would work out.
DurableRunContext durable_of(Clock::time_point deadline, std::uint32_t steps, obs::UrlRule scope_byte = 6) {
  DurableRunContext durable;
  durable.deadline = deadline;
  durable.step_allowance = steps;
  durable.scope_byte = scope_byte;
  return durable;
}

TEST(SiteWorkCompile, RefusesInOrderWithItsLabelAndKind) {
  const std::string long_query(600, 'q');
  // The expected kind is taken from the address builder itself, so the row checks that its refusal
  // is passed on unchanged. Three hops matches the fixture's result count.
  const auto search_kind =
      nomvel::core::work::bing_search_url({.search_query = long_query, .max_hops = 3}).error().refusal();
  struct Case {
    const char* name;
    std::function<void(Compile&)> change;
    // None means the task is refused without anything being reported.
    std::optional<std::string> reported;
    WorkRefusal kind;
  };
  // The first row has two faults, a priced model and a foreign profile, and expects the pricing
  // label, which fixes the order of those two checks. A missing main route also counts as pricing
  // under free_only, because no route is not the same as a free one. Bad sessions, start addresses
  // and target kinds are refused silently, as is a refused launch, where the launcher's own kind
  // comes back.
  const std::vector<Case> cases = {
      {"priced model under no charge, profile differs too",
       [](Compile& c) {
         c.run.free_only = true;
         c.setup.route->input_price = 1;
         c.setup.profile_id = {3, 3};
       },
       "compile:pricing", WorkRefusal::Invalid},
      {"priced second route",
       [](Compile& c) {
         c.run.free_only = true;
         c.setup.second_route = seams::PageModelRoute{.key = "second", .input_price = 0, .output_price = 5};
       },
       "compile:pricing", WorkRefusal::Invalid},
      {"no main route under no charge", [](Compile& c) { c.run.free_only = true, c.setup.route.reset(); },
       "compile:pricing", WorkRefusal::Invalid},
      {"profile",
       [](Compile& c) {
         c.setup.profile_id = {3, 3};
       },
       "compile:profile", WorkRefusal::ProfileUnavailable},
      {"third budget 0", [](Compile& c) { c.spec.budgets[2] = 0; }, "compile:budget", WorkRefusal::Capacity},
      {"third budget 4,097", [](Compile& c) { c.spec.budgets[2] = 4097; }, "compile:budget", WorkRefusal::Capacity},
      {"first budget", [](Compile& c) { c.spec.budgets[0] = 10'000'001; }, "compile:budget", WorkRefusal::Capacity},
      {"second budget", [](Compile& c) { c.spec.budgets[1] = 100'000'001; }, "compile:budget", WorkRefusal::Capacity},
      {"short session", [](Compile& c) { c.spec.account_session = "01J"; }, std::nullopt, WorkRefusal::Invalid},
      {"lower-case session", [](Compile& c) { c.spec.account_session = "01arz3ndektsv4rrffq69g5fav"; }, std::nullopt,
       WorkRefusal::Invalid},
      {"ftp start", [](Compile& c) { c.spec.target.text = "ftp://x"; }, std::nullopt, WorkRefusal::Invalid},
      {"third target kind", [](Compile& c) { c.spec.target.kind = PageTaskTargetKind::SearchResult; }, std::nullopt,
       WorkRefusal::Invalid},
      {"fourth target kind", [](Compile& c) { c.spec.target.kind = PageTaskTargetKind::Unserved; }, std::nullopt,
       WorkRefusal::Invalid},
      {"search address not built",
       [&](Compile& c) {
         // The helper replaces the whole target, so the long query has to be set after it.
         to_web_search(c);
         c.spec.target.text = long_query;
       },
       std::nullopt, search_kind},
      {"site scope of a plain http address", [](Compile& c) { c.spec.target.text = "http://shop.boots.com/"; },
       "compile:navigation", WorkRefusal::Invalid},
      {"one-page scope of a plain http address",
       [](Compile& c) {
         to_page_read(c);
         c.spec.target.text = "http://shop.boots.com/";
       },
       "compile:navigation", WorkRefusal::Invalid},
      {"durable scope byte refusing the start's query",
       [](Compile& c) {
         // Site work given a durable byte of 2 still launches with rule 6, as the scope test
         // shows, so the task is first turned into a page read, where the byte takes effect. Byte
         // 200 then refuses the "?size=5" of the start address.
         to_page_read(c);
         c.spec.target.text = "https://shop.boots.com/women?size=5";
         c.durable = durable_of(c.now, 3, 200);
       },
       std::nullopt, WorkRefusal::Invalid},
      {"list field in the collection",
       [](Compile& c) {
         c.collection =
             collection_of(work_composition_support::titled({obs::text_list_field("tags", false, 4, 40).value()}));
       },
       "compile:fields", WorkRefusal::Invalid},
      {"prompt does not fit", [](Compile& c) { c.spec.exact_content = std::string(9000, 'x'); }, "compile:capacity",
       WorkRefusal::Capacity},
      {"collection schema not built",
       [](Compile& c) {
         // Two fields share the name "title". This gets past the field check that stops a list
         // field and fails later, when the schema is built, hence the different label.
         c.collection = collection_of(
             {work_composition_support::text_of("title", true), work_composition_support::text_of("title")});
       },
       "compile:extraction", WorkRefusal::Invalid},
      {"launch refused", [](Compile& c) { c.launcher.refusal = WorkRefusal::Unavailable; }, std::nullopt,
       WorkRefusal::Unavailable},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    Compile c;
    row.change(c);
    const auto& result = c();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), row.kind);
    // Compares the whole list, so a second report, or any report from a silent refusal, fails the
    // row as well.
    EXPECT_EQ(c.reported, row.reported ? std::vector<std::string>{*row.reported} : std::vector<std::string>{});
  }
}

TEST(SiteWorkCompile, BudgetsAtTheirBoundsPass) {
  // The first two budgets may be 0 and end at 10,000,000 and 100,000,000; the third runs from 1 to
  // 4096. The table above refuses the value just past each of these ends.
  for (const std::array<std::uint32_t, 3> budgets :
       {std::array<std::uint32_t, 3>{10'000'000, 100'000'000, 1}, {0, 0, 4096}}) {
    Compile c;
    c.spec.budgets = budgets;
    ASSERT_TRUE(c().has_value());
    // Budgets reach the launch as given, neither clamped nor rounded.
    EXPECT_EQ(c.launched().budgets, budgets);
  }
}

TEST(SiteWorkCompile, DerivesTheStepAllowanceAndTheSearchCount) {
  struct Case {
    const char* name;
    std::function<void(Compile&)> change;
    std::uint32_t steps;
  };
  // Site work gets 40 steps, a read or search 16 with a session and 6 without. A durable run's own
  // 23 replaces the 40 that its site work would have had.
  const std::vector<Case> cases = {
      {"site work", [](Compile&) {}, 40},
      {"app-list read of a known app",
       [](Compile& c) {
         c.spec.app_list_read = true;
         // The app is looked up by the host of the start address. Both the flag and a known host
         // are needed for the allowance of 8; the next row sets the flag alone and stays at 40.
         c.decisions.apps["shop.boots.com"] = {.key = "boots", .views = {}};
       },
       8},
      {"app-list read of another host", [](Compile& c) { c.spec.app_list_read = true; }, 40},
      {"signed-in page read",
       [](Compile& c) {
         to_page_read(c);
         c.spec.account_session = kSession;
       },
       16},
      {"public page read", to_page_read, 6},
      {"signed-in web search",
       [](Compile& c) {
         to_web_search(c);
         c.spec.account_session = kSession;
       },
       16},
      {"public web search", to_web_search, 6},
      {"durable run", [](Compile& c) { c.durable = durable_of(c.now, 23, 6); }, 23},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    Compile c;
    row.change(c);
    ASSERT_TRUE(c().has_value());
    EXPECT_EQ(c.launched().step_allowance, row.steps);
  }
  // The result count is held between 1 and 8 to give the number of pages a search may open: 0
  // becomes 1, 200 becomes 8, and 3 stays 3.
  for (const auto [given, opened] : {std::pair<std::uint8_t, std::uint64_t>{0, 1}, {3, 3}, {8, 8}, {200, 8}}) {
    Compile c;
    to_web_search(c);
    c.spec.result_count = given;
    ASSERT_TRUE(c().has_value());
    // Cast to int because a std::uint8_t would print as a character.
    EXPECT_EQ(c.launched().scope.navigation_limit, opened) << int(given);
  }
}

TEST(SiteWorkCompile, DeadlineIsTheEarlierOfTheRunClockAndNineMinutes) {
  Compile soon;
  // The run ends after 100 seconds, before the 540 of the nine-minute cap, so the run's clock
  // decides.
  soon.run.active_until = soon.now + std::chrono::seconds(100);
  ASSERT_TRUE(soon().has_value());
  EXPECT_EQ(soon.launched().deadline, soon.now + std::chrono::seconds(100));

  Compile later;
  // Here the run has 1000 seconds left and the cap of 540 decides.
  later.run.active_until = later.now + std::chrono::seconds(1000);
  ASSERT_TRUE(later().has_value());
  EXPECT_EQ(later.launched().deadline, later.now + std::chrono::seconds(540));

  Compile durable;
  // The durable deadline is taken as it is, two hours ahead, so the nine-minute cap does not cut
  // it short.
  durable.durable = durable_of(durable.now + std::chrono::hours(2), 5);
  ASSERT_TRUE(durable().has_value());
  EXPECT_EQ(durable.launched().deadline, durable.now + std::chrono::hours(2));
}

TEST(SiteWorkCompile, ScopesFollowTheTaskAndTheCaller) {
  struct Case {
    const char* name;
    std::function<void(Compile&)> change;
    std::uint8_t kind;
    std::uint64_t pages;
    seams::ScopeUse use;
    obs::UrlRule rule;
  };
  const auto page_read = seams::ScopeUse::PageRead;
  // Site work keeps rule 6 in the durable row too, although that row passes a scope byte of 2.
  // Public reads get rule 3 and a page limit of 0, while a session turns the same read into a site
  // scope limited to one page.
  const std::vector<Case> cases = {
      {"site work", [](Compile&) {}, obs::kScopeKindSite, 16, seams::ScopeUse::Navigation, 6},
      {"signed-in page read",
       [](Compile& c) {
         to_page_read(c);
         c.spec.account_session = kSession;
       },
       obs::kScopeKindSite, 1, seams::ScopeUse::Navigation, 6},
      {"public page read", to_page_read, obs::kScopeKindPublicWeb, 0, page_read, 3},
      {"search-result read",
       [](Compile& c) {
         to_page_read(c);
         // Merely having a read status turns the public read into a search-result read; its scope
         // kind, limit and rule stay the same.
         c.read_status = std::make_shared<PageReadStatus>();
       },
       obs::kScopeKindPublicWeb, 0, seams::ScopeUse::SearchResultRead, 3},
      {"durable site work", [](Compile& c) { c.durable = durable_of(c.now, 5, 2); }, obs::kScopeKindSite, 16,
       seams::ScopeUse::Navigation, 6},
      {"durable page read becomes an account scope",
       [](Compile& c) {
         to_page_read(c);
         // No session is set, yet the read no longer gets the public-web scope: the durable
         // context alone switches it to patterns and to navigation use.
         c.durable = durable_of(c.now, 5, 6);
       },
       obs::kScopeKindPatterns, 0, seams::ScopeUse::Navigation, 6},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    Compile c;
    row.change(c);
    ASSERT_TRUE(c().has_value());
    EXPECT_EQ(c.launched().scope.kind, row.kind);
    EXPECT_EQ(c.launched().scope.navigation_limit, row.pages);
    EXPECT_EQ(c.launched().scope_use, row.use);
    EXPECT_EQ(c.launched().scope.rule, row.rule);
  }
}

TEST(SiteWorkCompile, ChoosesTheSteward) {
  struct Case {
    const char* name;
    std::function<void(Compile&)> change;
    seams::StewardKind kind;
    std::uint64_t check_limit;
    bool effects_fixed;
  };
  // Only the site-work row leaves effects open and has the large check limit of 60. Page reads and
  // web searches share their stewards, so a session chooses between SignedInRead and PublicRead
  // for both, and a read status takes a page read to SearchResult with a single check.
  const std::vector<Case> cases = {
      {"site work", [](Compile&) {}, seams::StewardKind::SiteWork, 60, false},
      {"search-result read",
       [](Compile& c) {
         to_page_read(c);
         c.read_status = std::make_shared<PageReadStatus>();
       },
       seams::StewardKind::SearchResult, 1, true},
      {"signed-in page read",
       [](Compile& c) {
         to_page_read(c);
         c.spec.account_session = kSession;
       },
       seams::StewardKind::SignedInRead, 8, true},
      {"public page read", to_page_read, seams::StewardKind::PublicRead, 8, true},
      {"signed-in web search",
       [](Compile& c) {
         to_web_search(c);
         c.spec.account_session = kSession;
       },
       seams::StewardKind::SignedInRead, 8, true},
      {"public web search", to_web_search, seams::StewardKind::PublicRead, 8, true},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    Compile c;
    row.change(c);
    ASSERT_TRUE(c().has_value());
    EXPECT_EQ(c.steward().kind, row.kind);
    EXPECT_EQ(c.steward().check_limit, row.check_limit);
    EXPECT_EQ(c.steward().effects_fixed, row.effects_fixed);
    // Compares pointers: the steward must hold the very object passed in, or null where the case
    // gave none.
    EXPECT_EQ(c.steward().read_status, c.read_status);
  }

  // The site-work steward shares the given state, or a fresh one, and carries may_ask.
  Compile given;
  given.spec.may_ask = true;
  // The site name marks this state, so finding "Boots" in the steward shows that the given state
  // was used; a fresh one has an empty name.
  given.state = SharedPageTaskState(new_page_task_state("Boots", false, false));
  ASSERT_TRUE(given().has_value());
  ASSERT_TRUE(given.steward().state.has_value());
  EXPECT_EQ(given.steward().state->site_name(), "Boots");
  EXPECT_TRUE(given.steward().may_ask);
  Compile fresh;
  ASSERT_TRUE(fresh().has_value());
  ASSERT_TRUE(fresh.steward().state.has_value());
  EXPECT_EQ(fresh.steward().state->site_name(), "");
  EXPECT_FALSE(fresh.steward().may_ask);

  // A web search with a session gets the 499-byte signed-in paragraph, the public one without.
  Compile signed_in;
  // The two searches differ in their session alone, so the gap between their instruction sizes is
  // the gap between the two paragraphs: 1463 - 499 = 964 bytes.
  to_web_search(signed_in);
  signed_in.spec.account_session = kSession;
  const auto& with_session = signed_in();
  Compile public_search;
  to_web_search(public_search);
  const auto& without = public_search();
  ASSERT_TRUE(with_session && without);
  EXPECT_EQ(public_search.launched().instructions.size() - signed_in.launched().instructions.size(), 1463u - 499u);
  // The session arrives as text and is launched as a parsed id.
  EXPECT_EQ(signed_in.launched().account_session, nomvel::core::parse_canonical_ulid(kSession));
}

TEST(SiteWorkCompile, OutputSchemaIsTheFindingsListOrTheRecords) {
  Compile findings;
  const auto& compiled = findings();
  ASSERT_TRUE(compiled.has_value());
  // Without a collection the output is a list of texts named "output_0", the name that the
  // findings collector expects for a first output.
  EXPECT_EQ(compiled->schema, obs::text_list_field("output_0", true, 16, 1024).value());
  // The returned schema and the launched one must agree, since the caller gets the first and the
  // task runs with the second.
  EXPECT_EQ(findings.launched().schema, compiled->schema);

  Compile records;
  auto collection = new_site_collection("boots", work_composition_support::titled_fields(3), 5);
  ASSERT_TRUE(collection.has_value());
  // Copied, not moved: the call moves the fixture's collection away, and the local one is still
  // needed to work out the expected schema.
  records.collection = collection;
  const auto& with_records = records();
  ASSERT_TRUE(with_records.has_value());
  EXPECT_EQ(with_records->schema, records_schema(*collection).value());
  EXPECT_NE(with_records->instructions.find("Collection output_0: up to 5 distinct records."), std::string::npos);
}

TEST(SiteWorkCompile, PricedCompileSetsTheSecondRouteAsideAndGivesItBack) {
  Compile c;
  c.run.free_only = true;
  c.setup.second_route = seams::PageModelRoute{.key = "second", .input_price = 0, .output_price = 0};
  // Both routes cost nothing, so the pricing check passes, and the second route has to reappear in
  // the result instead of being lost on the way.
  const auto& compiled = c(/*priced=*/true);
  ASSERT_TRUE(compiled.has_value());
  ASSERT_TRUE(compiled->second_route.has_value());
  EXPECT_EQ(compiled->second_route->key, "second");

  // Setting the second route aside does not hide its price: an input price of 3 is still refused
  // under free_only, and nothing is launched.
  Compile priced;
  priced.run.free_only = true;
  priced.setup.second_route = seams::PageModelRoute{.key = "second", .input_price = 3, .output_price = 0};
  const auto& refused = priced(/*priced=*/true);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), WorkRefusal::Invalid);
  EXPECT_EQ(priced.reported, std::vector<std::string>{"compile:pricing"});
  EXPECT_EQ(priced.launcher.launches, 0);
}

TEST(SiteWorkCompile, ModelsAreFreeOnlyAtCostZero) {
  struct Case {
    std::optional<seams::PageModelRoute> route;
    std::optional<seams::PageModelRoute> second;
    bool free;
  };
  const seams::PageModelRoute zero{.key = "a", .input_price = 0, .output_price = 0};
  const seams::PageModelRoute tiny{.key = "b", .input_price = 0, .output_price = 1};
  const seams::PageModelRoute huge{.key = "c", .input_price = ~std::uint64_t{0}, .output_price = 0};
  // Free takes a main route and a price of 0 for both input and output on every route present. An
  // output price of 1 on either route is enough to lose it, and so is having no route.
  for (const auto& row : std::vector<Case>{{std::nullopt, std::nullopt, false},
                                           {zero, std::nullopt, true},
                                           {zero, zero, true},
                                           {tiny, std::nullopt, false},
                                           {zero, tiny, false},
                                           {huge, std::nullopt, false}}) {
    PageAgentSetup setup;
    setup.route = row.route;
    setup.second_route = row.second;
    EXPECT_EQ(models_are_free(setup), row.free);
  }
  // Prices are per million units and the cost is rounded up: one unit at price 1 is a millionth,
  // charged as 1.
  EXPECT_EQ(price_model_call(tiny, 1, 1), 1u);
  // 3 x 2,000,000 + 3 x 500,000 = 7,500,000, which is 7.5 after dividing by a million and 8 after
  // rounding up.
  EXPECT_EQ(price_model_call({.key = "d", .input_price = 2'000'000, .output_price = 500'000}, 3, 3), 8u);
  EXPECT_EQ(price_model_call(huge, 2, 0), 36'893'488'147'420u);  // worked out in 128 bits
  // Two million units at the largest 64-bit price come to twice that price, which no longer fits
  // in 64 bits, so there is no answer instead of a wrapped one.
  EXPECT_EQ(price_model_call(huge, 2'000'000, 0), std::nullopt);
}

TEST(SiteWorkCompile, DescribesTheTaskShapeInTwelveBytes) {
  using Shape = std::array<std::uint8_t, 12>;
  PageTaskSpec site;
  site.target = {.kind = PageTaskTargetKind::Site, .text = "https://a.com/"};
  site.goal = "g";
  site.app_list_read = true;
  site.flags = {7, 9};
  PageTaskSpec search;
  search.target = {.kind = PageTaskTargetKind::WebSearch, .text = "q"};
  search.account_session = kSession;
  search.may_ask = true;
  // Byte 0 is 3 in every shape here. Bytes 1 and 3 repeat the second and fourth arguments, byte 4
  // is 1 when a spec is given, and the last two bytes are the spec's flags, here 7 and 9.
  EXPECT_EQ(describe_task_shape(&site, 1, 3, 2), (Shape{3, 1, 1, 2, 1, 1, 1, 1, 1, 0, 7, 9}));
  EXPECT_EQ(describe_task_shape(&search, 0, 5, 0), (Shape{3, 0, 1, 0, 1, 0, 0, 0, 0, 1, 0, 0}));
  // The third argument is reduced to a yes or no in byte 2: 3, 4 and 5 give 1, while these values
  // on either side give 0. With no spec, everything from byte 4 on is zero.
  for (const std::uint8_t b : {0, 2, 6, 255}) {
    EXPECT_EQ(describe_task_shape(nullptr, 4, b, 6), (Shape{3, 4, 0, 6, 0, 0, 0, 0, 0, 0, 0, 0})) << int(b);
  }
  EXPECT_EQ(describe_task_shape(nullptr, 4, 4, 6)[2], 1);
}

TEST(SiteWorkCompile, ReleasesWhatItWasGivenOnEveryPath) {
  // The refusals come from different depths of the compile: the profile check, the start address,
  // the prompt size and finally the launcher, by which time the task has been put together.
  const std::vector<std::function<void(Compile&)>> refusals = {
      [](Compile& c) {
        c.setup.profile_id = {3, 3};
      },
      [](Compile& c) { c.spec.target.text = "ftp://x"; },
      [](Compile& c) { c.spec.exact_content = std::string(9000, 'x'); },
      [](Compile& c) { c.launcher.refusal = WorkRefusal::Unavailable; },
  };
  for (std::size_t i = 0; i < refusals.size(); ++i) {
    Compile c;
    // The fixture keeps one handle to the state and one to the read status, so a count of 1 after
    // the call means that nothing else still holds them.
    c.state = SharedPageTaskState(PageTaskState{});
    c.read_status = std::make_shared<PageReadStatus>();
    refusals[i](c);
    EXPECT_FALSE(c().has_value()) << i;
    c.result.reset();
    // The settings were moved into the call with the setup, so exactly 1 means they were released,
    // and only once.
    EXPECT_EQ(*c.settings_released, 1) << i;
    EXPECT_EQ(c.state->handle_count(), 1) << i;
    EXPECT_EQ(c.read_status.use_count(), 1) << i;
  }

  Compile c;
  c.state = SharedPageTaskState(PageTaskState{});
  c.read_status = std::make_shared<PageReadStatus>();
  // A page read with a read status gets the search-result steward, so this path covers a launched
  // task that holds on to the status.
  to_page_read(c);
  {
    // The block keeps `compiled` from outliving the reset at its end, after which the reference
    // would dangle.
    const auto& compiled = c();
    ASSERT_TRUE(compiled.has_value());
    // While the result is kept, the settings are not released and the state and status have
    // further holders. The checks after the block show that the reset alone lets go of all three.
    EXPECT_EQ(*c.settings_released, 0);
    EXPECT_GT(c.state->handle_count(), 1);
    EXPECT_GT(c.read_status.use_count(), 1);
    EXPECT_EQ(compiled->ids, c.run.ids);
    EXPECT_EQ(c.launcher.last_ids, c.run.ids);
    EXPECT_EQ(compiled->flags, (std::array<std::uint8_t, 2>{4, 5}));
    EXPECT_EQ(compiled->spec.objective, "Buy walking boots");
    c.result.reset();
  }
  EXPECT_EQ(*c.settings_released, 1);
  EXPECT_EQ(c.state->handle_count(), 1);
  EXPECT_EQ(c.read_status.use_count(), 1);
}

}  // namespace
