#include "nomvel/desktop/search_sources.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "admission_stand_ins.hpp"
#include "nomvel/app/actor/requests.hpp"
#include "nomvel/app/shell/dispatch_state.hpp"
#include "nomvel/core/note_records.hpp"
#include "nomvel/core/search/shortcuts.hpp"
#include "nomvel/http/testing/stand_in_server.hpp"
#include "nomvel/json/json.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/manual_asio_timer.hpp"

namespace search_sources_test {

using namespace nomvel;
using namespace nomvel::desktop;
using namespace std::chrono_literals;
using manual_asio_timer::ManualAsioClock;
using manual_asio_timer::ManualTimer;

// Has the canonical form that request_source_notes demands of a profile id, and serves as a note
// id and as part of new-tab session names too. The recording ports check no ids, which is why
// their tests can use "profile-a".
constexpr std::string_view kNote = "01ARZ3NDEKTSV4RRFFQ69G5FAV";

TEST(SearchSourcePlan, TheScopeAndTheLengthDecideWhichSourcesAQueryAsks) {
  struct Case {
    std::string query;
    bool notes_on;
    SearchSourcePlan plan;
  };
  // Each plan reads: ask the notes, ask for suggestions, the text to search. At 300 letters only
  // the suggestions drop out and at 600 the notes do too, yet a shortcut word keeps the
  // suggestions on at that length and stays in the text.
  const Case cases[] = {
      {"rust book", true, {true, true, "rust book"}},
      {"@notes rust", true, {true, false, "rust"}},
      {"@notes", true, {false, false, ""}},          // nothing searched
      {"@tabs rust", true, {false, false, "rust"}},  // the shell's own tabs only
      {"@history rust", true, {false, false, "rust"}},
      {"rust book", false, {false, true, "rust book"}},                     // notes switched off
      {std::string(300, 'a'), true, {true, false, std::string(300, 'a')}},  // too long to suggest
      {std::string(600, 'a'), true, {false, false, std::string(600, 'a')}},
      {"!k " + std::string(600, 'a'), true, {false, true, "!k " + std::string(600, 'a')}},  // a shortcut word
      {"example.org/path", true, {true, false, "example.org/path"}},  // an address stays on the machine
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plan_search_sources(c.query, c.notes_on), c.plan) << c.query.substr(0, 24);
  }
}

// The answer's first element must be the searched text, compared without regard to case or outer
// spaces: "  Rust " passes for "rust". Of the seven entries three survive; the repeat, the empty
// string, the number and the phrase with a control character are dropped.
TEST(SuggestionAnswer, OnlyTheAnswerForTheSearchedTextGivesItsDistinctTrimmedPhrases) {
  using core::search::SearchEngine;
  const auto titles = [](const std::vector<ipc::SearchResult>& results) {
    std::vector<std::string> out;
    for (const auto& r : results) out.push_back(r.title);
    return out;
  };
  const auto read = read_suggestion_answer(
      R"(["  Rust ", ["rust book", "rust book", "  rust lang  ", "", 7, "rust\u0007bell", "rust book 2"]])", "rust",
      SearchEngine::DuckDuckGo, nullptr);
  EXPECT_EQ(titles(read), (std::vector<std::string>{"rust book", "rust lang", "rust book 2"}));
  ASSERT_FALSE(read.empty());
  EXPECT_EQ(read[0].kind, "suggestion");
  EXPECT_EQ(read[0].detail, "DuckDuckGo");
  const auto* page = std::get_if<ipc::search_action::OpenUrl>(&read[0].action);
  ASSERT_NE(page, nullptr);
  EXPECT_NE(page->url.find("duckduckgo.com"), std::string::npos) << page->url;

  // In turn: an answer to another text, an object, an array without a list, a string where the
  // list belongs, and text that is not JSON. Each must give an empty result and not a partial one.
  for (const std::string_view other :
       {R"(["ruby", ["rust book"]])", R"({"q":"rust"})", R"(["rust"])", R"(["rust", "rust book"])", "not json"}) {
    EXPECT_TRUE(read_suggestion_answer(other, "rust", SearchEngine::Google, nullptr).empty()) << other;
  }
  std::string many = R"(["rust", [)";
  // Builds twelve distinct phrases, "rust 0" to "rust 11", so that the count is held down by the
  // cap and not by the removal of duplicates.
  for (int i = 0; i < 12; ++i) many += (i ? ",\"rust " : "\"rust ") + std::to_string(i) + "\"";
  EXPECT_EQ(read_suggestion_answer(many + "]]", "rust", SearchEngine::Bing, nullptr).size(), kMaxSuggestionResults);

  // Through a shortcut the pages and the detail are the shortcut's.
  const auto list = core::search::shortcuts::builtin_search_shortcuts();
  const auto* google = core::search::shortcuts::find_search_shortcut(list, "google");
  ASSERT_NE(google, nullptr);
  const auto shortcut = read_suggestion_answer(R"(["rust", ["rust book"]])", "rust", SearchEngine::Google, google);
  ASSERT_EQ(shortcut.size(), 1u);
  EXPECT_EQ(shortcut[0].detail, google->name);
  EXPECT_EQ(std::get<ipc::search_action::OpenUrl>(shortcut[0].action).url,
            core::search::shortcuts::shortcut_search_url(*google, "rust book")->href());
}

// The sources' world: what the shell was sent, written "<kind> <request id>[ <titles>]", and what was fetched.
class RecordingPorts final : public SearchSourcePorts {
 public:
  std::optional<SearchSourceScope> scope() override { return scope_; }
  bool launcher_shows(std::string_view session_id) override { return session_id == launcher_session; }
  bool notes_enabled() override { return true; }
  // Writes down the limit it was asked for but does not apply it, so a result with fewer notes
  // than `notes` holds shows that the sources cut the list themselves.
  std::optional<std::vector<FoundNote>> list_notes(std::string_view profile, std::string_view text,
                                                   std::size_t limit) override {
    record("notes " + std::string(profile) + " " + std::string(text) + " " + std::to_string(limit));
    return notes;
  }
  std::optional<SuggestionSettings> read_suggestion_settings() override { return settings; }
  // Called from a pool thread, as it may block. The line is recorded before the answer is
  // produced, so a test can see the request while fetch_through is still waiting.
  std::optional<std::string> fetch_suggestions(const std::string& url) override {
    record("fetch " + url);
    return fetch_through ? fetch_through(url) : answer;
  }
  void add_results(std::uint64_t, const ipc::SearchContext& context, std::vector<ipc::SearchResult> results) override {
    std::string line = "add " + context.request_id;
    for (const auto& r : results) line += " " + r.title;
    record(std::move(line));
  }
  void no_sources(std::uint64_t, const ipc::SearchContext& context) override { record("end " + context.request_id); }

  // The lock is released before the notification, so a woken run_until can take the mutex straight
  // away.
  void record(std::string line) {
    {
      std::lock_guard lock(mutex);
      lines.push_back(std::move(line));
    }
    changed.notify_all();
  }
  // Gives a copy taken under the lock, since pool threads may add lines while the test reads. Two
  // calls can therefore differ; a test that compares several lines keeps one copy.
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return lines;
  }

  // Window, profile, space and whether it is private. The first three match what context() builds,
  // so a request counts as still shown until a test changes one of them.
  std::optional<SearchSourceScope> scope_ = SearchSourceScope{"1", "profile-a", "space-a", false};
  std::string launcher_session = "4";
  // One note more than the three that are asked for: the expected "add r1 Rust notes Two Three"
  // holds only if "Four" is cut off.
  std::optional<std::vector<FoundNote>> notes = std::vector<FoundNote>{{std::string(kNote), "Rust notes", "ownership"},
                                                                       {std::string(kNote), "Two", ""},
                                                                       {std::string(kNote), "Three", ""},
                                                                       {std::string(kNote), "Four", ""}};
  std::optional<SuggestionSettings> settings =
      suggestion_settings_from(std::nullopt, true, std::nullopt);  // DuckDuckGo, allowed
  std::optional<std::string> answer = std::string(R"(["rust", ["rust book"]])");
  // When set, the suggestions are fetched through it instead of answering `answer`.
  std::function<std::optional<std::string>(const std::string&)> fetch_through;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> lines;
};

class SearchSourcesRun : public ::testing::Test {
 protected:
  // ManualTimer finds its time through this static pointer, so it has to be set before a request
  // starts and cleared before `clock` is destroyed. Only one such fixture can be alive at a time.
  SearchSourcesRun() { ManualAsioClock::source = &clock; }
  ~SearchSourcesRun() override { ManualAsioClock::source = nullptr; }

  // The default session "4" equals the ports' launcher_session, so a request that names no session
  // passes as one from the launcher on screen.
  ipc::SearchContext context(std::string request, std::string session = "4") const {
    return {"1", std::move(session), std::move(request), "profile-a", "space-a"};
  }
  // The timer type is a template argument, which puts the sources' delays on the manual clock: no
  // delay passes until a test advances it.
  void start(const ipc::SearchContext& c, std::string query) { sources->start<ManualTimer>(1, c, std::move(query)); }
  // Runs the io_context with the clock moved on by `step` until `done` holds over what the shell was sent, or the
  // sources are idle; the blocking jobs answer from the pool's threads meanwhile.
  template <class Done>
  bool run_until(Done done, std::chrono::milliseconds step = 10ms) {
    // The limit is real time, since the manual clock may stand still. A condition that never holds
    // makes the test fail after ten seconds instead of hanging.
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < give_up) {
      io.poll();
      // An io_context that runs out of work stops, and a stopped one runs nothing at the next poll
      // until it is restarted.
      io.restart();
      if (done(ports->seen())) return true;
      // Time moves only after `done` was checked, so a condition that already holds costs no step.
      // A step of zero leaves the clock alone and just waits for the pool.
      clock.advance(step);
      std::unique_lock lock(ports->mutex);
      // Wakes on a new line or after a millisecond, whichever is first. A notification sent before
      // the wait began is missed, but that costs one short round, because the loop looks at the
      // lines again anyway.
      ports->changed.wait_for(lock, 1ms);
    }
    return false;
  }
  // Looks for the whole line, so "end r1" is not taken for "end r10". Lines left from an earlier
  // request of the same name would satisfy it at once, hence the clearing of `lines` between
  // cases.
  bool ended(std::string_view request) {
    return run_until([&](const std::vector<std::string>& lines) {
      return std::ranges::find(lines, "end " + std::string(request)) != lines.end();
    });
  }

  // Destroyed in reverse order: the sources, which hold the ports and the context's executor, go
  // first and the clock goes last.
  platform::ManualClock clock;
  asio::io_context io;
  std::shared_ptr<RecordingPorts> ports = std::make_shared<RecordingPorts>();
  std::shared_ptr<SearchSources> sources = std::make_shared<SearchSources>(ports, io.get_executor());
};

// Five lines are expected: one request and one result for each of the two sources, then the end.
// Only the order within a source is checked, because the clock moves on each round whether or not
// a pool thread has answered.
TEST_F(SearchSourcesRun, NotesAndSuggestionsEachAnswerOnceThenTheTaskEnds) {
  start(context("r1"), "rust");
  ASSERT_TRUE(ended("r1"));
  const auto lines = ports->seen();
  ASSERT_EQ(lines.size(), 5u) << testing::PrintToString(lines);
  // The suggestions (after 60 ms) and the notes (after 130 ms) each answer once; the end comes after both.
  const auto at = [&](std::string_view line) { return std::ranges::find(lines, line) - lines.begin(); };
  const auto fetch = std::ranges::find_if(lines, [](const std::string& l) { return l.starts_with("fetch "); });
  ASSERT_NE(fetch, lines.end());
  EXPECT_TRUE(fetch->starts_with("fetch https://duckduckgo.com/ac/?q=rust")) << *fetch;
  EXPECT_LT(fetch - lines.begin(), at("add r1 rust book"));
  EXPECT_LT(at("notes profile-a rust 3"), at("add r1 Rust notes Two Three"));
  // With five lines the end sits at index 4, so this says that the notes' results came before it.
  // A missing line would give index 5 and fail as well.
  EXPECT_LT(at("add r1 Rust notes Two Three"), 4);
  EXPECT_EQ(lines.back(), "end r1");
  EXPECT_EQ(sources->running(), 0u);
}

// The suggestions are asked 60 ms after the request and the notes 130 ms after it, not a tick before.
TEST_F(SearchSourcesRun, TheSuggestionsWait60MsAndTheNotes130Ms) {
  const auto has = [](std::string_view start) {
    return [start](const std::vector<std::string>& lines) {
      return std::ranges::any_of(lines, [&](const std::string& l) { return l.starts_with(start); });
    };
  };
  start(context("t"), "rust");
  // Lets the task begin and set its timers at time zero. Had the clock moved first, the delays
  // would count from a later moment and the 59 and 60 ms below would be off.
  io.poll();
  io.restart();
  clock.advance(59ms);
  io.poll();
  io.restart();
  EXPECT_TRUE(ports->seen().empty()) << testing::PrintToString(ports->seen());
  clock.advance(1ms);
  // A step of zero holds the clock at exactly 60 ms while the pool thread gets to record the
  // request; the default step would run on towards the notes' delay.
  ASSERT_TRUE(run_until(has("fetch "), 0ms));
  // 60 + 69 makes 129 ms, the last moment at which the notes must not have been asked. The next
  // single millisecond reaches 130.
  clock.advance(69ms);
  io.poll();
  io.restart();
  EXPECT_FALSE(has("notes ")(ports->seen())) << testing::PrintToString(ports->seen());
  clock.advance(1ms);
  ASSERT_TRUE(run_until(has("notes "), 0ms));
  ASSERT_TRUE(ended("t"));
}

// The end is expected as soon as start() returns, with no poll of the context in between, so it
// has to be sent from within start() itself.
TEST_F(SearchSourcesRun, AQueryNoSourceAnswersEndsAtOnceWithoutATask) {
  for (const std::string& query : std::vector<std::string>{"@tabs rust", "@notes", std::string(600, 'a')}) {
    ports->lines.clear();
    start(context("q"), query);
    EXPECT_EQ(ports->seen(), std::vector<std::string>{"end q"}) << query.substr(0, 12);
    EXPECT_EQ(sources->running(), 0u);
  }
  // "@notes" and a word asks the notes alone.
  ports->lines.clear();
  start(context("n"), "@notes rust");
  ASSERT_TRUE(ended("n"));
  // The whole list is compared, which also shows that no suggestions were fetched for a query
  // limited to the notes.
  EXPECT_EQ(ports->seen(), (std::vector<std::string>{"notes profile-a rust 3", "add n Rust notes Two Three", "end n"}));
}

TEST_F(SearchSourcesRun, ANewerRequestOfTheSessionAbortsTheOlderWhichOnlyReportsItsEnd) {
  start(context("old"), "rust");
  // This poll lets the older task begin, and a task that has begun owes its end when it is
  // aborted. Without it the older one would vanish silently, like "gone" further down.
  io.poll();
  clock.advance(10ms);
  start(context("new"), "rust");
  ASSERT_TRUE(ended("new"));
  const auto lines = ports->seen();
  // The older request was replaced at 10 ms, before its 60 ms delay was over. That is why it adds
  // nothing and why the one fetch counted below belongs to the newer request.
  EXPECT_EQ(std::ranges::count_if(lines, [](const std::string& l) { return l.starts_with("add old"); }), 0)
      << testing::PrintToString(lines);
  EXPECT_NE(std::ranges::find(lines, "end old"), lines.end());
  EXPECT_NE(std::ranges::find(lines, "add new rust book"), lines.end());
  // The older task's end left the newer's entry alone; it went with the newer task's own end.
  EXPECT_EQ(std::ranges::count_if(lines, [](const std::string& l) { return l.starts_with("fetch"); }), 1);
  EXPECT_EQ(sources->running(), 0u);

  // A request aborted before it first ran tells nobody.
  ports->lines.clear();
  start(context("gone", "7"), "rust");
  sources->cancel("7");
  // Thirty steps of 10 ms make 300 ms, well past both delays, so a task that had survived the
  // cancel would have made its requests by now.
  for (int step = 0; step < 30; ++step) {
    io.poll();
    io.restart();
    clock.advance(10ms);
  }
  EXPECT_TRUE(ports->seen().empty()) << testing::PrintToString(ports->seen());
}

// One session's cancel leaves the others running; cancelling all empties the registry, and each aborted task that
// had begun sends only its end.
TEST_F(SearchSourcesRun, CancellingOneSessionOrAllAbortsExactlyThoseTasks) {
  ports->launcher_session = "";
  // Builds sessions such as "newtab:<id>:1". They differ only in the last character, so a cancel
  // that compared less than the whole name would hit the neighbour too.
  const auto newtab = [](char n) { return "newtab:" + std::string(kNote) + ":" + n; };
  const auto count = [](const std::vector<std::string>& lines, std::string_view start) {
    return std::ranges::count_if(lines, [&](const std::string& l) { return l.starts_with(start); });
  };
  start(context("a", newtab('1')), "rust");
  start(context("b", newtab('2')), "rust");
  io.poll();
  io.restart();
  ASSERT_EQ(sources->running(), 2u);
  sources->cancel(newtab('1'));
  // The registry entry goes at once with the cancel, while the aborted task's "end a" is sent only
  // when the context is next polled.
  EXPECT_EQ(sources->running(), 1u);
  ASSERT_TRUE(ended("b"));
  auto lines = ports->seen();
  EXPECT_EQ(count(lines, "add a"), 0) << testing::PrintToString(lines);
  EXPECT_EQ(count(lines, "end a"), 1);
  // Two results, one from each source: the cancelled neighbour took nothing away from this
  // session.
  EXPECT_EQ(count(lines, "add b"), 2) << testing::PrintToString(lines);

  ports->lines.clear();
  start(context("c", newtab('1')), "rust");
  start(context("d", newtab('2')), "rust");
  start(context("e", newtab('3')), "rust");
  io.poll();
  io.restart();
  ASSERT_EQ(sources->running(), 3u);
  sources->cancel_all_newtab_searches();
  EXPECT_EQ(sources->running(), 0u);
  // Waits for the three ends before looking for other lines. The clock had not moved when the
  // tasks were cancelled, so not one request may have gone out.
  ASSERT_TRUE(run_until([&](const std::vector<std::string>& seen) { return count(seen, "end") == 3; }));
  lines = ports->seen();
  EXPECT_EQ(count(lines, "add"), 0) << testing::PrintToString(lines);
  EXPECT_EQ(count(lines, "fetch"), 0);
  EXPECT_EQ(count(lines, "notes"), 0);
}

TEST_F(SearchSourcesRun, AContextNoLongerShownGetsOnlyTheEnd) {
  struct Case {
    const char* name;
    std::optional<SearchSourceScope> scope;
    std::string session;
  };
  // Each case departs from the matching state in one point: the window, the space, a scope that
  // cannot be told, or a session other than the launcher's "4".
  const Case cases[] = {
      {"another window", SearchSourceScope{"2", "profile-a", "space-a", false}, "4"},
      {"another space", SearchSourceScope{"1", "profile-a", "space-b", false}, "4"},
      {"no scope reported", std::nullopt, "4"},
      {"a launcher session no longer shown", SearchSourceScope{"1", "profile-a", "space-a", false}, "3"},
  };
  for (const Case& c : cases) {
    ports->lines.clear();
    ports->scope_ = c.scope;
    start(context("x", c.session), "rust");
    // Waits for any line at all instead of for the end, so a result or request sent first is
    // caught by the checks that follow.
    ASSERT_TRUE(run_until([](const std::vector<std::string>& lines) { return !lines.empty(); })) << c.name;
    EXPECT_EQ(ports->seen().size(), 1u) << c.name;
    EXPECT_TRUE(ports->seen()[0].starts_with("end ")) << c.name;
  }
  // A new-tab page's session needs no launcher.
  ports->lines.clear();
  ports->scope_ = SearchSourceScope{"1", "profile-a", "space-a", false};
  // The ports still report "4" as the launcher's session, so this one passes on being a new-tab
  // session. The query is limited to the notes, which makes their request certain to be the first
  // line.
  start(context("t", "newtab:" + std::string(kNote) + ":1"), "@notes rust");
  ASSERT_TRUE(ended("t"));
  EXPECT_EQ(ports->seen().front(), "notes profile-a rust 3");
}

TEST_F(SearchSourcesRun, SuggestionsAreAskedOnlyWhenAllowedAndForAnEngineThatSuggests) {
  struct Case {
    const char* name;
    bool private_scope;
    std::optional<SuggestionSettings> settings;
    std::string query;
    std::string fetched;  // the start of the address asked, or empty: nothing asked
  };
  // The expected text includes the "fetch " that the ports write ahead of the address. For "!g
  // rust" the setting still names the default engine, yet Google is asked, and for "rust" without
  // the shortcut word.
  const Case cases[] = {
      {"a private window", true, suggestion_settings_from(std::nullopt, true, std::nullopt), "rust", ""},
      {"not consented", false, suggestion_settings_from(std::nullopt, false, std::nullopt), "rust", ""},
      {"no settings store", false, std::nullopt, "rust", ""},
      {"a custom engine", false, suggestion_settings_from("custom", true, std::nullopt), "rust", ""},
      {"an unknown engine", false, suggestion_settings_from("altavista", true, std::nullopt), "rust", ""},
      {"the shortcut's engine", false, suggestion_settings_from(std::nullopt, true, std::nullopt), "!g rust",
       "fetch https://www.google.com/complete/search?q=rust"},
      {"a shortcut that suggests nothing", false, suggestion_settings_from(std::nullopt, true, std::nullopt), "!k rust",
       ""},
  };
  for (const Case& c : cases) {
    ports->lines.clear();
    ports->scope_ = SearchSourceScope{"1", "profile-a", "space-a", c.private_scope};
    ports->settings = c.settings;
    start(context("s"), c.query);
    ASSERT_TRUE(ended("s")) << c.name;
    const auto lines = ports->seen();
    const auto fetch = std::ranges::find_if(lines, [](const std::string& l) { return l.starts_with("fetch"); });
    if (c.fetched.empty()) {
      EXPECT_EQ(fetch, lines.end()) << c.name;
    } else {
      ASSERT_NE(fetch, lines.end()) << c.name;
      EXPECT_TRUE(fetch->starts_with(c.fetched)) << *fetch;
    }
  }
  // A private window still searches the notes.
  ports->lines.clear();
  ports->scope_ = SearchSourceScope{"1", "profile-a", "space-a", true};
  start(context("p"), "rust");
  ASSERT_TRUE(ended("p"));
  // The notes request can only come first if no fetch went ahead of it at 60 ms, so this also
  // checks that the private window asked for no suggestions.
  EXPECT_EQ(ports->seen().front(), "notes profile-a rust 3");

  // An answer that did not come (too large, refused, unreachable) sends nothing for that source.
  ports->lines.clear();
  ports->scope_ = SearchSourceScope{"1", "profile-a", "space-a", false};
  ports->settings = suggestion_settings_from(std::nullopt, true, std::nullopt);
  ports->answer = std::nullopt;
  start(context("f"), "rust");
  ASSERT_TRUE(ended("f"));
  const auto lines = ports->seen();
  // The one remaining result is the notes'. A failed fetch neither adds an empty result nor keeps
  // the task from ending.
  EXPECT_EQ(std::ranges::count_if(lines, [](const std::string& l) { return l.starts_with("add"); }), 1)
      << testing::PrintToString(lines);
}

// The engines' hosts, answered over TLS by the loopback stand-in that the process's suggestion client is routed to
// (once, for the whole binary: the client is the process's). A request's query text picks the answer: "silent" never
// answers, "big", "announced" and "failing" answer what the client must refuse, "edge" a body of exactly the limit;
// any other text gets its two suggestions.
struct SuggestionHosts {
  // Built at the first call and kept until the process ends, so the tests share one server. Its
  // request and connection counts keep growing, and a test has to compare them with a value it
  // read earlier.
  static SuggestionHosts& get() {
    static SuggestionHosts hosts;
    return hosts;
  }
  // Cuts the text out without decoding it. In "/ac/?q=foo&type=list" the key is at 4, the text
  // starts at 7 and the '&' is at 10, which gives "foo". With no '&' the computed length is huge
  // and substr stops at the end of the target.
  static std::string query_text(std::string_view target) {
    for (const std::string_view key : {"?q=", "&q=", "?query="}) {
      const auto at = target.find(key);
      if (at == std::string_view::npos) continue;
      const auto start = at + key.size();
      return std::string(target.substr(start, target.find('&', start) - start));
    }
    return {};
  }
  static http::testing::Script answer(const http::testing::SeenRequest& request) {
    using http::testing::BodyPiece;
    http::testing::Script script;
    script.headers = {{"Content-Type", "application/json"}};
    const std::string query = query_text(request.target);
    if (query == "silent") {
      // Longer than the eight seconds the fetch test allows, so a client that simply waited for
      // the answer would fail there.
      script.head_pause = 10s;
    } else if (query == "big") {
      script.body = {BodyPiece(R"(["big",[")" + std::string(40'000, 'b') + R"("]])")};
    } else if (query == "announced") {
      // Keeps the scripted Content-Length, which announces 40,000 bytes although the body is a few
      // characters long. The refusal can thus rest on the announced size alone.
      script.framing = http::testing::BodyFraming::AsScripted;
      script.headers.emplace_back("Content-Length", "40000");
      script.body = {BodyPiece(R"(["announced",["a"]])")};
      script.stall_after = 10;
    } else if (query == "failing") {
      // The body is a well-formed answer to its query, so the status is the only ground for
      // refusing it.
      script.status = 500;
      script.reason = "Internal Server Error";
      script.body = {BodyPiece(R"(["failing",["a"]])")};
    } else if (query == "edge") {
      // The head has 10 characters and the closing part 3, so with the limit less 13 letters in
      // between the body comes to exactly the limit.
      const std::string head = R"(["edge",[")";
      script.body = {BodyPiece(head + std::string(kMaxSuggestionAnswerBytes - head.size() - 3, 'e') + R"("]])")};
    } else {
      // For "foo" this gives ["foo",["foo one","foo two"]]. The query comes first because the
      // reader drops an answer that names another text.
      script.body = {BodyPiece("[\"" + query + "\",[\"" + query + " one\",\"" + query + " two\"]]")};
    }
    return script;
  }

  // The order of these members matters: the certificates are made for the names, and the server is
  // started with the certificates.
  const std::vector<std::string> names{"duckduckgo.com", "www.google.com", "www.bing.com", "search.brave.com"};
  const http::testing::TestCertificates certificates = *http::testing::make_test_certificates(names);
  http::testing::StandInServer server{&SuggestionHosts::answer, certificates};
  http::HttpClient* client = suggestion_http_client();

 private:
  SuggestionHosts() {
    if (client != nullptr) http::testing::route_to_stand_in(*client, server, names, certificates.ca_pem);
  }
};

// Each engine's endpoint is asked over HTTPS for the query, asking for JSON, and its answer becomes the results.
TEST_F(SearchSourcesRun, EachEngineIsAskedAtItsOwnEndpointAndItsAnswerBecomesTheResults) {
  SuggestionHosts& hosts = SuggestionHosts::get();
  ASSERT_NE(hosts.client, nullptr);
  // Puts the real client in place of the canned answer, so a case runs from the query through TLS
  // to the results. The call blocks, which is fine on the pool thread it runs on.
  ports->fetch_through = [&](const std::string& url) { return fetch_suggestion_answer(*hosts.client, url); };
  ports->notes = std::vector<FoundNote>{};
  struct Case {
    std::optional<std::string> engine;
    std::string host;
    std::string target;
  };
  const Case cases[] = {
      {std::nullopt, "duckduckgo.com", "/ac/?q=foo&type=list"},
      {"google", "www.google.com", "/complete/search?q=foo&client=firefox&ie=utf-8&oe=utf-8"},
      {"bing", "www.bing.com", "/osjson.aspx?query=foo"},
      {"brave", "search.brave.com", "/api/suggest?q=foo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    ports->lines.clear();
    ports->settings = suggestion_settings_from(c.engine, true, std::nullopt);
    // The server's list still holds requests from earlier cases and tests, so exactly one more
    // than this count is expected.
    const std::size_t before = hosts.server.requests().size();
    start(context("w"), "foo");
    ASSERT_TRUE(ended("w"));
    const auto lines = ports->seen();
    EXPECT_NE(std::ranges::find(lines, "add w foo one foo two"), lines.end()) << testing::PrintToString(lines);
    const auto requests = hosts.server.requests();
    ASSERT_EQ(requests.size(), before + 1);
    const http::testing::SeenRequest& seen = requests.back();
    EXPECT_EQ(seen.method, "GET");
    // The whole target is compared, since the fixed parameters are part of what each engine is
    // sent. The Host below must be the engine's own name although the connection goes to the
    // loopback server.
    EXPECT_EQ(seen.target, c.target);
    EXPECT_EQ(seen.values("Host"), std::vector<std::string>{c.host});
    EXPECT_EQ(seen.values("Accept"), std::vector<std::string>{"application/json"});
  }
}

// What the client refuses of an answer gives no body at all, so that the source sends nothing; a body of exactly
// the limit is still read. The one client keeps its connection for the next request to the same host.
TEST(SuggestionFetch, TheProcesssClientRefusesOversizedFailedAndLateAnswersAndKeepsItsConnection) {
  SuggestionHosts& hosts = SuggestionHosts::get();
  ASSERT_NE(hosts.client, nullptr);
  EXPECT_EQ(suggestion_http_client(), hosts.client) << "one client for the process";
  const auto url = [](std::string_view query) { return "https://duckduckgo.com/ac/?q=" + std::string(query); };
  struct Case {
    std::string query;
    bool answered;
  };
  const Case cases[] = {
      {"big", false}, {"announced", false}, {"failing", false}, {"edge", true}, {"fine", true},
  };
  for (const Case& c : cases) {
    const auto body = fetch_suggestion_answer(*hosts.client, url(c.query));
    EXPECT_EQ(body.has_value(), c.answered) << c.query;
    if (body) EXPECT_LE(body->size(), kMaxSuggestionAnswerBytes) << c.query;
  }
  // Two requests in a row to one host: the second goes over the first one's connection.
  ASSERT_TRUE(fetch_suggestion_answer(*hosts.client, url("first")));
  const std::size_t opened = hosts.server.connections_opened();
  ASSERT_TRUE(fetch_suggestion_answer(*hosts.client, url("second")));
  EXPECT_EQ(hosts.server.connections_opened(), opened);

  // A server that never answers is given up on at the request's limit, well before it would answer.
  const auto began = std::chrono::steady_clock::now();
  EXPECT_FALSE(fetch_suggestion_answer(*hosts.client, url("silent")));
  const auto waited = std::chrono::steady_clock::now() - began;
  // The lower bound, with 100 ms of slack, shows that the client waited for its limit and did not
  // fail early for another reason. The upper one stays below the server's ten-second pause.
  EXPECT_GE(waited, kSuggestionRequestLimit - 100ms);
  EXPECT_LT(waited, 8s);
}

// The notes source asks the shell's notes of the scope's profile for the text behind the scope, not trashed, from
// the first page and at most three; the answer's notes are read only from a page of that profile.
TEST(SearchSourceNotes, TheShellsNotesAreAskedForTheSearchedTextAndOnlyThatProfilesPageIsRead) {
  namespace notes = core::notes;
  admission_stand_ins::Shell shell;
  const app::ShellActorHandle handle = shell.owner.registered_copy();
  EXPECT_FALSE(request_source_notes(handle, "profile-a", "rust", 3)) << "not a canonical profile id";
  // One byte over the limit is refused. Neither this call nor the one before it may leave a
  // message in the shell's queue.
  EXPECT_FALSE(request_source_notes(handle, kNote, std::string(kMaxNotesSearchBytes + 1, 'a'), 3));
  EXPECT_EQ(shell.queued(), 0u);

  auto answer = request_source_notes(handle, kNote, "rust", kMaxNoteResults);
  ASSERT_TRUE(answer);
  app::ShellMessage message = app::recv_shell_message(*shell.state);
  ASSERT_EQ(message.kind(), app::shell_kind::kNotesRequest);
  const auto* call = message.attached<notes::NoteCall>(app::kCommandTextAt);
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(*call, notes::NoteCall(notes::call::List{notes::NoteQuery{"rust", false, std::nullopt, 3}}));
  auto* reply = message.attached<app::NoteCallReply>(app::kCallReplyAt);
  ASSERT_NE(reply, nullptr);
  notes::NoteSummary first;
  // Differs from kNote in its last letter, so a reader that mixed up the note's id with the
  // profile's would be noticed.
  first.id = "01ARZ3NDEKTSV4RRFFQ69G5FAW";
  first.title = "Rust";
  first.preview = "ownership and borrowing";
  (*reply)(notes::NoteReply{std::string(kNote), notes::response::Page{{first}, std::nullopt}});
  // The deadline is the current time, so the call does not wait; it succeeds because the reply was
  // given just before.
  const auto bytes = answer->recv_until(shell.clock.now());
  ASSERT_TRUE(bytes);
  const std::string text(bytes->begin(), bytes->end());
  EXPECT_EQ(read_source_notes(text, kNote),
            (std::vector<FoundNote>{{"01ARZ3NDEKTSV4RRFFQ69G5FAW", "Rust", "ownership and borrowing"}}));

  struct Case {
    std::string_view name;
    std::string answer;
  };
  // The first page belongs to a profile whose id differs in one letter. The error carries the
  // right profile, so it has to be refused for being an error.
  const Case refused[] = {
      {"another profile's page", json::write(notes::NoteReply{"01ARZ3NDEKTSV4RRFFQ69G5FAX", notes::response::Page{}})},
      {"no profile", json::write(notes::NoteReply{std::nullopt, notes::response::Page{}})},
      {"an error", json::write(notes::NoteReply{std::string(kNote),
                                                notes::response::Error{notes::NoteError::Unavailable}})},
      {"not a note reply", R"({"items":[]})"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    // Refusal is nullopt and not an empty list, which keeps it apart from a page of the right
    // profile that has no notes.
    EXPECT_EQ(read_source_notes(c.answer, kNote), std::nullopt);
  }
}

}  // namespace search_sources_test
