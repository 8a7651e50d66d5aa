#pragma once
// What a project folder's manifests say about the project: the stack items and scripts a scan collects and the small
// readers of manifest texts it reads them with. Nothing here touches a file: the readers take texts.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/core/work/change_objects.hpp"

namespace nomvel::app::work_lead {

inline constexpr std::size_t kProjectStackMax = 16;
inline constexpr std::size_t kProjectScriptsMax = 16;
inline constexpr std::size_t kProjectScriptNameChars = 32;
inline constexpr std::size_t kProjectScriptCommandChars = 160;
inline constexpr std::size_t kProjectVersionMaxBytes = 24;
inline constexpr std::size_t kProjectManifestMaxBytes = 160;

// A stack item as the scan finds it, with the rank of its role that orders the final list.
struct ProjectStackFinding {
  core::work::WorkProjectStackV1 item;
  std::uint8_t rank = 18;
};

// The rank of a role name: its place in the role list, 18 for any other text.
std::uint8_t project_role_rank(std::string_view role);
// A version as the stack shows it: range marks, spaces and "v" dropped from the front, cut at the first "," or
// space; none unless 1 to 24 bytes beginning with a digit and without a control character ("workspace:*" and
// "latest" are none).
std::optional<std::string> normalize_project_version(std::string_view candidate);
// Adds the item unless a technology of that name (ignoring ASCII case) is listed: the first finding wins. A manifest
// path over 160 bytes or beginning with "/" is left out.
void add_stack_item(std::vector<ProjectStackFinding>& stack, std::string_view name,
                    std::optional<std::string_view> version, std::string_view role,
                    std::optional<std::string_view> host, std::optional<std::string_view> manifest);
// The stack in rank order, equal ranks in the order found, at most 16 items.
std::vector<core::work::WorkProjectStackV1> ranked_project_stack(std::vector<ProjectStackFinding> stack);

// One row of a technology table: the package as a manifest names it, and the item it adds.
struct ProjectTechnology {
  std::string_view package;
  std::string_view name;
  std::string_view role;
  // The technology's own public site; none where the row carries none.
  std::optional<std::string_view> host;
};
// The tables of the manifests, and the host of each item the scan adds outside them, in one place: the hosts and
// the three Go module paths are this program's choice.
extern const std::span<const ProjectTechnology> kJavaScriptPackages;
extern const std::span<const ProjectTechnology> kCargoPackages;
extern const std::span<const ProjectTechnology> kPythonPackages;
extern const std::span<const ProjectTechnology> kGoModules;
// The host of an item the scan adds by a fixed rule ("Rust", "Docker", "pnpm", ...); none for "JavaScript".
std::optional<std::string_view> project_fixed_host(std::string_view name);

// Adds the first row whose package is the manifest's name ignoring ASCII case, or a prefix of it before a "/" (a
// module path with its major version); nothing when no row matches.
void match_stack_table(std::vector<ProjectStackFinding>& stack, std::string_view package,
                       std::optional<std::string_view> version, std::string_view manifest,
                       std::span<const ProjectTechnology> table);

// Adds a script unless 16 are listed or one of that very name is; a name or command that clips to nothing adds
// nothing.
void add_project_script(std::vector<core::work::WorkProjectScriptV1>& scripts, std::string_view name,
                        std::string_view command, std::string_view source);

// White space and control characters made single spaces and the ends trimmed; a text over `limit` characters keeps
// the whole words that stay under it, without an ellipsis, and a first word that alone reaches the limit leaves
// nothing.
std::string clip_words(std::string_view text, std::size_t limit);

struct TomlEntry {
  std::string section;
  std::string key;
  std::string value;
  friend bool operator==(const TomlEntry&, const TomlEntry&) = default;
};
// The (section, key, value) entries of a manifest's TOML text, in text order: a value whose brackets stay open takes
// the following lines (comment lines passed over) after one space each.
std::vector<TomlEntry> read_toml_entries(std::string_view text);
// "[" and "{" count up, "]" and "}" down; quoted text is passed over and an unquoted "#" ends the count.
std::int32_t open_bracket_depth(std::string_view text);
// The text between the first quote (double or single) and the next of the same quote.
std::optional<std::string> first_quoted_text(std::string_view text);
// A dependency's version: a plain quoted version, or an inline table's "version" member; none for a table without.
std::optional<std::string> toml_dependency_version(std::string_view value);
// A requirement line's package name, lower-cased: its leading run of letters, digits, "-", "." and "_"; empty for
// an option ("-r ...") or a comment.
std::string requirement_name(std::string_view line);

}  // namespace nomvel::app::work_lead
