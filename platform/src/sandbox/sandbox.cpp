#include "nomvel/platform/sandbox.hpp"

#include <algorithm>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <thread>
#include <linux/sched.h>
#include <linux/seccomp.h>

#include "sandbox/landlock.hpp"

#ifndef NOMVEL_CONFINE_BUILT_AT
#define NOMVEL_CONFINE_BUILT_AT ""
#endif

namespace nomvel::platform::sandbox {

namespace {

// Where each descriptor passed to bubblewrap lands (CommandSetup::passed gives them 3, 4, … in order).
constexpr int kSandboxFilterFd = 3;
constexpr int kSandboxInfoFd = 4;
constexpr int kSandboxBlockFd = 5;
constexpr int kSandboxStatusFd = 6;
// The most bubblewrap's start report may hold.
constexpr std::size_t kSandboxInfoBytes = 4'096;
// How often the blocked child's state is looked at again until it holds.
constexpr std::chrono::milliseconds kSandboxJudgeInterval{1};
// The namespaces the sandbox unshares, each of which the blocked child must hold apart from the program.
constexpr std::array<const char*, 7> kSandboxNamespaces = {"user", "pid", "mnt", "net", "ipc", "uts", "cgroup"};

bool sandbox_text_clean(std::string_view text) { return text.find('\0') == std::string_view::npos; }

// Waits for `fd` to be readable until `deadline`; false on timeout or error.
bool sandbox_wait_readable(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

// Everything `fd` gives until its end, at most `limit` bytes, by `deadline`; nothing on timeout or error.
std::optional<std::string> sandbox_read_to_end(int fd, std::size_t limit, std::chrono::steady_clock::time_point deadline) {
  std::string text;
  char buffer[512];
  for (;;) {
    if (!sandbox_wait_readable(fd, deadline)) return std::nullopt;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > limit) return std::nullopt;
  }
}

std::optional<std::string> sandbox_read_file(const std::string& path) {
  File file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.is_open()) return std::nullopt;
  auto text = file.read_up_to(1 << 16);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The sandbox's init process as bubblewrap names it: {"child-pid": 1234, …}.
std::optional<pid_t> sandbox_child_pid(std::string_view info) {
  constexpr std::string_view kKey = "\"child-pid\"";
  const auto at = info.find(kKey);
  if (at == std::string_view::npos) return std::nullopt;
  auto rest = info.substr(at + kKey.size());
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == ':' || rest.front() == '\t')) rest.remove_prefix(1);
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
  if (error != std::errc() || end == rest.data() || pid <= 1) return std::nullopt;
  return pid;
}

// The value after "Name:" in a /proc status text, blanks skipped.
std::string_view sandbox_status_field(std::string_view status, std::string_view name) {
  for (std::size_t at = 0; at < status.size();) {
    const auto end = std::min(status.find('\n', at), status.size());
    std::string_view line = status.substr(at, end - at);
    if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':') {
      line.remove_prefix(name.size() + 1);
      while (!line.empty() && (line.front() == '\t' || line.front() == ' ')) line.remove_prefix(1);
      return line;
    }
    at = end + 1;
  }
  return {};
}

// The folders / holds as links into /usr on a merged-/usr system (linked inside the sandbox too) or as folders of
// their own (bound read-only).
struct SystemFolders {
  std::vector<std::pair<std::string, std::string>> links;  // target, link
  std::vector<std::string> folders;
};

SystemFolders system_folders() {
  SystemFolders found;
  for (const char* name : {"/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"}) {
    std::error_code error;
    const auto status = std::filesystem::symlink_status(name, error);
    if (error) continue;
    if (std::filesystem::is_symlink(status)) {
      const auto target = std::filesystem::read_symlink(name, error);
      if (!error) found.links.emplace_back(target.string(), name);
    } else if (std::filesystem::is_directory(status)) {
      found.folders.emplace_back(name);
    }
  }
  return found;
}

std::vector<std::string> bubblewrap_command(const SandboxRequest& request, const SandboxSeams& seams,
                                            const std::string& helper) {
  std::vector<std::string> argv = {seams.bubblewrap, "--unshare-all"};
  if (request.share_network) argv.emplace_back("--share-net");
  const std::string identity = std::to_string(kSandboxIdentity);
  argv.insert(argv.end(), {"--unshare-user", "--uid", identity, "--gid", identity, "--hostname", request.host_name,
                           "--cap-drop", "ALL", "--die-with-parent", "--new-session", "--ro-bind", "/usr", "/usr"});
  const SystemFolders system = system_folders();
  std::vector<std::string> readable = {"/usr", "/proc"};
  for (const auto& [target, link] : system.links) argv.insert(argv.end(), {"--symlink", target, link});
  for (const std::string& folder : system.folders) {
    argv.insert(argv.end(), {"--ro-bind", folder, folder});
    readable.push_back(folder);
  }
  argv.insert(argv.end(), {"--proc", "/proc", "--dev", "/dev", "--ro-bind", request.copy_root, request.copy_root});
  readable.push_back(request.copy_root);
  for (const std::string& folder : request.writable) argv.insert(argv.end(), {"--bind", folder, folder});
  argv.insert(argv.end(), {"--ro-bind", helper, std::string(kHelperInsidePath), "--chdir", request.working_folder,
                           "--seccomp", std::to_string(kSandboxFilterFd), "--info-fd", std::to_string(kSandboxInfoFd),
                           "--block-fd", std::to_string(kSandboxBlockFd), "--", std::string(kHelperInsidePath),
                           std::to_string(kSandboxStatusFd), std::to_string(seams.expected_identity),
                           std::to_string(kSandboxDataLimitBytes)});
  if (!seams.extra_landlock_path.empty()) readable.push_back(seams.extra_landlock_path);
  for (const std::string& path : readable) argv.insert(argv.end(), {"--ro", path});
  for (const std::string& path : request.writable) argv.insert(argv.end(), {"--rw", path});
  if (request.share_network) argv.insert(argv.end(), {"--network", "shared"});
  // bubblewrap names the working folder in PWD; the command is to get exactly the environment it was given.
  if (std::ranges::none_of(request.environment, [](const std::string& entry) { return entry.starts_with("PWD="); })) {
    argv.insert(argv.end(), {"--unset", "PWD"});
  }
  argv.emplace_back("--");
  argv.push_back(request.program);
  argv.insert(argv.end(), request.arguments.begin(), request.arguments.end());
  return argv;
}

// Judges the blocked child: its capabilities gone and no_new_privs set, each namespace apart from the program's.
std::optional<SandboxFailure> judge_blocked_child(pid_t child, const SandboxSeams& seams, bool shares_network) {
  ChildView view;
  view.status = sandbox_read_file("/proc/" + std::to_string(child) + "/status").value_or(std::string());
  view.own_namespaces = process_namespaces(::getpid());
  view.child_namespaces = process_namespaces(child);
  if (seams.inspect) seams.inspect(view);
  if (view.status.empty()) return SandboxFailure::token_unverifiable;
  // This bubblewrap blocks while it is still root of its own user namespace, with that namespace's capabilities:
  // what must already hold is an empty bounding set (nothing can be regained past the execution) and no_new_privs.
  // The helper sees CapEff 0 once the identity is 65534.
  if (sandbox_status_field(view.status, "CapBnd") != "0000000000000000" ||
      sandbox_status_field(view.status, "NoNewPrivs") != "1") {
    return SandboxFailure::token_not_applied;
  }
  if (view.own_namespaces.size() != kSandboxNamespaces.size() ||
      view.child_namespaces.size() != kSandboxNamespaces.size()) {
    return SandboxFailure::identity_unverifiable;
  }
  for (std::size_t i = 0; i < kSandboxNamespaces.size(); ++i) {
    if (view.own_namespaces[i].empty() || view.child_namespaces[i].empty()) {
      return SandboxFailure::identity_unverifiable;
    }
    // The control sandbox of the tests shares the network on purpose.
    if (shares_network && std::string_view(kSandboxNamespaces[i]) == "net") continue;
    if (view.own_namespaces[i] == view.child_namespaces[i]) return SandboxFailure::identity_mismatch;
  }
  return std::nullopt;
}

struct SandboxPipe {
  File read;
  File write;
};

std::optional<SandboxPipe> sandbox_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  return SandboxPipe{File(fds[0]), File(fds[1])};
}

}  // namespace

int landlock_abi() { return landlock_rules::probe_abi(); }

bool user_namespaces_available() {
  const auto limit = sandbox_read_file("/proc/sys/user/max_user_namespaces");
  if (limit && limit->starts_with("0")) return false;
  const auto unprivileged = sandbox_read_file("/proc/sys/kernel/unprivileged_userns_clone");
  if (unprivileged && unprivileged->starts_with("0") && ::geteuid() != 0) return false;
  return ::access("/proc/self/ns/user", F_OK) == 0;
}

bool seccomp_available() { return ::prctl(PR_GET_SECCOMP, 0, 0, 0, 0) >= 0 && ::access("/proc/self/status", R_OK) == 0; }

std::string sandbox_missing_reason() {
  if (::access(std::string(kBubblewrapPath).c_str(), X_OK) != 0) return "bubblewrap is not installed";
  if (!user_namespaces_available()) return "the kernel makes no user namespace for this user";
  if (!seccomp_available()) return "the kernel has no seccomp filter";
  return {};
}

std::expected<File, int> make_process_filter() {
  scmp_filter_ctx filter = ::seccomp_init(SCMP_ACT_ALLOW);
  if (filter == nullptr) return std::unexpected(ENOMEM);
  int error = 0;
  const auto rule = [&](int action, int call, unsigned count, const scmp_arg_cmp* compare) {
    if (error == 0) error = -::seccomp_rule_add_array(filter, static_cast<std::uint32_t>(action), call, count, compare);
  };
  rule(SCMP_ACT_ERRNO(EPERM), SCMP_SYS(fork), 0, nullptr);
  rule(SCMP_ACT_ERRNO(EPERM), SCMP_SYS(vfork), 0, nullptr);
  // A clone that makes a thread shares the process; every other clone makes a process.
  const scmp_arg_cmp no_thread = SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, 0);
  rule(SCMP_ACT_ERRNO(EPERM), SCMP_SYS(clone), 1, &no_thread);
  // clone3 passes its flags in memory, out of the filter's sight: refused as unknown, the C library takes clone.
  rule(SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0, nullptr);
  File program(::memfd_create("nomvel-process-filter", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (error == 0 && !program.is_open()) error = errno;
  if (error == 0) error = -::seccomp_export_bpf(filter, program.fd());
  ::seccomp_release(filter);
  if (error != 0) return std::unexpected(error);
  if (::lseek(program.fd(), 0, SEEK_SET) != 0 ||
      ::fcntl(program.fd(), F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0) {
    return std::unexpected(errno);
  }
  return program;
}

std::string helper_executable_path(std::string_view name, std::string_view built_at) {
  std::error_code error;
  const auto own = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) {
    const auto beside = own.parent_path() / name;
    if (::access(beside.c_str(), X_OK) == 0) return beside.string();
  }
  return std::string(built_at);
}

std::string confine_helper_path() { return helper_executable_path("nomvel-confine", NOMVEL_CONFINE_BUILT_AT); }

std::vector<std::string> process_namespaces(pid_t pid) {
  std::vector<std::string> found;
  const std::string base = "/proc/" + std::to_string(pid) + "/ns/";
  for (const char* kind : kSandboxNamespaces) {
    std::error_code error;
    const auto target = std::filesystem::read_symlink(base + kind, error);
    found.push_back(error ? std::string() : target.string());
  }
  return found;
}

std::expected<StartedCommand, SandboxFailure> start_sandboxed_command(const SandboxRequest& request,
                                                                      const SandboxSeams& seams) {
  bool clean = sandbox_text_clean(request.program) && sandbox_text_clean(request.working_folder) &&
               sandbox_text_clean(request.copy_root) && sandbox_text_clean(request.host_name) &&
               request.program.starts_with('/') && request.copy_root.starts_with('/');
  for (const auto& list : {std::cref(request.arguments), std::cref(request.environment), std::cref(request.writable)}) {
    for (const std::string& text : list.get()) clean = clean && sandbox_text_clean(text);
  }
  if (!clean) return std::unexpected(SandboxFailure::invalid_request);
  const std::string helper = confine_helper_path();
  if (::access(seams.bubblewrap.c_str(), X_OK) != 0 || helper.empty() || ::access(helper.c_str(), X_OK) != 0) {
    return std::unexpected(SandboxFailure::unavailable);
  }
  auto filter = make_process_filter();
  if (!filter) return std::unexpected(SandboxFailure::unavailable);
  auto info = sandbox_pipe();
  auto block = sandbox_pipe();
  auto status = sandbox_pipe();
  if (!info || !block || !status) return std::unexpected(SandboxFailure::job);

  CommandSetup setup;
  setup.environment = request.environment;
  setup.errors_to_output = true;
  setup.passed = {filter->fd(), info->write.fd(), block->read.fd(), status->write.fd()};
  const std::vector<std::string> argv = bubblewrap_command(request, seams, helper);
  auto started = start_command_job(argv, setup, JobContainment::cgroup);
  filter->close();
  info->write.close();
  block->read.close();
  status->write.close();
  if (!started) return std::unexpected(SandboxFailure::unavailable);
  // From here every failure drops `started`, whose job ends bubblewrap and everything below it.
  const auto deadline = std::chrono::steady_clock::now() + kSandboxStageLimit;
  const auto report = sandbox_read_to_end(info->read.fd(), kSandboxInfoBytes, deadline);
  const auto child = report ? sandbox_child_pid(*report) : std::nullopt;
  if (!child) return std::unexpected(SandboxFailure::unavailable);
  // bubblewrap names its child as soon as it exists, while the child is still dropping its bounding set on the way
  // to the block: the child is judged until it holds, which it cannot undo, or the stage's time is up. A child that
  // is gone (its status unreadable) is judged at once.
  const auto judged_by = std::chrono::steady_clock::now() + seams.stage_limit;
  for (;;) {
    const auto refused = judge_blocked_child(*child, seams, request.share_network);
    if (!refused) break;
    if (*refused == SandboxFailure::token_unverifiable || std::chrono::steady_clock::now() >= judged_by) {
      return std::unexpected(*refused);
    }
    std::this_thread::sleep_for(kSandboxJudgeInterval);
  }
  const char release = 1;
  ssize_t released = -1;
  do released = ::write(block->write.fd(), &release, 1);
  while (released < 0 && errno == EINTR);
  block->write.close();
  if (released != 1) return std::unexpected(SandboxFailure::not_resumed);
  // The helper says ready, then the pipe closes with its execution; anything else is why it stopped.
  const auto said = sandbox_read_to_end(status->read.fd(), 16, deadline);
  if (!said || said->empty()) return std::unexpected(SandboxFailure::not_resumed);
  if (static_cast<HelperStatus>((*said)[0]) != HelperStatus::ready) {
    return std::unexpected(static_cast<HelperStatus>((*said)[0]) == HelperStatus::landlock
                               ? SandboxFailure::landlock_refused
                               : SandboxFailure::not_resumed);
  }
  if (said->size() > 1) return std::unexpected(SandboxFailure::not_started);
  return std::move(*started);
}

}  // namespace nomvel::platform::sandbox
