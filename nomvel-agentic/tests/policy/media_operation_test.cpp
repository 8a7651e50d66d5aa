// The state a media operation's three parties share: element image requests and their channels, the engine's
// images, the delivered results and closing, record media thumbnails, and all of it raced from three threads.

#include "nomvel/agentic/policy/media_operation.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "nomvel/platform/fakes.hpp"

namespace media_operation_test {

namespace policy = nomvel::agentic::policy;
using nomvel::agentic::observation::Id128;
using nomvel::agentic::observation::PageRecordIdentity;
using nomvel::base::ReplyError;
using nomvel::base::ReplyReceiver;
using policy::ElementContext;
using policy::MediaElement;
using policy::MediaOperationState;
using policy::MediaRequestSlot;
using policy::RecordMediaItem;
using policy::TaskWaker;
using namespace std::chrono_literals;

// Requests ask for the first address, while the guard is made and claimed with the second. The two
// share scheme and host.
constexpr std::string_view kImage = "https://a.example/i.png";
constexpr std::string_view kGuardUrl = "https://a.example/";

// Puts `first` in byte 0 and `last` in byte 15 with zeros between, so id(1, 0xCA) is CA, fourteen
// zeros, then 01.
Id128 id(std::uint8_t last, std::uint8_t first = 0) {
  Id128 value{};
  value[0] = first;
  value[15] = last;
  return value;
}

// The three ids differ from one another, so a value taken from the wrong position would not match.
// The sequence is 0; one refusal row below asks with 1 instead.
const policy::GuardIdentity kPage{id(1, 0xCA), id(0x7C), id(0xF2), 0};

// Elements with different slots differ in two parts of the key: the slot number and identity byte
// 0. Byte 31 is the same in all of them, so clearing it gives a known slot with an unknown
// identity. The page, page id and record handle 5 must stay equal to what new_state puts into the
// slot, or requests for these elements are refused.
MediaElement element(std::uint8_t slot) {
  MediaElement made;
  made.key.slot = slot;
  made.key.identity[0] = slot;
  made.key.identity[31] = 0xEE;
  made.page = kPage;
  made.page_id = kPage.first;
  made.record_handle = 5;
  return made;
}

// No live check and no media flags. Image requests succeed with such a context, but a capture in
// the RecordMediaItem test needs both, so that test fills them in.
ElementContext context_of(const MediaElement& made) { return ElementContext{made, nullptr, 0}; }

ElementContext context(std::uint8_t slot) { return context_of(element(slot)); }

// The outcome of a receiver that has nothing more to wait for: the bytes, or "closed".
std::string settled(ReplyReceiver<std::string>& receiver) {
  // try_recv does not block, so an answer still on its way reads as "pending". The word "closed"
  // stands for a dropped sender, so payloads in these tests must not spell it.
  auto answer = receiver.try_recv();
  if (answer) return *answer;
  return answer.error() == ReplyError::Closed ? "closed" : "pending";
}

// Members are initialised in the order they are declared, and that order matters: the guard moves
// and reads the clock, now_ms reads the clock after that move, and new_state uses both now_ms and
// guard. Moving `state` above them would build the slot from members that do not exist yet.
struct MediaFixture {
  nomvel::platform::ManualClock clock;
  std::shared_ptr<policy::PageRecordGuard> guard = claimed_guard();
  std::uint64_t now_ms = policy::monotonic_ms(clock.now());
  std::shared_ptr<MediaOperationState> state = new_state(4);
  std::atomic<int> wakes{0};
  // Only its address is used, as the first argument of the TaskWaker.
  int task = 0;

  std::shared_ptr<policy::PageRecordGuard> claimed_guard() {
    // This is the one place where the fixture's clock moves. Later times are passed to the calls
    // as offsets from now_ms, so the 60 s given to the guard do not run out during a test.
    clock.advance(100s);
    auto made = policy::new_page_record_guard(kPage, kGuardUrl, clock, 60s);
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot stand in a function
    // that returns one.
    EXPECT_TRUE(
        policy::claim_page_record_guard(*made, kPage.first, kPage.third, kGuardUrl, policy::monotonic_ms(clock.now())));
    return made;
  }

  // Builds an open slot whose items are element(1) up to element(items). The caller page and
  // registry id are the values the guard was claimed with, and the deadline of 8,000 ms lies well
  // beyond the 1,500 ms a single request may ask for. `items` has to stay below 255, since the
  // 8-bit counter would wrap to 0 and the loop would not end.
  std::shared_ptr<MediaOperationState> new_state(std::uint8_t items) {
    MediaRequestSlot slot;
    slot.key.registry_second = kPage.third;
    slot.key.caller_page = kPage.first;
    slot.key.sequence = 5;
    slot.record_handle = 5;
    slot.deadline_ms = now_ms + 8'000;
    slot.guard = guard;
    for (std::uint8_t n = 1; n <= items; ++n) slot.items.push_back(element(n));
    return std::make_shared<MediaOperationState>(std::move(slot));
  }

  // The default window of 1,500 ms is the longest one accepted; 1,501 is refused. The call reads
  // `state` afresh, so a test may replace the state before it asks.
  std::expected<ReplyReceiver<std::string>, std::uint8_t> request(const ElementContext& asked,
                                                                  std::string_view url = kImage,
                                                                  std::uint64_t window_ms = 1'500) {
    return policy::request_element_image(state, asked, url, now_ms, now_ms + window_ms);
  }

  // Counts the elements asked for so far. Taking a request out of the slot does not lower it,
  // which is how an element is recognised when it is asked for again.
  std::size_t requested() {
    return *state->slot.with([](MediaRequestSlot& slot) { return slot.requested.size(); });
  }
  // True from the moment a request is placed until it is taken or the operation closes.
  bool slot_full() {
    return *state->slot.with([](MediaRequestSlot& slot) { return slot.request.has_value(); });
  }
  void listen() {
    policy::set_media_listener(*state, TaskWaker(&task, [this] { wakes.fetch_add(1); }));
  }
};

// Each row differs from an acceptable request in one respect, so its refusal can be traced to that
// one check.
TEST(ElementImageRequest, EveryRefusalAnswers3AndChangesNothing) {
  struct Case {
    const char* name;
    std::function<void(MediaFixture&)> arrange;
    std::function<ElementContext()> asked;
    std::string_view url;
    std::uint64_t window_ms;
  };
  const auto same = [](MediaFixture&) {};
  const auto first = [] { return context(1); };
  // Clears the slot's own pointer; the fixture still holds the guard, so what is tested is a slot
  // without one and not a guard that has ended.
  const auto unguarded = [](MediaFixture& f) {
    (void)f.state->slot.with([](MediaRequestSlot& slot) { slot.guard.reset(); });
  };
  // Returns a builder that makes a fresh element(1) and spoils one field. `change` is captured by
  // copy because the parameter is gone by the time the builder runs.
  const auto changed = [](std::function<void(MediaElement&)> change) {
    return [change] {
      MediaElement made = element(1);
      change(made);
      return context_of(made);
    };
  };
  // The fixture's state holds elements 1 to 4, so context(9) matches no item. The closed and
  // results_taken rows set the bare flag instead of calling the function that normally sets it, so
  // the slot keeps its items and guard and the flag alone has to cause the refusal.
  const Case cases[] = {
      {"a deadline 1,501 ms ahead", same, first, kImage, 1'501},
      {"a deadline equal to now", same, first, kImage, 0},
      {"an upper-case scheme", same, first, "HTTPS://a.example/i.png", 1'500},
      {"no path slash", same, first, "https://a.example", 1'500},
      {"an http address", same, first, "http://a.example/i.png", 1'500},
      {"a credential query key", same, first, "https://a.example/i.png?access_token=abc", 1'500},
      {"no guard", unguarded, first, kImage, 1'500},
      {"a closed operation", [](MediaFixture& f) { f.state->closed = 1; }, first, kImage, 1'500},
      {"results already in", [](MediaFixture& f) { f.state->results_taken = 1; }, first, kImage, 1'500},
      {"an element of no item", same, [] { return context(9); }, kImage, 1'500},
      {"another element identity", same, changed([](MediaElement& e) { e.key.identity[31] = 0; }), kImage, 1'500},
      {"another page id", same, changed([](MediaElement& e) { e.page_id = id(2, 0xCA); }), kImage, 1'500},
      {"no page id", same, changed([](MediaElement& e) { e.page_id.reset(); }), kImage, 1'500},
      {"another record handle", same, changed([](MediaElement& e) { e.record_handle = 6; }), kImage, 1'500},
      {"another page identity", same, changed([](MediaElement& e) { e.page.sequence = 1; }), kImage, 1'500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MediaFixture f;
    c.arrange(f);
    auto answer = f.request(c.asked(), c.url, c.window_ms);
    // Reading error() from a result that holds a value is undefined, so the test stops here if a
    // request was accepted.
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), policy::kElementRequestRefused);
    EXPECT_EQ(f.requested(), 0U);
    EXPECT_FALSE(f.slot_full());
  }
}

TEST(ElementImageRequest, OneAtATimeEachElementOnceAndAtMostTwelve) {
  MediaFixture f;
  // The state has to be replaced before listen, or the listener would sit on the old one. Thirteen
  // items make the last refusal below a matter of the limit and not of an unknown element.
  f.state = f.new_state(13);
  f.listen();
  auto first = f.request(context(1));
  ASSERT_TRUE(first);
  // The wake runs inside the request call, so it is already counted here without any waiting.
  EXPECT_EQ(f.wakes.load(), 1);
  // This refusal must not mark element 2 as asked for: the loop below asks for it again and
  // succeeds.
  EXPECT_FALSE(f.request(context(2))) << "the slot is full";
  auto taken = policy::take_element_image_request(*f.state);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->element, element(1));
  EXPECT_EQ(taken->url->href(), kImage);
  EXPECT_EQ(taken->deadline_ms, f.now_ms + 1'500);
  EXPECT_FALSE(policy::take_element_image_request(*f.state));
  // The slot is empty again, so it is the record of past requests that refuses element 1.
  EXPECT_FALSE(f.request(context(1))) << "the same element again";
  // Each request is taken at once to free the slot for the next one. With element 1 that makes
  // twelve.
  for (std::uint8_t n = 2; n <= 12; ++n) {
    ASSERT_TRUE(f.request(context(n))) << int{n};
    ASSERT_TRUE(policy::take_element_image_request(*f.state));
  }
  EXPECT_FALSE(f.request(context(13))) << "a thirteenth element";
  EXPECT_EQ(f.requested(), 12U);
}

// The request is placed while nobody listens. If setting the listener did not wake it, a request
// placed before then would go unnoticed.
TEST(ElementImageRequest, AListenerSetWhileARequestWaitsIsWokenAtOnce) {
  MediaFixture f;
  ASSERT_TRUE(f.request(context(1)));
  f.listen();
  EXPECT_EQ(f.wakes.load(), 1);
  // A replaced listener is not woken again; the new one is.
  int other_task = 0;
  std::atomic<int> other_wakes{0};
  policy::set_media_listener(*f.state, TaskWaker(&other_task, [&] { other_wakes.fetch_add(1); }));
  EXPECT_EQ(f.wakes.load(), 1);
  EXPECT_EQ(other_wakes.load(), 1);
}

TEST(ElementImage, OnlyAValidRequestWithinTheByteLimitIsSentAndOnlyOnce) {
  struct Case {
    const char* name;
    std::optional<std::size_t> bytes;
    std::function<void(MediaFixture&)> arrange;
    // Offset from now_ms at which the completion happens. The request's deadline is at 1,500, so
    // 1,499 is the last millisecond that still sends.
    std::uint64_t at_ms;
    bool sent;
  };
  const auto same = [](MediaFixture&) {};
  // Ends the guard after the request was taken, so the guard has to be checked again at completion
  // and not just when the request was placed.
  const auto guard_ended = [](MediaFixture& f) {
    policy::advance_page_record_state(*f.guard, policy::kGuardEndReleased);
  };
  // The limit of 524,288 bytes is inclusive. An empty string and a missing one are different
  // inputs, and both are refused. In the last row the request has already left the slot, so
  // closing cannot drop it there and the completion itself must notice.
  const Case cases[] = {
      {"524,288 bytes", 524'288, same, 0, true},
      {"one byte", 1, same, 1'499, true},
      {"524,289 bytes", 524'289, same, 0, false},
      {"no bytes", 0, same, 0, false},
      {"nothing", std::nullopt, same, 0, false},
      {"at the request's deadline", 10, same, 1'500, false},
      {"its guard ended", 10, guard_ended, 0, false},
      {"the operation closed", 10, [](MediaFixture& f) { policy::close_media_operation(*f.state); }, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MediaFixture f;
    auto receiver = f.request(context(1));
    ASSERT_TRUE(receiver);
    auto request = policy::take_element_image_request(*f.state);
    ASSERT_TRUE(request);
    c.arrange(f);
    std::optional<std::string> bytes;
    if (c.bytes) bytes = std::string(*c.bytes, 'p');
    EXPECT_EQ(policy::complete_element_image(*request, f.now_ms + c.at_ms, bytes), c.sent);
    // The sender goes even when nothing is sent. That is what turns the receiver's answer into
    // "closed" instead of leaving it pending.
    EXPECT_FALSE(request->sender) << "completed either way";
    EXPECT_EQ(settled(*receiver), c.sent ? std::string(*c.bytes, 'p') : "closed");
    // Completing again sends nothing.
    EXPECT_FALSE(policy::complete_element_image(*request, f.now_ms, std::string(4, 'q')));
  }
}

TEST(MediaResults, DeliveredOnceTakenOnceAndNeverAfterClosing) {
  // Widths run from 1 to count, so the last width shows that the whole list came through in order.
  const auto results = [](std::size_t count) {
    std::vector<RecordMediaItem> made(count);
    for (std::size_t n = 0; n < count; ++n) made[n].width = static_cast<std::uint16_t>(n + 1);
    return made;
  };
  {
    MediaFixture f;
    // Thirteen results are refused as a whole and leave results_taken at 0, so the delivery of
    // twelve that follows is still accepted.
    EXPECT_FALSE(policy::deliver_media_results(*f.state, results(13)));
    EXPECT_EQ(f.state->results_taken.load(), 0);
    EXPECT_TRUE(policy::deliver_media_results(*f.state, results(12)));
    EXPECT_EQ(f.state->results_taken.load(), 1);
    EXPECT_FALSE(policy::deliver_media_results(*f.state, results(1)));
    EXPECT_FALSE(f.request(context(1))) << "no element requests once the results are in";
    const auto taken = policy::take_media_results(*f.state);
    ASSERT_EQ(taken.size(), 12U);
    EXPECT_EQ(taken.back().width, 12);
    EXPECT_TRUE(policy::take_media_results(*f.state).empty());
  }
  {
    MediaFixture f;
    // Results delivered but not yet taken are lost when the operation closes.
    ASSERT_TRUE(policy::deliver_media_results(*f.state, results(3)));
    policy::close_media_operation(*f.state);
    EXPECT_TRUE(policy::take_media_results(*f.state).empty());
  }
  {
    MediaFixture f;
    auto receiver = f.request(context(1));
    ASSERT_TRUE(receiver);
    policy::close_media_operation(*f.state);
    EXPECT_EQ(settled(*receiver), "closed") << "closing drops the waiting request";
    EXPECT_FALSE(f.slot_full());
    // Closing sets this flag although no results were ever delivered.
    EXPECT_EQ(f.state->results_taken.load(), 1);
    EXPECT_FALSE(policy::deliver_media_results(*f.state, results(1)));
    EXPECT_TRUE(policy::take_media_results(*f.state).empty());
  }
}

TEST(RecordMediaItem, BoundedAndACaptureOnlyFromALiveContextThatAllowsMedia) {
  nomvel::platform::ManualClock clock;
  const auto now = clock.now();
  // The check is true only for the exact instant `now`, so the live capture row also proves that
  // the caller's instant is handed on unchanged.
  const auto live_until = [now](bool live_now) {
    return [now, live_now](policy::GuardInstant at) { return at == now && live_now; };
  };
  struct Case {
    const char* name;
    std::uint8_t kind;
    std::uint16_t width;
    std::uint16_t height;
    std::size_t bytes;
    bool live;
    std::uint8_t flags;
    bool made;
  };
  // Width, height and byte limits are inclusive: 320, 240 and 65,536 pass, one more fails, and
  // zero fails for each. The accepted rows of kinds 0 and 1 have a dead context and no flags, so
  // liveness and flags count for kind 2 alone.
  const Case cases[] = {
      {"320 x 240", 1, 320, 240, 65'536, false, 0, true},
      {"1 x 1, one byte", 0, 1, 1, 1, false, 0, true},
      {"321 wide", 1, 321, 240, 100, false, 0, false},
      {"241 high", 1, 320, 241, 100, false, 0, false},
      {"0 wide", 1, 0, 10, 100, false, 0, false},
      {"0 high", 1, 10, 0, 100, false, 0, false},
      {"empty bytes", 1, 10, 10, 0, false, 0, false},
      {"65,537 bytes", 1, 10, 10, 65'537, false, 0, false},
      {"a capture of a live context that allows media", 2, 10, 10, 100, true, policy::kElementMediaAllowed, true},
      {"a capture of a context no longer live", 2, 10, 10, 100, false, policy::kElementMediaAllowed, false},
      {"a capture whose flags forbid media", 2, 10, 10, 100, true, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ElementContext source = context(3);
    source.live = live_until(c.live);
    source.media_flags = c.flags;
    const auto item = policy::make_record_media_item(source, c.kind, c.width, c.height,
                                                     std::make_shared<const std::string>(c.bytes, 'b'), now);
    ASSERT_EQ(item.has_value(), c.made);
    if (item) {
      EXPECT_EQ(item->element, element(3).key);
      EXPECT_EQ(item->kind, c.kind);
      EXPECT_EQ(item->bytes->size(), c.bytes);
    }
  }
  // A missing buffer is refused like an empty one.
  EXPECT_FALSE(policy::make_record_media_item(context(3), 1, 10, 10, nullptr, now));
}

// The shell closes while the engine takes, completes and delivers and Work asks and waits. Whatever the order, every
// channel ends sent or closed, and nobody waits on an operation that has ended.
TEST(MediaOperationThreads, ShellEngineAndWorkRaceAndEveryChannelEnds) {
  for (int round = 0; round < 20; ++round) {
    MediaFixture f;
    f.state = f.new_state(12);
    // Set after the close has returned, so a loop that sees it is working against an operation
    // that is already closed.
    std::atomic<bool> closed{false};
    std::atomic<int> engine_wakes{0};
    int engine_task = 0;
    policy::set_media_listener(*f.state, TaskWaker(&engine_task, [&] {
      // The wake re-enters the state: a waker woken under the slot's or the listener's lock would deadlock here.
      (void)f.slot_full();
      (void)f.state->listener.with([](std::optional<TaskWaker>&) {});
      engine_wakes.fetch_add(1);
    }));
    // Filled by the work thread alone and read after that thread is joined, so it needs no lock.
    std::vector<ReplyReceiver<std::string>> receivers;
    std::thread work([&] {
      // An element refused because the slot is full is skipped and not tried again, so a round may
      // end with far fewer than twelve receivers.
      for (std::uint8_t n = 1; n <= 12 && !closed.load(); ++n) {
        auto receiver = f.request(context(n));
        if (receiver) receivers.push_back(std::move(*receiver));
        (void)policy::take_media_results(*f.state);
      }
    });
    std::thread engine([&] {
      // Goes on after the close while a request still sits in the slot.
      while (!closed.load() || f.slot_full()) {
        if (auto request = policy::take_element_image_request(*f.state)) {
          (void)policy::complete_element_image(*request, f.now_ms, std::string(16, 'e'));
        }
        // Delivery is tried on every pass from the sixth request on, but one attempt at most is
        // accepted. A round that places fewer than six delivers nothing.
        if (f.requested() >= 6) (void)policy::deliver_media_results(*f.state, {RecordMediaItem{}});
        std::this_thread::yield();
      }
    });
    std::thread shell([&] {
      // Moves the close through the run: round 0 closes at once, round 19 after 190 yields.
      for (int spin = 0; spin < round * 10; ++spin) std::this_thread::yield();
      policy::close_media_operation(*f.state);
      closed.store(true);
    });
    shell.join();
    work.join();
    engine.join();
    // "pending" would mean that a sender was left behind in the state or with the engine.
    for (auto& receiver : receivers) EXPECT_NE(settled(receiver), "pending");
    EXPECT_GE(static_cast<std::size_t>(engine_wakes.load()), receivers.size()) << "each placed request woke it";
    EXPECT_TRUE(policy::take_media_results(*f.state).empty());
    EXPECT_EQ(f.state->closed.load(), 1);
  }
}

}  // namespace media_operation_test
