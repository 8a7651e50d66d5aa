// A navigation the browser drops as the same as one still in flight: the test speaks for the browser. Chromium
// answers a call to the address of a navigation it has not finished with "net::ERR_ABORTED" and no loader, and
// starts nothing. When that navigation is one the layer refused, the browser is only slow to wind it down, and the
// caller's new call is no duplicate of anything the person still wants.

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../src/navigation.hpp"
#include "speaking_browser.hpp"

namespace navigation_duplicate_test {

using namespace nomvel::platform;
using namespace nomvel::platform::webview2;
using namespace nomvel::platform::webview2::chromium;
using speaking_browser::Sent;
using Json = nlohmann::json;

constexpr const char* kPage = "http://shut.test/two";

// How the browser tells it is over with a refused navigation; it tells all three, in this order.
enum class WindDown { DocumentFailed, CallAnswered, FrameStopped };

struct DroppedDuplicate : speaking_browser::SpeakingBrowser {
  std::shared_ptr<Navigation> navigation;
  bool refusing = true;  // the handler refuses kPage while set
  std::vector<std::string> heard;

  void SetUp() override {
    SpeakingBrowser::SetUp();
    navigation = std::make_shared<Navigation>(*loop, *connection, "S", "T");
    navigation->set_sender(view.get());
    ASSERT_TRUE(navigation->starting.add([this](WebView&, NavigationStartingEventArgs& args) -> Hr {
      const std::string uri = args.get_Uri().value_or("");
      const bool refuse = refusing && uri == kPage;
      heard.push_back("start " + uri + (refuse ? " refused" : ""));
      return args.put_Cancel(refuse);
    }));
    ASSERT_TRUE(navigation->completed.add([this](WebView&, NavigationCompletedEventArgs& args) -> Hr {
      heard.push_back(args.get_IsSuccess().value_or(false) ? "end ok" : "end failed");
      return S_OK;
    }));
  }
  void TearDown() override {
    navigation->close();
    SpeakingBrowser::TearDown();
  }

  // The Page.navigate calls among the commands, in order.
  static std::vector<Sent> navigate_calls(const std::vector<Sent>& sent) {
    std::vector<Sent> calls;
    for (const Sent& command : sent) {
      if (command.method == "Page.navigate") calls.push_back(command);
    }
    return calls;
  }
  static bool sent_method(const std::vector<Sent>& sent, std::string_view method) {
    return std::ranges::any_of(sent, [&](const Sent& command) { return command.method == method; });
  }
  // The view's events, handed to its navigation as the view's session would.
  void tells(const char* method, const Json& params) { navigation->on_event(method, params.dump()); }
  // The browser starts the main frame's navigation under `loader` and pauses its document request.
  void starts_and_pauses(const char* loader, const char* request) {
    tells("Page.frameStartedNavigating",
          Json{{"frameId", "T"}, {"url", kPage}, {"loaderId", loader}, {"navigationType", "differentDocument"}});
    tells("Fetch.requestPaused", Json{{"requestId", request},
                                      {"frameId", "T"},
                                      {"networkId", loader},
                                      {"resourceType", "Document"},
                                      {"request", {{"url", kPage}, {"method", "GET"}}}});
  }
  // The browser tells one sign that the refused navigation under `loader`, begun by `call`, is over.
  void winds_down(WindDown sign, const char* loader, const Sent& call) {
    switch (sign) {
      case WindDown::DocumentFailed:
        return tells("Network.loadingFailed", Json{{"requestId", loader},
                                                   {"type", "Document"},
                                                   {"errorText", "net::ERR_ABORTED"},
                                                   {"canceled", true}});
      case WindDown::CallAnswered:
        return answers(call, Json{{"frameId", "T"}, {"loaderId", loader}, {"errorText", "net::ERR_ABORTED"}});
      case WindDown::FrameStopped: return tells("Page.frameStoppedLoading", Json{{"frameId", "T"}});
    }
  }
  // A refused navigation to kPage whose winding down the browser has not yet told: its call, unanswered.
  Sent refused_navigation_in_flight() {
    EXPECT_EQ(navigation->Navigate(kPage), S_OK);
    const std::vector<Sent> calls = navigate_calls(sent_so_far());
    EXPECT_EQ(calls.size(), 1u);
    starts_and_pauses("L1", "job-1");
    EXPECT_TRUE(sent_method(taken_and_sent(), "Fetch.failRequest"));
    EXPECT_EQ(heard, (std::vector<std::string>{std::string("start ") + kPage + " refused", "end failed"}));
    heard.clear();
    return calls.empty() ? Sent{} : calls.front();
  }
};

const Json kDroppedAnswer{{"frameId", "T"}, {"errorText", "net::ERR_ABORTED"}};

struct DroppedDuplicateWoundDown : DroppedDuplicate, testing::WithParamInterface<WindDown> {};

// The caller asks for the page again once its refusal is lifted; the browser drops the call as a duplicate of the
// refused navigation it is still winding down. The call is made again at the first sign that navigation is over,
// and the page loads: nothing of the dropped call is announced, so the caller never hears its navigation fail.
TEST_P(DroppedDuplicateWoundDown, ACallDroppedBesideARefusedNavigationIsMadeAgainOnceThatNavigationIsOver) {
  const Sent refused = refused_navigation_in_flight();
  refusing = false;
  ASSERT_EQ(navigation->Navigate(kPage), S_OK);
  const std::vector<Sent> again = navigate_calls(sent_so_far());
  ASSERT_EQ(again.size(), 1u);
  answers(again.front(), kDroppedAnswer);
  EXPECT_TRUE(navigate_calls(taken_and_sent()).empty()) << "asked again before the refused navigation was over";
  EXPECT_TRUE(heard.empty());

  winds_down(GetParam(), "L1", refused);
  const std::vector<Sent> retried = navigate_calls(taken_and_sent());
  ASSERT_EQ(retried.size(), 1u);
  EXPECT_EQ(retried.front().params.value("url", ""), kPage);
  EXPECT_TRUE(heard.empty());
  starts_and_pauses("L2", "job-2");
  const std::vector<Sent> going = taken_and_sent();
  EXPECT_TRUE(sent_method(going, "Fetch.continueRequest"));
  EXPECT_FALSE(sent_method(going, "Fetch.failRequest"));
  EXPECT_EQ(heard, (std::vector<std::string>{std::string("start ") + kPage}));
}

INSTANTIATE_TEST_SUITE_P(EachSign, DroppedDuplicateWoundDown,
                         testing::Values(WindDown::DocumentFailed, WindDown::CallAnswered, WindDown::FrameStopped));

// What is not such a duplicate keeps its own outcome: a newer call made meanwhile is the one that stands, and a call
// dropped while no refused navigation winds down still has its start and its failed end.
TEST_F(DroppedDuplicate, ANewerCallWinsAndADropBesideNothingRefusedIsReportedAsBefore) {
  const Sent refused = refused_navigation_in_flight();
  refusing = false;
  ASSERT_EQ(navigation->Navigate(kPage), S_OK);
  ASSERT_EQ(navigation->Navigate("http://other.test/"), S_OK);
  const std::vector<Sent> calls = navigate_calls(sent_so_far());
  ASSERT_EQ(calls.size(), 2u);
  answers(calls.front(), kDroppedAnswer);
  EXPECT_TRUE(navigate_calls(taken_and_sent()).empty());
  for (const WindDown sign : {WindDown::DocumentFailed, WindDown::CallAnswered, WindDown::FrameStopped}) {
    winds_down(sign, "L1", refused);
  }
  EXPECT_TRUE(navigate_calls(taken_and_sent()).empty()) << "the older call came back over the newer one";

  // The refused navigation is over now: a later drop is the browser's own refusal of the call.
  ASSERT_EQ(navigation->Navigate(kPage), S_OK);
  const std::vector<Sent> later = navigate_calls(sent_so_far());
  ASSERT_EQ(later.size(), 1u);
  heard.clear();
  answers(later.front(), kDroppedAnswer);
  EXPECT_TRUE(navigate_calls(taken_and_sent()).empty());
  EXPECT_EQ(heard, (std::vector<std::string>{std::string("start ") + kPage, "end failed"}));
}

}  // namespace navigation_duplicate_test
