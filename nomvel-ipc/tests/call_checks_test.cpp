/*
 * Pins the bounds of the validity checks for calls, panel geometry, server drafts and short texts,
 * often by setting the last accepted value beside the first refused one. A table row carries a
 * label, an input and the expected verdict; a loop hands the input to the check and prints the
 * label on a mismatch, with EXPECT so that later rows still run. Server rows come from helpers
 * that start from an acceptable server, so a refusal is due to the part the row changes. The tests
 * share only constants and these helpers, and none depends on another having run.
 */
#include "nomvel/ipc/call_checks.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace nomvel::ipc::call_checks_test {

namespace hc = history_call;
namespace bc = bookmark_call;
namespace dc = browsing_data_call;
namespace connections = work::connections;
using work::decision::WorkDecisionChoiceV1;

// Twenty-six characters of Crockford base32, the text form of a ULID. They could carry 130 bits
// for a 128-bit value, so the first character may be 7 at most; the row with a leading 8
// overflows.
const std::string kId = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
// Ordered comparisons with NaN are false, so a check phrased as "refuse when v < 0 or v > 4096"
// would let it through. It has to be tried apart from the infinities.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Canonical means that printing the parsed number gives back the same text: "42" does, while "042"
// and "+42" would both come back shorter. One row therefore has one spelling.
TEST(RowIdFromText, OnlyTheCanonicalDecimalOfAPositiveValue) {
  EXPECT_EQ(row_id_from_text("42"), 42);
  EXPECT_EQ(row_id_from_text("9223372036854775807"), std::numeric_limits<std::int64_t>::max());
  // The long number is 2^63, one past the largest signed 64-bit value, so it must be refused and
  // not wrapped or clamped. "42 " and "4a" show that a valid prefix is not enough: the whole text
  // has to be consumed.
  for (const char* text : {"042", "+42", "0", "-1", "", "4 2", "9223372036854775808", "42 ", "4a", "-0"}) {
    EXPECT_EQ(row_id_from_text(text), std::nullopt) << text;
  }
}

// Leaves the range fixed at Day, so that a row varies only the query, the limit or the cursor.
// Without a third argument there is no cursor at all, which differs from the empty cursor that the
// check refuses.
hc::Page page(std::string query, std::uint16_t limit, std::optional<std::string> before = std::nullopt) {
  return hc::Page{std::move(query), HistoryRange::Day, std::move(before), limit};
}

TEST(HistoryCallCheck, EachVariantsBounds) {
  struct Case {
    const char* name;
    HistoryCall call;
    bool valid;
  };
  // A page takes 1 to 200 entries and a query of at most 512 bytes. The before cursor is read more
  // loosely than a row id: "007" and "+7" pass here although row_id_from_text refuses "042" and
  // "+42", but the value must still be positive and fit in 63 bits. Forget takes 1 to 100
  // addresses, and one unacceptable address refuses the whole list, as the row pairing a good page
  // with an internal one shows. Reopen accepts lower case, but not U, which Crockford base32
  // leaves out.
  const Case cases[] = {
      {"limit 0", page("", 0), false},
      {"limit 1", page("", 1), true},
      {"limit 200", page("", 200), true},
      {"limit 201", page("", 201), false},
      {"query of 512 bytes", page(std::string(512, 'q'), 50), true},
      {"query of 513 bytes", page(std::string(513, 'q'), 50), false},
      {"before empty", page("", 50, ""), false},
      {"before -5", page("", 50, "-5"), false},
      {"before 0", page("", 50, "0"), false},
      {"before 007", page("", 50, "007"), true},
      {"before +7", page("", 50, "+7"), true},
      {"before +-7", page("", 50, "+-7"), false},
      {"before past 2^63 - 1", page("", 50, "9223372036854775808"), false},
      {"before 7x", page("", 50, "7x"), false},
      {"forget nothing", hc::Forget{}, false},
      {"forget one page", hc::Forget{{"https://a.example/x"}}, true},
      {"forget 100", hc::Forget{std::vector<std::string>(100, "https://a.example/")}, true},
      {"forget 101", hc::Forget{std::vector<std::string>(101, "https://a.example/")}, false},
      {"forget an internal page", hc::Forget{{"https://a.example/", "https://ipc.localhost/x"}}, false},
      {"forget a text that is no URL", hc::Forget{{"not a url"}}, false},
      {"clear", hc::Clear{HistoryRange::Everything}, true},
      {"closed tabs", hc::ClosedTabs{}, true},
      {"clear since 0", hc::ClearSince{0}, false},
      {"clear since 1", hc::ClearSince{1}, true},
      {"reopen", hc::ReopenClosed{kId}, true},
      {"reopen in lower case", hc::ReopenClosed{"01arz3ndektsv4rrffq69g5fav"}, true},
      {"reopen above 7", hc::ReopenClosed{"81ARZ3NDEKTSV4RRFFQ69G5FAV"}, false},
      {"reopen of 25 characters", hc::ReopenClosed{kId.substr(1)}, false},
      {"reopen with the letter U", hc::ReopenClosed{"01ARZ3NDEKTSV4RRFFQ69G5FAU"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(history_call_is_valid(c.call), c.valid) << c.name;
}

TEST(BookmarkAndBrowsingDataChecks, IdentifiersTitlesAndSites) {
  struct BookmarkCase {
    const char* name;
    BookmarkCall call;
    bool valid;
  };
  // Bookmark ids must be canonical, so "007" fails here though it passes as a history cursor. A
  // link may have an empty title, but a folder or a rename may not, and no-break spaces count as
  // blank just like ordinary ones. The link address is bounded by length and blankness only: 8,192
  // letters u pass without being a URL. The index of a move is not bounded by the check, as
  // 4,000,000,000 shows.
  const BookmarkCase bookmarks[] = {
      {"list the top level", bc::List{}, true},
      {"list a folder", bc::List{"7"}, true},
      {"list folder 007", bc::List{"007"}, false},
      {"reveal 7", bc::Reveal{"7"}, true},
      {"reveal 007", bc::Reveal{"007"}, false},
      {"remove 0", bc::Remove{"0"}, false},
      {"search", bc::Search{"news"}, true},
      {"search for spaces", bc::Search{"   "}, false},
      {"search of 513 bytes", bc::Search{std::string(513, 's')}, false},
      {"add a link without a title", bc::AddLink{std::nullopt, "", "https://a.example/"}, true},
      {"add a link under 007", bc::AddLink{"007", "A", "https://a.example/"}, false},
      {"add a link of 8,192 bytes", bc::AddLink{"3", "A", std::string(8192, 'u')}, true},
      {"add a link of 8,193 bytes", bc::AddLink{"3", "A", std::string(8193, 'u')}, false},
      {"add a link with a blank url", bc::AddLink{"3", "A", " \t"}, false},
      {"add a link titled past 2,048 bytes", bc::AddLink{"3", std::string(2049, 't'), "https://a.example/"}, false},
      {"add a folder", bc::AddFolder{std::nullopt, "Reading"}, true},
      {"add a folder titled in spaces", bc::AddFolder{std::nullopt, "   "}, false},
      {"add a folder titled U+00A0", bc::AddFolder{std::nullopt, "\u00A0\u00A0"}, false},
      {"add a folder titled 2,048 bytes", bc::AddFolder{"1", std::string(2048, 't')}, true},
      {"rename to blank", bc::Rename{"7", ""}, false},
      {"rename", bc::Rename{"7", "Later"}, true},
      {"move to the top level at any index", bc::Move{"7", std::nullopt, 4'000'000'000u}, true},
      {"move under -1", bc::Move{"7", "-1", 0}, false},
  };
  for (const auto& c : bookmarks) EXPECT_EQ(bookmark_call_is_valid(c.call), c.valid) << c.name;

  struct DataCase {
    const char* name;
    BrowsingDataCall call;
    bool valid;
  };
  // The four flags of Clear choose what to clear, and at least one must be set; the range alone
  // does not make a request. The last row's address is 8 + 290 + 8 = 306 bytes long, past the 300
  // named in its label.
  const DataCase data[] = {
      {"clear nothing", dc::Clear{BrowsingDataRange::Day, false, false, false, false}, false},
      {"clear downloads only", dc::Clear{BrowsingDataRange::Day, false, false, false, true}, true},
      {"sites", dc::Sites{}, true},
      {"forget a site", dc::ForgetSite{"a.example"}, true},
      {"forget [::1]", dc::ForgetSite{"[::1]"}, true},
      {"forget -a.com", dc::ForgetSite{"-a.com"}, false},
      {"forget a..b", dc::ForgetSite{"a..b"}, false},
      {"forget an empty site", dc::ForgetSite{""}, false},
      {"forget a page", dc::ForgetPage{"https://a.example"}, true},
      {"forget a page with a port", dc::ForgetPage{"http://a.example:8080"}, true},
      {"forget a page of another scheme", dc::ForgetPage{"ftp://a.example"}, false},
      {"forget a page past 300 bytes", dc::ForgetPage{"https://" + std::string(290, 'a') + ".example"}, false},
  };
  for (const auto& c : data) EXPECT_EQ(browsing_data_call_is_valid(c.call), c.valid) << c.name;
}

TEST(TimeFocusAndPanelChecks, BoundsAndOrder) {
  namespace tc = time::time_call;
  namespace fc = time::focus_control;
  struct TimeCase {
    const char* name;
    time::TimeCall call;
    bool valid;
  };
  // The arguments of Report are the first hour, the hours in a span, the number of spans and an
  // optional site. A span is 1 or 24 hours, so 2 fails although it lies between them; the number
  // of spans runs from 1 to 31. The first hour may be negative, down to the lowest 32-bit value. A
  // missing site is fine, but an empty one is not.
  const TimeCase times[] = {
      {"hourly", tc::Report{-400, 1, 24, std::nullopt}, true},
      {"daily for 31 days", tc::Report{0, 24, 31, "a.example"}, true},
      {"spans of 2 hours", tc::Report{0, 2, 1, std::nullopt}, false},
      {"no spans", tc::Report{0, 1, 0, std::nullopt}, false},
      {"32 spans", tc::Report{0, 24, 32, std::nullopt}, false},
      {"an empty site", tc::Report{0, 1, 1, ""}, false},
      {"a site of 253 bytes", tc::Report{0, 1, 1, std::string(253, 's')}, true},
      {"a site of 254 bytes", tc::Report{0, 1, 1, std::string(254, 's')}, false},
      {"the earliest hour", tc::Report{std::numeric_limits<std::int32_t>::min(), 1, 1, std::nullopt}, true},
      {"focus over 0 days", tc::FocusDays{0, 0}, false},
      {"focus over 31 days", tc::FocusDays{-5, 31}, true},
      {"focus over 32 days", tc::FocusDays{0, 32}, false},
  };
  for (const auto& c : times) EXPECT_EQ(time_call_is_valid(c.call), c.valid) << c.name;

  struct FocusCase {
    const char* name;
    time::FocusControl control;
    bool valid;
  };
  // A focus session lasts 5 to 180 minutes, both ends included, and the second argument of Start
  // does not affect the verdict in the rows that pass. Stop and Skip carry nothing that could be
  // refused.
  const FocusCase controls[] = {
      {"4 minutes", fc::Start{4, false}, false},   {"5 minutes", fc::Start{5, true}, true},
      {"180 minutes", fc::Start{180, false}, true}, {"181 minutes", fc::Start{181, false}, false},
      {"allow no site", fc::Allow{""}, false},     {"allow a site", fc::Allow{"a.example"}, true},
      {"allow 254 bytes", fc::Allow{std::string(254, 'a')}, false},
      {"stop", fc::Stop{}, true},                  {"skip", fc::Skip{}, true},
  };
  for (const auto& c : controls) EXPECT_EQ(focus_control_is_valid(c.control), c.valid) << c.name;

  // Both ends of the range 0 to 4096 are allowed, and fractions too. Negative zero compares equal
  // to zero, so a test on the sign bit would wrongly refuse it.
  for (const double v : {0.0, 4096.0, -0.0, 12.5}) {
    EXPECT_TRUE(panel_rect_is_valid({v, v, v, v})) << v;
    EXPECT_TRUE(panel_layout_is_valid({v, {v, v, v, v}, std::nullopt})) << v;
  }
  // Puts the bad value in one place at a time: the last and the first field of a rectangle, then
  // the height, the rectangle and the optional sheet of a layout. A check that skipped one of
  // these places would fail on its own line, with the value printed.
  for (const double v : {kNaN, kInf, -kInf, -1.0, 4096.5}) {
    EXPECT_FALSE(panel_rect_is_valid({0, 0, 0, v})) << v;
    EXPECT_FALSE(panel_rect_is_valid({v, 0, 0, 0})) << v;
    EXPECT_FALSE(panel_layout_is_valid({v, {}, std::nullopt})) << "height " << v;
    EXPECT_FALSE(panel_layout_is_valid({10, {0, v, 1, 1}, std::nullopt})) << "field " << v;
    EXPECT_FALSE(panel_layout_is_valid({10, {}, PanelRect{0, 0, v, 1}})) << "sheet " << v;
  }
}

// The closing true is the enabled flag. The test of stored servers needs it on, since it expects
// plain http to turn it off.
connections::WorkServerV1 http_server(std::string url) {
  return {"docs", "Docs", connections::transport::Http{std::move(url), connections::WorkServerAuthV1::Bearer}, true};
}

// The command is fixed, so a row decides only the arguments and the environment; a test of the
// command itself has to change it afterwards.
connections::WorkServerV1 stdio_server(std::vector<std::string> args, std::vector<connections::WorkServerEnvV1> env) {
  return {"files", "Files", connections::transport::Stdio{"npx", std::move(args), std::move(env)}, true};
}

// Keeps an https address that passes, which leaves the id and the name to decide the verdict.
connections::WorkServerV1 named(std::string id, std::string name) {
  auto server = http_server("https://mcp.example/");
  server.id = std::move(id);
  server.name = std::move(name);
  return server;
}

// Numbers the names V0, V1 and so on because repeated names are refused: with one name for all,
// the row of 32 variables would fail for the wrong reason.
std::vector<connections::WorkServerEnvV1> env_named(std::size_t count) {
  std::vector<connections::WorkServerEnvV1> env;
  for (std::size_t i = 0; i < count; ++i) env.push_back({"V" + std::to_string(i), false, "x"});
  return env;
}

TEST(ServerDraftCheck, IdNameAddressAndLocalProgram) {
  struct Case {
    const char* name;
    connections::WorkServerV1 server;
    bool valid;
  };
  // An id has 1 to 40 bytes in lower case, with hyphens only inside. Plain http is for loopback
  // hosts, and the host is compared whole: localhost.example begins like localhost but is refused.
  // The scheme must be in lower case. Repeated variable names are found even when not adjacent, as
  // in B, A, B, and even when one is a secret. A secret must come without a value. The NUL row
  // gives its length, 3, because a plain literal would end at the NUL and pass as "a".
  const Case cases[] = {
      {"a-b", named("a-b", "Docs"), true},
      {"an id of 40 bytes", named(std::string(40, 'a'), "Docs"), true},
      {"an id of 41 bytes", named(std::string(41, 'a'), "Docs"), false},
      {"an id ending in a hyphen", named("a-", "Docs"), false},
      {"an id beginning with a hyphen", named("-a", "Docs"), false},
      {"an id in capitals", named("A", "Docs"), false},
      {"an empty id", named("", "Docs"), false},
      {"a name with a tab", named("a", "Do\tcs"), false},
      {"a name with a line break", named("a", "Do\ncs"), false},
      {"a name of 40 characters", named("a", std::string(40, 'n')), true},
      {"a name of 41 characters", named("a", std::string(41, 'n')), false},
      {"https", http_server("https://mcp.example/sse"), true},
      {"https in capitals", http_server("HTTPS://x"), false},
      {"ftp", http_server("ftp://x"), false},
      {"https without a host", http_server("https://"), false},
      {"bare http", http_server("http://"), false},
      {"plain http to a public host", http_server("http://mcp.example/"), false},
      {"plain http to localhost", http_server("http://localhost:3000/mcp"), true},
      {"plain http to 127.8.0.1", http_server("http://127.8.0.1/"), true},
      {"plain http to [::1]", http_server("http://[::1]:8080/"), true},
      {"plain http to a name under localhost's label", http_server("http://localhost.example/"), false},
      {"an empty argument", stdio_server({"-y", ""}, {}), true},
      {"64 arguments", stdio_server(std::vector<std::string>(64, "a"), {}), true},
      {"65 arguments", stdio_server(std::vector<std::string>(65, "a"), {}), false},
      {"an argument with a control character", stdio_server({"a\x7f"}, {}), false},
      {"32 variables", stdio_server({}, env_named(32)), true},
      {"33 variables", stdio_server({}, env_named(33)), false},
      {"a name beginning with a digit", stdio_server({}, {{"1A", false, "x"}}), false},
      {"capitals, digits and underscores", stdio_server({}, {{"API_KEY_2", false, "x"}}), true},
      {"two of one name", stdio_server({}, {{"B", false, "x"}, {"A", false, "y"}, {"B", true, std::nullopt}}), false},
      {"a secret with a value", stdio_server({}, {{"TOKEN", true, "v"}}), false},
      {"a secret without one", stdio_server({}, {{"TOKEN", true, std::nullopt}}), true},
      {"a value of 4,096 bytes", stdio_server({}, {{"V", false, std::string(4096, 'v')}}), true},
      {"a value of 4,097 bytes", stdio_server({}, {{"V", false, std::string(4097, 'v')}}), false},
      {"a value holding NUL", stdio_server({}, {{"V", false, std::string("a\0b", 3)}}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(work_server_draft_is_valid(c.server), c.valid) << c.name;
  auto blank_command = stdio_server({}, {});
  // std::get throws if the transport holds another alternative, so this line relies on
  // stdio_server having built a Stdio.
  std::get<connections::transport::Stdio>(blank_command.transport).command = " ";
  EXPECT_FALSE(work_server_draft_is_valid(blank_command));
}

TEST(ServerDraftCheck, AStoredPlainHttpServerIsKeptSwitchedOff) {
  EXPECT_EQ(work_server_from_file(http_server("https://mcp.example/")), http_server("https://mcp.example/"));
  for (const char* url : {"http://mcp.example/", "http://"}) {
    const auto kept = work_server_from_file(http_server(url));
    ASSERT_TRUE(kept.has_value()) << url;
    auto expected = http_server(url);
    expected.enabled = false;
    EXPECT_EQ(*kept, expected) << url;
  }
  EXPECT_EQ(work_server_from_file(http_server("ftp://x")), std::nullopt);
  EXPECT_EQ(work_server_from_file(named("A", "Docs")), std::nullopt);
}

TEST(SmallRoutines, PlainTextAndDecisionChoices) {
  EXPECT_FALSE(is_plain_text("", 1));
  std::string forty;
  // Two bytes in UTF-8 for one character, so the text passes a limit of 40 only if characters are
  // counted, not bytes. One more letter makes 41 and fails.
  for (int i = 0; i < 40; ++i) forty += "\u00E9";  // 80 bytes, 40 characters
  EXPECT_TRUE(is_plain_text(forty, 40));
  EXPECT_FALSE(is_plain_text(forty + "e", 40));
  // U+0085 is a control character outside ASCII, so looking only below 0x20 and at 0x7F would miss
  // it. The lone byte 0xFF further down can never occur in valid UTF-8.
  EXPECT_FALSE(is_plain_text("a\u0085b", 40));
  EXPECT_FALSE(is_plain_text("a\x7f", 40));
  EXPECT_FALSE(is_plain_text("  ", 40));
  EXPECT_FALSE(is_plain_text("\xff", 40));
  // Outer spaces are allowed when something else is there, and they count: this text has exactly
  // the 3 characters permitted.
  EXPECT_TRUE(is_plain_text(" a ", 3));

  EXPECT_EQ(decision_choice_from_text("recommended"), WorkDecisionChoiceV1::Recommended);
  EXPECT_EQ(decision_choice_from_text("standard"), WorkDecisionChoiceV1::Standard);
  EXPECT_EQ(decision_choice_from_text("off"), WorkDecisionChoiceV1::Off);
  // The match is exact, with no trimming and no folding of case, and an unknown text gives no
  // value instead of a default choice.
  for (const char* text : {"Recommended", "", "off ", "OFF"}) {
    EXPECT_EQ(decision_choice_from_text(text), std::nullopt) << text;
  }
}

}  // namespace nomvel::ipc::call_checks_test
