// The element picker's engine side on an installed host, against the web-view fake whose page answers each picker
// script by its text the way the content-style layer's page helper does. After every request the caller has heard
// exactly one answer and the session's busy flag and the thread's in-flight slots are given back.

#include "nomvel/engine/element_picker.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <semaphore>
#include <string>
#include <vector>

#include "nomvel/base/thread.hpp"
#include "nomvel/core/blocker/site_settings.hpp"
#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/host_queue.hpp"
#include "nomvel/engine/navigation_observer.hpp"
#include "nomvel/engine/view_cell.hpp"
#include "nomvel/engine/view_creation.hpp"
#include "fake_world_view.hpp"
#include "ui_thread.hpp"

namespace element_picker_test {

using namespace nomvel::engine;
namespace wv2 = nomvel::platform::webview2;
namespace fake = nomvel::platform::webview2::fake;
using nlohmann::json;
using ui_thread::on_ui_thread;

// The profile keys differ in their second number alone, as the two view keys do, so a lookup that
// compared just the first would take kOtherProfile for kProfile and kUnknownView for kView.
constexpr ViewKey kProfile{0x9140'0001, 1};
constexpr ViewKey kOtherProfile{0x9140'0001, 2};
constexpr ViewKey kView{0x9140'0002, 1};
constexpr ViewKey kUnknownView{0x9140'0002, 9};
// Requests name this origin while the view stands on the deeper kPage, so a request that succeeds
// shows that the match does not need the whole URL.
constexpr const char* kOrigin = "https://site.test/";
constexpr const char* kPage = "https://site.test/news/today";
// Thirty-two lower-case hexadecimal digits, the shape a start answer's token needs to be stored; a
// test below has the same digits in upper case refused.
constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

// What ExecuteScript gives back for a helper method that answers the JSON text of `answer`.
std::string encoded(const json& answer) { return json(answer.dump()).dump(); }

// Failure is the default because the caller hears it as an empty optional, with no reply to keep;
// `reply` has meaning just when `failed` is false.
struct Heard {
  bool failed = true;
  PickerReply reply;
};

// One UI thread's host with one committed content view of the fake world.
struct PickerRig : fake_world_view::FakeWorldView {
  SharedViewCell cell = new_view_cell();
  SharedViewEventTarget target = std::make_shared<ViewEventTarget>();
  // In order of arrival, not of asking: a request refused at once is recorded ahead of an earlier
  // one whose page call still runs.
  std::vector<Heard> heard;
  // commit() keeps this equal to the committed URL, since the read script and the start answer
  // must carry exactly that text.
  std::string page = kPage;

  // The host is installed first, since the view is added by a task posted to it. The cell and the
  // target stay shared with the host's view, so a test can later commit another page or silence
  // the target under it.
  PickerRig() {
    EXPECT_TRUE(install_host_cell(PreparedHostInputs{}).has_value());
    target->flag = std::make_shared<std::atomic<bool>>(true);
    commit(kPage);
    EXPECT_TRUE(on_host([&](EngineHost& host) {
      TaskView view;
      view.native.view = kView;
      view.native.profile = kProfile;
      view.native.cell = cell;
      view.native.web_view = web_view;
      view.events = target;
      host.view_tasks().views.emplace(kView, std::move(view));
      host.view_tasks().view_profiles.emplace(kView, kProfile);
    }));
  }
  // The result is dropped on purpose: a test that closed the host can no longer post, and clears
  // both objects itself before this runs.
  ~PickerRig() {
    // The fake's objects go before the world that made them.
    static_cast<void>(on_host([](EngineHost& host) {
      host.view_tasks().views.clear();
      host.element_picker().current.reset();
    }));
  }

  template <class F>
  bool on_host(F&& body) {
    // Callers capture locals by reference and read them on the next line, so the task must have
    // run by the time this returns.
    return post_to_engine_host(HostTaskClass::Ordinary, std::nullopt, std::forward<F>(body));
  }

  // The page as the view's cell keeps it once committed (canonicalized).
  std::uint64_t commit(const std::string& url) {
    const auto epoch = begin_navigation_epoch(*cell, url, std::nullopt);
    EXPECT_TRUE(epoch);
    // No navigation events run here, so the phase is set by hand before the committed URL is read
    // back. Reading it back picks up the canonical text, such as a lower-case host and a closing
    // slash.
    cell->locked([](ViewCellState& state) { state.document->phase = DocumentPhase::Committed; });
    page = committed_document_url(*cell).value_or(CommittedDocumentUrl{}).url;
    return epoch.value_or(0);
  }

  // Hands the request to the host; the page answers only when `settle` runs the world.
  void ask(std::uint8_t action, std::uint64_t session = 0, std::string url = kOrigin, bool preview = false,
           ViewKey view = kView, ViewKey profile = kProfile) {
    // The request takes the profile before the view, while ask() takes the view first. Both are
    // ViewKey, so a swap would compile and make lookups fail.
    PickerRequest request{action, preview, session, profile, view, std::move(url),
                          PickerCaller([this](std::optional<PickerReply> reply) {
                            heard.push_back(reply ? Heard{false, std::move(*reply)} : Heard{});
                          })};
    // The lambda is mutable so that the request can be moved on out of its capture; from a const
    // call operator std::move would give a const value.
    EXPECT_TRUE(on_host([request = std::move(request)](EngineHost& host) mutable {
      run_picker_request(host, std::move(request));
    }));
  }
  void settle() { world.run_until_idle(); }

  // The page helper's answers for the session, on the current page.
  void answer_start(std::uint64_t session, const json& answer) {
    // The fake finds an answer by the script's exact text, so the session given here must be the
    // number the host will hand out for the start.
    world.page().answer(picker_start_script(session), encoded(answer));
  }
  void answer_read(std::uint64_t session, const json& answer, const std::string& token = kToken) {
    // The script is built from `page` as it is now: after a commit() to another URL the answer has
    // to be registered again, or it belongs to a script nobody runs.
    world.page().answer(picker_read_script(token, page, session), encoded(answer));
  }
  json start_answer() const { return {{"token", kToken}, {"url", page}, {"active", true}}; }

  // Starts session `session` and lets its start answer store the token.
  void started(std::uint64_t session) {
    // The caller predicts the number: a fresh host gives 1 to its first start. The answer is
    // registered before the request so that it is there when the world runs.
    answer_start(session, start_answer());
    ask(kPickerActionStart);
    settle();
  }

  std::vector<std::string> scripts() { return world.executed_scripts(*web_view); }
  bool session_busy() {
    // Also false when there is no session at all, so a test that needs the session to have
    // survived asks has_session() as well.
    bool busy = false;
    EXPECT_TRUE(on_host([&](EngineHost& host) {
      busy = host.element_picker().current && host.element_picker().current->busy.load();
    }));
    return busy;
  }
  bool has_session() {
    bool present = false;
    EXPECT_TRUE(on_host([&](EngineHost& host) { present = host.element_picker().current != nullptr; }));
    return present;
  }
};

// The exact text matters beyond this test, since the fake page answers a script by its text.
// Sessions are written as 16 hexadecimal digits, so 42 becomes 2a behind fourteen zeros and the
// largest 64-bit number fills all sixteen.
TEST(ElementPickerScripts, EachScriptIsTheHelpersCallWithCompactArguments) {
  struct Case {
    std::string made;
    std::string expected;
  };
  // The quotes in the query show the escaping: inside the JSON argument each becomes a backslash
  // and a quote, so the URL cannot end its string early.
  const std::string url = "https://site.test/a?b=\"c\"";
  const Case cases[] = {
      {picker_session_text(1), "0000000000000001"},
      {picker_session_text(42), "000000000000002a"},
      {picker_session_text(~std::uint64_t{0}), "ffffffffffffffff"},
      {picker_start_script(1), "globalThis.__nomvel_content_style_v1__?.beginEncoded(\"0000000000000001\")"},
      {picker_read_script(kToken, url, 42),
       "((p)=>globalThis.__nomvel_content_style_v1__?.pickerEncoded(...p))([\"0123456789abcdef0123456789abcdef\","
       "\"https://site.test/a?b=\\\"c\\\"\",\"000000000000002a\"])"},
      {picker_preview_script(kToken, url, 42, true),
       "((p)=>{const a=globalThis.__nomvel_content_style_v1__;return a?.preview(...p,true)?a.pickerEncoded(...p):null;})"
       "([\"0123456789abcdef0123456789abcdef\",\"https://site.test/a?b=\\\"c\\\"\",\"000000000000002a\"])"},
      {picker_preview_script(kToken, url, 42, false),
       "((p)=>{const a=globalThis.__nomvel_content_style_v1__;return a?.preview(...p,false)?a.pickerEncoded(...p):null;})"
       "([\"0123456789abcdef0123456789abcdef\",\"https://site.test/a?b=\\\"c\\\"\",\"000000000000002a\"])"},
      {picker_stop_script(kToken, url, 42),
       "((p)=>{const a=globalThis.__nomvel_content_style_v1__;return a?.stopPicker(p[0],p[1])?a.pickerEncoded(...p):"
       "null;})([\"0123456789abcdef0123456789abcdef\",\"https://site.test/a?b=\\\"c\\\"\",\"000000000000002a\"])"},
      {picker_end_script(kToken, url),
       "((p)=>globalThis.__nomvel_content_style_v1__?.stopPicker(...p))([\"0123456789abcdef0123456789abcdef\","
       "\"https://site.test/a?b=\\\"c\\\"\"])"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.made, c.expected);
}

TEST(ElementPicker, AStartStoresTheTokenAndAReadAnswersTheSelection) {
  on_ui_thread([] {
    PickerRig rig;
    rig.started(1);
    ASSERT_EQ(rig.heard.size(), 1u);
    EXPECT_FALSE(rig.heard[0].failed);
    EXPECT_EQ(rig.heard[0].reply.session, 1u);
    EXPECT_TRUE(rig.heard[0].reply.active);
    // The start answer has no "selection" member, which leaves the pointer null without failing
    // the reply.
    EXPECT_EQ(rig.heard[0].reply.selection, nullptr);

    rig.answer_read(1, {{"active", true},
                        {"selection", {{"selector", "div.ad"}, {"label", "Ad"}, {"count", 3}, {"positional", false}}}});
    rig.ask(kPickerActionRead, 1);
    rig.settle();
    ASSERT_EQ(rig.heard.size(), 2u);
    ASSERT_FALSE(rig.heard[1].failed);
    ASSERT_NE(rig.heard[1].reply.selection, nullptr);
    EXPECT_EQ(rig.heard[1].reply.selection->selector, "div.ad");
    EXPECT_EQ(rig.heard[1].reply.selection->label, "Ad");
    EXPECT_EQ(rig.heard[1].reply.selection->count, 3u);
    EXPECT_FALSE(rig.heard[1].reply.selection->positional);
    // The scripts carry the committed page as it was read, and the token the start answer gave.
    const auto scripts = rig.scripts();
    // One start and one read; the count also shows that storing the token took no further page
    // call.
    ASSERT_EQ(scripts.size(), 2u);
    EXPECT_EQ(scripts[1], picker_read_script(kToken, kPage, 1));

    EXPECT_FALSE(rig.session_busy());
    EXPECT_EQ(picker_calls_in_flight(), 0u);
  });
}

// A faulty selection is dropped, not treated as a failed call: the read still succeeds and its
// reply just carries no selection. That differs from a faulty "active", which fails the whole read
// in the refusal table below.
TEST(ElementPicker, OnlyAWholeSelectionRecordIsASelection) {
  struct Case {
    const char* name;
    json selection;
    bool kept;
  };
  // The count stands at its upper bound, so this row also proves that 100 is still accepted while
  // the row with 101 is not.
  const json whole = {{"selector", "#main > p"}, {"label", "p"}, {"count", 100u}, {"positional", true}};
  // Both helpers change a copy, so `whole` stays intact and each row departs from it in a single
  // member.
  const auto without = [&](const char* member) {
    json partial = whole;
    partial.erase(member);
    return partial;
  };
  const auto with = [&](const char* member, json value) {
    json changed = whole;
    changed[member] = std::move(value);
    return changed;
  };
  const Case cases[] = {
      {"whole", whole, true},
      {"null", nullptr, false},
      {"no label", without("label"), false},
      {"no positional", without("positional"), false},
      {"empty selector", with("selector", ""), false},
      {"negative count", with("count", -1), false},
      {"a count over 100", with("count", 101u), false},
      {"positional not boolean", with("positional", 1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row gets a new UI thread and host, which is why the session is 1 each time.
    on_ui_thread([&] {
      PickerRig rig;
      rig.started(1);
      rig.answer_read(1, {{"active", true}, {"selection", c.selection}});
      rig.ask(kPickerActionRead, 1);
      rig.settle();
      ASSERT_EQ(rig.heard.size(), 2u);
      EXPECT_FALSE(rig.heard[1].failed);
      // An ASSERT, because the checks below follow the pointer and must not be reached when a
      // wanted selection is missing.
      ASSERT_EQ(rig.heard[1].reply.selection != nullptr, c.kept);
      if (c.kept) {
        EXPECT_EQ(rig.heard[1].reply.selection->selector, "#main > p");
        EXPECT_EQ(rig.heard[1].reply.selection->count, 100u);
        EXPECT_TRUE(rig.heard[1].reply.selection->positional);
      }
    });
  }
}

// Calls the reader directly on JSON text, with no host or page, and tries both sides of the
// limits: 2,048 and 2,049 bytes of selector, 256 and 257 of label, and counts of 0, 1, 100 and
// 101.
TEST(ElementPicker, APickCandidateIsReadWithinItsBounds) {
  const json whole = {{"selector", "div > p:nth-of-type(2)"}, {"label", "Promo banner"}, {"count", 1u},
                      {"positional", false}};
  const auto with = [&](const char* member, json value) {
    json changed = whole;
    changed[member] = std::move(value);
    return changed;
  };
  struct Case {
    const char* name;
    json candidate;
    bool accepted;
  };
  const Case cases[] = {
      {"whole", whole, true},
      {"a selector of 2,048 bytes", with("selector", std::string(2'048, 'a')), true},
      {"a label of 256 bytes", with("label", std::string(256, 'l')), true},
      {"a count of 100", with("count", 100u), true},
      {"positional", with("positional", true), true},
      {"a label beyond Latin", with("label", "\u00a0Bild \u25ce"), true},
      {"a selector of 2,049 bytes", with("selector", std::string(2'049, 'a')), false},
      {"a selector with a line feed", with("selector", "div\np"), false},
      {"a selector with DEL", with("selector", "div\x7f"), false},
      {"a selector with U+0085", with("selector", "div\xc2\x85"), false},
      {"an empty label", with("label", ""), false},
      {"a label of 257 bytes", with("label", std::string(257, 'l')), false},
      {"a count of 0", with("count", 0u), false},
      {"a count of 101", with("count", 101u), false},
      {"positional not a boolean", with("positional", "true"), false},
      {"not an object", json::array(), false},
  };
  for (const Case& c : cases) {
    const auto read = read_picker_candidate(c.candidate.dump());
    EXPECT_EQ(read.has_value(), c.accepted) << c.name;
    // Only an accepted candidate is indexed. The array row must not get here, since looking up a
    // string key in a JSON array throws.
    if (read) EXPECT_EQ(read->selector, c.candidate["selector"].get<std::string>()) << c.name;
  }
  // Cut off after the colon, so parsing itself fails; the reader has to answer with no value
  // instead of letting an exception out.
  EXPECT_FALSE(read_picker_candidate("{\"selector\":")) << "a text that is no JSON";
}

// Each row is one request after a started session 1 (or none, when `start` is false); the caller fails once.
TEST(ElementPicker, EveryRefusalFailsTheCallerOnceAndGivesTheClaimBack) {
  // `answer` is encoded the way the page helper does it, while `raw` is handed over untouched, for
  // results that are not properly encoded. A row with neither registers no page answer for its
  // read.
  struct Case {
    const char* name;
    bool start;
    std::uint8_t action;
    std::uint64_t session;
    std::string url;
    ViewKey view;
    ViewKey profile;
    std::optional<json> answer;  // what the page answers the read, when it is asked
    std::string raw;             // or this JSON text as the script result
  };
  // The last row decodes to kPickerAnswerLimit - 2 spaces and two braces, exactly the limit. It
  // therefore gets past the size check and fails later, on the missing member.
  const Case cases[] = {
      {"unknown view", true, kPickerActionRead, 1, kOrigin, kUnknownView, kProfile, std::nullopt, {}},
      {"other profile", true, kPickerActionRead, 1, kOrigin, kView, kOtherProfile, std::nullopt, {}},
      {"other site", true, kPickerActionRead, 1, "https://other.test/", kView, kProfile, std::nullopt, {}},
      {"not http", true, kPickerActionRead, 1, "ftp://site.test/", kView, kProfile, std::nullopt, {}},
      {"no session", false, kPickerActionRead, 1, kOrigin, kView, kProfile, std::nullopt, {}},
      {"other session", true, kPickerActionRead, 2, kOrigin, kView, kProfile, std::nullopt, {}},
      {"unknown action", true, 7, 1, kOrigin, kView, kProfile, std::nullopt, {}},
      {"active not boolean", true, kPickerActionRead, 1, kOrigin, kView, kProfile, json{{"active", 1}}, {}},
      {"not an object", true, kPickerActionRead, 1, kOrigin, kView, kProfile, json::array({true}), {}},
      {"not a JSON string", true, kPickerActionRead, 1, kOrigin, kView, kProfile, std::nullopt, "{\"active\":true}"},
      {"undecodable", true, kPickerActionRead, 1, kOrigin, kView, kProfile, std::nullopt, "\"{active\""},
      {"result at its bound", true, kPickerActionRead, 1, kOrigin, kView, kProfile, std::nullopt,
       json(std::string(kPickerAnswerLimit - 2, ' ') + "{}").dump()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    on_ui_thread([&] {
      PickerRig rig;
      if (c.start) rig.started(1);
      // One after a start and zero without, so the check below counts just the answer to this
      // row's request.
      const std::size_t before = rig.heard.size();
      if (c.answer) rig.answer_read(1, *c.answer);
      if (!c.raw.empty()) rig.world.page().answer(picker_read_script(kToken, kPage, 1), c.raw);
      rig.ask(c.action, c.session, c.url, false, c.view, c.profile);
      rig.settle();
      ASSERT_EQ(rig.heard.size(), before + 1);
      // The row at its bound is the one that passes the bounds: it fails only for having no "active".
      EXPECT_TRUE(rig.heard.back().failed);
      EXPECT_FALSE(rig.session_busy());
      EXPECT_EQ(picker_calls_in_flight(), 0u);
      // A refused read neither ends the session that was running nor creates one where there was
      // none.
      EXPECT_EQ(rig.has_session(), c.start);
    });
  }
}

// Two limits are checked apart: the script result as it arrives, at 81,920 bytes, and the text
// decoded from it, at 40,960. Each pair of rows stays within the other limit, so the refusal can
// come from one cause alone.
TEST(ElementPicker, ResultsPastTheirBoundsAreRefusedUnread) {
  struct Case {
    const char* name;
    std::string result;
    bool failed;
  };
  // A decoded answer {"active":true} padded with white space up to the size named.
  const auto padded = [](std::size_t decoded) {
    // The answer text is 15 bytes long, so 40,960 takes 40,945 spaces before it. Encoded, that is
    // 40,964 bytes with the quotes and two backslashes, well below the result limit. `decoded`
    // must be at least 15 or the subtraction wraps.
    return json(std::string(decoded - 15, ' ') + "{\"active\":true}").dump();
  };
  // A result text of exactly `bytes`, whose decoded answer stays small (each escaped space decodes to one byte).
  const auto escaped = [](std::size_t bytes) {
    // Starts at 18 bytes. The 7 is one six-byte escape plus the closing quote, so the loop cannot
    // overshoot. For 81,920 it adds 13,650 escapes to reach 81,918, then one plain space and the
    // quote fill the rest. That decodes to 13,666 bytes, far under the other limit.
    std::string text = "\"{\\\"active\\\":true}";
    while (text.size() + 7 < bytes) text += "\\u0020";
    while (text.size() + 1 < bytes) text += ' ';
    return text + "\"";
  };
  const Case cases[] = {
      {"decoded at 40,960", padded(kPickerAnswerLimit), false},
      {"decoded at 40,961", padded(kPickerAnswerLimit + 1), true},
      {"result at 81,920", escaped(kPickerResultLimit), false},
      {"result at 81,921", escaped(kPickerResultLimit + 1), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    on_ui_thread([&] {
      PickerRig rig;
      rig.started(1);
      // Registered without encoded(), since the rows are already complete script results.
      rig.world.page().answer(picker_read_script(kToken, kPage, 1), c.result);
      rig.ask(kPickerActionRead, 1);
      rig.settle();
      ASSERT_EQ(rig.heard.size(), 2u);
      EXPECT_EQ(rig.heard[1].failed, c.failed);
      EXPECT_FALSE(rig.session_busy());
      EXPECT_EQ(picker_calls_in_flight(), 0u);
    });
  }
}

TEST(ElementPicker, AStartWaitsForTheRunningCallThenReplacesTheSessionAndStopsTheOldPicker) {
  on_ui_thread([] {
    PickerRig rig;
    rig.answer_start(1, rig.start_answer());
    rig.ask(kPickerActionStart);
    // Session 1's start call still runs: a second start fails at once.
    rig.ask(kPickerActionStart);
    // The world has not run yet, so this one answer belongs to the second start; the first start's
    // answer comes after settle().
    ASSERT_EQ(rig.heard.size(), 1u);
    EXPECT_TRUE(rig.heard[0].failed);
    EXPECT_TRUE(rig.session_busy());
    // The refused start holds no slot; the one counted is session 1's.
    EXPECT_EQ(picker_calls_in_flight(), 1u);
    rig.settle();
    ASSERT_EQ(rig.heard.size(), 2u);
    EXPECT_FALSE(rig.heard[1].failed);
    EXPECT_EQ(rig.heard[1].reply.session, 1u);

    // The number is 2 because the start refused as busy used none up.
    rig.answer_start(2, rig.start_answer());
    rig.ask(kPickerActionStart);
    rig.settle();
    ASSERT_EQ(rig.heard.size(), 3u);
    EXPECT_FALSE(rig.heard[2].failed);
    EXPECT_EQ(rig.heard[2].reply.session, 2u);
    const auto scripts = rig.scripts();
    ASSERT_EQ(scripts.size(), 3u) << "the refused start reached no page";
    // The old picker is ended with its own token and page before the new one begins. The order
    // matters, as both scripts act on the same page.
    EXPECT_EQ(scripts[1], picker_end_script(kToken, kPage));
    EXPECT_EQ(scripts[2], picker_start_script(2));
    // The replaced session answers nothing more.
    rig.answer_read(1, {{"active", true}});
    rig.ask(kPickerActionRead, 1);
    rig.settle();
    ASSERT_EQ(rig.heard.size(), 4u);
    EXPECT_TRUE(rig.heard[3].failed);
    EXPECT_EQ(picker_calls_in_flight(), 0u);
  });
}

// Covers three ways to have no usable token: the start still running, its answer naming another
// page, and a token of the wrong form.
TEST(ElementPicker, AReadBeforeTheStartAnswerFailsForWantOfAToken) {
  on_ui_thread([] {
    PickerRig rig;
    rig.answer_start(1, rig.start_answer());
    rig.ask(kPickerActionStart);
    // While the start call is in flight the session is busy, so a read fails for that.
    rig.ask(kPickerActionRead, 1);
    ASSERT_EQ(rig.heard.size(), 1u);
    EXPECT_TRUE(rig.heard[0].failed);
    rig.settle();

    // The token itself is well formed here, so the refusal can rest on the URL alone.
    rig.answer_start(2, {{"token", kToken}, {"url", "https://site.test/elsewhere"}, {"active", true}});
    rig.ask(kPickerActionStart);
    rig.settle();
    // The refused read, session 1's start and session 2's failed start.
    ASSERT_EQ(rig.heard.size(), 3u);
    EXPECT_TRUE(rig.heard[2].failed) << "a start answer naming another page";
    // Session 2 never stored a token: its read fails before any page call.
    rig.answer_read(2, {{"active", true}});
    rig.ask(kPickerActionRead, 2);
    rig.settle();
    ASSERT_EQ(rig.heard.size(), 4u);
    EXPECT_TRUE(rig.heard[3].failed);
    const auto scripts = rig.scripts();
    EXPECT_EQ(scripts.size(), 3u) << "session 1's stop and two starts; the read never reached the page";

    // A token that is not 32 lower-case hexadecimal digits is not stored either.
    rig.answer_start(3, {{"token", "0123456789ABCDEF0123456789ABCDEF"}, {"url", kPage}, {"active", true}});
    // Session 2 counts although its start failed, so this start is number 3.
    rig.ask(kPickerActionStart);
    rig.settle();
    ASSERT_EQ(rig.heard.size(), 5u);
    EXPECT_TRUE(rig.heard[4].failed);
    EXPECT_FALSE(rig.session_busy());
    EXPECT_EQ(picker_calls_in_flight(), 0u);
  });
}

// The stop succeeds for its caller even though it ends the session: the reply still carries
// session 1, with `active` false, and the host drops the session. A later read with the same
// number then fails.
TEST(ElementPicker, AnInactiveAnswerForgetsTheSession) {
  on_ui_thread([] {
    PickerRig rig;
    rig.started(1);
    rig.world.page().answer(picker_stop_script(kToken, kPage, 1), encoded({{"active", false}}));
    rig.ask(kPickerActionStop, 1);
    rig.settle();
    ASSERT_EQ(rig.heard.size(), 2u);
    EXPECT_FALSE(rig.heard[1].failed);
    EXPECT_FALSE(rig.heard[1].reply.active);
    EXPECT_EQ(rig.heard[1].reply.session, 1u);
    EXPECT_FALSE(rig.has_session());
    rig.answer_read(1, {{"active", true}});
    rig.ask(kPickerActionRead, 1);
    rig.settle();
    ASSERT_EQ(rig.heard.size(), 3u);
    EXPECT_TRUE(rig.heard[2].failed);
  });
}

TEST(ElementPicker, ThePageIsMatchedByItsHostAndThenByItsCommittedText) {
  on_ui_thread([] {
    PickerRig rig;
    // An upper-case host without a path, as the view commits it, meets the request's lower-case host with "/".
    rig.commit("https://SITE.test");
    EXPECT_EQ(rig.page, "https://site.test/");
    rig.started(1);
    ASSERT_EQ(rig.heard.size(), 1u);
    EXPECT_FALSE(rig.heard[0].failed);
    // Looks at the last script, as what counts is that the start reached the page at all under a
    // differently written host.
    EXPECT_EQ(rig.scripts().back(), picker_start_script(1));
    rig.answer_read(1, {{"active", true}});
    rig.ask(kPickerActionRead, 1);
    rig.settle();
    ASSERT_EQ(rig.heard.size(), 2u);
    EXPECT_FALSE(rig.heard[1].failed);
    EXPECT_EQ(rig.scripts().back(), picker_read_script(kToken, "https://site.test/", 1));

    // Another document of the same site is another page: the session does not match it.
    rig.commit("https://site.test/other");
    // Registered after the commit, so the answer is for the new page's script; the failure must
    // then come from the session being tied to the old document's URL.
    rig.answer_read(1, {{"active", true}});
    rig.ask(kPickerActionRead, 1);
    rig.settle();
    ASSERT_EQ(rig.heard.size(), 3u);
    EXPECT_TRUE(rig.heard[2].failed);
    EXPECT_EQ(picker_calls_in_flight(), 0u);
  });
}

// The URL alone is not enough to accept an answer. The commit between the request and settle()
// begins a new epoch with the same text, and the reply that then arrives is still refused.
TEST(ElementPicker, APageThatChangedWhileTheCallRanFailsTheAnswer) {
  on_ui_thread([] {
    PickerRig rig;
    rig.started(1);
    rig.answer_read(1, {{"active", true}});
    rig.ask(kPickerActionRead, 1);
    rig.commit(kPage);  // the same URL, a new document
    rig.settle();
    ASSERT_EQ(rig.heard.size(), 2u);
    EXPECT_TRUE(rig.heard[1].failed);

    // A view whose event target went quiet fails before any page call.
    (*rig.target->flag)->store(false);
    const std::size_t scripts = rig.scripts().size();
    rig.ask(kPickerActionStart);
    rig.settle();
    ASSERT_EQ(rig.heard.size(), 3u);
    EXPECT_TRUE(rig.heard[2].failed);
    // Session 1 still exists, so an unchanged count also shows that its picker was not ended
    // before the refusal.
    EXPECT_EQ(rig.scripts().size(), scripts);
    EXPECT_FALSE(rig.session_busy());
    EXPECT_EQ(picker_calls_in_flight(), 0u);
  });
}

// The page answered, but the host no longer takes tasks: the caller fails once and the claim is given back.
TEST(ElementPicker, AnAnswerTheHostNoLongerTakesFailsTheCallerAndGivesTheClaimBack) {
  on_ui_thread([] {
    PickerRig rig;
    rig.started(1);
    // Taken while posting still works, because after the close on_host() can no longer reach the
    // host to inspect or clean it.
    EngineHost* host = nullptr;
    ASSERT_TRUE(rig.on_host([&](EngineHost& held) { host = &held; }));
    rig.answer_read(1, {{"active", true}});
    rig.ask(kPickerActionRead, 1);
    EXPECT_EQ(picker_calls_in_flight(), 1u);
    // Falls between the request and its answer: the page call is already in flight, and its
    // completion finds the host closed.
    set_host_closed();
    rig.settle();
    ASSERT_EQ(rig.heard.size(), 2u);
    EXPECT_TRUE(rig.heard[1].failed);
    EXPECT_EQ(picker_calls_in_flight(), 0u);
    ASSERT_NE(host->element_picker().current, nullptr);
    EXPECT_FALSE(host->element_picker().current->busy.load());
    // The rig's own clean-up can no longer post: the fake's objects go here, before the world that made them.
    host->view_tasks().views.clear();
    host->element_picker().current.reset();
  });
}

// The first ExecuteScript either returns the error at once or accepts the call and reports the
// error to its completion. Both must lead to exactly one failed answer, not one from each path.
TEST(ElementPicker, AFailedOrUnstartedPageCallFailsTheCallerOnce) {
  struct Case {
    const char* name;
    fake::FailAt at;
  };
  const Case cases[] = {{"at the call", fake::FailAt::call}, {"in the completion", fake::FailAt::completion}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    on_ui_thread([&] {
      PickerRig rig;
      rig.world.fail_call("ExecuteScript", 1, wv2::E_FAIL, c.at);
      // A good answer stands ready, so the injected error is the one reason for the start to fail.
      rig.answer_start(1, rig.start_answer());
      rig.ask(kPickerActionStart);
      rig.settle();
      ASSERT_EQ(rig.heard.size(), 1u);
      EXPECT_TRUE(rig.heard[0].failed);
      EXPECT_FALSE(rig.session_busy());
      EXPECT_EQ(picker_calls_in_flight(), 0u);
    });
  }
}

// Three UI threads, each with its own host: two picker calls may run at once, the third fails until one ends.
TEST(ElementPicker, AThirdConcurrentCallFailsUntilOneEnds) {
  // These fix the order: first holds a slot, then second, then third is refused, first ends, third
  // succeeds, and second ends last. Each is released once and acquired once.
  std::binary_semaphore first_running{0}, second_running{0}, third_refused{0}, third_done{0};
  std::binary_semaphore first_ended{0}, release_second{0};
  // Every thread releases what the others wait for whatever its checks find, so that a failure cannot hang.
  const auto holder = [](std::binary_semaphore& running, std::binary_semaphore& wait_for,
                         std::binary_semaphore* ended) {
    // The semaphores are captured by reference and must outlive the threads, which the joins at
    // the end ensure. `ended` is a pointer because the second holder has nobody to tell.
    return [&running, &wait_for, ended] {
      PickerRig rig;
      rig.answer_start(1, rig.start_answer());
      rig.ask(kPickerActionStart);
      EXPECT_TRUE(rig.heard.empty());
      running.release();
      wait_for.acquire();
      rig.settle();
      EXPECT_EQ(rig.heard.size(), 1u);
      // The size is tested again before indexing, since the EXPECT above does not stop the lambda
      // when nothing was heard.
      EXPECT_TRUE(rig.heard.size() == 1 && !rig.heard[0].failed);
      if (ended != nullptr) ended->release();
    };
  };
  auto first = nomvel::base::Thread::start("picker-first", holder(first_running, third_refused, &first_ended));
  ASSERT_TRUE(first.has_value());
  first_running.acquire();
  auto second = nomvel::base::Thread::start("picker-second", holder(second_running, release_second, nullptr));
  ASSERT_TRUE(second.has_value());
  second_running.acquire();
  // Read from a thread that made no picker call, so the count covers the calls of all threads
  // together.
  EXPECT_EQ(picker_calls_in_flight(), 2u);
  auto third = nomvel::base::Thread::start("picker-third", [&] {
    PickerRig rig;
    rig.answer_start(1, rig.start_answer());
    // Two answers, because a start refused for want of a slot does use up its session number,
    // unlike one refused as busy. The retry is therefore session 2.
    rig.answer_start(2, rig.start_answer());
    rig.ask(kPickerActionStart);
    EXPECT_TRUE(rig.heard.size() == 1 && rig.heard[0].failed);
    third_refused.release();
    // Waiting here keeps the retry from racing the first holder, whose slot is free again only
    // after its settle().
    first_ended.acquire();
    rig.ask(kPickerActionStart);
    rig.settle();
    EXPECT_TRUE(rig.heard.size() == 2 && !rig.heard[1].failed && rig.heard[1].reply.session == 2);
    third_done.release();
  });
  ASSERT_TRUE(third.has_value());
  third_done.acquire();
  // Released after the third is done, so the retry succeeded with the second's slot still taken:
  // one freed slot was enough.
  release_second.release();
  const auto forever = nomvel::platform::Clock::time_point::max();
  ASSERT_TRUE(first->join_until(forever).has_value());
  ASSERT_TRUE(second->join_until(forever).has_value());
  ASSERT_TRUE(third->join_until(forever).has_value());
  EXPECT_EQ(picker_calls_in_flight(), 0u);
}

}  // namespace element_picker_test
