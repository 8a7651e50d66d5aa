/*
 * Drives a `Connection` from both ends: the test sends commands through it, reads them back as the
 * browser would, and writes replies and events as NUL-ended texts. Callbacks run only while the
 * loop is turned, whereas the pipe itself is read and written without the loop's help; several
 * tests depend on that split. Together they pin down how replies are matched to commands and
 * events to sessions, what is dropped and counted, what ends the connection, and how a slow loop
 * holds the browser back.
 */
#include "nomvel/platform/cdp/connection.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <optional>
#include <thread>

#include "nomvel/platform/cdp/frames.hpp"
#include "nomvel/platform/poll_loop.hpp"

namespace connection_test {

using namespace std::chrono_literals;
using namespace std::string_literals;
using namespace nomvel::platform;
using namespace nomvel::platform::cdp;

// The test speaks for the browser over real pipes: it reads our commands and writes replies and events.
struct Pipes : ::testing::Test {
  std::unique_ptr<PollLoop> loop = std::move(*PollLoop::create());
  File browser_reads;   // what we write
  File browser_writes;  // what we read
  std::unique_ptr<Connection> connection;
  FrameSplitter splitter;
  // One read may bring several commands; those not asked for yet wait here in order.
  std::deque<std::string> received;

  void SetUp() override {
    // In each pair, index 0 is the read end and index 1 the write end. The connection gets `to[1]`
    // and `from[0]`, the test keeps the other two.
    int to[2];
    int from[2];
    ASSERT_EQ(::pipe2(to, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(from, O_CLOEXEC), 0);
    browser_reads = File(to[0]);
    browser_writes = File(from[1]);
    auto opened = Connection::open(*loop, File(to[1]), File(from[0]));
    ASSERT_TRUE(opened) << opened.error();
    connection = std::move(*opened);
  }
  // The next command the browser receives.
  Envelope next_command(std::string& storage) {
    // The read blocks and the loop is not turned here, so a command must reach the pipe without
    // the loop, or the test would hang.
    while (received.empty()) {
      char buffer[4096];
      const ssize_t n = ::read(browser_reads.fd(), buffer, sizeof buffer);
      // End of input or a read error gives an empty envelope, which then fails the caller's
      // comparisons.
      if (n <= 0) return Envelope{};
      std::vector<std::string> frames;
      splitter.feed(std::string_view(buffer, static_cast<std::size_t>(n)), frames);
      received.insert(received.end(), frames.begin(), frames.end());
    }
    // The text is moved into the caller's string before it is parsed, so it lives on after this
    // function returns.
    storage = std::move(received.front());
    received.pop_front();
    return read_envelope(storage).value_or(Envelope{});
  }
  // The appended NUL is what ends a message on the stream. A failed ASSERT leaves only this
  // helper, not the test that called it.
  void browser_says(const std::string& text) { ASSERT_TRUE(browser_writes.write_all(text + '\0')); }
  bool wait(WaitCondition ready) { return loop->run_until(ready, loop->clock().now() + 10s); }
};

TEST_F(Pipes, RepliesFindTheirCommandAndEventsTheirSession) {
  std::optional<Reply> first, second;
  // The callback gets its reply on a later turn of the loop; the id returned here is what the
  // browser's answer must carry.
  const auto id1 = connection->send("S1", "Runtime.evaluate", R"({"expression":"1"})", [&](Reply r) { first = r; });
  const auto id2 = connection->send("", "Browser.getVersion", "", [&](Reply r) { second = r; });
  std::string a, b;
  const Envelope c1 = next_command(a);
  const Envelope c2 = next_command(b);
  EXPECT_EQ(c1.id, id1);
  EXPECT_EQ(c1.session_id, "S1");
  EXPECT_EQ(c1.method, "Runtime.evaluate");
  EXPECT_EQ(c1.params, R"({"expression":"1"})");
  EXPECT_EQ(c2.id, id2);
  EXPECT_EQ(c2.session_id, "");
  // Answered out of order.
  browser_says(R"({"id":)" + std::to_string(id2) + R"(,"result":{"product":"Chrome/156.0.8078.149"}})");
  browser_says(R"({"id":)" + std::to_string(id1) + R"(,"sessionId":"S1","error":{"code":-32000,"message":"no"}})");
  ASSERT_TRUE(wait([&] { return first && second; }));
  EXPECT_TRUE(second->ok);
  // The result is handed on as its JSON text, not as a parsed value.
  EXPECT_EQ(second->result, R"({"product":"Chrome/156.0.8078.149"})");
  EXPECT_FALSE(first->ok);
  EXPECT_EQ(first->error_message, "no");

  std::vector<std::string> seen;
  connection->subscribe("S1", [&](std::string_view method, std::string_view params) {
    seen.push_back(std::string(method) + " " + std::string(params));
  });
  // No one subscribed to S2 and no command has the id 999, so each of these two messages only
  // raises its own counter. The S1 event between them is the one that must come through.
  browser_says(R"({"method":"Page.loadEventFired","sessionId":"S2","params":{}})");
  browser_says(R"({"method":"Page.loadEventFired","sessionId":"S1","params":{"timestamp":1}})");
  browser_says(R"({"id":999,"result":{}})");
  ASSERT_TRUE(wait([&] { return !seen.empty() && connection->dropped_replies() == 1; }));
  EXPECT_EQ(seen, (std::vector<std::string>{R"(Page.loadEventFired {"timestamp":1})"}));
  EXPECT_EQ(connection->dropped_events(), 1u);
}

TEST_F(Pipes, WhenTheBrowserGoesEveryWaitingCommandIsAnsweredOnce) {
  int answered = 0;
  int failed = 0;
  // Nothing answers these three commands, so they are still waiting when the pipe closes.
  for (int i = 0; i < 3; ++i) {
    connection->send("", "Browser.getVersion", "", [&](Reply r) {
      ++answered;
      if (!r.ok && r.error_code == kConnectionEndedCode) ++failed;
    });
  }
  std::optional<EndReason> ended;
  connection->on_end([&](EndReason reason, std::string_view) { ended = reason; });
  // Closing the only write end gives the connection an end of input, which is reported as
  // `hung_up` and not as `broken`.
  browser_writes.close();
  ASSERT_TRUE(wait([&] { return ended.has_value(); }));
  EXPECT_EQ(*ended, EndReason::hung_up);
  // The three commands must have been failed by the time the end is seen. The same count is
  // checked again at the end of the test, which would show a second answer to one of them.
  EXPECT_EQ(answered, 3);
  EXPECT_EQ(failed, 3);
  EXPECT_TRUE(connection->ended());
  // A command after the end is refused on the loop, never inside the call.
  bool late = false;
  connection->send("", "Browser.close", "", [&](Reply r) { late = !r.ok; });
  EXPECT_FALSE(late);
  ASSERT_TRUE(wait([&] { return late; }));
  EXPECT_EQ(answered, 3);
}

// What a page can make the browser write: an answer longer than the pipe's bound, a text with a lone surrogate. Only
// the command it answers fails; the connection, and the browser behind it, go on.
struct LostAnswerCase {
  const char* name;
  // A function and not a fixed text, because the id is known only once the command has been sent.
  std::string (*answer)(std::uint64_t id);
};

const LostAnswerCase kLostAnswers[] = {
    {"too long",
     [](std::uint64_t id) {
       // The value alone is as long as the bound, so the JSON around it takes the message over.
       return R"({"id":)" + std::to_string(id) + R"(,"result":{"value":")" + std::string(kMaxFrameBytes, 'x') + "\"}}";
     }},
    {"not readable",
     [](std::uint64_t id) { return R"({"id":)" + std::to_string(id) + R"(,"result":{"value":"a\ud800b"}})"; }},
};

TEST_F(Pipes, AnAnswerThatCannotBeTakenFailsItsCommandOnly) {
  for (const auto& c : kLostAnswers) {
    SCOPED_TRACE(c.name);
    std::optional<Reply> lost, next;
    const auto id = connection->send("S1", "Runtime.evaluate", "{}", [&](Reply r) { lost = r; });
    // Both commands are waiting before either is answered, so the second shows that reading goes
    // on behind the lost answer.
    const auto next_id = connection->send("S1", "Runtime.evaluate", "{}", [&](Reply r) { next = r; });
    // One connection serves both cases and its counter runs on, so each case compares with the
    // count before it.
    const std::size_t dropped = connection->dropped_messages();
    browser_says(c.answer(id));
    browser_says(R"({"id":)" + std::to_string(next_id) + R"(,"result":{}})");
    ASSERT_TRUE(wait([&] { return lost && next; }));
    EXPECT_FALSE(lost->ok);
    EXPECT_EQ(lost->error_code, kAnswerDroppedCode);
    EXPECT_TRUE(next->ok);
    EXPECT_FALSE(connection->ended());
    EXPECT_EQ(connection->dropped_messages(), dropped + 1);
  }
}

TEST_F(Pipes, ATextThatIsNoMessageBreaksTheConnection) {
  std::optional<EndReason> ended;
  std::optional<Reply> reply;
  connection->on_end([&](EndReason reason, std::string_view) { ended = reason; });
  connection->send("", "Browser.getVersion", "", [&](Reply r) { reply = r; });
  // Unlike a lost answer, this text names no command that could be failed in its place, so the
  // whole connection ends and the waiting command fails with it.
  browser_says("not json");
  ASSERT_TRUE(wait([&] { return ended.has_value(); }));
  EXPECT_EQ(*ended, EndReason::broken);
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->ok);
}

// The browser writes events faster than the loop takes them: the reader stops at its bound and the browser's writes
// wait, until the loop catches up; nothing is lost and the order holds.
TEST_F(Pipes, TheReaderStopsReadingAtItsBound) {
  // With over 1,000 bytes of padding and wrapping each, the events come to more than 2 MB, far
  // beyond what a pipe holds by default on Linux, so the writer has to block.
  constexpr int kEvents = 2'000;
  std::vector<int> seen;
  connection->subscribe("S1", [&](std::string_view, std::string_view params) {
    // For `{"n":5,"p":"ppp"}` the text after the first colon is `5,"p":"ppp"}`, and `stoi` stops
    // at the comma and gives 5.
    seen.push_back(std::stoi(std::string(params.substr(params.find(':') + 1))));
  });
  // Set by the browser thread and read by the test's thread, hence atomic.
  std::atomic<bool> written{false};
  std::thread browser([&] {
    const std::string padding(1'000, 'p');
    for (int i = 0; i < kEvents; ++i) {
      browser_says(R"({"method":"Page.x","sessionId":"S1","params":{"n":)" + std::to_string(i) + R"(,"p":")" + padding +
                   "\"}}");
    }
    written = true;
  });
  // The loop is deliberately not turned here, so frames pile up as pending posts. The wait ends at
  // the bound, or after 2,000 sleeps of a millisecond if the reader never gets there.
  for (int i = 0; i < 2'000 && loop->pending_posts() < kMaxUndeliveredFrames; ++i) std::this_thread::sleep_for(1ms);
  // A moment more, for a reader that would go on.
  std::this_thread::sleep_for(100ms);
  // Exactly the bound: fewer would mean the reader stopped early, more that it went on. The writer
  // must still be stuck in a write.
  EXPECT_EQ(loop->pending_posts(), kMaxUndeliveredFrames);
  EXPECT_FALSE(written.load());
  // Turning the loop takes the posts off, which lets the reader go on and the writer finish.
  ASSERT_TRUE(wait([&] { return written.load() && seen.size() == kEvents; }));
  browser.join();
  for (int i = 0; i < kEvents; ++i) ASSERT_EQ(seen[static_cast<std::size_t>(i)], i);
}

// Events a session's filter does not pass never reach the loop; the others do, in order.
TEST_F(Pipes, FilteredEventsAreDroppedAsTheyAreRead) {
  std::vector<std::string> seen;
  connection->subscribe("S1", [&](std::string_view method, std::string_view) { seen.emplace_back(method); });
  // The filters are in place before the first event is written, so the count of dropped events at
  // the end is exact.
  connection->filter_events("S1", EventFilter{EventFilter::Kind::all_but, {"Runtime.consoleAPICalled"}});
  connection->subscribe("S2", [&](std::string_view method, std::string_view) { seen.emplace_back(method); });
  connection->filter_events("S2", EventFilter{EventFilter::Kind::only, {"Page.b"}});
  // S1 drops its 1,000 console events and S2 its 1,000 `Page.a` events, 2,000 together. The
  // `Page.a` sent to S1 afterwards passes, so a filter holds for its own session only.
  for (int i = 0; i < 1'000; ++i) {
    browser_says(R"({"method":"Runtime.consoleAPICalled","sessionId":"S1","params":{}})");
    browser_says(R"({"method":"Page.a","sessionId":"S2","params":{}})");
  }
  browser_says(R"({"method":"Page.a","sessionId":"S1","params":{}})");
  browser_says(R"({"method":"Page.b","sessionId":"S2","params":{}})");
  ASSERT_TRUE(wait([&] { return seen.size() == 2; }));
  EXPECT_EQ(seen, (std::vector<std::string>{"Page.a", "Page.b"}));
  EXPECT_EQ(connection->dropped_events(), 2'000u);
}

TEST_F(Pipes, ClosingOurEndLetsTheBrowserSeeTheEnd) {
  connection->send("", "Browser.close", "", [](Reply) {});
  // The command may still be queued at this point; it must be written out before the end is
  // closed.
  connection->close_write();
  std::string storage;
  EXPECT_EQ(next_command(storage).method, "Browser.close");
  char byte = 0;
  EXPECT_EQ(::read(browser_reads.fd(), &byte, 1), 0);  // end of input after the queued command
}

}  // namespace connection_test
