// Local servers as real child processes of our test server program: what reaches them at start, how they end with
// everything they started, and the bound on the length of their lines.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <sys/stat.h>
#include <sys/wait.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>

#include "mcp_test_support.hpp"
#include "nomvel/mcp/stdio_transport.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/process_job.hpp"

namespace stdio_transport_test {

using namespace nomvel::mcp;
using namespace mcp_test_support;
using json = nlohmann::json;

// Lists the descriptors that process `pid` holds open, from its /proc entry, where each name is a
// descriptor number. The process must still be running when this is called.
std::vector<int> descriptors_of(int pid) {
  std::vector<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    fds.push_back(std::stoi(entry.path().filename().string()));
  }
  // Directory entries come in no promised order, and the caller compares the result with a sorted
  // list.
  std::ranges::sort(fds);
  return fds;
}

TEST(McpLineLimit, TheCountRunsAcrossReadsAndRestartsAfterALineFeed) {
  struct Case {
    const char* what;
    std::vector<std::string> reads;
    std::size_t admitted;  // reads admitted before the first refusal (all of them: none refused)
  };
  // With the bound of 4 set below, {"aa\naaaa", "a"} admits one read: the line feed restarts the
  // count, the four bytes after it fill the new line exactly, and the next read's single byte
  // would make five.
  const Case cases[] = {
      {"a line of exactly the bound", {"aaaa\n"}, 1},
      {"one byte over in one read", {"aaaaa\n"}, 0},
      {"over across reads", {"aa", "aa", "a"}, 2},
      {"a line feed inside a read restarts the count", {"aaa", "a\naaaa", "\n"}, 3},
      {"the bytes after the line feed count", {"aa\naaaa", "a"}, 1},
      {"the line feed itself is not counted", {"aaaa", "\n", "aaaa", "\n"}, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    McpLineLimit limit;
    limit.max_line_bytes = 4;
    std::size_t admitted = 0;
    while (admitted < c.reads.size() && limit.admit(c.reads[admitted])) ++admitted;
    EXPECT_EQ(admitted, c.admitted);
    // `failed` has to turn true with the first refusal and not before, so a case whose reads all
    // pass ends with it still false.
    EXPECT_EQ(limit.failed, admitted < c.reads.size());
    // A failed limit refuses every read after, even an empty one.
    if (limit.failed) EXPECT_FALSE(limit.admit(""));
  }
}

// Reads the server's output with the transport's own reads until `want` bytes came or a read failed.
asio::awaitable<std::pair<std::string, std::error_code>> read_until(StdioMcpTransport& transport, std::size_t want) {
  std::string got;
  // read_some adds to `got`, so its size is the progress made. `want` is a lower limit: the last
  // read may bring more than was asked for.
  while (got.size() < want) {
    const std::size_t before = got.size();
    const auto read = co_await transport.read_some(got);
    if (!read) {
      EXPECT_EQ(got.size(), before) << "a failed read keeps nothing";
      // Hands back the bytes of the earlier reads along with the error, so a caller can check how
      // much was kept before the failure.
      co_return std::pair(std::move(got), read.error());
    }
  }
  co_return std::pair(std::move(got), std::error_code());
}

// What the transport hands on of the output read so far: each non-empty line once, without its line end; a line
// still open stays for the next read.
TEST(TakeMcpLine, GivesEachWholeLineAndKeepsTheOpenOne) {
  struct Case {
    const char* what;
    std::string pending;
    std::vector<std::string> lines;
    std::string left;
  };
  // "a\rb\n\r" shows both fates of a lone carriage return: the one inside the line stays in it,
  // and the last one stays pending, since the line feed that would make it a line end may still
  // come.
  const Case cases[] = {
      {"two lines and an open one", "{\"a\":1}\n{\"b\":2}\n{\"c\"", {"{\"a\":1}", "{\"b\":2}"}, "{\"c\""},
      {"carriage returns before line feeds", "one\r\ntwo\r\n", {"one", "two"}, ""},
      {"empty lines are dropped", "\n\r\n\nx\n\n", {"x"}, ""},
      {"a carriage return alone stays in the line", "a\rb\n\r", {"a\rb"}, "\r"},
      {"no line feed", "partial", {}, "partial"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // take_mcp_line removes what it returns from its argument, so each case works on a copy, and
    // what is left in the copy is the open line.
    std::string pending = c.pending;
    std::vector<std::string> lines;
    while (auto line = take_mcp_line(pending)) lines.push_back(std::move(*line));
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(pending, c.left);
  }
}

TEST(StdioMcpTransport, ALineOfTheBoundIsReadAndOneByteMoreFailsEveryRead) {
  // The bound, and one over it; small bounds would only test the counter, which the table above does.
  for (const std::uint64_t length : {kMaxMcpLineBytes, kMaxMcpLineBytes + 1}) {
    SCOPED_TRACE(length);
    asio::io_context io;
    auto transport = spawn_stdio_mcp_server(io.get_executor(), test_server({"--emit", std::to_string(length)}));
    ASSERT_TRUE(transport);
    // The seven bytes of "\nafter\n" are wanted too, so the case at the bound also shows that
    // reading goes on past the long line. With one byte more, the error ends read_until before
    // this count is reached.
    auto [got, error] = run_task(io, read_until(**transport, length + std::string_view("\nafter\n").size()));
    if (length == kMaxMcpLineBytes) {
      EXPECT_FALSE(error);
      EXPECT_EQ(got.size(), length + 7);
      EXPECT_TRUE(got.ends_with("a\nafter\n"));
    } else {
      EXPECT_EQ(error, mcp_message_too_long());
      EXPECT_EQ(error.message(), "message too long");
      EXPECT_EQ(error, std::errc::bad_message);
      // The read that crosses the bound is not kept, so what came before it can be no longer than
      // the bound itself.
      EXPECT_LE(got.size(), kMaxMcpLineBytes);
      // The failure is final: a second read reports the same error and adds nothing, and receive()
      // gives nullopt instead of a piece of the line.
      std::string later;
      const auto again = run_task(io, (*transport)->read_some(later));
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error(), mcp_message_too_long());
      EXPECT_TRUE(later.empty());
      EXPECT_EQ(run_task(io, (*transport)->receive()), std::nullopt);
    }
  }
}

TEST(SpawnStdioMcpServer, TheServerGetsExactlyItsArgumentsEnvironmentFolderAndStreams) {
  nomvel::platform::ScratchDirectory scratch;
  const std::string report = scratch / "report";
  auto launch = test_server({"--report", report});
  launch.working_folder = scratch.path();
  while (launch.args.size() < kMaxMcpArguments) launch.args.push_back("x");
  asio::io_context io;
  auto transport = spawn_stdio_mcp_server(io.get_executor(), launch);
  ASSERT_TRUE(transport);
  // The server is a separate process that writes its report in its own time, so the test has to
  // wait for the file.
  const auto text = await_file(report);
  ASSERT_TRUE(text);
  const json seen = json::parse(*text);
  EXPECT_EQ(seen["env"], json::array({"PATH=/usr/bin:/bin"}));
  EXPECT_EQ(seen["cwd"], std::filesystem::canonical(scratch.path()).string());
  // Checked before the transport is reset, because /proc shows the descriptors of a running
  // process only. A fourth entry would be a descriptor passed on from the test process.
  EXPECT_EQ(descriptors_of(seen["pid"].get<int>()), (std::vector<int>{0, 1, 2}));
  transport->reset();

  struct Refused {
    const char* what;
    McpStdioLaunch launch;
  };
  // The `<=` below goes one further than the loop above: 64 arguments start a server, 65 are
  // refused.
  auto crowded = test_server({"--report", scratch / "crowded"});
  while (crowded.args.size() <= kMaxMcpArguments) crowded.args.push_back("x");
  auto relative = test_server({"--report", scratch / "relative"});
  // The path still leads to the real test server from the current folder, so its being relative is
  // the one reason left to refuse it.
  relative.program = std::filesystem::relative(relative.program).string();
  auto bad_name = test_server({"--report", scratch / "bad-name"});
  bad_name.env.emplace_back("A=B", "c");
  // The explicit length 3 keeps the NUL and the "b"; built from the literal alone, the string
  // would end at "a".
  auto nul_arg = test_server({"--report", scratch / "nul", std::string("a\0b", 3)});
  const std::string plain_file = scratch / "not-executable";
  std::ofstream(plain_file) << "#!/bin/sh\n";
  ::chmod(plain_file.c_str(), 0644);
  auto not_executable = test_server({});
  not_executable.program = plain_file;
  auto missing = test_server({});
  missing.program = scratch / "missing";
  auto no_folder = test_server({"--report", scratch / "no-folder"});
  no_folder.working_folder = scratch / "no-such-folder";
  const Refused refused[] = {
      {"65 arguments", crowded},       {"a relative program", relative},     {"a name with =", bad_name},
      {"a NUL in an argument", nul_arg}, {"a file that cannot run", not_executable}, {"no such file", missing},
      {"no such folder", no_folder},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(spawn_stdio_mcp_server(io.get_executor(), c.launch));
  }
  // Refused before any process existed: none of them wrote its report.
  for (const char* name : {"crowded", "relative", "bad-name", "nul", "no-folder"}) {
    // These five launches name the real test server and a report path in an existing folder, so a
    // server that started could write there. The other two name a different program and ask for no
    // report.
    EXPECT_FALSE(std::filesystem::exists(scratch / name)) << name;
  }
}

TEST(StdioMcpTransport, ClosingEndsTheServerAndEverythingItStarted) {
  nomvel::platform::ScratchDirectory scratch;
  asio::io_context io;
  auto transport = spawn_stdio_mcp_server(
      io.get_executor(), test_server({"--ignore-eof", "--report", scratch / "report", "--grandchild",
                                      scratch / "child", "--session-child", scratch / "session"}));
  ASSERT_TRUE(transport);
  // A report that never appears is read as "{}" and gives pid -1, so the assertion below ends the
  // test instead of json::parse throwing on empty text.
  const int server = json::parse(await_file(scratch / "report").value_or("{}")).value("pid", -1);
  const int child = pid_in(scratch / "child");
  const int session = pid_in(scratch / "session");
  // Positive pids show that all three processes had started before the close; without that,
  // finding them gone afterwards would prove nothing.
  ASSERT_GT(server, 0);
  ASSERT_GT(child, 0);
  ASSERT_GT(session, 0);
  const auto started = std::chrono::steady_clock::now();
  run_task(io, (*transport)->close(300ms));
  // The server ignores its closed input: it is ended once the limit passed.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  EXPECT_EQ((*transport)->job().exit_code(10s), 1);
  for (const int pid : {server, child, session}) EXPECT_TRUE(process_ends(pid)) << pid;
}

TEST(StdioMcpTransport, AKilledHostLeavesNoServerBehind) {
  nomvel::platform::ScratchDirectory scratch;
  const std::string pid_file = scratch / "server";
  std::vector<std::string> args{NOMVEL_MCP_TEST_SERVER, "host", NOMVEL_MCP_TEST_SERVER, pid_file};
  // posix_spawn wants a null-terminated array of mutable pointers. These point into the strings of
  // `args`, which must stay unchanged until the call returns.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t host = 0;
  ASSERT_EQ(::posix_spawn(&host, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  const int server = pid_in(pid_file);
  ASSERT_GT(server, 0);
  // The server has to outlive this short wait while its host runs, or the last check would also
  // pass for a server that had ended by itself.
  EXPECT_FALSE(process_ends(server, 50ms));
  ::kill(host, SIGKILL);
  ::waitpid(host, nullptr, 0);
  // SIGKILL cannot be caught, so the host ran no destructor and no close: the server's end cannot
  // depend on cleanup code in the host.
  EXPECT_TRUE(process_ends(server));
}

}  // namespace stdio_transport_test
