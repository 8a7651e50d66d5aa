#pragma once
// A command confined to one copied workspace. The command runs under bubblewrap inside a job of its own (its cgroup
// holds bubblewrap from birth), in fresh user, PID, mount, network, IPC, UTS and cgroup namespaces, as uid and gid
// 65534 with no capability and no_new_privs. Its file system holds only /usr (with the /lib links), its own /proc
// and /dev, the copy at its own path read-only, and the copy's writable folders read-write; Landlock mirrors exactly
// that beneath the mounts and, where the kernel offers it, refuses TCP and abstract sockets. A system-call filter
// refuses every new process (threads still start), and the data segment of every process is capped.
//
// The start is held twice before the command runs. Bubblewrap blocks once the namespaces exist and its capabilities
// bounding set is emptied: the program checks the blocked child's status and namespaces and only then releases it. The helper
// `nomvel-confine` then checks itself from the inside (its uid, the filter in place), applies Landlock and the limit,
// closes every descriptor but the three standard ones and executes the command, reporting on a status pipe that
// closes when the command starts. Any failed step ends the job before the command ran.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/platform/file_system.hpp"
#include "nomvel/platform/process_job.hpp"

namespace nomvel::platform::sandbox {

inline constexpr std::uint32_t kSandboxIdentity = 65534;
// Per process: the data segment (heap and private writable mappings). The address space is not capped: runtimes
// such as Go reserve far more than they use.
inline constexpr std::uint64_t kSandboxDataLimitBytes = 268'435'456;
// Where bubblewrap is taken from: never looked up on PATH.
inline constexpr std::string_view kBubblewrapPath = "/usr/bin/bwrap";
// Where the helper appears inside the sandbox (bound read-only).
inline constexpr std::string_view kHelperInsidePath = "/run/nomvel-confine";
// How long each held stage of a start may take before the start is given up.
inline constexpr std::chrono::milliseconds kSandboxStageLimit{10'000};

// What the helper reports on the status pipe, one byte each: `ready` just before it executes the command (the pipe
// then closes when the execution succeeds), otherwise why it stopped.
enum class HelperStatus : std::uint8_t {
  ready = 0,
  identity = 1,  // the self-check found another uid, gid or no filter
  landlock = 2,  // Landlock is present but refused the ruleset
  limit = 3,     // the data limit could not be set
  exec = 4,      // the command could not be executed
  arguments = 5,
};

// Why a start failed. Each step of the start has its own; whatever was started has ended when it is answered.
enum class SandboxFailure : std::uint8_t {
  invalid_request,      // a path with a NUL, a program path that is not absolute
  unavailable,          // no bubblewrap, or it could not make the namespaces
  job,                  // the job or its pipes could not be made
  token_unverifiable,   // the blocked child's status could not be read
  token_not_applied,    // its bounding set still holds a capability, or it lacks no_new_privs
  identity_unverifiable,
  identity_mismatch,    // a namespace is the program's own
  landlock_refused,
  not_resumed,          // the release or the helper's self-check failed
  not_started,          // the command itself could not be executed
};

// The layout of what the sandbox sees.
struct SandboxRequest {
  // The command as it is named inside: an absolute program path and its arguments.
  std::string program;
  std::vector<std::string> arguments;
  // Its complete environment ("KEY=value"); nothing is inherited.
  std::vector<std::string> environment;
  std::string working_folder;
  // Bound read-only at its own path.
  std::string copy_root;
  // Folders below the copy bound read-write (none in read-only mode).
  std::vector<std::string> writable;
  std::string host_name;
  // Test-only: the control sandbox that shares the program's network.
  bool share_network = false;
};

// What a start's held stages can be made to see (tests only): the path taken for bubblewrap, a view of the blocked
// child that a test may change before it is judged, the identity the helper expects of itself, an extra read-only
// Landlock path and the time the blocked child is given.
struct ChildView {
  std::string status;  // /proc/<pid>/status
  std::vector<std::string> own_namespaces;
  std::vector<std::string> child_namespaces;
};
struct SandboxSeams {
  std::string bubblewrap{kBubblewrapPath};
  std::function<void(ChildView&)> inspect;
  std::uint32_t expected_identity = kSandboxIdentity;
  std::string extra_landlock_path;
  // How long the blocked child may take to reach the state it is judged by.
  std::chrono::milliseconds stage_limit = kSandboxStageLimit;
};

// Starts the command in its sandbox inside a cgroup job; standard input /dev/null, standard output and standard
// error into one pipe (StartedCommand::output).
std::expected<StartedCommand, SandboxFailure> start_sandboxed_command(const SandboxRequest& request,
                                                                      const SandboxSeams& seams = {});

// The Landlock ABI the kernel offers; 0 when it has none (or it is switched off).
int landlock_abi();
// Whether this kernel lets the program make a user namespace: bubblewrap needs one.
bool user_namespaces_available();
// Whether the kernel filters system calls (seccomp filter mode).
bool seccomp_available();
// Why no sandbox can be made on this machine (bubblewrap missing, no user namespace, no seccomp); empty when one can.
std::string sandbox_missing_reason();

// The filter given to bubblewrap: fork, vfork and clone without CLONE_THREAD fail with EPERM, clone3 with ENOSYS (so
// that the C library falls back to clone for a thread). A sealed memory file holding the program.
std::expected<File, int> make_process_filter();

// Where a helper executable of the program is: beside the program's own executable when it is there and may be
// run, else where the build put it.
std::string helper_executable_path(std::string_view name, std::string_view built_at);
// The confinement helper's.
std::string confine_helper_path();

// The namespace the process is in for each kind the sandbox unshares ("user:[4026531837]"); empty entries for those
// that could not be read.
std::vector<std::string> process_namespaces(pid_t pid);

}  // namespace nomvel::platform::sandbox
