/*
 * Runs a small probe program in real sandboxes and compares the line it prints with what the
 * sandbox should allow: identity, new processes, memory, network and files. A fixture lays out a
 * copied workspace and builds the start requests, and run_probe() starts one, drains its output
 * and collects the exit code. Other cases break one stage of the start through test seams, or
 * follow the cgroup of a sandbox that is dropped or whose program is killed. The last of these
 * starts this same binary again in a second role, chosen by an environment variable before any
 * test runs. Cases that need the kernel's support are skipped where it is missing.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "nomvel/platform/fakes.hpp"
#include "nomvel_test_paths.hpp"
#include "nomvel/platform/sandbox.hpp"

namespace sandbox_test {

using namespace std::chrono_literals;
namespace platform = nomvel::platform;
namespace sandbox = nomvel::platform::sandbox;

// Why the real cases cannot run on this kernel; empty when they can.
std::string sandbox_missing() { return sandbox::sandbox_missing_reason(); }

// A macro and not a function, because GTEST_SKIP() returns from the function it stands in; inside
// a helper it would leave only the helper and the test would go on.
#define SKIP_WITHOUT_SANDBOX()                                        \
  if (const std::string missing = sandbox_missing(); !missing.empty()) \
  GTEST_SKIP() << missing

// The mode is set by a separate chmod() after writing, so the umask has no say in it.
void write_file(const std::string& path, const std::string& content, mode_t mode = 0644) {
  std::ofstream(path) << content;
  ::chmod(path.c_str(), mode);
}

// A copied workspace as the runner lays it out, with the probe in its tool folder, beside a granted original and a
// secret outside both.
struct SandboxFixture {
  // Must stay the first member: the paths below are built from it, and members are initialised in
  // the order they are declared. For the same reason root comes before probe.
  platform::ScratchDirectory scratch;
  std::string root = scratch / "copy";
  std::string original = scratch / "original";
  std::string secret = scratch / "secret.txt";
  std::string probe = root + "/tool/probe";

  SandboxFixture() {
    for (const std::string& folder : {root, root + "/work", root + "/work/.git", root + "/home", root + "/tmp",
                                      root + "/empty", root + "/tool", original}) {
      std::filesystem::create_directories(folder);
    }
    // The probe has to be inside the copied root, where request() names it as the program to run.
    std::filesystem::copy_file(NOMVEL_SANDBOX_PROBE, probe);
    write_file(root + "/work/f.txt", "copied\n");
    write_file(original + "/f.txt", "original\n", 0600);
    write_file(secret, "secret\n", 0600);
  }

  sandbox::SandboxRequest request(std::vector<std::string> arguments, bool read_only = false) const {
    sandbox::SandboxRequest r;
    r.program = probe;
    r.arguments = std::move(arguments);
    r.environment = {"PATH=/usr/bin", "HOME=" + root + "/home"};
    r.working_folder = root + "/work";
    r.copy_root = root;
    // In read-only mode the list stays empty, so even the two folders that are otherwise open to
    // the command refuse writes.
    if (!read_only) r.writable = {root + "/work/.git", root + "/tmp"};
    r.host_name = "Nomvel.Work.TEST";
    return r;
  }
};

// The whole output (until no process holds the pipe) and the exit code.
struct ProbeRun {
  std::string output;
  std::optional<int> exit_code;
};

// Drains the output before asking for the exit code; the other way round, a command that fills the
// pipe would block on its write and not exit. The 20 seconds limit each wait for more output, not
// the whole run, and a time-out keeps what was read so far.
ProbeRun read_run(platform::StartedCommand& started) {
  ProbeRun run;
  char buffer[4096];
  for (;;) {
    pollfd p{started.output.fd(), POLLIN, 0};
    if (::poll(&p, 1, 20'000) <= 0) break;
    const ssize_t n = ::read(started.output.fd(), buffer, sizeof buffer);
    if (n <= 0) break;
    run.output.append(buffer, static_cast<std::size_t>(n));
  }
  run.exit_code = started.job->exit_code(20s);
  return run;
}

ProbeRun run_probe(const sandbox::SandboxRequest& request, const sandbox::SandboxSeams& seams = {}) {
  auto started = sandbox::start_sandboxed_command(request, seams);
  // A failed start is turned into output text, so a test that compares the output fails with the
  // failure's number in its message, such as "start failed 2", and no exit code.
  if (!started) return {"start failed " + std::to_string(static_cast<int>(started.error())), std::nullopt};
  return read_run(*started);
}

TEST(Sandbox, TheCommandRunsAsNobodyWithoutCapabilitiesUnderTheFilterWithOnlyItsStandardDescriptors) {
  SKIP_WITHOUT_SANDBOX();
  SandboxFixture fixture;
  // A descriptor the program leaks on purpose: nothing of it may reach the command.
  const int leaked = ::open("/dev/null", O_RDONLY);
  // Opened without O_CLOEXEC, so a plain exec would hand it on; a bad descriptor here would let
  // the check on fds pass for nothing.
  ASSERT_GE(leaked, 0);
  const ProbeRun run = run_probe(fixture.request({"identity"}));
  ::close(leaked);
  // 65534 is the usual id of nobody, nnp=1 means that no exec can gain privileges, and seccomp=2
  // is the kernel's number for filter mode. The list of descriptors ends at 2, so the leaked one
  // did not arrive.
  EXPECT_EQ(run.output, "uid=65534 gid=65534 capeff=0000000000000000 nnp=1 seccomp=2 fds=0,1,2\n");
  EXPECT_EQ(run.exit_code, 0);
}

TEST(Sandbox, ANewProcessIsRefusedWhileThreadsStillRunAndTheDataSegmentIsCapped) {
  SKIP_WITHOUT_SANDBOX();
  SandboxFixture fixture;
  struct Case {
    std::vector<std::string> arguments;
    const char* expected;
  };
  // Each limit is tested from both sides. The fork row shows in one run that a process is refused
  // and a thread is not, and the sizes 300 and 64 lie above and below the cap, so a sandbox in
  // which every allocation failed would not pass.
  const Case cases[] = {
      {{"fork"}, "fork=EPERM thread=ok\n"},
      {{"alloc", "300"}, "alloc=failed\n"},
      {{"alloc", "64"}, "alloc=ok\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.front() + (c.arguments.size() > 1 ? " " + c.arguments[1] : ""));
    EXPECT_EQ(run_probe(fixture.request(c.arguments)).output, c.expected);
  }
}

// A listener on the host's loopback and an abstract socket of the host; a control sandbox sharing the network
// reaches both, so that a refusal is the sandbox's and not a broken listener's.
TEST(Sandbox, NeitherTheHostsLoopbackNorItsAbstractSocketsAreReachable) {
  SKIP_WITHOUT_SANDBOX();
  SandboxFixture fixture;
  const int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, which lets the kernel pick a free one; getsockname() then tells which, and
  // the probe gets it as an argument.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(tcp, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Nothing ever accepts on either listener. The kernel completes a connection into the backlog by
  // itself, which is enough for the probe's connect to succeed.
  ASSERT_EQ(::listen(tcp, 4), 0);
  socklen_t size = sizeof address;
  ASSERT_EQ(::getsockname(tcp, reinterpret_cast<sockaddr*>(&address), &size), 0);
  const std::string port = std::to_string(ntohs(address.sin_port));

  // The pid keeps the names of test runs side by side apart, as abstract names are shared by the
  // whole network namespace.
  const std::string name = "nomvel-sandbox-test-" + std::to_string(::getpid());
  const int abstract = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un unix_address{};
  unix_address.sun_family = AF_UNIX;
  // The name starts at the second byte: a zero first byte is what makes a socket name abstract,
  // with no file behind it.
  std::memcpy(unix_address.sun_path + 1, name.data(), name.size());
  // The length must end exactly with the name, because zero bytes after it would count as part of
  // an abstract name and the probe would look for another one. For "nomvel-sandbox-test-4242", 24
  // characters long, it is the offset of sun_path plus 1 plus 24.
  ASSERT_EQ(::bind(abstract, reinterpret_cast<sockaddr*>(&unix_address),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
            0);
  ASSERT_EQ(::listen(abstract, 4), 0);

  for (const bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "control sandbox sharing the network" : "sandbox");
    auto tcp_request = fixture.request({"tcp", port});
    tcp_request.share_network = shared;
    auto abstract_request = fixture.request({"abstract", name});
    abstract_request.share_network = shared;
    const std::string expected = shared ? "connect=ok\n" : "connect=failed\n";
    EXPECT_EQ(run_probe(tcp_request).output, expected);
    EXPECT_EQ(run_probe(abstract_request).output, expected);
  }
  ::close(tcp);
  ::close(abstract);
}

TEST(Sandbox, OnlyTheCopyIsVisibleAndOnlyItsGitFolderAndTmpAreWritable) {
  SKIP_WITHOUT_SANDBOX();
  SandboxFixture fixture;
  struct Case {
    const char* what;
    std::vector<std::string> arguments;
    bool read_only;
    const char* expected;
  };
  // All rows share one fixture, so files written by earlier rows are still there. The read-only
  // rows therefore write "other" where the writable ones wrote "new", and their result does not
  // depend on a file left behind.
  const Case cases[] = {
      {"the copy's file", {"read", fixture.root + "/work/f.txt"}, false, "read=ok\n"},
      {"a root-owned 0600 file outside", {"read", fixture.secret}, false, "read=failed\n"},
      {"the granted original", {"read", fixture.original + "/f.txt"}, false, "read=failed\n"},
      {"the host's /etc", {"read", "/etc/hostname"}, false, "read=failed\n"},
      {"into work", {"write", fixture.root + "/work/new.txt"}, false, "write=failed\n"},
      {"into work/.git", {"write", fixture.root + "/work/.git/new"}, false, "write=ok\n"},
      {"into tmp", {"write", fixture.root + "/tmp/new"}, false, "write=ok\n"},
      {"into tmp, read-only mode", {"write", fixture.root + "/tmp/other"}, true, "write=failed\n"},
      {"into .git, read-only mode", {"write", fixture.root + "/work/.git/other"}, true, "write=failed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(run_probe(fixture.request(c.arguments, c.read_only)).output, c.expected);
  }
}

// The job's cgroup, read from where the kernel says the leader is.
std::string cgroup_folder_of(pid_t pid) {
  // The process must still exist, since its place is read from its /proc entry. The cgroup v2 line
  // starts with "0::", so "0::/a/b" gives "/a/b".
  std::ifstream file("/proc/" + std::to_string(pid) + "/cgroup");
  std::string line;
  std::string below;
  while (std::getline(file, line)) {
    if (line.starts_with("0::")) below = line.substr(3);
  }
  std::ifstream mounts("/proc/self/mountinfo");
  while (std::getline(mounts, line)) {
    // The file system type comes after a varying number of optional fields, so it is searched for
    // as text; the fields taken below sit at fixed places before those.
    if (line.find(" - cgroup2 ") == std::string::npos) continue;
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    fields >> id >> parent >> device >> root >> point;
    // Only a mount of the whole hierarchy can take the path as it is: "/sys/fs/cgroup" and "/a/b"
    // give "/sys/fs/cgroup/a/b". A mount of a subtree has another root and is passed over.
    if (root == "/") return point + below;
  }
  return {};
}

bool cgroup_empty_or_gone(const std::string& folder) {
  std::ifstream events(folder + "/cgroup.events");
  // An events file that cannot be opened counts as gone only if the folder is missing as well;
  // otherwise the answer is no.
  if (!events) return !std::filesystem::exists(folder);
  std::string text((std::istreambuf_iterator<char>(events)), {});
  // The kernel's "populated" also covers the cgroups below this one, so 0 means that no live
  // process is left in the whole subtree.
  return text.find("populated 0") != std::string::npos;
}

TEST(Sandbox, DroppingTheJobOfASleepingSandboxEmptiesItsCgroup) {
  SKIP_WITHOUT_SANDBOX();
  SandboxFixture fixture;
  auto started = sandbox::start_sandboxed_command(fixture.request({"sleep"}));
  ASSERT_TRUE(started) << static_cast<int>(started.error());
  // Without a cgroup of its own the job has no folder to watch, so the rest of the case would
  // prove nothing.
  if (started->job->containment() != platform::JobContainment::cgroup) GTEST_SKIP() << "no cgroup v2 to make jobs in";
  // Zeroed, and read one byte short of its size, so that the text is terminated for the
  // comparison.
  char line[16] = {};
  // Waiting for the probe's line makes sure that it is running before the cgroup is looked at.
  ASSERT_GT(::read(started->output.fd(), line, sizeof line - 1), 0);
  EXPECT_STREQ(line, "sleeping\n");
  // Has to be looked up before the job is dropped, as the path comes from the living leader.
  const std::string folder = cgroup_folder_of(static_cast<pid_t>(started->job->group()));
  ASSERT_FALSE(folder.empty());
  std::ifstream events(folder + "/cgroup.events");
  std::string before((std::istreambuf_iterator<char>(events)), {});
  EXPECT_NE(before.find("populated 1"), std::string::npos);  // bubblewrap, its init and the probe
  started->job.reset();
  EXPECT_TRUE(cgroup_empty_or_gone(folder));
  // The cgroup is removed only once empty: its absence proves it.
  EXPECT_FALSE(std::filesystem::exists(folder));
}

// The stages of a start that fail closed, each through its seam.
TEST(Sandbox, EveryFailedStageEndsTheStartBeforeTheCommandRuns) {
  SKIP_WITHOUT_SANDBOX();
  SandboxFixture fixture;
  // Lies in a folder the command may write to, so a command that did run would leave the file; a
  // missing file is then proof that it did not.
  const std::string marker = fixture.root + "/tmp/ran";
  struct Case {
    const char* what;
    std::function<void(sandbox::SandboxSeams&)> seam;
    sandbox::SandboxFailure expected;
  };
  // Each row changes one thing and names the failure it must end in. The first two replace
  // bubblewrap, by a path that does not exist and by a program that only exits with an error. The
  // inspect rows alter what was read about the child before it is judged: 24 is the length of
  // "CapBnd:", a tab and 16 hexadecimal digits, so exactly that entry is replaced and the rest of
  // the status stays true.
  const Case cases[] = {
      {"bubblewrap missing", [](auto& s) { s.bubblewrap = "/nonexistent/bwrap"; }, sandbox::SandboxFailure::unavailable},
      {"namespaces refused", [](auto& s) { s.bubblewrap = "/bin/false"; }, sandbox::SandboxFailure::unavailable},
      {"a capability left",
       [](auto& s) { s.inspect = [](sandbox::ChildView& v) { v.status.replace(v.status.find("CapBnd:"), 24, "CapBnd:\t0000000000000001"); }; },
       sandbox::SandboxFailure::token_not_applied},
      {"a namespace shared",
       [](auto& s) { s.inspect = [](sandbox::ChildView& v) { v.child_namespaces[0] = v.own_namespaces[0]; }; },
       sandbox::SandboxFailure::identity_mismatch},
      {"the status unreadable", [](auto& s) { s.inspect = [](sandbox::ChildView& v) { v.status.clear(); }; },
       sandbox::SandboxFailure::token_unverifiable},
      {"the helper's self-check", [](auto& s) { s.expected_identity = 1234; }, sandbox::SandboxFailure::not_resumed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Fresh seams for each row, so that no change carries over into the next. The short limit
    // keeps stages that fail by waiting from holding up the test.
    sandbox::SandboxSeams seams;
    seams.stage_limit = 300ms;
    c.seam(seams);
    // The command would leave a mark; a refused start leaves none.
    auto request = fixture.request({"write", marker});
    auto started = sandbox::start_sandboxed_command(request, seams);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), c.expected);
    EXPECT_FALSE(std::filesystem::exists(marker));
  }
  // A kernel without Landlock has no such stage to fail, so this part is left out there.
  if (sandbox::landlock_abi() > 0) {
    sandbox::SandboxSeams seams;
    seams.extra_landlock_path = "/nonexistent/landlock-path";
    auto refused = sandbox::start_sandboxed_command(fixture.request({"write", marker}), seams);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), sandbox::SandboxFailure::landlock_refused);
    EXPECT_FALSE(std::filesystem::exists(marker));
  }
  // The last two need no seam. A relative program path is refused as a request, while an absolute
  // path to a missing file is well formed and fails only at the start.
  auto relative = fixture.request({"identity"});
  relative.program = "tool/probe";
  EXPECT_EQ(sandbox::start_sandboxed_command(relative).error(), sandbox::SandboxFailure::invalid_request);
  auto missing = fixture.request({"identity"});
  missing.program = fixture.root + "/tool/none";
  EXPECT_EQ(sandbox::start_sandboxed_command(missing).error(), sandbox::SandboxFailure::not_started);
}

// The second role of this binary: started with the variable set, it starts a sleeping sandbox, reports the
// sandbox's cgroup on standard output and waits to be killed.
const bool kSandboxChildRole = [] {
  // Runs while the binary's globals are initialised, before main() and thus before any test.
  // Without the variable it returns at once and the tests run as usual; with it, control does not
  // come back from here.
  const char* copy = std::getenv("NOMVEL_SANDBOX_CHILD_COPY");
  if (copy == nullptr) return false;
  sandbox::SandboxRequest request;
  request.program = std::string(copy) + "/tool/probe";
  request.arguments = {"sleep"};
  request.working_folder = std::string(copy) + "/work";
  request.copy_root = copy;
  request.host_name = "Nomvel.Work.CHILD";
  auto started = sandbox::start_sandboxed_command(request);
  // The codes 3 and 4 tell a failed start from a sandbox that printed nothing. _exit() leaves
  // without running destructors or exit handlers.
  if (!started) ::_exit(3);
  char line[16];
  // Reports only after the probe has printed, so the parent does not kill this program before the
  // sandbox is fully running.
  if (::read(started->output.fd(), line, sizeof line) <= 0) ::_exit(4);
  const std::string report = cgroup_folder_of(static_cast<pid_t>(started->job->group())) + "\n";
  static_cast<void>(::write(STDOUT_FILENO, report.data(), report.size()));
  // Staying in this loop keeps the started job alive; leaving the scope would drop it and end the
  // sandbox in the orderly way, which is not what the killed-program test is about.
  for (;;) ::pause();
}();

TEST(Sandbox, AProgramKilledWhileItsSandboxRunsLeavesNothingOfIt) {
  SKIP_WITHOUT_SANDBOX();
  SandboxFixture fixture;
  platform::CommandSetup setup;
  // The variable is what puts the new process into its second role; without it the binary would
  // run the whole test suite again.
  setup.environment = std::vector<std::string>{"NOMVEL_SANDBOX_CHILD_COPY=" + fixture.root};
  // Resolved here, because "/proc/self/exe" names the executable of whichever process follows the
  // link.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // Held by the subreaper, whose job is the test program and not the sandbox's.
  auto program = platform::start_command_job(std::vector<std::string>{self}, setup, platform::JobContainment::released);
  ASSERT_TRUE(program);
  std::string folder;
  char buffer[512];
  // A read from a pipe may return part of the line, so the path is complete only once its line
  // feed has arrived. A program that exits early closes the pipe, and the read of 0 bytes fails
  // the test instead of looping.
  while (folder.empty() || folder.back() != '\n') {
    pollfd p{program->output.fd(), POLLIN, 0};
    ASSERT_GT(::poll(&p, 1, 20'000), 0);
    const ssize_t n = ::read(program->output.fd(), buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    folder.append(buffer, static_cast<std::size_t>(n));
  }
  folder.pop_back();
  ASSERT_FALSE(folder.empty());
  ASSERT_TRUE(program->job->terminate(9));
  // The 9 is the value given to terminate(), which shows that the program ended by that call and
  // not by its own exits with 3 or 4.
  ASSERT_EQ(program->job->exit_code(20s), 9);
  // bubblewrap dies with its parent, and the sandbox's init with it takes every process of the namespace along.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!cgroup_empty_or_gone(folder) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  // Asked once more, as the loop above also ends when its 20 seconds are over.
  EXPECT_TRUE(cgroup_empty_or_gone(folder)) << folder;
  ::rmdir(folder.c_str());
}

}  // namespace sandbox_test
