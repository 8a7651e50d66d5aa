#include "nomvel/platform/cdp/browser_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "nomvel/json/reader.hpp"
#include "nomvel/platform/cdp/browser_arguments.hpp"

namespace nomvel::platform::cdp {

struct BrowserProcess::State {
  UiLoop& loop;
  pid_t pid = -1;
  File pidfd;
  std::unique_ptr<Connection> connection;
  std::thread reaper;
  ReadyHandler ready;
  ExitHandler exit_handler;
  std::optional<LoopTimerId> start_timer;
  bool ready_done = false;
  bool hung_up = false;
  std::optional<int> status;  // the wait status, once reaped
  bool close_requested = false;
  std::optional<BrowserExitKind> kind;
  // Set while the owner tears the process down: the connection's last answers then reach nobody.
  bool destroying = false;

  explicit State(UiLoop& loop) : loop(loop) {}

  void kill() {
    if (!status && pidfd.is_open()) ::syscall(SYS_pidfd_send_signal, pidfd.fd(), SIGKILL, nullptr, 0);
  }

  void fail_start(LaunchFailure failure) {
    if (ready_done) return;
    ready_done = true;
    if (start_timer) loop.cancel_timer(*start_timer);
    kill();
    auto handler = std::move(ready);
    if (handler) handler(std::unexpected(failure));
  }

  // Both signals of the end are in: the start's outcome, if still open, then the exit.
  void maybe_finish() {
    if (!hung_up || !status || kind) return;
    const bool clean = WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
    kind = close_requested && clean ? BrowserExitKind::normal : BrowserExitKind::failed;
    if (!ready_done) {
      const bool in_use = WIFEXITED(*status) && WEXITSTATUS(*status) == kProfileInUseExitCode;
      fail_start(in_use ? LaunchFailure::folder_in_use : LaunchFailure::no_answer);
    }
    if (exit_handler) {
      auto handler = std::move(exit_handler);
      handler(pid, *kind);
    }
  }
};

namespace {

std::optional<BrowserInfo> read_version(std::string_view result) {
  json::Reader reader(result, json::ReadOptions{json::Rules::WorkConventions, false, nullptr});
  BrowserInfo info;
  if (!reader.begin_object("the browser's version")) return std::nullopt;
  std::string_view key;
  for (bool first = true;; first = false) {
    const auto step = reader.next_member(first, key);
    if (step == json::Reader::Step::Fail) return std::nullopt;
    if (step == json::Reader::Step::End) break;
    bool ok = true;
    if (key == "product") {
      ok = reader.read_string(info.product);
    } else if (key == "userAgent") {
      ok = reader.read_string(info.user_agent);
    } else {
      ok = reader.skip_value();
    }
    if (!ok) return std::nullopt;
  }
  const auto version = version_of_product(info.product);
  if (!version) return std::nullopt;
  info.version = *version;
  return info;
}

int high_copy(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 10); }

}  // namespace

std::expected<std::unique_ptr<BrowserProcess>, LaunchFailure> BrowserProcess::launch(
    UiLoop& loop, const std::vector<std::string>& argv, const std::vector<std::string>& env,
    const std::string& log_path, ReadyHandler ready) {
  if (argv.empty()) return std::unexpected(LaunchFailure::spawn_failed);
  int to[2];    // the browser reads [0] as fd 3
  int from[2];  // the browser writes [1] as fd 4
  if (::pipe2(to, O_CLOEXEC) != 0) return std::unexpected(LaunchFailure::spawn_failed);
  if (::pipe2(from, O_CLOEXEC) != 0) {
    ::close(to[0]);
    ::close(to[1]);
    return std::unexpected(LaunchFailure::spawn_failed);
  }
  // Copies above the descriptors the child's 3 and 4 become, so no action overwrites a source before it is used.
  File child_reads(high_copy(to[0]));
  File child_writes(high_copy(from[1]));
  ::close(to[0]);
  ::close(from[1]);
  File ours_to(to[1]);
  File ours_from(from[0]);
  if (!child_reads.is_open() || !child_writes.is_open()) return std::unexpected(LaunchFailure::spawn_failed);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_adddup2(&actions, child_reads.fd(), 3);
  posix_spawn_file_actions_adddup2(&actions, child_writes.fd(), 4);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, args[0], &actions, &attributes, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  child_reads.close();
  child_writes.close();
  if (spawned != 0) return std::unexpected(LaunchFailure::spawn_failed);

  auto state = std::make_shared<State>(loop);
  state->pid = pid;
  // The child is ours and not yet reaped, so its id cannot have passed to another process.
  state->pidfd = File(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!state->pidfd.is_open()) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return std::unexpected(LaunchFailure::spawn_failed);
  }
  state->ready = std::move(ready);
  std::weak_ptr<State> weak = state;
  state->reaper = std::thread([weak, &loop, pidfd = state->pidfd.fd()] {
    siginfo_t info{};
    int status = 0;
    for (;;) {
      pollfd p{pidfd, POLLIN, 0};
      if (::poll(&p, 1, -1) < 0 && errno == EINTR) continue;
      if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED) == 0) break;
      if (errno != EINTR) break;
    }
    status = info.si_code == CLD_EXITED ? (info.si_status & 0xFF) << 8 : (info.si_status & 0x7F);
    loop.post([weak, status] {
      if (auto s = weak.lock()) {
        s->status = status;
        s->maybe_finish();
      }
    });
  });

  auto connection = Connection::open(loop, std::move(ours_to), std::move(ours_from));
  if (!connection) {
    state->kill();
    state->reaper.join();
    return std::unexpected(LaunchFailure::spawn_failed);
  }
  state->connection = std::move(*connection);
  state->connection->on_end([weak](EndReason reason, std::string_view) {
    auto s = weak.lock();
    if (!s || s->destroying) return;
    // A stream that cannot be read is not a browser we can drive: it is ended.
    if (reason == EndReason::broken) s->kill();
    s->hung_up = true;
    s->maybe_finish();
  });
  state->start_timer = loop.start_timer(kBrowserStartTimeout, [weak] {
    if (auto s = weak.lock()) {
      s->start_timer.reset();
      s->fail_start(LaunchFailure::no_answer);
    }
  });
  state->connection->send("", "Browser.getVersion", "", [weak](Reply reply) {
    auto s = weak.lock();
    if (!s || s->destroying || s->ready_done) return;
    // A connection that ended leaves the verdict to the exit status (a held folder ends with its own code).
    if (!reply.ok && s->connection->ended()) return;
    if (!reply.ok) return s->fail_start(LaunchFailure::no_answer);
    auto info = read_version(reply.result);
    if (!info) return s->fail_start(LaunchFailure::no_answer);
    const auto major = major_of_version(info->version);
    if (!major || *major < kMinimumBrowserMajor) return s->fail_start(LaunchFailure::too_old);
    s->connection->send("", "Target.setDiscoverTargets", R"({"discover":true})", [](Reply) {});
    s->connection->send("", "Target.setAutoAttach",
                        R"({"autoAttach":true,"waitForDebuggerOnStart":true,"flatten":true})",
                        [weak, info = std::move(*info)](Reply attached) mutable {
                          auto s = weak.lock();
                          if (!s || s->destroying || s->ready_done) return;
                          if (!attached.ok && s->connection->ended()) return;
                          if (!attached.ok) return s->fail_start(LaunchFailure::no_answer);
                          s->ready_done = true;
                          if (s->start_timer) s->loop.cancel_timer(*s->start_timer);
                          s->start_timer.reset();
                          auto handler = std::move(s->ready);
                          if (handler) handler(std::move(info));
                        });
  });
  return std::unique_ptr<BrowserProcess>(new BrowserProcess(std::move(state)));
}

BrowserProcess::BrowserProcess(std::shared_ptr<State> state) : state_(std::move(state)) {}

BrowserProcess::~BrowserProcess() {
  state_->destroying = true;
  if (state_->start_timer) state_->loop.cancel_timer(*state_->start_timer);
  // The reaper ends only with the child: make sure there is no child left.
  ::syscall(SYS_pidfd_send_signal, state_->pidfd.fd(), SIGKILL, nullptr, 0);
  state_->reaper.join();
  state_->connection.reset();
}

pid_t BrowserProcess::pid() const { return state_->pid; }
Connection& BrowserProcess::connection() { return *state_->connection; }
void BrowserProcess::on_exit(ExitHandler handler) { state_->exit_handler = std::move(handler); }
bool BrowserProcess::exited() const { return state_->kind.has_value(); }
std::optional<BrowserExitKind> BrowserProcess::exit_kind() const { return state_->kind; }

void BrowserProcess::close() {
  state_->close_requested = true;
  if (!state_->connection->ended()) {
    state_->connection->send("", "Browser.close", "", [](Reply) {});
    state_->connection->close_write();
  }
}

void BrowserProcess::kill() { state_->kill(); }

}  // namespace nomvel::platform::cdp
