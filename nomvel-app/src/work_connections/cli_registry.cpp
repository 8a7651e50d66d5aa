/*
 * Finds command line tools on disk and remembers the answers for the whole process. Searches go
 * through the PATH folders first and then through a few folders under HOME, and the first
 * executable regular file wins. find_cli_tool keeps its results in one registry behind a mutex
 * until clear_cli_tool_registry empties it, while resolve_command_path searches anew on each call.
 * probe_connection_clis runs the lookups on a blocking executor and turns them into rows.
 */
#include "nomvel/app/work_connections/cli_registry.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdlib>
#include <mutex>
#include <unordered_map>

namespace nomvel::app::work_connections {

namespace {

constexpr std::array<std::string_view, 4> kRegistryHomeFolders{".local/bin", ".cargo/bin", ".bun/bin", ".volta/bin"};

struct CliRegistry {
  std::mutex lock;
  // A name that is missing has not been searched yet, while a name with an empty optional was
  // searched and not found.
  std::unordered_map<std::string, std::optional<std::string>> found;
};

CliRegistry& cli_registry() {
  static CliRegistry registry;
  return registry;
}

bool registry_is_absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

// Followed through links, as the system's own program search does.
bool registry_is_executable_file(const std::string& path) {
  struct stat info {};
  // Folders often carry the execute bit too, so access alone would accept a folder with the tool's
  // name.
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

std::vector<std::string> registry_split_path(std::string_view value) {
  std::vector<std::string> out;
  while (true) {
    const auto colon = value.find(':');
    const std::string_view entry = value.substr(0, colon);
    // Empty and relative entries are dropped, as they would depend on the current folder:
    // ":/usr/bin:bin" gives only "/usr/bin".
    if (registry_is_absolute(entry)) out.emplace_back(entry);
    if (colon == std::string_view::npos) break;
    value.remove_prefix(colon + 1);
  }
  return out;
}

std::optional<std::string> registry_search(std::string_view name, const std::vector<std::string>& folders) {
  for (const auto& folder : folders) {
    std::string candidate = folder;
    // back() needs a non-empty folder, which holds because both sources of folders pass on
    // absolute paths only.
    if (candidate.back() != '/') candidate += '/';
    candidate += name;
    if (registry_is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

asio::awaitable<std::optional<std::string>> registry_probe(asio::any_io_executor blocking, CliToolKind kind) {
  try {
    co_return co_await asio::co_spawn(
        blocking, [kind]() -> asio::awaitable<std::optional<std::string>> { co_return find_cli_tool(kind); },
        asio::use_awaitable);
  } catch (...) {
    // A search that could not run reports the tool as not found.
  }
  co_return std::nullopt;
}

}  // namespace

// The kind's number is the index into kCliToolNames, so the two must keep the same order.
std::string_view cli_tool_name(CliToolKind kind) { return kCliToolNames[static_cast<std::size_t>(kind)]; }

std::vector<std::string> cli_search_folders() {
  std::vector<std::string> folders;
  if (const char* path = std::getenv("PATH")) folders = registry_split_path(path);
  if (const char* home = std::getenv("HOME"); home != nullptr && registry_is_absolute(home)) {
    std::string base = home;
    if (base.back() != '/') base += '/';
    for (const auto folder : kRegistryHomeFolders) folders.push_back(base + std::string(folder));
  }
  return folders;
}

std::string cli_search_path_text() {
  std::string joined;
  for (const auto& folder : cli_search_folders()) {
    // A colon would split this folder in two when the text is read back, so the whole result is
    // empty. Such a folder can only come from HOME.
    if (folder.find(':') != std::string::npos) return {};
    if (!joined.empty()) joined += ':';
    joined += folder;
  }
  return joined;
}

std::optional<std::string> find_cli_tool(CliToolKind kind) {
  const std::string name(cli_tool_name(kind));
  auto& registry = cli_registry();
  {
    // The lock is released during the disk search so that other lookups need not wait. Two threads
    // may then search for the same name, and the later result stays.
    std::lock_guard lock(registry.lock);
    if (auto it = registry.found.find(name); it != registry.found.end()) return it->second;
  }
  auto result = registry_search(name, cli_search_folders());
  std::lock_guard lock(registry.lock);
  // Misses are stored as well, so a tool installed later is found only after
  // clear_cli_tool_registry.
  registry.found[name] = result;
  return result;
}

void clear_cli_tool_registry() {
  auto& registry = cli_registry();
  std::lock_guard lock(registry.lock);
  registry.found.clear();
}

std::optional<std::string> resolve_command_path(std::string_view command, std::string_view path_value) {
  if (command.empty()) return std::nullopt;
  if (registry_is_absolute(command)) {
    std::string path(command);
    if (registry_is_executable_file(path)) return path;
    return std::nullopt;
  }
  // A relative path with a slash is not looked up in the folders, just as a shell would not search
  // for it.
  if (command.find('/') != std::string_view::npos) return std::nullopt;
  return registry_search(command, registry_split_path(path_value));
}

asio::awaitable<std::vector<ipc::work::connections::WorkCliRowV1>> probe_connection_clis(
    asio::any_io_executor blocking) {
  using namespace asio::experimental::awaitable_operators;
  // The four searches run side by side on the pool; the rows keep the kinds' order whatever finishes first.
  auto [gh, git, codex, claude] =
      co_await (registry_probe(blocking, CliToolKind::Gh) && registry_probe(blocking, CliToolKind::Git) &&
                registry_probe(blocking, CliToolKind::Codex) && registry_probe(blocking, CliToolKind::Claude));
  // Must follow the order of kCliToolNames, because the loop below pairs names and paths by index.
  std::array<std::optional<std::string>, 4> paths{std::move(gh), std::move(git), std::move(codex), std::move(claude)};
  std::vector<ipc::work::connections::WorkCliRowV1> rows;
  for (std::size_t index = 0; index < kCliToolNames.size(); ++index) {
    ipc::work::connections::WorkCliRowV1 row;
    row.id = std::string(kCliToolNames[index]);
    row.status = ipc::work::connections::WorkCliStatusV1::Unknown;
    row.path = std::move(paths[index]);
    rows.push_back(std::move(row));
  }
  co_return rows;
}

}  // namespace nomvel::app::work_connections
