// Browsing-data calls against the shell's own tables, an engine and a store that keep every completion for the test
// to answer, and a recording history clear.

#include "nomvel/app/shell/browsing_data.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "data_ports.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/platform/clock.hpp"
#include "nomvel/url/url.hpp"
#include "shell_fixture.hpp"

namespace nomvel::app {
namespace browsing_data_test {

using core::Ulid;
using core::ids::ProfileId;
using test_support::item_id;
using test_support::kProfileA;
using test_support::kProfileB;
using test_support::kSpaceA;
namespace call = ipc::browsing_data_call;
namespace response = ipc::browsing_data_response;
using Error = ipc::BrowsingDataError;

const ProfileId kIncognito = test_support::kIncognitoProfile;
const ProfileId kUnknown(Ulid{1, 8});

// Stands in for the history side of the shell: it records each start time and holds the
// completion, so a test decides when and how the history part ends.
struct Hooks : BrowsingDataHooks {
  bool profile_being_deleted(const ShellState&, ProfileId p) override { return deleting.contains(p); }
  void clear_history_since(ShellState&, ProfileId, std::optional<std::int64_t> since,
                           StoreDoneCompletion completion) override {
    // Both vectors grow together, so history_since[i] is the start time of the call whose
    // completion is history[i]. A nullopt entry means the clear has no lower limit.
    history_since.push_back(since);
    history.push_back(std::move(completion));
  }
  std::set<ProfileId> deleting;
  std::vector<std::optional<std::int64_t>> history_since;
  std::vector<StoreDoneCompletion> history;
};

// Shared setup for the call tests. A call runs against real shell tables while engine, store and
// hooks collect the completions of its parts; a test answers or drops those, and the finished call
// adds its reply to replies. The vectors are not emptied between calls, so a later call's entries
// follow the earlier ones unless the test clears them.
struct BrowsingData : ::testing::Test {
  BrowsingData() {
    test_support::set_up_data_shell(state, fixture, core::ProfileKind::Default, engine, store);
  }

  void run(const ipc::BrowsingDataCall& c, ProfileId profile = kProfileA) {
    // The callback may run inside this call, as it does for refusals, or later when the last
    // waiting part is answered.
    run_browsing_data_call(state, hooks, profile, c, [this](ipc::BrowsingDataResponse r) { replies.push_back(r); });
  }
  // Each tab in a test needs its own n, because n becomes the item id and the insert must succeed.
  void add_tab(std::uint64_t n, const char* address) {
    core::Tab tab;
    tab.url = url::parse(address);
    ASSERT_TRUE(core::items_insert(state.tables.items,
                                   core::Item{item_id(n), std::nullopt,
                                              core::ItemPlacement::in_space(kSpaceA, core::ItemSection::Today), tab}));
  }
  // Answers every waiting part with success, in the order they were started.
  void finish_all() {
    const auto done = [](auto& completion, auto... answer) {
      // The slot is emptied before the completion runs, and empty slots are skipped. That lets
      // finish_all run several times in one test, and after some parts were answered or dropped by
      // hand, without answering anything twice.
      if (completion) std::exchange(completion, nullptr)(answer...);
    };
    for (auto& c : store->backups) done(c, true);
    for (auto& c : store->site_completions) done(c, true);
    for (auto& c : engine->browsing) done(c.completion, EngineBrowsingDataAnswer{});
    for (auto& c : engine->downloads) done(c.completion);
    for (auto& c : hooks.history) done(c, true);
  }

  // Declared first: a completion still held at the end answers while the ports go.
  std::vector<ipc::BrowsingDataResponse> replies;
  test_support::ShellTablesFixture fixture;
  std::shared_ptr<test_support::DataEngine> engine = std::make_shared<test_support::DataEngine>();
  std::shared_ptr<test_support::DataStore> store = std::make_shared<test_support::DataStore>();
  Hooks hooks;
  // Declared last and so destroyed first, while the hooks, the ports and the fixture it was set up
  // with still exist.
  ShellState state;
};

TEST_F(BrowsingData, CallsOutsideTheFocusedProfileAreRefusedAtOnce) {
  hooks.deleting.insert(kProfileB);
  // The flags after the range start with history, then cookies, so this call asks for cookies
  // alone.
  const call::Clear cookies{ipc::BrowsingDataRange::Hour, false, true, false, false};
  const struct {
    const char* what;
    ipc::BrowsingDataCall c;
    ProfileId profile;
    Error error;
  } cases[] = {
      {"another profile", cookies, kProfileB, Error::Invalid},
      {"an unknown profile", cookies, kUnknown, Error::Invalid},
      {"nothing chosen", call::Clear{}, kProfileA, Error::Invalid},
      {"a site that is no host", call::ForgetSite{"a..b"}, kProfileA, Error::Invalid},
      {"an origin with a path", call::ForgetPage{"https://a.example/x"}, kProfileA, Error::Invalid},
  };
  for (const auto& c : cases) {
    // Emptied for each case so that the comparison proves exactly one reply. Nothing is answered
    // in between, so the reply has to come from within run.
    replies.clear();
    run(c.c, c.profile);
    EXPECT_EQ(replies, (std::vector<ipc::BrowsingDataResponse>{response::Error{c.error}})) << c.what;
  }
  // The profile's own window, but the profile is being deleted; then an Incognito profile.
  state.tables.windows.records.at(1).profile = kProfileB;
  // With the window moved to this profile the focus check no longer refuses the call, which leaves
  // the pending deletion as the reason for Invalid.
  replies.clear();
  run(cookies, kProfileB);
  state.tables.windows.records.at(1).profile = kIncognito;
  run(cookies, kIncognito);
  // The same Incognito call now gets Invalid instead of Private: without a focused window the
  // focus check decides before the kind of profile matters.
  state.tables.focused_window.reset();
  run(cookies, kIncognito);
  EXPECT_EQ(replies, (std::vector<ipc::BrowsingDataResponse>{response::Error{Error::Invalid},
                                                              response::Error{Error::Private},
                                                              response::Error{Error::Invalid}}));
  // Checked after all the refusals together: none of them may have started a backup or an engine
  // request.
  EXPECT_TRUE(store->backups.empty());
  EXPECT_TRUE(engine->browsing.empty());
}

TEST_F(BrowsingData, ClearingAllTimeRunsEveryChosenPartWithoutAStartTime) {
  run(call::Clear{ipc::BrowsingDataRange::Everything, true, true, true, true});
  // The backup is the store's share of clearing cookies. It is still unanswered when the engine
  // requests below are checked, so the parts do not wait for each other.
  ASSERT_EQ(store->backups.size(), 1u);
  ASSERT_EQ(engine->browsing.size(), 1u);
  EXPECT_TRUE(engine->browsing[0].named);
  EXPECT_EQ(engine->browsing[0].request, EngineBrowsingDataRequest(EngineClearKinds{true, true, true, std::nullopt}));
  ASSERT_EQ(engine->downloads.size(), 1u);
  EXPECT_EQ(engine->downloads[0].since, std::nullopt);
  EXPECT_EQ(hooks.history_since, (std::vector<std::optional<std::int64_t>>{std::nullopt}));
  finish_all();
  // Four parts were waiting, yet the call gives a single reply.
  EXPECT_EQ(replies, (std::vector<ipc::BrowsingDataResponse>{response::Cleared{}}));
}

TEST_F(BrowsingData, ARangeStartsThatFarBeforeNow) {
  state.tables.windows.records.at(1).profile = kProfileB;
  // The clock is read on both sides of the call because the second may change during it. The start
  // time must lie between the two readings, each less the range.
  const std::int64_t before = platform::now_unix_seconds();
  run(call::Clear{ipc::BrowsingDataRange::FourWeeks, false, false, true, true}, kProfileB);
  const std::int64_t after = platform::now_unix_seconds();
  EXPECT_TRUE(store->backups.empty());  // cookies were not chosen
  EXPECT_TRUE(hooks.history.empty());
  ASSERT_EQ(engine->browsing.size(), 1u);
  EXPECT_FALSE(engine->browsing[0].named);  // the Default profile
  const auto& kinds = std::get<EngineClearKinds>(engine->browsing[0].request);
  ASSERT_TRUE(kinds.since);
  // Four weeks are 28 * 86,400 = 2,419,200 seconds. With before at 1,000,000,000 the start may not
  // be earlier than 997,580,800.
  EXPECT_GE(*kinds.since, before - 2'419'200);
  EXPECT_LE(*kinds.since, after - 2'419'200);
  // Both engine requests must carry the identical start time, so one call may not read the clock
  // separately for each part.
  EXPECT_EQ(engine->downloads.at(0).since, kinds.since);
}

TEST_F(BrowsingData, TheFirstFailingPartDecidesTheReply) {
  const call::Clear all{ipc::BrowsingDataRange::Day, true, true, true, true};
  run(all);
  std::exchange(engine->browsing[0].completion, nullptr)({2, {}, false});  // capacity
  std::exchange(hooks.history[0], nullptr)(false);                        // failed
  // Two parts have failed, but the backup and the downloads are still open, and the reply waits
  // for them.
  EXPECT_TRUE(replies.empty());
  finish_all();
  // Capacity was reported first, so the later history failure does not replace it.
  EXPECT_EQ(replies, (std::vector<ipc::BrowsingDataResponse>{response::Error{Error::Capacity}}));

  // A partly done part makes the whole call partly done; a part the engine drops unanswered has failed.
  replies.clear();
  run(all);
  // Index 1 because the first call's request still sits at index 0; the third call's is at index
  // 2.
  std::exchange(engine->browsing[1].completion, nullptr)({kBrowsingDataPartlyDone, {}, false});
  finish_all();
  run(all);
  // Assigning null destroys the completion without calling it. The call must still end, with that
  // part counted as failed.
  engine->browsing[2].completion = nullptr;
  finish_all();
  EXPECT_EQ(replies, (std::vector<ipc::BrowsingDataResponse>{response::PartlyCleared{}, response::Error{Error::Failed}}));

  // A store that refuses the backup fails that part at once.
  replies.clear();
  store->take_backup = false;
  run(call::Clear{ipc::BrowsingDataRange::Day, false, true, false, false});
  // Whatever other part did start is answered with success, so Failed can only come from the
  // refused backup.
  finish_all();
  EXPECT_EQ(replies, (std::vector<ipc::BrowsingDataResponse>{response::Error{Error::Failed}}));
}

TEST_F(BrowsingData, ForgettingASiteClearsTheOriginsOfItsTabsOnceTheStoreTookIt) {
  add_tab(1, "https://www.example.com/a");
  add_tab(2, "https://www.example.com/b");
  add_tab(3, "http://example.com:8080/");
  add_tab(4, "https://example.org/");
  run(call::ForgetSite{"example.com"});
  EXPECT_EQ(store->forgotten_sites, std::vector<std::string>{"example.com"});
  ASSERT_EQ(engine->browsing.size(), 1u);
  auto origins = std::get<EngineClearOrigins>(engine->browsing[0].request).origins;
  // The order of the origins is not part of the contract, so they are sorted before comparing.
  // Four tabs give two origins: tabs 1 and 2 share one, tab 3 keeps its scheme and port, and tab 4
  // belongs to another site.
  std::ranges::sort(origins);
  EXPECT_EQ(origins, (std::vector<std::string>{"http://example.com:8080", "https://www.example.com"}));
  // The engine's cookie pass needs the domain itself.
  EXPECT_EQ(std::get<EngineClearOrigins>(engine->browsing[0].request).site, "example.com");
  finish_all();
  EXPECT_EQ(replies, (std::vector<ipc::BrowsingDataResponse>{response::Cleared{}}));

  replies.clear();
  store->take_site = false;
  run(call::ForgetSite{"example.com"});
  // The one request is left over from the first call; a second would mean the engine was asked
  // although the store had refused.
  EXPECT_EQ(engine->browsing.size(), 1u);  // the engine is not asked
  finish_all();
  EXPECT_EQ(replies, (std::vector<ipc::BrowsingDataResponse>{response::Error{Error::Failed}}));
}

TEST_F(BrowsingData, ForgettingAPageForgetsTheSiteOfItsAsciiHost) {
  const struct {
    const char* origin;
    const char* site;
    const char* first_origin;
  } cases[] = {
      {"https://xn--bcher-kva.de", "xn--bcher-kva.de", "https://xn--bcher-kva.de"},
      {"https://example.com:8443", "example.com", "https://example.com:8443"},
      {"http://[::1]:8080", "[::1]", "http://[::1]:8080"},
      {"https://192.168.0.1", "192.168.0.1", "https://192.168.0.1"},
  };
  for (const auto& c : cases) {
    store->forgotten_sites.clear();
    engine->browsing.clear();
    run(call::ForgetPage{c.origin});
    EXPECT_EQ(store->forgotten_sites, std::vector<std::string>{c.site}) << c.origin;
    ASSERT_EQ(engine->browsing.size(), 1u) << c.origin;
    EXPECT_EQ(std::get<EngineClearOrigins>(engine->browsing[0].request).origins,
              std::vector<std::string>{c.first_origin})
        << c.origin;
    EXPECT_EQ(std::get<EngineClearOrigins>(engine->browsing[0].request).site, c.site) << c.origin;
  }
  // The call's one check, which the command applies as well, takes an origin only in its serialization.
  for (const char* origin : {"https://b\xc3\xbc" "cher.de", "https://Example.COM:8443"}) {
    store->forgotten_sites.clear();
    engine->browsing.clear();
    // Emptied after the engine's list, because dropping an unanswered completion counts as a
    // failed part and could still bring in a reply from an earlier call.
    replies.clear();
    run(call::ForgetPage{origin});
    EXPECT_EQ(replies, (std::vector<ipc::BrowsingDataResponse>{response::Error{Error::Invalid}})) << origin;
    EXPECT_TRUE(store->forgotten_sites.empty()) << origin;
    EXPECT_TRUE(engine->browsing.empty()) << origin;
  }
}

TEST_F(BrowsingData, TheSiteListIsTheEnginesOwnAnswer) {
  run(call::Sites{});
  ASSERT_EQ(engine->browsing.size(), 1u);
  EXPECT_EQ(engine->browsing[0].request, EngineBrowsingDataRequest(EngineListSites{}));
  // The list and the flag after it must reach the reply unchanged.
  std::exchange(engine->browsing[0].completion, nullptr)({kBrowsingDataDone, {{"example.com", true, false}}, true});
  run(call::Sites{});
  engine->browsing[1].completion = nullptr;  // dropped unanswered
  // The third call fails through this admission byte alone; no completion of its is answered or
  // dropped here.
  engine->byte = kEngineNotAdmitted;
  run(call::Sites{});
  EXPECT_EQ(replies, (std::vector<ipc::BrowsingDataResponse>{response::Sites{{{"example.com", true, false}}, true},
                                                              response::Error{Error::Failed},
                                                              response::Error{Error::Failed}}));
}

TEST(ForgetSiteHost, LowerCasesAndWritesDomainsInAscii) {
  // The non-ASCII literal is split after its second escape because a hex escape takes in every hex
  // digit that follows, and the c of "cher" is one.
  const struct {
    const char* host;
    const char* site;
  } cases[] = {
      {"Example.COM", "example.com"},
      {"B\xc3\xbc" "cher.DE", "xn--bcher-kva.de"},
      {"[2001:DB8::1]", "[2001:db8::1]"},
      {"10.0.0.1", "10.0.0.1"},
      {"a b.com", "a b.com"},  // not convertible: kept, lower-cased
  };
  // Only domains are converted to ASCII. IP addresses keep their form, apart from the lower-casing
  // of the IPv6 digits, and a host that cannot be converted comes back rather than an empty
  // string.
  for (const auto& c : cases) EXPECT_EQ(forget_site_host(c.host), c.site) << c.host;
}

}  // namespace browsing_data_test
}  // namespace nomvel::app
