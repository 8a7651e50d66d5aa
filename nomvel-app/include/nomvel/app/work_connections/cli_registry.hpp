#pragma once
// The four command-line tools Work knows by kind, found on this machine and remembered for the life of the process;
// the same search folders make the PATH handed to local MCP servers. Nothing here ever runs a tool: a found tool's
// status stays unknown, because command-line connections are refused until their access is confined.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/ipc/work_connections.hpp"

namespace nomvel::app::work_connections {

enum class CliToolKind : std::uint8_t { Gh = 0, Git = 1, Codex = 2, Claude = 3 };
inline constexpr std::array<std::string_view, 4> kCliToolNames{"gh", "git", "codex", "claude"};
std::string_view cli_tool_name(CliToolKind kind);

// PATH's absolute entries in order, then HOME's ".local/bin", ".cargo/bin", ".bun/bin" and ".volta/bin" when HOME
// is set and absolute. Duplicates stay; the first wins a search.
std::vector<std::string> cli_search_folders();
// Those folders joined with ":"; empty when one of them holds ":" (it could not be told apart) or no folder is left.
std::string cli_search_path_text();

// Blocking: the remembered result, else a search of `cli_search_folders` for a regular file of the tool's name that
// the user may execute; the result is remembered also when nothing was found.
std::optional<std::string> find_cli_tool(CliToolKind kind);
void clear_cli_tool_registry();

// Blocking: an absolute command that names an executable regular file as is; a bare name (no "/") searched in the
// ":"-separated folders of `path_value`, absolute ones only; anything else none.
std::optional<std::string> resolve_command_path(std::string_view command, std::string_view path_value);

// The four rows of the connections view, gh, git, codex and claude: the path found or none, status unknown, no
// account and no version. The searches run on `blocking`. The caller clears the registry first.
asio::awaitable<std::vector<ipc::work::connections::WorkCliRowV1>> probe_connection_clis(
    asio::any_io_executor blocking);

}  // namespace nomvel::app::work_connections
