/*
 * Checks how a tool call, given as a tool name and JSON arguments, becomes a typed step or a
 * refusal text. Parsing trims and clamps the arguments and then applies admission rules, which for
 * a plain page read depend on the addresses the run remembers and on any records passed in. The
 * run is therefore shared state: a test that first expects a refusal and then remembers the
 * address relies on that order. Later tests feed parsed or hand-built steps to the helpers that
 * follow redirects, compare steps, hold back reads for account tasks and recognise private pages.
 */
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/app/work_lead/hands.hpp"
#include "nomvel/app/work_lead/run.hpp"

namespace hand_steps_test {

using namespace nomvel::app::work_lead;
namespace ids = cw::ids;
namespace sk = cw::runtime::step_kind;
using nlohmann::json;

// Gives a run with fresh ids that knows no page address yet. Each test makes its own, because
// remembered addresses stay with the run and would change what later reads are allowed to do.
std::shared_ptr<WorkRunHandle> bare_run() {
  return new_work_run_handle(ids::WorkExecutionId::generate(), ids::WorkAttemptId::generate(),
                             ids::WorkPlanNodeId::generate(), "reply", cw::WorkOutputReview::Mechanical, nullptr, {});
}

// Turns either outcome into a string, so that one comparison covers both. An accepted step becomes
// a marker that equals no refusal text, and error() is asked for only when there is an error.
std::string refusal_of(const HandStepOrRefusal& step) { return step ? std::string("<step>") : step.error(); }

// The step has to be accepted and has to be a page read: std::get throws on another kind. The
// reference points into the argument, so with a temporary it may be used only within the same full
// expression.
const sk::Read& read_of(const HandStepOrRefusal& step) { return std::get<sk::Read>(*step); }

// The arguments are kept as JSON text and parsed row by row, so a row can also pass something that
// is not an object, such as a list or a bare string.
struct ParseCase {
  const char* tool;
  std::string arguments;
  // Empty when the step is taken.
  std::string refusal;
};

TEST(HandStepParse, RequiredArgumentsNamesAndBoundsRefuseWithTheirTexts) {
  auto run = bare_run();
  // One character over the limit of 512 for a query, as the next string is one byte over the 3500
  // allowed for text.
  const std::string long_query(513, 'q');
  const std::string text_3501(3501, 't');
  // White space alone counts as missing for url and goal. A start without a scheme may be a site
  // but not a site with a path, so shop.example/path is refused. An unknown tool is refused by
  // name even when its arguments are a list, while a known tool given a bare string reports its
  // first required argument as missing.
  const std::vector<ParseCase> cases = {
      {"read", R"({})", "url is required"},
      {"read", R"({"url":"   "})", "url is required"},
      {"browse", R"({"goal":"find"})", "start is required"},
      {"browse", R"({"start":"shop.example","goal":" \n "})", "goal is required"},
      {"browse", R"({"start":"shop.example/path","goal":"find"})",
       "start is an https page or a bare site such as maker.example"},
      {"list", R"({"path":""})", "path is required"},
      {"read_file", R"({"limit":4})", "path is required"},
      {"edit_file", R"({"path":"a.txt","new":"x"})", "old is required"},
      {"edit_file", R"({"path":"a.txt","old":"x"})", "new is required"},
      {"write_file", R"({"path":"a.txt"})", "content is required"},
      {"run_command", R"({"command":"ls"})", "cwd is required"},
      {"run_command", R"({"cwd":"/w"})", "command is required"},
      {"search_files", R"({"path":"src"})", "query is required"},
      {"web_search", R"({"query":"a; b"})", "query is one question: search each question in its own call"},
      {"web_search", R"({"query":"a | b"})", "query is one question: search each question in its own call"},
      {"web_search", R"({"query":")" + long_query + R"("})", "query is one line of at most 512 characters"},
      {"browse", R"({"start":"shop.example","goal":"g","text":")" + text_3501 + R"("})", "text is at most 3500 bytes"},
      {"move_file", R"({"from":"a","to":"b"})", "move_file is not a tool here"},
      {"web_fetch", R"([])", "web_fetch is not a tool here"},
      {"read", R"("https://shop.example/a")", "url is required"},
  };
  for (const ParseCase& c : cases) {
    EXPECT_EQ(refusal_of(parse_hand_step(c.tool, json::parse(c.arguments), *run)), c.refusal)
        << c.tool << " " << c.arguments;
  }
}

TEST(HandStepParse, ReadsRewriteOnlyTheLowerCasePlainSchemeAndBrowsesStartOnTheSite) {
  auto run = bare_run();
  const auto read = parse_hand_step("read", json{{"url", " http://shop.example/a "}}, *run);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read_of(read).url, "https://shop.example/a");
  // A missing goal is what marks a plain read. A browse becomes the same kind of step, but with a
  // goal.
  EXPECT_FALSE(read_of(read).goal);
  // Left as given, the upper-case scheme is no site's own https page.
  EXPECT_EQ(refusal_of(parse_hand_step("read", json{{"url", "HTTP://shop.example/a"}}, *run)), kHandReadRefusal);

  struct Start {
    const char* given;
    const char* start;
  };
  for (const Start& row : std::vector<Start>{{"shop.example/", "https://shop.example/"},
                                             {"www.www.shop.example", "https://shop.example/"},
                                             {"http://http://www.shop.example//", "https://shop.example/"},
                                             {"https://shop.example/s?q=desk&p=2", "https://shop.example/s?q=desk&p=2"},
                                             {"gmail.com", "https://mail.google.com/"}}) {
    const auto browse = parse_hand_step("browse", json{{"start", row.given}, {"goal", "find desks"}}, *run);
    ASSERT_TRUE(browse) << row.given << ": " << browse.error();
    EXPECT_EQ(read_of(browse).url, row.start) << row.given;
  }
}

TEST(HandStepParse, GoalWordsAndTextLinesAreNormalisedWithinTheirLimits) {
  auto run = bare_run();
  // Takes the arguments by value so that the start can be added without changing the caller's
  // object.
  const auto browse = [&](json arguments) {
    arguments["start"] = "shop.example";
    return parse_hand_step("browse", arguments, *run);
  };
  const std::string goal_600(600, 'g');
  // 600 bytes is the last length taken; the next check adds one byte and is refused.
  EXPECT_TRUE(browse({{"goal", goal_600}}));
  EXPECT_EQ(refusal_of(browse({{"goal", goal_600 + "g"}})),
            "goal is at most 600 bytes: give longer exact words as text or draft");
  // Runs of white space count as one space, so 300 two-byte words with long gaps stay within the limit.
  std::string spaced;
  for (int i = 0; i < 200; ++i) spaced += "ab \n\t  ";
  const auto joined = browse({{"goal", spaced}});
  ASSERT_TRUE(joined) << joined.error();
  // The limit applies after the joining. The raw goal has 200 * 7 = 1400 bytes, but 200 words of
  // two bytes with 199 single spaces between them make 599, just under 600.
  EXPECT_EQ(read_of(joined).goal->size(), 200u * 3 - 1);
  EXPECT_EQ(read_of(browse({{"goal", "find   the\n\ndesk"}})).goal, "find the desk");

  struct Text {
    const char* given;
    std::optional<std::string> kept;
  };
  // Text is to be typed as given, so it is changed far less than a goal. Both \r\n and a lone \r
  // become \n and line ends at the close are dropped, but leading line breaks, indents and inner
  // spaces stay. Text made of blank lines alone counts as not given.
  for (const Text& row : std::vector<Text>{{"\r\n \r\n", std::nullopt},
                                           {"a\r\nb\rc\n\n", "a\nb\nc"},
                                           {"\n  lead and  inner\n\nlines", "\n  lead and  inner\n\nlines"}}) {
    const auto step = browse({{"goal", "type it"}, {"text", row.given}});
    ASSERT_TRUE(step) << step.error();
    EXPECT_EQ(read_of(step).verbatim, row.kept) << row.given;
  }
  // Exactly at the limit; 3501 bytes are refused in the table of the first test.
  EXPECT_TRUE(browse({{"goal", "type it"}, {"text", std::string(3500, 't')}}));
}

TEST(HandStepParse, SearchesMoveTheSiteOperatorToTheEnd) {
  auto run = bare_run();
  struct Row {
    const char* given;
    const char* query;
  };
  // Moving the operator rebuilds the query with single spaces, so "a  b" becomes "a b". When the
  // operator already stands last nothing is moved, and the double space in "oak  desks" survives
  // the trimming. The operator is found in either case and keeps the case it was written in.
  for (const Row& row : std::vector<Row>{{"site:x.example a  b", "a b site:x.example"},
                                         {"SITE:x.example desks", "desks SITE:x.example"},
                                         {"site:x.example", "site:x.example"},
                                         {"  oak  desks site:x.example ", "oak  desks site:x.example"}}) {
    const auto step = parse_hand_step("web_search", json{{"query", row.given}}, *run);
    ASSERT_TRUE(step) << step.error();
    EXPECT_EQ(std::get<sk::Search>(*step).query, row.query);
  }
}

TEST(HandStepParse, CountsAreClampedAndAnythingButAWholeNumberIsAbsent) {
  auto run = bare_run();
  // A lambda that returns a value cannot use the ASSERT macros, so a refusal is recorded as a
  // failure and an empty step is returned in its place.
  const auto step = [&](const char* tool, json arguments) {
    const auto made = parse_hand_step(tool, arguments, *run);
    EXPECT_TRUE(made) << tool << " " << arguments.dump() << ": " << made.error();
    return made ? *made : HandStep{};
  };
  struct FileRow {
    json arguments;
    std::optional<std::uint32_t> offset;
    std::optional<std::uint32_t> limit;
  };
  // Whole numbers are pulled into range: offset 0 becomes 1, limit 5000 becomes 2000 and limit 0
  // becomes 1. Whole is judged by value, not by notation, so 30.0 counts as 30 and 9e12 is cut to
  // the largest 32-bit value. A negative number, a fraction or a number in quotes is treated as if
  // it had not been given.
  for (const FileRow& row : std::vector<FileRow>{
           {{{"offset", 0}, {"limit", 5000}}, 1u, 2000u},
           {{{"offset", 7}, {"limit", 0}}, 7u, 1u},
           {{{"offset", 9e12}, {"limit", -3}}, 4294967295u, std::nullopt},
           {{{"offset", 2.5}, {"limit", "40"}}, std::nullopt, std::nullopt},
           {{{"limit", 30.0}}, std::nullopt, 30u},
       }) {
    json arguments = row.arguments;
    arguments["path"] = "/w/notes.txt";
    const auto file = std::get<sk::ReadFile>(step("read_file", arguments));
    EXPECT_EQ(file.offset, row.offset) << row.arguments.dump();
    EXPECT_EQ(file.limit, row.limit) << row.arguments.dump();
  }
  // Depth is held between 1 and 3. A boolean is not taken as a number, so true leaves the depth
  // unset instead of giving 1.
  EXPECT_EQ(std::get<sk::List>(step("list", {{"path", "/w/src"}, {"depth", 0}})).depth, 1);
  EXPECT_EQ(std::get<sk::List>(step("list", {{"path", "/w/src"}, {"depth", 7}})).depth, 3);
  EXPECT_EQ(std::get<sk::List>(step("list", {{"path", "/w/src"}, {"depth", true}})).depth, std::nullopt);
  // The timeout is held between 1 and 600 seconds, so 0 does not mean that there is no limit.
  EXPECT_EQ(std::get<sk::RunCommand>(step("run_command", {{"cwd", "/w"}, {"command", "ls"}, {"timeout_secs", 0}}))
                .timeout_secs,
            1u);
  EXPECT_EQ(std::get<sk::RunCommand>(step("run_command", {{"cwd", "/w"}, {"command", "ls"}, {"timeout_secs", 900}}))
                .timeout_secs,
            600u);

  // Unlike an address or a goal, old and new are kept with their white space, because trimming
  // would change which part of the file matches and what is written there.
  const auto edit = std::get<sk::EditFile>(step("edit_file", {{"path", "/w/a.txt"}, {"old", " a\n"}, {"new", " x "}}));
  EXPECT_EQ(edit.old, " a\n");
  EXPECT_EQ(edit.new_, " x ");
  // The words are read as given; an empty old text matches everywhere, which the edit's own check refuses.
  EXPECT_EQ(refusal_of(parse_hand_step("edit_file", {{"path", "/w/a.txt"}, {"old", ""}, {"new", " x "}}, *run)),
            "edit_file: the arguments are outside their limits");
  // An empty new text is accepted because it is present; leaving the argument out is what gives
  // "new is required".
  EXPECT_TRUE(parse_hand_step("edit_file", {{"path", "/w/a.txt"}, {"old", " a"}, {"new", ""}}, *run));
  EXPECT_TRUE(edit.replacements.empty());
  EXPECT_EQ(std::get<sk::WriteFile>(step("write_file", {{"path", "/w/a.txt"}, {"content", "  kept \n"}})).content,
            "  kept \n");
  // A blank glob is dropped, and so is a regex flag given as a number, without refusing the call.
  const auto search = std::get<sk::SearchFiles>(
      step("search_files", {{"path", "/w/src"}, {"query", "todo"}, {"glob", " "}, {"regex", 1}}));
  EXPECT_EQ(search.glob, std::nullopt);
  EXPECT_EQ(search.regex, std::nullopt);
}

TEST(HandStepAdmit, PlainReadsTakeKnownAddressesOrASitesOwnPlainPage) {
  auto run = bare_run();
  // The checks below compare the refusal with this same constant, so they could not notice a
  // change to its wording. The fixed length catches an edit that makes it longer or shorter.
  EXPECT_EQ(kHandReadRefusal.size(), 208u);
  // Each address steps over one bound of a plain page: a fourth path segment, an upper-case
  // letter, a query, a port and a segment of 41 characters. The addresses accepted below sit just
  // inside, with three segments and with 40 characters.
  const std::vector<std::string> refused = {"https://shop.example/a/b/c/d", "https://shop.example/a/B/c",
                                            "https://shop.example/a?q=1", "https://shop.example:8443/a",
                                            "https://shop.example/" + std::string(41, 'a')};
  EXPECT_TRUE(parse_hand_step("read", json{{"url", "https://shop.example/a/b/c"}}, *run));
  EXPECT_TRUE(parse_hand_step("read", json{{"url", "https://shop.example/" + std::string(40, 'a')}}, *run));
  EXPECT_TRUE(parse_hand_step("read", json{{"url", "https://shop.example/a-b/c_d/e.html"}}, *run));
  // This has to run before the addresses are remembered further down, since the same run then
  // accepts them.
  for (const std::string& address : refused) {
    EXPECT_EQ(refusal_of(parse_hand_step("read", json{{"url", address}}, *run)), kHandReadRefusal) << address;
  }
  // Credentials and fragments stay refused, known or not: no page step carries them.
  const std::vector<std::string> never = {"https://u:p@shop.example/a", "https://shop.example/a#top"};
  // The second parse comes after the address was remembered, which shows that knowing it does not
  // lift this refusal.
  for (const std::string& address : never) {
    EXPECT_EQ(refusal_of(parse_hand_step("read", json{{"url", address}}, *run)), kHandReadRefusal) << address;
    remember_page_url(*run, address);
    EXPECT_FALSE(parse_hand_step("read", json{{"url", address}}, *run)) << address;
  }
  for (const std::string& address : refused) remember_page_url(*run, address);
  // The same five addresses are now taken. Being known to the run replaces the test of the
  // address's shape.
  for (const std::string& address : refused) {
    EXPECT_TRUE(parse_hand_step("read", json{{"url", address}}, *run)) << address;
  }
  // Known or not, an address on this machine or its network is not read.
  for (const char* local : {"https://127.0.0.1/x", "https://192.168.1.4/router", "https://printer.local/"}) {
    remember_page_url(*run, local);
    EXPECT_EQ(refusal_of(parse_hand_step("read", json{{"url", local}}, *run)), kHandReadRefusal) << local;
  }
  // A browse may start anywhere the person named; only a plain read is held to the run's addresses.
  EXPECT_TRUE(parse_hand_step("browse", json{{"start", "https://shop.example/A?q=1"}, {"goal", "look"}}, *run));
}

TEST(HandStepAdmit, AccountTasksRefuseOnlyPlainReads) {
  auto run = bare_run();
  // Fixes the length for the same reason as with the read refusal: the comparison below uses the
  // constant itself.
  EXPECT_EQ(kHandAccountReadRefusal.size(), 249u);
  PartRequest account{
      .title = "Inbox", .goal = "check my inbox", .brief = "", .fields = {}, .draft = {}, .site = {}, .service = {}};
  PartRequest research{.title = "Plans",
                       .goal = "compare pricing plans",
                       .brief = "",
                       .fields = {},
                       .draft = {},
                       .site = {},
                       .service = {}};
  // The address has a plain shape, so parsing accepts it even on an empty run. The refusal below
  // therefore comes from the account check and not from admission.
  const HandStep plain = *parse_hand_step("read", json{{"url", "https://mail.example/in"}}, *run);
  const HandStep browse = *parse_hand_step("browse", json{{"start", "mail.example"}, {"goal", "open inbox"}}, *run);
  // The request's goal decides: checking an inbox is an account task, comparing pricing plans is
  // not. A step that is let through comes back unchanged.
  EXPECT_EQ(refusal_of(account_task_hint(account, plain)), kHandAccountReadRefusal);
  EXPECT_EQ(*account_task_hint(account, browse), browse);
  EXPECT_EQ(*account_task_hint(research, plain), plain);
}

TEST(HandStepAdmit, PlainReadsInheritTheShapeTheirRecordsAgreeOn) {
  auto run = bare_run();
  namespace coll = cw::collection;
  const auto shape = [](const char* title, const char* column) {
    return coll::WorkBrowseCollection{
        .title = title,
        .columns = {coll::WorkBrowseColumn{.name = column, .value = coll::browse_value::Text{}}},
        .max_items = 5};
  };
  const std::string page = "https://shop.example/desks";
  // The records have two lists: entries for a page, with its address, a name and a shape, and
  // entries for a site, with its host and a shape.
  struct Row {
    const char* name;
    HandRecordsView records;
    std::optional<coll::WorkBrowseCollection> inherited;
  };
  // The entries for the page are tried first and have to agree on name and shape; if they do not,
  // the site's shape is used, or none when the site has no entry. For a site it is the columns
  // that have to agree, not the titles: in the last row both entries have the column colour, so
  // the first one, titled Site, is inherited. With colour against size nothing is.
  const std::vector<Row> rows = {
      {"records agree",
       {{{page, "Desk", shape("Desks", "price")}, {page, "Desk", shape("Desks", "price")}}, {}},
       shape("Desks", "price")},
      {"records differ",
       {{{page, "Desk", shape("Desks", "price")}, {page, "Desk", shape("Desks", "size")}},
        {{"shop.example", shape("Site", "colour")}}},
       shape("Site", "colour")},
      {"names differ",
       {{{page, "Desk", shape("Desks", "price")}, {page, "Lamp", shape("Desks", "price")}}, {}},
       std::nullopt},
      {"site shape from www", {{}, {{"shop.example", shape("Site", "colour")}}}, shape("Site", "colour")},
      {"host with two shapes",
       {{}, {{"shop.example", shape("Site", "colour")}, {"shop.example", shape("Other", "size")}}},
       std::nullopt},
      {"same columns twice",
       {{}, {{"shop.example", shape("Site", "colour")}, {"shop.example", shape("B", "colour")}}},
       shape("Site", "colour")},
  };
  for (const Row& row : rows) {
    const std::string address =
        std::string_view(row.name) == "site shape from www" ? "https://www.shop.example/desks" : page;
    const auto step = parse_hand_step("read", json{{"url", address}}, *run, &row.records);
    ASSERT_TRUE(step) << row.name << ": " << step.error();
    EXPECT_EQ(read_of(step).collection, row.inherited) << row.name;
  }
  // A shape the call gives is kept; a browse never inherits.
  const HandRecordsView site{{}, {{"shop.example", shape("Site", "colour")}}};
  const json own = json::parse(
      R"({"title":"Own","columns":[{"name":"size","value":{"kind":"text"},"required":false}],"max_items":3})");
  EXPECT_EQ(read_of(parse_hand_step("read", json{{"url", page}, {"records", own}}, *run, &site)).collection->title,
            "Own");
  // This start is on the host that has a recorded shape, so it is the goal that keeps the shape
  // from being inherited.
  EXPECT_FALSE(
      read_of(parse_hand_step("browse", json{{"start", "shop.example"}, {"goal", "g"}}, *run, &site)).collection);
  // A malformed shape refuses the whole call; it is not dropped in favour of an inherited one.
  EXPECT_EQ(refusal_of(parse_hand_step("read", json{{"url", page}, {"records", {{"title", 3}}}}, *run)),
            coll::kBrowseCollectionRefusal);
}

TEST(HandStepAdmit, AStepOutsideItsKindsLimitsIsRefusedByToolName) {
  auto run = bare_run();
  // The address alone would be admitted, so the refusal comes from having exact words without a
  // goal. The step is built by hand because admission is called directly here, without the
  // parser's own checks.
  sk::Read read{.url = "https://shop.example/a", .goal = std::nullopt, .verbatim = "words without a goal"};
  EXPECT_EQ(refusal_of(admit_hand_step("read", read, *run)), "read: the arguments are outside their limits");
  // Through the parser an empty path would already stop at "path is required", so the direct call
  // is what reaches this limit.
  EXPECT_EQ(refusal_of(admit_hand_step("list", sk::List{"", 2}, *run)), "list: the arguments are outside their limits");
}

TEST(HandStepOther, RedirectsVerbatimWordsAndSameness) {
  auto run = bare_run();
  const HandStep search = *parse_hand_step("web_search", json{{"query", "desks"}}, *run);
  EXPECT_EQ(refusal_of(follow_redirect_read(search, "https://shop.example/b", *run)),
            "only a page read follows a redirect");
  const HandStep browse =
      *parse_hand_step("browse", json{{"start", "shop.example"}, {"goal", "fill the form"}, {"text", "Ann"}}, *run);
  // Following a redirect replaces the address and keeps the goal and the exact words. The target
  // has an upper-case letter and a query, which is accepted because a browse is not held to the
  // shape of a plain page.
  const auto followed = follow_redirect_read(browse, "https://shop.example/Next?x=1", *run);
  ASSERT_TRUE(followed) << followed.error();
  EXPECT_EQ(read_of(followed).url, "https://shop.example/Next?x=1");
  EXPECT_EQ(read_of(followed).goal, "fill the form");
  EXPECT_EQ(read_of(followed).verbatim, "Ann");
  // A plain read's redirect target passes the read's own admission.
  const HandStep plain = *parse_hand_step("read", json{{"url", "https://shop.example/a"}}, *run);
  EXPECT_EQ(refusal_of(follow_redirect_read(plain, "https://elsewhere.example/x?y=2", *run)), kHandReadRefusal);

  const auto words = [](const char* tool, json arguments) { return browse_verbatim_words(tool, arguments); };
  EXPECT_EQ(words("browse", {{"draft", "d1"}, {"text", "hi"}}).error(), "give draft or text, not both");
  // Blank text counts as not given, so it does not clash with the draft, and the draft's name is
  // trimmed.
  EXPECT_EQ(words("browse", {{"draft", " d1 "}, {"text", " "}})->draft, "d1");
  EXPECT_EQ(words("browse", {{"text", "hi"}})->text, "hi");
  // For a tool other than browse both arguments are ignored, so giving the two together is no
  // error either.
  EXPECT_FALSE(words("read", {{"draft", "d1"}, {"text", "hi"}})->text);

  const auto step = [&](const char* tool, json arguments) {
    const auto made = parse_hand_step(tool, arguments, *run);
    EXPECT_TRUE(made) << tool << " " << arguments.dump();
    return made ? *made : HandStep{};
  };
  const HandStep browse_other_start =
      step("browse", {{"start", "https://shop.example/cart"}, {"goal", "fill the form"}, {"text", "Ann"}});
  struct Same {
    HandStep a;
    HandStep b;
    bool same;
  };
  // Sameness looks at what a step does more than at where: a browse goes by goal and words and not
  // by start, a file search by its query and not its path, a command by its text and not its
  // folder, a move by its source and not its target. A plain read and a browse of one address
  // differ, as do steps of different kinds. Two Turn steps are not the same even when both are
  // empty.
  const std::vector<Same> rows = {
      {browse, browse_other_start, true},
      {browse, step("browse", {{"start", "shop.example"}, {"goal", "fill the form"}, {"text", "Bo"}}), false},
      {plain, step("browse", {{"start", "https://shop.example/a"}, {"goal", "g"}}), false},
      {plain, step("read", {{"url", "https://shop.example/a"}}), true},
      {search, step("web_search", {{"query", "desks"}}), true},
      {step("search_files", {{"path", "/w/a"}, {"query", "x"}}),
       step("search_files", {{"path", "/w/b"}, {"query", "x"}}), true},
      {step("run_command", {{"cwd", "/w/a"}, {"command", "ls"}}),
       step("run_command", {{"cwd", "/w/b"}, {"command", "ls"}}), true},
      {step("list", {{"path", "/w/a"}}), step("read_file", {{"path", "/w/a"}}), false},
      {sk::MoveFile{.from = "a", .to = "b", .decision = {}}, sk::MoveFile{.from = "a", .to = "c", .decision = {}},
       true},
      {sk::Turn{}, sk::Turn{}, false},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(same_hand_step(rows[i].a, rows[i].b), rows[i].same) << i;
}

TEST(HandStepOther, PrivateAppPagesAndReads) {
  // Builds the step directly, so that parsing cannot rewrite the start or refuse it before the
  // check under test sees it.
  const auto browse = [](const char* start, const char* goal) -> HandStep {
    return sk::Read{.url = start, .goal = std::string(goal), .verbatim = {}};
  };
  struct Page {
    const char* address;
    bool private_page;
  };
  for (const Page& row : std::vector<Page>{{"https://127.0.0.1:3000/", true},
                                           {"https://board.test/x", true},
                                           {"https://linear.app/team", true},
                                           {"https://mail.google.com/mail/u/0/", true},
                                           {"https://github.com/notifications", true},
                                           {"https://[::1]/", false},
                                           {"https://10.0.0.2/", false},
                                           {"https://shop.example/", false},
                                           {"not an address", false}}) {
    EXPECT_EQ(is_private_app_page(sk::Read{.url = row.address, .goal = {}, .verbatim = {}}), row.private_page)
        << row.address;
  }
  // The same kind of address as a search query does not count, since a search opens no page.
  EXPECT_FALSE(is_private_app_page(sk::Search{"https://127.0.0.1/"}));

  struct ReadRow {
    const char* start;
    const char* goal;
    bool only_reads;
  };
  // A goal fails as soon as it asks for a change, even in a second sentence, as with "Then archive
  // them". A change that is ruled out, as in "do not send anything", does no harm, and words are
  // matched whole, so "resend" is not taken for "send". On the notifications page the goal also
  // has to be about notifications: listing pull requests there gives false although it changes
  // nothing.
  for (const ReadRow& row : std::vector<ReadRow>{
           {"https://mail.google.com/", "reply to Anna", false},
           {"https://mail.google.com/", "do not send anything, list unread messages", true},
           {"https://mail.google.com/", "list unread messages. Then archive them", false},
           {"https://mail.google.com/", "list the resend settings", true},
           {"https://github.com/notifications", "list my notifications", true},
           {"https://github.com/notifications", "list open pull requests", false},
           {"https://github.com/notifications", "mark my notifications read", false},
           {"https://board.test/", "show the board", true},
       }) {
    EXPECT_EQ(is_private_app_read(browse(row.start, row.goal)), row.only_reads) << row.goal;
  }
  // The page is private, but without a goal there is nothing to show that the step only reads, so
  // the answer is false.
  EXPECT_FALSE(is_private_app_read(sk::Read{.url = "https://board.test/", .goal = {}, .verbatim = {}}));
}

}  // namespace hand_steps_test
