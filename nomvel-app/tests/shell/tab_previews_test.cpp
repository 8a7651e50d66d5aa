// The tab preview queue and store: captures go to the scripted engine, their results come back through the shell's
// real mailbox as message 13, and the pictures are read back as the preview scheme's handler does, through
// message 14.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model_stand_in.hpp"
#include "nomvel/app/actor/mailbox.hpp"
#include "nomvel/app/shell/tab_previews.hpp"
#include "shell_areas_fixture.hpp"

namespace nomvel::app {
namespace tab_previews_test {

using namespace test_support;

std::vector<std::uint8_t> image(std::size_t size) { return std::vector<std::uint8_t>(size, 0x5a); }

// Tabs 1 to 20 of window 1, each live on "https://tN.test/".
struct Previews : ShellAreasFixture {
  // Tabs 2 to 20 are added first and tab 1 last, so the largest loops below, which run to 17, find
  // a live tab for each number they use.
  Previews() {
    for (std::uint64_t n = 2; n <= 20; ++n) add_tab(n);
    add_tab(1);
  }
  std::size_t queued_messages() {
    return shared->mailbox.recover([](ShellMailbox& mailbox, bool) { return mailbox.main.size(); });
  }
  // Runs what the shell posted to itself, as its dispatcher would.
  void run_posted() {
    // The size is read again on each pass, so a message posted while another is being handled is
    // taken in the same call.
    while (queued_messages() > 0) {
      ShellMessage message = recv_shell_message(*shared);
      take_tab_preview_message(state, model, hooks, message);
    }
  }
  // The engine answers its latest capture.
  void answer(std::optional<std::vector<std::uint8_t>> bytes) {
    // A failed assertion here leaves just this helper, and the calling test goes on with its next
    // statement.
    ASSERT_FALSE(engine->capture_callbacks.empty());
    // The callback is moved out and its slot removed before it runs. run_posted may start the next
    // queued capture and append a new callback, which a later pop_back would remove by mistake.
    auto callback = std::move(engine->capture_callbacks.back());
    engine->capture_callbacks.pop_back();
    callback(std::move(bytes));
    run_posted();
  }
  // A picture of the tab in window 1, taken now.
  void capture(std::uint64_t n, std::size_t size) {
    // The request has to get as far as the engine before answer can find a callback. For a tab
    // whose picture is still fresh no capture starts, and the assertion in answer fails, so tests
    // move the clock or use another tab first.
    request_tab_preview(state, 1, item_id(n));
    run_posted();
    answer(image(size));
  }
  std::size_t stored(std::uint64_t window = 1) {
    // Looking up with find keeps a mere count from creating an empty ring for the window, as
    // operator[] would.
    const auto ring = state.tab_previews.store.find(window);
    return ring == state.tab_previews.store.end() ? 0 : ring->second.size();
  }
  std::optional<std::vector<std::uint8_t>> read(std::uint64_t version, std::uint64_t n = 1, std::uint64_t window = 1) {
    // Two layers of optional come back. The outer one says whether a reply arrived at all, and its
    // absence fails the test; the inner one is the handler's own answer, empty when it hands out
    // no picture.
    auto [responder, receiver] = base::make_reply<std::optional<std::vector<std::uint8_t>>>(clock);
    ShellMessage message = preview_image_message(window, version, item_id(n), std::move(responder));
    take_tab_preview_message(state, model, hooks, message);
    // The deadline is the present instant of the manual clock, so the handler must have replied
    // before it returned; nothing here waits for a later answer.
    auto answered = receiver.recv_until(clock.now());
    EXPECT_TRUE(answered.has_value());
    return answered ? *answered : std::nullopt;
  }

  ModelStandIn model;
};

// The age limit includes its end: at 29 seconds the first picture still serves, and one second
// later, at exactly 30, the same request captures again.
TEST_F(Previews, ASecondRequestWithinThirtySecondsForTheSameTabAndAddressCapturesOnce) {
  capture(1, 100);
  ASSERT_EQ(engine->captures.size(), 1U);
  EXPECT_EQ(engine->captures[0].second, "https://t1.test/");
  clock.advance(std::chrono::seconds(29));
  request_tab_preview(state, 1, item_id(1));
  run_posted();
  EXPECT_EQ(engine->captures.size(), 1U);
  clock.advance(std::chrono::seconds(1));
  request_tab_preview(state, 1, item_id(1));
  run_posted();
  EXPECT_EQ(engine->captures.size(), 2U);
}

TEST_F(Previews, TheSeventeenthQueuedRequestPushesOutTheOldest) {
  // Nothing posted is run here, so no request leaves the queue for the engine. After 17 requests
  // tab 1 is gone and tabs 2 to 17 remain, which is 16.
  for (std::uint64_t n = 1; n <= 17; ++n) request_tab_preview(state, 1, item_id(n));
  ASSERT_EQ(state.tab_previews.queue.size(), kMaxPreviewRequests);
  EXPECT_EQ(state.tab_previews.queue.front().item, item_id(2));
  // A request already queued is not added again.
  request_tab_preview(state, 1, item_id(5));
  EXPECT_EQ(state.tab_previews.queue.size(), kMaxPreviewRequests);
}

TEST_F(Previews, ACaptureWhoseTabNavigatedIsDiscardedAndTheNextOneStarts) {
  request_tab_preview(state, 1, item_id(1));
  request_tab_preview(state, 1, item_id(2));
  run_posted();
  ASSERT_EQ(engine->captures.size(), 1U);
  // The capture was asked for under the tab's old address. Changing the address before the answer
  // arrives makes the result a picture of another page.
  tab(1).url = url::parse("https://elsewhere.test/");
  // answer() is not used, so that the callback and the removal of its slot are both done before
  // run_posted lets tab 2's capture append its own.
  engine->capture_callbacks.front()(image(100));
  engine->capture_callbacks.erase(engine->capture_callbacks.begin());
  run_posted();
  EXPECT_EQ(stored(), 0U);
  ASSERT_EQ(engine->captures.size(), 2U);
  EXPECT_EQ(engine->captures[1].first, item_id(2));
}

TEST_F(Previews, OnlyImagesOfOneTo81920BytesAreStored) {
  struct Case {
    std::size_t size;
    bool kept;
  };
  // The cases sit on both sides of each limit. The stored count goes 0, 1, 2, 2 as the sizes 0, 1,
  // 81,920 and 81,921 are tried.
  static constexpr Case kCases[] = {{0, false}, {1, true}, {kMaxPreviewImageBytes, true}, {kMaxPreviewImageBytes + 1, false}};
  std::uint64_t n = 1;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.size);
    const std::size_t before = stored();
    // Each case takes a new tab, since a second capture of the same tab at an unmoved clock would
    // be skipped as fresh.
    capture(n++, c.size);
    EXPECT_EQ(stored(), before + (c.kept ? 1 : 0));
  }
}

TEST_F(Previews, TheSeventeenthEntryOrOneLiftingTheWindowPastItsBytesEvictsTheOldest) {
  // At 10 bytes a picture the byte limit is far off, so it is the count of entries that evicts tab
  // 1.
  for (std::uint64_t n = 1; n <= 17; ++n) capture(n, 10);
  EXPECT_EQ(stored(), kMaxPreviewsPerWindow);
  EXPECT_EQ(state.tab_previews.store[1].front().item, item_id(2));

  // Emptying the store also lets tabs 1 to 12 be captured again although the clock has not moved.
  state.tab_previews.store.clear();
  // Each costs 81,920 + 80 + its address: twelve fit in 1,044,480 bytes, the thirteenth does not.
  for (std::uint64_t n = 1; n <= 12; ++n) capture(n, kMaxPreviewImageBytes);
  EXPECT_EQ(stored(), 12U);
  std::uint64_t total = 0;
  for (const auto& entry : state.tab_previews.store[1]) total += preview_entry_cost(entry);
  // Addresses of tabs 1 to 9 have 16 characters and those of tabs 10 to 12 have 17. The sum is
  // 984,000 + 144 + 51 = 984,195, and a thirteenth entry of 82,017 would bring it to 1,066,212,
  // past the limit.
  EXPECT_EQ(total, 12 * (kMaxPreviewImageBytes + kPreviewEntryOverhead) + 9 * 16 + 3 * 17);
  capture(13, kMaxPreviewImageBytes);
  EXPECT_EQ(stored(), 12U);
  EXPECT_EQ(state.tab_previews.store[1].front().item, item_id(2));
}

TEST_F(Previews, APictureIsHandedOutOnlyForItsCurrentVersionAndAddressInTheFocusedWindow) {
  capture(1, 100);
  const std::string url = "http://nomvel-preview.localhost/1/" + item_id(1).to_string() + "?v=1";
  EXPECT_EQ(tab_preview_url(state, 1, item_id(1)), url);
  EXPECT_EQ(read(1), image(100));
  EXPECT_EQ(read(1, 1, 2), std::nullopt);
  // Without these 30 seconds the second capture would be skipped as fresh, and version 2 would
  // never be made.
  clock.advance(std::chrono::seconds(30));
  capture(1, 200);
  EXPECT_EQ(read(1), std::nullopt);
  EXPECT_EQ(read(2), image(200));
  // The stored picture is not touched here. A changed address on the tab is enough for both the
  // read and the preview address to come back empty.
  tab(1).url = url::parse("https://elsewhere.test/");
  EXPECT_EQ(read(2), std::nullopt);
  EXPECT_EQ(tab_preview_url(state, 1, item_id(1)), std::nullopt);
}

TEST_F(Previews, AClosedTabLosesItsRequestsAndPicturesAndItsCaptureInFlightNeverMatches) {
  capture(2, 100);
  request_tab_preview(state, 1, item_id(1));
  request_tab_preview(state, 1, item_id(3));
  request_tab_preview(state, 1, item_id(2), true);
  run_posted();
  forget_tab_previews(state, item_id(1));
  forget_tab_previews(state, item_id(2));
  EXPECT_EQ(stored(), 0U);
  // The answer belongs to a tab that has been forgotten, so it stores nothing, but it still frees
  // the single capture slot. Tab 3, whose request was left alone, then becomes the third capture.
  answer(image(100));
  EXPECT_EQ(stored(), 0U);
  ASSERT_EQ(engine->captures.size(), 3U);
  EXPECT_EQ(engine->captures.back().first, item_id(3));
}

// A capture callback dropped by the engine, or one that cannot reach the shell, must not stop every later capture.
TEST_F(Previews, ADroppedCallbackClearsTheCaptureInFlight) {
  request_tab_preview(state, 1, item_id(1));
  run_posted();
  ASSERT_TRUE(tab_preview_in_flight(state, item_id(1)));
  // Clearing the list destroys the callback without calling it. The clock does not move, so the
  // capture must end through that destruction and not through a timeout.
  engine->capture_callbacks.clear();
  run_posted();
  EXPECT_FALSE(state.tab_previews.in_flight.has_value());
  capture(2, 100);
  EXPECT_EQ(engine->captures.size(), 2U);
  EXPECT_EQ(stored(), 1U);
}

TEST_F(Previews, ACallbackThatCannotPostMarksTheCaptureLostAndTheNextRequestCapturesAgain) {
  request_tab_preview(state, 1, item_id(1));
  run_posted();
  // The result is a priority message: the mailbox is filled up to the priority limit.
  std::size_t filler = 0;
  while (shell_mailbox_push(*shared, ShellMessage(7)).has_value()) ++filler;
  ASSERT_GT(filler, 0U);
  // The mailbox refuses further messages by now, so the callback runs but its result has nowhere
  // to go.
  engine->capture_callbacks.back()(image(100));
  engine->capture_callbacks.pop_back();
  while (queued_messages() > 0) static_cast<void>(recv_shell_message(*shared));
  // The fillers were thrown away unhandled and no result was among them, so the capture still
  // counts as in flight. It is the next request that finds it lost and starts over.
  ASSERT_TRUE(state.tab_previews.in_flight.has_value());
  capture(2, 100);
  EXPECT_FALSE(state.tab_previews.in_flight.has_value());
  EXPECT_EQ(engine->captures.size(), 2U);
  EXPECT_EQ(stored(), 1U);
}

}  // namespace tab_previews_test
}  // namespace nomvel::app
