// The warm-up of a space's icons: which keys one read asks for, and which answers fill the raster cache.

#include "nomvel/app/shell/favicon_warm_up.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nomvel/app/actor/store_reader.hpp"
#include "nomvel/app/shell/raster_cache.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/url/url.hpp"
#include "shell_fixture.hpp"

namespace nomvel::app {
namespace favicon_warm_up_test {

using test_support::item_id;
using test_support::kProfileA;
using test_support::kProfileB;
using test_support::kSpaceA;
using test_support::kSpaceB;
// A second space for profile A, inserted by the WarmUp constructor, so that tests can tell the
// order of spaces within one profile.
const core::ids::SpaceId kSpaceC(core::Ulid{2, 3});

// Serves a whole raster for every key it holds, in the order asked.
struct RasterStore : AppStorePort {
  // Notes the key list of each call, so the size of asked is the number of reads. A key that isn't
  // held gives no row, so the answer can be shorter than the question.
  std::vector<StoredPageIcon> read_stored_icons(core::ids::ProfileId, const std::vector<std::string>& keys) override {
    asked.push_back(keys);
    std::vector<StoredPageIcon> rows;
    for (const auto& key : keys) {
      if (held.contains(key)) rows.push_back({key, StoredIcon{std::string(kRasterMediaType), held[key], 10}});
    }
    return rows;
  }
  std::map<std::string, std::vector<std::uint8_t>> held;
  std::vector<std::vector<std::string>> asked;
};

std::string site(std::size_t n) { return "https://s" + std::to_string(n) + ".test"; }

// Items are built up in tables and moved into state by start(), so every add_tab and add_folder
// must come before it. The job runs only when a test calls run_warm_up_job, and its result reaches
// the cache only if the test passes it to take_warm_up_result.
struct WarmUp : ::testing::Test {
  WarmUp() {
    EXPECT_TRUE(core::space_list_insert(tables.shell.spaces, core::Space{kSpaceC, kProfileA, "C", {}}));
    EXPECT_TRUE(core::profiles_insert(tables.shell.profiles, core::ProfileRecord{kProfileA, "A"}));
    EXPECT_TRUE(core::profiles_insert(tables.shell.profiles, core::ProfileRecord{kProfileB, "B"}));
    tables.add_window(1, kProfileA);
    tables.shell.focused_window = 1;
  }

  // A tab at the top of the placement, or in the folder.
  void add_tab(std::uint64_t n, const core::ItemPlacement& placement, const std::string& url,
               std::optional<std::uint64_t> folder = std::nullopt) {
    core::Tab tab;
    // Dereferenced without a check, so callers must pass a text that parses as a URL.
    tab.url = *url::parse(url);
    ASSERT_TRUE(core::items_insert(tables.shell.items, core::Item{item_id(n), folder ? std::optional(item_id(*folder))
                                                                                      : std::nullopt,
                                                                  placement, std::move(tab)}));
  }
  void add_folder(std::uint64_t n, const core::ItemPlacement& placement) {
    ASSERT_TRUE(core::items_insert(tables.shell.items,
                                   core::Item{item_id(n), std::nullopt, placement, core::Folder{"F"}}));
  }
  // Call once, after the last item is added: tables.shell is moved from here, and later changes
  // belong in state.tables.
  void start() {
    state.tables = std::move(tables.shell);
    state.settings.site_icons_enabled = true;
  }
  // Runs the job waiting in the icon-batch slot and gives back its result.
  std::optional<ShellMessage> run_warm_up_job() {
    // Swapping empties the slot, so a second call gives nullopt until another warm-up puts a job
    // there. Nothing here delivers the result, so the warm-up record in the state stays open.
    StoreReadJob job;
    static_cast<void>(lanes->lanes.with([&](StoreReaderQueue::Lanes& l) { job.swap(l.icon_batch_slot); }));
    if (!job) return std::nullopt;
    return job(*store).result;
  }

  test_support::ShellTablesFixture tables;
  platform::ManualClock clock;
  std::shared_ptr<StoreReaderQueue> lanes = std::make_shared<StoreReaderQueue>(clock);
  std::shared_ptr<RasterStore> store = std::make_shared<RasterStore>();
  // The order matters: host is built on state and cache on host, so each must be declared after
  // the one it uses.
  ShellState state;
  ShellRasterHost host{state};
  RasterCache cache{host};
};

// All origins come before all page keys, and both groups follow the same walk: the folder's child,
// the other Favorite, then Pinned, Today and the profile's other space. Four distinct pages thus
// give eight keys.
TEST_F(WarmUp, KeysFollowTheSpaceDepthFirstThenTheProfilesOtherSpaces) {
  using core::ItemPlacement;
  using core::ItemSection;
  add_folder(1, ItemPlacement::favorites(kSpaceA));
  add_tab(2, ItemPlacement::favorites(kSpaceA), "https://f.test/in-folder", 1);
  add_tab(3, ItemPlacement::favorites(kSpaceA), "https://a.test/x?q=1");
  add_tab(4, ItemPlacement::in_space(kSpaceA, ItemSection::Pinned), "https://a.test/x#frag");  // the same keys
  // An http page gets keys here, unlike in the probe queue, which leaves http origins out.
  add_tab(5, ItemPlacement::in_space(kSpaceA, ItemSection::Today), "http://plain.test/");
  add_tab(6, ItemPlacement::in_space(kSpaceC, ItemSection::Today), "https://c.test/p");
  add_tab(7, ItemPlacement::in_space(kSpaceB, ItemSection::Today), "https://other-profile.test/");
  // A tab without a URL must add no key, not an empty one.
  core::Tab blank;
  ASSERT_TRUE(core::items_insert(tables.shell.items,
                                 core::Item{item_id(8), std::nullopt,
                                            ItemPlacement::in_space(kSpaceA, ItemSection::Today), std::move(blank)}));
  start();
  EXPECT_EQ(warm_up_keys(state, kProfileA, kSpaceA),
            (std::vector<std::string>{"https://f.test", "https://a.test", "http://plain.test", "https://c.test",
                                      "https://f.test/in-folder", "https://a.test/x", "http://plain.test/",
                                      "https://c.test/p"}));
  // From the other space, that space comes first.
  EXPECT_EQ(warm_up_keys(state, kProfileA, kSpaceC).front(), "https://c.test");
}

TEST_F(WarmUp, SixHundredOriginsReadTheFirst512OriginsAndNoPageKeys) {
  // Pinned fills the 512 origins; Today and the other space add none.
  for (std::size_t n = 0; n < 600; ++n) {
    // Tabs 0 to 511 are pinned and 512 to 599 are in Today, so a last key of site 511 shows that
    // Pinned is walked first.
    const auto section = n < 512 ? core::ItemSection::Pinned : core::ItemSection::Today;
    add_tab(100 + n, core::ItemPlacement::in_space(kSpaceA, section), site(n) + "/page");
  }
  add_tab(99, core::ItemPlacement::in_space(kSpaceC, core::ItemSection::Today), "https://c.test/");
  start();
  state.read_lanes = lanes;
  warm_favicons(state, kProfileA, kSpaceA);
  ASSERT_TRUE(state.favicons.warm_up);
  // Stays valid while the job runs, because the record is only dropped when an answer is taken and
  // this test takes none.
  const auto& keys = state.favicons.warm_up->keys;
  ASSERT_EQ(keys.size(), kWarmUpKeyLimit);
  EXPECT_EQ(keys.front(), site(0));
  EXPECT_EQ(keys.back(), site(511));
  ASSERT_TRUE(run_warm_up_job());
  ASSERT_EQ(store->asked.size(), 1u);
  // The job must carry the very list in the record, since an answer is later checked against it.
  EXPECT_EQ(store->asked.front(), keys);
}

TEST_F(WarmUp, AnAnswerFillsTheCacheThenTheFavoritesStillWithoutAnIconAreAsked) {
  add_tab(1, core::ItemPlacement::favorites(kSpaceA), "https://kept.test/a");
  add_tab(2, core::ItemPlacement::favorites(kSpaceA), "https://missing.test/b");
  start();
  state.read_lanes = lanes;
  store->held["https://kept.test"] = std::vector<std::uint8_t>(core::kIconPixelBytes, 3);
  store->held["https://kept.test/a"] = std::vector<std::uint8_t>(core::kIconPixelBytes, 4);
  store->held["https://missing.test/b"] = std::vector<std::uint8_t>(7, 4);  // not a whole raster
  warm_favicons(state, kProfileA, kSpaceA);
  auto result = run_warm_up_job();
  ASSERT_TRUE(result);
  EXPECT_TRUE(take_warm_up_result(state, cache, *result));
  EXPECT_TRUE(cache.cached_revision(kProfileA, "https://kept.test"));
  EXPECT_TRUE(cache.cached_revision(kProfileA, "https://kept.test/a"));
  EXPECT_FALSE(cache.cached_revision(kProfileA, "https://missing.test/b"));
  EXPECT_EQ(cache.size(), 2u);
  // The record is cleared by the answer, so the same one could not be taken twice.
  EXPECT_FALSE(state.favicons.warm_up);  // answered
  // Only the Favorite without a raster goes on to the site-icon read.
  ASSERT_EQ(state.favicons.probes.store_batches.size(), 1u);
  EXPECT_EQ(state.favicons.probes.store_batches.begin()->second, std::vector<std::string>{"https://missing.test"});
}

TEST_F(WarmUp, AnAnswerThatNoLongerMatchesTheRecordIsDropped) {
  add_tab(1, core::ItemPlacement::in_space(kSpaceA, core::ItemSection::Today), "https://kept.test/a");
  start();
  state.read_lanes = lanes;
  store->held["https://kept.test"] = std::vector<std::uint8_t>(core::kIconPixelBytes, 3);

  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table can't capture; whatever they change
    // has to come in as an argument.
    void (*change)(ShellState&, std::uint64_t& read, WarmUpRasters&) = nullptr;
    bool kept;
  };
  const Case cases[] = {
      {"as read", [](ShellState&, std::uint64_t&, WarmUpRasters&) {}, true},
      {"an older read id", [](ShellState&, std::uint64_t& read, WarmUpRasters&) { --read; }, false},
      {"another profile", [](ShellState&, std::uint64_t&, WarmUpRasters& r) { r.profile = kProfileB; }, false},
      {"another space", [](ShellState&, std::uint64_t&, WarmUpRasters& r) { r.space = kSpaceC; }, false},
      {"a key missing from the echo", [](ShellState&, std::uint64_t&, WarmUpRasters& r) { r.keys.pop_back(); },
       false},
      {"a key added to the echo",
       [](ShellState&, std::uint64_t&, WarmUpRasters& r) { r.keys.emplace_back("https://more.test"); }, false},
      // Last: the space does not come back.
      {"the space gone",
       [](ShellState& s, std::uint64_t&, WarmUpRasters&) {
         static_cast<void>(core::space_list_delete(s.tables.spaces, kSpaceA));
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts a warm-up of its own, so a dropped answer before it can't affect the
    // record it is checked against.
    warm_favicons(state, kProfileA, kSpaceA);
    auto result = run_warm_up_job();
    ASSERT_TRUE(result);
    std::uint64_t read = result->word(24);
    // The read id sits at offset 24 and the rasters at 32. Detaching takes the rasters out of the
    // message, so a new one is built below with the same layout.
    auto rasters = result->detach<WarmUpRasters>(32);
    ASSERT_TRUE(rasters);
    c.change(state, read, *rasters);
    ShellMessage changed(kStoreReadResult);
    changed.set_word(16, kWarmUpResult).set_word(24, read);
    changed.attach(32, std::move(*rasters));
    // True for dropped answers as well, so the return value can't tell the cases apart; only the
    // cache can.
    EXPECT_TRUE(take_warm_up_result(state, cache, changed));
    EXPECT_EQ(cache.cached_revision(kProfileA, "https://kept.test").has_value(), c.kept);
    // Without this, the raster kept by the first case would still be there and make the later ones
    // fail.
    cache.evict_raster(kProfileA, "https://kept.test");
  }
}

// There is one slot for a waiting job, so a second warm-up before the first has run takes its
// place, and the record must move on with it.
TEST_F(WarmUp, ANewerWarmUpReplacesTheWaitingJobAndWithoutAReaderNothingIsRecorded) {
  add_tab(1, core::ItemPlacement::in_space(kSpaceA, core::ItemSection::Today), "https://a.test/");
  add_tab(2, core::ItemPlacement::in_space(kSpaceC, core::ItemSection::Today), "https://c.test/");
  start();
  warm_favicons(state, kProfileA, kSpaceA);
  EXPECT_FALSE(state.favicons.warm_up);  // no reader

  state.read_lanes = lanes;
  // The profile and the space must belong together. If they don't, no keys come out, and with no
  // keys no record is made.
  warm_favicons(state, kProfileA, kSpaceB);  // another profile's space holds nothing of this profile's
  warm_favicons(state, kProfileB, kSpaceB);  // nothing to read
  EXPECT_FALSE(state.favicons.warm_up);
  warm_favicons(state, kProfileA, kSpaceA);
  // Copied by value, because the next warm-up replaces the record it comes from.
  const std::uint64_t first = state.favicons.warm_up->read;
  warm_favicons(state, kProfileA, kSpaceC);
  ASSERT_TRUE(state.favicons.warm_up);
  EXPECT_NE(state.favicons.warm_up->read, first);
  EXPECT_EQ(state.favicons.warm_up->space, kSpaceC);
  ASSERT_TRUE(run_warm_up_job());
  ASSERT_EQ(store->asked.size(), 1u);  // one job: the newer
  // The key list starts with the space that was asked for, so this origin in front shows that the
  // job is the one for kSpaceC.
  EXPECT_EQ(store->asked.front().front(), "https://c.test");

  // Closed lanes take no job: the record goes.
  close_store_reader_queue(*lanes);
  // The record for kSpaceC is still open here, as its result was never delivered. The refused job
  // must therefore clear that one too, not just avoid leaving a new one.
  warm_favicons(state, kProfileA, kSpaceA);
  EXPECT_FALSE(state.favicons.warm_up);
}

}  // namespace favicon_warm_up_test
}  // namespace nomvel::app
