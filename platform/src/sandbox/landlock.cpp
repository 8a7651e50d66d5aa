/*
 * Builds a Landlock ruleset that denies every file access it handles, opens exceptions path by
 * path, then locks the calling process into it. The ABI number chooses which rights are handled
 * and how much of the attribute the kernel is shown, so one build works on older and newer
 * kernels. Rules must be added before the ruleset is enforced, and any failure on the way leaves
 * it unenforced.
 */
#include "sandbox/landlock.hpp"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace nomvel::platform::sandbox::landlock_rules {

namespace {

constexpr std::uint32_t kLandlockCreateRulesetVersion = 1u << 0;
constexpr int kLandlockRulePathBeneath = 1;

constexpr std::uint64_t kFsExecute = 1ull << 0;
constexpr std::uint64_t kFsWriteFile = 1ull << 1;
constexpr std::uint64_t kFsReadFile = 1ull << 2;
constexpr std::uint64_t kFsReadDir = 1ull << 3;
// ABI 1 handles bits 0 to 12; 2 adds REFER, 3 TRUNCATE, 5 IOCTL_DEV.
constexpr std::uint64_t kFsAbiOne = (1ull << 13) - 1;
constexpr std::uint64_t kFsRefer = 1ull << 13;
constexpr std::uint64_t kFsTruncate = 1ull << 14;
constexpr std::uint64_t kFsIoctlDev = 1ull << 15;
constexpr std::uint64_t kNetBindTcp = 1ull << 0;
constexpr std::uint64_t kNetConnectTcp = 1ull << 1;
constexpr std::uint64_t kScopeAbstractUnixSocket = 1ull << 0;
constexpr std::uint64_t kScopeSignal = 1ull << 1;

// The attribute as ABI 6 knows it; older kernels are given only its leading fields.
struct RulesetAttribute {
  std::uint64_t handled_access_fs;
  std::uint64_t handled_access_net;
  std::uint64_t scoped;
};

// Packed to 12 bytes, as the kernel declares it; natural alignment would pad it to 16.
struct __attribute__((packed)) PathBeneathAttribute {
  std::uint64_t allowed_access;
  std::int32_t parent_fd;
};

// The kernel refuses a ruleset naming rights it doesn't know, so bits are added by ABI: 2 gives
// bits 0 to 13, while 3 and 4 both give 0 to 14.
std::uint64_t handled_fs_for(int abi) {
  std::uint64_t handled = kFsAbiOne;
  if (abi >= 2) handled |= kFsRefer;
  if (abi >= 3) handled |= kFsTruncate;
  if (abi >= 5) handled |= kFsIoctlDev;
  return handled;
}

bool add_path(int ruleset, const std::string& path, std::uint64_t access) {
  // O_PATH only identifies the place; the rule keeps its own hold on it, so the descriptor can be
  // closed afterwards.
  const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return false;
  const PathBeneathAttribute rule{access, fd};
  const bool added = ::syscall(SYS_landlock_add_rule, ruleset, kLandlockRulePathBeneath, &rule, 0) == 0;
  ::close(fd);
  return added;
}

}  // namespace

int probe_abi() {
  const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, kLandlockCreateRulesetVersion);
  return abi > 0 ? static_cast<int>(abi) : 0;
}

bool restrict_self(int abi, const std::vector<std::string>& read_only, const std::vector<std::string>& writable,
                   bool network) {
  const std::uint64_t handled = handled_fs_for(abi);
  RulesetAttribute attribute{handled, 0, 0};
  // The size grows with the fields used: 8 bytes, 16 from ABI 4, 24 from ABI 6. It stays 8 when
  // network is false.
  std::size_t size = offsetof(RulesetAttribute, handled_access_net);
  if (network && abi >= 4) {
    // No port is allowed: every TCP bind and connect is refused.
    attribute.handled_access_net = kNetBindTcp | kNetConnectTcp;
    size = offsetof(RulesetAttribute, scoped);
  }
  if (network && abi >= 6) {
    attribute.scoped = kScopeAbstractUnixSocket | kScopeSignal;
    size = sizeof attribute;
  }
  const int ruleset = static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attribute, size, 0u));
  if (ruleset < 0) return false;
  const std::uint64_t reading = kFsExecute | kFsReadFile | kFsReadDir;
  // A rule may grant only handled rights, so truncation is left out below ABI 3.
  bool added = add_path(ruleset, "/dev", kFsReadFile | kFsWriteFile | (abi >= 3 ? kFsTruncate : 0));
  // The first failure skips the remaining paths. Since reading includes a directory right, each
  // path must be a directory.
  for (const std::string& path : read_only) added = added && add_path(ruleset, path, reading);
  for (const std::string& path : writable) added = added && add_path(ruleset, path, handled);
  // Without no_new_privs the kernel refuses an unprivileged caller, so it's set first.
  const bool restricted =
      added && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::syscall(SYS_landlock_restrict_self, ruleset, 0u) == 0;
  ::close(ruleset);
  return restricted;
}

}  // namespace nomvel::platform::sandbox::landlock_rules
