#include "nomvel/platform/desktop_opener.hpp"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "nomvel/platform/process_job.hpp"

namespace nomvel::platform {

struct DesktopOpener::Shared {
  Programs programs;
  Settled settled;
  std::string failure_line;
  std::atomic<int> opening{0};

  void report_failure() const {
    if (failure_line.empty()) return;
    const std::string line = failure_line + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
};

namespace {

// Its output goes nowhere: nobody reads it, and a pipe nobody reads would stall the application it started.
CommandSetup opener_setup() {
  CommandSetup setup;
  setup.output_file = "/dev/null";
  return setup;
}

struct StartedOpener {
  std::size_t index = 0;
  std::shared_ptr<ProcessJob> job;
};

// Starts the first opener from `from` on that can be started.
std::optional<StartedOpener> start_opener(const DesktopOpener::Programs& programs, std::size_t from,
                                          const std::string& target) {
  for (std::size_t i = from; i < programs.size(); ++i) {
    if (programs[i].empty()) continue;
    std::vector<std::string> argv = programs[i];
    argv.push_back(target);  // one argument, never a shell command line
    if (auto started = start_command_job(argv, opener_setup(), JobContainment::released)) {
      return StartedOpener{i, std::move(started->job)};
    }
  }
  return std::nullopt;
}

// Waits for the opener; whether it ended with status 0. Dropping the job reaps it.
bool opener_succeeded(StartedOpener started) {
  return started.job->exit_code(std::chrono::milliseconds(-1)) == 0;
}

// On the waiting thread: each opener in turn until one takes the target.
void settle_target(const std::shared_ptr<DesktopOpener::Shared>& shared, StartedOpener started,
                   const std::string& target) {
  std::size_t index = started.index;
  bool opened = opener_succeeded(std::move(started));
  while (!opened) {
    auto next = start_opener(shared->programs, index + 1, target);
    if (!next) break;
    index = next->index;
    opened = opener_succeeded(std::move(*next));
  }
  if (!opened) shared->report_failure();
  if (shared->settled) shared->settled(opened);
  shared->opening.fetch_sub(1);
}

}  // namespace

DesktopOpener::Programs DesktopOpener::desktop_programs() { return Programs{{"xdg-open"}, {"gio", "open"}}; }

DesktopOpener::DesktopOpener(Programs programs, Settled settled, std::string failure_line)
    : shared_(std::make_shared<Shared>()) {
  shared_->programs = std::move(programs);
  shared_->settled = std::move(settled);
  shared_->failure_line = std::move(failure_line);
}

bool DesktopOpener::open(std::string_view target) {
  if (shared_->opening.fetch_add(1) >= kOpenersAtOnce) {
    shared_->opening.fetch_sub(1);
    return false;
  }
  std::string text(target);
  auto started = start_opener(shared_->programs, 0, text);
  if (!started) {
    shared_->opening.fetch_sub(1);
    return false;
  }
  auto job = started->job;
  try {
    std::thread waiter([shared = shared_, started = std::move(*started), text = std::move(text)]() mutable {
      const std::string name(kOpenerWaiterThreadName);
      pthread_setname_np(pthread_self(), name.c_str());
      settle_target(shared, std::move(started), text);
    });
    waiter.detach();  // it runs on its own and ends once the target is settled
  } catch (const std::system_error&) {
    // Nothing could wait for the opener: it is stopped and reaped here, which is at once, rather than left behind.
    job->terminate(1);
    static_cast<void>(job->exit_code(std::chrono::milliseconds(-1)));
    shared_->opening.fetch_sub(1);
    return false;
  }
  return true;
}

}  // namespace nomvel::platform
