#pragma once
// The identity a confined command runs under, and what it may reach of a copied workspace. Each command gets a
// profile of its own, "Nomvel.Work." and a fresh ULID, which names the sandbox (its host name). Granting the profile
// access to a copy walks the copy first: a copy the sandbox could be misled by (a link, a second hard link to a file
// outside it, more items than the bound) is refused before anything runs. What the grant gives is the sandbox's
// mount and Landlock set: the whole copy readable, its `work/.git` and `tmp` writable, nothing writable in read-only
// mode.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/app/work_commands/confined_process.hpp"
#include "nomvel/app/work_commands/runner_failure.hpp"

namespace nomvel::app::work_commands {

inline constexpr std::string_view kContainerProfilePrefix = "Nomvel.Work.";
inline constexpr std::size_t kContainerGrantItemsMax = 8'192;

struct CommandContainerProfile {
  std::string name;
  // Set by the grant.
  std::string copy_root;
  std::vector<std::string> writable;
  bool granted = false;
};

std::expected<CommandContainerProfile, RunnerFailure> create_command_app_container();

// Walks the copy below `copy_root` (its `work`, `home`, `tmp` and `empty`): done, `OverLimit` past 8,192 items, or
// `NotPrepared` for an item that is a link, a file with a second link, or anything that could not be examined.
RunnerFailure grant_container_access(CommandContainerProfile& profile, std::string_view copy_root, bool read_only);

// What a spawn needs of a granted profile; nothing before the grant.
std::optional<ContainerCapabilities> container_capabilities(const CommandContainerProfile& profile);

// Done for an open socket file with exactly one link, `NotPrepared` for anything else.
RunnerFailure is_single_link_unix_socket(int fd);

}  // namespace nomvel::app::work_commands
