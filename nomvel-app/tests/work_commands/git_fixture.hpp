/*
 * Makes one repository per instance: it creates the folder, runs `git init` there and screens a
 * grant for the parent folder, so that readers can open it through `grants()` and `repo()`. Tests
 * then shape it in two ways that meet on disk: commands run by the real `git`, and raw bytes
 * written below `.git`. The raw writes do not check that the bytes fit the id or name they are
 * stored under, which lets tests store broken objects and packs.
 */
#pragma once
// Repositories made by the real `git` in a granted scratch folder, with the hand-written structures beside them.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "git_structures.hpp"
#include "nomvel/app/work_files/git_metadata.hpp"
#include "work_files/work_tree.hpp"

namespace nomvel::app::work_files::testing {

// A repository made by `git init` in a granted Projects folder.
class GitFixture {
 public:
  explicit GitFixture(std::string_view name = "repo")
      : relative_("home/Projects/" + std::string(name)), repo_(tree_.at(relative_)) {
    // The folder must exist before `git init`, because `git()` starts with a `cd` into it.
    std::filesystem::create_directories(repo_);
    git("init -q");
    const std::vector<std::string> requested = {tree_.at("home/Projects")};
    grants_ = screen_work_folder_grants(requested, tree_.known());
  }

  const WorkTree& tree() const { return tree_; }
  const std::string& repo() const { return repo_; }
  const WorkFolderGrants& grants() const { return grants_; }
  std::string git_path(std::string_view relative) const { return repo_ + "/.git/" + std::string(relative); }

  // `git {arguments}` in the repository with no system or global configuration; its exit status.
  int git(std::string_view arguments) const {
    const std::string command = "cd '" + repo_ +
                                "' && env GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null git -c user.name=t "
                                "-c user.email=t@example.invalid -c init.defaultBranch=main " +
                                std::string(arguments) + " >/dev/null 2>&1";
    // On POSIX this is a wait status, so compare it with 0 only: exit code 1 arrives as 256.
    return std::system(command.c_str());
  }
  std::string git_output(std::string_view arguments) const {
    // The arguments reach the shell unquoted, so a glob such as `*.idx` expands relative to the
    // repository.
    const std::string command = "cd '" + repo_ + "' && env GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null git " +
                                std::string(arguments) + " 2>/dev/null";
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
      char buffer[4096];
      std::size_t n = 0;
      while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
      ::pclose(pipe);
    }
    return out;
  }

  void write(std::string_view relative, std::string_view bytes) const {
    tree_.write(relative_ + "/" + std::string(relative), bytes);
  }
  std::string read_git(std::string_view relative) const { return read_file(git_path(relative)); }
  // Replaces a file below `.git` (Git leaves its objects read-only).
  void write_git(std::string_view relative, std::string_view bytes) const {
    const std::filesystem::path path = git_path(relative);
    std::filesystem::create_directories(path.parent_path());
    // A read-only file cannot be reopened with "wb", but removing it needs write access to the
    // folder only. A missing file is no error here.
    std::filesystem::remove(path);
    std::FILE* file = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
  }
  void write_loose(const GitObjectId& id, std::string_view compressed) const {
    // An id beginning 42ab is stored as `objects/42/ab...`: two hex digits for the folder, the
    // other 38 for the file.
    const std::string hex = git_object_id_hex(id);
    write_git("objects/" + hex.substr(0, 2) + "/" + hex.substr(2), compressed);
  }
  void write_pack(const BuiltPack& pack) const {
    const std::string base = "objects/pack/pack-" + git_object_id_hex(pack.id);
    write_git(base + ".pack", pack.pack);
    write_git(base + ".idx", pack.index);
  }

  static std::string read_file(const std::string& path) {
    std::string out;
    if (std::FILE* file = std::fopen(path.c_str(), "rb")) {
      char buffer[65536];
      std::size_t n = 0;
      while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) out.append(buffer, n);
      std::fclose(file);
    }
    return out;
  }

 private:
  // Declaration order matters: `repo_` is initialised from `tree_` and `relative_`, so both must
  // stay above it.
  WorkTree tree_;
  std::string relative_;
  std::string repo_;
  WorkFolderGrants grants_;
};

}  // namespace nomvel::app::work_files::testing
