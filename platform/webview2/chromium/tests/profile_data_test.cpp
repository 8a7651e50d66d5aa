// A profile's data on the browser without the browser: its stored preferences on disk, the cookie forms of the
// protocol and what each kind of browsing data asks of the browser.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

#include "../src/browsing_data.hpp"
#include "../src/cookies.hpp"
#include "../src/profile_preferences.hpp"
#include "nomvel/platform/fakes.hpp"

namespace profile_data_test {

using namespace nomvel::platform;
using namespace nomvel::platform::webview2;
using namespace nomvel::platform::webview2::chromium;
using Json = nlohmann::json;

// A file that cannot be opened gives an empty string rather than an error, so callers that parse
// the result see a parse failure instead of stale text.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// ---------------------------------------------------------------------------------------------------------------
// Stored preferences.

// What a Preferences file holds before the seeding, and what it must hold after: every seeded value off, everything
// else the browser wrote kept.
struct SeedCase {
  // Doubles as the folder's name under the scratch directory, so each name must be unique and hold
  // no slash, or one case would meet another's file.
  const char* name;
  // With nullptr the folder itself is not made either, so the seeding has to create both. The text
  // is written as it stands and need not be valid JSON.
  const char* before;   // nullptr: no file
  const char* kept;     // a JSON pointer to a value that must survive, or nullptr
  // Parsed before the comparison, so a string needs its own quotes inside the raw literal: "156"
  // with quotes is the string, without them it would be a number.
  const char* kept_as;  // that value's JSON
};
// The last row is a cut-off array that does not parse. Seeding must still succeed and leave a
// proper object holding the seeded values, and there is nothing in it to keep.
constexpr SeedCase kSeeds[] = {
    {"fresh folder", nullptr, nullptr, nullptr},
    {"browser's own values kept", R"({"browser":{"window_placement":{"top":4}},"autofill":{"last_version":"156"}})",
     "/autofill/last_version", R"("156")"},
    {"rewritten on at exit",
     R"({"credentials_enable_service":true,"profile":{"password_manager_enabled":true,"name":"P"},"autofill":{"profile_enabled":true,"credit_card_enabled":true}})",
     "/profile/name", R"("P")"},
    {"not an object", "[1,2", nullptr, nullptr},
};

TEST(ProfilePreferences, SeedingWritesEveryValueOffAndKeepsTheRest) {
  ScratchDirectory scratch;
  for (const SeedCase& c : kSeeds) {
    SCOPED_TRACE(c.name);
    const std::string folder = scratch / c.name;
    if (c.before != nullptr) {
      ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
      // The stream is a temporary, so it is flushed and closed at the end of this statement,
      // before the seeding reads the file.
      std::ofstream(folder + "/Preferences") << c.before;
    }
    ASSERT_TRUE(seed_profile_preferences(folder).has_value());
    const Json after = Json::parse(slurp(folder + "/Preferences"));
    EXPECT_EQ(after["credentials_enable_service"], false);
    EXPECT_EQ(after["profile"]["password_manager_enabled"], false);
    EXPECT_EQ(after["autofill"]["profile_enabled"], false);
    EXPECT_EQ(after["autofill"]["credit_card_enabled"], false);
    if (c.kept != nullptr) {
      // A lost value comes back as the null default and fails the comparison instead of throwing,
      // so the remaining cases still run.
      EXPECT_EQ(after.value(Json::json_pointer(c.kept), Json()), Json::parse(c.kept_as));
    }
    struct stat st {};
    ASSERT_EQ(::stat((folder + "/Preferences").c_str(), &st), 0);
    // The mask drops the file type bits from the mode. What is left must be read and write for the
    // owner alone, also where the file existed before with wider permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The same file is read back through the module's own reader, which ties the raw keys checked
    // above to the two flags that the settings use.
    const auto stored = read_profile_preferences(folder);
    ASSERT_TRUE(stored.has_value());
    EXPECT_FALSE(stored->password_autosave);
    EXPECT_FALSE(stored->general_autofill);
  }
}

// The external schemes a person let pages open without asking are withdrawn, by scheme and by origin; blocks and the
// absence of either table are kept as they are.
TEST(ProfilePreferences, SeedingWithdrawsTheExternalSchemesAllowances) {
  struct Case {
    const char* name;
    const char* protocol_handler;  // the file's "protocol_handler" before
    const char* after;             // and after
  };
  // In excluded_schemes true means blocked, so tel goes from false to true, and odd, whose 1 is
  // not a boolean, becomes true as well. The origin table is emptied rather than removed, its
  // neighbour "other" stays, and a table that was absent is not added.
  constexpr Case kCases[] = {
      {"allowed by scheme", R"({"excluded_schemes":{"tel":false,"mailto":true,"odd":1}})",
       R"({"excluded_schemes":{"tel":true,"mailto":true,"odd":true}})"},
      {"allowed by origin", R"({"allowed_origin_protocol_pairs":{"https://a.test":{"zoommtg":true}},"other":2})",
       R"({"allowed_origin_protocol_pairs":{},"other":2})"},
      {"nothing allowed", R"({"excluded_schemes":{"tel":true},"allowed_origin_protocol_pairs":{}})",
       R"({"excluded_schemes":{"tel":true},"allowed_origin_protocol_pairs":{}})"},
      {"no tables", R"({})", R"({})"},
  };
  ScratchDirectory scratch;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string folder = scratch / c.name;
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    std::ofstream(folder + "/Preferences") << R"({"protocol_handler":)" << c.protocol_handler << "}";
    ASSERT_TRUE(seed_profile_preferences(folder).has_value());
    const Json after = Json::parse(slurp(folder + "/Preferences"));
    // The whole object is compared, so a key added or dropped under protocol_handler fails the
    // case too.
    EXPECT_EQ(after["protocol_handler"], Json::parse(c.after));
    EXPECT_EQ(after["credentials_enable_service"], false);
  }
}

// A file that already holds the values is not written again (the browser may hold it open).
TEST(ProfilePreferences, AFileThatHoldsTheValuesIsLeftAlone) {
  ScratchDirectory scratch;
  ASSERT_TRUE(seed_profile_preferences(scratch.path()).has_value());
  struct stat first {};
  ASSERT_EQ(::stat((scratch / "Preferences").c_str(), &first), 0);
  ASSERT_TRUE(seed_profile_preferences(scratch.path()).has_value());
  struct stat second {};
  ASSERT_EQ(::stat((scratch / "Preferences").c_str(), &second), 0);
  // A file replaced by a newly created one would show a different inode number, so equal numbers
  // mean that the second seeding put no new file in place of the first.
  EXPECT_EQ(first.st_ino, second.st_ino);
}

// Read-back follows the file; a value the file lacks is the browser's default (on); puts of the value held succeed,
// others are refused and leave the file as it was.
TEST(ProfilePreferences, SettingsReadTheFileAndRefuseChanges) {
  ScratchDirectory scratch;
  // Made once, before any file exists, and kept through the whole test: the later answers can only
  // be right if the object goes back to the file instead of remembering what it read.
  PreferenceSettings settings(scratch.path());
  EXPECT_EQ(settings.get_IsPasswordAutosaveEnabled(), true) << "no file: the browser's defaults";
  ASSERT_TRUE(seed_profile_preferences(scratch.path()).has_value());
  const std::string seeded = slurp(scratch / "Preferences");
  EXPECT_EQ(settings.get_IsPasswordAutosaveEnabled(), false);
  EXPECT_EQ(settings.get_IsGeneralAutofillEnabled(), false);
  EXPECT_EQ(settings.put_IsPasswordAutosaveEnabled(false), S_OK);
  EXPECT_EQ(settings.put_IsGeneralAutofillEnabled(false), S_OK);
  EXPECT_EQ(settings.put_IsPasswordAutosaveEnabled(true), E_ACCESSDENIED);
  EXPECT_EQ(settings.put_IsGeneralAutofillEnabled(true), E_ACCESSDENIED);
  EXPECT_EQ(slurp(scratch / "Preferences"), seeded);
  // One of the pair switched back on by someone else reads as on.
  std::ofstream(scratch / "Preferences") << R"({"autofill":{"profile_enabled":false,"credit_card_enabled":true}})";
  EXPECT_EQ(settings.get_IsGeneralAutofillEnabled(), true);
  std::ofstream(scratch / "Preferences") << "{";
  EXPECT_EQ(settings.get_IsGeneralAutofillEnabled().error(), E_FAIL);
  // Even false is refused here: a put is accepted only when it equals the stored value, and an
  // unreadable file gives nothing to compare with.
  EXPECT_EQ(settings.put_IsGeneralAutofillEnabled(false), E_FAIL);
}

// ---------------------------------------------------------------------------------------------------------------
// Cookies in the protocol's forms.

TEST(CookieForms, ProtocolCookiesReadAsWebView2Cookies) {
  // The second cookie has no sameSite and must read as Lax. Its expiry of -1 marks a session
  // cookie, while the fraction in the first one's expiry has to survive.
  const auto listed = cookies_of_answer(R"({"cookies":[
      {"name":"a","value":"1","domain":".a.test","path":"/","expires":1900000000.5,"size":2,"httpOnly":true,
       "secure":true,"session":false,"sameSite":"Strict","priority":"Medium"},
      {"name":"b","value":"2","domain":"b.test","path":"/x","expires":-1,"httpOnly":false,"secure":false,
       "session":true},
      {"name":"c","value":"3","domain":"c.test","path":"/","expires":-1,"session":true,
       "partitionKey":{"topLevelSite":"https://d.test","hasCrossSiteAncestor":true}}]})");
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 2u) << "a partitioned cookie is not listed";
  EXPECT_EQ(listed->at(0), (Cookie{"a", "1", ".a.test", "/", 1900000000.5, true, "Strict", true}));
  EXPECT_EQ(listed->at(1), (Cookie{"b", "2", "b.test", "/x", -1, false, "Lax", false}));
  EXPECT_TRUE(listed->at(1).is_session());
  // An answer without a cookies list is a failure, just like text that is not JSON. Neither may
  // pass for an empty list, which would look like a profile without cookies.
  EXPECT_FALSE(cookies_of_answer(R"({"other":[]})").has_value());
  EXPECT_FALSE(cookies_of_answer("not json").has_value());
}

struct SetCase {
  // Filled by position: name, value, domain, path, expiry, HTTP-only, same-site, secure. The two
  // booleans stand on either side of the same-site text and are easy to swap.
  Cookie cookie;
  // Compared as parsed JSON, so the order of the keys does not matter, but a missing or surplus
  // key does.
  const char* params;
};
const SetCase kSets[] = {
    // A host's own cookie goes by address; a domain cookie by domain; a session cookie has no expiry.
    {{"a", "1", "a.test", "/p", -1, false, "Lax", false},
     R"({"httpOnly":false,"name":"a","path":"/p","sameSite":"Lax","secure":false,"url":"http://a.test/p","value":"1"})"},
    {{"b", "2", ".b.test", "/", 1900000000, true, "None", true},
     R"({"domain":".b.test","expires":1900000000.0,"httpOnly":true,"name":"b","path":"/","sameSite":"None","secure":true,"value":"2"})"},
    {{"c", "3", "c.test", "/", 1900000000, false, "Strict", true},
     R"({"expires":1900000000.0,"httpOnly":false,"name":"c","path":"/","sameSite":"Strict","secure":true,"url":"https://c.test/","value":"3"})"},
};

TEST(CookieForms, WritesCarryEveryField) {
  for (const SetCase& c : kSets) {
    SCOPED_TRACE(c.cookie.name);
    EXPECT_EQ(set_cookie_params(c.cookie), Json::parse(c.params));
    // Each row must also pass the check, which makes these the accepted counterparts of the
    // refusals below. The second row shows that None is fine once the cookie is secure.
    EXPECT_EQ(check_cookie(c.cookie), S_OK);
  }
}

TEST(CookieForms, CookiesTheBrowserWouldRefuseAreRefusedAtOnce) {
  // Each case below is a copy of this cookie with a single field changed, so a refusal can be put
  // down to that field.
  const Cookie base{"n", "v", "a.test", "/", -1, false, "Lax", false};
  struct Case {
    const char* why;
    Cookie cookie;
  };
  Cookie no_name = base, no_domain = base, control = base, bad_site = base, none_unsecure = base, zero = base,
         infinite = base, relative = base;
  no_name.name.clear();
  no_domain.domain.clear();
  control.value = "a\nb";
  bad_site.same_site = "Sometimes";
  // Enough by itself, because the base cookie is not secure.
  none_unsecure.same_site = "None";
  // Zero is not another way to say "session"; that is -1.
  zero.expires = 0;
  // JSON has no number for infinity, so such an expiry could not be sent in the parameters.
  infinite.expires = std::numeric_limits<double>::infinity();
  relative.path = "p";
  const Case cases[] = {{"no name", no_name},   {"no domain", no_domain},        {"control", control},
                        {"same site", bad_site}, {"none unsecure", none_unsecure}, {"zero expiry", zero},
                        {"infinite", infinite}, {"relative path", relative}};
  for (const Case& c : cases) EXPECT_EQ(check_cookie(c.cookie), E_INVALIDARG) << c.why;
}

// ---------------------------------------------------------------------------------------------------------------
// Clearing.

struct KindCase {
  BrowsingDataKinds kinds;
  // Names joined by commas in alphabetical order, compared as text, so the order counts. Empty
  // means that the kind asks for no storage to be cleared.
  const char* storage_types;
  bool cookies;
  bool cache;
};
// Cookies and the disk cache are asked for apart from the storage types, so a kind can leave the
// list empty and still clear something. Browsing history sets none of the three. The two widest
// kinds use "all" instead of a list and differ only in the cache.
constexpr KindCase kKinds[] = {
    {BrowsingDataKinds::LOCAL_STORAGE, "local_storage", false, false},
    {BrowsingDataKinds::COOKIES, "", true, false},
    {BrowsingDataKinds::DISK_CACHE, "", false, true},
    {BrowsingDataKinds::BROWSING_HISTORY, "", false, false},
    {BrowsingDataKinds::ALL_DOM_STORAGE | BrowsingDataKinds::SERVICE_WORKERS,
     "cache_storage,file_systems,indexeddb,local_storage,service_workers,websql", false, false},
    // The engine's "cookies and site data": 32,863.
    {static_cast<BrowsingDataKinds>(32'863), "cache_storage,file_systems,indexeddb,local_storage,service_workers,websql",
     true, false},
    {BrowsingDataKinds::ALL_SITE, "all", true, false},
    {BrowsingDataKinds::ALL_PROFILE, "all", true, true},
};

TEST(ClearingKinds, EachKindAsksForItsOwnData) {
  for (const KindCase& c : kKinds) {
    // The cast gives the trace a plain number to print, which identifies the failing row since
    // these cases have no name.
    SCOPED_TRACE(static_cast<std::uint32_t>(c.kinds));
    EXPECT_EQ(storage_types_of(c.kinds), c.storage_types);
    EXPECT_EQ(clears_cookies(c.kinds), c.cookies);
    EXPECT_EQ(clears_disk_cache(c.kinds), c.cache);
  }
}

TEST(ClearingKinds, OriginsAreTheCommittedOnesAndBothSchemesOfEachCookieHost) {
  const std::set<std::string> committed = {"http://127.0.0.1:8080", "https://a.test"};
  const std::vector<Cookie> cookies = {{"x", "1", ".a.test", "/", -1, false, "Lax", false},
                                       {"y", "1", "b.test", "/", -1, false, "Lax", false}};
  EXPECT_EQ(origins_to_clear(committed, cookies),
            (std::vector<std::string>{"http://127.0.0.1:8080", "http://a.test", "http://b.test", "https://a.test",
                                      "https://b.test"}));
}

}  // namespace profile_data_test
