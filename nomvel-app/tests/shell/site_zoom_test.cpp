// Site zoom levels: the steps of zoom in and out, what is kept in memory and in the store, how the engine's
// settlements and gestures are taken, and the front-end's zoom calls.

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fake_engine.hpp"
#include "nomvel/app/ports/app_store_port.hpp"
#include "nomvel/app/shell/projections.hpp"
#include "nomvel/app/shell/site_zoom.hpp"
#include "shell_fixture.hpp"

namespace nomvel::app {
namespace site_zoom_test {

using test_support::FakeEngine;
using test_support::item_id;
using test_support::kProfileA;
using test_support::kProfileB;
using core::ids::ItemId;
using core::ids::ProfileId;

// Drives SiteZoom through fakes for the store and the tabs and a fake engine, then checks what
// reached each of them. A zoom step posts a numbered request to the engine, and the tab's factor
// and the saved site level change only once the test plays back a settlement with that number. A
// gesture goes the other way: it arrives from the engine without a request and takes effect at
// once. Each test or table row builds its own Zooming, so no levels, request numbers or clock
// values carry over between cases.
struct SavedZoom {
  ProfileId profile;
  std::string site;
  std::optional<std::uint16_t> percent;
  std::int64_t updated_at = 0;
};

// Records every save; lists what a profile was given.
class ZoomStore final : public AppStorePort {
 public:
  // Counts the call before it can fail, so a test can prove both that a list was read just once
  // and that it was not read at all. A failure is nullopt, distinct from the empty list that an
  // unknown profile gets through operator[].
  std::optional<std::vector<StoredSiteZoom>> list_site_zoom_levels(ProfileId profile) override {
    ++lists;
    if (list_fails) return std::nullopt;
    return stored[profile];
  }
  // The attempt is recorded even when it is refused, so the size of `saves` counts tries, not
  // successes. Nothing is written back to `stored`: a later listing would still return what the
  // test put there. An absent percent stands for removal of the site's level.
  bool save_site_zoom_level(ProfileId profile, std::string_view site, std::optional<std::uint16_t> percent,
                            std::int64_t updated_at) override {
    saves.push_back({profile, std::string(site), percent, updated_at});
    return !refuses;
  }
  std::map<ProfileId, std::vector<StoredSiteZoom>> stored;
  std::vector<SavedZoom> saves;
  bool refuses = false;
  bool list_fails = false;
  int lists = 0;
};

struct ZoomTab {
  ProfileId profile = kProfileA;
  std::optional<std::string> address;
  double factor = 1.0;
  bool live = true;
};

// Answers SiteZoom's questions about tabs from a plain map the test edits directly. Unknown tabs
// give nullopt or false in the queries.
class ZoomTabs final : public SiteZoomTabs {
 public:
  std::optional<double> tab_factor(ItemId tab) override {
    const auto found = tabs.find(tab);
    if (found == tabs.end()) return std::nullopt;
    return found->second.factor;
  }
  // Uses at(), so storing a factor for a tab that was never opened throws and fails the test
  // instead of quietly creating a tab.
  void store_tab_factor(ItemId tab, double factor) override {
    tabs.at(tab).factor = factor;
    ++stored_factors;
  }
  bool has_live_view(ItemId tab) override { return tabs.contains(tab) && tabs.at(tab).live; }
  std::optional<ProfileId> profile_of_tab(ItemId tab) override {
    if (!tabs.contains(tab)) return std::nullopt;
    return tabs.at(tab).profile;
  }
  // Gives nullopt in two cases: the tab is unknown, or it is known but has no address.
  std::optional<std::string> address_of_tab(ItemId tab) override {
    if (!tabs.contains(tab)) return std::nullopt;
    return tabs.at(tab).address;
  }
  bool is_private_profile(ProfileId profile) override { return profile == private_profile; }
  std::vector<ItemId> live_tabs() override {
    std::vector<ItemId> out;
    for (const auto& [id, tab] : tabs) {
      if (tab.live) out.push_back(id);
    }
    return out;
  }
  std::optional<ProfileId> current_window_profile() override { return window_profile; }
  std::optional<ItemId> current_active_tab() override { return active; }
  void project_tab(ItemId tab) override { projected.push_back(tab); }
  // Moves on by one second per call, starting at 1001, so no two saves share an update time and
  // "oldest" is never a tie.
  std::int64_t now_unix_seconds() override { return ++now; }
  void log(std::string_view line) override { lines.emplace_back(line); }

  std::map<ItemId, ZoomTab> tabs;
  std::optional<ProfileId> private_profile;
  std::optional<ProfileId> window_profile = kProfileA;
  std::optional<ItemId> active;
  std::vector<ItemId> projected;
  std::vector<std::string> lines;
  std::int64_t now = 1000;
  int stored_factors = 0;
};

struct Zooming {
  ZoomStore store;
  FakeEngine engine;
  ZoomTabs tabs;
  // Declared last because it is built from the three members above: they must exist before it and
  // outlive it. The 100 is the default percent, which is why a reset asks for 1.0 in these tests.
  SiteZoom zoom{store, engine, tabs, 100};

  // Replaces any tab with the same number and makes the new one active. After opening several tabs
  // the last is active, so a test that steps an earlier one must set `active` again.
  ItemId open(std::uint64_t n, std::string address, double factor = 1.0, ProfileId profile = kProfileA) {
    const ItemId id = item_id(n);
    tabs.tabs[id] = {profile, std::move(address), factor, true};
    tabs.active = id;
    return id;
  }
  // The engine applies the last request exactly as asked.
  void settle_last() {
    // Taken as a copy, because settling can post a request for another tab of the same site and so
    // grow the list being read.
    const auto request = engine.zoom_requests.back();
    zoom.settle_native_zoom(request.item, request.number, request.factor, true);
  }
};

// A factor between two levels moves to the nearest level in the asked direction: 1.04 goes in to
// 1.10 and out to 1.00, not to 1.14 or 0.94. At 3.0 and 0.3 there is no further level, so the
// answer is unchanged and the engine is not asked.
TEST(SiteZoom, StepsInAndOutFromTheShownPercent) {
  const struct {
    double factor;
    std::uint8_t direction;
    std::optional<double> requested;  // none: nothing asked of the engine
  } rows[] = {
      {1.04, kZoomStepIn, 1.10},   {1.04, kZoomStepOut, 1.00}, {1.0, kZoomStepIn, 1.10},
      {1.0, kZoomStepOut, 0.90},   {0.67, kZoomStepOut, 0.50}, {2.5, kZoomStepIn, 3.0},
      {3.0, kZoomStepIn, std::nullopt},  {0.3, kZoomStepOut, std::nullopt}, {1.5, kZoomStepReset, 1.0},
  };
  for (const auto& row : rows) {
    Zooming z;
    z.open(1, "https://example.com/", row.factor);
    const auto answer = z.zoom.step_tab_zoom(row.direction);
    if (row.requested) {
      EXPECT_EQ(answer, answers::kNativePending) << row.factor;
      ASSERT_EQ(z.engine.zoom_requests.size(), 1u) << row.factor;
      EXPECT_DOUBLE_EQ(z.engine.zoom_requests[0].factor, *row.requested) << row.factor;
    } else {
      EXPECT_EQ(answer, answers::kUnchanged) << row.factor;
      EXPECT_TRUE(z.engine.zoom_requests.empty()) << row.factor;
    }
  }
}

TEST(SiteZoom, AtTheEndsTheShownLevelIsStored) {
  for (const double end : {3.0, 0.3}) {
    Zooming z;
    z.open(1, "https://www.example.com/a", end);
    EXPECT_EQ(z.zoom.step_tab_zoom(end > 1 ? kZoomStepIn : kZoomStepOut), answers::kUnchanged);
    ASSERT_EQ(z.store.saves.size(), 1u);
    EXPECT_EQ(z.store.saves[0].site, "example.com");
    EXPECT_EQ(z.store.saves[0].percent, zoom_percent(end));
    EXPECT_EQ(z.zoom.site_zoom_percent(kProfileA, "example.com"), zoom_percent(end));
    EXPECT_DOUBLE_EQ(z.tabs.tabs.begin()->second.factor, end);
  }
}

TEST(SiteZoom, StepSettledSavesTheSiteAndTheDefaultRemovesIt) {
  Zooming z;
  const ItemId tab = z.open(1, "https://news.example.org/");
  const ItemId other = z.open(2, "https://example.org/other");
  // Opening the second tab made it the active one, so the first is chosen again before the step.
  z.tabs.active = tab;
  ASSERT_EQ(z.zoom.step_tab_zoom(kZoomStepIn), answers::kNativePending);
  EXPECT_NE(z.zoom.pending_request(tab), nullptr);
  z.settle_last();
  EXPECT_EQ(z.zoom.pending_request(tab), nullptr);
  EXPECT_DOUBLE_EQ(z.tabs.tabs[tab].factor, 1.1);
  ASSERT_EQ(z.store.saves.size(), 1u);
  EXPECT_EQ(z.store.saves[0].percent, 110);
  // The other tab of the site follows.
  ASSERT_EQ(z.engine.zoom_requests.size(), 2u);
  // news.example.org and example.org count as one site, example.org, so saving 110 for the first
  // tab sends the second tab a request too.
  EXPECT_EQ(z.engine.zoom_requests[1].item, other);
  EXPECT_DOUBLE_EQ(z.engine.zoom_requests[1].factor, 1.1);

  ASSERT_EQ(z.zoom.step_tab_zoom(kZoomStepReset), answers::kNativePending);
  z.zoom.settle_native_zoom(tab, z.engine.zoom_requests.back().number, 1.0, true);
  ASSERT_EQ(z.store.saves.size(), 2u);
  // 100 is the default, so instead of storing 100 the save carries no percent and the site leaves
  // the map.
  EXPECT_EQ(z.store.saves[1].percent, std::nullopt);
  EXPECT_FALSE(z.zoom.site_zoom_levels(kProfileA).contains("example.org"));
}

TEST(SiteZoom, MemoryKeepsTheNewestSitesAndTheStoreKeepsAll) {
  Zooming z;
  // The oldest site sorts last by key, so only the update time picks it.
  for (int i = 0; i < 513; ++i) z.zoom.save_site_zoom(kProfileA, "s" + std::to_string(999 - i) + ".test", 1.25);
  const auto& levels = z.zoom.site_zoom_levels(kProfileA);
  // Saves run from s999 (i = 0) down to s487 (i = 512), 513 sites for 512 places. Just the first
  // saved, s999, must go; s998 is the oldest survivor. Eviction by key order would have dropped
  // s487 instead.
  EXPECT_EQ(levels.size(), kSiteZoomMemoryMax);
  EXPECT_FALSE(levels.contains("s999.test"));
  EXPECT_TRUE(levels.contains("s998.test"));
  EXPECT_TRUE(levels.contains("s487.test"));
  EXPECT_EQ(z.store.saves.size(), 513u);
  // The profile's levels are read from the store once and then served from memory, across all the
  // saves above.
  EXPECT_EQ(z.store.lists, 1);
}

TEST(SiteZoom, PrivateProfileZoomsForTheSessionOnly) {
  Zooming z;
  z.tabs.private_profile = kProfileB;
  // The window's profile stays kProfileA, so finding the level under kProfileB shows that the
  // tab's own profile decides where it is kept.
  z.open(1, "https://example.com/", 1.0, kProfileB);
  ASSERT_EQ(z.zoom.step_tab_zoom(kZoomStepOut), answers::kNativePending);
  z.settle_last();
  EXPECT_EQ(z.zoom.site_zoom_percent(kProfileB, "example.com"), 90);
  EXPECT_TRUE(z.zoom.forget_site_zoom(kProfileB, "example.com"));
  EXPECT_TRUE(z.store.saves.empty());
  EXPECT_EQ(z.store.lists, 0);
}

// The store is asked first and memory changes only if it accepts. Otherwise the two would
// disagree: 200 percent now, 150 after the next load.
TEST(SiteZoom, StoreRefusalLeavesMemoryAsItWas) {
  Zooming z;
  z.store.stored[kProfileA] = {{"example.com", 150, 5}};
  z.store.refuses = true;
  z.zoom.save_site_zoom(kProfileA, "example.com", 2.0);
  z.zoom.save_site_zoom(kProfileA, "other.com", 2.0);
  EXPECT_EQ(z.tabs.lines, (std::vector<std::string>{"store: site zoom level was not saved",
                                                    "store: site zoom level was not saved"}));
  // The fields swap places between the two types: a stored row is site, percent, time, while the
  // map's value is time, then percent. So {"example.com", 150, 5} loads as {5, 150}.
  EXPECT_EQ(z.zoom.site_zoom_levels(kProfileA), (SiteZoomMap{{"example.com", {5, 150}}}));
  EXPECT_FALSE(z.zoom.forget_site_zoom(kProfileA, "example.com"));
  EXPECT_EQ(z.zoom.site_zoom_percent(kProfileA, "example.com"), 150);
}

// Each row settles one pending step from 1.0 to 1.1. A wrong number is ignored silently and the
// request stays pending. With the right number the request ends whatever the result, and a
// malformed or failed one leaves the tab at 1.0. A finite factor in range but slightly off is
// logged, yet still taken and saved, since 1.1 + 1e-9 is 110 percent.
TEST(SiteZoom, SettlementsThatChangeNothingOrAreLogged) {
  const struct {
    const char* name;
    bool old_number;
    double factor;
    bool applied;
    std::optional<std::string> line;
    double tab_factor;  // after
  } rows[] = {
      {"old number", true, 1.1, true, std::nullopt, 1.0},
      {"not finite", false, std::numeric_limits<double>::infinity(), true,
       "engine: rejected malformed native zoom settlement", 1.0},
      {"above range", false, 3.5, true, "engine: rejected malformed native zoom settlement", 1.0},
      {"below range", false, 0.2, true, "engine: rejected malformed native zoom settlement", 1.0},
      {"other scale", false, 1.1 + 1e-9, true, "engine: native zoom settled at an unexpected scale", 1.1 + 1e-9},
      {"not applied", false, 1.0, false, "engine: native zoom request was not applied", 1.0},
      {"exact", false, 1.1, true, std::nullopt, 1.1},
  };
  for (const auto& row : rows) {
    Zooming z;
    const ItemId tab = z.open(1, "https://example.com/");
    ASSERT_EQ(z.zoom.step_tab_zoom(kZoomStepIn), answers::kNativePending);
    const auto request = z.engine.zoom_requests.back();
    // Cleared so that the check below sees projections from the settlement alone, not from the
    // step.
    z.tabs.projected.clear();
    z.zoom.settle_native_zoom(tab, row.old_number ? request.number - 1 : request.number, row.factor, row.applied);
    EXPECT_EQ(z.tabs.lines, row.line ? std::vector<std::string>{*row.line} : std::vector<std::string>{}) << row.name;
    // EXPECT_DOUBLE_EQ allows a difference of 4 units in the last place, about 1e-15 here, so it
    // still tells 1.1 + 1e-9 from 1.1.
    EXPECT_DOUBLE_EQ(z.tabs.tabs[tab].factor, row.tab_factor) << row.name;
    EXPECT_EQ(z.zoom.pending_request(tab) != nullptr, row.old_number) << row.name;
    // The tab is projected again even after a rejected or failed settlement, because its request
    // is no longer pending.
    EXPECT_EQ(z.tabs.projected.empty(), row.old_number) << row.name;
    // Only a settlement that reached the asked level saves the site.
    const bool saved = !z.store.saves.empty();
    EXPECT_EQ(saved, std::string_view(row.name) == "exact" || std::string_view(row.name) == "other scale")
        << row.name;
  }
}

// The bad values are NaN and one just outside each end of 0.3 to 3.0. A valid gesture drops the
// pending step, so that step's late settlement no longer matches a request and cannot pull the tab
// back from 1.75 to 1.1.
TEST(SiteZoom, GesturesAreCheckedAndSupersedeRequests) {
  for (const double bad : {std::numeric_limits<double>::quiet_NaN(), 0.29, 3.01}) {
    Zooming z;
    const ItemId tab = z.open(1, "https://example.com/");
    z.zoom.take_native_zoom_gesture(tab, bad);
    EXPECT_EQ(z.tabs.lines, std::vector<std::string>{"engine: rejected malformed native zoom gesture"});
    EXPECT_DOUBLE_EQ(z.tabs.tabs[tab].factor, 1.0);
  }
  Zooming z;
  const ItemId tab = z.open(1, "https://example.com/");
  ASSERT_EQ(z.zoom.step_tab_zoom(kZoomStepIn), answers::kNativePending);
  const auto stale = z.engine.zoom_requests.back();
  z.zoom.take_native_zoom_gesture(tab, 1.75);
  EXPECT_EQ(z.zoom.pending_request(tab), nullptr);
  EXPECT_DOUBLE_EQ(z.tabs.tabs[tab].factor, 1.75);
  EXPECT_EQ(z.zoom.site_zoom_percent(kProfileA, "example.com"), 175);
  // The step's settlement arrives late and changes nothing.
  z.zoom.settle_native_zoom(tab, stale.number, stale.factor, true);
  EXPECT_DOUBLE_EQ(z.tabs.tabs[tab].factor, 1.75);
  EXPECT_TRUE(z.tabs.lines.empty());
}

TEST(SiteZoom, RefusedRequestsLeaveNothingPending) {
  Zooming z;
  const ItemId tab = z.open(1, "https://example.com/");
  // Leaves exactly one number to give out. The next request gets the maximum, and after that
  // requests are refused instead of wrapping to 0, where numbers could repeat and match old
  // settlements.
  z.zoom.set_last_request_number(std::numeric_limits<std::uint64_t>::max() - 1);
  EXPECT_EQ(z.zoom.request_native_zoom(tab, 1.25, false), kZoomRequestPosted);
  EXPECT_EQ(z.engine.zoom_requests.back().number, std::numeric_limits<std::uint64_t>::max());
  // Asked twice to show that a refusal does not reset or advance the counter.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(z.zoom.request_native_zoom(tab, 1.5, false), kZoomRequestsExhausted);
  EXPECT_EQ(z.zoom.step_tab_zoom(kZoomStepIn), answers::kNativeRefused);
  EXPECT_EQ(z.engine.zoom_requests.size(), 1u);

  Zooming unsupported;
  const ItemId other = unsupported.open(1, "https://example.com/");
  // The engine's refusal comes back from the step itself; no settlement will follow, so a request
  // left pending would never end.
  unsupported.engine.answers["zoom"] = kEngineUnsupported;
  EXPECT_EQ(unsupported.zoom.step_tab_zoom(kZoomStepIn), answers::kUnsupported);
  EXPECT_EQ(unsupported.zoom.pending_request(other), nullptr);
}

// No active tab and an active tab that is not in the map get different answers.
TEST(SiteZoom, StepNeedsAKnownActiveTab) {
  Zooming z;
  EXPECT_EQ(z.zoom.step_tab_zoom(kZoomStepIn), answers::kNoTarget);
  z.tabs.active = item_id(9);
  EXPECT_EQ(z.zoom.step_tab_zoom(kZoomStepIn), answers::kInvalidScope);
}

// The site tab takes example.com's 150 percent through its subdomain. The file page has no site
// level and already shows the default of 100, so it needs no request.
TEST(SiteZoom, TabsFollowTheirSiteAndTheDefault) {
  Zooming z;
  z.store.stored[kProfileA] = {{"example.com", 150, 5}};
  const ItemId site_tab = z.open(1, "https://a.example.com/", 1.0);
  const ItemId plain_tab = z.open(2, "file:///tmp/page.html", 1.0);
  z.zoom.reapply_site_zoom(site_tab);
  z.zoom.reapply_site_zoom(plain_tab);
  ASSERT_EQ(z.engine.zoom_requests.size(), 1u);
  EXPECT_EQ(z.engine.zoom_requests[0].item, site_tab);
  EXPECT_DOUBLE_EQ(z.engine.zoom_requests[0].factor, 1.5);
  z.settle_last();
  // A re-application saves nothing: the level came from the store.
  EXPECT_TRUE(z.store.saves.empty());

  // Only the tab without a level of its own moves to 125; the site tab keeps 150.
  z.zoom.set_default_percent(125);
  ASSERT_EQ(z.engine.zoom_requests.size(), 2u);
  EXPECT_EQ(z.engine.zoom_requests[1].item, plain_tab);
  EXPECT_DOUBLE_EQ(z.engine.zoom_requests[1].factor, 1.25);
}

TEST(SiteZoom, ZoomCalls) {
  namespace call = ipc::zoom::zoom_call;
  using ipc::zoom::ZoomError;
  using Levels = ipc::zoom::zoom_response::Levels;
  using Error = ipc::zoom::zoom_response::Error;
  Zooming z;
  z.store.stored[kProfileA] = {{"b.com", 150, 5}, {"a.com", 75, 6}};

  // The window shows kProfileA, so a call for another profile is refused.
  EXPECT_EQ(z.zoom.answer_zoom_call(kProfileB, call::Levels{}), ipc::zoom::ZoomResponse(Error{ZoomError::Invalid}));
  EXPECT_EQ(z.zoom.answer_zoom_call(kProfileA, call::Levels{}),
            ipc::zoom::ZoomResponse(Levels{{{"a.com", 75}, {"b.com", 150}}}));
  // Both bad lengths: empty, and 254 characters, one more than the 253 a DNS name can have.
  for (const std::string& site : {std::string(), std::string(254, 'a')}) {
    EXPECT_EQ(z.zoom.answer_zoom_call(kProfileA, call::Forget{site}),
              ipc::zoom::ZoomResponse(Error{ZoomError::Invalid}));
  }
  EXPECT_TRUE(z.store.saves.empty());
  // A site without a level is no error: the call returns the current list and does not touch the
  // store.
  EXPECT_EQ(z.zoom.answer_zoom_call(kProfileA, call::Forget{"c.com"}),
            ipc::zoom::ZoomResponse(Levels{{{"a.com", 75}, {"b.com", 150}}}));
  EXPECT_TRUE(z.store.saves.empty());
  EXPECT_EQ(z.zoom.answer_zoom_call(kProfileA, call::Forget{"a.com"}),
            ipc::zoom::ZoomResponse(Levels{{{"b.com", 150}}}));

  // Memory still holds b.com from the first listing, so the calls below have one site to forget
  // although the store now lists none.
  z.store.stored[kProfileA] = {};
  z.store.refuses = true;
  EXPECT_EQ(z.zoom.answer_zoom_call(kProfileA, call::ForgetAll{}),
            ipc::zoom::ZoomResponse(Error{ZoomError::Unavailable}));
  z.store.refuses = false;
  EXPECT_EQ(z.zoom.answer_zoom_call(kProfileA, call::ForgetAll{}), ipc::zoom::ZoomResponse(Levels{}));
  // The three attempts are a.com, then b.com refused, then b.com accepted. The refused one left
  // b.com in memory, which is why the second ForgetAll tries it again.
  ASSERT_EQ(z.store.saves.size(), 3u);
  EXPECT_EQ(z.store.saves.back().percent, std::nullopt);
}

}  // namespace site_zoom_test
}  // namespace nomvel::app
