// Favicon and visit-title commands, run by their handlers on real profile database files.
#include "nomvel/store/hub/favicons.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "nomvel/store/search_text.hpp"
#include "profile_hub_fixture.hpp"

namespace nomvel::store {
namespace favicons_test {

using test_support::ProfileHubTest;

// An origin without a path belongs to the favicons table, while any path, even a lone slash, makes
// a page key for page_favicons.
constexpr std::string_view kOrigin = "https://a.example";
constexpr std::string_view kPage = "https://a.example/docs/page";
// Each pair names a table and its key column; the key rules below must pick one of these two or
// none.
constexpr FaviconTable kOrigins{"favicons", "origin"};
constexpr FaviconTable kPages{"page_favicons", "page"};

// The store takes icons of exactly 4,096 bytes. The fill byte lets a test tell one icon from
// another after a round trip.
Bytes icon(std::size_t size = 4'096, std::uint8_t fill = 7) { return Bytes(size, fill); }

class FaviconStore : public ProfileHubTest {
 protected:
  // The handler gives no result here, so tests judge a save by the rows or the log it leaves. The
  // media type passed in is not what ends up stored.
  void save(std::string_view key, const Bytes& pixels = icon(), std::string_view media_type = "image/png") {
    run_save_favicon(hub(), profile_, key, pixels, media_type, clock_);
  }
  std::int64_t rows(std::string_view table) { return scalar(db(), fmt::format("SELECT count(*) FROM {}", table)); }
  // Writes the row directly, so a test can plant sizes and times that the save handler would
  // refuse or never produce.
  void plant_origin_icon(std::string_view origin, std::size_t size, std::int64_t fetched_at) {
    run(db(), fmt::format("INSERT INTO favicons (origin, content_type, icon, fetched_at) "
                          "VALUES ('{}', 'image/png', zeroblob({}), {})",
                          origin, size, fetched_at));
  }
};

// ---- Keys ----

TEST(FaviconKeyRules, EachKeyHasOneTableOrNone) {
  // An empty table means the key is refused altogether.
  struct Case {
    std::string key;
    std::optional<FaviconTable> table;
  };
  const Case cases[] = {
      {"https://a.example", kOrigins},
      {"http://a.example:8080", kOrigins},
      {"https://a.example/", kPages},
      {"https://a.example/docs/page", kPages},
      {"https://a.example:8443/x", kPages},
      {"https://a.example/" + std::string(1'024 - 18, 'p'), kPages},
      {"https://a.example/" + std::string(1'025 - 18, 'p'), std::nullopt},  // a page key of 1,025 bytes
      {"https://a.example:443", std::nullopt},                              // the default port written out
      {"https://a.example:443/", std::nullopt},
      {"HTTPS://A.EXAMPLE", std::nullopt},
      {"https://a.example/page?q=1", std::nullopt},
      {"https://a.example/page#top", std::nullopt},
      {"https://user:pw@a.example/", std::nullopt},
      {"ftp://a.example", std::nullopt},
      {"about:blank", std::nullopt},
      {"a.example", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    // Keys over 80 bytes are traced by their first 40 bytes and their length, which keeps a
    // failure message readable.
    SCOPED_TRACE(c.key.size() > 80 ? c.key.substr(0, 40) + "…" + std::to_string(c.key.size()) : c.key);
    EXPECT_EQ(favicon_table_for_key(c.key), c.table);
    // The media type must exist for exactly the keys that have a table, so the two functions
    // cannot drift apart.
    const auto type = favicon_rgba_media_type(c.key, 4'096);
    EXPECT_EQ(type.has_value(), c.table.has_value());
    if (type) {
      EXPECT_EQ(*type, "application/x-nomvel-rgba32");
    }
    // One byte too few or too many is refused even when the key itself is good.
    EXPECT_FALSE(favicon_rgba_media_type(c.key, 4'095));
    EXPECT_FALSE(favicon_rgba_media_type(c.key, 4'097));
  }
}

TEST(FaviconKeyRules, AgesSaturateAtTheLimits) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::int64_t now;
    std::int64_t fetched_at;
    std::int64_t age;
  };
  // The last three cases would overflow: 0 - kMin is one more than kMax, kMax - (-1) is too, and
  // -2 - kMax is one less than kMin. Each gives the nearest limit instead of wrapping.
  constexpr Case kCases[] = {
      {100, 100, 0}, {160, 100, 60}, {100, 160, -60}, {0, kMin, kMax}, {kMax, -1, kMax}, {-2, kMax, kMin},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(favicon_age_seconds(c.now, c.fetched_at), c.age) << c.now << " " << c.fetched_at;
  }
}

// ---- Saving and reading ----

TEST_F(FaviconStore, IconsReadBackInTheOneStoredForm) {
  // Different fill bytes make a mix-up between the two tables visible.
  const Bytes origin_icon = icon(4'096, 1);
  const Bytes page_icon = icon(4'096, 2);
  save(kOrigin, origin_icon, "image/png");
  save(kPage, page_icon, "image/svg+xml");
  // The caller said image/png, but the stored type is the store's own.
  EXPECT_EQ(text(db(), "SELECT content_type FROM favicons"), "application/x-nomvel-rgba32");

  EXPECT_EQ(read_favicon_by_size(hub(), profile_, kOrigin), (Favicon{"application/x-nomvel-rgba32", origin_icon}));
  EXPECT_EQ(read_favicon_by_size(hub(), profile_, kPage), (Favicon{"application/x-nomvel-rgba32", page_icon}));
  // The injected clock has not moved since the save, so the age is exactly 0; five seconds later
  // it is 5.
  EXPECT_EQ(run_favicon_age(hub(), profile_, kPage, clock_), 0);
  set_unix_seconds(unix_seconds() + 5);
  EXPECT_EQ(run_read_favicon_with_age(hub(), profile_, kOrigin, clock_), (FaviconWithAge{origin_icon, 5}));

  // Results keep the request's order; keys without an icon are left out.
  const std::vector<std::string> keys{std::string(kPage), "https://b.example", std::string(kOrigin)};
  // The page comes before the origin because the request asked in that order, and b.example, which
  // was never saved, leaves no gap.
  EXPECT_EQ(run_read_favicons(hub(), profile_, keys),
            (std::vector<KeyedFavicon>{{std::string(kPage), page_icon}, {std::string(kOrigin), origin_icon}}));

  // Saving again replaces the icon and its time.
  save(kPage, origin_icon);
  // The first save of this page is five seconds old by now, so an age of 0 proves that the time
  // was replaced along with the pixels.
  EXPECT_EQ(run_read_favicon_with_age(hub(), profile_, kPage, clock_), (FaviconWithAge{origin_icon, 0}));
  EXPECT_EQ(rows("page_favicons"), 1);
}

TEST_F(FaviconStore, IconsOfAnotherSizeAreNeitherStoredNorRead) {
  // Empty, one byte short and one byte long: the size must match exactly.
  for (std::size_t size : {0u, 4'095u, 4'097u}) {
    save(kOrigin, icon(size));
    save(kPage, icon(size));
  }
  EXPECT_EQ(rows("favicons"), 0);
  EXPECT_EQ(rows("page_favicons"), 0);

  // Rows of another size left by older builds: every read answers none, though the row is there.
  const std::int64_t now = unix_seconds();
  // Planted directly, because the save handler would drop both sizes.
  plant_origin_icon("https://long.example", 4'097, now - 3);
  plant_origin_icon("https://short.example", 4'095, now - 3);
  for (std::string_view key : {"https://long.example", "https://short.example"}) {
    EXPECT_FALSE(read_favicon_by_size(hub(), profile_, key));
    EXPECT_FALSE(run_read_favicon_with_age(hub(), profile_, key, clock_));
    // The age does not depend on the icon's size, so it is answered for a row whose pixels no read
    // returns.
    EXPECT_EQ(run_favicon_age(hub(), profile_, key, clock_), 3);
  }
  // They disappear at the next save of any origin icon.
  save("https://other.example");
  EXPECT_EQ(text(db(), "SELECT group_concat(origin) FROM favicons"), "https://other.example");
}

TEST_F(FaviconStore, AnAgeIsNegativeForATimeInTheFuture) {
  // Ninety seconds ahead of the clock gives -90; the age is not clamped to zero.
  plant_origin_icon(kOrigin, 4'096, unix_seconds() + 90);
  EXPECT_EQ(run_favicon_age(hub(), profile_, kOrigin, clock_), -90);
  // No row means no age, which differs from an age of 0.
  EXPECT_FALSE(run_favicon_age(hub(), profile_, "https://none.example", clock_));
}

TEST_F(FaviconStore, PageIconsKeepThe512Newest) {
  const auto page = [](int i) { return fmt::format("https://a.example/{:03}", i); };
  // Fills the table exactly to its limit, so nothing has been evicted yet.
  for (int i = 0; i < 512; ++i) save(page(i));
  EXPECT_EQ(rows("page_favicons"), 512);
  // In one second the later row wins: the 513th key evicts the first.
  save(page(512));
  EXPECT_EQ(rows("page_favicons"), 512);
  EXPECT_EQ(scalar(db(), fmt::format("SELECT count(*) FROM page_favicons WHERE page = '{}'", page(0))), 0);
  // A key saved again a second later is newer than every older row, whatever its row id.
  set_unix_seconds(unix_seconds() + 1);
  // With page(0) gone, page(1) is the oldest row until this save renews it. The save of page(513)
  // must therefore evict page(2), which the last two reads confirm.
  save(page(1));
  save(page(513));
  EXPECT_EQ(rows("page_favicons"), 512);
  EXPECT_TRUE(read_favicon_by_size(hub(), profile_, page(1)));
  EXPECT_FALSE(read_favicon_by_size(hub(), profile_, page(2)));
}

TEST_F(FaviconStore, OriginIconsKeepThe1024NewestByOrigin) {
  // The zero padding makes text order agree with number order, which the eviction by origin below
  // relies on.
  const auto origin = [](int i) { return fmt::format("https://o{:04}.example", i); };
  // 1,023 planted in an older second, then two saved in this one.
  run(db(), fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1023) "
                        "INSERT INTO favicons (origin, content_type, icon, fetched_at) "
                        "SELECT printf('https://o%04d.example', i), 'x', zeroblob(4096), {} FROM n",
                        unix_seconds() - 1));
  // 1,023 planted rows and this one make 1,024, so nothing is evicted. The next save makes 1,025
  // and one row must go.
  save(origin(2'000));
  EXPECT_EQ(rows("favicons"), 1'024);
  save(origin(1'500));
  EXPECT_EQ(rows("favicons"), 1'024);
  // The oldest second loses first, and within it the greatest origin.
  EXPECT_EQ(scalar(db(), fmt::format("SELECT count(*) FROM favicons WHERE origin = '{}'", origin(1'023))), 0);
  // Same second as the evicted row but the smallest origin, so it stays.
  EXPECT_EQ(scalar(db(), fmt::format("SELECT count(*) FROM favicons WHERE origin = '{}'", origin(1))), 1);
  // Within one second the order is by origin alone.
  run(db(), fmt::format("UPDATE favicons SET fetched_at = {}", unix_seconds()));
  // With all times equal, the 1,025 rows are ranked by origin, and 2000 is the greatest although
  // it was saved earlier than this one.
  save(origin(1'024));
  EXPECT_EQ(rows("favicons"), 1'024);
  EXPECT_EQ(scalar(db(), fmt::format("SELECT count(*) FROM favicons WHERE origin = '{}'", origin(2'000))), 0);
}

TEST_F(FaviconStore, ForgettingTouchesOnlyPageIcons) {
  save(kOrigin);
  save(kPage);
  // An origin key has no path, so it matches no page icon, and the origin's own icon must not be
  // removed in its place.
  run_forget_page_favicon(hub(), profile_, kOrigin);
  EXPECT_EQ(rows("favicons"), 1);
  EXPECT_EQ(rows("page_favicons"), 1);
  run_forget_page_favicon(hub(), profile_, kPage);
  EXPECT_EQ(rows("page_favicons"), 0);
}

// ---- Visit titles ----

TEST_F(FaviconStore, OnlyTheNewestVisitOfTheLastMinuteGetsTheTitle) {
  const std::int64_t visited = unix_seconds();
  // The two visits to /p share one second, so the higher row id decides that 'second' is the
  // newest.
  run(db(), fmt::format("INSERT INTO history (url, title, visited_at) VALUES "
                        "('https://a.example/p', 'first', {0}), ('https://a.example/p', 'second', {0}), "
                        "('https://a.example/q', 'other', {0})",
                        visited));
  const auto titles = [&] {
    return text(db(), "SELECT group_concat(title, '|') FROM (SELECT title FROM history ORDER BY id)");
  };

  // One second past the minute is too late. The clock then goes back to exactly 60 seconds, which
  // still counts.
  set_unix_seconds(visited + 61);
  run_amend_visit_title(hub(), profile_, "https://a.example/p", "late", clock_);
  EXPECT_EQ(titles(), "first|second|other");

  set_unix_seconds(visited + 60);
  run_amend_visit_title(hub(), profile_, "https://a.example/p", "Loaded title", clock_);
  EXPECT_EQ(titles(), "first|Loaded title|other");
  // An empty title is stored as "Untitled" and does not leave the old title in place.
  run_amend_visit_title(hub(), profile_, "https://a.example/q", "", clock_);
  EXPECT_EQ(titles(), "first|Loaded title|Untitled");
  // A URL with credentials is refused; it is not reduced to the /p row it resembles.
  run_amend_visit_title(hub(), profile_, "https://user:pw@a.example/p", "no", clock_);
  EXPECT_EQ(titles(), "first|Loaded title|Untitled");
}

// ---- Refusals and failures ----

TEST_F(FaviconStore, AProfileThatIsNotAdmittedIsAnsweredSilently) {
  save(kPage);
  // A valid page key one letter shorter than kPage. If the save below got through, it would show
  // up as a second row.
  const std::string other(kPage.substr(0, kPage.size() - 1));
  for (int refusal = 0; refusal < 3; ++refusal) {
    SCOPED_TRACE(refusal);
    // Restored at the end of each round, so the three refusals (not registered, degraded, in
    // recovery) are tested one at a time.
    const auto restore = *state_;
    if (refusal == 0) state_->registered.clear();
    if (refusal == 1) state_->degraded.insert(profile_);
    if (refusal == 2) state_->recovery = true;
    const std::string log = logged([&] {
      EXPECT_FALSE(read_favicon_by_size(hub(), profile_, kPage));
      EXPECT_FALSE(run_favicon_age(hub(), profile_, kPage, clock_));
      EXPECT_FALSE(run_read_favicon_with_age(hub(), profile_, kPage, clock_));
      EXPECT_TRUE(run_read_favicons(hub(), profile_, std::vector<std::string>{std::string(kPage)}).empty());
      save(other);
      run_forget_page_favicon(hub(), profile_, kPage);
      run_amend_visit_title(hub(), profile_, "https://a.example/p", "t", clock_);
    });
    EXPECT_EQ(log, "");
    *state_ = restore;
    // Still the one original page: neither the save nor the forget reached the database.
    EXPECT_EQ(text(db(), "SELECT group_concat(page) FROM page_favicons"), kPage);
  }
}

TEST_F(FaviconStore, WritersLogTheirFailuresAndReadersDoNot) {
  db();  // opened before the failure is injected
  state_->open_failure = store_error_text("disk is gone");
  // The expected log text comes from the error itself, so this test does not depend on how a
  // message is displayed.
  const std::string refused = store_error_text("disk is gone").display_text();
  const std::string log = logged([&] {
    save(kPage);
    run_forget_page_favicon(hub(), profile_, kPage);
    run_amend_visit_title(hub(), profile_, "https://a.example/p", "t", clock_);
    EXPECT_FALSE(read_favicon_by_size(hub(), profile_, kPage));
    EXPECT_FALSE(run_favicon_age(hub(), profile_, kPage, clock_));
  });
  // Three writers give three lines, and the two reads add none. The visit title's line is the one
  // that names the profile.
  EXPECT_EQ(log, "store: save_favicon failed: " + refused + "\n" + "store: forget_page_favicon failed: " + refused +
                     "\n" + "store: amend_visit_title failed for profile " + profile_.to_string() + ": " + refused +
                     "\n");

  // An SQLite failure inside the save rolls the whole save back.
  state_->open_failure.reset();
  save(kOrigin);
  // A TEMP trigger belongs to one connection, so this works because the handler writes through the
  // same connection as db(). Any delete from favicons now aborts.
  run(db(), "CREATE TEMP TRIGGER refuse_prune BEFORE DELETE ON favicons BEGIN SELECT RAISE(ABORT, 'injected'); END;");
  // Its wrong size gives the next save something to delete, which sets off the trigger.
  plant_origin_icon("https://old.example", 10, 0);
  const std::string failed = logged([&] { save("https://new.example"); });
  EXPECT_EQ(failed, "store: save_favicon failed: injected\n");
  // The origin icon and the planted row remain. The new icon is gone, and autocommit shows that no
  // transaction was left open.
  EXPECT_EQ(rows("favicons"), 2);
  EXPECT_TRUE(db().is_autocommit());
}

}  // namespace favicons_test
}  // namespace nomvel::store
