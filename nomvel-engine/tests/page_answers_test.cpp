#include "nomvel/engine/page_answers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/engine/host_queue.hpp"
#include "nomvel/platform/manual_loop.hpp"
#include "nomvel/platform/webview2/fake/world.hpp"
#include "nomvel/platform/webview2/webview2.hpp"
#include "nomvel/platform/win32/fake_display.hpp"
#include "nomvel/platform/win32/window_system.hpp"
#include "fake_runtime.hpp"
#include "timer_thread.hpp"
#include "ui_thread.hpp"

namespace page_answers_test {

using namespace std::chrono_literals;
using namespace nomvel::engine;
using ui_thread::on_ui_thread;
namespace wv2 = nomvel::platform::webview2;

constexpr wv2::Hr kFailed{0x80004005u};

// One web view of the web-view fake, whose scripts and protocol calls are recorded.
struct FakeView : fake_runtime::FakeRuntime {
  std::vector<std::string> protocol_methods() {
    std::vector<std::string> methods;
    for (const auto& call : world.cdp().calls()) methods.push_back(call.method);
    return methods;
  }
};

TEST(PageAnswers, AnExitFromFullscreenNotConfirmedFallsBackToThePageScript) {
  struct Case {
    const char* name;
    wv2::Hr result;
    std::string answer;
    bool confirmed;
  };
  const Case cases[] = {
      {"true", wv2::S_OK, R"({"result":{"type":"boolean","value":true}})", true},
      {"false", wv2::S_OK, R"({"result":{"type":"boolean","value":false}})", false},
      {"an exception", wv2::S_OK, R"({"result":{"type":"boolean","value":true},"exceptionDetails":{}})", false},
      {"a string", wv2::S_OK, R"({"result":{"type":"string","value":"true"}})", false},
      {"a failed call", kFailed, R"({"result":{"type":"boolean","value":true}})", false},
      {"not an object", wv2::S_OK, "[true]", false},
      {"malformed", wv2::S_OK, "{", false},
      {"too long", wv2::S_OK,
       R"({"result":{"type":"boolean","value":true},"pad":")" + std::string(kMaxPageCallAnswerBytes, 'x') + "\"}",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeView fake_view;
    EXPECT_EQ(check_exit_fullscreen_answer(*fake_view.view, c.result, c.answer), !c.confirmed);
    fake_view.world.run_until_idle();
    const auto scripts = fake_view.world.executed_scripts(*fake_view.view);
    if (c.confirmed) {
      EXPECT_TRUE(scripts.empty());
    } else {
      EXPECT_EQ(scripts, std::vector<std::string>{std::string(kFullscreenExitScript) + ".catch(() => false)"});
    }
  }
}

TEST(PageAnswers, PictureInPictureIsEvaluatedOnlyInAValidIsolatedWorld) {
  struct Case {
    const char* name;
    wv2::Hr result;
    std::string answer;
    bool wanted;
    std::optional<std::int64_t> context;  // none: no evaluation
  };
  const Case cases[] = {
      {"context 7", wv2::S_OK, R"({"executionContextId":7})", true, 7},
      {"context 0", wv2::S_OK, R"({"executionContextId":0})", true, std::nullopt},
      {"negative", wv2::S_OK, R"({"executionContextId":-3})", true, std::nullopt},
      {"fractional", wv2::S_OK, R"({"executionContextId":7.5})", true, std::nullopt},
      {"a text", wv2::S_OK, R"({"executionContextId":"7"})", true, std::nullopt},
      {"missing", wv2::S_OK, R"({})", true, std::nullopt},
      {"a failed call", kFailed, R"({"executionContextId":7})", true, std::nullopt},
      {"no longer wanted", wv2::S_OK, R"({"executionContextId":7})", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeView fake_view;
    const bool called = run_pip_in_isolated_world(
        *fake_view.view, "video.requestPictureInPicture()", [&] { return c.wanted; }, c.result, c.answer,
        [](wv2::Hr, std::string) {});
    EXPECT_EQ(called, c.context.has_value());
    const auto& calls = fake_view.world.cdp().calls();
    if (!c.context) {
      EXPECT_TRUE(calls.empty());
      continue;
    }
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, "Runtime.evaluate");
    const nlohmann::json expected{{"expression", "video.requestPictureInPicture()"},
                                  {"contextId", *c.context},
                                  {"userGesture", true},
                                  {"awaitPromise", true},
                                  {"returnByValue", true}};
    EXPECT_EQ(calls[0].params, expected);
  }
}

// The UI thread's timers on the manual loop, so that the page reader's retries run as the clock advances.
using Timers = timer_thread::TimerThread;

// A page reader whose page keeps answering the same text: every retry asks the page again, on the manual clock.
struct ReaderRig {
  Timers timers;
  ViewKey view;
  std::vector<PageReadResult> results;
  int asked = 1;
  std::optional<std::string> answer;
  EngineInstant started;

  explicit ReaderRig(ViewKey key, std::optional<std::string> page_answer) : view(key), answer(std::move(page_answer)) {
    EXPECT_TRUE(install_host_cell(PreparedHostInputs{}).has_value());
    record_page_reader_owner(view, 50);
    auto sink = std::make_shared<PageReadCallback>([this](PageReadResult r) { results.push_back(std::move(r)); });
    static_cast<void>(begin_page_read(view, 60, 50, std::move(sink)));
    started = page_read_progress(view, 60)->started;
  }
  HostTaskFn rerun() {
    return [this](EngineHost&) {
      ++asked;
      finish_page_reader_answer(view, 60, answer, rerun(), started + asked_time());
    };
  }
  // The page answers each retry 150 ms after the one before.
  std::chrono::milliseconds asked_time() const { return (asked - 1) * kPageReadPollDelay; }
  void answer_first() { finish_page_reader_answer(view, 60, answer, rerun(), started); }
};

TEST(PageAnswers, ThePageReadersAnswerTextsEndOrRetryTheRead) {
  struct Case {
    const char* name;
    std::optional<std::string> answer;
    bool stale;
    PageReadResult result;
    int asked;  // how often the page was asked in all
  };
  const Case cases[] = {
      {"a page", "P:{\"sections\":[]}", false, PageReadResult("{\"sections\":[]}"), 1},
      {"a page, stale", "P:{\"sections\":[]}", true, PageReadResult("{\"sections\":[]}"), 1},
      {"C", "C", false, std::unexpected(kPageReadNone), 1},
      {"C, stale", "C", true, std::unexpected(kPageReadNone), 1},
      {"N", "N", false, std::unexpected(kPageReadNone), 1},
      {"N, stale", "N", true, std::unexpected(kPageReadOwnerChanged), 1},
      {"missing three times", std::nullopt, false, std::unexpected(kPageReadFailed), 3},
      {"unreadable three times", "P:[1]", false, std::unexpected(kPageReadFailed), 3},
      {"missing, stale", std::nullopt, true, std::unexpected(kPageReadOwnerChanged), 1},
      {"W, stale", "W", true, std::unexpected(kPageReadOwnerChanged), 1},
      // 600 s at one question every 150 ms: the question at 600 s ends the read.
      {"W until 600 s", "W", false, std::unexpected(kPageReadNone), 4'001},
  };
  std::uint64_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    on_ui_thread([&c, &n] {
      ReaderRig rig(ViewKey{0x5EAD'00A0, ++n}, c.answer);
      if (c.stale) record_page_reader_owner(rig.view, 51);
      rig.answer_first();
      for (int step = 0; step < 5'000 && rig.results.empty(); ++step) rig.timers.loop.advance(kPageReadPollDelay);
      EXPECT_EQ(rig.results, std::vector<PageReadResult>{c.result});
      EXPECT_EQ(rig.asked, c.asked);
      EXPECT_EQ(rig.timers.loop.pending_timers(), 0u);
    });
  }
}

TEST(PageAnswers, AHistoryCallLowersItsCountMarksAFailureAndAlwaysWakesTheOwner) {
  struct Case {
    const char* name;
    wv2::Hr result;
    std::uint32_t pending;
    bool borrowed;
    std::uint32_t pending_after;
    bool failed_after;
    bool continued;
  };
  const Case cases[] = {
      {"succeeded", wv2::S_OK, 2, false, 1, false, false},
      {"failed", kFailed, 1, false, 0, true, true},
      {"none pending", kFailed, 0, false, 0, true, true},
      {"borrowed", kFailed, 2, true, 2, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BorrowCell<ViewHistoryCalls> history(ViewHistoryCalls{c.pending, false});
    std::vector<std::string> continued;
    HistoryCallContinuation continuation = [&](wv2::Hr, std::string answer) { continued.push_back(answer); };
    int woken = 0;
    {
      std::optional<decltype(history.try_borrow())> held;
      if (c.borrowed) held.emplace(history.try_borrow());
      finish_history_entry_call(history, c.result, "{\"error\":1}", continuation, [&] { ++woken; });
    }
    EXPECT_EQ(woken, 1);
    EXPECT_EQ(continued, c.continued ? std::vector<std::string>{"{\"error\":1}"} : std::vector<std::string>{});
    const auto calls = history.try_borrow();
    EXPECT_EQ(calls->pending, c.pending_after);
    EXPECT_EQ(calls->failed, c.failed_after);
  }
}

TEST(PageAnswers, APageItemIsTheObjectOfAPageAnswerAndNoneOtherwise) {
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {R"(P:{"id":7,"text":"a"})", R"({"id":7,"text":"a"})"},
      {"N", std::nullopt},
      {"W", std::nullopt},
      {"C", std::nullopt},
      {"P:[1]", std::nullopt},
      {"P:{", std::nullopt},
      {"P:", std::nullopt},
      {R"({"id":7})", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [answer, item] : cases) EXPECT_EQ(finish_page_item_answer(answer), item) << answer.value_or("none");
}

TEST(PageAnswers, AOneCharacterQueryIsYesOnlyForOneAndTwo) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {"1", true}, {"2", true}, {"3", false}, {"0", false}, {"12", false}, {"", false}, {std::nullopt, false},
  };
  for (const auto& [answer, yes] : cases) EXPECT_EQ(finish_yes_no_answer(answer), yes) << answer.value_or("none");
}

}  // namespace page_answers_test
