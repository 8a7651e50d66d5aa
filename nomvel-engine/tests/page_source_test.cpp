/*
 * Drives the saving of a page's HTML against a web-view fake. The task sends the helper's call as
 * a script, the fake page answers it, and a PageSourceReady event carries the text and a flag that
 * says whether it was cut. One test varies the answer; another changes the view, the request or
 * the script call, before the task or between the script and its answer, and expects silence. The
 * fake's answer arrives only when its world runs, which makes that gap possible.
 */
#include "nomvel/engine/page_source.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_runtime.hpp"
#include "nomvel/engine/navigation_observer.hpp"
#include "nomvel/platform/webview2/fake/world.hpp"

namespace page_source_test {

using namespace nomvel::engine;
namespace wv2 = nomvel::platform::webview2;

constexpr ViewKey kView{0x7100, 5};
constexpr wv2::Hr kFailed{0x80004005u};

struct Delivered {
  std::string html;
  std::uint8_t truncated = 0;
  friend bool operator==(const Delivered&, const Delivered&) = default;
};

ViewLiveFlag live_flag(bool live = true) { return std::make_shared<std::atomic<bool>>(live); }

// One committed view of the web-view fake in the host's table; the fake page answers the helper's call as set.
struct Rig : fake_runtime::FakeRuntime {
  ViewTaskHost host;
  // The request's own token. It is separate from the flag in the view's event target, so a case
  // can end one and leave the other.
  ViewLiveFlag liveness = live_flag();
  std::vector<Delivered> delivered;
  std::vector<EngineEventKind> kinds;

  Rig() {
    host.events = [this](EngineEvent event, std::optional<ViewLiveFlag>) {
      // Noted for every event, so one of an unexpected kind still shows in the counts even though
      // it is not delivered HTML.
      kinds.push_back(event.kind());
      const auto* report = event.as<ViewReport>();
      if (event.kind() == EngineEventKind::PageSourceReady && report != nullptr) {
        EXPECT_EQ(key_of(report->view.value()), kView);
        delivered.push_back({report->text, report->flags[0]});
      }
    };
    TaskView& entry = host.views[kView];
    entry.native.cell = new_view_cell();
    entry.native.web_view = view;
    entry.events = std::make_shared<ViewEventTarget>();
    entry.events->flag = live_flag();
    // Both ways of sending an event lead to the same collector.
    entry.events->events = host.events;
    commit("https://a.test/");
  }
  TaskView& entry() { return host.views.at(kView); }
  // A new epoch does not count as committed until its phase is set, which is done under the cell's
  // lock. Calling this again acts as a navigation to another document.
  void commit(std::string_view url) {
    ASSERT_TRUE(begin_navigation_epoch(*entry().native.cell, url, std::nullopt).has_value());
    entry().native.cell->locked([](ViewCellState& s) { s.document->phase = DocumentPhase::Committed; });
  }
  // The answer is tied to the exact text of the call, so it reaches the task only if the task
  // sends that same script.
  void page_answers(std::string json) { world.page().answer(extract_html_call(), std::move(json)); }
  void save() {
    save_page_html_task(host, kView, liveness);
    world.run_until_idle();
  }
};

// A script's result arrives as JSON, so a string answer is quoted and escaped.
std::string json_text(const std::string& text) { return nlohmann::json(text).dump(); }

TEST(SavePageHtml, TheCallAsksTheHelperForAtMostTwoMebiUnits) {
  // 2097152 is 2 * 1024 * 1024. The call gives null both when the helper is not a function and
  // when it throws, and the null answer delivers nothing.
  EXPECT_EQ(extract_html_call(),
            "(function(){try{var f=globalThis.__nomvel_extract_html_v1__;return typeof f==='function'?f(2097152):null}"
            "catch(_){return null}})()");
}

TEST(SavePageHtml, OnlyAPrefixedStringWithinBothLimitsIsDelivered) {
  const std::string whole(kMaxExtractedHtmlUnits, 'a');
  const std::string emoji = "\xF0\x9F\x98\x80";  // two UTF-16 units
  std::string astral;
  // Half the limit in characters, the full limit in UTF-16 units and twice the limit in UTF-8
  // bytes, so counting characters or bytes would give a wrong result in one of the two cases that
  // use it.
  for (std::size_t i = 0; i < kMaxExtractedHtmlUnits / 2; ++i) astral += emoji;
  struct Case {
    const char* name;
    std::string answer;
    std::optional<Delivered> delivered;
  };
  // The first character says whether the text is whole (0) or cut (1) and is not counted towards
  // the units. In the last case the prefix, the text and the two quotes make 1 + (limit - 2) + 2,
  // one byte over.
  const std::vector<Case> cases = {
      {"exactly the limit, whole", json_text("0" + whole), Delivered{whole, 0}},
      {"exactly the limit, cut", json_text("1" + whole), Delivered{whole, 1}},
      {"one unit more", json_text("0" + whole + "a"), std::nullopt},
      {"no document element", json_text("0"), Delivered{"", 0}},
      {"characters beyond the plane at the limit", json_text("0" + astral), Delivered{astral, 0}},
      {"characters beyond the plane, one unit more", json_text("0" + astral + "a"), std::nullopt},
      {"no prefix", json_text("<html></html>"), std::nullopt},
      {"another prefix", json_text("2<html></html>"), std::nullopt},
      {"the helper is missing", "null", std::nullopt},
      {"not a string", "[\"0<html>\"]", std::nullopt},
      {"over the answer's bytes",
       json_text("0" + std::string(kMaxExtractAnswerBytes - 2, 'a')), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.page_answers(c.answer);
    rig.save();
    // The script runs once even where nothing is delivered: the refusal comes from reading the
    // answer.
    EXPECT_EQ(rig.world.executed_scripts(*rig.view), std::vector<std::string>{extract_html_call()});
    std::vector<Delivered> expected;
    if (c.delivered) expected.push_back(*c.delivered);
    EXPECT_EQ(rig.delivered, expected);
    EXPECT_EQ(rig.kinds.size(), expected.size());
  }
  // Exactly the answer's byte limit is still read.
  std::string at_limit = json_text("1" + std::string(kMaxExtractAnswerBytes - 3, 'a'));
  ASSERT_EQ(at_limit.size(), kMaxExtractAnswerBytes);
  EXPECT_EQ(read_extracted_html(at_limit), std::nullopt) << "within the bytes but over the units";
  EXPECT_EQ(read_extracted_html(json_text("1abc")), (ExtractedHtml{"abc", true}));
}

TEST(SavePageHtml, NothingIsReportedWhenThePageOrTheRequestIsNoLongerTheSame) {
  struct Case {
    const char* name;
    // An empty pointer means that nothing is changed at that point.
    void (*before)(Rig&) = nullptr;  // before the task runs
    void (*between)(Rig&) = nullptr;  // after the call, before its answer
    bool script_sent;
  };
  const std::vector<Case> cases = {
      {"token cleared", [](Rig& r) { r.liveness->store(false); }, {}, false},
      {"unknown view", [](Rig& r) { r.host.views.clear(); }, {}, false},
      {"nothing committed", [](Rig& r) { ASSERT_TRUE(begin_navigation_epoch(*r.entry().native.cell, "https://b.test/",
                                                                             std::nullopt)); },
       {}, false},
      {"view retired", [](Rig& r) { retire_view_cell(*r.entry().native.cell); }, {}, false},
      {"script refused", [](Rig& r) { r.world.fail_call("ExecuteScript", 1, kFailed, wv2::fake::FailAt::call); }, {},
       false},
      {"script failed", [](Rig& r) { r.world.fail_call("ExecuteScript", 1, kFailed, wv2::fake::FailAt::completion); },
       {}, true},
      {"navigation in between", {}, [](Rig& r) { r.commit("https://b.test/"); }, true},
      {"view retired in between", {}, [](Rig& r) { retire_view_cell(*r.entry().native.cell); }, true},
      {"target gone in between", {}, [](Rig& r) { r.entry().events->flag.reset(); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    // A good answer waits in every case, so only the change can be the reason for silence.
    rig.page_answers(json_text("0<html></html>"));
    if (c.before) c.before(rig);
    // Called directly, because save() also runs the world until idle and would leave no gap for
    // the change in between.
    save_page_html_task(rig.host, kView, rig.liveness);
    if (c.between) c.between(rig);
    rig.world.run_until_idle();
    // The rig holds its own view pointer, so the scripts can be counted even after the host's
    // table was cleared.
    EXPECT_EQ(rig.world.executed_scripts(*rig.view).size(), c.script_sent ? 1u : 0u);
    EXPECT_TRUE(rig.kinds.empty());
  }
}

}  // namespace page_source_test
