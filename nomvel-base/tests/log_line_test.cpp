/*
 * Checks the exact bytes that write_log_line puts on standard error. Each scenario runs in a
 * forked child whose standard error is a pipe, and the parent compares what it reads back. The
 * fork also keeps the scenarios apart: clocks are installed only inside child bodies, so each
 * child starts with none and its first line can fix a session of its own.
 */
#include "nomvel/base/log_line.hpp"
#include "nomvel/base/log_line_clock.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace log_line_test {

using nomvel::base::install_log_line_clock;
using nomvel::base::write_log_line;

// Runs `body` in a child whose standard error is a pipe, and answers what the child wrote and its process id.
struct ChildOutput {
  std::string text;
  pid_t pid = 0;
  int status = 0;
};
ChildOutput run_child(const std::function<void()>& body) {
  int ends[2];
  // A failed pipe answers an empty output, which the callers' comparisons then report as a
  // mismatch.
  if (::pipe(ends) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ends[0]);
    ::dup2(ends[1], STDERR_FILENO);
    ::close(ends[1]);
    body();
    // Ends the child here, without exit handlers or static destructors. Returning instead would
    // let the copied test runner carry on with the remaining tests.
    std::_Exit(0);
  }
  ::close(ends[1]);
  ChildOutput out;
  out.pid = child;
  char buffer[65536];
  // Reads to end of file before waiting for the child. The other order would hang once the child
  // filled the pipe, and the eight-thread test writes over 8 MB. End of file comes only after the
  // parent's own write end is closed, as it was above.
  for (;;) {
    const ssize_t n = ::read(ends[0], buffer, sizeof buffer);
    if (n <= 0) break;
    out.text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(ends[0]);
  ::waitpid(child, &out.status, 0);
  return out;
}

// Set inside the child, which has its own copy after the fork, so the parent's value stays 0.
std::atomic<std::int64_t> injected_ms{0};
std::int64_t injected_clock() { return injected_ms.load(); }

TEST(LogLine, EachLineCarriesItsTimeAndTheFirstLinesSession) {
  struct Case {
    const char* what;
    std::vector<std::int64_t> clock;   // the clock at each line
    std::vector<std::string> texts;    // what each line says
    std::vector<std::string> expected; // with "<pid>" for the child's process id
  };
  const std::vector<Case> cases = {
      {"the first line fixes the session; later lines keep it",
       {1'700'000'000'123, 1'700'000'009'999},
       {"startup: one", "store: two"},
       {"ts_ms=1700000000123 session=1700000000123-<pid> startup: one\n",
        "ts_ms=1700000009999 session=1700000000123-<pid> store: two\n"}},
      {"a clock before 1970 is 0, and so is the session it starts",
       {-5, 1'700'000'000'000},
       {"a: x", "b: y"},
       {"ts_ms=0 session=0-<pid> a: x\n", "ts_ms=1700000000000 session=0-<pid> b: y\n"}},
      {"a line feed inside the text is written as it is",
       {42},
       {"engine: first\nsecond"},
       {"ts_ms=42 session=42-<pid> engine: first\nsecond\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ChildOutput out = run_child([&] {
      install_log_line_clock(injected_clock);
      for (std::size_t i = 0; i < c.texts.size(); ++i) {
        injected_ms = c.clock[i];
        write_log_line(c.texts[i]);
      }
    });
    std::string expected;
    for (std::string line : c.expected) {
      // The process id is known only after the fork, so the table holds a placeholder of 5
      // characters. An expected line without it would make replace throw.
      line.replace(line.find("<pid>"), 5, std::to_string(out.pid));
      expected += line;
    }
    EXPECT_EQ(out.text, expected);
  }
}

TEST(LogLine, WithoutAnInstalledClockALineIsItsTextAlone) {
  const ChildOutput out = run_child([] { write_log_line("test: bare"); });
  EXPECT_EQ(out.text, "test: bare\n");
}

TEST(LogLine, LinesOfEightThreadsThroughAPipeStayWhole) {
  constexpr int kThreads = 8;
  constexpr int kLines = 10'000;
  const ChildOutput out = run_child([] {
    install_log_line_clock(nomvel::base::system_log_line_clock);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        // Long enough that a torn write would show inside a line.
        const std::string padding(100, static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i) write_log_line("test: t=" + std::to_string(t) + " i=" + std::to_string(i) + " " + padding);
      });
    }
    for (auto& thread : threads) thread.join();
  });
  ASSERT_TRUE(WIFEXITED(out.status));
  std::set<std::string> seen;
  std::size_t lines = 0;
  std::size_t at = 0;
  const std::string session_part = " session=";
  while (at < out.text.size()) {
    const std::size_t end = out.text.find('\n', at);
    // A last line cut short would have no line feed and fails here.
    ASSERT_NE(end, std::string::npos);
    const std::string line = out.text.substr(at, end - at);
    at = end + 1;
    ++lines;
    ASSERT_TRUE(line.starts_with("ts_ms=")) << line;
    const std::size_t body = line.find(" test: t=");
    ASSERT_NE(body, std::string::npos) << line;
    // The marker " test: t=" is 9 characters long, so this is the thread's digit. One digit is
    // enough only while kThreads is at most 10. For '3' the padding must be 100 times 'd'.
    const char t = line[body + 9];
    // The padding holds no space, so the last space stands right before it.
    const std::size_t pad = line.rfind(' ');
    ASSERT_EQ(line.substr(pad + 1), std::string(100, static_cast<char>('a' + (t - '0')))) << line;
    // Compared without the time and session in front, so a line written twice is caught even if
    // its two stamps differ.
    EXPECT_TRUE(seen.insert(line.substr(body)).second) << line;
  }
  EXPECT_EQ(lines, static_cast<std::size_t>(kThreads * kLines));
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
}

}  // namespace log_line_test
