// Site preference tables, run by their handlers on real profile database files.
#include "nomvel/store/hub/site_preferences.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "profile_hub_fixture.hpp"

namespace nomvel::store {
namespace site_preferences_test {

using test_support::ProfileHubTest;

// Calls the handlers directly on the hub, with no storage actor between. Tests also plant and read
// rows through db(), so they can set up states that the handlers themselves refuse to write.
class SitePreferences : public ProfileHubTest {
 protected:
  // With the default set_at, writes tie in time and differ only in row order. An empty percent
  // removes the site's row instead of storing one.
  bool zoom(std::string_view site, std::optional<std::uint16_t> percent, std::int64_t set_at = 100) {
    return run_save_zoom_level(hub(), profile_, site, percent, set_at);
  }
  // Joins the rows in rowid order, so the text shows where a row sits and not just that it exists.
  // group_concat over no rows gives NULL, which coalesce turns into the empty string.
  std::string zoom_rows() {
    return text(db(), "SELECT coalesce(group_concat(site || '=' || percent, ' '), '') "
                      "FROM (SELECT * FROM site_zoom ORDER BY rowid)");
  }
  // `count` canonical origins "https://s<i>.example" planted in `table` (with `extra` as the other columns' SQL).
  void plant(std::string_view table, int count, std::string_view columns = "origin", std::string_view extra = "") {
    // `extra` is pasted straight after the printf call, so it must start with a comma, as in ",
    // 100, 50". The three-digit padding makes text order equal number order up to 999. The
    // recursion starts from an unconditional row, so a count below 1 would still plant one.
    run(db(), fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
                          "INSERT INTO {} ({}) SELECT printf('https://s%03d.example', i){} FROM n",
                          count, table, columns, extra));
  }
};

// ---- The tables' contract ----

class SiteStoreSchema : public ProfileHubTest {};

TEST_F(SiteStoreSchema, TheTablesHaveTheirContractedDefinitions) {
  struct Table {
    const char* name;
    const char* columns;  // each as: name, declared type, NOT NULL, place in the primary key
    // 1 for a WITHOUT ROWID table, 0 for one that keeps its rowid. The zoom handlers' tie-breaking
    // between equal seconds relies on site_zoom having a rowid.
    int without_rowid;
  };
  constexpr Table kTables[] = {
      {"favicons", "origin TEXT 1 1, content_type TEXT 0 0, icon BLOB 1 0, fetched_at INTEGER 1 0", 0},
      {"page_favicons", "page TEXT 1 1, icon BLOB 1 0, fetched_at INTEGER 1 0", 0},
      {"search_queries",
       "query_key TEXT 1 1, query TEXT 1 0, url TEXT 1 0, last_used INTEGER 1 0, use_count INTEGER 1 0", 0},
      {"site_zoom", "site TEXT 1 1, percent INTEGER 1 0, set_at INTEGER 1 0", 0},
      {"popup_sites", "origin TEXT 1 1", 1},
      {"app_link_sites", "origin TEXT 1 1, scheme TEXT 1 2", 1},
      {"download_sites", "origin TEXT 1 1, allowed INTEGER 1 0", 1},
  };
  for (const Table& t : kTables) {
    SCOPED_TRACE(t.name);
    // Builds one text per table, in column order, so an added, dropped or reordered column fails
    // too. "scheme TEXT 1 2" reads as NOT NULL and second column of the primary key. notnull is
    // quoted because it is an SQLite keyword.
    EXPECT_EQ(text(db(), fmt::format("SELECT group_concat(name || ' ' || type || ' ' || \"notnull\" || ' ' || pk, "
                                     "', ') FROM pragma_table_xinfo('{}')",
                                     t.name)),
              t.columns);
    // Packs two flags into one number: a STRICT table with a rowid gives 2, and a STRICT table
    // without one gives 3. A table that is not STRICT gives at most 1 and fails either way.
    EXPECT_EQ(scalar(db(), fmt::format("SELECT strict * 2 + wr FROM pragma_table_list WHERE name = '{}'", t.name)),
              2 + t.without_rowid);
  }
  // The bounds the schema keeps itself; the row caps are kept by the commands.
  struct Row {
    const char* sql;
    bool accepted;
  };
  // Most bounds are tried at the last accepted value and one past it, such as 512 and 513
  // characters; printf('%.*c', n, 'q') repeats the character n times. Accepted rows stay in the
  // table, so a new row needs a key that no earlier one used, or it would fail on uniqueness
  // instead of its CHECK.
  constexpr Row kRows[] = {
      {"INSERT INTO search_queries VALUES ('a', printf('%.*c', 512, 'q'), 'u', 0, 1)", true},
      {"INSERT INTO search_queries VALUES ('b', printf('%.*c', 513, 'q'), 'u', 0, 1)", false},
      {"INSERT INTO search_queries VALUES ('c', 'q', printf('%.*c', 8193, 'u'), 0, 1)", false},
      {"INSERT INTO search_queries VALUES ('d', 'q', 'u', 0, 0)", false},
      {"INSERT INTO site_zoom VALUES (printf('%.*c', 253, 's'), 30, 0)", true},
      {"INSERT INTO site_zoom VALUES (printf('%.*c', 254, 's'), 30, 0)", false},
      {"INSERT INTO site_zoom VALUES ('', 30, 0)", false},
      {"INSERT INTO site_zoom VALUES ('z', 301, 0)", false},
      {"INSERT INTO popup_sites VALUES (printf('%.*c', 512, 'o'))", true},
      {"INSERT INTO popup_sites VALUES (printf('%.*c', 513, 'o'))", false},
      {"INSERT INTO popup_sites VALUES ('')", false},
      {"INSERT INTO app_link_sites VALUES ('o', printf('%.*c', 64, 's'))", true},
      {"INSERT INTO app_link_sites VALUES ('o', '')", false},
      {"INSERT INTO download_sites VALUES ('o', 2)", false},
      {"INSERT INTO download_sites VALUES ('o' || char(0), 1)", false},
      {"INSERT INTO page_favicons VALUES (printf('%.*c', 1024, 'p'), zeroblob(4096), 0)", true},
      {"INSERT INTO page_favicons VALUES (printf('%.*c', 1025, 'p'), zeroblob(4096), 0)", false},
      {"INSERT INTO page_favicons VALUES ('q', zeroblob(4097), 0)", false},
  };
  for (const Row& r : kRows) {
    const std::string failure = failure_of(db(), r.sql);
    if (r.accepted) {
      EXPECT_EQ(failure, "") << r.sql;
    } else {
      // Testing the prefix matters: a row turned away for a duplicate key or a wrong type would
      // also fail, but would prove nothing about the bound.
      EXPECT_TRUE(failure.starts_with("CHECK constraint failed")) << r.sql << ": " << failure;
    }
  }
}

// ---- Zoom levels ----

TEST_F(SitePreferences, ZoomLevelsAreCheckedBeforeTheyAreStored) {
  struct Case {
    std::string site;
    std::optional<std::uint16_t> percent;
    // The one expected answer for both the argument check and the handler, which must agree on
    // every case.
    bool stored;
  };
  const Case cases[] = {
      {"a.example", 30, true},  {"b.example", 300, true},  {"c.example", 29, false},
      {"d.example", 301, false}, {std::string(253, 's'), 110, true}, {std::string(254, 's'), 110, false},
      {"", 110, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.site.size());
    EXPECT_EQ(zoom_level_arguments_are_valid(c.site, c.percent), c.stored);
    const std::int64_t before = scalar(db(), "SELECT count(*) FROM site_zoom");
    EXPECT_EQ(zoom(c.site, c.percent), c.stored);
    // The accepted sites are all different, so each adds exactly one row. A refused one must leave
    // the count alone, which a false return by itself would not show.
    EXPECT_EQ(scalar(db(), "SELECT count(*) FROM site_zoom"), before + (c.stored ? 1 : 0));
  }
  // Without a percent the site is forgotten; forgetting a site that has no row is done too.
  EXPECT_TRUE(zoom("a.example", std::nullopt));
  EXPECT_TRUE(zoom("never.example", std::nullopt));
  // a.example went in first and has been removed, so b.example now leads in rowid order, followed
  // by the site of 253 characters at its upper length bound.
  EXPECT_EQ(zoom_rows(), "b.example=300 " + std::string(253, 's') + "=110");
}

TEST_F(SitePreferences, ZoomKeepsThe512LatestAndListsThemNewestFirst) {
  // One row short of the cap, all set in second 50, so that only the rowid can decide which of
  // them is the oldest.
  plant("site_zoom", 511, "site, percent, set_at", ", 100, 50");
  // This is row 512, which still fits. Its later second, 60, must put it first in the list
  // although other rows are written after it.
  ASSERT_TRUE(zoom("late.example", 150, 60));
  // Were the row deleted and inserted again, s002 would get a new rowid, count as recent among the
  // rows of second 50, and outlive the pruning checked below.
  ASSERT_TRUE(zoom("https://s002.example", 120, 50));  // rewriting keeps the row where it was
  ASSERT_TRUE(zoom("new.example", 90, 50));
  // 513 rows: among the oldest second the earliest row goes.
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM site_zoom"), 512);
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM site_zoom WHERE site = 'https://s001.example'"), 0);
  ASSERT_TRUE(zoom("newer.example", 90, 50));
  // The second pruning shows that the rewrite did not move s002: with s001 gone, it is the
  // earliest row of second 50 even though its percent was changed later.
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM site_zoom WHERE site = 'https://s002.example'"), 0);

  // The order is set_at descending, then rowid descending. So late.example (60) leads, the two
  // newest rows of second 50 follow, and the planted rows run from s511 down to s003: 3 + 509 =
  // 512.
  const auto levels = run_list_zoom_levels(hub(), profile_);
  ASSERT_EQ(levels.size(), 512u);
  EXPECT_EQ(levels[0], (ZoomLevelEntry{"late.example", 150, 60}));
  EXPECT_EQ(levels[1], (ZoomLevelEntry{"newer.example", 90, 50}));
  EXPECT_EQ(levels[2], (ZoomLevelEntry{"new.example", 90, 50}));
  EXPECT_EQ(levels.back().site, "https://s003.example");
}

// ---- The three capped tables ----

struct CappedTable {
  const char* name;
  const char* table;
  const char* columns;  // of a planted row
  // SQL for the columns after the origin, starting with a comma. It is empty for popup_sites,
  // which has no other column.
  const char* extra;
  // True adds the origin and false forgets it; the result says whether the handler accepted the
  // call. As a plain function pointer it takes only lambdas without captures.
  bool (*set)(StoreHub&, core::ids::ProfileId, std::string_view, bool) = nullptr;
  // How many rows the list handler returned. An empty optional means that it gave no list at all,
  // which is kept apart from a list of length 0.
  std::optional<std::size_t> (*listed)(StoreHub&, core::ids::ProfileId) = nullptr;
};

// Gives three handlers with different signatures and list types one shape, so that the same cap
// test can run over each table.
std::vector<CappedTable> capped_tables() {
  return {
      {"popup_sites", "popup_sites", "origin", "",
       [](StoreHub& h, core::ids::ProfileId p, std::string_view o, bool on) { return run_set_popup_site(h, p, o, on); },
       [](StoreHub& h, core::ids::ProfileId p) -> std::optional<std::size_t> {
         auto l = run_popup_sites(h, p);
         return l ? std::optional(l->size()) : std::nullopt;
       }},
      {"app_link_sites", "app_link_sites", "origin, scheme", ", 'mailto'",
       [](StoreHub& h, core::ids::ProfileId p, std::string_view o, bool on) {
         // The scheme is the same 'mailto' that `extra` plants. The key is the pair of origin and
         // scheme, so another scheme would turn a planted origin into a new key and be refused at
         // the cap.
         return run_set_app_link_site(h, p, o, "mailto", on);
       },
       [](StoreHub& h, core::ids::ProfileId p) -> std::optional<std::size_t> {
         auto l = run_app_link_sites(h, p);
         return l ? std::optional(l->size()) : std::nullopt;
       }},
      {"download_sites", "download_sites", "origin, allowed", ", 1",
       [](StoreHub& h, core::ids::ProfileId p, std::string_view o, bool on) {
         // "On" is stored as a refusal, std::optional(false), while "off" is no decision and
         // removes the row. Planted rows hold 1, so setting a planted origin changes its value
         // inside a full table.
         return run_set_download_site(h, p, o, on ? std::optional(false) : std::nullopt);
       },
       [](StoreHub& h, core::ids::ProfileId p) -> std::optional<std::size_t> {
         auto l = run_download_sites(h, p);
         return l ? std::optional(l->size()) : std::nullopt;
       }},
  };
}

TEST_F(SitePreferences, AFullTableRefusesOnlyNewKeys) {
  for (const CappedTable& t : capped_tables()) {
    SCOPED_TRACE(t.name);
    // 510 canonical origins and two stored as given but not canonical: they are not listed, yet they count.
    plant(t.table, 510, t.columns, t.extra);
    // Written by SQL to bring the table to exactly 512 rows. The numbered placeholders let `extra`
    // be used in both halves of the UNION.
    run(db(), fmt::format("INSERT INTO {0} ({1}) SELECT 'https://slash.example/'{2} UNION ALL "
                          "SELECT 'https://path.example/p'{2}",
                          t.table, t.columns, t.extra));
    EXPECT_EQ(t.listed(hub(), profile_), 510u);
    // The list shows 510, yet the new key is refused: the cap counts stored rows, not listed ones.
    EXPECT_FALSE(t.set(hub(), profile_, "https://new.example", true));
    EXPECT_TRUE(t.set(hub(), profile_, "https://s007.example", true));
    EXPECT_EQ(scalar(db(), fmt::format("SELECT count(*) FROM {}", t.table)), 512);
    // Forgetting makes room, and forgetting what is not there is done too.
    EXPECT_TRUE(t.set(hub(), profile_, "https://slash.example/", false));
    // The key is matched as it was given, trailing slash included, so a row that the lists hide
    // can still be forgotten.
    EXPECT_TRUE(t.set(hub(), profile_, "https://slash.example/", false));
    EXPECT_TRUE(t.set(hub(), profile_, "https://new.example", true));
    // The 510 planted origins and the new one. The remaining non-canonical row is not listed but
    // still holds the 512th place.
    EXPECT_EQ(t.listed(hub(), profile_), 511u);
    EXPECT_EQ(scalar(db(), fmt::format("SELECT count(*) FROM {}", t.table)), 512);
  }
}

TEST_F(SitePreferences, ListsAreOrderedAndHoldOnlyCanonicalRows) {
  ASSERT_TRUE(run_set_popup_site(hub(), profile_, "https://b.example", true));
  ASSERT_TRUE(run_set_popup_site(hub(), profile_, "https://a.example:8443", true));
  ASSERT_TRUE(run_set_popup_site(hub(), profile_, "https://a.example", true));
  ASSERT_TRUE(run_set_popup_site(hub(), profile_, "https://a.example", true));  // already there
  // The writer takes this spelling and answers true, but the list below leaves it out: canonical
  // form is checked on reading, not on writing here.
  ASSERT_TRUE(run_set_popup_site(hub(), profile_, "HTTPS://C.EXAMPLE", true));
  EXPECT_EQ(run_popup_sites(hub(), profile_),
            (std::vector<std::string>{"https://a.example", "https://a.example:8443", "https://b.example"}));

  ASSERT_TRUE(run_set_app_link_site(hub(), profile_, "https://b.example", "zoommtg", true));
  ASSERT_TRUE(run_set_app_link_site(hub(), profile_, "https://b.example", "mailto", true));
  ASSERT_TRUE(run_set_app_link_site(hub(), profile_, "https://a.example", "zoommtg", true));
  // Planted by SQL because the handler refuses such a scheme. The list must filter it out even
  // though its origin is canonical.
  run(db(), "INSERT INTO app_link_sites VALUES ('https://a.example', 'Javascript')");
  // Sorted by origin first and then by scheme, whatever the order of writing: b.example with
  // zoommtg was stored first and comes last.
  EXPECT_EQ(run_app_link_sites(hub(), profile_),
            (std::vector<AppLinkSite>{{"https://a.example", "zoommtg"},
                                      {"https://b.example", "mailto"},
                                      {"https://b.example", "zoommtg"}}));

  // Three states per origin: allowed, refused, and no decision.
  ASSERT_TRUE(run_set_download_site(hub(), profile_, "https://a.example", true));
  ASSERT_TRUE(run_set_download_site(hub(), profile_, "https://b.example", true));
  // A second decision replaces the first in place, so b.example appears once, as refused.
  ASSERT_TRUE(run_set_download_site(hub(), profile_, "https://b.example", false));
  ASSERT_TRUE(run_set_download_site(hub(), profile_, "https://c.example", true));
  ASSERT_TRUE(run_set_download_site(hub(), profile_, "https://c.example", std::nullopt));
  EXPECT_EQ(run_download_sites(hub(), profile_),
            (std::vector<DownloadSite>{{"https://a.example", true}, {"https://b.example", false}}));
}

TEST_F(SitePreferences, AppLinksRefuseSchemesThatMayNotBeOpened) {
  // This row exists so that the calls with false below have something to remove. The count staying
  // at 1 shows that a refused scheme is refused for forgetting too.
  run(db(), "INSERT INTO app_link_sites VALUES ('https://a.example', 'file')");
  for (std::string_view scheme : {"javascript", "file", "Mailto", "", "1password"}) {
    SCOPED_TRACE(scheme);
    EXPECT_FALSE(run_set_app_link_site(hub(), profile_, "https://a.example", scheme, true));
    EXPECT_FALSE(run_set_app_link_site(hub(), profile_, "https://a.example", scheme, false));
  }
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM app_link_sites"), 1);
  // A plus sign inside a scheme is accepted, and so is an origin that already has a row with a
  // different scheme.
  EXPECT_TRUE(run_set_app_link_site(hub(), profile_, "https://a.example", "web+nomvel", true));
}

// ---- Gates and failures ----

TEST_F(SitePreferences, AProfileThatIsNotAdmittedGetsTheFailureAnswers) {
  // Stored while the profile is still admitted, so the empty list inside the loop comes from the
  // refusal and not from an empty table.
  ASSERT_TRUE(zoom("a.example", 110));
  for (int refusal = 0; refusal < 3; ++refusal) {
    SCOPED_TRACE(refusal);
    // The whole state is copied and put back after each round, so every refusal is tested on its
    // own.
    const auto restore = *state_;
    if (refusal == 0) state_->registered.clear();
    if (refusal == 1) state_->degraded.insert(profile_);
    if (refusal == 2) state_->recovery = true;
    const std::string log = logged([&] {
      // The zoom list can only answer with an empty vector, while the other three lists return an
      // empty optional that a caller can tell from "no sites".
      EXPECT_TRUE(run_list_zoom_levels(hub(), profile_).empty());
      EXPECT_FALSE(run_popup_sites(hub(), profile_));
      EXPECT_FALSE(run_app_link_sites(hub(), profile_));
      EXPECT_FALSE(run_download_sites(hub(), profile_));
      EXPECT_FALSE(zoom("b.example", 110));
      EXPECT_FALSE(run_set_popup_site(hub(), profile_, "https://a.example", true));
      EXPECT_FALSE(run_set_app_link_site(hub(), profile_, "https://a.example", "mailto", true));
      EXPECT_FALSE(run_set_download_site(hub(), profile_, "https://a.example", true));
    });
    // Being turned away is an expected answer and stays silent, unlike the database failures
    // tested further down.
    EXPECT_EQ(log, "");
    *state_ = restore;
  }
  EXPECT_EQ(zoom_rows(), "a.example=110");
}

TEST_F(SitePreferences, AWriterFirstCommitsThePendingSession) {
  const auto fresh = core::ids::ProfileId::generate();
  // Nothing pending: the profile stays unknown.
  EXPECT_FALSE(run_set_popup_site(hub(), fresh, "https://a.example", true));
  // A pending session that fails to commit refuses the write.
  hub().set_pending_session_commit([] { return false; });
  EXPECT_FALSE(run_set_popup_site(hub(), fresh, "https://a.example", true));
  // The pending session registers the profile: the write goes on.
  int commits = 0;
  hub().set_pending_session_commit([&] {
    ++commits;
    state_->registered.insert(fresh);
    return true;
  });
  // Admission has to be judged after the commit: the profile becomes registered only inside the
  // callback, during this very call.
  EXPECT_TRUE(run_set_popup_site(hub(), fresh, "https://a.example", true));
  EXPECT_EQ(run_popup_sites(hub(), fresh), std::vector<std::string>{"https://a.example"});
  // Readers and registered profiles never commit, degraded or in session recovery either.
  EXPECT_TRUE(run_list_zoom_levels(hub(), core::ids::ProfileId::generate()).empty());
  EXPECT_TRUE(zoom("a.example", 100));
  state_->degraded.insert(profile_);
  EXPECT_FALSE(zoom("a.example", 110));
  state_->degraded.clear();
  state_->recovery = true;
  EXPECT_FALSE(zoom("a.example", 110));
  state_->recovery = false;
  // Still the one commit made for the fresh profile. The read for an unknown profile and the
  // writes for the registered one, whether admitted, degraded or in recovery, added none.
  EXPECT_EQ(commits, 1);
}

TEST_F(SitePreferences, EachFailureIsLoggedUnderItsCommand) {
  db();
  // Until the reset below, a handler that gets past admission and asks for the database receives
  // this error.
  state_->open_failure = store_error_text("database is unavailable");
  const std::string tail =
      " failed for profile " + profile_.to_string() + ": " + state_->open_failure->display_text() + "\n";
  const std::string log = logged([&] {
    EXPECT_TRUE(run_list_zoom_levels(hub(), profile_).empty());
    EXPECT_FALSE(zoom("a.example", 100));
    EXPECT_FALSE(run_popup_sites(hub(), profile_));
    EXPECT_FALSE(run_app_link_sites(hub(), profile_));
    EXPECT_FALSE(run_set_app_link_site(hub(), profile_, "https://a.example", "mailto", true));
    EXPECT_FALSE(run_download_sites(hub(), profile_));
    EXPECT_FALSE(run_set_download_site(hub(), profile_, "https://a.example", true));
    EXPECT_FALSE(run_set_popup_site(hub(), profile_, "https://a.example", true));
  });
  // Eight calls give seven lines, in call order: list_zoom_levels answers with an empty list and
  // adds no line.
  EXPECT_EQ(log, "store: save_zoom_level" + tail + "store: popup_sites" + tail + "store: app_link_sites" + tail +
                     "store: set_app_link_site" + tail + "store: download_sites" + tail + "store: set_download_site" +
                     tail + "store: set_popup_site" + tail);

  // A failing statement rolls the write back.
  state_->open_failure.reset();
  // A TEMP trigger exists only on the connection that created it, so this works because the
  // handler uses the same connection as db(). RAISE(ABORT) undoes the failing statement but leaves
  // the transaction open, so the handler has to roll back itself.
  run(db(), "CREATE TEMP TRIGGER refuse_prune BEFORE DELETE ON site_zoom BEGIN SELECT RAISE(ABORT, 'injected'); END;");
  // Exactly at the cap, so the next new site makes the handler prune and the DELETE sets off the
  // trigger.
  plant("site_zoom", 512, "site, percent, set_at", ", 100, 50");
  const std::string failed = logged([&] { EXPECT_FALSE(zoom("new.example", 100, 60)); });
  EXPECT_TRUE(failed.starts_with("store: save_zoom_level failed for profile " + profile_.to_string() + ": ")) << failed;
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM site_zoom WHERE site = 'new.example'"), 0);
  // Autocommit is on only when no transaction is open; one left behind would break the next write
  // on this connection.
  EXPECT_TRUE(db().is_autocommit());
}

}  // namespace site_preferences_test
}  // namespace nomvel::store
