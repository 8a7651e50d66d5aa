// A navigation overtaken by a newer one before its request left: the test speaks for the browser, in the orders the
// browser was seen to tell of the two, and every message goes through the pipe so that the layer hears them in that
// order.

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../src/navigation.hpp"
#include "speaking_browser.hpp"

namespace navigation_overtaken_test {

using namespace nomvel::platform;
using namespace nomvel::platform::webview2;
using namespace nomvel::platform::webview2::chromium;
using Json = nlohmann::json;

struct Order {
  const char* name;
  std::vector<const char*> steps;
};
void PrintTo(const Order& order, std::ostream* out) { *out << order.name; }

struct NavigationOvertaken : speaking_browser::SpeakingBrowser, ::testing::WithParamInterface<Order> {};

constexpr const char* kA = "http://127.0.0.1:8000/a";
constexpr const char* kB = "http://127.0.0.1:8000/b";

// Navigate to A, then at once to B: A ends once, cancelled, before B; B completes; no third navigation appears
// from A's late messages, and A's late request never leaves.
TEST_P(NavigationOvertaken, TheOlderEndsOnceCancelledAndTheNewerCompletes) {
  auto navigation = std::make_shared<Navigation>(*loop, *connection, "S", "T");
  navigation->set_sender(view.get());
  std::vector<std::string> heard;
  ASSERT_TRUE(navigation->starting.add([&](WebView&, NavigationStartingEventArgs& args) -> Hr {
    heard.push_back("start " + std::to_string(*args.get_NavigationId()) + " " + *args.get_Uri());
    return S_OK;
  }));
  ASSERT_TRUE(navigation->completed.add([&](WebView&, NavigationCompletedEventArgs& args) -> Hr {
    heard.push_back("end " + std::to_string(*args.get_NavigationId()) + (*args.get_IsSuccess() ? " ok" : " failed") +
                    (*args.get_WebErrorStatus() == WebErrorStatus::OPERATION_CANCELED ? " cancelled" : ""));
    return S_OK;
  }));
  int marks = 0;
  connection->subscribe("S", [&](std::string_view method, std::string_view params) {
    if (method == "Test.mark") {
      ++marks;
    } else {
      navigation->on_event(method, params);
    }
  });
  // Everything the browser said so far has been heard once this mark is.
  const auto heard_up_to_here = [&] {
    const int target = marks + 1;
    event("Test.mark", Json::object());
    ASSERT_TRUE(wait([&] { return marks == target; }));
  };

  ASSERT_EQ(navigation->Navigate(kA), S_OK);
  ASSERT_EQ(navigation->Navigate(kB), S_OK);
  std::vector<std::int64_t> navigate_ids;
  for (int i = 0; i < 2; ++i) {
    const std::string frame = next_frame();
    const cdp::Envelope command = cdp::read_envelope(frame).value_or(cdp::Envelope{});
    ASSERT_EQ(command.method, "Page.navigate");
    navigate_ids.push_back(command.id.value_or(0));
  }
  const auto started = [&](const char* url, const char* loader) {
    event("Page.frameStartedNavigating",
          {{"frameId", "T"}, {"url", url}, {"loaderId", loader}, {"navigationType", "differentDocument"}});
  };
  const auto paused = [&](const char* url, const char* loader, const char* request) {
    event("Fetch.requestPaused", {{"requestId", request},
                                  {"request", {{"url", url}, {"method", "GET"}, {"headers", Json::object()}}},
                                  {"frameId", "T"},
                                  {"resourceType", "Document"},
                                  {"networkId", loader}});
  };
  const auto answered = [&](std::int64_t id, Json result) {
    says({{"id", id}, {"sessionId", "S"}, {"result", std::move(result)}});
  };
  for (const std::string step : GetParam().steps) {
    if (step == "start a") started(kA, "LA");
    if (step == "start b") started(kB, "LB");
    if (step == "pause a") paused(kA, "LA", "RA");
    if (step == "pause b") paused(kB, "LB", "RB");
    if (step == "abort a") {
      answered(navigate_ids[0], {{"frameId", "T"}, {"loaderId", "LA"}, {"errorText", "net::ERR_ABORTED"}});
    }
    if (step == "answer b") answered(navigate_ids[1], {{"frameId", "T"}, {"loaderId", "LB"}});
  }
  event("Page.frameNavigated", {{"frame", {{"id", "T"}, {"loaderId", "LB"}, {"url", kB}}}, {"type", "Navigation"}});
  event("Page.lifecycleEvent", {{"frameId", "T"}, {"loaderId", "LB"}, {"name", "load"}});
  heard_up_to_here();

  // The layer's own commands since: what it did with each paused request, and its reads after the load (answered
  // empty), the last of which is the title's.
  std::vector<std::string> requests;
  for (std::string method; method != "Target.getTargetInfo";) {
    const std::string frame = next_frame();
    ASSERT_FALSE(frame.empty());
    const cdp::Envelope command = cdp::read_envelope(frame).value_or(cdp::Envelope{});
    method = command.method;
    if (method.starts_with("Fetch.")) {
      requests.push_back(method + " " + Json::parse(command.params).value("requestId", ""));
    }
    says({{"id", command.id.value_or(0)}, {"sessionId", command.session_id}, {"result", Json::object()}});
  }
  heard_up_to_here();

  EXPECT_EQ(heard, (std::vector<std::string>{"start 1 " + std::string(kA), "end 1 failed cancelled",
                                             "start 2 " + std::string(kB), "end 2 ok"}));
  EXPECT_EQ(std::ranges::count(requests, "Fetch.continueRequest RA"), 0) << ::testing::PrintToString(requests);
  EXPECT_EQ(std::ranges::count(requests, "Fetch.continueRequest RB"), 1) << ::testing::PrintToString(requests);
  EXPECT_EQ(navigation->get_Source().value_or(""), kB);
  navigation->close();
}

INSTANTIATE_TEST_SUITE_P(
    Orders, NavigationOvertaken,
    ::testing::Values(
        // A's abort is answered before B begins (the usual order).
        Order{"AbortedBeforeTheNewerBegan", {"start a", "abort a", "start b", "answer b", "pause b"}},
        // A's abort is answered once B began; its request never paused.
        Order{"AbortedAfterTheNewerBegan", {"start a", "start b", "abort a", "answer b", "pause b"}},
        // A's request pauses after B began, and its abort is answered after that (seen under load).
        Order{"PausedAfterTheNewerBegan", {"start a", "start b", "pause a", "abort a", "answer b", "pause b"}}),
    [](const ::testing::TestParamInfo<Order>& info) { return std::string(info.param.name); });

}  // namespace navigation_overtaken_test
