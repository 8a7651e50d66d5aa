/*
 * Checks how a view's favicon watch and media watch start, take an answer, go on or end. A request
 * carries the serial, document epoch and page URL it was made for; the result tasks compare these
 * with the view's present state and drop or reset on a mismatch. Most tests therefore build a
 * request, change one thing, hand in the answer and look at the events and at the requests started
 * next. The rest cover the script texts and call parameters, the bounds on an answer, and
 * DevToolsPageWatches on a view that has no world to run scripts in.
 */
#include "nomvel/engine/page_watches.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/engine/engine_event.hpp"

namespace page_watches_test {

using namespace nomvel::engine;
using nomvel::core::MediaPlayback;
using nomvel::core::MediaReport;
using nomvel::core::PageIcons;

constexpr ViewKey kView{1, 7};
const std::string kPage = "https://news.test/a";

// The watch scripts are the page side's: what the tasks start is recorded.
struct Scripts final : PageWatchNative {
  // Stores the request and runs nothing; the test plays the page's part by calling the result task
  // itself.
  void run_cosmetic_pull(const WatchRequest& request) override { pulls.push_back(request); }
  void run_media_watch(const WatchRequest& request) override { media.push_back(request); }
  // Only notes the view. A test that wants the restart which follows a reset has to call
  // restart_media_watch.
  void reset_media_state(ViewKey view) override { resets.push_back(view); }
  std::vector<WatchRequest> pulls;
  std::vector<WatchRequest> media;
  std::vector<ViewKey> resets;
};

struct Emitted {
  EngineEventKind kind;
  std::string text;
  std::uint8_t final = 0;
  // Set only when the event's record holds this type, so an empty one means a report without
  // icons.
  std::optional<PageIcons> icons;
  std::optional<MediaReport> media;
};

// One view on a committed document, its events collected.
struct Rig {
  // Declared before the host, which keeps a plain pointer to it, so it is destroyed after the
  // host.
  Scripts scripts;
  PageWatchHost host;
  std::vector<Emitted> events;
  ViewLiveFlag live = std::make_shared<std::atomic<bool>>(true);

  Rig() {
    host.native = &scripts;
    PageWatchView view;
    view.cell = new_view_cell();
    view.events = std::make_shared<ViewEventTarget>();
    view.events->flag = live;
    // Captures the rig's address, so a rig must stay where it was built.
    view.events->events = [this](EngineEvent event, std::optional<ViewLiveFlag>) {
      const auto* report = event.as<ViewReport>();
      ASSERT_NE(report, nullptr);
      EXPECT_EQ(report->view, nomvel::core::ids::ItemId(nomvel::core::Ulid{kView.high, kView.low}));
      // Copies what the checks need, because the report belongs to the event and ends with this
      // call.
      Emitted seen{event.kind(), report->text, report->flags[0], {}, {}};
      if (const auto* icons = report->record.get<PageIcons>()) seen.icons = *icons;
      if (const auto* media = report->record.get<MediaReport>()) seen.media = *media;
      events.push_back(std::move(seen));
    };
    // The view has to be in the table before commit(), which reaches the cell through it.
    host.views.emplace(kView, std::move(view));
    commit(kPage);
  }
  PageWatchView& view() { return host.views.at(kView); }
  // Each call begins a new epoch, even for the URL already committed, so committing kPage again
  // gives a different document at the same address.
  std::uint64_t commit(std::string_view url) {
    auto& cell = *view().cell;
    const auto epoch = begin_navigation_epoch(cell, url, std::nullopt);
    EXPECT_TRUE(epoch.has_value());
    cell.locked([](ViewCellState& state) { state.document->phase = DocumentPhase::Committed; });
    return committed_document_url(cell)->epoch;
  }
  // A media watch in flight under serial 3 on the committed document, and its request.
  WatchRequest media_watch_in_flight() {
    // The view and the request must hold the same serial and the watch must be marked in flight,
    // or the answer would count as stale.
    view().media_serial = 3;
    view().media_in_flight = true;
    WatchRequest started = request();
    // request() fills in the favicon serial, so the media serial has to replace it.
    started.serial = 3;
    return started;
  }
  // Takes the serial and epoch of this moment but always kPage as the URL. Tests call it before
  // they change the view, which is what makes the request out of date.
  WatchRequest request(std::uint32_t attempt = 1) {
    return WatchRequest{kView, view().favicon_serial, committed_document_url(*view().cell)->epoch, kPage, "k0",
                        attempt};
  }
};

// The key k1 differs from the k0 of request(), so a test can tell whether the next request took
// over the answer's key or kept its own.
PageIcons icons(std::string page_url, bool final) { return PageIcons{std::move(page_url), final, "k1", {}}; }

TEST(FaviconLinkWatch, AnAnswerCountsForItsPageFragmentsAsideAndIsAskedForAgainUntilTheSixthAttempt) {
  struct Case {
    const char* name;
    std::optional<PageIcons> answer;
    std::uint32_t attempt;
    // The event's flag, which is not always the answer's own: the sixth attempt reports 1 even for
    // an answer that is not final, since no further one follows.
    std::optional<std::uint8_t> reported_final;  // none: nothing reported
    std::optional<std::uint32_t> armed_attempt;  // none: not armed again
    // An answer for another page says nothing about this one, so the next request keeps k0; an
    // accepted answer passes its k1 on.
    std::string armed_key;
  };
  // Two questions are decided apart. An answer is reported if its URL matches the page with
  // fragments aside. The watch goes on below the sixth attempt unless a matching answer is final,
  // so a final answer for another path at attempt 5 still arms attempt 6. No answer at all ends
  // the watch without a report.
  const std::vector<Case> cases{
      {"the page, not final", icons(kPage, false), 1, 0, 2, "k1"},
      {"another fragment of the page", icons(kPage + "#part", false), 1, 0, 2, "k1"},
      {"the fifth attempt", icons(kPage, false), 5, 0, 6, "k1"},
      {"the sixth attempt", icons(kPage, false), 6, 1, std::nullopt, ""},
      {"a final answer", icons(kPage, true), 2, 1, std::nullopt, ""},
      {"another path", icons("https://news.test/b", false), 1, std::nullopt, 2, "k0"},
      {"another path at the fifth attempt", icons("https://news.test/b", true), 5, std::nullopt, 6, "k0"},
      {"another path at the sixth attempt", icons("https://news.test/b", false), 6, std::nullopt, std::nullopt, ""},
      {"a page URL that does not parse", icons("news", false), 1, std::nullopt, 2, "k0"},
      {"no answer", std::nullopt, 1, std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    // Set before the request is made, so both hold 4 and the answer is accepted.
    r.view().favicon_serial = 4;
    favicon_link_result_task(r.host, r.request(c.attempt), c.answer);
    ASSERT_EQ(r.events.size(), c.reported_final ? 1u : 0u);
    if (c.reported_final) {
      EXPECT_EQ(r.events[0].kind, EngineEventKind::FaviconCandidates);
      EXPECT_EQ(r.events[0].final, *c.reported_final);
      // The event names the URL as the answer gave it, fragment included, while the next request
      // below keeps the watch's own kPage.
      EXPECT_EQ(r.events[0].text, c.answer->page_url);
      // The record goes out as the page sent it: at the sixth attempt the flag above is 1 while
      // the icons still say not final.
      EXPECT_EQ(r.events[0].icons, c.answer);
    }
    ASSERT_EQ(r.scripts.pulls.size(), c.armed_attempt ? 1u : 0u);
    if (c.armed_attempt) {
      EXPECT_EQ(r.scripts.pulls[0].attempt, *c.armed_attempt);
      EXPECT_EQ(r.scripts.pulls[0].last_key, c.armed_key);
      // The next attempt belongs to the same watch, so it keeps the serial; a new serial would
      // mark a new watch.
      EXPECT_EQ(r.scripts.pulls[0].serial, 4u);
      EXPECT_EQ(r.scripts.pulls[0].page_url, kPage);
    }
  }
}

TEST(FaviconLinkWatch, AnAnswerForAnEndedWatchOrAnotherDocumentIsDropped) {
  struct Case {
    const char* name;
    void (*change)(Rig&, WatchRequest&) = nullptr;
  };
  // "another document" commits the same URL, so only the epoch differs. The request's URL must
  // match the document's exactly: a fragment that is ignored in an answer is enough here to drop
  // it.
  const std::vector<Case> cases{
      {"a newer watch", [](Rig& r, WatchRequest&) { ++r.view().favicon_serial; }},
      {"the view is gone", [](Rig& r, WatchRequest&) { r.host.views.clear(); }},
      {"another document", [](Rig& r, WatchRequest&) { r.commit(kPage); }},
      {"another URL for the document", [](Rig&, WatchRequest& q) { q.page_url = kPage + "#x"; }},
      {"a retired view", [](Rig& r, WatchRequest&) { retire_view_cell(*r.view().cell); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    // Made before the change, so that it describes the state the change ends.
    WatchRequest request = r.request();
    c.change(r, request);
    // On an unchanged view this answer would be reported and the watch armed again, so silence
    // comes from the change alone.
    favicon_link_result_task(r.host, request, icons(kPage, false));
    EXPECT_TRUE(r.events.empty());
    EXPECT_TRUE(r.scripts.pulls.empty());
  }
  Rig r;  // one request makes at most six evaluations
  WatchRequest request = r.request();
  // Every answer is for another path, so each arms the next attempt: 1 leads to 2 and so on up to
  // 6, where nothing is armed and the loop breaks. The ten rounds only bound the loop.
  for (int i = 0; i < 10; ++i) {
    favicon_link_result_task(r.host, request, icons("https://news.test/b", false));
    if (r.scripts.pulls.empty()) break;
    // Copied out before the list is cleared, since back() refers into it.
    request = r.scripts.pulls.back();
    r.scripts.pulls.clear();
    EXPECT_LE(request.attempt, kLastFaviconWatchAttempt);
  }
  EXPECT_EQ(request.attempt, kLastFaviconWatchAttempt);
  EXPECT_FALSE(favicon_link_watch_answer(std::nullopt).has_value());
}

MediaReport with_media() {
  MediaPlayback playback;
  playback.title = "Song";
  playback.playing = true;
  playback.item_key = "ab12";
  return MediaReport{"s1", playback};
}

TEST(MediaWatch, MediaIsReportedAndWatchedAgainWhileNoMediaOrAStoppedWatchEndsIt) {
  struct Case {
    const char* name;
    // None stands for a watch that stopped; a report without playback stands for a page that has
    // no media.
    std::optional<MediaReport> answer;
    bool with_record;
    bool armed;
  };
  const std::vector<Case> cases{
      {"media", with_media(), true, true},
      {"no media", MediaReport{"s2", std::nullopt}, false, false},
      {"a stopped watch", std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    const WatchRequest request = r.media_watch_in_flight();
    media_watch_result_task(r.host, request, c.answer);
    // Every outcome gives exactly one event. Without media it carries no record, which takes away
    // what was shown before.
    ASSERT_EQ(r.events.size(), 1u);
    EXPECT_EQ(r.events[0].kind, EngineEventKind::MediaSessionChanged);
    EXPECT_EQ(r.events[0].media.has_value(), c.with_record);
    if (c.with_record) EXPECT_EQ(r.events[0].media, c.answer);
    ASSERT_EQ(r.scripts.media.size(), c.armed ? 1u : 0u);
    // The report's token s1 becomes the last key of the next watch.
    if (c.armed) EXPECT_EQ(r.scripts.media[0].last_key, "s1");
    EXPECT_EQ(r.view().media_in_flight, c.armed);
    // An ended watch leaves its serial, 3, as settled. While the watch goes on the field keeps its
    // initial 0.
    EXPECT_EQ(r.view().media_settled_serial, c.armed ? 0u : 3u);
    EXPECT_TRUE(r.scripts.resets.empty());
  }
}

TEST(MediaWatch, AnAnswerForAReplacedDocumentResetsTheViewsMediaAndReportsNothing) {
  Rig r;
  const WatchRequest request = r.media_watch_in_flight();
  // Committed after the request was made, so the serial still matches but the epoch does not: the
  // watch is the current one, its document is not.
  r.commit("https://news.test/b");
  media_watch_result_task(r.host, request, with_media());
  EXPECT_TRUE(r.events.empty());
  EXPECT_TRUE(r.scripts.media.empty());
  // The answer is not reported as the new document's media; the view is handed over for a reset
  // once, and the old watch counts as ended.
  EXPECT_EQ(r.scripts.resets, std::vector<ViewKey>{kView});
  EXPECT_FALSE(r.view().media_in_flight);
  EXPECT_EQ(r.view().media_settled_serial, 3u);

  // Stale answers change nothing.
  for (const bool in_flight : {false, true}) {
    Rig s;
    // In the first round watch 3 is the view's latest but has already ended; in the second a newer
    // watch, 4, is running. An answer for serial 3 must not end, restart or reset either.
    s.view().media_serial = in_flight ? 4 : 3;
    s.view().media_in_flight = in_flight;
    WatchRequest stale = s.request();
    stale.serial = 3;
    media_watch_result_task(s.host, stale, with_media());
    EXPECT_TRUE(s.events.empty());
    EXPECT_TRUE(s.scripts.media.empty());
    EXPECT_TRUE(s.scripts.resets.empty());
    EXPECT_EQ(s.view().media_in_flight, in_flight);
  }
}

// A replaced document's media is watched afresh where it can be; anywhere else the view is reported without media at
// once, so the shell never keeps showing the old document's.
TEST(MediaWatch, AReplacedDocumentIsWatchedFromItsStartOrReportedWithoutMedia) {
  struct Case {
    const char* name;
    void (*replace)(Rig&) = nullptr;
    // Whether the document that takes over can have a media watch: only a committed http or https
    // page can.
    bool watched;
  };
  const std::vector<Case> cases{
      {"an https page", [](Rig& r) { r.commit("https://news.test/b"); }, true},
      {"an http page", [](Rig& r) { r.commit("http://radio.test/live"); }, true},
      {"about:blank", [](Rig& r) { r.commit("about:blank"); }, false},
      {"an extension page",
       [](Rig& r) { r.commit("chrome-extension://ponmlkjihgfedcbaponmlkjihgfedcba/player.html"); }, false},
      {"not committed yet",
       [](Rig& r) { ASSERT_TRUE(begin_navigation_epoch(*r.view().cell, kPage, std::nullopt).has_value()); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    const WatchRequest request = r.media_watch_in_flight();
    c.replace(r);
    media_watch_result_task(r.host, request, with_media());
    // Checked with ASSERT because the restart below stands for what follows this reset.
    ASSERT_EQ(r.scripts.resets, std::vector<ViewKey>{kView});
    restart_media_watch(r.host, kView);  // as the page side resets it
    ASSERT_EQ(r.scripts.media.size(), c.watched ? 1u : 0u);
    EXPECT_EQ(r.view().media_in_flight, c.watched);
    if (c.watched) {
      // The serial moves from 3 to 4, so a late answer for the old document's watch no longer
      // matches.
      EXPECT_EQ(r.scripts.media[0].serial, 4u);
      EXPECT_EQ(r.scripts.media[0].document_epoch, committed_document_url(*r.view().cell)->epoch);
      // Nothing is sent at the restart, as the new watch reports with its own answer.
      EXPECT_TRUE(r.events.empty());
      continue;
    }
    ASSERT_EQ(r.events.size(), 1u);
    EXPECT_EQ(r.events[0].kind, EngineEventKind::MediaSessionChanged);
    EXPECT_FALSE(r.events[0].media.has_value());
  }
}

TEST(CosmeticPullRequest, StartsTheWatchUnderANewSerialOnlyForAWantedPublicWebDocument) {
  struct Case {
    const char* name;
    // Gets the request's wanted flag as well as the rig, so a case can withdraw the request before
    // the task runs.
    void (*change)(Rig&, std::atomic<bool>&) = nullptr;
    bool started;
  };
  const std::vector<Case> cases{
      {"wanted, committed public web", [](Rig&, std::atomic<bool>&) {}, true},
      {"no longer wanted", [](Rig&, std::atomic<bool>& wanted) { wanted = false; }, false},
      {"the view is gone", [](Rig& r, std::atomic<bool>&) { r.host.views.clear(); }, false},
      {"an extension page", [](Rig& r, std::atomic<bool>&) {
         r.commit("chrome-extension://ponmlkjihgfedcbaponmlkjihgfedcba/page.html");
       },
       false},
      {"not committed yet", [](Rig& r, std::atomic<bool>&) {
         ASSERT_TRUE(begin_navigation_epoch(*r.view().cell, kPage, std::nullopt).has_value());
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    auto wanted = std::make_shared<std::atomic<bool>>(true);
    // Starting moves the serial from 8 to 9, which makes answers to an earlier watch stale.
    r.view().favicon_serial = 8;
    c.change(r, *wanted);
    cosmetic_pull_request_task(r.host, kView, wanted);
    ASSERT_EQ(r.scripts.pulls.size(), c.started ? 1u : 0u);
    if (!c.started) continue;
    const WatchRequest& started = r.scripts.pulls[0];
    EXPECT_EQ(started.serial, 9u);
    EXPECT_EQ(r.view().favicon_serial, 9u);
    EXPECT_EQ(started.page_url, kPage);
    EXPECT_EQ(started.document_epoch, committed_document_url(*r.view().cell)->epoch);
    EXPECT_EQ(started.attempt, 1u);
  }
  Rig r;
  // The largest value plus one wraps to 0, which is passed over, so the watch starts under 1.
  r.view().favicon_serial = std::numeric_limits<std::uint64_t>::max();
  cosmetic_pull_request_task(r.host, kView, std::make_shared<std::atomic<bool>>(true));
  ASSERT_EQ(r.scripts.pulls.size(), 1u);
  EXPECT_EQ(r.scripts.pulls[0].serial, 1u) << "the serial skips 0 when it wraps";
}

// The script is given the last key only in the form a report's token has, as the argument the cosmetic pull's
// evaluation applies the watch to (the media watch's call: as its argument value); anything else asks the page for
// what it has now. A view that replaced another under the same key goes on with its serial.
TEST(FaviconLinkWatch, TheLastKeyIsPassedOnlyAsAReportsTokenAndAReplacedViewKeepsItsSerial) {
  // Up to sixteen hexadecimal digits in either case pass. Seventeen digits, a quote, other
  // characters or an empty key lead to a call without an argument. The key is written into script
  // text, where "9ac1);alert(1" would otherwise close the call early and add one of its own.
  const struct {
    const char* key;
    const char* argument;  // as the expression writes it
    nlohmann::json arguments;
  } cases[] = {
      {"9ac1", "\"9ac1\"", nlohmann::json::array({{{"value", "9ac1"}}})},
      {"0123456789abcDEF", "\"0123456789abcDEF\"", nlohmann::json::array({{{"value", "0123456789abcDEF"}}})},
      {"0123456789abcdef0", "", nlohmann::json::array()},
      {"9ac\"", "", nlohmann::json::array()},
      {"9ac1);alert(1", "", nlohmann::json::array()},
      {"", "", nlohmann::json::array()},
  };
  for (const auto& c : cases) {
    // The declaration is put in brackets and called on the spot, with the quoted key or nothing
    // between the second pair.
    EXPECT_EQ(cosmetic_pull_expression(c.key), "(" + favicon_link_watch_declaration() + ")(" + c.argument + ")")
        << c.key;
    const auto params = nlohmann::json::parse(page_watch_call_params(12, media_watch_declaration(), c.key));
    EXPECT_EQ(params["arguments"], c.arguments) << c.key;
    EXPECT_EQ(params["functionDeclaration"], media_watch_declaration());
    EXPECT_EQ(params["executionContextId"], 12);
    // Waiting for the promise makes the reply carry the watch's outcome, and returning by value
    // makes it plain data instead of a handle to an object in the page.
    EXPECT_EQ(params["awaitPromise"], true);
    EXPECT_EQ(params["returnByValue"], true);
  }
  // Compared as a whole object, so an added or missing parameter fails too.
  EXPECT_EQ(nlohmann::json::parse(cosmetic_pull_params(12, "1")), (nlohmann::json{{"expression", "1"},
                                                                                  {"awaitPromise", true},
                                                                                  {"returnByValue", true},
                                                                                  {"silent", true},
                                                                                  {"includeCommandLineAPI", false},
                                                                                  {"userGesture", false},
                                                                                  {"contextId", 12}}));
  // Each declaration must have its placeholder replaced by the prologue text. One left in place
  // would be sent to the page as part of the script.
  for (const std::string& declaration : {favicon_link_watch_declaration(), media_watch_declaration()}) {
    EXPECT_EQ(declaration.find(kWatchProloguePlaceholder), std::string::npos);
    EXPECT_NE(declaration.find(kWatchPrologue), std::string::npos);
  }
  EXPECT_EQ(media_watch_declaration().find(kMediaChoicePlaceholder), std::string::npos);
  EXPECT_NE(media_watch_declaration().find(kMediaChoiceScript), std::string::npos);
  Rig r;
  r.view().favicon_serial = 4;
  const auto replacing = new_view_cell();
  // The new cell takes over the key while the serial stays at 4. Starting from 0 again could give
  // a new watch the serial of an old one whose answer is still on its way.
  watch_page_view(r.host, kView, replacing, r.view().events, nullptr);
  EXPECT_EQ(r.view().cell, replacing);
  EXPECT_EQ(r.view().favicon_serial, 4u);
}

// The cosmetic pull's answer is bounded on its bytes as well as its UTF-16 units before it is read as a string result.
TEST(CosmeticAnswer, OnlyAStringResultWithinBothBoundsIsRead) {
  namespace wv = nomvel::platform::webview2;
  // The value is put in without escaping, so the cases may use only characters that JSON allows as
  // they are.
  const auto wrapped = [](const std::string& value) {
    return R"({"result":{"type":"string","value":")" + value + R"("}})";
  };
  // The bound covers the whole answer, so the wrapper's own bytes are taken off to make a value
  // that fills it exactly.
  const std::size_t frame = wrapped("").size();
  const std::string at_bound(kMaxCosmeticAnswerBytes - frame, 'x');
  // Fewer UTF-16 units than the bound, more bytes.
  std::string accents;
  while (accents.size() < kMaxCosmeticAnswerBytes) accents += "\xC3\xA9";
  struct Case {
    const char* name;
    wv::Hr result;
    std::string answer;
    std::optional<std::string> expected;
  };
  // The call's result code and the answer are both checked: a failed call is refused although its
  // answer is well formed, and an exception is refused although a string value stands beside it.
  const Case cases[] = {
      {"a string", wv::S_OK, wrapped("abc"), "abc"},
      {"at the byte bound", wv::S_OK, wrapped(at_bound), at_bound},
      {"one byte over", wv::S_OK, wrapped(at_bound + "x"), std::nullopt},
      {"two bytes a unit, over in bytes only", wv::S_OK, wrapped(accents), std::nullopt},
      {"a failed call", wv::E_FAIL, wrapped("abc"), std::nullopt},
      {"an exception", wv::S_OK, R"({"result":{"type":"string","value":"a"},"exceptionDetails":{"text":"x"}})",
       std::nullopt},
      {"a number", wv::S_OK, R"({"result":{"type":"number","value":3}})", std::nullopt},
      {"null", wv::S_OK, R"({"result":{"type":"object","subtype":"null","value":null}})", std::nullopt},
      {"malformed", wv::S_OK, R"({"result":)", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(read_cosmetic_answer(c.result, c.answer), c.expected) << c.name;
}

// A media watch starts only on a committed http or https page with none in flight, under a new serial that is never
// the all-ones value; a withdrawn request starts nothing.
TEST(MediaWatchStart, StartsUnderANewSerialOnlyOnAnHttpDocumentWithNoWatchInFlight) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    void (*change)(Rig&, std::atomic<bool>&) = nullptr;
    // The serial the watch must start under; most cases begin at 3, so a started one has 4.
    std::optional<std::uint64_t> serial;  // none: not started
  };
  // The last case begins one below the largest value. The next number would be the all-ones value,
  // so the serial goes on at 0, which a media watch may use, unlike the favicon serial that skips
  // it.
  const std::vector<Case> cases{
      {"an https page", [](Rig&, std::atomic<bool>&) {}, 4},
      {"an http page", [](Rig& r, std::atomic<bool>&) { r.commit("http://radio.test/live"); }, 4},
      {"an extension page", [](Rig& r, std::atomic<bool>&) {
         r.commit("chrome-extension://ponmlkjihgfedcbaponmlkjihgfedcba/player.html");
       },
       std::nullopt},
      {"about:blank", [](Rig& r, std::atomic<bool>&) { r.commit("about:blank"); }, std::nullopt},
      {"a watch in flight", [](Rig& r, std::atomic<bool>&) { r.view().media_in_flight = true; }, std::nullopt},
      {"withdrawn", [](Rig&, std::atomic<bool>& wanted) { wanted = false; }, std::nullopt},
      {"not committed yet", [](Rig& r, std::atomic<bool>&) {
         ASSERT_TRUE(begin_navigation_epoch(*r.view().cell, kPage, std::nullopt).has_value());
       },
       std::nullopt},
      {"the view is gone", [](Rig& r, std::atomic<bool>&) { r.host.views.clear(); }, std::nullopt},
      {"before the all-ones value", [](Rig& r, std::atomic<bool>&) { r.view().media_serial = kMax - 1; }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    // Set before the case's change, which may put another serial in its place.
    r.view().media_serial = 3;
    auto wanted = std::make_shared<std::atomic<bool>>(true);
    c.change(r, *wanted);
    watch_view_media_task(r.host, kView, wanted);
    ASSERT_EQ(r.scripts.media.size(), c.serial ? 1u : 0u);
    if (!c.serial) continue;
    const WatchRequest& started = r.scripts.media[0];
    EXPECT_EQ(started.serial, *c.serial);
    EXPECT_EQ(r.view().media_serial, *c.serial);
    EXPECT_TRUE(r.view().media_in_flight);
    // A new watch has no earlier report to compare with, so it asks the page for what it has now.
    EXPECT_TRUE(started.last_key.empty());
    const auto document = committed_document_url(*r.view().cell);
    // The URL comes from the document committed at the start, so the http case expects its own
    // address and not kPage.
    EXPECT_EQ(started.page_url, document->url);
    EXPECT_EQ(started.document_epoch, document->epoch);
  }
}

// The watches' own scripts: a view without a world to run them in ends its media watch at once, so a later request
// starts it again; its favicon pull is written as not admitted. A replaced document is watched from its start.
TEST(DevToolsPageWatches, AWatchThatCannotRunEndsAtOnceAndAReplacedDocumentIsWatchedAfresh) {
  // The host and the scripts refer to each other, so the host is built first and gets its pointer
  // back once the scripts exist.
  PageWatchHost host;
  DevToolsPageWatches scripts(host);
  host.native = &scripts;
  auto cell = new_view_cell();
  ASSERT_TRUE(begin_navigation_epoch(*cell, kPage, std::nullopt).has_value());
  cell->locked([](ViewCellState& state) { state.document->phase = DocumentPhase::Committed; });
  auto events = std::make_shared<ViewEventTarget>();
  events->flag = std::make_shared<std::atomic<bool>>(true);
  std::vector<EngineEvent> heard;
  events->events = [&heard](EngineEvent event, std::optional<ViewLiveFlag>) { heard.push_back(std::move(event)); };
  watch_page_view(host, kView, cell, events, nullptr);
  // True says that the watch was started, not that it runs: it ends within this call, leaving it
  // not in flight and its serial settled.
  ASSERT_TRUE(start_media_watch(host, kView));
  PageWatchView& view = host.views.at(kView);
  EXPECT_FALSE(view.media_in_flight);
  EXPECT_EQ(view.media_settled_serial, view.media_serial);
  // Works only because the first watch was closed; one still in flight would refuse a new start.
  // The serial goes from 1 to 2.
  EXPECT_TRUE(start_media_watch(host, kView));
  EXPECT_EQ(view.media_serial, 2u);

  scripts.reset_media_state(kView);
  EXPECT_EQ(view.media_serial, 3u) << "started again on the document the view now has";
  // Neither that watch, which could not run, nor one on a page that is not watched leaves the old media standing.
  ASSERT_TRUE(begin_navigation_epoch(*cell, "about:blank", std::nullopt).has_value());
  cell->locked([](ViewCellState& state) { state.document->phase = DocumentPhase::Committed; });
  scripts.reset_media_state(kView);
  // A document at about:blank is not watched, so the reset takes no new serial and goes straight
  // to the report without media.
  EXPECT_EQ(view.media_serial, 3u);
  // One event for each of the two resets; the plain starts before them reported nothing.
  ASSERT_EQ(heard.size(), 2u);
  for (const EngineEvent& event : heard) {
    EXPECT_EQ(event.kind(), EngineEventKind::MediaSessionChanged);
    ASSERT_NE(event.as<ViewReport>(), nullptr);
    EXPECT_FALSE(event.as<ViewReport>()->record.get<MediaReport>());
  }

  // The capture opens just before the task, and the whole output is compared, so the line must
  // appear once and alone.
  testing::internal::CaptureStderr();
  cosmetic_pull_request_task(host, kView, std::make_shared<std::atomic<bool>>(true));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(kFaviconWatchNotAdmittedLine) + "\n");
}

}  // namespace page_watches_test
