#include "nomvel/platform/process_budget.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace nomvel::platform {

namespace {

std::string thread_name(const std::string& comm_path) {
  std::ifstream comm(comm_path);
  std::string name;
  std::getline(comm, name);
  return name;
}

// The names of this process's named threads other than the calling one, read from /proc: a thread an earlier test
// detached is listed until it is gone. The project names every thread it starts; a thread that still bears the
// program's name is a sanitizer's own, which a fork may leave behind.
std::vector<std::string> other_named_threads() {
  std::vector<std::string> names;
  const std::string program = thread_name("/proc/self/comm");
  const std::string self = std::to_string(gettid());
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return names;
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.' || self == entry->d_name) continue;
    std::string name = thread_name(std::string("/proc/self/task/") + entry->d_name + "/comm");
    if (name != program) names.push_back(std::move(name));
  }
  closedir(tasks);
  return names;
}

// A fork taken while another thread still runs copies whatever that thread locked, and the thread sanitizer kills
// a child of a multi-threaded parent that starts threads: the child is only forked once earlier tests' detached
// threads have ended. A thread that outlives the bound is forked past and named, for the failure that may follow.
void await_other_threads_ended() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::vector<std::string> names = other_named_threads();
  while (!names.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    names = other_named_threads();
  }
  if (!names.empty()) {
    std::string line = "holds_without_process_budget: forking beside threads still running:";
    for (const std::string& name : names) line += " " + name;
    std::fprintf(stderr, "%s\n", line.c_str());
  }
}

}  // namespace

bool holds_without_process_budget(const std::function<bool()>& check) {
  await_other_threads_ended();
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    const rlimit none{0, 0};
    if ((getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) || setrlimit(RLIMIT_NPROC, &none) != 0) {
      _exit(2);
    }
    _exit(check() ? 0 : 1);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace nomvel::platform
