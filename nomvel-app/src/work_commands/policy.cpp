/*
 * Decides from the text of a command line whether it counts as a read or a write inside the given
 * roots or must be asked about, without running it. evaluate_command_policy is the first stage: it
 * refuses shell syntax, splits the words and maps the program's name through a table.
 * classify_command_program is the second: it requires words that may name a path to resolve inside
 * the roots, then applies rules for each program. A Git command judged a read must also pass a
 * check of the repository's configuration files. The first rule that matches decides, so the order
 * of the tests is part of the policy.
 */
#include "nomvel/app/work_commands/policy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "nomvel/app/work_files/git_metadata.hpp"
#include "nomvel/app/work_files/grants.hpp"

namespace nomvel::app::work_commands {
namespace {

using core::work::WorkCommandClassV1;
using core::work::WorkCommandReasonV1;

constexpr CommandDecision policy_decision(WorkCommandClassV1 class_, WorkCommandReasonV1 reason) {
  return {class_, reason};
}
constexpr CommandDecision kPolicySyntax = policy_decision(WorkCommandClassV1::Ask, WorkCommandReasonV1::ShellSyntax);
constexpr CommandDecision kPolicyOutside = policy_decision(WorkCommandClassV1::Ask, WorkCommandReasonV1::OutsideRoots);
constexpr CommandDecision kPolicyNetwork = policy_decision(WorkCommandClassV1::Ask, WorkCommandReasonV1::Network);
constexpr CommandDecision kPolicyDestructive =
    policy_decision(WorkCommandClassV1::Ask, WorkCommandReasonV1::Destructive);
constexpr CommandDecision kPolicyUnknown =
    policy_decision(WorkCommandClassV1::Ask, WorkCommandReasonV1::UnknownProgram);
constexpr CommandDecision kPolicyRead = policy_decision(WorkCommandClassV1::Read, WorkCommandReasonV1::Inspection);
constexpr CommandDecision kPolicyFileChange =
    policy_decision(WorkCommandClassV1::Write, WorkCommandReasonV1::FileChange);
constexpr CommandDecision kPolicyProject =
    policy_decision(WorkCommandClassV1::Write, WorkCommandReasonV1::ProjectExecution);

// Folds ASCII letters only, so the result does not depend on the locale.
char policy_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string policy_lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), policy_lower);
  return out;
}
bool policy_equal_folded(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return policy_lower(x) == policy_lower(y); });
}
bool policy_is_one_of(std::string_view word, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), word) != names.end();
}
std::string_view policy_trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  // The second search cannot fail, because the first has already found a character that is not
  // space.
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// ---- Stage 1 ----

constexpr std::string_view kShellMetacharacters = "$`\n\r(){}[]*?@%^#;|&<>,";

// The words as the shell would take them; none for a quoting fault or a line without a word.
std::optional<std::vector<std::string>> policy_shell_words(std::string_view line) {
  std::vector<std::string> words;
  std::string current;
  // Whether a word has begun is tracked apart from its length, so a quoted empty word is kept. A
  // closing quote leaves the word open: 'a b'c gives the single word a bc, while a second quote in
  // the same word is refused.
  bool in_word = false;
  char quote = 0;
  for (const char c : line) {
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else if (c == '\'' || c == '"') {
        return std::nullopt;  // the other quote inside a quoted stretch
      } else {
        current += c;
      }
      continue;
    }
    if (c == ' ' || c == '\t') {
      if (in_word) words.push_back(std::move(current));
      // A moved-from string has no promised content, so it is cleared before it is used again.
      current.clear();
      in_word = false;
      continue;
    }
    if (c == '\'' || c == '"') {
      if (in_word) return std::nullopt;  // a quote may only open a word
      quote = c;
      in_word = true;
      continue;
    }
    current += c;
    in_word = true;
  }
  if (quote != 0) return std::nullopt;
  if (in_word) words.push_back(std::move(current));
  if (words.empty()) return std::nullopt;
  return words;
}

// One row of the first stage. A row with a decision ends the matter there; otherwise the line goes
// on to classify_command_program under the canonical name, or under its own name when canonical is
// empty. The switches are read only for a screened row, where an empty list means that no word
// starting with a dash is accepted.
struct PolicyShellCommand {
  std::initializer_list<std::string_view> names;
  std::initializer_list<std::string_view> switches;
  bool screened;  // a shell command whose switches are screened
  std::string_view canonical;
  std::optional<CommandDecision> decided;
};

const std::array<PolicyShellCommand, 10>& policy_shell_command_table() {
  // The name and switch lists are views of arrays that live as long as this static table, because
  // they are written directly in its initialiser. Rows built in a local variable and copied in
  // would be left pointing at dead arrays. Names must be lower case, since the lookup lowers the
  // typed name and then compares exactly.
  static const std::array<PolicyShellCommand, 10> table = {{
      {{"ls", "dir", "gci", "get-childitem"},
       {"-path", "-literalpath", "-name", "-file", "-directory", "-force"},
       true,
       "ls",
       std::nullopt},
      {{"cat", "gc", "get-content"},
       {"-path", "-literalpath", "-totalcount", "-tail", "-raw", "-encoding"},
       true,
       "cat",
       std::nullopt},
      {{"pwd", "get-location"}, {}, true, "pwd", std::nullopt},
      {{"echo", "write-output"}, {"-inputobject", "-noenumerate"}, true, "echo", std::nullopt},
      {{"cp", "cpi", "copy", "copy-item", "mv", "mi", "move", "move-item"},
       {"-path", "-literalpath", "-destination"},
       true,
       "cp",
       std::nullopt},
      {{"sc", "ac", "set-content", "add-content"},
       {"-path", "-literalpath", "-value", "-nonewline", "-encoding"},
       true,
       "cp",
       std::nullopt},
      {{"ni", "new-item"}, {"-path", "-name", "-itemtype", "-value"}, true, "cp", std::nullopt},
      {{"rm", "rd", "ri", "del", "erase", "rmdir", "remove-item"}, {}, false, {}, kPolicyDestructive},
      {{"wget", "curl", "iwr", "irm", "invoke-webrequest", "invoke-restmethod"}, {}, false, {}, kPolicyNetwork},
      {{"git", "gh", "rg", "go", "npm", "bun", "node", "pnpm", "yarn", "cargo", "rustc", "python", "python3", "pytest"},
       {},
       false,
       {},
       std::nullopt},
  }};
  return table;
}

// A colon only as a drive with its root ("C:\" or "C:/"), and only once.
bool policy_colon_acceptable(std::string_view word) {
  // For example C:\src passes, while C:src, a:b and HEAD:file do not.
  if (word.find(':') == std::string_view::npos) return true;
  const bool letter = !word.empty() && ((word[0] >= 'a' && word[0] <= 'z') || (word[0] >= 'A' && word[0] <= 'Z'));
  return letter && word.size() >= 3 && word[1] == ':' && (word[2] == '\\' || word[2] == '/') &&
         word.find(':', 2) == std::string_view::npos;
}

// Compares whole components, with either slash as separator: a\..\b has a parent step, a..b has
// none. The loop also looks at the component after the last separator, so a trailing .. is found.
bool policy_has_parent_step(std::string_view word) {
  std::size_t start = 0;
  while (start <= word.size()) {
    const std::size_t end = std::min(word.find_first_of("/\\", start), word.size());
    if (word.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

// ---- Stage 2 ----

bool policy_inside_roots(std::string_view path, std::span<const std::string> roots) {
  // With no roots this is false for every path, so a word that needs resolving is then outside.
  return std::any_of(roots.begin(), roots.end(),
                     [&](const std::string& root) { return work_files::path_starts_with_ordinal(root, path); });
}

// Tells whether a word stays inside the roots, treating it as a path unless it is plainly an
// option. An ordinary word is resolved too, even if it names no file: log becomes a name under the
// current folder, which passes when that folder is inside a root.
bool policy_word_contained(std::string_view word, std::string_view folder, std::span<const std::string> roots) {
  const std::size_t equals = word.find('=');
  // Only the part after the first equals sign is judged, so --output=/tmp/x is tested as /tmp/x.
  // An empty value names nothing and passes.
  std::string_view candidate = equals == std::string_view::npos ? word : word.substr(equals + 1);
  if (candidate.empty()) return true;
  if (candidate.front() == '-') {
    // A short option may have its path attached: -I/usr/include is tested as /usr/include. An
    // option without a slash or tilde passes here and is left to the rules of its program.
    const bool short_option = candidate.size() > 1 && !candidate.starts_with("--");
    const std::size_t slash = candidate.find('/');
    if (short_option && slash != std::string_view::npos) {
      candidate = candidate.substr(slash);
    } else if (candidate.find_first_of("/~") == std::string_view::npos) {
      return true;
    }
  }
  const auto resolved = resolve_argument_path(folder, candidate);
  return resolved && policy_inside_roots(*resolved, roots);
}

bool policy_any_starts_with(std::span<const std::string> arguments, std::initializer_list<std::string_view> prefixes) {
  return std::any_of(arguments.begin(), arguments.end(), [&](const std::string& argument) {
    return std::any_of(prefixes.begin(), prefixes.end(),
                       [&](std::string_view prefix) { return argument.starts_with(prefix); });
  });
}
bool policy_any_is(std::span<const std::string> arguments, std::initializer_list<std::string_view> words) {
  return std::any_of(arguments.begin(), arguments.end(),
                     [&](const std::string& argument) { return policy_is_one_of(argument, words); });
}

// Only a short list of viewing actions is a read, and anything else counts as network use. The
// group and action must be the first two arguments, so an option placed before them also leads to
// the network answer.
CommandDecision policy_gh_decision(std::span<const std::string> arguments) {
  if (gh_args_have_unsafe_target(arguments)) return kPolicyNetwork;
  if (arguments.size() < 2) return kPolicyNetwork;
  const std::string_view group = arguments[0];
  const std::string_view action = arguments[1];
  const bool readable = (group == "pr" && policy_is_one_of(action, {"view", "list", "diff"})) ||
                        (group == "issue" && policy_is_one_of(action, {"view", "list"})) ||
                        (group == "run" && policy_is_one_of(action, {"list", "view"})) ||
                        (group == "repo" && action == "view");
  if (!readable) return kPolicyNetwork;
  if (policy_any_starts_with(arguments, {"--web", "--browser"})) return kPolicyNetwork;
  return kPolicyRead;
}

CommandDecision policy_git_decision(std::span<const std::string> arguments) {
  // Must precede the next test, which refuses any first argument that starts with a dash.
  if (arguments.size() == 1 && arguments[0] == "--version") return kPolicyRead;
  // Git options before the subcommand, such as -C or -c, can change the folder or the
  // configuration, which would make the later checks look at the wrong place.
  if (arguments.empty() || arguments[0].starts_with('-')) return kPolicySyntax;
  const std::string_view command = arguments[0];
  // Tested before the force options, so a forced push is reported as network use and not as
  // destructive.
  if (command == "push") return kPolicyNetwork;
  if (std::any_of(arguments.begin(), arguments.end(),
                  [](const std::string& a) { return a.size() >= 7 && a.starts_with("--force"); })) {
    return kPolicyDestructive;
  }
  // These tests stand before the list of reading commands and apply to every subcommand: blame -f
  // is therefore destructive, although blame alone is a read.
  if (has_short_flag_letter(arguments, "f")) return kPolicyDestructive;
  if (command == "clean") return kPolicyDestructive;
  if (command == "reset" && policy_any_is(arguments, {"--hard"})) return kPolicyDestructive;
  if (command == "branch" && (has_short_flag_letter(arguments, "dD") || policy_any_is(arguments, {"--delete"}))) {
    return kPolicyDestructive;
  }
  // Such options can make even a reading command start another program or use other settings, so
  // they must be caught before the read list. The same order makes diff --output=x a file change
  // below.
  if (policy_any_starts_with(arguments,
                             {"--exec", "--ext-diff", "--textconv", "--config", "--upload-pack", "--receive-pack"})) {
    return kPolicySyntax;
  }
  if (policy_any_starts_with(arguments, {"--output", "--rotate-to", "--skip-to"})) return kPolicyFileChange;
  if (policy_is_one_of(command, {"status", "log", "diff", "show", "blame", "ls-files", "rev-parse"})) {
    return kPolicyRead;
  }
  if (arguments.size() == 2 && command == "remote" && arguments[1] == "-v") return kPolicyRead;
  // A bare branch command has nothing left to test, so it passes as a listing. Any other word,
  // such as the name of a new branch, falls through to a file change.
  if (command == "branch" && std::all_of(arguments.begin() + 1, arguments.end(), [](const std::string& a) {
        return policy_is_one_of(a, {"-a", "-r", "--show-current", "--list"});
      })) {
    return kPolicyRead;
  }
  // The default for a subcommand not named above, such as commit. A further reading command stays
  // a write until it is added to the list.
  return kPolicyFileChange;
}

// ---- The repository configuration check ----

enum class PolicyFileRead : std::uint8_t { Read, Missing, Unreadable };

// The bytes of a file Git itself would read, only to judge them: at most 262,144, a larger one standing for a file
// that includes others. It follows links as Git does and never blocks on a special file.
PolicyFileRead policy_read_git_file(const std::string& path, std::string& text) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  // ENOTDIR means a parent in the path is not a folder, so the file cannot exist either. Other
  // errors are kept apart from Missing, because the configuration check skips a missing file but
  // refuses an unreadable one.
  if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? PolicyFileRead::Missing : PolicyFileRead::Unreadable;
  struct stat status {};
  PolicyFileRead outcome = PolicyFileRead::Read;
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    outcome = PolicyFileRead::Unreadable;
  } else if (static_cast<std::uint64_t>(status.st_size) > kPolicyConfigBytes) {
    text = "[include]";
  } else {
    // One byte more than the limit is asked for, so that a file which grew after fstat can be told
    // from one that fits exactly.
    text.assign(kPolicyConfigBytes + 1, '\0');
    std::size_t filled = 0;
    while (filled < text.size()) {
      const ssize_t got = ::read(fd, text.data() + filled, text.size() - filled);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        outcome = PolicyFileRead::Unreadable;
        break;
      }
      if (got == 0) break;
      filled += static_cast<std::size_t>(got);
    }
    text.resize(filled);
    if (filled > kPolicyConfigBytes) text = "[include]";  // grew while read
  }
  ::close(fd);
  return outcome;
}

// An absolute path replaces the folder; only a relative one is joined to it.
std::string policy_join(std::string_view folder, std::string_view path) {
  if (path.starts_with('/')) return std::string(path);
  return work_files::join_path(folder, path);
}

// Scans line by line for settings that name a program, keeping the current section in lower case.
// Only the key is looked at, so fsmonitor = false counts as much as a command would. Empty text
// gives false.
bool policy_config_runs_programs(std::string_view text) {
  std::string section;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    std::string_view line = policy_trim(text.substr(start, end - start));
    start = end + 1;
    // A continued value hides what the next line is to Git.
    if (line.ends_with('\\')) return true;
    if (line.starts_with('[')) {
      const std::string_view header = line.substr(1);
      // The name is cut at a space, quote, dot or closing bracket, so [diff "x"] and [diff.x] both
      // give diff and a driver's own section is judged like the plain one.
      section = policy_lowered(header.substr(0, std::min(header.find_first_of("] \"."), header.size())));
      // An included file is not opened by this check, so naming one is enough to refuse. The
      // prefix also covers includeIf.
      if (section.starts_with("include")) return true;
      // Git reads a key written on the header line after its "]".
      const std::size_t close = line.find(']');
      line = close == std::string_view::npos ? std::string_view() : policy_trim(line.substr(close + 1));
      if (line.empty()) continue;
    }
    // A line without an equals sign is taken as a key as a whole, since Git allows a key without a
    // value.
    const std::string key = policy_lowered(policy_trim(line.substr(0, std::min(line.find('='), line.size()))));
    const bool runs = (section == "core" && policy_is_one_of(key, {"sshcommand", "fsmonitor", "hookspath"})) ||
                      (section == "diff" && policy_is_one_of(key, {"external", "textconv", "command"})) ||
                      (section == "filter" && policy_is_one_of(key, {"process", "smudge", "clean"})) ||
                      (section == "gpg" && key == "program");
    if (runs) return true;
  }
  return false;
}

// The read-only Git command stays a read only when no configuration it would load can run another program.
CommandDecision policy_git_configuration_check(std::string_view current_folder) {
  const auto entry = work_files::find_git_entry_upwards(current_folder, kPolicyGitSearchLevels);
  // Without a repository entry within the search levels there is no repository configuration to
  // judge.
  if (!entry) return kPolicyRead;
  struct stat status {};
  if (::lstat(entry->c_str(), &status) != 0) return kPolicySyntax;
  std::vector<std::string> files;
  if (S_ISDIR(status.st_mode)) {
    files = {work_files::join_path(*entry, "config"), work_files::join_path(*entry, "config.worktree")};
  } else if (S_ISREG(status.st_mode)) {
    // Linked worktrees and submodules have a .git file instead of a folder. It holds "gitdir:" and
    // the path of the real Git folder; a file that says anything else is refused.
    std::string pointer;
    if (policy_read_git_file(*entry, pointer) != PolicyFileRead::Read) return kPolicySyntax;
    const std::string_view trimmed = policy_trim(pointer);
    if (!trimmed.starts_with("gitdir:")) return kPolicySyntax;
    // A relative gitdir path counts from the folder that holds the .git file: for /w/sub/.git that
    // is /w/sub.
    const std::string holder = entry->substr(0, entry->rfind('/'));
    const std::string git_folder = policy_join(holder, policy_trim(trimmed.substr(7)));
    std::string common_text;
    // A linked worktree keeps its shared configuration in the common folder, which commondir names
    // relative to the worktree's Git folder. Without that file, as in a submodule, the Git folder
    // is its own common folder.
    const std::string common = policy_read_git_file(work_files::join_path(git_folder, "commondir"), common_text) ==
                                       PolicyFileRead::Read
                                   ? policy_join(git_folder, policy_trim(common_text))
                                   : git_folder;
    files = {work_files::join_path(git_folder, "config.worktree"), work_files::join_path(common, "config")};
  } else {
    return kPolicySyntax;  // a linked ".git" could name any folder's configuration
  }
  for (const std::string& file : files) {
    std::string text;
    const PolicyFileRead read = policy_read_git_file(file, text);
    // Git does without a configuration file that is absent, and config.worktree often is.
    if (read == PolicyFileRead::Missing) continue;
    // Git would still load a file this check cannot read.
    if (read == PolicyFileRead::Unreadable || policy_config_runs_programs(text)) return kPolicySyntax;
  }
  return kPolicyRead;
}

}  // namespace

// Gives the absolute path a word would name, with links resolved as far as the path exists, so
// that the root test sees the real place. The target need not exist yet, as with a file about to
// be created. No value means the path could not be settled, which policy_word_contained treats as
// outside.
std::optional<std::string> resolve_argument_path(std::string_view folder, std::string_view word) {
  // A shell may put a home folder in place of a tilde, which this check cannot know.
  if (word.find('~') != std::string_view::npos) return std::nullopt;
  // A NUL would end the name the system is given before the name this check read.
  if (word.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string joined = policy_join(folder, word);
  std::vector<std::string_view> names;
  for (const std::string_view component : work_files::split_components(joined)) {
    if (component == "/" || component == ".") continue;
    // Needed besides the first stage, which compares whole components of the word: in
    // --output=../x it sees "--output=..", and only the value after the equals sign shows the
    // parent step.
    if (component == "..") return std::nullopt;
    names.push_back(component);
  }
  // From the whole path upwards to the deepest ancestor that exists; the names below it are kept as written.
  for (std::size_t kept = names.size() + 1; kept-- > 0;) {
    std::string path;
    for (std::size_t i = 0; i < kept; ++i) path += "/" + std::string(names[i]);
    if (path.empty()) path = "/";
    struct stat status {};
    // lstat sees a link itself, even one whose target is missing. Such a link stops the search and
    // then fails in realpath, so it is not mistaken for a name still free to create.
    if (::lstat(path.c_str(), &status) != 0) continue;
    char canonical[PATH_MAX];
    if (::realpath(path.c_str(), canonical) == nullptr) return std::nullopt;
    std::string result = canonical;
    for (std::size_t i = kept; i < names.size(); ++i) result = work_files::join_path(result, names[i]);
    return result;
  }
  return std::nullopt;
}

// Looks for any of the letters in arguments with a single dash, wherever they stand: -xdf contains
// f, while --force and a lone dash are passed over. An attached value is searched as well, so
// -Sfix also counts as having f.
bool has_short_flag_letter(std::span<const std::string> arguments, std::string_view letters) {
  return std::any_of(arguments.begin(), arguments.end(), [&](const std::string& argument) {
    return argument.size() > 1 && argument[0] == '-' && argument[1] != '-' &&
           argument.find_first_of(letters, 1) != std::string::npos;
  });
}

// Tells whether gh is pointed at another host, either by --hostname or by a repository not written
// as owner/name. The value may follow as the next argument or be attached to --repo= or -R.
bool gh_args_have_unsafe_target(std::span<const std::string> arguments) {
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string_view argument = arguments[i];
    if (argument == "--hostname" || argument.starts_with("--hostname=")) return true;
    std::optional<std::string_view> repository;
    if ((argument == "--repo" || argument == "-R") && i + 1 < arguments.size()) {
      repository = arguments[i + 1];
    } else if (argument.starts_with("--repo=") && argument.size() > 7) {
      repository = argument.substr(7);
    } else if (argument.starts_with("-R") && argument.size() > 2) {
      repository = argument.substr(2);
    }
    // Exactly one slash is required, because a form with two, host/owner/name, selects a host. A
    // colon marks a URL or an SSH address.
    if (repository && (std::count(repository->begin(), repository->end(), '/') != 1 ||
                       repository->find(':') != std::string_view::npos)) {
      return true;
    }
  }
  return false;
}

CommandDecision classify_command_program(std::string_view line, std::string_view current_folder,
                                         std::span<const std::string> roots) {
  // The shell that would run the line reads a backslash as a path separator, so containment must see one too.
  if (line.ends_with('\\')) return kPolicySyntax;
  std::vector<std::string> words;
  std::string current;
  for (const char c : line) {
    if (c == ' ' || c == '\t') {
      if (!current.empty()) words.push_back(std::move(current));
      current.clear();
    } else {
      // For example src\a.txt is judged as src/a.txt.
      current += c == '\\' ? '/' : c;
    }
  }
  if (!current.empty()) words.push_back(std::move(current));
  if (words.empty()) return kPolicySyntax;

  // The program's name is tested as well, and this comes before every program rule, so a path
  // outside the roots is reported as such even for a command that would be a read.
  for (const std::string& word : words) {
    if (!policy_word_contained(word, current_folder, roots)) return kPolicyOutside;
  }
  const std::string_view program = words.front();
  const std::span<const std::string> arguments(words.begin() + 1, words.end());

  if (policy_is_one_of(program, {"npm", "cargo"}) && !arguments.empty() && arguments[0] == "publish") {
    return kPolicyNetwork;
  }
  // The names in such a list file never appear on the line, so the containment test above could
  // not see them.
  if (policy_any_starts_with(arguments, {"--files-from", "--files0-from"})) return kPolicySyntax;
  // Following links would take the search to places that resolving the words alone does not
  // reveal.
  if (program == "rg" && (has_short_flag_letter(arguments, "L") || policy_any_is(arguments, {"--follow"}))) {
    return kPolicySyntax;
  }
  if (program == "gh") return policy_gh_decision(arguments);
  if (program == "git") {
    const CommandDecision decision = policy_git_decision(arguments);
    // Only a read needs the configuration check; the other answers are already stricter and are
    // returned as they are.
    return decision == kPolicyRead ? policy_git_configuration_check(current_folder) : decision;
  }
  const bool project_tool = policy_is_one_of(
      program, {"rustc", "cargo", "node", "pnpm", "npm", "yarn", "bun", "python", "python3", "go", "pytest"});
  if (project_tool && arguments.size() == 1 && arguments[0] == "--version") return kPolicyRead;
  // Code given on the line itself is asked about, so this must come before the general answer for
  // project tools. The same holds for the node and bun options below.
  if (policy_is_one_of(program, {"python", "python3"}) && policy_any_is(arguments, {"-c", "-e", "-E"})) {
    return kPolicySyntax;
  }
  if (policy_is_one_of(program, {"node", "bun"}) && policy_any_is(arguments, {"--print", "--eval", "-e", "-p"})) {
    return kPolicySyntax;
  }
  if (project_tool) return kPolicyProject;
  // Must come before the read list, because a preprocessor makes rg start another program. The
  // prefix is broad and also takes in --pretty.
  if (program == "rg" && std::any_of(arguments.begin(), arguments.end(), [](const std::string& a) {
        return a.size() >= 5 && a.starts_with("--pre");
      })) {
    return kPolicySyntax;
  }
  // These are canonical names: cat also stands for get-content, and cp below covers moving,
  // creating and writing files.
  if (policy_is_one_of(program, {"ls", "cat", "pwd", "echo", "rg"})) return kPolicyRead;
  if (program == "cp") return kPolicyFileChange;
  // Every name the first stage's table lets through is matched above, so this answers direct
  // callers with other programs.
  return kPolicyUnknown;
}

CommandDecision evaluate_command_policy(std::string_view line, std::string_view current_folder,
                                        std::span<const std::string> roots) {
  // Runs on the raw line before quotes are read, so a special character is refused even inside
  // quotes. The backslash is not in the set; the second stage turns it into a slash.
  if (line.empty() || line.find_first_of(kShellMetacharacters) != std::string_view::npos) return kPolicySyntax;
  auto words = policy_shell_words(line);
  if (!words) return kPolicySyntax;

  std::string name = policy_lowered(words->front());
  // Git.EXE is looked up as git.
  if (name.size() >= 4 && name.ends_with(".exe")) name.resize(name.size() - 4);
  const auto& table = policy_shell_command_table();
  const auto command = std::find_if(table.begin(), table.end(),
                                    [&](const PolicyShellCommand& c) { return policy_is_one_of(name, c.names); });
  if (command == table.end()) return kPolicyUnknown;
  if (command->screened) {
    for (std::size_t i = 1; i < words->size(); ++i) {
      const std::string& word = (*words)[i];
      // Words without a dash are operands and are left to the path checks. Switches are compared
      // whole but without regard to case: -Force passes for ls, while -la is refused as syntax.
      if (!word.starts_with('-')) continue;
      const bool known = std::any_of(command->switches.begin(), command->switches.end(),
                                     [&](std::string_view option) { return policy_equal_folded(word, option); });
      if (!known) return kPolicySyntax;
    }
  }
  if (command->decided) return *command->decided;

  // Checks the words as typed, while a backslash is still distinct, and answers before any path is
  // looked up on disk.
  for (std::size_t i = 1; i < words->size(); ++i) {
    const std::string& word = (*words)[i];
    if (policy_has_parent_step(word) || !policy_colon_acceptable(word)) return kPolicyOutside;
  }
  // Replaces an alias by one name, so the second stage needs one rule for each kind of command:
  // Get-Content a.txt becomes cat a.txt.
  std::string normalised = command->canonical.empty() ? name : std::string(command->canonical);
  for (std::size_t i = 1; i < words->size(); ++i) normalised += " " + (*words)[i];
  return classify_command_program(normalised, current_folder, roots);
}

}  // namespace nomvel::app::work_commands
