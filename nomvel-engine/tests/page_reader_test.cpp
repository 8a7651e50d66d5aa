#include "nomvel/engine/page_reader.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/engine/host_queue.hpp"
#include "nomvel/engine/page_read_deadline.hpp"
#include "nomvel/platform/manual_loop.hpp"
#include "nomvel/platform/win32/fake_display.hpp"
#include "nomvel/platform/win32/window_system.hpp"
#include "timer_thread.hpp"
#include "ui_thread.hpp"

namespace page_reader_test {

using namespace std::chrono_literals;
using namespace nomvel::engine;
using ui_thread::on_ui_thread;

// The process-wide registries outlive each test: every test takes view keys of its own high word.
constexpr ViewKey kView{0x5EAD'0001, 1};
constexpr ViewKey kOther{0x5EAD'0001, 2};

// The UI thread's timers on the manual loop, so that a poll timer's life can be watched.
struct Timers : timer_thread::TimerThread {
  NativeTimerHandle arm() {
    auto handle = arm_native_timeout(NativeTimerPool::Reserved, 1s, [] {});
    EXPECT_TRUE(handle.has_value());
    return handle.value_or(NativeTimerHandle{});
  }
};

// Every result a reply sink received.
struct Replies {
  std::vector<PageReadResult> results;
  PageReadReply sink() {
    return std::make_shared<PageReadCallback>([this](PageReadResult r) { results.push_back(std::move(r)); });
  }
};

TEST(PageReads, ASecondReadDisplacesTheFirstWhichEndsOnceWithItsTimerCancelled) {
  on_ui_thread([] {
    Timers timers;
    Replies first;
    Replies second;
    EXPECT_FALSE(begin_page_read(kView, 10, 7, first.sink()).has_value());
    set_page_read_poll_timer(kView, 10, timers.arm());
    ASSERT_EQ(timers.loop.pending_timers(), 1u);

    auto displaced = begin_page_read(kView, 11, 8, second.sink());
    ASSERT_TRUE(displaced.has_value());
    EXPECT_EQ(displaced->request_id, 10u);
    end_page_read(std::move(*displaced), std::unexpected(kPageReadNone));
    ASSERT_EQ(first.results.size(), 1u);
    EXPECT_EQ(first.results[0], PageReadResult(std::unexpected(kPageReadNone)));
    EXPECT_EQ(timers.loop.pending_timers(), 0u);

    // The old request id finds nothing and changes nothing; the new read stays.
    EXPECT_EQ(page_read_owner(kView, 10), std::nullopt);
    EXPECT_FALSE(page_read_progress(kView, 10).has_value());
    EXPECT_FALSE(take_page_read(kView, 10).has_value());
    finish_page_read(kView, 10, std::string("late"));
    EXPECT_TRUE(second.results.empty());
    EXPECT_EQ(first.results.size(), 1u);
    EXPECT_EQ(page_read_owner(kView, 11), 8u);

    finish_page_read(kView, 11, std::string("answer"));
    ASSERT_EQ(second.results.size(), 1u);
    EXPECT_EQ(second.results[0], PageReadResult(std::string("answer")));
    EXPECT_EQ(page_read_owner(kView, 11), std::nullopt);
  });
}

TEST(PageReads, APollTimerOutlivesNoRead) {
  on_ui_thread([] {
    Timers timers;
    Replies replies;
    static_cast<void>(begin_page_read(kView, 20, 1, replies.sink()));
    set_page_read_poll_timer(kView, 20, timers.arm());
    // A handle for another request of the view is cancelled at once; the read's own timer stays.
    set_page_read_poll_timer(kView, 21, timers.arm());
    EXPECT_EQ(timers.loop.pending_timers(), 1u);
    // A new handle for the read replaces (and cancels) its previous one.
    set_page_read_poll_timer(kView, 20, timers.arm());
    EXPECT_EQ(timers.loop.pending_timers(), 1u);

    auto taken = take_page_read(kView, 20);
    ASSERT_TRUE(taken.has_value());
    // Offered after the read was taken: cancelled at once.
    set_page_read_poll_timer(kView, 20, timers.arm());
    EXPECT_EQ(timers.loop.pending_timers(), 1u);  // only the taken read's own timer
    end_page_read(std::move(*taken), std::string("done"));
    EXPECT_EQ(timers.loop.pending_timers(), 0u);
    EXPECT_EQ(replies.results.size(), 1u);
  });
}

TEST(PageReads, AttemptsCountOnTheViewsOpenReadOnly) {
  on_ui_thread([] {
    Replies replies;
    count_page_read_attempt(kView);  // no read: nothing happens
    static_cast<void>(begin_page_read(kView, 30, 3, replies.sink()));
    EXPECT_EQ(page_read_progress(kView, 30)->attempts, 0u);
    count_page_read_attempt(kOther);
    EXPECT_EQ(page_read_progress(kView, 30)->attempts, 0u);
    count_page_read_attempt(kView);
    count_page_read_attempt(kView);
    const auto progress = page_read_progress(kView, 30);
    ASSERT_TRUE(progress.has_value());
    EXPECT_EQ(progress->attempts, 2u);
    EXPECT_EQ(progress->owner, 3u);

    // A cancelled pick removes the read whatever its request id.
    auto removed = remove_page_read(kView);
    ASSERT_TRUE(removed.has_value());
    EXPECT_EQ(removed->request_id, 30u);
    EXPECT_FALSE(remove_page_read(kView).has_value());
    EXPECT_TRUE(replies.results.empty());
  });
}

TEST(PageReads, APollAsksAgainAfter150Milliseconds) {
  on_ui_thread([] {
    Timers timers;
    ASSERT_TRUE(install_host_cell(PreparedHostInputs{}).has_value());
    Replies replies;
    static_cast<void>(begin_page_read(kView, 40, 1, replies.sink()));
    int reruns = 0;
    arm_page_read_poll(kView, 40, [&reruns](EngineHost&) { ++reruns; });
    timers.loop.advance(140ms);
    EXPECT_EQ(reruns, 0);
    timers.loop.advance(20ms);
    EXPECT_EQ(reruns, 1);

    // A poll armed for a read that is gone leaves no timer behind.
    arm_page_read_poll(kView, 41, [&reruns](EngineHost&) { ++reruns; });
    EXPECT_EQ(timers.loop.pending_timers(), 0u);
    timers.loop.advance(1s);
    EXPECT_EQ(reruns, 1);
  });
}

TEST(PageReads, TheScriptsAnswerPollsRetriesOrEndsTheRead) {
  struct Case {
    const char* name;
    PageScriptReply reply;
    std::uint8_t attempts;
    bool owner_changed;
    std::chrono::seconds elapsed;
    std::optional<PageReadResult> result;  // none: the read stays open with a poll armed
    std::uint8_t attempts_after;
  };
  const Case cases[] = {
      {"answer", PageScriptReply::Answer, 0, true, 700s, PageReadResult("the answer"), 0},
      {"not ready", PageScriptReply::NotReady, 0, false, 599s, std::nullopt, 0},
      {"not ready too long", PageScriptReply::NotReady, 0, false, 600s, std::unexpected(kPageReadNone), 0},
      {"not ready elsewhere", PageScriptReply::NotReady, 0, true, 1s, std::unexpected(kPageReadOwnerChanged), 0},
      {"missing", PageScriptReply::Missing, 0, false, 1s, std::nullopt, 1},
      {"missing again", PageScriptReply::Missing, 1, false, 1s, std::nullopt, 2},
      {"missing thrice", PageScriptReply::Missing, 2, false, 1s, std::unexpected(kPageReadFailed), 2},
      {"missing elsewhere", PageScriptReply::Missing, 0, true, 1s, std::unexpected(kPageReadOwnerChanged), 0},
      {"empty", PageScriptReply::Empty, 0, false, 1s, std::unexpected(kPageReadNone), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    on_ui_thread([&c] {
      Timers timers;
      constexpr ViewKey view{0x5EAD'0005, 1};
      record_page_reader_owner(view, 50);
      Replies replies;
      static_cast<void>(begin_page_read(view, 60, 50, replies.sink()));
      for (std::uint8_t i = 0; i < c.attempts; ++i) count_page_read_attempt(view);
      if (c.owner_changed) record_page_reader_owner(view, 51);
      const auto started = page_read_progress(view, 60)->started;
      on_page_read_answer(view, 60, c.reply, "the answer", [](EngineHost&) {}, started + c.elapsed);
      if (c.result) {
        EXPECT_EQ(replies.results, (std::vector<PageReadResult>{*c.result}));
        EXPECT_FALSE(page_read_progress(view, 60).has_value());
      } else {
        EXPECT_TRUE(replies.results.empty());
        ASSERT_TRUE(page_read_progress(view, 60).has_value());
        EXPECT_EQ(page_read_progress(view, 60)->attempts, c.attempts_after);
      }
      EXPECT_EQ(timers.loop.pending_timers(), c.result ? 0u : 1u);
      // A late answer for a read that is gone is dropped.
      static_cast<void>(take_page_read(view, 60));
      on_page_read_answer(view, 60, PageScriptReply::Answer, "late", [](EngineHost&) {}, started);
      EXPECT_EQ(replies.results.size(), c.result ? 1u : 0u);
    });
  }
}

TEST(PageReaderOwners, StateChangesOnlyForTheRegisteredOwner) {
  constexpr ViewKey view{0x5EAD'0002, 1};
  EXPECT_EQ(page_reader_lookup(view), std::nullopt);
  EXPECT_EQ(page_reader_state(view), 0u);
  set_page_reader_state(view, 5, 3);  // no entry: nothing is made
  EXPECT_EQ(page_reader_lookup(view), std::nullopt);

  record_page_reader_owner(view, 5);
  set_page_reader_state(view, 6, 3);
  EXPECT_EQ(page_reader_state(view), 0u);
  set_page_reader_state(view, 5, 3);
  EXPECT_EQ(page_reader_state(view), 3u);
  // A new document's record starts at state 0 again.
  record_page_reader_owner(view, 9);
  EXPECT_EQ(page_reader_lookup(view), 9u);
  EXPECT_EQ(page_reader_state(view), 0u);
}

TEST(PageReaderOwners, AnotherViewPastTheLimitEmptiesTheMapFirst) {
  const auto key = [](std::uint64_t i) { return ViewKey{0x5EAD'0003, i}; };
  // Whatever earlier tests left, the map is emptied at the latest when this test's views fill it.
  for (std::uint64_t i = 0; i < kPageReaderOwnerLimit; ++i) record_page_reader_owner(key(i), i + 1);
  for (std::uint64_t i = 0; i < kPageReaderOwnerLimit; ++i) record_page_reader_owner(key(i), i + 1);
  ASSERT_EQ(page_reader_lookup(key(0)), 1u);
  ASSERT_EQ(page_reader_lookup(key(kPageReaderOwnerLimit - 1)), kPageReaderOwnerLimit);
  // A view already in the full map is updated in place.
  record_page_reader_owner(key(7), 70);
  EXPECT_EQ(page_reader_lookup(key(0)), 1u);
  EXPECT_EQ(page_reader_lookup(key(7)), 70u);
  // The 4,097th view empties the map and is its only entry.
  record_page_reader_owner(key(kPageReaderOwnerLimit), 99);
  EXPECT_EQ(page_reader_lookup(key(kPageReaderOwnerLimit)), 99u);
  EXPECT_EQ(page_reader_lookup(key(0)), std::nullopt);
  EXPECT_EQ(page_reader_lookup(key(7)), std::nullopt);
}

// A runner that records its calls and what the reader held at each.
struct RecordingRunner final : PageReaderRunner {
  std::vector<std::string> calls;
  void step(PageReaderState&) override { calls.push_back("step"); }
  void begin_close(PageReaderState& reader) override {
    calls.push_back("begin_close:" + std::to_string(reader.queue.size()));
  }
  void finish_close(PageReaderState& reader) override {
    calls.push_back("finish_close:" + std::to_string(reader.queue.size()));
  }
};

TEST(PageReaderClose, RemovesTheViewFromBothRegistriesAlsoWithAnEmptyQueue) {
  constexpr ViewKey view{0x5EAD'0004, 1};
  record_page_reader_owner(view, 4);
  add_page_reader_attachment(view, std::make_shared<PageReaderAttachment>(PageReaderAttachment{77}));
  auto kept = std::make_shared<PageReaderAttachment>(PageReaderAttachment{78});
  std::weak_ptr<PageReaderAttachment> watched = kept;
  add_page_reader_attachment(view, std::move(kept));
  EXPECT_EQ(find_page_reader_attachment(view, 78), watched.lock());
  EXPECT_EQ(find_page_reader_attachment(view, 79), nullptr);

  auto runner = std::make_shared<RecordingRunner>();
  PageReader reader(view, runner);
  EXPECT_TRUE(close_page_reader(reader));
  EXPECT_EQ(runner->calls, (std::vector<std::string>{"begin_close:0", "finish_close:0"}));
  EXPECT_EQ(page_reader_lookup(view), std::nullopt);
  EXPECT_EQ(find_page_reader_attachment(view, 77), nullptr);
  EXPECT_TRUE(watched.expired());  // the registry's references are released
}

TEST(PageReaderClose, DropsQueuedItemsInOrderAnsweringEachAndRefusesLaterOnes) {
  constexpr ViewKey view{0x5EAD'0004, 2};
  auto runner = std::make_shared<RecordingRunner>();
  PageReader reader(view, runner);
  std::vector<std::string> answers;
  EXPECT_TRUE(queue_page_query(reader, QueuedPageQuery{PageQuery{"Q1:outline", 3}, 1, [&](auto a) {
                                 answers.push_back("query:" + a.value_or("none"));
                               }}));
  EXPECT_TRUE(queue_page_request(reader, QueuedPageRequest{PageRequest{5, "{}"}, 1, [&](PageReadResult r) {
                                   answers.push_back("request:" + std::to_string(r ? 99 : r.error()));
                                 }}));
  {
    // A reader in use is left alone.
    auto borrowed = reader.state().try_borrow();
    EXPECT_FALSE(close_page_reader(reader));
  }
  EXPECT_TRUE(answers.empty());
  EXPECT_TRUE(close_page_reader(reader));
  EXPECT_EQ(answers, (std::vector<std::string>{"query:none", "request:0"}));
  EXPECT_EQ(runner->calls, (std::vector<std::string>{"begin_close:2", "finish_close:0"}));

  EXPECT_FALSE(queue_page_query(reader, QueuedPageQuery{PageQuery{"Q1:outline", 3}, 1, [&](auto a) {
                                  answers.push_back("late:" + a.value_or("none"));
                                }}));
  EXPECT_EQ(answers.back(), "late:none");
  step_page_reader(reader);  // a closed reader's runner is not stepped
  EXPECT_EQ(runner->calls.size(), 2u);
}

TEST(PageReaderQueue, ANinthWaitingItemIsAnsweredAtOnceAndAReaderInUseAnswersNone) {
  constexpr ViewKey view{0x5EAD'0004, 3};
  auto runner = std::make_shared<RecordingRunner>();
  PageReader reader(view, runner);
  std::vector<std::string> answers;
  const auto query = [&](const char* name) {
    return QueuedPageQuery{PageQuery{"Q1:outline", 3}, 1, [&answers, name](auto a) {
                             answers.push_back(std::string(name) + ":" + a.value_or("none"));
                           }};
  };
  const auto request = [&](const char* name) {
    return QueuedPageRequest{PageRequest{5, "{}"}, 1, [&answers, name](PageReadResult r) {
                               answers.push_back(std::string(name) + ":" + std::to_string(r ? 99 : r.error()));
                             }};
  };
  for (int i = 0; i < 7; ++i) EXPECT_TRUE(queue_page_query(reader, query("waiting")));
  EXPECT_TRUE(queue_page_request(reader, request("eighth")));
  EXPECT_TRUE(answers.empty());
  EXPECT_FALSE(queue_page_query(reader, query("ninth query")));
  EXPECT_FALSE(queue_page_request(reader, request("ninth request")));
  EXPECT_EQ(answers, (std::vector<std::string>{"ninth query:none", "ninth request:2"}));
  EXPECT_EQ(reader.state().try_borrow()->queue.size(), kMaxQueuedPageItems);
  {
    auto borrowed = reader.state().try_borrow();
    EXPECT_FALSE(queue_page_request(reader, request("re-entered")));
  }
  EXPECT_EQ(answers.back(), "re-entered:0");
  EXPECT_TRUE(close_page_reader(reader));
  EXPECT_EQ(answers.size(), 3u + kMaxQueuedPageItems);
}

// ---- Page-reader request deadlines ---------------------------------------------------------------------------

// Every answer a waiting request heard.
struct RequestAnswers {
  std::vector<PageReadAnswerTexts> heard;
  PageReadRequestReply reply() {
    return [this](PageReadAnswerTexts texts) { heard.push_back(std::move(texts)); };
  }
};

TEST(PageReadDeadline, TheFirstAnswerIsTheOneTheRequestHearsAndANeverAnsweredOneHearsAnEmptyOneAfter150Ms) {
  const PageReadAnswerTexts kPage{"one", std::nullopt, "three"};
  struct Case {
    const char* name;
    std::chrono::milliseconds settled_after;  // when the page answers; past the deadline: never
    std::vector<PageReadAnswerTexts> heard_before;  // at 149 ms
    std::vector<PageReadAnswerTexts> heard;          // at the end
  };
  const Case cases[] = {
      {"the page answers first", 20ms, {kPage}, {kPage}},
      {"the page never answers", 1s, {}, {PageReadAnswerTexts{}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    on_ui_thread([&] {
      Timers timers;
      ASSERT_TRUE(install_host_cell(PreparedHostInputs{}).has_value());
      constexpr ViewKey request{0x5EAD'0010, 1};
      RequestAnswers answers;
      wait_for_page_read_request(request, 3, answers.reply());
      arm_page_read_deadline(request, 3);
      ASSERT_EQ(timers.loop.pending_timers(), 1u);
      std::chrono::milliseconds elapsed{0};
      if (c.settled_after < kPageReadRequestDeadline) {
        timers.loop.advance(c.settled_after);
        elapsed = c.settled_after;
        settle_page_read_request(request, 3, kPage);
        // The deadline went with the answer.
        EXPECT_EQ(timers.loop.pending_timers(), 0u);
      }
      timers.loop.advance(149ms - elapsed);
      EXPECT_EQ(answers.heard, c.heard_before);
      timers.loop.advance(20ms);
      // A late answer of the page finds nothing waiting.
      settle_page_read_request(request, 3, kPage);
      timers.loop.advance(1s);
      EXPECT_EQ(answers.heard, c.heard);
    });
  }
}

TEST(PageReadDeadline, OnlyTheWaitingRequestIsSettledOrTimedAndADisplacedOneIsAnsweredEmpty) {
  on_ui_thread([] {
    Timers timers;
    ASSERT_TRUE(install_host_cell(PreparedHostInputs{}).has_value());
    constexpr ViewKey request{0x5EAD'0011, 1};
    RequestAnswers first;
    RequestAnswers second;
    // No request waits: no deadline is left behind.
    arm_page_read_deadline(request, 1);
    EXPECT_EQ(timers.loop.pending_timers(), 0u);

    wait_for_page_read_request(request, 1, first.reply());
    // Another sequence number is another request: neither its deadline nor its answer reaches this one.
    arm_page_read_deadline(request, 2);
    settle_page_read_request(request, 2, {"other", {}, {}});
    EXPECT_EQ(timers.loop.pending_timers(), 0u);
    EXPECT_TRUE(first.heard.empty());

    arm_page_read_deadline(request, 1);
    wait_for_page_read_request(request, 2, second.reply());
    EXPECT_EQ(first.heard, std::vector<PageReadAnswerTexts>{PageReadAnswerTexts{}});
    EXPECT_EQ(timers.loop.pending_timers(), 0u);
    settle_page_read_request(request, 2, {"two", {}, {}});
    EXPECT_EQ(second.heard, (std::vector<PageReadAnswerTexts>{{"two", {}, {}}}));
    EXPECT_EQ(first.heard.size(), 1u);
  });
}

TEST(PageReadDeadline, WithoutAFreeReservedSlotNoDeadlineIsArmedAndTheRequestWaitsForItsPage) {
  on_ui_thread([] {
    Timers timers;
    ASSERT_TRUE(install_host_cell(PreparedHostInputs{}).has_value());
    for (std::size_t i = 0; i < kReservedTimerSlots; ++i) static_cast<void>(timers.arm());
    ASSERT_EQ(timers.loop.pending_timers(), kReservedTimerSlots);
    constexpr ViewKey request{0x5EAD'0012, 1};
    RequestAnswers answers;
    wait_for_page_read_request(request, 1, answers.reply());
    arm_page_read_deadline(request, 1);
    EXPECT_EQ(timers.loop.pending_timers(), kReservedTimerSlots);
    timers.loop.advance(500ms);
    EXPECT_TRUE(answers.heard.empty());
    settle_page_read_request(request, 1, {"late", {}, {}});
    EXPECT_EQ(answers.heard, (std::vector<PageReadAnswerTexts>{{"late", {}, {}}}));
  });
}

}  // namespace page_reader_test
