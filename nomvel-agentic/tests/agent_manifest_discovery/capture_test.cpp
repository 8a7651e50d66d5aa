// The bounded capture of a discovery answer: where it opens, how much it takes, and that a refusal closes it and
// drops the text, so the reader only ever sees a whole answer of the call it was opened for.

#include "nomvel/agentic/agent_manifest_discovery/capture.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nomvel::agentic::agent_manifest_discovery {
namespace capture_test {

// Builds the same state on each call, so a test can change one field of a copy and compare it with
// a fresh one.
DiscoveryCallState call_state() {
  DiscoveryCallState s;
  s.identity.context[0] = 7;
  s.identity.context_generation = 2;
  s.identity.call = 9;
  s.identity.counters = 4;
  s.call_counter = 3;
  return s;
}

// The context is ready and has the call's own identity, the two things opening asks for, so the
// result can be dereferenced.
DiscoveryCapture opened() { return *open_discovery_capture(call_state(), {call_state().identity, true}); }

// The pieces are views, so the strings behind them must outlive this call. The call state can be
// replaced to deliver text under a changed identity.
std::expected<void, CaptureRefusal> append(DiscoveryCapture& capture, std::vector<std::string_view> pieces,
                                           const DiscoveryCallState& call = call_state()) {
  return append_discovery_text(capture, call, pieces);
}

// A progress check that passes, for tests where progress is not the point.
const auto kAccepts = std::function<bool()>([] { return true; });

TEST(DiscoveryCapture, OpensOnlyOnAReadyContextOfTheCallsIdentity) {
  auto other = call_state().identity;
  // Generation 3 against the call's 2, with the context ready, so the identity alone is at fault.
  other.context_generation = 3;
  EXPECT_EQ(open_discovery_capture(call_state(), {call_state().identity, false}).error(), CaptureRefusal::NotReady);
  EXPECT_EQ(open_discovery_capture(call_state(), {other, true}).error(), CaptureRefusal::IdentityChanged);
  const auto capture = open_discovery_capture(call_state(), {call_state().identity, true});
  ASSERT_TRUE(capture);
  EXPECT_FALSE(capture->closed());
  EXPECT_TRUE(capture->text().empty());
}

TEST(DiscoveryCapture, TakesAtMost65536BytesAndClosesOnOneMore) {
  auto capture = opened();
  // A quarter is 16,384 bytes. Two deliveries of two quarters reach 65,536 exactly, which is still
  // accepted; the single byte after that is refused.
  const std::string quarter(kMaxDiscoveryTextBytes / 4, 'x');
  ASSERT_TRUE(append(capture, {quarter, quarter}));
  ASSERT_TRUE(append(capture, {quarter, quarter}));
  EXPECT_EQ(capture.text().size(), kMaxDiscoveryTextBytes);
  EXPECT_EQ(append(capture, {"y"}).error(), CaptureRefusal::TooLong);
  EXPECT_TRUE(capture.closed());
  EXPECT_TRUE(capture.text().empty());

  // A delivery that would pass the bound is refused whole, its first pieces not kept either.
  auto whole = opened();
  // 2 + 65,535 is one byte above the bound. The first piece would fit alone, so an empty text
  // shows that the pieces are not taken one by one.
  const std::string big(kMaxDiscoveryTextBytes - 1, 'x');
  EXPECT_EQ(append(whole, {"ab", big}).error(), CaptureRefusal::TooLong);
  EXPECT_TRUE(whole.text().empty());
}

TEST(DiscoveryCapture, AClosedCaptureRefusesEverythingAndAChangedIdentityClosesIt) {
  auto capture = opened();
  ASSERT_TRUE(append(capture, {"{\"a\":"}));
  auto moved = call_state();
  moved.identity.counters = 5;
  EXPECT_EQ(append(capture, {"1}"}, moved).error(), CaptureRefusal::IdentityChanged);
  EXPECT_TRUE(capture.closed());
  EXPECT_TRUE(capture.text().empty());
  // The identity is right again here, yet the capture stays closed: the earlier refusal cannot be
  // undone by a good delivery.
  EXPECT_EQ(append(capture, {"1}"}).error(), CaptureRefusal::Closed);
  // Shows that the reader is not run at all on a closed capture, not merely that its result is
  // dropped.
  bool read = false;
  const auto finished = finish_discovery_capture(capture, call_state(), kAccepts, [&](std::string_view) {
    read = true;
    return 0;
  });
  EXPECT_EQ(finished.error(), CaptureRefusal::Closed);
  EXPECT_FALSE(read);
}

TEST(DiscoveryCapture, FinishingReadsTheWholeTextOnlyForTheSameCall) {
  struct Case {
    const char* what;
    void (*change)(DiscoveryCallState&);
    bool progress;
    // Empty for the one case that must succeed.
    std::optional<CaptureRefusal> refusal;
  };
  const std::vector<Case> cases = {
      {"the same call", [](DiscoveryCallState&) {}, true, std::nullopt},
      {"another call counter", [](DiscoveryCallState& s) { s.call_counter = 4; }, true, CaptureRefusal::CallChanged},
      {"another identity", [](DiscoveryCallState& s) { s.identity.call = 10; }, true, CaptureRefusal::CallChanged},
      {"a pending stop", [](DiscoveryCallState& s) { s.stop_pending = true; }, true, CaptureRefusal::CallChanged},
      {"the progress check refusing", [](DiscoveryCallState&) {}, false, CaptureRefusal::Progress},
  };
  for (const Case& c : cases) {
    auto capture = opened();
    // Appended under the original call, before the state changes, so the refusals below come from
    // finishing and not from appending.
    ASSERT_TRUE(append(capture, {"{\"price\":", "\"12.50\"}"}));
    auto now = call_state();
    c.change(now);
    // A list and not a flag, so that a second run of the reader would show as a second element.
    std::vector<std::string> read;
    const auto finished = finish_discovery_capture(capture, now, std::function<bool()>([&] { return c.progress; }),
                                                   [&](std::string_view text) {
                                                     read.emplace_back(text);
                                                     return text.size();
                                                   });
    // Finishing closes the capture whether it succeeds or is refused, so a refused finish cannot
    // be tried again.
    EXPECT_TRUE(capture.closed()) << c.what;
    if (c.refusal) {
      EXPECT_EQ(finished.error(), *c.refusal) << c.what;
      EXPECT_TRUE(read.empty()) << c.what;
    } else {
      ASSERT_TRUE(finished) << c.what;
      // The pieces have 9 and 8 bytes, 17 together. The value is the reader's own return, handed
      // back by finish_discovery_capture.
      EXPECT_EQ(*finished, 17u);
      EXPECT_EQ(read, std::vector<std::string>{"{\"price\":\"12.50\"}"});
      // Read once: a second finish is refused.
      EXPECT_EQ(take_discovery_text(capture, now, kAccepts).error(), CaptureRefusal::Closed);
    }
  }
}

}  // namespace capture_test
}  // namespace nomvel::agentic::agent_manifest_discovery
