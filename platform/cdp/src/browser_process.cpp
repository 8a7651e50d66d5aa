#include "nomvel/platform/cdp/browser_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "nomvel/json/reader.hpp"
#include "nomvel/platform/cdp/browser_arguments.hpp"
#include "nomvel/platform/process_job.hpp"

namespace nomvel::platform::cdp {

struct BrowserProcess::State {
  UiLoop& loop;
  pid_t pid = -1;
  // The browser and every process it starts, ended together when the browser process is dropped.
  std::shared_ptr<ProcessJob> job;
  File pidfd;  // the browser's own
  std::unique_ptr<Connection> connection;
  std::thread reaper;
  ReadyHandler ready;
  ExitHandler exit_handler;
  std::optional<LoopTimerId> start_timer;
  bool ready_done = false;
  bool hung_up = false;
  std::optional<int> status;  // the exit code, once the browser ended
  bool close_requested = false;
  std::optional<BrowserExitKind> kind;
  // Set while the owner tears the process down: the connection's last answers then reach nobody.
  bool destroying = false;
  // The same, for the reaper's thread.
  std::atomic<bool> dropping{false};
  // The browser was ended and waited for by its owner (`end`): nothing is left to end.
  bool torn_down = false;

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
    const bool clean = *status == 0;
    kind = close_requested && clean ? BrowserExitKind::normal : BrowserExitKind::failed;
    if (!ready_done) {
      const bool in_use = *status == kProfileInUseExitCode;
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
  File child_reads(to[0]);
  File child_writes(from[1]);
  File ours_to(to[1]);
  File ours_from(from[0]);
  CommandSetup setup;
  setup.environment = env;
  setup.output_file = log_path;
  setup.passed = {child_reads.fd(), child_writes.fd()};
  auto started = start_command_job(argv, setup);
  child_reads.close();
  child_writes.close();
  if (!started) return std::unexpected(LaunchFailure::spawn_failed);

  auto state = std::make_shared<State>(loop);
  state->job = std::move(started->job);
  state->pid = static_cast<pid_t>(state->job->group());
  state->pidfd = std::move(started->process);
  state->ready = std::move(ready);
  std::weak_ptr<State> weak = state;
  state->reaper = std::thread([weak, &loop, job = state->job, pidfd = state->pidfd.fd()] {
    for (;;) {
      pollfd p{pidfd, POLLIN, 0};
      if (::poll(&p, 1, -1) >= 0 || errno != EINTR) break;
    }
    // The browser has ended; its job tells how (a moment later, when a helper process reports it).
    std::optional<int> status;
    while (!status) status = job->exit_code(std::chrono::seconds(1));
    // A loop full of other work takes the word a moment later; once the process is being dropped, nobody needs it.
    while (!loop.post([weak, status = *status] {
      if (auto s = weak.lock()) {
        s->status = status;
        s->maybe_finish();
      }
    })) {
      const auto s = weak.lock();
      if (!s || s->dropping.load()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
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

BrowserProcess::~BrowserProcess() { static_cast<void>(end()); }

BrowserExitKind BrowserProcess::end() {
  if (state_->torn_down) return *state_->kind;
  state_->torn_down = true;
  state_->destroying = true;
  if (state_->start_timer) state_->loop.cancel_timer(*state_->start_timer);
  // A killed browser loses what it had not written yet (cookies reach the disk seconds after they are set): a
  // browser that still answers is asked to close first and given a moment for it.
  if (!state_->status && state_->connection && !state_->connection->ended()) {
    if (!state_->close_requested) {
      state_->close_requested = true;
      state_->connection->send("", "Browser.close", "", [](Reply) {});
      state_->connection->close_write();
    }
    const auto until = std::chrono::steady_clock::now() + kBrowserCloseGrace;
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{state_->pidfd.fd(), POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready > 0 || (ready < 0 && errno != EINTR)) break;
    }
  }
  // The reaper ends only with the child: make sure there is no child left.
  state_->dropping.store(true);
  ::syscall(SYS_pidfd_send_signal, state_->pidfd.fd(), SIGKILL, nullptr, 0);
  state_->reaper.join();
  // The reaped status decides as it does for a browser that ended on its own: status 0 after our close is normal,
  // and a browser the grace ran out on was killed.
  if (!state_->kind) {
    const std::optional<int> status = state_->status ? state_->status : state_->job->exit_code();
    state_->kind = state_->close_requested && status == 0 ? BrowserExitKind::normal : BrowserExitKind::failed;
  }
  state_->connection.reset();
  // Whatever the browser started and left behind ends with its job.
  state_->job.reset();
  return *state_->kind;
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
