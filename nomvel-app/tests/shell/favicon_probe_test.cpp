// The site-icon probe queue: what is asked of the store and the prober, how many at a time, and what is dropped.

#include "nomvel/app/shell/favicon_probe.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "nomvel/app/actor/shared_state.hpp"
#include "nomvel/app/actor/store_reader.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/url/url.hpp"
#include "recording_favicon_cache.hpp"
#include "shell_fixture.hpp"

namespace nomvel::app {
namespace favicon_probe_test {

using namespace std::chrono_literals;
using test_support::kProfileA;
using test_support::kProfileB;

// Only notes what the queue hands over and never answers. A probe therefore stays in flight until
// a test plays the prober and calls take_probe_result or take_page_probe_result itself, which is
// how the tests control when a place becomes free.
struct RecordingSink : ProbeSink {
  void probe_site_icon(core::ids::ProfileId profile, std::string origin) override {
    probes.emplace_back(profile, std::move(origin));
  }
  // The id is enough to keep, because a page answer is matched by id.
  void probe_page_icon(const PageIconProbe& probe) override { pages.push_back(probe.id); }
  std::vector<std::pair<core::ids::ProfileId, std::string>> probes;
  std::vector<std::uint64_t> pages;
};

// Serves whole icons for the origins it holds.
struct IconStore : AppStorePort {
  // The profile is ignored, so a held origin is found for whichever profile asks. A miss counts as
  // a read too, which lets a test see that the store was asked even when it had nothing.
  std::optional<StoredIcon> read_stored_icon(core::ids::ProfileId, std::string_view origin) override {
    ++reads;
    if (!held.contains(std::string(origin))) return std::nullopt;
    const auto age = ages.find(std::string(origin));
    return StoredIcon{"image/png", std::vector<std::uint8_t>(4'096, 1), age == ages.end() ? 10 : age->second};
  }
  std::set<std::string> held;
  // Ages in seconds, by origin. An origin in held without an entry here reads as 10 seconds old,
  // far below the refetch age.
  std::map<std::string, std::int64_t> ages;
  int reads = 0;
};

std::string site(std::size_t n) { return "https://s" + std::to_string(n) + ".test"; }
std::vector<std::string> sites(std::size_t from, std::size_t count) {
  std::vector<std::string> out;
  for (std::size_t n = from; n < from + count; ++n) out.push_back(site(n) + "/page");
  return out;
}

// Starts with neither a sink nor a store reader in the state, and each test installs what it
// needs. Without state.read_lanes a request goes straight to the probe queue, and without a sink
// the queue only fills. Profile A is an ordinary one and profile B is incognito.
struct ProbeQueue : ::testing::Test {
  ProbeQueue() {
    EXPECT_TRUE(core::profiles_insert(state.tables.profiles, core::ProfileRecord{kProfileA, "A"}));
    EXPECT_TRUE(core::profiles_insert(state.tables.profiles,
                                      core::ProfileRecord{kProfileB, "P", core::ProfileKind::Incognito}));
    // With this off nothing would be probed, as the test for the switch shows.
    state.settings.site_icons_enabled = true;
    state.actor_core = shared;
    cache.focused_profile = kProfileA;
  }

  // Runs the store reader's waiting site-icon jobs here and hands their results back.
  int answer_store_reads() {
    // The jobs are swapped out first and run outside the with call, so a job that a result adds to
    // the lane waits for the next call. The return value counts jobs, not origins: one request for
    // two origins gives 1. It is 0 when the test left state.read_lanes unset, since nothing
    // reaches this lane.
    std::deque<StoreReadJob> jobs;
    static_cast<void>(lanes->lanes.with([&](StoreReaderQueue::Lanes& l) { jobs.swap(l.site_icon_lane); }));
    for (auto& job : jobs) {
      auto output = job(*store);
      // A job without a result still counts as run, but delivers nothing.
      if (output.result) take_site_icon_batch(state, cache, std::move(*output.result));
    }
    return static_cast<int>(jobs.size());
  }

  // Must stay above shared and lanes: members are initialised in declaration order, and both take
  // the clock in their initialisers.
  platform::ManualClock clock;
  std::shared_ptr<ShellSharedState> shared = std::make_shared<ShellSharedState>(clock);
  std::shared_ptr<StoreReaderQueue> lanes = std::make_shared<StoreReaderQueue>(clock);
  std::shared_ptr<IconStore> store = std::make_shared<IconStore>();
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  test_support::RecordingFaviconCache cache;
  ShellState state;
};

// No sink is installed, so nothing leaves the queue and its size shows the limit alone. Of the
// texts for s0 to s599, those from s512 on are not even looked up in the cache.
TEST_F(ProbeQueue, OnlyTheFirst512TextsCountAndTheQueueHolds512) {
  auto texts = sites(0, 600);
  request_site_icons(state, cache, IconSurface::Panel, kProfileA, texts);
  EXPECT_EQ(cache.lookups.size(), 512u);
  // A reference, so the checks after the second request see the queue as it is then.
  const auto& queue = state.favicons.probes.probe_queue;
  ASSERT_EQ(queue.size(), 512u);
  EXPECT_EQ(queue.back().origin, site(511));
  // The 513th distinct origin is not queued.
  request_site_icons(state, cache, IconSurface::Panel, kProfileA, sites(600, 1));
  EXPECT_EQ(queue.size(), 512u);
  EXPECT_EQ(std::ranges::count(queue, site(600), &ProbeKey::origin), 0);
}

// Nine texts come down to five origins to probe: the http one, the cached site 1 and the text that
// is no URL drop out, and the two texts for site 2 count once. Sites 2 to 5 take the four places
// and site 6 is left in the queue.
TEST_F(ProbeQueue, HttpAndCachedOriginsAreNeverProbedAndAtMostFourFly) {
  cache.cache(kProfileA, site(1));
  install_probe_sink(state, sink);
  install_probe_sink(state, std::make_shared<RecordingSink>());  // the first stays
  request_site_icons(state, cache, IconSurface::Panel, kProfileA,
                     {"http://plain.test/", site(1) + "/x", site(2) + "/a", site(2) + "/b", site(3), site(4), site(5),
                      site(6), "not a url"});
  EXPECT_EQ(cache.flushes, 1);
  ASSERT_EQ(sink->probes.size(), 4u);
  EXPECT_EQ(sink->probes.front(), std::pair(kProfileA, site(2)));
  EXPECT_EQ(state.favicons.probes.probe_queue.size(), 1u);  // site 6 waits

  // An answer for an origin not in flight is ignored; a real one frees a place.
  take_probe_result(state, cache, kProfileA, site(6), StoredIcon{});
  // Site 6 was queued but not yet handed over, so its answer must neither be stored nor free a
  // place.
  EXPECT_TRUE(cache.stored.empty());
  take_probe_result(state, cache, kProfileA, site(2), StoredIcon{});
  EXPECT_EQ(cache.stored, std::vector<std::string>{site(2)});
  EXPECT_EQ(sink->probes.back(), std::pair(kProfileA, site(6)));
  // Site 2 left and site 6 took its place, so sites 3 to 6 now fly.
  EXPECT_EQ(state.favicons.probes.probes_in_flight.size(), 4u);
}

// An answer of nullopt is a failed probe. The manual clock stands still between the first two
// requests, so the second falls inside the interval and is not sent.
TEST_F(ProbeQueue, AFailedOriginWaitsOutTheRetryInterval) {
  install_probe_sink(state, sink);
  request_site_icons(state, cache, IconSurface::Panel, kProfileA, {site(1)});
  take_probe_result(state, cache, kProfileA, site(1), std::nullopt);
  request_site_icons(state, cache, IconSurface::Panel, kProfileA, {site(1)});
  EXPECT_EQ(sink->probes.size(), 1u);
  // Advances by exactly the interval, so the limit is inclusive: a retry is allowed as soon as the
  // full interval has passed.
  clock.advance(kFaviconRetryInterval);
  request_site_icons(state, cache, IconSurface::Panel, kProfileA, {site(1)});
  EXPECT_EQ(sink->probes.size(), 2u);
}

// With a reader present the request first becomes one store job for both origins, and the sink
// sees nothing until that job is answered. The answer then splits them: site 1 goes to the cache
// and site 2 to the prober.
TEST_F(ProbeQueue, TheStoreIsReadFirstAndOnlyWhatItLacksIsProbed) {
  state.read_lanes = lanes;
  install_probe_sink(state, sink);
  store->held = {site(1)};
  request_site_icons(state, cache, IconSurface::Panel, kProfileA, {site(1), site(2)});
  EXPECT_TRUE(sink->probes.empty());
  EXPECT_EQ(answer_store_reads(), 1);
  EXPECT_EQ(cache.stored, std::vector<std::string>{site(1)});
  EXPECT_EQ(sink->probes, (std::vector{std::pair(kProfileA, site(2))}));
  // An answered batch must leave no record behind.
  EXPECT_TRUE(state.favicons.probes.store_batches.empty());
}

TEST_F(ProbeQueue, AStoredIconOlderThanAWeekIsShownAndFetchedAgain) {
  state.read_lanes = lanes;
  install_probe_sink(state, sink);
  struct Case {
    std::int64_t age_seconds;
    bool fetched_again;
  };
  // A week is 7 * 86,400 = 604,800 seconds. That age still counts as fresh, and one second more
  // does not. The index is also the site number, so sites 2 and 3 are the stale ones.
  const Case cases[] = {{10, false}, {604'800, false}, {604'801, true}, {8 * 86'400, true}};
  std::vector<std::string> texts;
  for (std::size_t n = 0; n < std::size(cases); ++n) {
    store->held.insert(site(n));
    store->ages[site(n)] = cases[n].age_seconds;
    texts.push_back(site(n) + "/page");
  }
  request_site_icons(state, cache, IconSurface::Chrome, kProfileA, texts);
  ASSERT_EQ(answer_store_reads(), 1);
  for (std::size_t n = 0; n < std::size(cases); ++n) {
    SCOPED_TRACE(cases[n].age_seconds);
    EXPECT_TRUE(cache.icons.contains({kProfileA, site(n)}));  // shown at once
    EXPECT_EQ(std::ranges::count(sink->probes, std::pair(kProfileA, site(n))), cases[n].fetched_again ? 1 : 0);
  }
  // The chrome still waits for the fresh icon of a stale one: it is looked up again when the fetch brings it.
  cache.lookups.clear();
  // Site 3 is the case of eight days, so it has a fetch in flight and a waiter. The lookups were
  // cleared just before, so the one seen next comes from this answer.
  take_probe_result(state, cache, kProfileA, site(3), StoredIcon{"image/png", std::vector<std::uint8_t>(4'096, 2), 0});
  EXPECT_EQ(cache.lookups, std::vector<std::string>{site(3)});
  EXPECT_FALSE(state.favicons.probes.icon_waiters.contains({kProfileA, site(3)}));
}

TEST_F(ProbeQueue, EachAskingSurfaceIsRememberedUntilTheIconComesAndTheMemoryIsBounded) {
  auto& waiters = state.favicons.probes.icon_waiters;
  install_probe_sink(state, sink);
  request_site_icons(state, cache, IconSurface::Panel, kProfileA, {site(1)});
  request_site_icons(state, cache, IconSurface::Chrome, kProfileA, {site(1) + "/other"});
  request_site_icons(state, cache, IconSurface::Chrome, kProfileA, {site(1)});
  // Three requests give two entries: the second one from Chrome adds no duplicate, and the path
  // "/other" falls under the same origin.
  EXPECT_EQ(waiters[(ProbeKey{kProfileA, site(1)})], (std::vector{IconSurface::Panel, IconSurface::Chrome}));
  EXPECT_EQ(sink->probes.size(), 1u);  // asked once
  // A private profile fetches nothing, so nothing waits.
  request_site_icons(state, cache, IconSurface::Panel, kProfileB, {site(1)});
  // Checked with contains, because operator[] would insert the very entry that must be missing.
  EXPECT_FALSE(waiters.contains({kProfileB, site(1)}));

  // Drops the lookups made by the requests, so that only those caused by the answer are counted.
  cache.lookups.clear();
  take_probe_result(state, cache, kProfileA, site(1), StoredIcon{"image/png", std::vector<std::uint8_t>(4'096, 2), 0});
  EXPECT_EQ(cache.lookups, (std::vector<std::string>{site(1), site(1)}));  // once per surface
  EXPECT_TRUE(waiters.empty());

  // Site 1 is cached now, so these start at site 2.
  for (std::size_t from = 2; from < kIconWaiterOriginLimit + 2; from += kSiteIconRequestTexts) {
    request_site_icons(state, cache, IconSurface::Panel, kProfileA, sites(from, kSiteIconRequestTexts));
  }
  EXPECT_EQ(waiters.size(), kIconWaiterOriginLimit);
  request_site_icons(state, cache, IconSurface::Panel, kProfileA, sites(kIconWaiterOriginLimit + 2, 1));
  EXPECT_EQ(waiters.size(), 1u);  // one more would be held than the limit allows: started over
  EXPECT_TRUE(waiters.contains({kProfileA, site(kIconWaiterOriginLimit + 2)}));
}

// Neither origin is held, so both reads miss. With the switch on, those misses would go to the
// prober; here they must not even be queued.
TEST_F(ProbeQueue, WithTheSwitchOffTheStoreIsReadButNothingIsProbed) {
  state.read_lanes = lanes;
  install_probe_sink(state, sink);
  state.settings.site_icons_enabled = false;
  request_site_icons(state, cache, IconSurface::Panel, kProfileA, {site(1), site(2)});
  EXPECT_EQ(answer_store_reads(), 1);
  EXPECT_EQ(store->reads, 2);
  EXPECT_TRUE(sink->probes.empty());
  EXPECT_TRUE(state.favicons.probes.probe_queue.empty());
}

// The second id was never inserted into the profile table. The switch is on, so it is the profile
// alone that stops these requests.
TEST_F(ProbeQueue, PrivateAndUnknownProfilesAskForNothing) {
  state.read_lanes = lanes;
  install_probe_sink(state, sink);
  request_site_icons(state, cache, IconSurface::Panel, kProfileB, {site(1)});
  request_site_icons(state, cache, IconSurface::Panel, core::ids::ProfileId(core::Ulid{1, 9}), {site(1)});
  EXPECT_EQ(answer_store_reads(), 0);
  EXPECT_TRUE(sink->probes.empty());
  // Stricter than finding no job: no batch was even numbered.
  EXPECT_EQ(state.favicons.probes.batch_counter, 0u);
}

TEST_F(ProbeQueue, PageProbesGoFirstAndAnswerOnlyForThePageTheyWereFor) {
  test_support::ShellTablesFixture tables;
  // The whole of state.tables is replaced below, so the profiles the test fixture inserted have to
  // be carried over or both would be lost.
  tables.shell.profiles = state.tables.profiles;
  for (std::uint64_t n = 1; n <= 2; ++n) {
    tables.add_tab(n);
    // Both tabs show the same page, so the one context serves for probes of either.
    ASSERT_TRUE(core::items_set_url(tables.shell.items, test_support::item_id(n), *url::parse("https://a.test/p")));
  }
  state.tables = std::move(tables.shell);
  const auto tab = test_support::item_id(1);
  const auto other = test_support::item_id(2);
  const auto context = favicon_site_context(state.tables, tab);
  ASSERT_EQ(context, (FaviconSiteContext{kProfileA, "https://a.test", "https://a.test/p"}));
  const std::vector<core::IconCandidate> candidates{{"https://a.test/i.png"}};

  request_site_icons(state, cache, IconSurface::Panel, kProfileA, sites(0, 6));
  // The probes get ids in order: 1 here, 2 for its replacement and 3 for the other tab. The two
  // refused calls, with no bytes and with one byte too many, use up no id.
  EXPECT_TRUE(start_page_icon_probe(state, tab, *context, candidates));
  EXPECT_TRUE(start_page_icon_probe(state, tab, *context, candidates));  // replaces the first
  EXPECT_FALSE(start_page_icon_probe(state, other, *context, std::vector<std::uint8_t>{}));
  EXPECT_FALSE(start_page_icon_probe(state, other, *context, std::vector<std::uint8_t>(kMaxPageFaviconImageBytes + 1)));
  EXPECT_TRUE(start_page_icon_probe(state, other, *context, std::vector<std::uint8_t>(kMaxPageFaviconImageBytes)));
  install_probe_sink(state, sink);
  EXPECT_EQ(sink->pages, (std::vector<std::uint64_t>{2, 3}));  // ahead of the queued sites
  // Four places in all: the two page probes hold two, so only sites 0 and 1 fly.
  EXPECT_EQ(sink->probes.size(), 2u);

  // The replaced probe's answer is not in flight; the page moved on before the other's came.
  take_page_probe_result(state, cache, {1, "https://a.test/p", "https://a.test/p", {}, StoredIcon{}});
  EXPECT_EQ(sink->probes.size(), 2u);
  ASSERT_TRUE(core::items_set_url(state.tables.items, other, *url::parse("https://a.test/q")));
  take_page_probe_result(state, cache, {3, "https://a.test/p", "https://a.test/p", {}, StoredIcon{}});
  EXPECT_TRUE(cache.stored.empty());
  EXPECT_TRUE(cache.refreshed.empty());
  EXPECT_EQ(sink->probes.size(), 3u);  // its place went to the next site

  // The tab still shows the page this probe was for, so the icon is stored under the page's URL,
  // the tab is refreshed and the candidate is remembered as probed. The freed place goes to site
  // 3.
  take_page_probe_result(state, cache, {2, "https://a.test/p", "https://a.test/p", {"https://a.test/i.png"}, StoredIcon{}});
  EXPECT_EQ(cache.stored, std::vector<std::string>{"https://a.test/p"});
  EXPECT_EQ(cache.refreshed, std::vector{tab});
  EXPECT_TRUE(state.favicons.probes.probed_icon_candidates.contains("https://a.test/i.png"));
  EXPECT_TRUE(state.favicons.probes.page_probes.empty());
  EXPECT_EQ(sink->probes.size(), 4u);

  // A probe cancelled while it waits for a place is never handed over.
  EXPECT_TRUE(start_page_icon_probe(state, tab, *context, candidates));
  cancel_page_icon_probe(state, tab);
  take_probe_result(state, cache, kProfileA, site(0), std::nullopt);
  EXPECT_EQ(sink->pages.size(), 2u);
  EXPECT_EQ(sink->probes.size(), 5u);
}

}  // namespace favicon_probe_test
}  // namespace nomvel::app
