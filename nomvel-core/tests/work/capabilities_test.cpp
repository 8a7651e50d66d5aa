/*
 * Fixes the limits and rules that decide whether a capability, a grant or a whole execution
 * specification is accepted, refused as invalid, or refused for capacity. Most tables start from a
 * valid value held in a local or fixture variable; the loop resets it, the row's edit changes it
 * through a reference, and the check runs on the result. The tests build up from single values to
 * a child capability held against its parent, then to a specification held against its plan. The
 * last one derives a specification from a plan with a single node.
 */
#include "nomvel/core/work/capabilities.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "nomvel/core/work/search.hpp"
#include "work/repeat.hpp"
#include "work/valid_grant.hpp"

namespace work_capabilities_test {

using namespace nomvel::core::work;
using namespace nomvel::core::work::runtime;
using namespace nomvel::core::work::runtime::capability;
using model::WorkModelProvider;
using search::WorkSearchProvider;
using testing_util::plain_grant;
using testing_util::repeat;

// The edit takes no argument and works on a variable it captured by reference. The loop must
// therefore restore that variable before each call, or a row would inherit the edits of the ones
// before it.
struct Mutation {
  const char* name;
  std::function<void()> apply;
  WorkCheck expected;
};

// The start URL lies below the one route, so an edit to either can push the start outside. Rows
// that test something else have to keep the two in step.
WorkBrowseScope docs_scope() { return {"https://example.com/docs/a", {{"https://example.com", "/docs/"}}, 3}; }

TEST(WorkExecutionLimits, Bounds) {
  // The highest value allowed in each field. The next expectation takes the lowest, 1 everywhere,
  // so both ends are inclusive.
  const WorkExecutionLimits top{1'000'000, 10'000'000, 1'024, 3'600, 4};
  EXPECT_EQ(check_execution_limits(top), kAccepted);
  EXPECT_EQ(check_execution_limits({1, 1, 1, 1, 1}), kAccepted);
  // Every entry leaves four fields at 1 and sets the fifth to 0 or to one above its top, for
  // example 1,025 operations against 1,024. No entry can thus be refused for a field it does not
  // mean to test.
  const WorkExecutionLimits refused[] = {
      {0, 1, 1, 1, 1},     {1'000'001, 1, 1, 1, 1}, {1, 0, 1, 1, 1},     {1, 10'000'001, 1, 1, 1}, {1, 1, 0, 1, 1},
      {1, 1, 1'025, 1, 1}, {1, 1, 1, 0, 1},         {1, 1, 1, 3'601, 1}, {1, 1, 1, 1, 0},          {1, 1, 1, 1, 5},
  };
  for (const auto& l : refused)
    EXPECT_EQ(check_execution_limits(l), kInvalid) << l.model_tokens << " " << l.max_workers;
}

TEST(WorkSearchProviderId, Models) {
  struct Case {
    WorkSearchProvider provider;
    std::string model;
    bool ok;
  };
  // The rule depends on the provider. OpenAi and Browser take names from fixed sets: a dated form
  // of an accepted model is refused, and so is "Bing" with a capital. Native takes free names of 1
  // to 160 bytes, but no space, quote or backslash.
  const Case cases[] = {
      {WorkSearchProvider::OpenAi, "gpt-4.1-mini", true},
      {WorkSearchProvider::OpenAi, "gpt-5.6-luna", true},
      {WorkSearchProvider::OpenAi, "gpt-4.1-mini-2025-04-14", false},
      {WorkSearchProvider::OpenAi, "google", false},
      {WorkSearchProvider::Browser, "duckduckgo", true},
      {WorkSearchProvider::Browser, "Bing", false},
      {WorkSearchProvider::Native, repeat("m", 160), true},
      {WorkSearchProvider::Native, repeat("m", 161), false},
      {WorkSearchProvider::Native, "", false},
      {WorkSearchProvider::Native, "a b", false},
      {WorkSearchProvider::Native, "a\"b", false},
      {WorkSearchProvider::Native, "a\\b", false},
      {WorkSearchProvider::Native, "vendor/model:latest~1", true},
  };
  for (const auto& c : cases) EXPECT_EQ(search::is_search_provider_id(c.provider, c.model), c.ok) << c.model;
  // "bing" is good here, so the two refusals that follow are due to the query: blanks alone, and a
  // tab.
  EXPECT_EQ(search::check_search_request_text({WorkSearchProvider::Browser, "bing", "rust async"}), kAccepted);
  EXPECT_EQ(search::check_search_request_text({WorkSearchProvider::Browser, "bing", "  "}), kInvalid);
  EXPECT_EQ(search::check_search_request_text({WorkSearchProvider::Browser, "bing", "a\tb"}), kInvalid);
}

TEST(WorkBrowseScope, Rules) {
  WorkBrowseScope s;
  // The first route still holds the start URL, and the numbered prefixes keep the others distinct,
  // since a repeated route is refused. For n = 8 they are /docs/ and /p1/ to /p7/.
  const auto routes_of = [](std::size_t n) {
    std::vector<WorkBrowseRoute> routes{{"https://example.com", "/docs/"}};
    for (std::size_t i = 1; i < n; ++i) routes.push_back({"https://example.com", "/p" + std::to_string(i) + "/"});
    return routes;
  };
  // The route rules are tried on a second route, so that the first still holds the start URL and only the rule
  // under test can refuse.
  const auto second = [&]() -> WorkBrowseRoute& {
    s.routes.push_back({"https://example.com", "/more/"});
    // The reference points into the vector and ends with the next push_back or reset. The rows use
    // it at once, within one statement.
    return s.routes.back();
  };
  const Mutation cases[] = {
      {"valid", [] {}, kAccepted},
      {"a second route", [&] { second(); }, kAccepted},
      {"no routes", [&] { s.routes.clear(); }, kInvalid},
      {"eight routes", [&] { s.routes = routes_of(8); }, kAccepted},
      {"nine routes", [&] { s.routes = routes_of(9); }, kInvalid},
      {"hops 0", [&] { s.max_hops = 0; }, kInvalid},
      {"hops 32", [&] { s.max_hops = 32; }, kAccepted},
      {"hops 33", [&] { s.max_hops = 33; }, kInvalid},
      {"origin with slash", [&] { second().origin = "https://example.com/"; }, kInvalid},
      {"origin upper case", [&] { second().origin = "https://Example.com"; }, kInvalid},
      {"origin default port", [&] { second().origin = "https://example.com:443"; }, kInvalid},
      {"origin http", [&] { second().origin = "http://example.com"; }, kInvalid},
      {"origin with query", [&] { second().origin = "https://example.com?a"; }, kInvalid},
      {"origin other port",
       [&] {
         // Origin and start URL move to the port together. Changing one alone would leave the
         // start outside every route and hide what the row tests.
         s.routes[0].origin = "https://example.com:8443";
         s.start_url = "https://example.com:8443/docs/";
       },
       kAccepted},
      {"prefix root", [&] { s.routes[0].path_prefix = "/"; }, kAccepted},
      {"prefix empty", [&] { second().path_prefix = ""; }, kInvalid},
      {"prefix without final slash", [&] { second().path_prefix = "/docs"; }, kInvalid},
      {"prefix without first slash", [&] { second().path_prefix = "docs/"; }, kInvalid},
      {"prefix dot dot", [&] { second().path_prefix = "/docs/../"; }, kInvalid},
      {"prefix dot", [&] { second().path_prefix = "/./docs/"; }, kInvalid},
      {"prefix dotted name", [&] { second().path_prefix = "/docs/.well-known/"; }, kAccepted},  // no dot segment
      {"prefix percent", [&] { second().path_prefix = "/do%63s/"; }, kInvalid},
      {"prefix query", [&] { second().path_prefix = "/docs?/"; }, kInvalid},
      {"prefix hash", [&] { second().path_prefix = "/docs#/"; }, kInvalid},
      {"prefix backslash", [&] { second().path_prefix = "/docs\\/"; }, kInvalid},
      {"prefix DEL",
       [&] {
         // The literal is split because a hex escape takes every hex digit that follows: the "c"
         // of "cs" would otherwise become part of the escape.
         second().path_prefix =
             "/do\x7f"
             "cs/";
       },
       kInvalid},
      {"prefix C1 control",
       [&] {
         // Split for the same reason. The two bytes are the UTF-8 form of U+0085, a control
         // character beyond ASCII, so looking at single bytes below 0x20 would not find it.
         second().path_prefix =
             "/do\xC2\x85"
             "cs/";
       },
       kInvalid},
      {"prefix of 1,024 bytes",
       [&] {
         // Both slashes count: 1 + 1,022 + 1 = 1,024 bytes, the longest prefix allowed.
         s.routes.push_back({"https://example.com", "/" + repeat("a", 1022) + "/"});
       },
       kAccepted},
      {"prefix of 1,025 bytes",
       [&] {
         s.routes.push_back({"https://example.com", "/" + repeat("a", 1023) + "/"});
       },
       kInvalid},
      {"duplicate route", [&] { s.routes.push_back(s.routes[0]); }, kInvalid},
      {"same prefix on another origin",
       [&] {
         // Routes are duplicates when origin and prefix both match; the same prefix on another
         // host is a different route.
         s.routes.push_back({"https://example.org", "/docs/"});
       },
       kAccepted},
      {"start at the prefix", [&] { s.start_url = "https://example.com/docs/"; }, kAccepted},
      {"start one level below", [&] { s.start_url = "https://example.com/docs/a/b?q=1"; }, kAccepted},
      {"start segment continues", [&] { s.start_url = "https://example.com/docsx"; }, kInvalid},
      {"start above the prefix", [&] { s.start_url = "https://example.com/"; }, kInvalid},
      {"start on another origin", [&] { s.start_url = "https://other.example.com/docs/a"; }, kInvalid},
      {"start with fragment", [&] { s.start_url = "https://example.com/docs/a#top"; }, kInvalid},
      {"start not a URL", [&] { s.start_url = "docs/a"; }, kInvalid},
  };
  for (const auto& c : cases) {
    // Also removes the routes that earlier rows appended.
    s = docs_scope();
    c.apply();
    EXPECT_EQ(check_browse_scope(s), c.expected) << c.name;
  }
}

TEST(WorkPathWithinPrefix, Cases) {
  struct Case {
    std::string path, prefix;
    bool inside;
  };
  // A prefix matches on whole path segments. "/docs" holds itself and "/docs/a" but not "/docsx",
  // where the segment goes on. With a final slash the prefix no longer holds "/docs" itself. An
  // empty prefix holds paths that begin with a slash, so "/a" is inside and "a" is not. A match
  // further along the path, as in "/x/docs/", does not count.
  const Case cases[] = {
      {"/docs", "/docs", true},
      {"/docs/a", "/docs", true},
      {"/docsx", "/docs", false},
      {"/docsx", "/docs/", false},
      {"/docs/a", "/docs/", true},
      {"/docs/", "/docs/", true},
      {"/doc", "/docs/", false},
      {"/docs", "/docs/", false},
      {"/a", "", true},
      {"a", "", false},
      {"/a/b/c", "/a/b/", true},
      {"/x/docs/", "/docs/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(path_within_prefix(c.path, c.prefix), c.inside) << c.path << " in " << c.prefix;
}

TEST(WorkAccountScope, Rules) {
  WorkAccountScope s;
  // The query in the URL shows that just scheme, host and port are held against the origin. The
  // host must be the same one: the parent domain example.com is refused.
  const auto base = [] {
    WorkAccountScope v;
    v.url = "https://mail.example.com/inbox?x=1";
    v.origin = "https://mail.example.com";
    v.account = "acct42";
    return v;
  };
  // An account is 1 to 64 letters and digits; "A9" taken 32 times reaches the upper end and shows
  // that capitals are allowed.
  const Mutation cases[] = {
      {"valid", [] {}, kAccepted},
      {"origin of another host", [&] { s.origin = "https://example.com"; }, kInvalid},
      {"origin with slash", [&] { s.origin = "https://mail.example.com/"; }, kInvalid},
      {"url not https", [&] { s.url = "http://mail.example.com/inbox"; }, kInvalid},
      {"account empty", [&] { s.account = ""; }, kInvalid},
      {"account 64", [&] { s.account = repeat("A9", 32); }, kAccepted},
      {"account 65", [&] { s.account = repeat("a", 65); }, kInvalid},
      {"account with dash", [&] { s.account = "a-b"; }, kInvalid},
  };
  for (const auto& c : cases) {
    s = base();
    c.apply();
    EXPECT_EQ(check_account_scope(s), c.expected) << c.name;
  }
}

TEST(WorkFieldUpdate, Rules) {
  WorkFieldUpdateV1 u;
  // The old and new value are compared exactly, so "OFF" instead of "off" is a valid target. Both
  // must hold visible text without control characters. The last row needs no split literal,
  // because the "m" after its escape is not a hex digit.
  const Mutation cases[] = {
      {"valid", [] {}, kAccepted},
      {"same value", [&] { u.to = u.from; }, kInvalid},
      {"values differ only in case", [&] { u.to = "OFF"; }, kAccepted},
      {"from blank", [&] { u.from = "  "; }, kInvalid},
      {"to empty", [&] { u.to = ""; }, kInvalid},
      {"from with tab", [&] { u.from = "a\tb"; }, kInvalid},
      {"to with line feed", [&] { u.to = "a\nb"; }, kInvalid},
      {"from of 512 bytes", [&] { u.from = repeat("x", 512); }, kAccepted},
      {"from of 513 bytes", [&] { u.from = repeat("x", 513); }, kInvalid},
      {"field 128", [&] { u.field = repeat("f", 128); }, kAccepted},
      {"field 129", [&] { u.field = repeat("f", 129); }, kInvalid},
      {"field blank", [&] { u.field = " "; }, kInvalid},
      {"field with C1 control", [&] { u.field = "Na\xC2\x9Fme"; }, kInvalid},
  };
  for (const auto& c : cases) {
    // Sets the field name as well, since some rows overwrite it. The name is optional in the type,
    // but a blank one is refused once it is given.
    u = {"Notifications", "on", "off"};
    c.apply();
    EXPECT_EQ(check_field_update(u), c.expected) << c.name;
  }
}

WorkAccountGrantV1 account(std::string origin, std::uint8_t pages = 3) {
  // The account name is the same for every grant made here, so lists of them differ by origin
  // alone.
  return {std::move(origin), "acct1", std::nullopt, pages};
}

TEST(WorkAgentGrant, Rules) {
  WorkAgentGrantV1 g;
  const model::WorkModelRef compatible{WorkModelProvider::Compatible, model::WorkModelWire::ChatCompletions, "llama-3"};
  // The four settings belong together: a run without usage charge is accepted with a browser
  // search and a compatible lead. The rows that call this first and then change one thing show
  // that a missing lead, a hosted lead or a paid fallback each breaks it.
  const auto free_run = [&] {
    g.no_usage_charge = true;
    g.provider = WorkSearchProvider::Browser;
    g.model = "google";
    g.lead = compatible;
  };
  // Every entry gets its own origin, s0 to s4 at the most here, because two accounts on one origin
  // are refused and would blur the test of the count.
  const auto accounts_of = [](std::size_t n) {
    std::vector<WorkAccountGrantV1> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(account("https://s" + std::to_string(i) + ".example.com"));
    return out;
  };
  // Without a lead, 17 turns or 49 steps are too many; with one, 255 of each pass. Folders need
  // not differ: eight equal ones are accepted, and the ninth is refused for the count.
  const Mutation cases[] = {
      {"valid", [] {}, kAccepted},
      {"free run on a paid provider", [&] { g.no_usage_charge = true; }, kInvalid},
      {"free run, browser and compatible lead", free_run, kAccepted},
      {"free run without lead",
       [&] {
         free_run();
         g.lead.reset();
       },
       kInvalid},
      {"free run with a hosted lead",
       [&] {
         free_run();
         // Reaches through the optional, so the call before it, which sets the lead, has to come
         // first.
         g.lead->provider = WorkModelProvider::OpenAi;
       },
       kInvalid},
      {"free run with a fallback",
       [&] {
         free_run();
         // The fallback itself is well formed, provider and model included; it is refused because
         // the run must not be charged.
         g.search_fallback = search::WorkSearchFallbackV1{WorkSearchProvider::OpenAi, "gpt-4.1-mini"};
       },
       kInvalid},
      {"turns 17 without lead", [&] { g.max_turns = 17; }, kInvalid},
      {"steps 49 without lead", [&] { g.max_steps = 49; }, kInvalid},
      {"turns 0", [&] { g.max_turns = 0; }, kInvalid},
      {"steps 0", [&] { g.max_steps = 0; }, kInvalid},
      {"lead allows 255",
       [&] {
         g.lead = compatible;
         g.max_turns = 255;
         g.max_steps = 255;
       },
       kAccepted},
      {"hops 0", [&] { g.browse_hops = 0; }, kInvalid},
      {"hops 9", [&] { g.browse_hops = 9; }, kInvalid},
      {"four accounts", [&] { g.accounts = accounts_of(4); }, kAccepted},
      {"five accounts", [&] { g.accounts = accounts_of(5); }, kInvalid},
      {"two accounts on one origin",
       [&] {
         // The list has two entries, well within the limit of four, so the shared origin is what
         // refuses it.
         g.accounts = {account("https://a.example"), account("https://a.example")};
       },
       kInvalid},
      {"account pages 12", [&] { g.accounts = {account("https://a.example", 12)}; }, kAccepted},
      {"account pages 13", [&] { g.accounts = {account("https://a.example", 13)}; }, kInvalid},
      {"account pages 0", [&] { g.accounts = {account("https://a.example", 0)}; }, kInvalid},
      {"account origin with path", [&] { g.accounts = {account("https://a.example/")}; }, kInvalid},
      {"eight folders", [&] { g.folders = std::vector<std::string>(8, "/home/me/project"); }, kAccepted},
      {"nine folders", [&] { g.folders = std::vector<std::string>(9, "/home/me/project"); }, kInvalid},
      {"relative folder", [&] { g.folders = {"project"}; }, kInvalid},
      {"skill", [&] { g.skill = "trip-planner2"; }, kAccepted},
      {"skill underscore", [&] { g.skill = "a_b"; }, kInvalid},
      {"skill upper case", [&] { g.skill = "Trip"; }, kInvalid},
      {"skill empty", [&] { g.skill = ""; }, kInvalid},
      {"skill 65", [&] { g.skill = repeat("s", 65); }, kInvalid},
      {"lead model with space",
       [&] {
         g.lead = compatible;
         g.lead->model = "llama 3";
       },
       kInvalid},
      {"lead model of 129 bytes",
       [&] {
         g.lead = compatible;
         // One byte above the limit for a lead model. This limit is lower than the 160 bytes a
         // Native search model may have.
         g.lead->model = repeat("m", 129);
       },
       kInvalid},
      {"unknown model", [&] { g.model = "gpt-4o"; }, kInvalid},
      {"native model",
       [&] {
         g.provider = WorkSearchProvider::Native;
         g.model = "sonar-pro";
       },
       kAccepted},
      {"browser with fallback",
       [&] {
         g.provider = WorkSearchProvider::Browser;
         g.model = "bing";
         // A fallback needs a browser search in front of it and a model search behind it. The next
         // rows turn one of these around at a time.
         g.search_fallback = search::WorkSearchFallbackV1{WorkSearchProvider::Native, "sonar"};
       },
       kAccepted},
      {"fallback to browser",
       [&] {
         g.provider = WorkSearchProvider::Browser;
         g.model = "bing";
         g.search_fallback = search::WorkSearchFallbackV1{WorkSearchProvider::Browser, "google"};
       },
       kInvalid},
      {"fallback with a bad model",
       [&] {
         g.provider = WorkSearchProvider::Browser;
         g.model = "bing";
         g.search_fallback = search::WorkSearchFallbackV1{WorkSearchProvider::OpenAi, "gpt-4o"};
       },
       kInvalid},
      {"fallback on a model search",
       [&] {
         // The plain grant keeps its provider here, and with it even the Native fallback accepted
         // above is refused.
         g.search_fallback = search::WorkSearchFallbackV1{WorkSearchProvider::Native, "sonar"};
       },
       kInvalid},
  };
  for (const auto& c : cases) {
    g = plain_grant();
    c.apply();
    EXPECT_EQ(check_agent_grant(g), c.expected) << c.name;
  }
}

TEST(WorkAgentGrant, SearchAndAccountCoverage) {
  WorkAgentGrantV1 g = plain_grant();
  g.provider = WorkSearchProvider::Browser;
  g.model = "bing";
  EXPECT_TRUE(grant_allows_search(g, WorkSearchProvider::Browser, "bing"));
  EXPECT_FALSE(grant_allows_search(g, WorkSearchProvider::Browser, "google"));
  EXPECT_FALSE(grant_allows_search(g, WorkSearchProvider::OpenAi, "gpt-4.1-mini"));
  // The fallback allows its exact pair of provider and model. The other OpenAi model stays refused
  // although its provider now matches.
  g.search_fallback = search::WorkSearchFallbackV1{WorkSearchProvider::OpenAi, "gpt-4.1-mini"};
  EXPECT_TRUE(grant_allows_search(g, WorkSearchProvider::OpenAi, "gpt-4.1-mini"));
  EXPECT_FALSE(grant_allows_search(g, WorkSearchProvider::OpenAi, "gpt-5.6-luna"));

  // The URL is normalized before it is compared: upper case in the host and a written default port
  // still match. Another port, a parent domain, plain http or a fragment do not.
  const WorkAccountGrantV1 a = account("https://mail.example.com");
  EXPECT_TRUE(grant_covers_url(a, "https://mail.example.com/inbox"));
  EXPECT_TRUE(grant_covers_url(a, "https://MAIL.example.com:443/"));
  EXPECT_FALSE(grant_covers_url(a, "https://mail.example.com:8443/"));
  EXPECT_FALSE(grant_covers_url(a, "https://example.com/"));
  EXPECT_FALSE(grant_covers_url(a, "https://mail.example.com/#x"));
  EXPECT_FALSE(grant_covers_url(a, "http://mail.example.com/"));

  // Unlike the URL above, an origin text must already be in its normal form, so a written default
  // port is refused here. A missing origin is accepted.
  EXPECT_EQ(check_optional_origin_text(std::nullopt), kAccepted);
  EXPECT_EQ(check_optional_origin_text("https://a.example:8080"), kAccepted);
  EXPECT_EQ(check_optional_origin_text("https://a.example:443"), kInvalid);
  EXPECT_EQ(check_optional_origin_text("https://user@a.example"), kInvalid);
}

TEST(WorkCapability, Checks) {
  const search::WorkPublicSearchScope scope{WorkSearchProvider::OpenAi, "gpt-4.1-mini", "flights to Oslo"};
  // A complete account page, used by the read and by both updates, so the last of these can be
  // refused for its equal values alone.
  WorkAccountScope page;
  page.url = "https://shop.example.com/account";
  page.origin = "https://shop.example.com";
  page.account = "a1";
  // Hops are capped at 32 for research, and a count of 0 is refused for discovery as well as for
  // its coordinator. "sonar" is refused for OpenAi because the model must come from that
  // provider's set, although Native takes it in the grant test.
  const struct {
    const char* name;
    WorkCapability capability;
    WorkCheck expected;
  } cases[] = {
      {"search", PublicSearch{scope}, kAccepted},
      {"search blank query", PublicSearch{{WorkSearchProvider::OpenAi, "gpt-4.1-mini", " "}}, kInvalid},
      {"research", CoordinatePublicResearch{WorkSearchProvider::Native, "gpt-6-luna", 32}, kAccepted},
      {"research model not fixed", CoordinatePublicResearch{WorkSearchProvider::OpenAi, "sonar", 4}, kInvalid},
      {"research hops 33", CoordinatePublicResearch{WorkSearchProvider::OpenAi, "gpt-6-luna", 33}, kInvalid},
      {"discovery", PublicDiscovery{{"cheap flights", 4}}, kAccepted},
      {"discovery hops 0", PublicDiscovery{{"cheap flights", 0}}, kInvalid},
      {"coordinate discovery hops 0", CoordinatePublicDiscovery{0}, kInvalid},
      {"browse", PublicBrowse{docs_scope()}, kAccepted},
      {"coordinate without routes", Coordinate{{"https://example.com/", {}, 2}}, kInvalid},
      {"synthesize", Synthesize{}, kAccepted},
      {"account read", AccountRead{page}, kAccepted},
      {"account update", AccountUpdate{page, {std::nullopt, "on", "off"}}, kAccepted},
      {"account update unchanged", AccountUpdate{page, {std::nullopt, "on", "on"}}, kInvalid},
      {"agent", Agent{plain_grant()}, kAccepted},
  };
  for (const auto& c : cases) EXPECT_EQ(check_capability(c.capability), c.expected) << c.name;
}

// Compares child and parent without judging either by itself. Two scopes without routes fit each
// other here although check_browse_scope refuses both, and an empty AccountRead serves as a child.
// Callers therefore need check_capability as well.
TEST(WorkCapability, FitsParent) {
  const auto search_for = [](std::string model, std::string query) {
    return PublicSearch{{WorkSearchProvider::OpenAi, std::move(model), std::move(query)}};
  };
  const auto browse = [](std::vector<WorkBrowseRoute> routes, std::uint8_t hops) {
    return WorkBrowseScope{"https://example.com/docs/", std::move(routes), hops};
  };
  const WorkBrowseRoute docs{"https://example.com", "/docs/"};
  // Lies inside /docs/, so it is the narrower of the two routes; swapping the pair between child
  // and parent turns a fit into a refusal.
  const WorkBrowseRoute api{"https://example.com", "/docs/api/"};
  // The 4 hops bound a discovery below it: 4 fit and 5 do not. For a search, the provider and
  // model must match and the query is free.
  const CoordinatePublicResearch research{WorkSearchProvider::OpenAi, "gpt-4.1-mini", 4};
  // Fitting means no wider than the parent: routes must lie inside its routes, and hops may equal
  // but not pass its own. A child without a parent's route to lie in is refused, so routes under a
  // parent that has none do not fit. Coordinate may stand below Coordinate, while research and
  // discovery coordinators are refused below research. Synthesize needs no scope but is refused
  // below a plain browse.
  const struct {
    const char* name;
    WorkCapability child, parent;
    bool fits;
  } cases[] = {
      {"search under research, any query", search_for("gpt-4.1-mini", "anything at all"), research, true},
      {"search under research, other model", search_for("gpt-5.6-luna", "q"), research, false},
      {"search under the same search", search_for("gpt-4.1-mini", "q"), search_for("gpt-4.1-mini", "q"), true},
      {"search under another query", search_for("gpt-4.1-mini", "q"), search_for("gpt-4.1-mini", "r"), false},
      {"search under discovery coordinator", search_for("gpt-4.1-mini", "q"), CoordinatePublicDiscovery{8}, false},
      {"discovery 5 under coordinator 4", PublicDiscovery{{"q", 5}}, CoordinatePublicDiscovery{4}, false},
      {"discovery 4 under coordinator 4", PublicDiscovery{{"q", 4}}, CoordinatePublicDiscovery{4}, true},
      {"discovery under research", PublicDiscovery{{"q", 4}}, research, true},
      {"discovery 5 under research 4", PublicDiscovery{{"q", 5}}, research, false},
      {"discovery under same discovery", PublicDiscovery{{"q", 2}}, PublicDiscovery{{"q", 3}}, true},
      {"discovery under other discovery", PublicDiscovery{{"q", 2}}, PublicDiscovery{{"r", 3}}, false},
      {"browse below coordinate", PublicBrowse{browse({api}, 2)}, Coordinate{browse({docs}, 2)}, true},
      {"browse below browse", PublicBrowse{browse({api}, 2)}, PublicBrowse{browse({docs}, 3)}, true},
      {"browse wider than coordinate", PublicBrowse{browse({docs}, 2)}, Coordinate{browse({api}, 2)}, false},
      {"browse with more hops", PublicBrowse{browse({api}, 3)}, Coordinate{browse({docs}, 2)}, false},
      {"browse on another origin", PublicBrowse{browse({{"https://example.org", "/docs/"}}, 1)},
       Coordinate{browse({docs}, 2)}, false},
      {"browse without routes", PublicBrowse{browse({}, 1)}, Coordinate{browse({}, 1)}, true},
      {"routes under a parent without", PublicBrowse{browse({docs}, 1)}, Coordinate{browse({}, 1)}, false},
      {"prefix continuing a segment", PublicBrowse{browse({{"https://example.com", "/docsx/"}}, 1)},
       Coordinate{browse({{"https://example.com", "/docs"}}, 1)}, false},
      {"coordinate under coordinate", Coordinate{browse({api}, 1)}, Coordinate{browse({docs}, 1)}, true},
      {"coordinate under browse", Coordinate{browse({api}, 1)}, PublicBrowse{browse({docs}, 1)}, false},
      {"synthesize under research", Synthesize{}, research, true},
      {"synthesize under discovery coordinator", Synthesize{}, CoordinatePublicDiscovery{1}, true},
      {"synthesize under coordinate", Synthesize{}, Coordinate{browse({docs}, 1)}, true},
      {"synthesize under synthesize", Synthesize{}, Synthesize{}, true},
      {"synthesize under browse", Synthesize{}, PublicBrowse{browse({docs}, 1)}, false},
      {"research under research", research, research, false},
      {"discovery coordinator under research", CoordinatePublicDiscovery{1}, research, false},
      {"agent under coordinate", Agent{plain_grant()}, Coordinate{browse({docs}, 1)}, false},
      {"account read under coordinate", AccountRead{}, Coordinate{browse({docs}, 1)}, false},
  };
  // The order of the arguments matters, child first; most rows would change their answer if they
  // were swapped.
  for (const auto& c : cases) EXPECT_EQ(capability_fits_parent(c.child, c.parent), c.fits) << c.name;
}

// A plan with nodes "a", "b", "c": an execution specification coordinated from "a" over two browsing children.
class WorkSpecAgainstPlan : public ::testing::Test {
 protected:
  static WorkPlanNode node(ids::WorkPlanNodeId id, std::vector<ids::WorkPlanNodeId> deps = {}) {
    return {
        id, "Compare the docs", std::move(deps), {{"notes", "What the docs say", WorkOutputReview::UserAcceptance}}};
  }
  // The start URL is the prefix itself, so the scope is valid alone, and a narrower prefix gives a
  // scope that fits inside a wider one.
  static WorkBrowseScope scope(std::string prefix) {
    return {"https://example.com" + prefix, {{"https://example.com", prefix}}, 2};
  }

  // Also called by hand before each row, so it has to restore everything a row may change: nodes,
  // dependencies, limits and revision.
  void SetUp() override {
    plan.revision = *WorkRevision::from_value(7);
    plan.basis_revision = *WorkRevision::from_value(6);
    plan.draft.nodes = {node(a), node(b), node(c)};
    spec.plan_revision = plan.revision;
    // The nodes use this up exactly: 400 + 300 + 300 = 1,000 tokens and the same in cost, and 3 ×
    // 4 = 12 operations. Raising one node or lowering a total by one is therefore enough for
    // kCapacity. Time and workers are not summed: the nodes ask for 600 + 300 + 300 seconds under
    // a limit of 600 and are accepted.
    spec.limits = {1000, 1000, 12, 600, 3};
    spec.nodes = {
        {a, std::nullopt, Coordinate{scope("/docs/")}, {400, 400, 4, 600, 3}},
        {b, a, PublicBrowse{scope("/docs/api/")}, {300, 300, 4, 300, 1}},
        {c, a, Synthesize{}, {300, 300, 4, 300, 1}},
    };
  }

  // The ids are made once per fixture object and not in SetUp(), so they stay the same when a
  // row's loop calls it again, and the edits that name a, b or c still mean the same nodes.
  ids::WorkPlanNodeId a = ids::WorkPlanNodeId::generate();
  ids::WorkPlanNodeId b = ids::WorkPlanNodeId::generate();
  ids::WorkPlanNodeId c = ids::WorkPlanNodeId::generate();
  WorkPlanRevision plan;
  WorkExecutionSpec spec;
};

TEST_F(WorkSpecAgainstPlan, Rules) {
  // kCapacity is the answer when the node limits add up to more than the whole; a single node
  // above the specification or above its parent is kInvalid. In the token row, 301 stays below the
  // 400 of its parent, so the sum of 1,001 is what refuses it.
  const Mutation cases[] = {
      {"valid", [] {}, kAccepted},
      {"nodes in another order", [&] { std::swap(spec.nodes[0], spec.nodes[2]); }, kAccepted},
      {"token sums above its spec", [&] { spec.nodes[1].limits.model_tokens = 301; }, kCapacity},
      {"cost sums above its spec", [&] { spec.limits.cost_micro_usd = 999; }, kCapacity},
      {"operation sums above its spec", [&] { spec.limits.operations = 11; }, kCapacity},
      {"mutual parents",
       [&] {
         // Both nodes get the same scope and the same limits, so each fits below the other and the
         // totals stay under the whole. Nothing but the loop of parents is left to refuse.
         spec.nodes[1].capability = Coordinate{scope("/docs/")};
         spec.nodes[1].limits = spec.nodes[0].limits = {300, 300, 4, 300, 1};
         spec.nodes[0].parent = b;
       },
       kInvalid},
      {"parent of itself", [&] { spec.nodes[0].parent = a; }, kInvalid},
      {"parent not in its spec", [&] { spec.nodes[1].parent = ids::WorkPlanNodeId::generate(); }, kInvalid},
      {"parent not coordinating", [&] { spec.nodes[0].capability = PublicBrowse{scope("/docs/")}; }, kInvalid},
      {"child outside its parent", [&] { spec.nodes[1].capability = PublicBrowse{scope("/blog/")}; }, kInvalid},
      {"child limit above its parent's",
       [&] {
         // The child's 3 workers are still within the 3 of the specification, but above the 2 its
         // parent is given here. This separates the parent rule from the overall one.
         spec.nodes[1].limits.max_workers = 3;
         spec.nodes[0].limits.max_workers = 2;
       },
       kInvalid},
      {"node timeout above its spec's", [&] { spec.nodes[0].limits.timeout_seconds = 601; }, kInvalid},
      {"node workers above its spec's", [&] { spec.limits.max_workers = 2; }, kInvalid},
      {"other plan revision", [&] { spec.plan_revision = *WorkRevision::from_value(6); }, kInvalid},
      {"fewer nodes than the plan", [&] { spec.nodes.pop_back(); }, kInvalid},
      {"a node twice", [&] { spec.nodes[2].node = b; }, kInvalid},
      {"a node the plan lacks", [&] { plan.draft.nodes[2].id = ids::WorkPlanNodeId::generate(); }, kInvalid},
      {"dependencies that complete", [&] { plan.draft.nodes[2].dependencies = {b}; }, kAccepted},
      {"child waiting on its parent", [&] { plan.draft.nodes[1].dependencies = {a}; }, kInvalid},
      {"spec limits out of range", [&] { spec.limits.model_tokens = 0; }, kInvalid},
      {"node capability refused",
       [&] {
         // A scope without routes fails the capability's own check, which runs for every node and
         // not just for the fit with the parent.
         spec.nodes[1].capability = PublicBrowse{{"https://example.com/", {}, 1}};
       },
       kInvalid},
      {"plan draft with a cycle",
       [&] {
         // The cycle lies in the plan's dependencies, while the parents in the specification are
         // left in order: the plan is checked along with the specification.
         plan.draft.nodes[0].dependencies = {b};
         plan.draft.nodes[1].dependencies = {a};
       },
       kInvalid},
      {"65 nodes", [&] { spec.nodes.resize(65, spec.nodes[2]); }, kInvalid},
  };
  for (const auto& c : cases) {
    // In this loop c names the row and hides the fixture's node c. The edits were written before
    // it and still mean the node.
    SetUp();
    c.apply();
    EXPECT_EQ(check_spec_against_plan(spec, plan), c.expected) << c.name;
  }
}

TEST_F(WorkSpecAgainstPlan, BeginAgentSpec) {
  // Reduced to one node, because an agent specification is made from a plan with exactly one; two
  // and three nodes are refused below.
  WorkPlanRevision one = plan;
  one.draft.nodes = {node(a)};
  const WorkExecutionLimits limits{50'000, 20'000, 64, 900, 1};
  const WorkAgentGrantV1 grant = plain_grant();

  const auto made = begin_agent_spec(one, limits, grant);
  ASSERT_TRUE(made.has_value());
  WorkExecutionSpec expected;
  expected.plan_revision = plan.revision;
  expected.limits = limits;
  // The single node has no parent and receives the full limits, so its share and the whole are
  // equal.
  expected.nodes = {{a, std::nullopt, Agent{grant}, limits}};
  // The request text is taken from the objective of the plan's node.
  expected.request = "Compare the docs";
  EXPECT_EQ(*made, expected);

  EXPECT_EQ(begin_agent_spec(plan, limits, grant).error(), WorkRefusal::Invalid);  // three nodes
  WorkPlanRevision two = one;
  two.draft.nodes.push_back(node(b));
  EXPECT_EQ(begin_agent_spec(two, limits, grant).error(), WorkRefusal::Invalid);
  WorkPlanRevision mechanical = one;
  // Added next to the accepted output, so one output with Mechanical review is enough to refuse
  // the plan.
  mechanical.draft.nodes[0].outputs.push_back({"table", "Rows", WorkOutputReview::Mechanical});
  EXPECT_EQ(begin_agent_spec(mechanical, limits, grant).error(), WorkRefusal::Invalid);
  // Zero tokens are out of range, which shows that the limits are checked before a specification
  // is handed out.
  EXPECT_EQ(begin_agent_spec(one, {0, 1, 1, 1, 1}, grant).error(), WorkRefusal::Invalid);
  WorkAgentGrantV1 greedy = grant;
  // One turn more than the grant rules allow without a lead, so the grant is checked here too.
  greedy.max_turns = 17;
  EXPECT_EQ(begin_agent_spec(one, limits, greedy).error(), WorkRefusal::Invalid);
  WorkPlanRevision huge = one;
  huge.draft.nodes[0].objective = repeat("o", 8192);
  // The texts add up to 8,192 + 4 × 2,048 = 16,384 bytes, before names and title. The answer is
  // Capacity and not Invalid, which marks the total as the reason and not one of the texts.
  huge.draft.nodes[0].outputs[0].description = repeat("d", 2048);
  huge.draft.nodes[0].outputs.push_back({"more", repeat("d", 2048), WorkOutputReview::UserAcceptance});
  huge.draft.nodes[0].outputs.push_back({"most", repeat("d", 2048), WorkOutputReview::UserAcceptance});
  huge.draft.nodes[0].outputs.push_back({"last", repeat("d", 2048), WorkOutputReview::UserAcceptance});
  EXPECT_EQ(begin_agent_spec(huge, limits, grant).error(), WorkRefusal::Capacity);  // the plan's own refusal
}

}  // namespace
