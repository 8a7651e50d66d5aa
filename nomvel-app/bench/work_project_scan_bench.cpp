#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/agentic/provider_transport/lead_request.hpp"
#include "nomvel/app/work_files/grants.hpp"
#include "nomvel/app/work_lead/project.hpp"
#include "nomvel/app/work_lead/project_object.hpp"
#include "nomvel/app/work_lead/project_scan.hpp"
#include "nomvel/app/work_lead/run.hpp"
#include "nomvel/core/work/runtime.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/scoped_environment.hpp"

namespace {

using namespace nomvel::app::work_lead;
namespace wf = nomvel::app::work_files;
namespace fs = std::filesystem;

// The parent folders come first because an ofstream does not create them. Opening with trunc makes
// the file even when the bytes are empty, which is how the thousands of empty entries come to
// exist.
void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The granted-folder layer, counting what the scan asks of it.
class CountingFiles final : public ProjectFiles {
 public:
  std::expected<wf::GrantedFileRead, wf::WorkFileError> digest_file(std::string_view path, std::size_t limit) override {
    // Counted before the call, so a read that comes back as an error counts as well. The is_file
    // and is_folder questions are forwarded without being counted.
    ++reads;
    return granted_project_files().digest_file(path, limit);
  }
  bool is_file(std::string_view path) override { return granted_project_files().is_file(path); }
  bool is_folder(std::string_view path) override { return granted_project_files().is_folder(path); }
  std::expected<wf::GrantedFolderListing, wf::WorkFileError> list_folder(std::string_view path) override {
    ++listings;
    return granted_project_files().list_folder(path);
  }
  std::size_t reads = 0;
  std::size_t listings = 0;
};

// A monorepo of 24 top folders: the seven candidate folders and fifteen others of 2,000 entries each, and
// "packages" and "apps" of 80 package folders each; manifests at the top and in every candidate folder.
struct Monorepo {
  // Must stay declared above root: members are initialised in declaration order, and root's
  // initialiser reads the scratch path.
  nomvel::platform::ScratchDirectory scratch;
  std::string root = *wf::canonical_path(scratch.path());
  Monorepo() {
    const fs::path top(root);
    write_file(top / "package.json",
               R"({"description": "A monorepo", "dependencies": {"react": "^18.2.0", "next": "14.1.0"},
                   "devDependencies": {"typescript": "5.4.0", "vitest": "1"}, "scripts": {"dev": "next dev"}})");
    write_file(top / "pnpm-lock.yaml", "");
    write_file(top / "Makefile", "build:\n\tpnpm build\ntest:\n\tpnpm test\n");
    write_file(top / "README.md", "# Mono\n\nA monorepo of apps. It has packages.\n");
    write_file(top / "Dockerfile", "FROM scratch\n");
    fs::create_directories(top / ".github/workflows");
    // This list grows in stages. It holds only the seven candidates while the manifests are
    // written, and the plain folders join it afterwards, so d0 to d14 get no manifest.
    std::vector<std::string> folders = {"src-tauri", "frontend", "backend", "web", "app", "server", "client"};
    for (const std::string& candidate : folders) {
      write_file(top / candidate / "package.json", R"({"dependencies": {"express": "4.19.0"}})");
      write_file(top / candidate / "Cargo.toml", "[package]\nrust-version = \"1.75\"\n[dependencies]\ntokio = \"1\"\n");
      write_file(top / candidate / "go.mod", "go 1.22\nrequire github.com/gin-gonic/gin v1.9.1\n");
    }
    for (int i = 0; i < 15; ++i) folders.push_back("d" + std::to_string(i));
    // All 22 folders get 2,000 empty files, 44,000 in total. A candidate folder therefore ends
    // with 2,003 files, its three manifests included.
    for (const std::string& folder : folders) {
      for (int i = 0; i < 2'000; ++i) write_file(top / folder / ("f" + std::to_string(i)), "");
    }
    for (const char* group : {"packages", "apps"}) {
      // Gives paths such as packages/p0/package.json up to apps/p79/package.json, 160 small
      // manifests one level deeper than those of the candidate folders.
      for (int i = 0; i < 80; ++i) write_file(top / group / ("p" + std::to_string(i)) / "package.json", "{}");
    }
  }
};

void BM_DetectProjectStackMonorepo(benchmark::State& state) {
  const Monorepo repo;
  CountingFiles files;
  std::size_t entries = 0;
  for (auto _ : state) {
    // Reset on each pass, so the counters reported after the loop are those of one scan, the last,
    // and do not grow with the number of iterations.
    files.listings = 0;
    files.reads = 0;
    const ProjectScan scan = detect_project_stack(repo.root, files);
    // Kept outside the loop because the scan itself is destroyed at the end of each pass.
    entries = scan.tree.size();
    benchmark::DoNotOptimize(scan);
  }
  state.counters["listings"] = static_cast<double>(files.listings);
  state.counters["reads"] = static_cast<double>(files.reads);
  state.counters["tree_entries"] = static_cast<double>(entries);
}
BENCHMARK(BM_DetectProjectStackMonorepo)->Unit(benchmark::kMillisecond);

namespace ids = nomvel::core::work::ids;
namespace rt = nomvel::core::work::runtime;

// A store that takes every step at once.
class TakingSteps final : public WorkStepStore {
 public:
  // Answers with the id the request already carries and never refuses, so no step of the run waits
  // on a real store.
  asio::awaitable<std::expected<ids::WorkStepId, nomvel::core::work::WorkRefusal>> send(StepRequest request) override {
    co_return request.step.id;
  }
};

// The Work holds no object yet, and the scan is the one made before the loop: what is timed is the tool around it.
class ReadyProjectWork final : public ProjectToolWork {
 public:
  explicit ReadyProjectWork(ProjectScan scan) : scan_(std::move(scan)) {}
  asio::awaitable<std::optional<std::vector<rt::WorkExecutionFact>>> read_work_requests() override {
    // An engaged optional around an empty list: the read succeeded and found nothing, which
    // differs from nullopt.
    co_return std::vector<rt::WorkExecutionFact>{};
  }
  // Ignores the folder asked for and returns a copy of the stored scan, so the cost of copying it
  // is part of the timed call.
  asio::awaitable<std::optional<ProjectScan>> scan_folder(std::string) override { co_return scan_; }

 private:
  ProjectScan scan_;
};

void BM_RunProjectToolOutsideTheScan(benchmark::State& state) {
  const Monorepo repo;
  // HOME points at the monorepo for the whole benchmark. Being declared after repo, this is
  // destroyed first, while the tree still exists.
  nomvel::platform::ScopedEnvironmentVariable home{"HOME", repo.root.c_str()};
  auto work = std::make_shared<ReadyProjectWork>(detect_project_stack(repo.root));
  for (auto _ : state) {
    // A fresh setup, run, provider and io_context are made for each round with the clock stopped.
    // The setup is moved into the run, so it could not serve a second round. Their destruction at
    // the end of the loop body happens with the clock running and is timed.
    state.PauseTiming();
    WorkRunSetup setup;
    setup.limits.operations = 48;
    setup.folders = std::make_shared<FileSystemFolderScreening>();
    setup.chosen_folders = {repo.root + "/app"};
    auto run = new_work_run_handle(
        ids::WorkExecutionId::generate(), ids::WorkAttemptId::generate(), ids::WorkPlanNodeId::generate(), "reply",
        nomvel::core::work::WorkOutputReview::Mechanical, std::make_shared<TakingSteps>(), std::move(setup));
    ProjectToolProvider provider(nullptr, work);
    asio::io_context io;
    state.ResumeTiming();
    bool placed = false;
    // co_spawn only queues the call; it runs inside io.run() on this thread, which returns once no
    // work is left. The handler can therefore capture placed by reference, and a call that never
    // completes leaves it false and is reported as an error.
    asio::co_spawn(
        io,
        provider.call(
            nomvel::agentic::provider_transport::LeadToolCall{"c1", "describe_project", nlohmann::json::object()}, run),
        [&](std::exception_ptr, ToolCallResult result) { placed = !result.is_error; });
    io.run();
    if (!placed) state.SkipWithError("the project was not placed");
  }
}
BENCHMARK(BM_RunProjectToolOutsideTheScan)->Unit(benchmark::kMillisecond);

}  // namespace
