/*
 * Builds a summary of a project folder: technologies, scripts, README, name, description and a
 * short file tree. detect_project_stack runs the same manifest readers on the root and then on a
 * fixed list of subfolders, and each reader adds what it finds to one shared ScanState. File
 * access goes through the ProjectFiles interface, so the scan does not depend on where the files
 * come from. The order of calls matters: the first finding of a technology, script name or
 * description is kept, and built-in script suggestions are added only after the other script
 * sources came up empty. The tree is listed last, straight into the result.
 */
#include "nomvel/app/work_lead/project_scan.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <nlohmann/json.hpp>
#include <utility>

#include "nomvel/app/work_files/grants.hpp"
#include "nomvel/app/work_lead/project_stack.hpp"
#include "nomvel/core/utf8.hpp"

namespace nomvel::app::work_lead {
namespace {

namespace u8 = ::nomvel::core::utf8;
namespace cw = ::nomvel::core::work;
namespace wf = ::nomvel::app::work_files;

// Scanned after the root, in this order. Order counts because an item found in an earlier folder
// keeps its version and manifest when a later folder names the same technology.
constexpr std::array<std::string_view, 7> kScanSubfolders = {"src-tauri", "frontend", "backend", "web",
                                                             "app",       "server",   "client"};
// Listed by precedence: scan_package_json stops at the first lockfile present, so a folder with
// both pnpm-lock.yaml and package-lock.json is reported as pnpm.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kScanLockfiles = {{
    {"pnpm-lock.yaml", "pnpm"},
    {"yarn.lock", "Yarn"},
    {"bun.lockb", "Bun"},
    {"bun.lock", "Bun"},
    {"package-lock.json", "npm"},
}};
// Section names are compared whole. The workspace-level dependency table is tested separately in
// scan_cargo_toml.
constexpr std::array<std::string_view, 3> kScanCargoSections = {"dependencies", "dev-dependencies",
                                                                "build-dependencies"};
// Tried in this order at the project root; the first one that yields text becomes the README.
constexpr std::array<std::string_view, 6> kScanReadmeNames = {"README.md", "README",     "readme.md",
                                                              "Readme.md", "README.rst", "README.txt"};
constexpr std::array<std::string_view, 3> kScanJustfileNames = {"justfile", "Justfile", ".justfile"};
// The exceptions to the rule that names starting with a dot are left out of the tree.
constexpr std::array<std::string_view, 2> kScanListedDotNames = {".github", ".gitlab-ci.yml"};
// Applied to folders only and compared case-sensitively, so a plain file called "build" is still
// listed.
constexpr std::array<std::string_view, 16> kScanHiddenFolders = {
    "node_modules",  "target", "dist",   "build", "out",         "coverage",
    "__pycache__",   "venv",   "vendor", "Pods",  "DerivedData", "bower_components",
    "site-packages", "tmp",    "logs",   "gen"};
// Folders directly under a top-level folder whose own children are shown too, for example "crates"
// inside "backend".
constexpr std::array<std::string_view, 9> kScanDeeperFolders = {"src",  "app",       "lib", "crates",  "packages",
                                                                "apps", "src-tauri", "cmd", "internal"};

// Connects the scan to the granted-file functions. It holds no state of its own, which is why one
// shared instance is enough for granted_project_files.
class GrantedProjectFiles final : public ProjectFiles {
 public:
  std::expected<wf::GrantedFileRead, wf::WorkFileError> digest_file(std::string_view path, std::size_t limit) override {
    return wf::digest_granted_file(path, limit);
  }
  bool is_file(std::string_view path) override { return wf::is_reachable_work_file(path); }
  bool is_folder(std::string_view path) override { return wf::is_reachable_work_path(path); }
  std::expected<wf::GrantedFolderListing, wf::WorkFileError> list_folder(std::string_view path) override {
    return wf::enumerate_granted_folder(path);
  }
};

template <std::size_t N>
bool scan_listed(const std::array<std::string_view, N>& list, std::string_view name) {
  return std::ranges::find(list, name) != list.end();
}

// The lines of a text, without "\n" or "\r\n"; lines are not trimmed.
template <class Visit>
void for_each_scan_line(std::string_view text, Visit visit) {
  // A final newline does not produce an extra empty line: for "a\n" the only visit is "a", then at
  // becomes 2 and the loop ends. Without a final newline, end is the text size and at steps past
  // it, which also ends the loop.
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    visit(line);
    at = end + 1;
  }
}

// The emptiness test is needed because all_of is true for an empty range.
bool is_script_name(std::string_view name) {
  return !name.empty() &&
         std::ranges::all_of(name, [](char c) { return u8::is_ascii_alnum(c) || c == '_' || c == '-'; });
}

// Splits at ASCII blanks and skips runs of them, so no token is empty. The tokens are views into
// the line and must not outlive its text.
std::vector<std::string_view> scan_tokens(std::string_view line) {
  std::vector<std::string_view> tokens;
  std::size_t at = 0;
  while (at < line.size()) {
    at = line.find_first_not_of(" \t\r\v\f", at);
    if (at == std::string_view::npos) break;
    // For the last token find_first_of returns npos; min turns that into the line's length, so at
    // ends the loop instead of wrapping round.
    const std::size_t end = std::min(line.find_first_of(" \t\r\v\f", at), line.size());
    tokens.push_back(line.substr(at, end - at));
    at = end;
  }
  return tokens;
}

// A manifest's path as the stack shows it: relative to the project folder, "/"-separated.
std::string manifest_path(std::string_view relative, std::string_view name) {
  return relative.empty() ? std::string(name) : std::string(relative) + "/" + std::string(name);
}

// Collects the findings of one scan. The stack stays in the order found until ranked_project_stack
// sorts it by role. It holds files by reference, so that object must outlive the scan.
struct ScanState {
  ProjectFiles& files;
  std::string root;
  std::vector<ProjectStackFinding> stack;
  std::vector<cw::WorkProjectScriptV1> scripts;
  std::optional<std::string> name;
  std::optional<std::string> description;

  // The first description that is not blank wins. A blank one is ignored rather than stored, so a
  // manifest read later can still supply the text.
  void take_description(std::optional<std::string> text) {
    if (description || !text) return;
    const std::string_view trimmed = u8::trim_white_space(*text);
    if (!trimmed.empty()) description = std::string(trimmed);
  }
};

void scan_package_json(ScanState& scan, std::string_view folder, std::string_view relative) {
  const std::string manifest = manifest_path(relative, "package.json");
  const auto text = read_project_text(scan.files, wf::join_path(folder, "package.json"));
  if (!text) return;
  // With exceptions turned off, broken JSON gives a discarded value that is not an object. The
  // member lookups are then skipped, but the lockfile check below still runs.
  const nlohmann::json document = nlohmann::json::parse(*text, nullptr, false);
  if (document.is_object()) {
    if (const auto found = document.find("description"); found != document.end() && found->is_string()) {
      scan.take_description(found->get<std::string>());
    }
    // A "typescript" dependency already adds a Language item through the package table. The flag
    // keeps JavaScript from being listed beside it for this manifest.
    bool typed = false;
    for (const char* member : {"dependencies", "devDependencies"}) {
      const auto found = document.find(member);
      if (found == document.end() || !found->is_object()) continue;
      // The parsed object keeps its keys in ascending byte order.
      for (const auto& [key, value] : found->items()) {
        if (key == "typescript") typed = true;
        // A dependency whose value is not a string still counts as a finding, only without a
        // version.
        std::optional<std::string> version;
        if (value.is_string()) version = value.get<std::string>();
        match_stack_table(scan.stack, key, version, manifest, kJavaScriptPackages);
      }
    }
    if (!typed) add_stack_item(scan.stack, "JavaScript", std::nullopt, "Language", std::nullopt, manifest);
    if (const auto found = document.find("scripts"); found != document.end() && found->is_object()) {
      std::size_t counted = 0;
      for (const auto& [key, value] : found->items()) {
        // Counts keys, not accepted scripts, so entries with a non-string value use up the
        // allowance too. add_project_script applies the same limit again to the list as a whole.
        if (counted++ == kProjectScriptsMax) break;
        if (value.is_string()) add_project_script(scan.scripts, key, value.get<std::string>(), "package.json");
      }
    }
  }
  for (const auto& [lockfile, manager] : kScanLockfiles) {
    if (!scan.files.is_file(wf::join_path(folder, lockfile))) continue;
    add_stack_item(scan.stack, manager, std::nullopt, "Package manager", project_fixed_host(manager),
                   manifest_path(relative, lockfile));
    // One package manager per folder is enough; the remaining names rank lower.
    break;
  }
}

// Returns the raw value text with its quotes or brackets still on. If a key is repeated in a
// section, the first entry is used.
std::optional<std::string> toml_value(const std::vector<TomlEntry>& entries, std::string_view section,
                                      std::string_view key) {
  for (const TomlEntry& entry : entries) {
    if (entry.section == section && entry.key == key) return entry.value;
  }
  return std::nullopt;
}

// Gives nothing when the key is absent and also when its value holds no quoted text, as with a
// bare true or a number.
std::optional<std::string> toml_quoted(const std::vector<TomlEntry>& entries, std::string_view section,
                                       std::string_view key) {
  const auto value = toml_value(entries, section, key);
  return value ? first_quoted_text(*value) : std::nullopt;
}

void scan_cargo_toml(ScanState& scan, std::string_view folder, std::string_view relative) {
  const std::string manifest = manifest_path(relative, "Cargo.toml");
  const auto text = read_project_text(scan.files, wf::join_path(folder, "Cargo.toml"));
  if (!text) return;
  const std::vector<TomlEntry> entries = read_toml_entries(*text);
  const auto rust_version = toml_quoted(entries, "package", "rust-version");
  // Added before the dependencies are read, so a Cargo.toml that can be read but has no known
  // packages still reports Rust.
  add_stack_item(scan.stack, "Rust", rust_version, "Language", project_fixed_host("Rust"), manifest);
  scan.take_description(toml_quoted(entries, "package", "description"));
  for (const TomlEntry& entry : entries) {
    if (!scan_listed(kScanCargoSections, entry.section) && entry.section != "workspace.dependencies") continue;
    match_stack_table(scan.stack, entry.key, toml_dependency_version(entry.value), manifest, kCargoPackages);
  }
}

// Reached only through scan_pyproject, when the same folder has no readable pyproject.toml.
void scan_requirements(ScanState& scan, std::string_view folder, std::string_view relative) {
  const std::string manifest = manifest_path(relative, "requirements.txt");
  const auto text = read_project_text(scan.files, wf::join_path(folder, "requirements.txt"));
  if (!text) return;
  add_stack_item(scan.stack, "Python", std::nullopt, "Language", project_fixed_host("Python"), manifest);
  for_each_scan_line(*text, [&](std::string_view line) {
    const std::string name = requirement_name(line);
    // Blank lines, comments and option lines come back from requirement_name as an empty name and
    // are skipped. Versions are not taken from this format.
    if (!name.empty()) match_stack_table(scan.stack, name, std::nullopt, manifest, kPythonPackages);
  });
}

void scan_pyproject(ScanState& scan, std::string_view folder, std::string_view relative) {
  const std::string manifest = manifest_path(relative, "pyproject.toml");
  const auto text = read_project_text(scan.files, wf::join_path(folder, "pyproject.toml"));
  // The two Python manifests are alternatives: once pyproject.toml can be read, requirements.txt
  // in that folder is not looked at.
  if (!text) {
    scan_requirements(scan, folder, relative);
    return;
  }
  const std::vector<TomlEntry> entries = read_toml_entries(*text);
  // The constraint is reduced to its first version number by add_stack_item: ">=3.9,<4" is stored
  // as "3.9".
  add_stack_item(scan.stack, "Python", toml_quoted(entries, "project", "requires-python"), "Language",
                 project_fixed_host("Python"), manifest);
  auto description = toml_quoted(entries, "project", "description");
  // The Poetry table is asked only when the standard project table has no quoted description.
  if (!description) description = toml_quoted(entries, "tool.poetry", "description");
  scan.take_description(std::move(description));
  if (const auto dependencies = toml_value(entries, "project", "dependencies")) {
    std::string_view rest = *dependencies;
    // Walks the array one quoted string at a time. For ["django>=4", "torch"] the opening quote is
    // at 1 and the text has 10 characters, so 1 + 10 + 2 = 13 are dropped and the rest starts at
    // the comma. Each pass removes at least the two quotes, so the loop ends.
    while (const auto quoted = first_quoted_text(rest)) {
      match_stack_table(scan.stack, requirement_name(*quoted), std::nullopt, manifest, kPythonPackages);
      // Past the closing quote of this one: its opening quote, the text, the closing quote.
      const std::size_t open = rest.find_first_of("\"'");
      rest.remove_prefix(open + quoted->size() + 2);
    }
  }
  for (const TomlEntry& entry : entries) {
    if (entry.section == "tool.poetry.dependencies") {
      match_stack_table(scan.stack, entry.key, toml_dependency_version(entry.value), manifest, kPythonPackages);
    } else if (entry.section == "project.scripts") {
      // The key is used as both name and command, since a project script is installed as a command
      // with that name; the value only names the Python function behind it.
      add_project_script(scan.scripts, entry.key, entry.key, "pyproject.toml");
    }
  }
}

void scan_go_mod(ScanState& scan, std::string_view folder, std::string_view relative) {
  const std::string manifest = manifest_path(relative, "go.mod");
  const auto text = read_project_text(scan.files, wf::join_path(folder, "go.mod"));
  if (!text) return;
  std::optional<std::string> version;
  // A first pass finds the language version, so that Go is added with it before the modules are
  // matched. The first "go " line counts: "go 1.22" gives "1.22".
  for_each_scan_line(*text, [&](std::string_view line) {
    line = u8::trim_white_space(line);
    if (!version && line.starts_with("go ")) version = std::string(u8::trim_white_space(line.substr(3)));
  });
  add_stack_item(scan.stack, "Go", version, "Language", project_fixed_host("Go"), manifest);
  for_each_scan_line(*text, [&](std::string_view line) {
    const std::vector<std::string_view> tokens = scan_tokens(line);
    // Handles both forms of a requirement: "require path version" has the path at index 1, while a
    // line inside a "require ( ... )" block has it at 0. Other lines go through the same lookup
    // and drop out because their word is not in the module table.
    const std::size_t first = !tokens.empty() && tokens[0] == "require" ? 1 : 0;
    if (tokens.size() <= first) return;
    std::optional<std::string_view> candidate;
    // The word after the path is the version. It is optional here, so a line with just a path can
    // still match. The leading "v" is removed later, turning "v1.9.1" into "1.9.1".
    if (tokens.size() > first + 1) candidate = tokens[first + 1];
    match_stack_table(scan.stack, tokens[first], candidate, manifest, kGoModules);
  });
}

void scan_tauri_conf(ScanState& scan, std::string_view folder, std::string_view relative) {
  const auto text = read_project_text(scan.files, wf::join_path(folder, "tauri.conf.json"));
  if (!text) return;
  // Added before parsing, so the mere presence of a readable tauri.conf.json reports Tauri even if
  // its JSON is broken.
  add_stack_item(scan.stack, "Tauri", std::nullopt, "Desktop shell", project_fixed_host("Tauri"),
                 manifest_path(relative, "tauri.conf.json"));
  const nlohmann::json document = nlohmann::json::parse(*text, nullptr, false);
  if (!document.is_object()) return;
  // A productName at the top level takes precedence over one inside "package". Either replaces a
  // name set by a folder scanned earlier, so "src-tauri" has the last word over the root.
  if (const auto found = document.find("productName"); found != document.end() && found->is_string()) {
    scan.name = found->get<std::string>();
    return;
  }
  const auto package = document.find("package");
  if (package == document.end() || !package->is_object()) return;
  if (const auto found = package->find("productName"); found != package->end() && found->is_string()) {
    scan.name = found->get<std::string>();
  }
}

void scan_gemfile(ScanState& scan, std::string_view folder, std::string_view relative) {
  const std::string path = wf::join_path(folder, "Gemfile");
  // Ruby depends only on the file's presence; its text is needed just for the Rails test, so an
  // unreadable Gemfile still reports the language.
  if (!scan.files.is_file(path)) return;
  const std::string manifest = manifest_path(relative, "Gemfile");
  add_stack_item(scan.stack, "Ruby", std::nullopt, "Language", project_fixed_host("Ruby"), manifest);
  const auto text = read_project_text(scan.files, path);
  // The quotes are part of the search, so a gem such as 'rails-i18n' does not count as Rails.
  if (text && (text->find("'rails'") != std::string::npos || text->find("\"rails\"") != std::string::npos)) {
    add_stack_item(scan.stack, "Rails", std::nullopt, "Framework", project_fixed_host("Rails"), manifest);
  }
}

void scan_deno(ScanState& scan, std::string_view folder, std::string_view relative) {
  for (std::string_view name : {"deno.json", "deno.jsonc"}) {
    if (!scan.files.is_file(wf::join_path(folder, name))) continue;
    add_stack_item(scan.stack, "Deno", std::nullopt, "Runtime", project_fixed_host("Deno"),
                   manifest_path(relative, name));
    return;
  }
}

void scan_candidate_folder(ScanState& scan, std::string_view relative) {
  const std::string folder = relative.empty() ? scan.root : wf::join_path(scan.root, relative);
  scan_package_json(scan, folder, relative);
  scan_cargo_toml(scan, folder, relative);
  scan_pyproject(scan, folder, relative);
  scan_go_mod(scan, folder, relative);
  scan_tauri_conf(scan, folder, relative);
  scan_gemfile(scan, folder, relative);
  scan_deno(scan, folder, relative);
}

// Must run after the candidate folders were scanned: it adds to the scripts their manifests gave,
// and names already taken are not replaced. The Makefile comes before the justfile for the same
// reason. Only files at the project root are read here.
void scan_scripts(ScanState& scan) {
  if (const auto makefile = read_project_text(scan.files, wf::join_path(scan.root, "Makefile"))) {
    add_makefile_scripts(scan.scripts, *makefile);
  }
  for (std::string_view name : kScanJustfileNames) {
    const auto justfile = read_project_text(scan.files, wf::join_path(scan.root, name));
    if (!justfile) continue;
    add_justfile_scripts(scan.scripts, *justfile);
    // Stops at the first justfile that can be read, even if it contributes no recipes.
    break;
  }
  // The standard Cargo and Go commands are a fallback for projects that define no scripts. Cargo
  // is tested first, so a root with both manifests gets the Cargo commands.
  if (!scan.scripts.empty()) return;
  if (scan.files.is_file(wf::join_path(scan.root, "Cargo.toml"))) {
    add_project_script(scan.scripts, "build", "cargo build", "Cargo");
    add_project_script(scan.scripts, "test", "cargo test", "Cargo");
    add_project_script(scan.scripts, "run", "cargo run", "Cargo");
  } else if (scan.files.is_file(wf::join_path(scan.root, "go.mod"))) {
    add_project_script(scan.scripts, "build", "go build ./...", "Go");
    add_project_script(scan.scripts, "test", "go test ./...", "Go");
  }
}

// Accepts names that can be displayed: no other dot names than the listed ones, no undecodable
// text, no control characters (0 to 31 and 127 to 159), and a limit counted in characters rather
// than bytes.
bool is_shown_entry_name(std::string_view name) {
  if (name.starts_with('.') && !scan_listed(kScanListedDotNames, name)) return false;
  std::size_t chars = 0;
  for (std::size_t at = 0; at < name.size();) {
    // The call moves at past the character it read, which is what advances the loop.
    const auto c = u8::next(name, at);
    if (!c || *c < 32 || (*c >= 127 && *c <= 159)) return false;
    ++chars;
  }
  return chars <= kProjectEntryNameChars;
}

// The tree below the project folder; a folder's entry count is remembered from its listing, so a folder listed for
// its children is not listed again to count them.
class ProjectTreeListing {
 public:
  ProjectTreeListing(ProjectFiles& files, std::string root) : files_(files), root_(std::move(root)) {}

  // Fills the tree level by level: top entries, then the children of each shown folder, then the
  // grandchildren below selected folders. Going by level spends the shared entry limit on shallow
  // entries first. A last pass gives folders with nothing shown beneath them their entry count.
  void list(ProjectScan& scan) {
    const std::vector<ProjectListedEntry> top = list_counted("");
    // Counts files directly in the project folder after filtering, including those beyond the
    // number shown; files in subfolders are not part of it.
    scan.file_count = static_cast<std::size_t>(std::ranges::count(top, false, &ProjectListedEntry::folder));
    const std::size_t shown = std::min(top.size(), kProjectTreeTopEntries);
    for (std::size_t i = 0; i < shown; ++i) add(scan.tree, top[i].name, top[i].folder);
    // Comparing before subtracting avoids unsigned wrap-around, and the second test keeps the cast
    // from losing digits.
    if (top.size() > kProjectTreeTopEntries && top.size() - kProjectTreeTopEntries <= UINT32_MAX) {
      scan.more = static_cast<std::uint32_t>(top.size() - kProjectTreeTopEntries);
    }
    std::vector<std::string> queued;
    for (std::size_t i = 0; i < shown; ++i) {
      if (!top[i].folder) continue;
      list_children(scan.tree, top[i].name, kProjectTreeChildren, &queued);
    }
    // Passing no queue is what stops the descent at the third level.
    for (const std::string& folder : queued) list_children(scan.tree, folder, kProjectTreeGrandchildren, nullptr);
    for (std::size_t i = 0; i < scan.tree.size(); ++i) {
      const cw::WorkProjectEntryV1& entry = scan.tree[i];
      // A count set by list_children is the number of children left out and must not be
      // overwritten with the total.
      if (entry.kind != cw::WorkProjectEntryKindV1::Folder || entry.more) continue;
      // The slash makes the prefix match whole path components; without it, "src-tauri/Cargo.toml"
      // would pass for a child of "src".
      const std::string prefix = entry.path + "/";
      if (std::ranges::any_of(scan.tree, [&](const auto& other) { return other.path.starts_with(prefix); })) continue;
      const std::string path = entry.path;
      // Only a folder that was not listed before costs another listing here. An empty folder
      // yields 0, which set_entry_more_count ignores.
      set_entry_more_count(scan.tree, path, count_of(path));
    }
  }

 private:
  static void add(std::vector<cw::WorkProjectEntryV1>& tree, std::string path, bool folder) {
    tree.push_back({std::move(path), folder ? cw::WorkProjectEntryKindV1::Folder : cw::WorkProjectEntryKindV1::File,
                    std::nullopt});
  }

  // Remembers the count after list_project_folder has filtered and capped the entries, so the
  // numbers shown agree with what the tree could display. The empty string stands for the root.
  std::vector<ProjectListedEntry> list_counted(const std::string& relative) {
    std::vector<ProjectListedEntry> entries =
        list_project_folder(files_, relative.empty() ? root_ : wf::join_path(root_, relative));
    counts_[relative] = entries.size();
    return entries;
  }

  std::size_t count_of(const std::string& relative) {
    if (const auto found = counts_.find(relative); found != counts_.end()) return found->second;
    return list_counted(relative).size();
  }

  // Expects the folder itself to be in the tree already, because the count of omitted children is
  // written to its entry by path.
  void list_children(std::vector<cw::WorkProjectEntryV1>& tree, const std::string& folder, std::size_t most,
                     std::vector<std::string>* queue) {
    const std::vector<ProjectListedEntry> children = list_counted(folder);
    // Space left under the limit for the whole tree, with 0 instead of an unsigned wrap-around
    // once it is full. With 7 children, most at 5 and room for 3, n is 3 and the folder gets a
    // count of 4.
    const std::size_t room = tree.size() < kProjectTreeEntries ? kProjectTreeEntries - tree.size() : 0;
    const std::size_t n = std::min({children.size(), most, room});
    for (std::size_t i = 0; i < n; ++i) {
      std::string path = folder + "/" + children[i].name;
      // Copies the path into the queue before the next statement moves it into the tree.
      if (queue && children[i].folder && scan_listed(kScanDeeperFolders, children[i].name)) queue->push_back(path);
      add(tree, std::move(path), children[i].folder);
    }
    if (children.size() > n) set_entry_more_count(tree, folder, children.size() - n);
  }

  ProjectFiles& files_;
  std::string root_;
  std::map<std::string, std::size_t, std::less<>> counts_;
};

}  // namespace

// A function-local static is created on the first call, once even with several threads, and lives
// until the program ends, so the returned reference stays valid.
ProjectFiles& granted_project_files() {
  static GrantedProjectFiles files;
  return files;
}

// A failed read and a read that brings no text both give nullopt, so callers treat an absent
// manifest and an unreadable one alike.
std::optional<std::string> read_project_text(ProjectFiles& files, std::string_view path) {
  auto read = files.digest_file(path, kProjectTextMaxBytes);
  if (!read || !read->text) return std::nullopt;
  return std::move(read->text);
}

// Filters and sorts one folder's entries: folders first, then by name without regard to case. A
// folder that cannot be listed gives an empty list, the same as an empty one.
std::vector<ProjectListedEntry> list_project_folder(ProjectFiles& files, std::string_view folder) {
  auto listing = files.list_folder(folder);
  if (!listing) return {};
  std::vector<ProjectListedEntry> entries;
  // The cap applies before filtering, so hidden names use it up as well.
  const std::size_t considered = std::min(listing->entries.size(), kProjectFolderEntriesConsidered);
  for (std::size_t i = 0; i < considered; ++i) {
    const wf::GrantedDirEntry& entry = listing->entries[i];
    const std::size_t slash = entry.path.rfind('/');
    std::string name = slash == std::string::npos ? entry.path : entry.path.substr(slash + 1);
    if (!is_shown_entry_name(name)) continue;
    if (entry.folder && scan_listed(kScanHiddenFolders, name)) continue;
    entries.push_back({std::move(name), entry.folder});
  }
  // Sorts keys with indexes and leaves the entries in place, because the comparison looks up their
  // folder flags by index. It also computes each lower-case name only once. The files "b.txt" and
  // "A.md" with the folder "src" come out as src, A.md, b.txt.
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) keys.emplace_back(u8::to_lower_full(entries[i].name), i);
  // Equal keys keep the layer's order: the index breaks the tie.
  std::ranges::sort(keys, [&](const auto& a, const auto& b) {
    if (entries[a.second].folder != entries[b.second].folder) return entries[a.second].folder;
    return a < b;
  });
  std::vector<ProjectListedEntry> sorted;
  sorted.reserve(entries.size());
  // Each index occurs once among the keys, so every entry can be moved out.
  for (const auto& key : keys) sorted.push_back(std::move(entries[key.second]));
  return sorted;
}

// Leaves the entry unchanged when the count is 0 or does not fit 32 bits, and does nothing for a
// path that is not in the tree.
void set_entry_more_count(std::vector<cw::WorkProjectEntryV1>& tree, std::string_view path, std::uint64_t count) {
  for (cw::WorkProjectEntryV1& entry : tree) {
    if (entry.path != path) continue;
    if (count >= 1 && count <= UINT32_MAX) entry.more = static_cast<std::uint32_t>(count);
    return;
  }
}

// Takes rule lines with a single plain target: "build: deps" gives "make build". A line such as "a
// b: c" is passed over because the space makes the text before the colon no valid name.
void add_makefile_scripts(std::vector<cw::WorkProjectScriptV1>& scripts, std::string_view text) {
  for_each_scan_line(text, [&](std::string_view line) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return;
    const std::string_view name = line.substr(0, colon);
    if (!is_script_name(name)) return;  // also every name opening with ".", a tab, a space or "#"
    // An assignment such as "CC:=gcc" has a valid name before the colon; the equals sign tells it
    // from a rule.
    if (line.substr(colon + 1).starts_with('=')) return;
    add_project_script(scripts, name, "make " + std::string(name), "Makefile");
  });
}

// Takes the first word before the colon, since a recipe may have parameters: "deploy env: build"
// gives "just deploy". Indented lines are recipe bodies, and lines opening with "#" or "@" are no
// recipe names.
void add_justfile_scripts(std::vector<cw::WorkProjectScriptV1>& scripts, std::string_view text) {
  for_each_scan_line(text, [&](std::string_view line) {
    if (line.empty() || line.starts_with(' ') || line.starts_with('\t') || line.starts_with('#') ||
        line.starts_with('@')) {
      return;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    const std::vector<std::string_view> words = scan_tokens(line.substr(0, colon));
    if (words.empty()) return;
    // Leaves out assignments, settings and aliases, which are all written with ":=".
    if (line.substr(colon + 1).starts_with('=')) return;
    if (!is_script_name(words.front())) return;
    add_project_script(scripts, words.front(), "just " + std::string(words.front()), "justfile");
  });
}

ProjectScan detect_project_stack(std::string_view folder, ProjectFiles& files) {
  // Positional initialisation: the values must follow the order of the fields in ScanState.
  ScanState scan{files, std::string(folder), {}, {}, std::nullopt, std::nullopt};
  scan_candidate_folder(scan, "");
  for (std::string_view subfolder : kScanSubfolders) {
    if (files.is_folder(wf::join_path(scan.root, subfolder))) scan_candidate_folder(scan, subfolder);
  }
  if (files.is_file(wf::join_path(scan.root, "Dockerfile"))) {
    add_stack_item(scan.stack, "Docker", std::nullopt, "Container", project_fixed_host("Docker"), "Dockerfile");
  }
  if (files.is_folder(wf::join_path(scan.root, ".github/workflows"))) {
    add_stack_item(scan.stack, "GitHub Actions", std::nullopt, "CI", project_fixed_host("GitHub Actions"),
                   ".github/workflows");
  }
  ProjectScan result;
  // Takes the findings away from the scan, so every stack item has to be added before this point.
  result.stack = ranked_project_stack(std::move(scan.stack));
  for (std::string_view name : kScanReadmeNames) {
    // The assignment is the condition; if no name yields text, readme ends up empty.
    if ((result.readme = read_project_text(files, wf::join_path(scan.root, name)))) break;
  }
  scan_scripts(scan);
  ProjectTreeListing(files, scan.root).list(result);
  result.scripts = std::move(scan.scripts);
  result.name = std::move(scan.name);
  result.description = std::move(scan.description);
  return result;
}

}  // namespace nomvel::app::work_lead
