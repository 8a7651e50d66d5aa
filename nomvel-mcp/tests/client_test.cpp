// The client's session steps against our test server as a real child process: the outcomes of a check, the
// handshake, the paged listing, tool calls and closing.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "mcp_test_support.hpp"
#include "nomvel/platform/fakes.hpp"

namespace client_test {

using namespace nomvel::mcp;
using namespace mcp_test_support;
using json = nlohmann::json;
using Outcome = nomvel::ipc::work::connections::WorkServerOutcomeV1;

// Runs one whole connect on an event loop made for this call alone, with a fixed profile and
// server id that the table test expects back in the record. Only the finished result leaves the
// function. The loop is gone by then, so the tests read plain values from it and check server
// processes by their ids.
McpServerCheck check(McpServerLaunch launch, McpLimits limits = short_limits()) {
  asio::io_context io;
  return run_task(io, connect_mcp_server("P1", "github", std::move(launch), limits));
}

// Gives -1 when the report does not appear or has no "pid": the fallback text is an empty object,
// and the lookup has a default. A caller then fails on a number rather than on a parse error.
int server_pid(const std::string& report) {
  return json::parse(await_file(report).value_or("{}")).value("pid", -1);
}

TEST(ConnectMcpServer, EachFailureIsOneOutcomeWithNothingListed) {
  nomvel::platform::ScratchDirectory scratch;
  struct Case {
    const char* what;
    McpServerLaunch launch;
    Outcome outcome;
  };
  // The scratch directory is fresh and nothing is put at this path, so the launch is well formed
  // but the program cannot be started.
  auto missing = test_server({});
  missing.program = scratch / "missing";
  const Case cases[] = {
      {"a secret could not be read", McpLaunchFailed{McpFailureKind::NeedsSignIn}, Outcome::SignIn},
      {"the program was not found", McpLaunchFailed{McpFailureKind::ProgramNotFound}, Outcome::NotFound},
      {"the program does not start", missing, Outcome::NotFound},
      {"no answer to initialize", test_server({"--init", "silent"}), Outcome::Timeout},
      {"no initialize result", test_server({"--init", "bad"}), Outcome::Failed},
      {"a listing error", test_server({"--list", "error"}), Outcome::Failed},
      {"a server that ends at once", McpStdioLaunch{"/bin/true", {}, {}, {}}, Outcome::Failed},
      {"a remote server on a refused address", McpHttpLaunch{"http://mcp.example.com", {}}, Outcome::Failed},
  };
  McpLimits limits = short_limits();
  // The server told to be silent reads "initialize" and never answers, so its row ends only when a
  // limit runs out. One second keeps that wait short.
  limits.open = 1s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const McpServerCheck result = check(c.launch, limits);
    EXPECT_EQ(result.record.version, 1);
    EXPECT_EQ(result.record.profile, "P1");
    EXPECT_EQ(result.record.id, "github");
    EXPECT_EQ(result.record.outcome, c.outcome);
    EXPECT_EQ(result.record.server_name, std::nullopt);
    EXPECT_TRUE(result.record.tools.empty());
    EXPECT_EQ(result.record.error, std::nullopt);
    EXPECT_FALSE(result.tools);
  }
}

TEST(ConnectMcpServer, ASilentListingTimesOutAndTheServerIsClosed) {
  nomvel::platform::ScratchDirectory scratch;
  // "initialize" is still answered normally here, so the time runs out in the listing step, with a
  // live server that has to be closed. The report file supplies the process id for the last check.
  const auto result = check(test_server({"--list", "silent", "--report", scratch / "report"}));
  EXPECT_EQ(result.record.outcome, Outcome::Timeout);
  EXPECT_EQ(result.failure, McpFailureKind::TimedOut);
  EXPECT_TRUE(process_ends(server_pid(scratch / "report")));
}

TEST(ConnectMcpServer, TheHandshakeAnnouncesTheProgramAndNoCapabilities) {
  nomvel::platform::ScratchDirectory scratch;
  const auto result = check(test_server({"--log", scratch / "log", "--title", "  Demo\rServer"}));
  ASSERT_EQ(result.record.outcome, Outcome::Ready);
  // The carriage return inside the title arrives as one space, while the two leading spaces stay,
  // so the name is not trimmed.
  EXPECT_EQ(result.record.server_name, "  Demo Server");
  const auto messages = logged_messages(scratch / "log");
  // The test server logs a message before it looks for an id, so the notification is in the log as
  // well as the two requests, in the order they arrived.
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(messages[0]["method"], "initialize");
  EXPECT_EQ(messages[0]["jsonrpc"], "2.0");
  EXPECT_EQ(messages[0]["params"], json::parse(R"({"protocolVersion":"2025-11-25","capabilities":{},
      "clientInfo":{"name":"nomvel","title":"Nomvel","version":"0.1.0"}})"));
  EXPECT_EQ(messages[1], json::parse(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
  EXPECT_EQ(messages[2]["method"], "tools/list");
}

TEST(ConnectMcpServer, ListingIsCutAtOneHundredTwentyEightToolsAndThirtyTwoPages) {
  nomvel::platform::ScratchDirectory scratch;
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::size_t tools;
    std::size_t pages;  // tools/list requests the server saw
  };
  // With 300 tools the second page brings the count to 200, which is cut to 128 with no third
  // request. The repeated cursor "p0" fetches tool-0 again before the repeat is noticed, so the
  // same tool counts twice. Endless cursors give one tool each on the first two pages and then
  // empty pages until the 32nd request.
  const Case cases[] = {
      {"300 tools in pages of 100", {"--tools", "300", "--page", "100"}, 128, 2},
      {"a repeated cursor", {"--tools", "5", "--page", "1", "--cursor", "repeat"}, 2, 2},
      {"an empty cursor", {"--tools", "5", "--page", "2", "--cursor", "empty"}, 2, 1},
      {"endless new cursors", {"--tools", "2", "--page", "1", "--cursor", "endless"}, 2, 32},
      {"no tools at all", {"--tools", "0"}, 0, 1},
  };
  int at = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The test server appends to its log, so each case needs a file of its own or the page counts
    // would add up across cases.
    const std::string log = scratch / std::to_string(at++);
    auto args = c.args;
    args.insert(args.end(), {"--log", log});
    const auto result = check(test_server(args));
    ASSERT_EQ(result.record.outcome, Outcome::Ready);
    ASSERT_TRUE(result.tools);
    EXPECT_EQ(result.tools->size(), c.tools);
    EXPECT_EQ(result.record.tools.size(), c.tools);
    const auto messages = logged_messages(log);
    // Indexing a const object needs the key to exist. It does, because the server logs only
    // messages that have a "method".
    EXPECT_EQ(std::ranges::count_if(messages, [](const json& m) { return m["method"] == "tools/list"; }),
              static_cast<std::ptrdiff_t>(c.pages));
  }
}

TEST(ConnectMcpServer, ToolsAreTitledFromTheirAnnotationsAndEveryCallAsks) {
  const auto result = check(test_server({"--tools", "3"}));
  ASSERT_EQ(result.record.outcome, Outcome::Ready);
  using Tool = nomvel::ipc::work::connections::WorkServerToolV1;
  // The test server gives tool 0 a title, tool 1 only an annotations title, and tool 2 neither,
  // which leaves its title empty here.
  EXPECT_EQ(result.record.tools, (std::vector<Tool>{{"tool-0", "Tool 0", true}, {"tool-1", "Annotated 1", true},
                                                    {"tool-2", std::nullopt, true}}));
  ASSERT_TRUE(result.tools);
  // The read-only hint of tool 1 is kept on the tool, yet its record above still carries true in
  // the last field, so the hint does not lift the asking.
  EXPECT_EQ((*result.tools)[1].read_only, true);
  EXPECT_EQ((*result.tools)[1].description, "Tool number 1");
  EXPECT_EQ((*result.tools)[0].schema, R"({"type":"object"})");
  EXPECT_EQ(result.record.server_name, "test-server");
  const auto anonymous = check(test_server({"--anonymous"}));
  ASSERT_EQ(anonymous.record.outcome, Outcome::Ready);
  EXPECT_EQ(anonymous.record.server_name, std::nullopt);
}

TEST(ConnectMcpServer, AServerWritingMuchToStandardErrorStillAnswers) {
  // 64 << 20 is 67,108,864 bytes, written before the server reads its first message. A pipe holds
  // far less, so unless the client keeps draining standard error the server blocks in its write
  // and never reaches "initialize". The longer open limit leaves time for that much data.
  const auto result = check(test_server({"--stderr", std::to_string(64 << 20)}), [] {
    McpLimits limits = short_limits();
    limits.open = 60s;
    return limits;
  }());
  EXPECT_EQ(result.record.outcome, Outcome::Ready);
}

TEST(ConnectMcpServer, DroppingTheCheckMidHandshakeLeavesNoProcess) {
  nomvel::platform::ScratchDirectory scratch;
  int server = -1;
  int child = -1;
  {
    // The loop lives only inside this block. Leaving it destroys the suspended connect, and with
    // it the transport, whose destructor terminates the job. The process checks must therefore
    // come after the block.
    asio::io_context io;
    asio::co_spawn(io,
                   connect_mcp_server("P1", "s", test_server({"--init", "silent", "--report", scratch / "report",
                                                              "--grandchild", scratch / "child"})),
                   [](std::exception_ptr, McpServerCheck) { ADD_FAILURE() << "the check ended"; });
    // The check starts the server on its first step.
    io.run_for(50ms);
    // Waiting for the two files blocks this thread while the loop stands still. That works because
    // the server is a separate process and writes both files before it reads any message.
    server = server_pid(scratch / "report");
    child = pid_in(scratch / "child");
    io.run_for(50ms);
  }
  // An id of -1 would mean the process was never seen, and the checks for its end would then prove
  // nothing.
  ASSERT_GT(server, 0);
  ASSERT_GT(child, 0);
  EXPECT_TRUE(process_ends(server));
  EXPECT_TRUE(process_ends(child));
}

TEST(CallMcpTool, AnAnswerIsReturnedAndACallPastItsLimitIsCancelled) {
  nomvel::platform::ScratchDirectory scratch;
  asio::io_context io;
  const std::string log = scratch / "log";
  auto opened = run_task(io, open_mcp_session(test_server({"--log", log, "--ignore-eof"}), short_limits()));
  ASSERT_TRUE(opened);
  McpConnection& connection = *opened->connection;
  const auto echoed = run_task(io, call_mcp_tool(connection, "echo", json{{"text", "hi"}}, 5s));
  ASSERT_TRUE(echoed);
  EXPECT_EQ(render_mcp_tool_result(json::parse(echoed->content), json::parse(echoed->structured)).text, "hi");
  EXPECT_FALSE(echoed->is_error);
  // The test server answers only the tool "echo", so this call can end only through its 200 ms
  // limit.
  const auto slow = run_task(io, call_mcp_tool(connection, "slow", json::object(), 200ms));
  ASSERT_FALSE(slow);
  EXPECT_TRUE(std::holds_alternative<McpCallTimedOut>(slow.error()));
  // The server ignores its closed input: closing gives up after its limit.
  const auto closing = std::chrono::steady_clock::now();
  // Closing shuts the server's input and waits for its output to end. With --ignore-eof that does
  // not happen, so the whole 300 ms pass before the job is terminated.
  run_task(io, close_mcp_session(connection, 300ms));
  EXPECT_GE(std::chrono::steady_clock::now() - closing, 300ms);
  const auto messages = logged_messages(log);
  ASSERT_FALSE(messages.empty());
  const json& last = messages.back();
  EXPECT_EQ(last["method"], "notifications/cancelled");
  // The cancellation is the last message logged and the "slow" call is the one before it, so its
  // request id must be that call's id.
  EXPECT_EQ(last["params"]["requestId"], messages[messages.size() - 2]["id"]);
}

}  // namespace client_test
