// The Work site lists on a real, migrated profile database: what each read and change answers and what the settings
// row holds afterwards.
#include "nomvel/store/work_settings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "schema_fixture.hpp"

namespace nomvel::store {
namespace work_settings_test {

using core::work::WorkSiteAccessV1;
using test_support::SchemaTest;

// Returned by stored() when the key has no row, so a setting never written can be told apart from
// one that holds an empty list.
constexpr std::string_view kNoRow = "(no row)";

// Gives each test its own migrated profile database. sites() and shots() go through the store's
// functions and turn the answer, list or refusal, into a string; store() and stored() reach the
// row directly, so a test can compare what was answered with what was kept.
class WorkSettings : public SchemaTest {
 protected:
  void SetUp() override {
    SchemaTest::SetUp();
    db_.emplace(open_migrated("profile-work-settings.sqlite", profile_migration_list()));
  }
  void TearDown() override {
    // The connection is destroyed before the base class tears down, the reverse of the order in
    // SetUp.
    db_.reset();
    SchemaTest::TearDown();
  }

  // Valid only between SetUp and TearDown, while db_ holds a connection.
  Connection& db() { return *db_; }

  // Counts the rows first, so a missing row gives kNoRow and the value is only selected when there
  // is one. The key is pasted into the SQL between single quotes, so it must not contain one
  // itself.
  std::string stored(std::string_view key) {
    if (scalar(db(), "SELECT count(*) FROM settings WHERE key = '" + std::string(key) + "'") == 0) {
      return std::string(kNoRow);
    }
    return text(db(), "SELECT value FROM settings WHERE key = '" + std::string(key) + "'");
  }
  // Writes the row without the store's checks, which lets a test plant values that a change would
  // refuse. A failed ASSERT_TRUE leaves only this helper; the calling test runs on.
  void store(std::string_view key, const std::string& value) {
    ASSERT_TRUE(db().execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?1, ?2)", {key, value}));
  }

  // The list written back as the store would write it, or the refusal's code.
  std::string sites(const std::optional<WorkSiteAccessChange>& change) {
    // An empty change is a plain read; otherwise the list that comes back already includes the
    // change.
    auto list = work_site_access_setting(db(), change);
    if (!list) return "refused " + std::to_string(static_cast<int>(list.error()));
    return core::work::write_work_site_access(*list);
  }
  std::string shots(const std::optional<WorkScreenshotAccessChange>& change) {
    auto list = work_screenshot_access_setting(db(), change);
    if (!list) return "refused " + std::to_string(static_cast<int>(list.error()));
    return core::work::write_work_screenshot_access(*list);
  }

  std::optional<Connection> db_;
};

// The digits are the numeric values of the error codes as sites() and shots() print them, so
// renumbering those codes breaks these expectations.
const std::string kInvalid = "refused 0";
const std::string kCapacity = "refused 1";

TEST_F(WorkSettings, SiteAccessChangesAreWrittenSorted) {
  const std::string_view key = "work.site_access";
  EXPECT_EQ(sites(std::nullopt), "[]");
  // The read answered an empty list without creating a row.
  EXPECT_EQ(stored(key), kNoRow);

  EXPECT_EQ(sites(WorkSiteAccessChange{"mail.example.com", WorkSiteAccessV1::Always}),
            R"([{"site":"mail.example.com","access":"always"}])");
  // Added second but listed first, because entries are ordered by site and not by time of change.
  EXPECT_EQ(sites(WorkSiteAccessChange{"bank.example", WorkSiteAccessV1::Ask}),
            R"([{"site":"bank.example","access":"ask"},{"site":"mail.example.com","access":"always"}])");
  // "never" over "always" leaves the one entry.
  EXPECT_EQ(sites(WorkSiteAccessChange{"mail.example.com", WorkSiteAccessV1::Never}),
            R"([{"site":"bank.example","access":"ask"},{"site":"mail.example.com","access":"never"}])");
  EXPECT_EQ(stored(key), R"([{"site":"bank.example","access":"ask"},{"site":"mail.example.com","access":"never"}])");
  // Removing a site that is not listed rewrites the same list.
  EXPECT_EQ(sites(WorkSiteAccessChange{"other.example", std::nullopt}),
            R"([{"site":"bank.example","access":"ask"},{"site":"mail.example.com","access":"never"}])");
  EXPECT_EQ(sites(WorkSiteAccessChange{"bank.example", std::nullopt}),
            R"([{"site":"mail.example.com","access":"never"}])");

  // A bad site is refused and the stored list stays as it was.
  for (const char* bad : {"Mail.example.com", "mail.example.com.", "a-.b", ""}) {
    // In turn: an upper-case letter, a trailing dot, a label ending in a hyphen, and an empty
    // name.
    EXPECT_EQ(sites(WorkSiteAccessChange{bad, WorkSiteAccessV1::Ask}), kInvalid) << bad;
  }
  EXPECT_EQ(stored(key), R"([{"site":"mail.example.com","access":"never"}])");
}

TEST_F(WorkSettings, AFullSiteListTakesChangesButNoNewSite) {
  const std::string_view key = "work.site_access";
  std::string full = "[";
  for (int i = 0; i < 512; ++i) {
    // Numbering from 1000 gives s1000 to s1511, all four digits, so text order equals number order
    // and the planted list is already sorted.
    full += (i ? "," : "") + std::string(R"({"site":"s)") + std::to_string(1000 + i) + R"(.example","access":"ask"})";
  }
  full += "]";
  store(key, full);
  // With 512 entries stored, changing a listed site still works because the count stays the same.
  const std::string changed = sites(WorkSiteAccessChange{"s1000.example", WorkSiteAccessV1::Never});
  EXPECT_TRUE(changed.starts_with(R"([{"site":"s1000.example","access":"never"},{"site":"s1001.example")"));
  EXPECT_EQ(stored(key), changed);
  // This would be entry 513, so it is refused for capacity, although the name itself is well
  // formed.
  EXPECT_EQ(sites(WorkSiteAccessChange{"new.example", WorkSiteAccessV1::Always}), kCapacity);
  EXPECT_EQ(stored(key), changed);
}

TEST_F(WorkSettings, ABadStoredListRefusesReadsAndChangesAndStays) {
  const std::string_view key = "work.site_access";
  const std::string bad = R"([{"site":"Upper.example","access":"ask"}])";
  store(key, bad);
  EXPECT_EQ(sites(std::nullopt), kInvalid);
  // The change is valid on its own; the upper-case letter in the stored entry causes the refusal.
  EXPECT_EQ(sites(WorkSiteAccessChange{"a.example", WorkSiteAccessV1::Ask}), kInvalid);
  EXPECT_EQ(stored(key), bad);

  // A site list too long to be read is never overwritten by a change either.
  const std::string list = R"([{"site":"a.example","access":"ask"}])";
  // Leading spaces are legal JSON whitespace, so only the length is at issue: the list is 37
  // bytes, and 262,108 spaces bring it to 262,145.
  const std::string over_bound = std::string(262'145 - list.size(), ' ') + list;
  store(key, over_bound);
  EXPECT_EQ(sites(std::nullopt), kInvalid);
  EXPECT_EQ(sites(WorkSiteAccessChange{"b.example", WorkSiteAccessV1::Never}), kInvalid);
  EXPECT_EQ(stored(key), over_bound);
  // Dropping one space gives 262,144 bytes, and the same list is now read, which shows that the
  // padding was not the reason for the refusal.
  store(key, over_bound.substr(1));
  EXPECT_EQ(sites(std::nullopt), R"([{"site":"a.example","access":"ask"}])");

  const std::string_view shots_key = "work.screenshot_access";
  // In turn: origins out of order, a duplicate, an origin with a path, and text that is not JSON.
  // Each pass replaces the row left by the one before.
  for (const char* value : {R"([{"origin":"https://b.example"},{"origin":"https://a.example"}])",
                            R"([{"origin":"https://a.example"},{"origin":"https://a.example"}])",
                            R"([{"origin":"https://a.example/path"}])", "not json"}) {
    store(shots_key, value);
    EXPECT_EQ(shots(std::nullopt), kInvalid) << value;
    EXPECT_EQ(shots(WorkScreenshotAccessChange{"https://c.example", true}), kInvalid) << value;
    EXPECT_EQ(stored(shots_key), value);
  }
}

TEST_F(WorkSettings, ScreenshotOriginsAndTheValueBound) {
  const std::string_view key = "work.screenshot_access";
  EXPECT_EQ(shots(WorkScreenshotAccessChange{"https://b.example", true}), R"([{"origin":"https://b.example"}])");
  EXPECT_EQ(shots(WorkScreenshotAccessChange{"https://a.example", true}),
            R"([{"origin":"https://a.example"},{"origin":"https://b.example"}])");
  EXPECT_EQ(shots(WorkScreenshotAccessChange{"https://a.example/path", true}), kInvalid);
  // With true an origin is added, with false it is removed. Only a.example remains, so the refused
  // origin with a path left nothing behind.
  EXPECT_EQ(shots(WorkScreenshotAccessChange{"https://b.example", false}), R"([{"origin":"https://a.example"}])");
  EXPECT_EQ(stored(key), R"([{"origin":"https://a.example"}])");

  // A value of exactly 262,144 bytes is read; one byte more reads as no list, and the next allowed origin replaces
  // it with a list of one.
  const std::string list = R"([{"origin":"https://a.example"}])";
  const std::string at_bound = std::string(262'144 - list.size(), ' ') + list;
  store(key, at_bound);
  // The answer is the list written afresh, so the padding is gone from it.
  EXPECT_EQ(shots(std::nullopt), list);
  store(key, " " + at_bound);
  EXPECT_EQ(shots(std::nullopt), "[]");
  // The read answered an empty list but left the over-long row in place.
  EXPECT_EQ(stored(key).size(), 262'145u);
  // The a.example entry in the over-long value is lost here, whereas a site list of the same
  // length refuses the change and keeps its row.
  EXPECT_EQ(shots(WorkScreenshotAccessChange{"https://c.example", true}), R"([{"origin":"https://c.example"}])");
  EXPECT_EQ(stored(key), R"([{"origin":"https://c.example"}])");
}

}  // namespace work_settings_test
}  // namespace nomvel::store
