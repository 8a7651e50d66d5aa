/*
 * Builds the list of tool definitions offered to the model, each a name, a prose description and a
 * JSON schema for its arguments. Small schema helpers feed object_schema, whose result goes
 * through tool into the list that computer_tool_catalogue returns. The list is built afresh on
 * each call and holds no shared state, so limits quoted in the prose and limits in the schemas
 * have to be changed together by hand. Beside the catalogue stand helpers for grouping digits,
 * reading a granted file that may be absent, and opening the session context that the tools work
 * in.
 */
#include "nomvel/app/work_computer/catalogue.hpp"

#include <nlohmann/json.hpp>

#include <initializer_list>
#include <utility>

#include "nomvel/agentic/provider_transport/lead_request.hpp"
#include "nomvel/app/work_computer/context.hpp"
#include "nomvel/app/work_files/native_access.hpp"

namespace nomvel::app::work_computer {
namespace {

using agentic::provider_transport::LeadToolDefinition;
using json = nlohmann::json;
using work_files::WorkFileError;

// The regular-expression dialect the content search implements, as `grep` names it to the model.
constexpr std::string_view kGrepDialect = "RE2 syntax";

// For arguments that the tool's own description already explains, so the schema carries no text of
// its own.
json string_schema() { return json{{"type", "string"}}; }

// The description travels inside the property, so it can state a default or a path rule for that
// one argument.
json described_string(std::string_view description) {
  return json{{"type", "string"}, {"description", description}};
}

// max_length bounds each item and max_items bounds the list. Without min_items the schema sets no
// lower bound, so an empty list is valid; python_tests uses that for its supporting files but asks
// for at least one test.
json string_list(int max_length, std::optional<int> min_items, int max_items) {
  json schema{{"type", "array"}, {"items", json{{"type", "string"}, {"maxLength", max_length}}}, {"maxItems", max_items}};
  if (min_items) schema["minItems"] = *min_items;
  return schema;
}

// Shared by git_changes and review_changes: a word added here is offered by both tools at once, so
// both must be able to carry it out.
json operation_schema() {
  return json{{"type", "string"}, {"enum", json::array({"diff", "status", "check"})}};
}

// The outer shape every tool's arguments share; the object's keys sort, so "additionalProperties" comes first.
json object_schema(json properties, std::initializer_list<const char*> required) {
  // Closing the object to additional properties makes a misspelt or invented argument a schema
  // violation instead of something silently ignored.
  json schema{{"type", "object"}, {"properties", std::move(properties)}, {"additionalProperties", false}};
  // A tool with no mandatory argument gets no "required" key at all, rather than an empty array.
  // The names are not checked against the properties, so a typing slip here would demand an
  // argument that the schema does not describe.
  if (required.size() > 0) schema["required"] = json::array();
  for (const char* name : required) schema["required"].push_back(name);
  return schema;
}

// The one place where a definition is put together, so the final false applies to every tool in
// the catalogue.
LeadToolDefinition tool(std::string_view name, std::string description, json parameters) {
  // Not strict: the schemas use bounds and optional members that strict schema modes do not admit.
  return LeadToolDefinition{std::string(name), std::move(description), std::move(parameters), false};
}

}  // namespace

// The order of the calls below is the order of the returned list. A tool's name here is what the
// model will call it by, so renaming one also affects whatever matches on that name.
std::vector<LeadToolDefinition> computer_tool_catalogue() {
  // Copied into each schema whose path follows the general rule. Tools where a missing path means
  // the working folder, such as glob and grep, describe their own instead.
  const json path = described_string("Relative to the working folder, or absolute inside a granted folder.");
  std::vector<LeadToolDefinition> tools;
  // Only saves reallocations: the constant does not limit the list, and nothing here compares it
  // with the number of tools added.
  tools.reserve(kComputerToolCount);
  tools.push_back(tool(
      "move_file",
      "Move one previously read ordinary text file (at most 64 KiB) between granted folders after approval, "
      "retaining its identity and permissions and a separate recovery copy in Trash. Never overwrites. Requires "
      "qualified macOS support; directories, binaries, cross-volume moves and Windows are unavailable.",
      object_schema({{"from", path}, {"to", path}}, {"from", "to"})));
  tools.push_back(tool(
      "trash",
      "Move one previously read text file (at most 64 KiB) to OS Trash after approval, retaining a private recovery "
      "copy. Requires qualified native support; directories, binary files, cross-volume moves and Windows are "
      "unavailable.",
      object_schema({{"path", path}}, {"path"})));
  // json::object() is needed for a tool without arguments: an empty brace pair would give a null
  // value, and "properties" has to be an object.
  tools.push_back(tool("recoveries",
                       "List private recovery receipts for the current profile and granted folders. Does not list OS "
                       "Trash or restore anything.",
                       object_schema(json::object(), {})));
  tools.push_back(tool("restore_saved",
                       "Propose restoring the saved text for a recovery receipt to its original granted path. "
                       "Requires approval and refuses to overwrite an existing file.",
                       object_schema({{"receipt", string_schema()}}, {"receipt"})));
  // The cap of 100 paths appears only in the prose, because this tool takes no limit argument;
  // grep, by contrast, lets the model choose one from 1 to 200.
  tools.push_back(tool(
      "glob",
      "Find files by name pattern, newest first: `**/*.rs`, `src/**/*.test.ts`, `Cargo.toml`. A pattern without `/` "
      "matches at any depth. Skips .gitignored, hidden and dependency folders. Returns at most 100 paths.",
      object_schema({{"pattern", string_schema()},
                     {"path", described_string("Folder to search; the working folder by default.")}},
                    {"pattern"})));
  // The dialect name is spliced in from kGrepDialect so that the prose follows the constant. The
  // backslash in the sample pattern is doubled for C++, so the model reads a single one.
  tools.push_back(tool(
      "grep",
      "Search file contents with a regular expression (" + std::string(kGrepDialect) +
          ": `fn\\s+parse`, `TODO|FIXME`; escape `(){}[].` to match them literally). Smart case unless "
          "case_insensitive. output `files` (default) lists matching files newest first; `lines` shows "
          "`path:line:text` with `context` lines around each match; `count` gives matches per file. Narrow with "
          "`glob` or `path` rather than paging.",
      object_schema(
          {{"pattern", string_schema()},
           {"path", described_string("Folder or file; the working folder by default.")},
           {"glob", described_string("Only files matching this glob, such as `*.ts`.")},
           {"output", json{{"type", "string"}, {"enum", json::array({"files", "lines", "count"})}}},
           {"context", json{{"type", "integer"}, {"minimum", 0}, {"maximum", 10}}},
           {"case_insensitive", json{{"type", "boolean"}}},
           {"limit", json{{"type", "integer"},
                          {"minimum", 1},
                          {"maximum", 200},
                          {"description", "At most this many files or lines."}}}},
          {"pattern"})));
  // The ceiling of 2000 stands both in the prose and in the schema, while the default of 400 lines
  // is told only in the prose.
  tools.push_back(tool(
      "read",
      "Read a text file as numbered lines (`12: text`); the first 400 lines unless you give offset (1-based) and "
      "limit (≤ 2000). Read before you edit or overwrite a file. Read the part you need, not whole large files.",
      object_schema({{"path", path},
                     {"offset", json{{"type", "integer"}, {"minimum", 1}}},
                     {"limit", json{{"type", "integer"}, {"minimum", 1}, {"maximum", 2000}}}},
                    {"path"})));
  // Both old and new are required, but neither has a minimum length in the schema, so an empty
  // new, which deletes the passage, is valid here.
  tools.push_back(tool(
      "edit",
      "Replace an exact passage in a file you have read. `old` must match the file exactly, whitespace included, "
      "without the line-number prefix, and occur once; include surrounding lines to make it unique, or set "
      "replace_all to change every occurrence. Keep edits minimal. The person approves each change before it is "
      "written.",
      object_schema({{"path", path},
                     {"old", string_schema()},
                     {"new", string_schema()},
                     {"replace_all", json{{"type", "boolean"}}}},
                    {"path", "old", "new"})));
  tools.push_back(tool("write",
                       "Create a file, or replace a file you have read, with its complete text. Use edit to change "
                       "part of an existing file. The person approves it before it is written.",
                       object_schema({{"path", path}, {"text", string_schema()}}, {"path", "text"})));
  // The range of 1 to 64 modules in the prose is the same pair of numbers given to string_list.
  // Supporting files are optional and may number up to 2000, and every path is limited to 1024
  // characters.
  tools.push_back(tool(
      "python_tests",
      "Run 1 to 64 selected stdlib unittest modules with supplied supporting text files in a read-only copy. "
      "Requires the qualified Apple Command Line Tools Python 3.9 runtime on macOS; Windows is unavailable. Tests "
      "use relative .py paths with ordinary ASCII module names. List every needed supporting file explicitly. No "
      "third-party dependencies, subprocesses, network, file writes, pytest or general builds. Limited to 15 "
      "seconds of execution, 256 MiB memory footprint and 64 KiB output; input preparation has separate bounded "
      "checks.",
      object_schema({{"tests", string_list(1024, 1, 64)}, {"files", string_list(1024, std::nullopt, 2000)}},
                    {"tests"})));
  tools.push_back(tool(
      "git_changes",
      "Inspect working-tree content changes against the current Git index for 1 to 64 selected relative file paths. "
      "diff shows patches, status lists content-changed paths, check finds whitespace errors. Excludes "
      "staged-versus-HEAD, untracked files, modes and filter transformations; .gitattributes files cannot be "
      "included. Only ordinary text files and supported SHA-1 index/pack layouts are admitted; protected content is "
      "withheld. Runs fixed Git operations in a protected copy, never source configuration, hooks or project code. "
      "Requires a qualified operating-system build.",
      object_schema({{"paths", string_list(4096, 1, 64)}, {"operation", operation_schema()}},
                    {"paths", "operation"})));
  tools.push_back(tool(
      "review_changes",
      "Review this part's approved edits in a protected copy: diff shows the actual before/after patch, status lists "
      "those changed files, check finds whitespace errors. This is not the original repository's status or "
      "history, and it runs no project code or tests. Project .gitattributes files cannot be included. Refuses "
      "files changed again outside these approved edits. Available only on a qualified operating-system build.",
      object_schema({{"operation", operation_schema()}}, {"operation"})));
  // Stays in the list although its text steers the model to other tools, so a call can still
  // arrive; run_bash_tool answers one with an error when it was given no runner. The timeout range
  // and default are written out here, whereas command_timeout_seconds uses named constants, so the
  // two must be kept in agreement.
  tools.push_back(tool(
      "bash",
      "Currently unavailable: commands require an OS-enforced runner to confine file and network access. Use read, "
      "glob and grep.",
      object_schema({{"command", string_schema()},
                     {"cwd", string_schema()},
                     {"timeout", json{{"type", "integer"},
                                      {"minimum", 1},
                                      {"maximum", 600},
                                      {"description", "Seconds; 120 by default."}}}},
                    {"command"})));
  return tools;
}

// Puts a comma between groups of three digits whatever the locale: 999 stays as it is and 1234567
// becomes 1,234,567.
std::string format_count_grouped(std::uint64_t count) {
  const std::string digits = std::to_string(count);
  std::string grouped;
  // Room for the digits and their commas: 7 digits need 2 commas, and 7 + 7 / 3 is 9. When the
  // length is a multiple of three this reserves one character too many, which does no harm.
  grouped.reserve(digits.size() + digits.size() / 3);
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // Counts the digits still to come, not those written. For 1234567 that is 6 at index 1 and 3
    // at index 4, so commas go in there; the test on i keeps 123456 from starting with one.
    if (i > 0 && (digits.size() - i) % 3 == 0) grouped += ',';
    grouped += digits[i];
  }
  return grouped;
}

// Separates three outcomes: text, a successful but empty optional when nothing exists at the path,
// and an error. Callers must test both layers before using the text.
std::expected<std::optional<std::string>, WorkFileError> read_granted_text_if_present(std::string_view path) {
  auto read = work_files::digest_granted_file(path, work_files::kReadLimitBytes);
  if (!read) {
    // Absence is an answer here, not a failure, so it is turned into a success holding no text.
    // Every other error is passed on unchanged.
    if (read.error() == WorkFileError::NotFound) return std::optional<std::string>();
    return std::unexpected(read.error());
  }
  // The file was read but yielded no text. Returning the empty optional as it is would make an
  // existing file look like a missing one.
  if (!read->text) return std::unexpected(WorkFileError::NotText);
  return std::move(read->text);
}

// Creates the context shared by the tools of one session. On failure no context exists, and the
// error tells why the folder was refused.
std::expected<std::shared_ptr<ComputerToolContext>, WorkFileError> open_computer_session(
    work_files::WorkFolderGrants grants, std::string_view working_folder) {
  // Resolved while grants is still intact; it is moved into the context only in the last
  // statement, so the order of these steps matters. The context keeps the resolved form of the
  // folder, not the caller's spelling.
  auto folder = work_files::resolve_granted_path(grants, working_folder, false);
  if (!folder) return std::unexpected(folder.error());
  if (!work_files::is_reachable_work_path(*folder)) return std::unexpected(WorkFileError::NotAFolder);
  return std::make_shared<ComputerToolContext>(std::move(grants), std::move(*folder));
}

}  // namespace nomvel::app::work_computer
