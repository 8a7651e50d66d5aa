// Answers of admitted requests: the 30-second watchdog, late answers, arming failures, the conversion of a
// handler's response, and a container window's end.

#include <limits>

#include "host_fixture.hpp"

namespace watchdog_test {

using namespace host_fixture;
using namespace std::chrono_literals;

struct Watchdog : HostTest {
  // The response the page's request was answered with.
  static wv::WebResourceResponse answer_of(const Admitted& request) {
    // Reads the response from the event arguments, which `Admitted` keeps alive after the answer.
    // If there is none, the check fails and a blank response is returned, so nothing empty is
    // dereferenced.
    auto response = request.args->get_Response();
    EXPECT_TRUE(response.has_value() && response->has_value());
    return response.has_value() && response->has_value() ? **response : wv::WebResourceResponse{};
  }
};

TEST_F(Watchdog, AnUnansweredRequestGets504AtThirtySecondsAndALateAnswerIsDiscarded) {
  View view = make_view();
  request(view, 0, "slow");
  world.run_until_idle();
  ASSERT_EQ(admitted.size(), 1u);
  EXPECT_EQ(outstanding(view.gate_of[0]), 1u);
  // The world's clock moves only when told to, so the limit can be tested to the millisecond:
  // nothing at 29,999, the 504 at 30,000.
  world.advance(29'999ms);
  EXPECT_TRUE(served(view).empty());
  world.advance(1ms);
  world.run_until_idle();
  EXPECT_EQ(served(view), (std::vector<std::pair<std::string, int>>{{"/slow", 504}}));
  const wv::WebResourceResponse timed_out = answer_of(admitted[0]);
  EXPECT_EQ(timed_out.reason_phrase, "Gateway Timeout");
  EXPECT_EQ(timed_out.headers, "");
  EXPECT_FALSE(timed_out.content.has_value());
  EXPECT_EQ(outstanding(view.gate_of[0]), 0u);

  // The id left the pending table with the 504. This answer differs in status, header and body, so
  // any trace of it would show in the comparison below.
  respond_to_protocol_request(admitted[0].timer_id, ProtocolResponse{200, {{"X-Late", "1"}}, "late"});
  // Two more full periods, enough to show that the timer doesn't fire again for an answered
  // request.
  world.advance(60'000ms);
  EXPECT_EQ(served(view).size(), 1u);
  EXPECT_EQ(answer_of(admitted[0]), timed_out);
}

// A shortened watchdog answers the requests armed after the change at its own time; one armed before keeps the
// half minute it was armed with, and 0 is taken as a millisecond rather than a timer that fires at once forever.
TEST_F(Watchdog, AShortenedWatchdogAnswersAtItsOwnTimeFromTheNextRequestOn) {
  // The period is not held by the fixture, so it would carry over into later tests. The destructor
  // puts it back, also after the 0 set in the last lines.
  struct Restore {
    ~Restore() { set_response_watchdog_ms(kResponseWatchdogMs); }
  } restore;
  View view = make_view();
  request(view, 0, "before");
  world.run_until_idle();
  set_response_watchdog_ms(2'000);
  EXPECT_EQ(response_watchdog_ms(), 2'000u);
  request(view, 0, "after");
  world.run_until_idle();
  world.advance(1'999ms);
  EXPECT_TRUE(served(view).empty());
  world.advance(1ms);
  world.run_until_idle();
  EXPECT_EQ(served(view), (std::vector<std::pair<std::string, int>>{{"/after", 504}}));
  // "before" was armed at 0 ms and 2,000 ms have passed, so this brings it to 29,999 ms. The next
  // millisecond completes its own thirty seconds.
  world.advance(27'999ms);
  world.run_until_idle();
  EXPECT_EQ(served(view).size(), 1u);
  world.advance(1ms);
  world.run_until_idle();
  EXPECT_EQ(served(view), (std::vector<std::pair<std::string, int>>{{"/after", 504}, {"/before", 504}}));
  set_response_watchdog_ms(0);
  EXPECT_EQ(response_watchdog_ms(), 1u);
}

TEST_F(Watchdog, AFailedArmingAnswers500AndTheHandlerNeverSeesTheRequest) {
  enum class Refusal { table_in_use, set_timer_fails };
  struct Case {
    Refusal refusal;
    WatchdogArmFailure failure;
  };
  static constexpr Case kCases[] = {{Refusal::table_in_use, WatchdogArmFailure::TableInUse},
                                    {Refusal::set_timer_fails, WatchdogArmFailure::TimerRefused}};
  View view = make_view();
  int n = 0;
  // Two layers: an empty optional means that the test's handler never ran, a filled one holds what
  // arming returned. It is reset for each case so that an old result can't pass for a new one.
  std::optional<std::expected<std::uint64_t, WatchdogArmFailure>> armed;
  for (const Case& c : kCases) {
    SCOPED_TRACE(static_cast<int>(c.refusal));
    const std::string path = "r" + std::to_string(n++);
    armed.reset();
    // Handlers add up on the one view, so each takes just the address with its own path. `c` and
    // `path` are captured by value because the handler stays registered after its turn of the
    // loop.
    ASSERT_TRUE(view.webview
                    ->add_WebResourceRequested([&armed, &view, this, c, path](wv::WebView&,
                                                                              wv::WebResourceRequestedEventArgs& args) {
                      if (args.get_Request()->uri.find(path) == std::string::npos) return wv::S_OK;
                      auto deferral = args.GetDeferral();
                      auto permit = try_admit_protocol_request(view.gate_of[0]);
                      if (c.refusal == Refusal::set_timer_fails) {
                        // Set right before the arming, so that the arming's own SetTimer call uses
                        // it up. One left over would fail the check in TearDown.
                        fail_next_win32_call(Win32Call::SetTimer, w32::ERROR_NOT_ENOUGH_MEMORY);
                      }
                      // Must live until the handler returns, so that the table is still borrowed
                      // while arming tries to enter the request. The other case gets an empty
                      // handle and leaves the table free.
                      auto borrowed = c.refusal == Refusal::table_in_use
                                          ? host_cells::pending_table().try_borrow_mut()
                                          : decltype(host_cells::pending_table().try_borrow_mut()){};
                      armed = arm_response_watchdog(PendingProtocolResponse(
                          args.shared_from_this(), environment, *deferral, view.container, std::move(permit)));
                      return wv::S_OK;
                    })
                    .has_value());
    // Outside the fixture's protocols: only the test's handler takes it.
    world.page_request(*view.webview, "https://other.test/" + path, wv::WebResourceContext::IMAGE);
    ASSERT_EQ(view.webview->AddWebResourceRequestedFilter("https://other*", wv::WebResourceContext::ALL), wv::S_OK);
    world.run_until_idle();
    ASSERT_TRUE(armed.has_value());
    EXPECT_EQ(*armed, std::unexpected(c.failure));
    // The refused response was destroyed along with its permit, so the slot is free again and the
    // page has its 500.
    EXPECT_EQ(outstanding(view.gate_of[0]), 0u);
    ASSERT_FALSE(world.served(*view.webview).empty());
    EXPECT_EQ(world.served(*view.webview).back().status, 500);
    EXPECT_TRUE(admitted.empty());
  }
}

TEST_F(Watchdog, ATableInUseWhenTheTimerFiresPutsTheAnswerOffByThirtySeconds) {
  View view = make_view();
  request(view, 0, "a");
  world.run_until_idle();
  {
    // Held across the moment the timer fires, so the timeout can't take its entry out of the
    // table.
    auto borrowed = host_cells::pending_table().try_borrow_mut();
    world.advance(30'000ms);
  }
  world.run_until_idle();
  EXPECT_TRUE(served(view).empty());
  // The second wait starts when the timer fired at 30,000 ms, not when the table came free, so the
  // 504 is due at 60,000 ms.
  world.advance(29'999ms);
  EXPECT_TRUE(served(view).empty());
  world.advance(1ms);
  world.run_until_idle();
  EXPECT_EQ(served(view), (std::vector<std::pair<std::string, int>>{{"/a", 504}}));
}

TEST_F(Watchdog, TimerIdsSkipZeroAndWrapAtTheLargestValue) {
  View view = make_view();
  // "a" takes the largest value. The counter then wraps to 0, which is never handed out, so "b"
  // gets 1.
  const std::uint64_t saved = host_cells::timer_id_counter().exchange(std::numeric_limits<std::uint64_t>::max());
  request(view, 0, "a");
  request(view, 0, "b");
  world.run_until_idle();
  // Restored before the first ASSERT, which could leave the test early with the counter still
  // changed.
  host_cells::timer_id_counter().store(saved);
  ASSERT_EQ(admitted.size(), 2u);
  EXPECT_EQ(admitted[0].timer_id, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(admitted[1].timer_id, 1u);
  // Answered in reverse to show that each id finds its own request: "/b" is served before "/a".
  respond_to_protocol_request(admitted[1].timer_id, ProtocolResponse{204, {}, {}});
  respond_to_protocol_request(admitted[0].timer_id, ProtocolResponse{200, {}, "x"});
  world.run_until_idle();
  EXPECT_EQ(served(view), (std::vector<std::pair<std::string, int>>{{"/b", 204}, {"/a", 200}}));
}

TEST_F(Watchdog, AResponseIsConvertedWithItsPhraseAndOnlyWellFormedHeaders) {
  struct Case {
    std::uint16_t status;
    ProtocolHeader header;
    int sent_status;
    std::string_view phrase;
    std::string_view headers;
  };
  // A header that isn't well formed is left out by itself, and the status and body still go
  // through. A tab in a value is kept, other control characters and bytes beyond ASCII are not.
  // Status 299 falls back to "OK", while 42 turns the whole response into a bare 400.
  static const Case kCases[] = {
      {404, {"Content-Type", "text/plain"}, 404, "Not Found", "Content-Type: text/plain\n"},
      {299, {"X-Tab", "a\tb"}, 299, "OK", "X-Tab: a\tb\n"},
      {200, {"X-Control", "a\x01"}, 200, "OK", ""},
      {200, {"X-High", "caf\xc3\xa9"}, 200, "OK", ""},
      {200, {"X-Line", "a\r\nInjected: 1"}, 200, "OK", ""},
      {200, {"X Space", "v"}, 200, "OK", ""},
      {200, {"X-Name\r\nInjected", "v"}, 200, "OK", ""},
      {200, {"X:Colon", "v"}, 200, "OK", ""},
      {200, {"", "v"}, 200, "OK", ""},
      {42, {"Content-Type", "text/plain"}, 400, "Bad Request", ""},
  };
  View view = make_view();
  // Ten requests fit within the gate's 32 permits, so none is queued and `admitted` keeps the
  // order of the cases. The lookups by index below depend on that.
  for (std::size_t at = 0; at < std::size(kCases); ++at) request(view, 0, std::to_string(at));
  world.run_until_idle();
  ASSERT_EQ(admitted.size(), std::size(kCases));
  for (std::size_t at = 0; at < std::size(kCases); ++at) {
    const Case& c = kCases[at];
    respond_to_protocol_request(admitted[at].timer_id, ProtocolResponse{c.status, {c.header}, "body"});
  }
  world.run_until_idle();
  for (std::size_t at = 0; at < std::size(kCases); ++at) {
    SCOPED_TRACE(at);
    const Case& c = kCases[at];
    const wv::WebResourceResponse sent = answer_of(admitted[at]);
    EXPECT_EQ(sent.status_code, c.sent_status);
    EXPECT_EQ(sent.reason_phrase, c.phrase);
    EXPECT_EQ(sent.headers, c.headers);
    EXPECT_EQ(sent.content, c.sent_status == 400 ? std::nullopt : std::optional<std::string>("body"));
  }
}

TEST_F(Watchdog, ADestroyedContainerAnswersItsRequestsAndLeavesOthersInOrder) {
  View doomed = make_view();
  View other = make_view();
  // Each view has its own gate, so both are filled with 32. The next four all wait, with the two
  // windows' requests interleaved in the queue as q1, o1, q2, o2.
  for (int n = 0; n < 32; ++n) request(doomed, 0, "held" + std::to_string(n));
  for (int n = 0; n < 32; ++n) request(other, 0, "held" + std::to_string(n));
  request(doomed, 0, "q1");
  request(other, 0, "o1");
  request(doomed, 0, "q2");
  request(other, 0, "o2");
  world.run_until_idle();
  ASSERT_EQ(queued(), 4u);
  int ran = 0;
  ASSERT_TRUE(post_closure_to_window(windows, doomed.container, [&] { ++ran; }));

  ASSERT_NE(windows.DestroyWindow(doomed.container), w32::FALSE);
  world.run_until_idle();
  EXPECT_EQ(ran, 0);
  const auto answered = served(doomed);
  // 32 admitted and 2 queued. The queued ones are answered first, with 503 as they never reached a
  // handler; the admitted ones follow with 500.
  ASSERT_EQ(answered.size(), 34u);
  EXPECT_EQ(answered[0], (std::pair<std::string, int>{"/q1", 503}));
  EXPECT_EQ(answered[1], (std::pair<std::string, int>{"/q2", 503}));
  for (std::size_t at = 2; at < answered.size(); ++at) EXPECT_EQ(answered[at].second, 500);
  EXPECT_EQ(outstanding(doomed.gate_of[0]), 0u);
  EXPECT_EQ(queued(), 2u);

  // Its timers are gone; the other window's requests are admitted in their order as its slots free.
  const std::size_t before = admitted.size();
  // Entries 0 to 31 belong to the destroyed window, so 32 and 33 are the other window's first two.
  // Each answer frees a slot and admits the next waiting request within the call, without the
  // world running in between.
  respond_to_protocol_request(admitted[32].timer_id, ProtocolResponse{});
  respond_to_protocol_request(admitted[33].timer_id, ProtocolResponse{});
  ASSERT_EQ(admitted.size(), before + 2);
  EXPECT_EQ(admitted[before].url, "https://app0.test/o1");
  EXPECT_EQ(admitted[before + 1].url, "https://app0.test/o2");
  // Long enough for every timer armed above to come due. The count of the destroyed window stays
  // at 34, so none of its requests is answered twice.
  world.advance(30'000ms);
  EXPECT_EQ(served(doomed).size(), 34u);
}

}  // namespace watchdog_test
