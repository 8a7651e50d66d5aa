/*
 * Drives the icon raster cache against a recording store and a recording event sink, with two
 * windows whose profiles, one regular and one incognito, can each take the focus. Pixels enter the
 * cache under a profile and a key, which is a site origin or a page address. Referencing an icon
 * for a surface queues it, and a flush turns the queue into events. Storage is written only by
 * some of the entry points, so the tests compare the recorded calls as well as the cache's
 * answers. Many steps depend on what earlier ones left behind: the age order of keys, the
 * revisions already sent, and the profile last announced to the chrome.
 */
#include "nomvel/app/shell/raster_cache.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "nomvel/app/ports/shell_event_sink.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/core/site_icons.hpp"
#include "nomvel/ipc/tab.hpp"
#include "nomvel/url/url.hpp"
#include "shell_fixture.hpp"

namespace raster_cache_test {

using namespace nomvel;
using namespace nomvel::app;
using test_support::item_id;
using test_support::kProfileA;
using test_support::kProfileB;
using test_support::kSpaceB;

// The icon storage calls, in order; nothing is answered.
struct IconStore : AppStorePort {
  struct Call {
    std::string op;
    core::ids::ProfileId profile;
    std::string key;
    std::string media_type;
    // Only the length is kept; which picture was stored is checked through the cache's revision
    // instead.
    std::size_t bytes = 0;
    // Lets a whole call list be compared at once, so an extra, missing or reordered call fails.
    friend bool operator==(const Call&, const Call&) = default;
  };
  void put_favicon(core::ids::ProfileId profile, std::string_view key, std::string_view media_type,
                   std::span<const std::uint8_t> bytes) override {
    // The key and media type arrive as views that need not outlive the call, so they are copied
    // into strings.
    calls.push_back({"put", profile, std::string(key), std::string(media_type), bytes.size()});
  }
  void delete_favicon(core::ids::ProfileId profile, std::string_view key) override {
    calls.push_back({"delete", profile, std::string(key), {}, 0});
  }
  std::vector<Call> calls;
};

// One favicon event. The flag travels beside the view, so a test can check that it agrees with the
// surface named inside.
struct Sent {
  ipc::FaviconsView view;
  bool for_panel = false;
};
struct FaviconSink : ShellEventSink {
  void favicons(std::uint64_t, const ipc::FaviconsView& view, bool for_panel) override {
    events.push_back({view, for_panel});
  }
  std::vector<Sent> events;
};

// A picture of one repeated byte. The same fill gives the same digest and another fill a different
// one, which is how tests make "the same icon" and "a new icon". The default size is the accepted
// one, 4096 bytes.
std::vector<std::uint8_t> pixels(std::uint8_t fill, std::size_t size = core::kIconPixelBytes) {
  return std::vector<std::uint8_t>(size, fill);
}

// Tabs 1 to 3 belong to profile A's window and tab 4 to that of profile B, which is incognito.
// Window 1 has the focus; tests move it by setting focused_window.
struct RasterCacheTest : ::testing::Test {
  RasterCacheTest() {
    test_support::ShellTablesFixture fixture;
    fixture.add_tab(1);
    fixture.add_tab(2);
    fixture.add_tab(3);
    fixture.add_tab(4, kSpaceB);
    EXPECT_TRUE(core::profiles_insert(fixture.shell.profiles, core::ProfileRecord{kProfileA, "A"}));
    EXPECT_TRUE(core::profiles_insert(fixture.shell.profiles,
                                      core::ProfileRecord{kProfileB, "B", core::ProfileKind::Incognito}));
    fixture.add_window(1, kProfileA, 1);
    fixture.add_window(2, kProfileB, 4);
    fixture.shell.focused_window = 1;
    state.tables = std::move(fixture.shell);
    state.ports.store = store;
    state.ports.events = sink;
  }

  // The text must be a valid address, since the parse result is dereferenced. A failed assertion
  // here leaves only this helper, not the test that called it.
  void go(std::uint64_t item, const char* url) {
    ASSERT_TRUE(core::items_set_url(state.tables.items, item_id(item), *url::parse(url)));
  }
  // On failure this reports the error and returns an empty context, so the test goes on without
  // dereferencing a missing value.
  FaviconSiteContext target(std::uint64_t item) {
    auto context = favicon_site_context(state.tables, item_id(item));
    EXPECT_TRUE(context);
    return context.value_or(FaviconSiteContext{});
  }
  // Flattens all entries in sending order. An event without entries, such as the one that
  // announces a profile, adds nothing, so a test can check the keys without counting events.
  std::vector<std::string> sent_keys() {
    std::vector<std::string> keys;
    for (const auto& sent : sink->events) {
      for (const auto& entry : sent.view.entries) keys.push_back(entry.origin);
    }
    return keys;
  }

  std::shared_ptr<IconStore> store = std::make_shared<IconStore>();
  std::shared_ptr<FaviconSink> sink = std::make_shared<FaviconSink>();
  // Declaration order matters: the host is built on the state and the cache on the host, so each
  // must exist before the next and be destroyed after it. Later changes to the state's focus are
  // seen through the host.
  ShellState state;
  ShellRasterHost host{state};
  RasterCache cache{host};
};

std::string site(std::size_t n) { return "https://s" + std::to_string(n) + ".test"; }

TEST_F(RasterCacheTest, TheOldestKeyGoesWithEverythingKnownOfItWhenA513thComes) {
  for (std::size_t n = 0; n < kRasterCacheCapacity; ++n) {
    // The fill wraps at 256, so sites 0 and 256 share a picture. They still take two places,
    // because capacity counts keys and not distinct pixels.
    ASSERT_TRUE(cache.insert_raster(kProfileA, site(n), pixels(static_cast<std::uint8_t>(n))));
  }
  ASSERT_TRUE(cache.set_origin_icon(kProfileA, site(0), pixels(0)));  // refreshes s0: s1 is now the oldest
  ASSERT_TRUE(cache.set_origin_icon(kProfileA, site(1), pixels(1)));  // and now s2
  // Neither setting a source nor referencing the icon makes s2 any younger, so it stays the oldest
  // key and is the next to go.
  cache.set_raster_source(kProfileA, site(2), "https://s2.test/icon.png");
  ASSERT_TRUE(cache.reference_icon(IconSurface::Chrome, kProfileA, site(2)));
  // Puts s2 on record as sent to the chrome, which the check after the re-insertion depends on.
  cache.flush_favicon_announcements();
  ASSERT_EQ(cache.size(), kRasterCacheCapacity);

  // A known key refreshed while full evicts nothing.
  ASSERT_TRUE(cache.insert_raster(kProfileA, site(3), pixels(3)));
  EXPECT_EQ(cache.size(), kRasterCacheCapacity);
  EXPECT_TRUE(cache.cached_revision(kProfileA, site(2)));

  // The 513th distinct key evicts s2 alone, with its source, its sent record and (on re-insertion) its confirmation.
  ASSERT_TRUE(cache.insert_raster(kProfileB, site(0), pixels(9)));
  EXPECT_EQ(cache.size(), kRasterCacheCapacity);
  EXPECT_FALSE(cache.cached_revision(kProfileA, site(2)));
  for (std::size_t n : {0u, 1u, 3u, 4u, 511u}) EXPECT_TRUE(cache.cached_revision(kProfileA, site(n))) << n;
  EXPECT_TRUE(cache.origin_confirmed(kProfileA, site(0)));
  EXPECT_FALSE(cache.raster_has_source(kProfileA, site(2), "https://s2.test/icon.png"));
  // The order is now s4, s5 and onwards, since s3 was refreshed above. The returning s2 starts
  // afresh: its old source must not come back with it.
  ASSERT_TRUE(cache.insert_raster(kProfileA, site(2), pixels(2)));  // evicts s4, the oldest now
  EXPECT_FALSE(cache.cached_revision(kProfileA, site(4)));
  EXPECT_FALSE(cache.raster_has_source(kProfileA, site(2), "https://s2.test/icon.png"));
  sink->events.clear();
  // The pixels, and so the revision, are the same as in the first announcement. Had the sent
  // record survived the eviction, this flush would send nothing.
  ASSERT_TRUE(cache.reference_icon(IconSurface::Chrome, kProfileA, site(2)));
  cache.flush_favicon_announcements();
  EXPECT_EQ(sent_keys(), std::vector<std::string>{site(2)}) << "the surface's sent record went with the eviction";

  // Removing a key by hand must clear its confirmation too, not only its pixels.
  ASSERT_TRUE(cache.set_origin_icon(kProfileA, site(5), pixels(5)));
  ASSERT_TRUE(cache.origin_confirmed(kProfileA, site(5)));
  cache.evict_raster(kProfileA, site(5));
  EXPECT_FALSE(cache.origin_confirmed(kProfileA, site(5)));
}

TEST_F(RasterCacheTest, PixelsOfAnyOtherLengthAreNeverCachedStoredOrAnnounced) {
  // Covers empty, tiny, one byte short, one byte long, and double the size: a whole multiple is
  // refused as well.
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, core::kIconPixelBytes - 1, core::kIconPixelBytes + 1,
                                 core::kIconPixelBytes * 2}) {
    SCOPED_TRACE(size);
    EXPECT_FALSE(cache.insert_raster(kProfileA, "https://a.test", pixels(1, size)));
    EXPECT_FALSE(cache.set_origin_icon(kProfileA, "https://a.test", pixels(1, size)));
    // This call returns nothing, so its refusal shows only in the empty call list after the loop.
    cache.store_raster(kProfileA, "https://a.test", pixels(1, size));
    EXPECT_FALSE(cache.store_site_icon(kProfileA, "https://a.test", StoredIcon{"", pixels(1, size), 0}));
    EXPECT_FALSE(cache.store_page_icon(FaviconSiteContext{kProfileA, "https://a.test", "https://a.test/p"},
                                       StoredIcon{"", pixels(1, size), 0}));
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_FALSE(cache.reference_icon(IconSurface::Chrome, kProfileA, "https://a.test"));
  }
  cache.flush_favicon_announcements();
  EXPECT_TRUE(store->calls.empty());
  // Checks keys rather than events, because a flush may still announce the focused profile with an
  // event that has no entries.
  EXPECT_TRUE(sent_keys().empty());
}

TEST_F(RasterCacheTest, EachRevisionReachesASurfaceOnceAsATextTheFrontEndTakes) {
  ASSERT_TRUE(cache.insert_raster(kProfileA, "https://a.test", pixels(1)));
  ASSERT_TRUE(cache.insert_raster(kProfileA, "https://a.test/page", pixels(2)));
  const auto first = cache.reference_icon(IconSurface::Chrome, kProfileA, "https://a.test");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->revision, core::icon_pixels_digest(pixels(1)));
  // Asking again before the flush returns the same reference and must not queue a second entry.
  EXPECT_EQ(cache.reference_icon(IconSurface::Chrome, kProfileA, "https://a.test"), first);
  ASSERT_TRUE(cache.reference_icon(IconSurface::Panel, kProfileA, "https://a.test/page"));
  // Drops the empty event that the first chrome reference sent to announce profile A.
  sink->events.clear();
  cache.flush_favicon_announcements();

  // One entry per surface and key, each a canonical text of its pixels; the chrome event says so.
  ASSERT_EQ(sink->events.size(), 2u);
  for (const auto& sent : sink->events) {
    EXPECT_EQ(sent.for_panel, sent.view.surface == IconSurface::Panel);
    EXPECT_EQ(sent.view.profile_id, kProfileA.to_string());
    ASSERT_EQ(sent.view.entries.size(), 1u);
    const auto& entry = sent.view.entries[0];
    // Decodes the transmitted text and digests it again, which proves that the revision belongs to
    // exactly these pixels.
    const auto decoded = core::decode_icon_pixels_base64(entry.rgba);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(core::icon_pixels_digest(*decoded), entry.revision);
    EXPECT_TRUE(ipc::favicon_entry(entry.origin, entry.revision, entry.rgba));
  }
  EXPECT_EQ(sent_keys(), (std::vector<std::string>{"https://a.test", "https://a.test/page"}));

  // The same revision again sends nothing; a new one is sent again.
  sink->events.clear();
  ASSERT_TRUE(cache.reference_icon(IconSurface::Chrome, kProfileA, "https://a.test"));
  cache.flush_favicon_announcements();
  EXPECT_TRUE(sink->events.empty());
  // New pixels under a known key get a new digest. The next reference names it, and the flush
  // sends that key once more.
  ASSERT_TRUE(cache.insert_raster(kProfileA, "https://a.test", pixels(3)));
  EXPECT_EQ(cache.reference_icon(IconSurface::Chrome, kProfileA, "https://a.test")->revision,
            core::icon_pixels_digest(pixels(3)));
  cache.flush_favicon_announcements();
  EXPECT_EQ(sent_keys(), std::vector<std::string>{"https://a.test"});

  // A reloaded panel is sent its rasters again.
  sink->events.clear();
  // Only the panel's record is cleared. Its unchanged icon is then sent again, as a reloaded panel
  // has lost what it held.
  cache.forget_surface_sent(IconSurface::Panel);
  ASSERT_TRUE(cache.reference_icon(IconSurface::Panel, kProfileA, "https://a.test/page"));
  cache.flush_favicon_announcements();
  EXPECT_EQ(sent_keys(), std::vector<std::string>{"https://a.test/page"});
}

TEST_F(RasterCacheTest, AnotherFocusedProfileEmptiesTheChromeAndDropsWhatWasQueuedForTheOld) {
  ASSERT_TRUE(cache.insert_raster(kProfileA, "https://a.test", pixels(1)));
  ASSERT_TRUE(cache.insert_raster(kProfileB, "https://b.test", pixels(2)));
  // The chrome shows one profile at a time, so a reference for an unfocused one is refused
  // although the raster is cached.
  EXPECT_FALSE(cache.reference_icon(IconSurface::Chrome, kProfileB, "https://b.test")) << "not the focused profile";
  ASSERT_TRUE(cache.reference_icon(IconSurface::Chrome, kProfileA, "https://a.test"));
  // The first reference switched the chrome to profile A with an empty event.
  ASSERT_EQ(sink->events.size(), 1u);
  EXPECT_EQ(sink->events[0].view.profile_id, kProfileA.to_string());
  EXPECT_TRUE(sink->events[0].view.entries.empty());

  // The focus moves before the flush: A's entry is dropped, and chrome is told of profile B.
  state.tables.focused_window = 2;
  sink->events.clear();
  cache.flush_favicon_announcements();
  ASSERT_EQ(sink->events.size(), 1u);
  EXPECT_EQ(sink->events[0].view.surface, IconSurface::Chrome);
  EXPECT_EQ(sink->events[0].view.profile_id, kProfileB.to_string());
  EXPECT_TRUE(sink->events[0].view.entries.empty());

  // Back to A: with nothing queued the tab refresh's announcement tells chrome once.
  state.tables.focused_window = 1;
  sink->events.clear();
  // The second call must stay silent, because the chrome already knows profile A.
  cache.announce_chrome_profile();
  cache.announce_chrome_profile();
  ASSERT_EQ(sink->events.size(), 1u);
  EXPECT_EQ(sink->events[0].view.profile_id, kProfileA.to_string());
  // A flush with nothing queued, as every tab projection makes, tells chrome of a switch as well, once.
  state.tables.focused_window = 2;
  sink->events.clear();
  cache.flush_favicon_announcements();
  cache.flush_favicon_announcements();
  ASSERT_EQ(sink->events.size(), 1u);
  EXPECT_EQ(sink->events[0].view.profile_id, kProfileB.to_string());
  // Brings the chrome back to profile A, so that the panel part below starts from a known state.
  state.tables.focused_window = 1;
  cache.announce_chrome_profile();

  // Referencing a key of B after the focus went to B switches the surface: queued entries of A are dropped.
  ASSERT_TRUE(cache.reference_icon(IconSurface::Panel, kProfileA, "https://a.test"));
  state.tables.focused_window = 2;
  sink->events.clear();
  ASSERT_TRUE(cache.reference_icon(IconSurface::Panel, kProfileB, "https://b.test"));
  cache.flush_favicon_announcements();
  EXPECT_EQ(sent_keys(), std::vector<std::string>{"https://b.test"});
}

// Tabs a, b and c first resolve to the site's icon. When that icon changes, an open page still
// relying on it gets a copy of the old picture under its own page key, unless it has an icon of
// its own or has left the site.
TEST_F(RasterCacheTest, OpenPagesKeepTheOldSiteIconUnderTheirPageKeys) {
  go(1, "https://site.test/a");
  go(2, "https://site.test/b");
  go(3, "https://site.test/c");
  ASSERT_TRUE(cache.set_origin_icon(kProfileA, "https://site.test", pixels(1)));
  // Recorded while all three tabs still show the site, so the cache knows which pages rely on its
  // icon. Tab 3 moves away only afterwards and keeps an outdated resolution.
  for (std::uint64_t n : {1u, 2u, 3u}) cache.record_icon_resolution(item_id(n), target(n));
  ASSERT_TRUE(cache.insert_raster(kProfileA, "https://site.test/b", pixels(7)));  // b wears its own already
  go(3, "https://elsewhere.test/");                                              // c no longer shows the site
  store->calls.clear();

  // The same icon again moves nothing; a new one leaves a on the old picture.
  ASSERT_TRUE(cache.set_origin_icon(kProfileA, "https://site.test", pixels(1)));
  EXPECT_FALSE(cache.cached_revision(kProfileA, "https://site.test/a"));
  store->calls.clear();
  // Fill 1 gives way to fill 2: page a receives fill 1, page b keeps its own fill 7, and page c
  // receives nothing.
  ASSERT_TRUE(cache.set_origin_icon(kProfileA, "https://site.test", pixels(2)));
  const auto old_revision = core::icon_pixels_digest(pixels(1));
  EXPECT_EQ(cache.cached_revision(kProfileA, "https://site.test/a"), old_revision);
  EXPECT_EQ(cache.cached_revision(kProfileA, "https://site.test/b"), core::icon_pixels_digest(pixels(7)));
  EXPECT_FALSE(cache.cached_revision(kProfileA, "https://site.test/c"));
  EXPECT_EQ(cache.cached_revision(kProfileA, "https://site.test"), core::icon_pixels_digest(pixels(2)));
  EXPECT_TRUE(cache.origin_confirmed(kProfileA, "https://site.test"));
  const std::string media(kRasterMediaType);
  // The old picture is saved under the page key before the new one is stored under the site key.
  // Both have the full 4096 bytes.
  EXPECT_EQ(store->calls, (std::vector<IconStore::Call>{{"put", kProfileA, "https://site.test/a", media, 4096},
                                                        {"put", kProfileA, "https://site.test", media, 4096}}));

  // A page whose icon turns out to be the site's gives up its own raster, in storage too.
  store->calls.clear();
  // Fill 2 equals the confirmed site icon, so a separate copy for page a is pointless: it is
  // removed from memory and storage, and the page falls back to the site key.
  ASSERT_TRUE(cache.store_page_icon(target(1), StoredIcon{"", pixels(2), 0}));
  EXPECT_FALSE(cache.cached_revision(kProfileA, "https://site.test/a"));
  EXPECT_EQ(store->calls, (std::vector<IconStore::Call>{{"delete", kProfileA, "https://site.test/a", "", 0}}));
  // One that differs from the confirmed site icon becomes the page's own.
  store->calls.clear();
  // Fill 8 differs from the site's fill 2, so it replaces page b's earlier fill 7 under the page
  // key; the site's own icon is untouched.
  ASSERT_TRUE(cache.store_page_icon(target(2), StoredIcon{"", pixels(8), 0}));
  EXPECT_EQ(cache.cached_revision(kProfileA, "https://site.test/b"), core::icon_pixels_digest(pixels(8)));
  EXPECT_EQ(cache.cached_revision(kProfileA, "https://site.test"), core::icon_pixels_digest(pixels(2)));
  EXPECT_EQ(store->calls, (std::vector<IconStore::Call>{{"put", kProfileA, "https://site.test/b", media, 4096}}));

  // Evicting a page key drops the resolutions that named it.
  cache.evict_raster(kProfileA, "https://site.test/b");
  EXPECT_FALSE(cache.icon_resolution(item_id(2)));
  EXPECT_TRUE(cache.icon_resolution(item_id(3)));
}

TEST_F(RasterCacheTest, AnIconReadFromStorageIsKeptWithoutBeingWrittenAgain) {
  // Adopting confirms the site icon just as a fetched one would, but makes no storage call,
  // because the bytes came from there.
  ASSERT_TRUE(cache.adopt_stored_site_icon(kProfileA, "https://a.test", StoredIcon{"", pixels(1), 90}));
  EXPECT_TRUE(cache.origin_confirmed(kProfileA, "https://a.test"));
  EXPECT_EQ(cache.cached_revision(kProfileA, "https://a.test"), core::icon_pixels_digest(pixels(1)));
  // Stored data gets the same length check: 16 bytes are refused.
  EXPECT_FALSE(cache.adopt_stored_site_icon(kProfileA, "https://b.test", StoredIcon{"", pixels(1, 16), 0}));
  EXPECT_TRUE(store->calls.empty());
  // A fetched one is written.
  ASSERT_TRUE(cache.store_site_icon(kProfileA, "https://a.test", StoredIcon{"", pixels(2), 0}));
  EXPECT_EQ(store->calls, (std::vector<IconStore::Call>{
                              {"put", kProfileA, "https://a.test", std::string(kRasterMediaType), 4096}}));
}

// Profile B is incognito, so its icons live in memory only. Setting, storing and forgetting all
// work on the cache but leave the call list empty.
TEST_F(RasterCacheTest, APrivateProfileNeverReachesStorage) {
  ASSERT_TRUE(cache.set_origin_icon(kProfileB, "https://b.test", pixels(1)));
  ASSERT_TRUE(cache.insert_raster(kProfileB, "https://b.test/page", pixels(2)));
  cache.store_raster(kProfileB, "https://b.test/page", pixels(2));
  cache.forget_raster(kProfileB, "https://b.test/page");
  ASSERT_TRUE(cache.store_page_icon(FaviconSiteContext{kProfileB, "https://b.test", "https://b.test/x"},
                                    StoredIcon{"", pixels(3), 0}));
  EXPECT_TRUE(cache.cached_revision(kProfileB, "https://b.test/x"));
  EXPECT_FALSE(cache.cached_revision(kProfileB, "https://b.test/page"));
  EXPECT_TRUE(store->calls.empty());

  // The regular profile's forget does reach it, and only for a key that is held.
  cache.forget_raster(kProfileA, "https://a.test/none");
  ASSERT_TRUE(cache.insert_raster(kProfileA, "https://a.test/page", pixels(2)));
  cache.forget_raster(kProfileA, "https://a.test/page");
  EXPECT_EQ(store->calls, (std::vector<IconStore::Call>{{"delete", kProfileA, "https://a.test/page", "", 0}}));
}

}  // namespace raster_cache_test
