#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "../tests/work_commands/git_structures.hpp"
#include "nomvel/app/work_commands/git_readers.hpp"
#include "nomvel/platform/fakes.hpp"

namespace {

using namespace nomvel::app::work_commands;
using namespace nomvel::app::work_files;
using namespace nomvel::app::work_files::testing;
namespace fs = std::filesystem;

// A granted folder holding a `.git` with one hand-written pack.
struct PackedRepository {
  nomvel::platform::ScratchDirectory scratch;
  WorkFolderGrants grants;
  std::string repo;
  explicit PackedRepository(const BuiltPack& pack) {
    KnownFolders known;
    known.profile = scratch / "home";
    repo = scratch / "home/repo";
    const std::string folder = repo + "/.git/objects/pack/pack-" + git_object_id_hex(pack.id);
    fs::create_directories(repo + "/.git/objects/pack");
    std::ofstream(folder + ".pack", std::ios::binary)
        .write(pack.pack.data(), static_cast<std::streamsize>(pack.pack.size()));
    std::ofstream(folder + ".idx", std::ios::binary)
        .write(pack.index.data(), static_cast<std::streamsize>(pack.index.size()));
    const std::string requested[] = {repo};
    grants = screen_work_folder_grants(requested, known);
  }

  // Each iteration one inspection: the repository opened, a fresh store, the ids read.
  void read_each_iteration(benchmark::State& state, const std::vector<GitObjectId>& ids) const {
    auto stop = std::make_shared<RunStopFlag>();
    for (auto _ : state) {
      auto handle = open_git_repository(grants, repo);
      if (!handle) {
        state.SkipWithError("the repository did not open");
        break;
      }
      GitInspectionBudget budget(stop);
      GitObjectStore store(*handle, budget, {});
      for (const GitObjectId& id : ids) {
        auto blob = read_git_blob(store, id);
        if (!blob) state.SkipWithError("a blob did not read");
        benchmark::DoNotOptimize(blob);
      }
    }
  }
};

// An index of 100,000 entries, the largest accepted, spread over 1,000 folders.
void BM_ParseIndexOfHundredThousandEntries(benchmark::State& state) {
  std::vector<IndexEntrySpec> entries;
  entries.reserve(kGitIndexEntriesMax);
  for (int folder = 0; folder < 1'000; ++folder) {
    for (int file = 0; file < 100; ++file) {
      IndexEntrySpec entry;
      entry.name = "src/module" + std::to_string(1'000 + folder) + "/file" + std::to_string(100 + file) + ".cpp";
      entry.id[0] = static_cast<std::uint8_t>(file);
      entries.push_back(std::move(entry));
    }
  }
  const std::string index = build_index(2, entries);
  auto stop = std::make_shared<RunStopFlag>();
  // A clock that stands still: the figure is set against the five seconds, not cut off by them.
  nomvel::platform::ManualClock clock;
  for (auto _ : state) {
    GitInspectionBudget budget(stop, clock);
    auto snapshot = parse_git_index(index, budget);
    if (!snapshot) {
      state.SkipWithError(std::string(git_inspection_message(snapshot.error())).c_str());
      break;
    }
    if (snapshot->entries.size() != kGitIndexEntriesMax) state.SkipWithError("the index lost entries");
    benchmark::DoNotOptimize(snapshot);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * index.size()));
}
BENCHMARK(BM_ParseIndexOfHundredThousandEntries)->Unit(benchmark::kMillisecond);

// A pack of 63 incompressible 1 MiB blobs (about 63 MiB): loading it (its SHA-1, every id checked) and reading every
// blob (the CRC-32 of each entry, its inflation and its id).
void BM_LoadSixtyFourMebibytePackAndReadEveryBlob(benchmark::State& state) {
  std::mt19937_64 random(7);
  std::vector<PackObjectSpec> objects;
  for (int i = 0; i < 63; ++i) {
    std::string content(kGitObjectBytesMax, '\0');
    for (char& c : content) c = static_cast<char>(random());
    objects.push_back({.id = git_blob_id(content), .type = 3, .payload = std::move(content)});
  }
  std::vector<GitObjectId> ids;
  for (const PackObjectSpec& object : objects) ids.push_back(object.id);
  PackedRepository(build_pack(objects)).read_each_iteration(state, ids);
}
BENCHMARK(BM_LoadSixtyFourMebibytePackAndReadEveryBlob)->Unit(benchmark::kMillisecond);

// The deepest accepted chain: a blob of 64 KiB under 31 offset deltas, each adding a line (each read checks the
// content's id at every level).
void BM_BlobAtDeltaDepthThirtyOne(benchmark::State& state) {
  std::vector<std::string> contents{std::string(65'536, 'x') + "\n"};
  std::vector<PackObjectSpec> objects{{.id = git_blob_id(contents[0]), .type = 3, .payload = contents[0]}};
  for (std::size_t k = 1; k <= 31; ++k) {
    const std::string base = contents.back();
    const std::string added = "line " + std::to_string(k) + "\n";
    contents.push_back(base + added);
    objects.push_back({.id = git_blob_id(contents.back()),
                       .type = 6,
                       .payload = copy_insert_delta(base.size(), 0, static_cast<std::uint32_t>(base.size()), added),
                       .base_place = k - 1});
  }
  PackedRepository(build_pack(objects)).read_each_iteration(state, {objects.back().id});
}
BENCHMARK(BM_BlobAtDeltaDepthThirtyOne)->Unit(benchmark::kMillisecond);

}  // namespace
