// Pairing a page's requests for a new window with the popups the browser opens for them: each popup is asked about
// with the address its own opener asked for, whichever of the two comes first, and a request whose popup never came
// is not handed to a later one once it is stale. The request carries whether the person's activation was behind it.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "../src/new_windows.hpp"

namespace popup_addresses_test {

using namespace std::chrono_literals;
using nomvel::platform::webview2::chromium::PopupAddresses;
using Clock = PopupAddresses::Clock;

// One event of the browser: a page's request (opener, url) or a popup's arrival (opener, popup), `at` after the start,
// and what the pairing answers: the address a popup is asked about with, or for a request the popup it goes to.
struct Step {
  bool request;
  std::string opener;
  std::string named;  // the url of a request, the popup's target id of an arrival
  std::chrono::milliseconds at;
  std::optional<std::string> answer;
  bool gesture = false;  // a request's own; for an arrival, that of the request it is answered with
};

TEST(PopupAddresses, EachPopupGetsTheAddressItsOwnOpenerAskedForWhicheverComesFirst) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"the request first", {{true, "A", "https://a.test/x", 0ms, std::nullopt},
                             {false, "A", "P1", 40ms, "https://a.test/x"}}},
      {"the popup first", {{false, "A", "P1", 0ms, std::nullopt},
                           {true, "A", "https://a.test/x", 30ms, "P1"}}},
      {"another opener's request waits for its own popup",
       {{true, "B", "https://b.test/", 0ms, std::nullopt},
        {false, "A", "P1", 10ms, std::nullopt},
        {false, "B", "P2", 20ms, "https://b.test/"}}},
      {"the latest request of an opener is the one that waits",
       {{true, "A", "https://a.test/refused", 0ms, std::nullopt},
        {true, "A", "https://a.test/opened", 100ms, std::nullopt},
        {false, "A", "P1", 150ms, "https://a.test/opened"}}},
      {"a request is taken once", {{true, "A", "https://a.test/x", 0ms, std::nullopt},
                                   {false, "A", "P1", 10ms, "https://a.test/x"},
                                   {false, "A", "P2", 20ms, std::nullopt}}},
      {"a stale request goes to no popup", {{true, "A", "https://a.test/refused", 0ms, std::nullopt},
                                            {false, "A", "P1", 2'001ms, std::nullopt},
                                            {true, "A", "https://a.test/x", 2'050ms, "P1"}}},
      {"the person's gesture goes with the request", {{true, "A", "https://a.test/x", 0ms, std::nullopt, true},
                                                      {false, "A", "P1", 40ms, "https://a.test/x", true}}},
      {"a request without an address pairs for its gesture alone",
       {{false, "A", "P1", 0ms, std::nullopt}, {true, "A", "", 10ms, "P1", true}}},
      {"a request without an address, first, goes to the popup that follows",
       {{true, "A", "", 0ms, std::nullopt, true}, {false, "A", "P1", 10ms, "", true}}},
      {"two popups waiting take the requests in order",
       {{false, "A", "P1", 0ms, std::nullopt},
        {false, "A", "P2", 5ms, std::nullopt},
        {true, "A", "https://a.test/1", 10ms, "P1"},
        {true, "A", "https://a.test/2", 15ms, "P2"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PopupAddresses addresses(2s);
    const Clock::time_point start{};
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.named);
      if (step.request) {
        EXPECT_EQ(addresses.asked(step.opener, {step.named, step.gesture}, start + step.at), step.answer);
        continue;
      }
      const auto answer = addresses.attached(step.opener, step.named, start + step.at);
      EXPECT_EQ(answer ? std::optional(answer->url) : std::nullopt, step.answer);
      if (answer) EXPECT_EQ(answer->user_gesture, step.gesture);
    }
  }
}

// A popup asked about already (its own address came), or a target that went, takes no later request.
TEST(PopupAddresses, APopupSettledOrGoneWaitsNoLonger) {
  const Clock::time_point start{};
  {
    PopupAddresses addresses(2s);
    ASSERT_EQ(addresses.attached("A", "P1", start), std::nullopt);
    addresses.settled("P1");
    EXPECT_EQ(addresses.asked("A", {"https://a.test/x"}, start + 10ms), std::nullopt);
    const auto next = addresses.attached("A", "P2", start + 20ms);
    EXPECT_EQ(next ? next->url : "", "https://a.test/x") << "the request waited for the next";
  }
  {
    PopupAddresses addresses(2s);
    ASSERT_EQ(addresses.attached("A", "P1", start), std::nullopt);
    addresses.gone("P1");
    EXPECT_EQ(addresses.asked("A", {"https://a.test/x"}, start + 10ms), std::nullopt);
  }
  {
    PopupAddresses addresses(2s);
    ASSERT_EQ(addresses.asked("A", {"https://a.test/x"}, start), std::nullopt);
    addresses.gone("A");
    EXPECT_EQ(addresses.attached("A", "P1", start + 10ms), std::nullopt) << "the opener's request went with it";
  }
}

}  // namespace popup_addresses_test
