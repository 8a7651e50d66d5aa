// The desktop host port called from a core thread of its own, over a recording window host: the lookup happens on
// the calling thread, everything that touches a window runs from the host's UI queue, and a callback is either
// released uncalled (the port refused at once) or called exactly once.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "nomvel/desktop/window_chrome_port.hpp"
#include "recording_window_host.hpp"

namespace nomvel::desktop {
namespace window_chrome_port_test {

using recording_window_host::RecordingWindowHost;

// A callback's trace: how it was called, and whether the port still holds it.
struct Calls {
  // One entry per call. The tab verdict is stored as it comes and the return layout's bool as 1 or
  // 0, so the same kind of expected vector serves both operations.
  std::vector<int> answers;
  // Expires when the last copy of the callback is destroyed, because each copy owns the token.
  // This tells a callback released uncalled from one still waiting, which an empty `answers`
  // cannot do.
  std::weak_ptr<int> held;
};

// Builds a request that agrees with itself: the projection's id is the item's text and its URL
// equals the committed one. Each `change` in the refused cases breaks one of these ties, so the
// default has to keep them all.
app::PresentationRequest presentation(std::uint64_t generation) {
  app::PresentationRequest request;
  request.item = core::ids::ItemId::generate();
  request.projection.id = request.item.to_string();
  request.projection.url = "https://example.org/a";
  request.committed_url = "https://example.org/a";
  request.view_generation = generation;
  return request;
}

// Calls the operation from a thread of its own, as the core does, with a callback that records into `calls`.
std::uint8_t from_core_thread(WindowChromePort& port, bool tab, std::uint64_t window,
                              const app::PresentationRequest& request, Calls& calls) {
  // The local reference ends when this function returns. From then on `held` follows only the
  // copies of the callback that the port or the UI queue still keeps.
  auto token = std::make_shared<int>(0);
  calls.held = token;
  std::uint8_t answer = 0;
  // Joining at once makes the call synchronous, so the captured references stay valid and `answer`
  // is read after the thread wrote it. The callback may run later, so `calls` has to outlive the
  // run of the UI queue.
  std::thread([&] {
    if (tab) {
      answer = port.present_tab_to_chrome(window, request, [&calls, token](std::uint8_t verdict) {
        calls.answers.push_back(verdict);
      });
    } else {
      // Only the generation is taken from the request here; a changed item or URL has no effect on
      // the return operation.
      answer = port.present_return_layout(window, request.view_generation, ipc::ItemsState{},
                                          [&calls, token](bool applied) { calls.answers.push_back(applied ? 1 : 0); });
    }
  }).join();
  return answer;
}

TEST(WindowChromePort, TheChromeLayoutGoesToTheCaptionBarOfTheWindowsWebViewOnTheUiThread) {
  struct Case {
    std::uint64_t window;
    bool loop_open;
    bool placed;
    std::string label;
  };
  // Window 1 appears with the loop open and with it closed: a known window is still refused when
  // there is no loop to post to.
  for (const Case& c : {Case{1, true, true, "main"}, Case{3, true, true, "browser-3"}, Case{2, true, false, ""},
                        Case{7, true, false, ""}, Case{1, false, false, ""}}) {
    SCOPED_TRACE(c.window);
    auto host = std::make_shared<RecordingWindowHost>();
    host->loop_open = c.loop_open;
    WindowChromePort port(host);
    const core::SplitRect chrome{0, 0, 240.5, 800};
    bool placed = false;
    std::thread([&] { placed = port.place_window_chrome(c.window, chrome, true, false); }).join();
    EXPECT_EQ(placed, c.placed);
    // The answer came back before a caption was placed, so true means that the layout was posted,
    // not that it was applied.
    EXPECT_TRUE(host->captions.empty());  // nothing on the core's thread
    host->run_ui();
    if (!c.placed) {
      EXPECT_TRUE(host->captions.empty());
      continue;
    }
    ASSERT_EQ(host->captions.size(), 1u);
    EXPECT_EQ(host->captions[0].first, c.label);
    EXPECT_EQ(host->captions[0].second, (CaptionLayout{chrome, true, false}));
  }
}

TEST(WindowChromePort, ARefusedCheckAnswersNotAppliedAndReleasesItsCallbackUncalled) {
  struct Case {
    std::string_view name;
    bool tab;
    std::uint64_t window;
    bool loop_open;
    // A null pointer leaves the request as built; the refusal then comes from the window or the
    // loop alone.
    void (*change)(app::PresentationRequest&) = nullptr;
  };
  const std::vector<Case> cases = {
      {"return, closing window", false, 2, true, {}},
      {"return, unknown window", false, 9, true, {}},
      {"return, closed loop", false, 1, false, {}},
      {"tab, closing window", true, 2, true, {}},
      {"tab, closed loop", true, 3, false, {}},
      {"tab, projection of another item", true, 1, true,
       [](app::PresentationRequest& r) { r.projection.id = core::ids::ItemId::generate().to_string(); }},
      {"tab, projection without a URL", true, 1, true, [](app::PresentationRequest& r) { r.projection.url.reset(); }},
      {"tab, another URL than committed", true, 1, true,
       [](app::PresentationRequest& r) { r.committed_url = "https://example.org/b"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto host = std::make_shared<RecordingWindowHost>();
    host->loop_open = c.loop_open;
    WindowChromePort port(host);
    auto request = presentation(5);
    if (c.change) c.change(request);
    Calls calls;
    EXPECT_EQ(from_core_thread(port, c.tab, c.window, request, calls), app::kPresentationNotApplied);
    // Checked before the UI queue runs, so the callback has to be dropped during the call itself.
    // The empty queue below shows that no task was left behind either.
    EXPECT_TRUE(calls.held.expired());
    EXPECT_EQ(host->pending(), 0u);
    host->run_ui();
    EXPECT_TRUE(calls.answers.empty());
    EXPECT_TRUE(host->checked.empty());
  }
}

TEST(WindowChromePort, APostedCheckAnswersItsCallbackExactlyOnce) {
  struct Case {
    std::string_view name;
    bool tab;
    std::uint8_t check_answer;
    int callbacks_per_check;
    std::uint8_t verdict;
    std::vector<int> answers;
  };
  // `verdict` is what the chrome reports and `answers` is what reaches the callback. A check not
  // handed over yields 0 although the verdict is 1, and two callbacks from the host still yield a
  // single entry.
  for (const Case& c : {
           Case{"return applied", false, kCheckHandedToChrome, 1, 1, {1}},
           Case{"return refused by the chrome", false, kCheckHandedToChrome, 1, 0, {0}},
           Case{"return not handed", false, kCheckNotHanded, 1, 1, {0}},
           Case{"return answered twice", false, kCheckHandedToChrome, 2, 1, {1}},
           Case{"tab shown", true, kCheckHandedToChrome, 1, 1, {1}},
           Case{"tab not handed", true, kCheckNotHanded, 1, 1, {0}},
           Case{"tab answered twice", true, kCheckHandedToChrome, 2, 1, {1}},
       }) {
    SCOPED_TRACE(c.name);
    auto host = std::make_shared<RecordingWindowHost>();
    host->check_answer = c.check_answer;
    host->callbacks_per_check = c.callbacks_per_check;
    host->verdict = c.verdict;
    WindowChromePort port(host);
    Calls calls;
    EXPECT_EQ(from_core_thread(port, c.tab, 3, presentation(12), calls), app::kPresentationFollows);
    // Posted, not yet checked: the callback waits in the UI queue.
    EXPECT_TRUE(host->checked.empty());
    EXPECT_FALSE(calls.held.expired());
    host->run_ui();
    // The check gets the label, the operation and the generation: window 3 with generation 12
    // reads "browser-3 tab 12" or "browser-3 return 12".
    EXPECT_EQ(host->checked, std::vector<std::string>{std::string("browser-3 ") + (c.tab ? "tab" : "return") + " 12"});
    EXPECT_EQ(calls.answers, c.answers);
    EXPECT_TRUE(calls.held.expired());
  }
}

}  // namespace window_chrome_port_test
}  // namespace nomvel::desktop
