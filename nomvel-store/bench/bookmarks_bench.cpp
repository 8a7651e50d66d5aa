// The bookmark commands whose cost grows with the tree: a move in a folder of 5,000 siblings (it rewrites every
// position there), an import that fills a profile to its 50,000 entries, and the subtree walk at its bound of 10,000
// descendants. Each runs on a real profile file migrated through the shipped list; planting the rows before a run is
// outside the timing.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "nomvel/store/bookmarks.hpp"
#include "nomvel/store/connections.hpp"
#include "slot_stand_ins.hpp"

namespace {

using namespace nomvel::store;
namespace command = bookmark_command;

class ProfileFile {
 public:
  ProfileFile() {
    dir_ = std::filesystem::temp_directory_path() / ("nomvel-bookmarks-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    auto opened = Connection::open((dir_ / "profile-bench.sqlite").string());
    if (!opened || !set_synchronous_normal(*opened)) std::abort();
    connection_.emplace(std::move(*opened));
    if (!apply_migration_list(*connection_, test_support::walkable(profile_migration_list()))) std::abort();
  }
  ~ProfileFile() {
    connection_.reset();
    std::filesystem::remove_all(dir_);
  }
  Connection& db() { return *connection_; }
  void run(const std::string& sql) {
    if (!connection_->execute_script(sql)) std::abort();
  }
  // `n` links in folder 1, which is planted first.
  void plant_folder_of_links(int n) {
    run("DELETE FROM bookmarks; INSERT INTO bookmarks VALUES (1, NULL, 0, 'folder', NULL, 0);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(n) +
        ") INSERT INTO bookmarks (parent_id, position, title, url, added_at) "
        "SELECT 1, i, 'link ' || i, 'https://a.example/' || i, 0 FROM n;");
  }

 private:
  std::filesystem::path dir_;
  std::optional<Connection> connection_;
};

bool answered(benchmark::State& state, const StoreResult<BookmarkReply>& reply) {
  if (!reply) {
    state.SkipWithError(reply.error().display_text().c_str());
    return false;
  }
  if (std::holds_alternative<bookmark_reply::Error>(*reply)) {
    state.SkipWithError("the command was refused");
    return false;
  }
  return true;
}

// A link of a folder of 5,000 moved from one end of it to the other: every move rewrites all 5,000 positions.
void BM_MoveInFolderOf5000(benchmark::State& state) {
  ProfileFile file;
  file.plant_folder_of_links(5'000);
  std::uint32_t index = 0;
  for (auto _ : state) {
    if (!answered(state, execute_bookmark_command(file.db(), command::Move{index, 2'500, 1}))) break;
    index = index == 0 ? 4'999 : 0;
  }
}

// One import that fills an empty profile: its folder, 1,000 folders and 48,999 links, 50,000 entries. The profile is
// emptied between runs outside the timing.
void BM_Import50000(benchmark::State& state) {
  ProfileFile file;
  std::vector<BookmarkImportNode> nodes;
  for (int f = 0; f < 1'000; ++f) {
    std::vector<BookmarkImportNode> links;
    for (int l = 0; l < (f == 999 ? 48 : 49); ++l)
      links.push_back(BookmarkImportNode::link("link " + std::to_string(l),
                                               "https://a.example/" + std::to_string(f) + "/" + std::to_string(l)));
    nodes.push_back(BookmarkImportNode::folder("folder " + std::to_string(f), std::move(links)));
  }
  const command::Import import{"Imported", std::move(nodes)};
  for (auto _ : state) {
    state.PauseTiming();
    file.run("DELETE FROM bookmarks");
    state.ResumeTiming();
    auto reply = execute_bookmark_command(file.db(), import);
    if (!answered(state, reply)) break;
    if (*reply != BookmarkReply(bookmark_reply::Imported{false, 48'999})) {
      state.SkipWithError("not every link was imported");
      break;
    }
  }
}

// The subtree of a folder with 9,999 descendants: the largest answer the command gives.
void BM_SubtreeOf10000(benchmark::State& state) {
  ProfileFile file;
  file.plant_folder_of_links(9'999);
  for (auto _ : state) {
    auto reply = execute_bookmark_command(file.db(), command::Subtree{1});
    if (!answered(state, reply)) break;
    benchmark::DoNotOptimize(reply);
  }
}

BENCHMARK(BM_MoveInFolderOf5000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Import50000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SubtreeOf10000)->Unit(benchmark::kMillisecond);

}  // namespace
