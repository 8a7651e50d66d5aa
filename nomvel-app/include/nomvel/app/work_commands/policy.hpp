#pragma once
// How much consent a command line needs before Work may run it in a granted folder: run as a read, after the
// folder's write approval, or only after the person approves this one command. The policy never runs anything and
// never fails; what it cannot judge is an ask with its reason.
//
// The first stage screens the line as the shell that would run it sees it (metacharacters, quoting, the accepted
// commands with their switches, parent steps and colons); the second checks that every word that could name a path
// lies inside a granted root, matches the program's rules, and for a read-only Git command inspects the
// repository's configuration for settings that would run other programs.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "nomvel/core/work/local.hpp"

namespace nomvel::app::work_commands {

inline constexpr std::size_t kPolicyGitSearchLevels = 64;
inline constexpr std::size_t kPolicyConfigBytes = 262'144;

struct CommandDecision {
  core::work::WorkCommandClassV1 class_ = core::work::WorkCommandClassV1::Ask;
  core::work::WorkCommandReasonV1 reason = core::work::WorkCommandReasonV1::ShellSyntax;
  friend bool operator==(const CommandDecision&, const CommandDecision&) = default;
};

// The whole policy. `current_folder` is canonical and inside a granted root; `roots` are the run's canonical roots.
CommandDecision evaluate_command_policy(std::string_view line, std::string_view current_folder,
                                        std::span<const std::string> roots);

// The second stage, over the line the first stage normalised.
CommandDecision classify_command_program(std::string_view line, std::string_view current_folder,
                                         std::span<const std::string> roots);

// The canonical path `word` names from `folder`: the deepest existing ancestor made canonical, the names below it
// appended; none for a "~", a ".." step or a path with no existing ancestor.
std::optional<std::string> resolve_argument_path(std::string_view folder, std::string_view word);

// Whether some argument is a short-option cluster ("-" then at least one character, not "--") holding a letter of
// `letters`.
bool has_short_flag_letter(std::span<const std::string> arguments, std::string_view letters);

// Whether the arguments name another host, or a repository that is not one "owner/name".
bool gh_args_have_unsafe_target(std::span<const std::string> arguments);

}  // namespace nomvel::app::work_commands
