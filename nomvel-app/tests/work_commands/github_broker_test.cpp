#include "nomvel/app/work_commands/github_broker.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "manual_run_sleep.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/manual_asio_timer.hpp"
#include "nomvel/platform/sandbox.hpp"
#include "nomvel_test_paths.hpp"

namespace github_broker_test {

using namespace nomvel::app::work_commands;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace platform = nomvel::platform;
using manual_run_sleep::manual_sleep;
using Served = std::expected<nlohmann::json, RunnerFailure>;
using Printed = std::expected<std::string, RunnerFailure>;

const std::string kToken = "0123456789abcdef0123456789abcdef";

// The manual Asio timer reads this clock while the scope lasts.
struct ManualTimers {
  explicit ManualTimers(platform::ManualClock& clock) { manual_asio_timer::ManualAsioClock::source = &clock; }
  ~ManualTimers() { manual_asio_timer::ManualAsioClock::source = nullptr; }
};

std::string head_with(std::string_view lines) {
  return "GET /" + kToken + " HTTP/1.1\r\n" + std::string(lines) + "\r\n";
}

TEST(BrokerRequestHead, AcceptsOnlyOneStrictRequestForTheTokenAndPort) {
  struct Case {
    const char* name;
    std::string bytes;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"plain", head_with("Host: 127.0.0.1:1\r\n"), true},
      {"capitals and spaces", head_with("HOST:  127.0.0.1:1 \r\n"), true},
      {"tab in a value", head_with("Host: 127.0.0.1:1\r\nX-Note: a\tb\r\n"), true},
      {"zero content length", head_with("Host: 127.0.0.1:1\r\nContent-Length: 0\r\n"), true},
      // What Debian's gh 2.23 sends, measured.
      {"gh 2.23",
       head_with("Host: 127.0.0.1:1\r\nUser-Agent: GitHub CLI 2.23.0\r\nAccept: \r\n"
                 "Authorization: token placeholder-token-not-account\r\n"
                 "Content-Type: application/json; charset=utf-8\r\nTime-Zone: UTC\r\n"
                 "Accept-Encoding: gzip\r\nConnection: close\r\n"),
       true},
      {"second host", head_with("Host: 127.0.0.1:1\r\nhost: 127.0.0.1:1\r\n"), false},
      {"no host", head_with("Accept: */*\r\n"), false},
      {"localhost", head_with("Host: localhost:1\r\n"), false},
      {"other port", head_with("Host: 127.0.0.1:2\r\n"), false},
      {"transfer encoding", head_with("Host: 127.0.0.1:1\r\nTransfer-Encoding: chunked\r\n"), false},
      {"content length", head_with("Host: 127.0.0.1:1\r\nContent-Length: 2\r\n"), false},
      {"body after the head", head_with("Host: 127.0.0.1:1\r\n") + "{}", false},
      {"second head", head_with("Host: 127.0.0.1:1\r\n") + head_with("Host: 127.0.0.1:1\r\n"), false},
      {"NUL", head_with("Host: 127.0.0.1:1\r\nX-A: a" + std::string(1, '\0') + "b\r\n"), false},
      {"escape", head_with("Host: 127.0.0.1:1\r\nX-A: \x1b[0m\r\n"), false},
      {"DEL", head_with("Host: 127.0.0.1:1\r\nX-A: \x7f\r\n"), false},
      {"C1 control", head_with("Host: 127.0.0.1:1\r\nX-A: \xc2\x85\r\n"), false},
      {"C1 upper end", head_with("Host: 127.0.0.1:1\r\nX-A: \xc2\x9f\r\n"), false},
      {"after C1", head_with("Host: 127.0.0.1:1\r\nX-A: \xc2\xa0\r\n"), true},
      {"invalid UTF-8", head_with("Host: 127.0.0.1:1\r\nX-A: \xff\r\n"), false},
      {"no colon", head_with("Host: 127.0.0.1:1\r\nbroken\r\n"), false},
      {"empty name", head_with("Host: 127.0.0.1:1\r\n: x\r\n"), false},
      {"space in name", head_with("Host: 127.0.0.1:1\r\nX A: x\r\n"), false},
      {"other token", "GET /" + std::string(32, 'f') + " HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n", false},
      {"other method", "POST /" + kToken + " HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n", false},
      {"HTTP/1.0", "GET /" + kToken + " HTTP/1.0\r\nHost: 127.0.0.1:1\r\n\r\n", false},
      {"unfinished", "GET /" + kToken + " HTTP/1.1\r\nHost: 127.0.0.1:1\r\n", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_broker_request_head(c.bytes, kToken, kBrokerPort), c.accepted) << c.name;
  }
}

TEST(BrokerJsonEcho, ComparesValuesStructurally) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const std::vector<Case> cases = {
      {R"({"a":1,"b":[1,2]})", "{ \"b\" : [1, 2],\n  \"a\": 1 }", true},
      {"1", "1.0", false},
      {"1.5", "1.50", true},
      {"-3", "-3", true},
      {"-3", "3", false},
      {"[1,2]", "[2,1]", false},
      {R"({"a":{"b":null}})", R"({"a":{"b":false}})", false},
      {R"({"a":1})", R"({"a":1,"b":2})", false},
      {R"({"a":1,"b":2})", R"({"a":1,"c":2})", false},
      {R"(["x",true])", R"(["x",true])", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(broker_json_equal(nlohmann::json::parse(c.a), nlohmann::json::parse(c.b)), c.equal)
        << c.a << " vs " << c.b;
  }
  // nlohmann's own comparison calls these equal; the echo must not.
  EXPECT_EQ(nlohmann::json::parse("1"), nlohmann::json::parse("1.0"));
}

TEST(BrokerJsonEcho, TheTokenIsFreshLowerCaseHexAndTheEnvironmentFixed) {
  const std::string a = make_broker_token();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  EXPECT_NE(a, make_broker_token());

  const auto environment = github_cli_environment();
  ASSERT_EQ(environment.size(), 10u);
  EXPECT_EQ(environment[0].second, environment[1].second);
  EXPECT_EQ(environment[0].second.size(), 29u);
  EXPECT_EQ(environment[0].second.find_first_not_of("abcdefghijklmnopqrstuvwxyz-"), std::string::npos);
  EXPECT_EQ(broker_response_head(12),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 12\r\nConnection: close\r\n\r\n");
}

// A listener on a short path, a client thread that writes what it is given and reads everything back, and a caller
// thread that answers the request-arrived signal with a body.
struct ConnectionRig {
  platform::ScratchDirectory scratch;
  std::string path = scratch / "b.sock";
  platform::File listener;
  std::string received;

  ConnectionRig() {
    auto opened = open_broker_listener(path);
    EXPECT_TRUE(opened);
    if (opened) listener = std::move(*opened);
  }

  // `pieces` are written one by one with a pause between them; the connection's sending end is then kept open until
  // the broker closes it.
  std::thread client(std::vector<std::string> pieces) {
    return std::thread([this, pieces = std::move(pieces)] {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::memcpy(address.sun_path, path.data(), path.size());
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return ::close(fd), void();
      for (const std::string& piece : pieces) {
        (void)::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
        std::this_thread::sleep_for(20ms);
      }
      char buffer[4096];
      for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
        received.append(buffer, static_cast<std::size_t>(got));
      }
      ::close(fd);
    });
  }

  Served handle(BrokerArrivedSender arrived, BrokerBodyReceiver body) {
    asio::io_context io;
    std::optional<Served> answer;
    asio::co_spawn(io,
                   handle_broker_connection(listener, kToken, kBrokerPort, std::move(arrived), std::move(body),
                                            steady_run_sleep(), [] { return RunnerFailure::Done; }),
                   [&](std::exception_ptr, Served served) { answer = std::move(served); });
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (!answer && std::chrono::steady_clock::now() < limit) io.run_one_for(50ms);
    EXPECT_TRUE(answer);
    return answer ? *answer : Served(std::unexpected(RunnerFailure::Done));
  }
};

RunnerFailure failure_of(const Served& served) { return served ? RunnerFailure::Done : served.error(); }

const std::string kHead = head_with("Host: 127.0.0.1:1\r\n");

TEST(BrokerConnection, AnOverlongOrOverfullHeadIsRefusedBeforeTheCallerIsAsked) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
  };
  const std::vector<Case> cases = {
      {"8,193 bytes without the end", {std::string(8'193, 'a')}},
      {"head and body in one write", {kHead + R"({"a":1})"}},
      {"a refused head", {head_with("Host: localhost:1\r\n")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionRig rig;
    auto [arrived, arrived_seen] = nomvel::base::make_reply<std::monostate>();
    auto [body, body_in] = nomvel::base::make_reply<BrokerBody>();
    std::thread client = rig.client(c.pieces);
    EXPECT_EQ(failure_of(rig.handle(std::move(arrived), std::move(body_in))), RunnerFailure::OperationFailed);
    client.join();
    EXPECT_EQ(arrived_seen.try_recv().error(), nomvel::base::ReplyError::Closed) << "the caller was asked";
    EXPECT_EQ(rig.received, "");
  }
}

TEST(BrokerConnection, ReadsInPiecesOfAtMost1024Bytes) {
  // A head of exactly 1,024 bytes is complete after the first read: what follows it is never read, so it is served.
  std::string head = head_with("Host: 127.0.0.1:1\r\nX-Pad: \r\n");
  head.insert(head.size() - 4, std::string(1'024 - head.size(), 'p'));
  ASSERT_EQ(head.size(), 1'024u);
  ConnectionRig rig;
  auto [arrived, arrived_seen] = nomvel::base::make_reply<std::monostate>();
  auto [body, body_in] = nomvel::base::make_reply<BrokerBody>();
  std::thread caller([&, &arrived_seen = arrived_seen, &body = body] {
    if (arrived_seen.recv_until(std::chrono::steady_clock::now() + 20s)) body.send(std::string("[1]"));
  });
  std::thread client = rig.client({head + "trailing bytes"});
  const Served served = rig.handle(std::move(arrived), std::move(body_in));
  client.join();
  caller.join();
  ASSERT_TRUE(served) << runner_failure_message(served.error());
  EXPECT_EQ(*served, nlohmann::json::parse("[1]"));
}

TEST(BrokerConnection, TheCallerGoneStopsTheConnection) {
  for (const bool before_signal : {true, false}) {
    SCOPED_TRACE(before_signal);
    ConnectionRig rig;
    auto [arrived, arrived_seen] = nomvel::base::make_reply<std::monostate>();
    auto [body, body_in] = nomvel::base::make_reply<BrokerBody>();
    std::optional<nomvel::base::ReplyReceiver<std::monostate>> listening(std::move(arrived_seen));
    std::optional<BrokerBodySender> sender(std::move(body));
    if (before_signal) listening.reset();
    std::thread caller([&] {
      if (listening && listening->recv_until(std::chrono::steady_clock::now() + 20s)) sender.reset();
    });
    std::thread client = rig.client({kHead});
    EXPECT_EQ(failure_of(rig.handle(std::move(arrived), std::move(body_in))), RunnerFailure::ProcessStopped);
    client.join();
    caller.join();
  }
}

TEST(BrokerConnection, TheBodyIsCheckedThenServedByteForByte) {
  struct Case {
    const char* name;
    BrokerBody body;
    RunnerFailure failure;
  };
  const std::string key =
      "{\"k\":\"-----BEGIN RSA PRIVATE KEY-----\\nMIIBOgIBAAJBAKj34GkxFhD90vcNLYLInFEX6Ppy1tPf9Cnzj4p4WGeKLs1Pt8Qu\\n"
      "-----END RSA PRIVATE KEY-----\"}";
  const std::vector<Case> cases = {
      {"61,441 bytes", "\"" + std::string(61'439, 'a') + "\"", RunnerFailure::OverLimit},
      {"invalid UTF-8", std::string("\"\xff\""), RunnerFailure::OperationFailed},
      {"no JSON", std::string("{\"a\":"), RunnerFailure::OperationFailed},
      {"a private key", key, RunnerFailure::CredentialWithheld},
      {"nested past 512 levels", std::string(513, '[') + std::string(513, ']'), RunnerFailure::OperationFailed},
      {"nested 512 levels", std::string(512, '[') + std::string(512, ']'), RunnerFailure::Done},
      {"the caller's failure", std::unexpected(RunnerFailure::OverLimit), RunnerFailure::OverLimit},
      {"61,440 bytes", "\"" + std::string(61'438, 'a') + "\"", RunnerFailure::Done},
      {"a passing body", std::string("{ \"b\": [1, 2.5],\n \"a\": \"\\u00e9\" }"), RunnerFailure::Done},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionRig rig;
    auto [arrived, arrived_seen] = nomvel::base::make_reply<std::monostate>();
    auto [body, body_in] = nomvel::base::make_reply<BrokerBody>();
    std::thread caller([&, &arrived_seen = arrived_seen, &body = body] {
      if (arrived_seen.recv_until(std::chrono::steady_clock::now() + 20s)) body.send(c.body);
    });
    std::thread client = rig.client({kHead});
    const Served served = rig.handle(std::move(arrived), std::move(body_in));
    client.join();
    caller.join();
    EXPECT_EQ(failure_of(served), c.failure);
    if (c.failure != RunnerFailure::Done) {
      EXPECT_EQ(rig.received, "") << "the client saw a refused body";
      continue;
    }
    EXPECT_EQ(rig.received, broker_response_head(c.body->size()) + *c.body);
    EXPECT_TRUE(broker_json_equal(*served, nlohmann::json::parse(*c.body)));
  }
}

// The serving half alone on the manual clock, with nobody connecting.
struct ServeRig {
  platform::ScratchDirectory scratch;
  platform::ManualClock clock;
  BrokerRunEnded ended{false};
  std::chrono::steady_clock::duration took{};

  Served serve(std::optional<std::chrono::milliseconds> end_at) {
    auto listener = open_broker_listener(scratch / "s.sock");
    EXPECT_TRUE(listener);
    auto [arrived, arrived_seen] = nomvel::base::make_reply<std::monostate>();
    auto [body, body_in] = nomvel::base::make_reply<BrokerBody>();
    ManualTimers timers(clock);
    asio::io_context io;
    std::optional<Served> answer;
    asio::co_spawn(io,
                   serve_github_broker(std::move(*listener), kToken, ended, std::move(arrived), std::move(body_in),
                                       manual_sleep(), clock),
                   [&](std::exception_ptr, Served served) { answer = std::move(served); });
    const auto start = clock.now();
    while (!answer && clock.now() - start < 20s) {
      io.poll();
      if (answer) break;
      clock.advance(5ms);
      if (end_at && clock.now() - start >= *end_at) ended.store(true);
    }
    took = clock.now() - start;
    EXPECT_TRUE(answer);
    return answer ? *answer : Served(std::unexpected(RunnerFailure::Done));
  }
};

TEST(BrokerServe, TheOtherHalfsEndStopsItWithinOneTickAndNothingOutlastsTwelveSeconds) {
  {
    ServeRig rig;
    EXPECT_EQ(failure_of(rig.serve(200ms)), RunnerFailure::OperationFailed);
    EXPECT_GE(rig.took, 200ms);
    EXPECT_LE(rig.took, 200ms + kBrokerServeTick + kBrokerRetry);
  }
  {
    ServeRig rig;
    EXPECT_EQ(failure_of(rig.serve(std::nullopt)), RunnerFailure::OverLimit);
    EXPECT_GE(rig.took, 12s);
    EXPECT_LE(rig.took, 12s + kBrokerRetry + 5ms);
    EXPECT_TRUE(rig.ended.load()) << "a failed serving half ends the run";
  }
}

TEST(BrokerSocket, OnlyTheCopysOwnShortAbsolutePathIsUsedAndSecured) {
  for (const std::string& path : {std::string("relative/broker.sock"), std::string("/") + std::string(100, 'a'),
                                  std::string("/tmp/a\0b", 8), std::string("")}) {
    EXPECT_EQ(open_broker_listener(path).error(), RunnerFailure::CopyUnsafe) << path.size();
  }

  platform::ScratchDirectory scratch;
  RunDeadlineClock clock{RunLimit{600, 0}};
  const auto made_copy = [&] {
    auto made =
        prepare_protected_work_copy({}, false, work_copy_continue(clock), WorkCopyPlace{scratch.path(), {}, {}});
    EXPECT_TRUE(made);
    return made ? std::move(*made) : ProtectedWorkCopy();
  };
  {
    GitHubBrokerRun run{made_copy(), "", "", std::nullopt, {}, clock};
    for (const std::string_view name : {"other.sock", "home/broker.sock"}) {
      run.socket_path = run.copy.root() + "/" + std::string(name);
      ASSERT_TRUE(open_broker_listener(run.socket_path));
      EXPECT_EQ(secure_broker_socket(run), RunnerFailure::CopyUnsafe) << name;
    }
    run.socket_path = run.copy.root() + "/" + std::string(kBrokerSocketName);
    auto listener = open_broker_listener(run.socket_path);
    ASSERT_TRUE(listener);
    ASSERT_EQ(::chmod(run.copy.root().c_str(), 0755), 0);
    ASSERT_EQ(secure_broker_socket(run), RunnerFailure::Done);
    struct stat info {};
    ASSERT_EQ(::stat(run.socket_path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat(run.copy.root().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_TRUE(run.socket_file.is_open());
    EXPECT_EQ(close_broker_run(run), RunnerFailure::Done);
    EXPECT_FALSE(run.socket_file.is_open());
  }
  {
    GitHubBrokerRun run{made_copy(), "", "", std::nullopt, {}, clock};
    run.socket_path = run.copy.root() + "/" + std::string(kBrokerSocketName);
    auto listener = open_broker_listener(run.socket_path);
    ASSERT_TRUE(listener);
    ASSERT_EQ(::link(run.socket_path.c_str(), (run.copy.tmp() + "/second").c_str()), 0);
    EXPECT_EQ(secure_broker_socket(run), RunnerFailure::NotPrepared);
    EXPECT_FALSE(run.socket_file.is_open());
    EXPECT_EQ(close_broker_run(run), RunnerFailure::Done);
  }
}

// A whole run in a real sandbox: `gh` is the stub (told by "tool/stub.txt") or the machine's own, the caller a thread
// that answers the request-arrived signal with `body` (or keeps the channel open and silent).
struct BrokerRig {
  platform::ScratchDirectory scratch;
  platform::ManualClock manual;
  RunDeadlineClock clock;
  CommandJobRegistry registry;
  std::optional<GitHubBrokerRun> run;
  std::string root;
  bool use_manual;

  explicit BrokerRig(bool manual_clock) : clock(RunLimit{600, 0}), use_manual(manual_clock) {
    auto made =
        prepare_protected_work_copy({}, false, work_copy_continue(clock), WorkCopyPlace{scratch.path(), {}, {}});
    EXPECT_TRUE(made);
    if (!made) return;
    root = made->root();
    auto profile = create_command_app_container();
    EXPECT_TRUE(profile);
    EXPECT_EQ(grant_container_access(*profile, root, true), RunnerFailure::Done);
    run.emplace(GitHubBrokerRun{std::move(*made),
                                root + "/" + std::string(kWorkCopyGhProgram),
                                root + "/" + std::string(kBrokerSocketName),
                                std::move(*profile),
                                {},
                                clock});
    run->seams.registry = &registry;
    if (use_manual) {
      run->seams.clock = &manual;
      run->seams.sleep = manual_sleep();
    }
  }
  void stub(std::string_view order) {
    ASSERT_EQ(install_work_copy_tool(run->copy, NOMVEL_GIT_STUB, "tool", "gh", RunnerFailure::GitMissing),
              RunnerFailure::Done);
    std::ofstream(root + "/tool/stub.txt", std::ios::binary | std::ios::trunc) << order;
  }

  Printed go(std::optional<std::string> body) {
    auto [arrived, arrived_seen] = nomvel::base::make_reply<std::monostate>();
    auto [sender, body_in] = nomvel::base::make_reply<BrokerBody>();
    std::atomic<bool> answered{false};
    std::thread caller([&, &arrived_seen = arrived_seen, &sender = sender] {
      if (!arrived_seen.recv_until(std::chrono::steady_clock::now() + 30s)) return;
      if (body) {
        sender.send(*body);
        return;
      }
      // Silent, with the channel open, while the run waits out its limit.
      while (!answered.load()) std::this_thread::sleep_for(10ms);
    });
    std::optional<Printed> answer;
    {
      std::optional<ManualTimers> timers;
      if (use_manual) timers.emplace(manual);
      asio::io_context io;
      asio::co_spawn(io, run_github_broker(*run, std::move(arrived), std::move(body_in)),
                     [&](std::exception_ptr, Printed printed) { answer = std::move(printed); });
      const auto limit = std::chrono::steady_clock::now() + 60s;
      while (!answer && std::chrono::steady_clock::now() < limit) {
        if (!use_manual) {
          io.run_one_for(50ms);
          continue;
        }
        io.poll();
        if (answer) break;
        // Real processes take real time: the manual clock moves at half speed.
        std::this_thread::sleep_for(5ms);
        manual.advance(10ms);
      }
    }
    answered.store(true);
    caller.join();
    EXPECT_TRUE(answer);
    // The copy, the socket handle and the profile are gone whatever the answer.
    EXPECT_FALSE(fs::exists(root));
    EXPECT_FALSE(run->socket_file.is_open());
    EXPECT_FALSE(run->profile.has_value());
    EXPECT_EQ(registry.live_jobs(), 0u);
    return answer ? *answer : Printed(std::unexpected(RunnerFailure::Done));
  }
};

RunnerFailure failure_of(const Printed& printed) { return printed ? RunnerFailure::Done : printed.error(); }

std::string sandbox_missing() { return platform::sandbox::sandbox_missing_reason(); }

TEST(BrokerRun, TheTwoHalvesAnswerTogether) {
  if (const auto missing = sandbox_missing(); !missing.empty()) GTEST_SKIP() << missing;
  struct Case {
    const char* name;
    const char* order;
    std::optional<std::string> body;
    RunnerFailure failure;
    std::string printed;
  };
  const std::vector<Case> cases = {
      {"the served JSON echoed", "fetch", std::string(R"({"a":1,"b":[true,null]})"), RunnerFailure::Done,
       R"({"a":1,"b":[true,null]})"},
      {"another order and spacing", "fetch-then-text\n{ \"b\" : [true, null], \"a\" : 1 }\n",
       std::string(R"({"a":1,"b":[true,null]})"), RunnerFailure::Done, "{ \"b\" : [true, null], \"a\" : 1 }\n"},
      {"a different echo", "fetch-then-text\n{\"a\":1.0,\"b\":[true,null]}", std::string(R"({"a":1,"b":[true,null]})"),
       RunnerFailure::OperationFailed, ""},
      {"gh exits at once", "exit-if api 1", std::string("{}"), RunnerFailure::OperationFailed, ""},
      {"gh neither connects nor exits", "sleep", std::string("{}"), RunnerFailure::OverLimit, ""},
      {"the caller never sends", "fetch", std::nullopt, RunnerFailure::OverLimit, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BrokerRig rig(true);
    ASSERT_TRUE(rig.run);
    rig.stub(c.order);
    const auto start = rig.manual.now();
    const Printed printed = rig.go(c.body);
    EXPECT_EQ(failure_of(printed), c.failure) << (printed ? *printed : runner_failure_message(printed.error()));
    if (printed) EXPECT_EQ(*printed, c.printed);
    if (c.failure == RunnerFailure::OverLimit) EXPECT_GE(rig.manual.now() - start, kBrokerServeLimit);
    if (std::string_view(c.order).starts_with("exit-if")) EXPECT_LT(rig.manual.now() - start, 2s);
  }
}

TEST(BrokerRun, AnUnconfirmedExitStandsOverEverythingThenAStopThenTheSocketsOwnChecks) {
  if (const auto missing = sandbox_missing(); !missing.empty()) GTEST_SKIP() << missing;
  {
    BrokerRig rig(true);
    ASSERT_TRUE(rig.run);
    rig.stub("exit-if api 1");
    rig.run->seams.confirm_exit = [](SpawnedCommand&, std::chrono::milliseconds) -> asio::awaitable<bool> {
      co_return false;
    };
    EXPECT_EQ(failure_of(rig.go(std::string("{}"))), RunnerFailure::ExitUnconfirmed);
  }
  {
    BrokerRig rig(true);
    ASSERT_TRUE(rig.run);
    rig.stub("sleep");
    rig.run->seams.started = [&](SpawnedCommand&) { rig.clock.stop_flag()->set(); };
    EXPECT_EQ(failure_of(rig.go(std::string("{}"))), RunnerFailure::ProcessStopped);
  }
  {
    // A second link to the socket made while gh runs: the served JSON is not answered.
    BrokerRig rig(true);
    ASSERT_TRUE(rig.run);
    rig.stub("fetch");
    rig.run->seams.started = [&](SpawnedCommand&) {
      EXPECT_EQ(::link(rig.run->socket_path.c_str(), (rig.root + "/tmp/second").c_str()), 0);
    };
    EXPECT_EQ(failure_of(rig.go(std::string("{}"))), RunnerFailure::NotPrepared);
  }
  {
    // A refusal before anything started releases the copy and the profile as well.
    BrokerRig rig(true);
    ASSERT_TRUE(rig.run);
    rig.run->socket_path = rig.root + "/other.sock";
    EXPECT_EQ(failure_of(rig.go(std::string("{}"))), RunnerFailure::CopyUnsafe);
  }
}

TEST(BrokerRun, RealGhFetchesThroughTheSocketAndPrintsTheServedJson) {
  if (const auto missing = sandbox_missing(); !missing.empty()) GTEST_SKIP() << missing;
  if (!fs::exists("/usr/bin/gh")) GTEST_SKIP() << "no gh on this machine";
  BrokerRig rig(false);
  ASSERT_TRUE(rig.run);
  ASSERT_EQ(install_work_copy_tool(rig.run->copy, "/usr/bin/gh", "tool", "gh", RunnerFailure::GitMissing),
            RunnerFailure::Done);
  const std::string body = R"({"full_name":"octo/repo","stargazers_count":3,"topics":["a","b"],"private":false})";
  const Printed printed = rig.go(body);
  ASSERT_TRUE(printed) << runner_failure_message(printed.error());
  EXPECT_TRUE(broker_json_equal(nlohmann::json::parse(*printed), nlohmann::json::parse(body))) << *printed;
}

}  // namespace github_broker_test
