#include "nomvel/app/work_lead/project_scan.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/app/work_files/grants.hpp"
#include "nomvel/app/work_lead/project_stack.hpp"
#include "nomvel/platform/fakes.hpp"

namespace work_lead_project_scan_test {

using namespace nomvel::app::work_lead;
namespace cw = nomvel::core::work;
namespace fs = std::filesystem;

// A project folder on disk, at its canonical path as the grants would give it.
class ProjectFolder {
 public:
  ProjectFolder() : root_(*nomvel::app::work_files::canonical_path(scratch_ / "project")) {}

  const std::string& root() const { return root_; }
  void write(std::string_view relative, std::string_view bytes) const {
    const fs::path path = fs::path(root_) / relative;
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  void folder(std::string_view relative) const { fs::create_directories(fs::path(root_) / relative); }
  // `count` empty files named "<prefix>NN" in the folder.
  void files(std::string_view relative, int count, std::string_view prefix = "f") const {
    for (int i = 0; i < count; ++i) write(fmt_name(relative, prefix, i), "");
  }
  ProjectScan scan() const { return detect_project_stack(root_); }

 private:
  static std::string fmt_name(std::string_view relative, std::string_view prefix, int i) {
    std::string name = std::string(prefix) + (i < 10 ? "0" : "") + std::to_string(i);
    return relative.empty() ? name : std::string(relative) + "/" + name;
  }
  struct Made {
    explicit Made(const std::string& path) { fs::create_directories(path); }
  };
  nomvel::platform::ScratchDirectory scratch_;
  Made made_{scratch_ / "project"};
  std::string root_;
};

std::vector<std::string> stack_names(const ProjectScan& scan) {
  std::vector<std::string> names;
  for (const auto& item : scan.stack) names.push_back(item.name);
  return names;
}

const cw::WorkProjectStackV1* find_item(const ProjectScan& scan, std::string_view name) {
  for (const auto& item : scan.stack) {
    if (item.name == name) return &item;
  }
  return nullptr;
}

std::vector<std::string> tree_paths(const ProjectScan& scan) {
  std::vector<std::string> paths;
  for (const auto& entry : scan.tree) paths.push_back(entry.path);
  return paths;
}

const cw::WorkProjectEntryV1* find_entry(const ProjectScan& scan, std::string_view path) {
  for (const auto& entry : scan.tree) {
    if (entry.path == path) return &entry;
  }
  return nullptr;
}

TEST(ProjectScanPackageJson, DependenciesGiveTheStackInRankOrder) {
  ProjectFolder project;
  project.write("package.json",
                R"({"dependencies": {"react": "^18.2.0", "next": "14.1.0"},
                    "devDependencies": {"typescript": "~5.4.0"}})");
  const ProjectScan scan = project.scan();
  const std::vector<cw::WorkProjectStackV1> expected = {
      {"TypeScript", "5.4.0", "Language", "typescriptlang.org", "package.json"},
      {"Next.js", "14.1.0", "Framework", "nextjs.org", "package.json"},
      {"React", "18.2.0", "UI", "react.dev", "package.json"},
  };
  EXPECT_EQ(scan.stack, expected);

  ProjectFolder plain;
  plain.write("package.json", R"({"dependencies": {"express": "4"}})");
  EXPECT_EQ(stack_names(plain.scan()), (std::vector<std::string>{"JavaScript", "Express"}));
  EXPECT_EQ(find_item(plain.scan(), "JavaScript")->host, std::nullopt);
}

TEST(ProjectScanPackageJson, DescriptionAndTheFirstSixteenScriptsInKeyOrder) {
  ProjectFolder project;
  std::string scripts;
  for (int i = 16; i >= 0; --i) {
    const std::string key = "s" + std::string(i < 10 ? "0" : "") + std::to_string(i);
    if (!scripts.empty()) scripts += ",";
    scripts += "\"" + key + "\":" + (i == 3 ? "7" : "\"run " + key + "\"");
  }
  project.write("package.json", R"({"description": "   ", "scripts": {)" + scripts + "}}");
  project.write("Cargo.toml", "[package]\ndescription = \"  A small shop  \"\n");
  const ProjectScan scan = project.scan();
  EXPECT_EQ(scan.description, "A small shop");
  ASSERT_EQ(scan.scripts.size(), 15u);  // s00..s15 without the number s03; s16 is the seventeenth key
  EXPECT_EQ(scan.scripts[0], (cw::WorkProjectScriptV1{"s00", "run s00", "package.json"}));
  EXPECT_EQ(scan.scripts[3].name, "s04");
  EXPECT_EQ(scan.scripts.back().name, "s15");

  ProjectFolder first;
  first.write("package.json", R"({"description": " Web shop "})");
  first.write("Cargo.toml", "[package]\ndescription = \"Rust shop\"\n");
  EXPECT_EQ(first.scan().description, "Web shop");
}

TEST(ProjectScanPackageJson, TheFirstLockfilePresentAddsItsManager) {
  struct Row {
    std::string package_json;  // empty: none written
    std::vector<std::string> lockfiles;
    std::optional<std::string> manager;
    std::optional<std::string> manifest;
  } rows[] = {
      {"{}", {"yarn.lock", "pnpm-lock.yaml", "package-lock.json"}, "pnpm", "pnpm-lock.yaml"},
      {"{}", {"package-lock.json", "yarn.lock"}, "Yarn", "yarn.lock"},
      {"{}", {"bun.lock", "bun.lockb"}, "Bun", "bun.lockb"},
      {"{}", {"bun.lock"}, "Bun", "bun.lock"},
      {"{}", {"package-lock.json"}, "npm", "package-lock.json"},
      {"{ not json", {"yarn.lock"}, "Yarn", "yarn.lock"},
      {"", {"yarn.lock"}, std::nullopt, std::nullopt},
  };
  for (const Row& row : rows) {
    ProjectFolder project;
    if (!row.package_json.empty()) project.write("package.json", row.package_json);
    for (const auto& lockfile : row.lockfiles) project.write(lockfile, "");
    const ProjectScan scan = project.scan();
    const cw::WorkProjectStackV1* manager = nullptr;
    for (const auto& item : scan.stack) {
      if (item.role == "Package manager") manager = &item;
    }
    ASSERT_EQ(manager != nullptr, row.manager.has_value()) << row.package_json;
    if (!manager) continue;
    EXPECT_EQ(manager->name, *row.manager);
    EXPECT_EQ(manager->manifest, row.manifest);
    // An invalid document adds no language.
    EXPECT_EQ(find_item(scan, "JavaScript") != nullptr, row.package_json == "{}");
  }
}

TEST(ProjectScanManifests, CargoSectionsAndRustVersion) {
  ProjectFolder project;
  project.write("Cargo.toml",
                "[package]\n"
                "name = \"shop\"\n"
                "rust-version = \"1.75\"\n"
                "[dependencies]\n"
                "tauri.workspace = true\n"
                "tokio = { version = \"1.36\", features = [\"full\"] }\n"
                "[workspace.dependencies]\n"
                "axum = \"0.7\"\n"
                "[target.'cfg(windows)'.dependencies]\n"
                "bevy = \"0.13\"\n");
  const ProjectScan scan = project.scan();
  EXPECT_EQ(stack_names(scan), (std::vector<std::string>{"Rust", "Axum", "Tokio"}));
  EXPECT_EQ(find_item(scan, "Rust")->version, "1.75");
  EXPECT_EQ(find_item(scan, "Tokio")->version, "1.36");
  EXPECT_EQ(find_item(scan, "Axum")->host, std::nullopt);
}

TEST(ProjectScanManifests, PyprojectOrElseRequirements) {
  ProjectFolder unreadable;
  unreadable.write("pyproject.toml", std::string("[project]\0", 10));
  unreadable.write("requirements.txt", "Django>=4.2\r\nuvicorn[standard]\n-r base.txt\nflask\n");
  ProjectScan scan = unreadable.scan();
  EXPECT_EQ(stack_names(scan), (std::vector<std::string>{"Python", "Django", "Flask"}));
  EXPECT_EQ(find_item(scan, "Python")->manifest, "requirements.txt");
  EXPECT_EQ(find_item(scan, "Django")->version, std::nullopt);

  ProjectFolder readable;
  readable.write("pyproject.toml",
                 "[project]\n"
                 "requires-python = \">=3.10\"\n"
                 "dependencies = [\n"
                 "  \"fastapi>=0.110\",\n"
                 "  'numpy',\n"
                 "]\n"
                 "[project.scripts]\n"
                 "serve = \"shop.main:run\"\n"
                 "[tool.poetry]\n"
                 "description = \"Poetry shop\"\n"
                 "[tool.poetry.dependencies]\n"
                 "django = \"^4.2\"\n");
  readable.write("requirements.txt", "flask\n");
  scan = readable.scan();
  EXPECT_EQ(stack_names(scan), (std::vector<std::string>{"Python", "FastAPI", "Django", "NumPy"}));
  EXPECT_EQ(find_item(scan, "Python")->version, "3.10");
  EXPECT_EQ(find_item(scan, "Python")->manifest, "pyproject.toml");
  EXPECT_EQ(find_item(scan, "Django")->version, "4.2");
  EXPECT_EQ(scan.description, "Poetry shop");
  EXPECT_EQ(scan.scripts, (std::vector<cw::WorkProjectScriptV1>{{"serve", "serve", "pyproject.toml"}}));
}

TEST(ProjectScanManifests, GoModuleLines) {
  ProjectFolder project;
  project.write("go.mod",
                "module example.com/shop\n\n"
                "go 1.22\n\n"
                "require (\n"
                "\tgithub.com/gofiber/fiber/v2 v2.52.0\n"
                ")\n"
                "require github.com/gin-gonic/gin v1.9.1\n");
  const ProjectScan scan = project.scan();
  EXPECT_EQ(stack_names(scan), (std::vector<std::string>{"Go", "Fiber", "Gin"}));
  EXPECT_EQ(find_item(scan, "Go")->version, "1.22");
  EXPECT_EQ(find_item(scan, "Fiber")->version, "2.52.0");
  EXPECT_EQ(find_item(scan, "Gin")->version, "1.9.1");
  EXPECT_EQ(scan.scripts,
            (std::vector<cw::WorkProjectScriptV1>{{"build", "go build ./...", "Go"}, {"test", "go test ./...", "Go"}}));
}

TEST(ProjectScanManifests, TauriGemfileAndDeno) {
  ProjectFolder invalid;
  invalid.write("tauri.conf.json", "{ productName: ");
  ProjectScan scan = invalid.scan();
  EXPECT_EQ(stack_names(scan), (std::vector<std::string>{"Tauri"}));
  EXPECT_EQ(scan.name, std::nullopt);

  ProjectFolder named;
  named.write("tauri.conf.json", R"({"productName": "Alpha"})");
  named.write("src-tauri/tauri.conf.json", R"({"package": {"productName": "Beta"}})");
  scan = named.scan();
  EXPECT_EQ(scan.name, "Beta");
  EXPECT_EQ(find_item(scan, "Tauri")->manifest, "tauri.conf.json");

  ProjectFolder rails;
  rails.write("Gemfile", "source 'https://rubygems.org'\ngem 'rails', '~> 7.1'\n");
  EXPECT_EQ(stack_names(rails.scan()), (std::vector<std::string>{"Ruby", "Rails"}));
  ProjectFolder ruby;
  ruby.write("Gemfile", "gem \"sinatra\"\n");
  EXPECT_EQ(stack_names(ruby.scan()), (std::vector<std::string>{"Ruby"}));

  ProjectFolder deno;
  deno.write("deno.jsonc", "{}");
  scan = deno.scan();
  ASSERT_EQ(scan.stack.size(), 1u);
  EXPECT_EQ(scan.stack[0], (cw::WorkProjectStackV1{"Deno", std::nullopt, "Runtime", "deno.com", "deno.jsonc"}));
}

TEST(ProjectScanStack, OneTechnologyFoundTwiceKeepsItsFirstFinding) {
  ProjectFolder project;
  project.write("package.json", R"({"dependencies": {"@tauri-apps/api": "^2.0.1", "typescript": "5"}})");
  project.write("src-tauri/tauri.conf.json", R"({"productName": "Shop"})");
  project.write("src-tauri/Cargo.toml", "[dependencies]\ntauri = \"2.1\"\n");
  const ProjectScan scan = project.scan();
  EXPECT_EQ(stack_names(scan), (std::vector<std::string>{"TypeScript", "Rust", "Tauri"}));
  EXPECT_EQ(*find_item(scan, "Tauri"),
            (cw::WorkProjectStackV1{"Tauri", "2.0.1", "Desktop shell", "tauri.app", "package.json"}));
  EXPECT_EQ(find_item(scan, "Rust")->manifest, "src-tauri/Cargo.toml");
  EXPECT_EQ(scan.name, "Shop");
}

TEST(ProjectScanStack, OnlyTheProjectFolderAndItsNamedSubfoldersAreSearched) {
  ProjectFolder project;
  project.write("frontend/package.json", R"({"dependencies": {"vue": "3.4"}})");
  project.write("docs/Cargo.toml", "[package]\n");
  project.write("frontend/sub/go.mod", "go 1.22\n");
  project.write("backend/Dockerfile", "FROM scratch\n");
  project.folder("backend/.github/workflows");
  const ProjectScan scan = project.scan();
  EXPECT_EQ(stack_names(scan), (std::vector<std::string>{"JavaScript", "Vue"}));
  EXPECT_EQ(find_item(scan, "Vue")->manifest, "frontend/package.json");

  ProjectFolder top;
  top.write("Dockerfile", "FROM scratch\n");
  top.folder(".github/workflows");
  EXPECT_EQ(top.scan().stack, (std::vector<cw::WorkProjectStackV1>{
                                  {"Docker", std::nullopt, "Container", "docker.com", "Dockerfile"},
                                  {"GitHub Actions", std::nullopt, "CI", "github.com", ".github/workflows"}}));
}

TEST(ProjectScanStack, AFolderWithoutManifestsHasAnEmptyStackAndATree) {
  ProjectFolder project;
  project.write("notes.txt", "hello");
  const ProjectScan scan = project.scan();
  EXPECT_TRUE(scan.stack.empty());
  EXPECT_TRUE(scan.scripts.empty());
  EXPECT_EQ(tree_paths(scan), (std::vector<std::string>{"notes.txt"}));
  EXPECT_EQ(scan.file_count, 1u);
}

TEST(ProjectScanFiles, WhatTheLayerRefusesCountsAsAbsent) {
  const std::string valid = R"({"dependencies": {"react": "18"}})";
  std::string at_limit = valid + std::string(kProjectTextMaxBytes - valid.size(), ' ');
  struct Row {
    const char* what;
    std::string bytes;
    bool read;
  } rows[] = {
      {"at the limit", at_limit, true},
      {"one byte over", at_limit + " ", false},
      {"not UTF-8", R"({"description": "caf)" + std::string("\xe9") + R"(", "dependencies": {"react": "18"}})", false},
      {"NUL", valid + std::string(1, '\0'), false},
      {"private key", R"({"description": "-----BEGIN OPENSSH PRIVATE KEY-----", "dependencies": {"react": "18"}})",
       false},
  };
  for (const Row& row : rows) {
    ProjectFolder project;
    project.write("package.json", row.bytes);
    EXPECT_EQ(find_item(project.scan(), "React") != nullptr, row.read) << row.what;
  }
  ProjectFolder linked;
  linked.write("real/package.json", valid);
  fs::create_symlink(linked.root() + "/real/package.json", linked.root() + "/package.json");
  EXPECT_EQ(find_item(linked.scan(), "React"), nullptr);
}

TEST(ProjectScanFiles, ControlCharactersInAManifestNeverReachTheScan) {
  ProjectFolder project;
  project.write("package.json",
                R"({"description": "Map\u0007shop", "dependencies": {"react": "18.2.0\u0001"},
                    "scripts": {"dev": "vite\u0007--host", "bad\u0001name": "x"}})");
  project.write("tauri.conf.json", R"({"productName": "Map\u001bShop"})");
  const ProjectScan scan = project.scan();
  EXPECT_EQ(find_item(scan, "React")->version, std::nullopt);
  EXPECT_EQ(scan.scripts, (std::vector<cw::WorkProjectScriptV1>{{"bad name", "x", "package.json"},
                                                                {"dev", "vite --host", "package.json"}}));
  EXPECT_EQ(clip_words("Map\u001bShop", 60), "Map Shop");
}

TEST(ProjectScanScripts, MakefileRuleLines) {
  struct Row {
    const char* line;
    std::vector<cw::WorkProjectScriptV1> scripts;
  } rows[] = {
      {"build: dep", {{"build", "make build", "Makefile"}}},
      {"test-all:", {{"test-all", "make test-all", "Makefile"}}},
      {"X := 1", {}},
      {"X:= 1", {}},
      {"%.o: %.c", {}},
      {".PHONY: x", {}},
      {"\tcmd: y", {}},
      {" lint: y", {}},
      {"#dev: y", {}},
      {"$(OUT): src", {}},
      {"no colon", {}},
      {": empty", {}},
  };
  for (const Row& row : rows) {
    std::vector<cw::WorkProjectScriptV1> scripts;
    add_makefile_scripts(scripts, std::string(row.line) + "\r\n");
    EXPECT_EQ(scripts, row.scripts) << row.line;
  }
  std::string seventeen;
  for (int i = 0; i < 17; ++i) seventeen += "t" + std::to_string(i) + ":\n\techo\n";
  std::vector<cw::WorkProjectScriptV1> scripts;
  add_makefile_scripts(scripts, seventeen);
  ASSERT_EQ(scripts.size(), 16u);
  EXPECT_EQ(scripts.back().name, "t15");
}

TEST(ProjectScanScripts, JustfileRecipeHeaders) {
  struct Row {
    const char* line;
    std::vector<cw::WorkProjectScriptV1> scripts;
  } rows[] = {
      {"test arg:", {{"test", "just test", "justfile"}}},
      {"serve: build", {{"serve", "just serve", "justfile"}}},
      {"  cargo test", {}},
      {"\tcargo test", {}},
      {"@quiet:", {}},
      {"# note: x", {}},
      {"x := 'y'", {}},
      {"x:= 'y'", {}},
      {"a.b:", {}},
      {" :", {}},
  };
  for (const Row& row : rows) {
    std::vector<cw::WorkProjectScriptV1> scripts;
    add_justfile_scripts(scripts, row.line);
    EXPECT_EQ(scripts, row.scripts) << row.line;
  }
  for (const char* name : {"justfile", "Justfile", ".justfile"}) {
    ProjectFolder project;
    project.write(name, "test arg:\n  cargo test\n");
    EXPECT_EQ(project.scan().scripts, (std::vector<cw::WorkProjectScriptV1>{{"test", "just test", "justfile"}}))
        << name;
  }
}

TEST(ProjectScanScripts, SourcesInOrderAndDefaults) {
  ProjectFolder both;
  both.write("package.json", R"({"scripts": {"dev": "vite"}})");
  both.write("Makefile", "dev:\n\tgo run .\nlint:\n");
  EXPECT_EQ(both.scan().scripts,
            (std::vector<cw::WorkProjectScriptV1>{{"dev", "vite", "package.json"}, {"lint", "make lint", "Makefile"}}));

  ProjectFolder cargo;
  cargo.write("Cargo.toml", "[package]\n");
  EXPECT_EQ(cargo.scan().scripts,
            (std::vector<cw::WorkProjectScriptV1>{
                {"build", "cargo build", "Cargo"}, {"test", "cargo test", "Cargo"}, {"run", "cargo run", "Cargo"}}));
  ProjectFolder cargo_make;
  cargo_make.write("Cargo.toml", "[package]\n");
  cargo_make.write("Makefile", "release:\n");
  EXPECT_EQ(cargo_make.scan().scripts, (std::vector<cw::WorkProjectScriptV1>{{"release", "make release", "Makefile"}}));

  std::string words;
  for (int i = 0; i < 40; ++i) words += "step ";
  ProjectFolder clipped;
  clipped.write("package.json",
                R"({"scripts": {"long": ")" + words + R"(", "word": ")" + std::string(200, 'w') + "\"}}");
  const ProjectScan scan = clipped.scan();
  ASSERT_EQ(scan.scripts.size(), 1u);
  EXPECT_EQ(scan.scripts[0].name, "long");
  EXPECT_EQ(scan.scripts[0].command.size(), 159u);
  EXPECT_TRUE(scan.scripts[0].command.ends_with("step"));
}

TEST(ProjectScanReadme, TheFirstReadableNameInOrder) {
  struct Row {
    std::vector<std::pair<std::string, std::string>> files;
    std::optional<std::string> readme;
  } rows[] = {
      {{{"README.md", "upper"}, {"readme.md", "lower"}, {"README.rst", "rst"}}, "upper"},
      {{{"README.md", std::string("bad\0", 4)}, {"readme.md", "lower"}, {"README.rst", "rst"}}, "lower"},
      {{{"README.rst", "rst"}, {"README.txt", "txt"}}, "rst"},
      {{{"docs/README.md", "deep"}}, std::nullopt},
  };
  for (const Row& row : rows) {
    ProjectFolder project;
    for (const auto& [name, text] : row.files) project.write(name, text);
    EXPECT_EQ(project.scan().readme, row.readme) << row.files.front().first;
  }
}

TEST(ProjectScanTree, HiddenNamesAndOrder) {
  ProjectFolder project;
  for (const char* folder : {"node_modules", ".git", "dist", ".github", "src", "Docs", ".vscode"}) {
    project.folder(folder);
  }
  project.write("build", "");
  project.write(".gitlab-ci.yml", "");
  project.write(".env", "");
  project.write("b.txt", "");
  project.write("A.md", "");
  project.write("bad\x01name", "");
  project.write(std::string(121, 'n'), "");
  project.write(std::string(120, 'm'), "");
  const ProjectScan scan = project.scan();
  EXPECT_EQ(tree_paths(scan), (std::vector<std::string>{".github", "Docs", "src", ".gitlab-ci.yml", "A.md", "b.txt",
                                                        "build", std::string(120, 'm')}));
  EXPECT_EQ(scan.tree[0].kind, cw::WorkProjectEntryKindV1::Folder);
  EXPECT_EQ(scan.tree[3].kind, cw::WorkProjectEntryKindV1::File);
  EXPECT_EQ(scan.file_count, 5u);
  EXPECT_EQ(scan.more, std::nullopt);
  // An empty folder shows neither children nor a count.
  EXPECT_EQ(find_entry(scan, "src")->more, std::nullopt);
}

TEST(ProjectScanTree, TopLevelAndChildLimits) {
  ProjectFolder wide;
  wide.files("", 30);
  ProjectScan scan = wide.scan();
  EXPECT_EQ(scan.tree.size(), 24u);
  EXPECT_EQ(scan.more, 6u);
  EXPECT_EQ(scan.file_count, 30u);

  ProjectFolder nested;
  nested.files("top", 19);
  nested.files("top/src", 10);
  nested.files("top/zz/docs", 3);
  scan = nested.scan();
  // "src" and "zz" sort first among the top folder's 21 entries (folders first).
  EXPECT_EQ(find_entry(scan, "top")->more, 13u);
  const std::vector<std::string> paths = tree_paths(scan);
  EXPECT_EQ(std::vector<std::string>(paths.begin(), paths.begin() + 4),
            (std::vector<std::string>{"top", "top/src", "top/zz", "top/f00"}));
  EXPECT_EQ(find_entry(scan, "top/src")->more, 4u);
  EXPECT_NE(find_entry(scan, "top/src/f05"), nullptr);
  EXPECT_EQ(find_entry(scan, "top/src/f06"), nullptr);
  // "zz" is not opened deeper: it shows its count.
  EXPECT_EQ(find_entry(scan, "top/zz")->more, 1u);
  EXPECT_EQ(find_entry(scan, "top/zz/docs"), nullptr);
}

TEST(ProjectScanTree, TheDocumentedCountsOfAFolderAndItsSource) {
  ProjectFolder project;
  project.folder("top/src");
  project.files("top", 19);
  project.files("top/src", 10);
  const ProjectScan scan = project.scan();
  EXPECT_EQ(find_entry(scan, "top")->more, 12u);
  EXPECT_EQ(find_entry(scan, "top/src")->more, 4u);
  EXPECT_EQ(scan.tree.size(), 1u + 8u + 6u);
}

TEST(ProjectScanTree, AFolderWithoutRoomShowsItsEntryCount) {
  ProjectFolder project;
  // Ten top folders of twelve files: eight folders show eight each, the ninth the six that still fit, and the
  // tenth none.
  for (int i = 0; i < 10; ++i) project.files("d" + std::to_string(i), 12);
  const ProjectScan scan = project.scan();
  EXPECT_EQ(scan.tree.size(), 80u);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(find_entry(scan, "d" + std::to_string(i))->more, 4u) << i;
  EXPECT_EQ(find_entry(scan, "d8")->more, 6u);
  EXPECT_EQ(find_entry(scan, "d9")->more, 12u);
  EXPECT_EQ(find_entry(scan, "d9/f00"), nullptr);
}

TEST(ProjectScanTree, OnlyTheFirstTwoThousandEntriesOfAFolderAreConsidered) {
  ProjectFolder project;
  for (int i = 0; i < 2'010; ++i) project.write("top/x" + std::to_string(10'000 + i), "");
  const ProjectScan scan = project.scan();
  EXPECT_EQ(find_entry(scan, "top")->more, 2'000u - 8u);
}

}  // namespace work_lead_project_scan_test
