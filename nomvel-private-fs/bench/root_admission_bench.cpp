// The admission guard's cost around an empty operation: two proofs of the root and of the database file, each a
// revalidation of the whole folder chain with fresh opens by name, and the namespace lock taken twice.

#include <benchmark/benchmark.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "nomvel/private_fs/root_admission.hpp"
#include "nomvel/private_fs/work_files.hpp"

namespace root_admission_bench {

using namespace nomvel::private_fs;

void BM_GuardedEmptyOperation(benchmark::State& state) {
  std::string root = (std::filesystem::temp_directory_path() / "nomvel-root-admission-bench-XXXXXX").string();
  if (mkdtemp(root.data()) == nullptr) {
    state.SkipWithError("no scratch folder");
    return;
  }
  const std::string home = root + "/home";
  std::filesystem::create_directory(home);
  std::filesystem::permissions(home, std::filesystem::perms::owner_all);
  setenv("HOME", home.c_str(), 1);
  struct statfs info {};
  statfs(root.c_str(), &info);
  NativeStorageOptions options;
  options.file_systems = {static_cast<std::uint64_t>(info.f_type)};
  {
    auto ns = open_native_storage_root(StorageAppKind::App, std::nullopt, options);
    auto node = ns ? ensure_work_database_file(*ns) : std::unexpected(ns.error());
    if (!node) {
      state.SkipWithError(std::string(private_fs_error_text(node.error())).c_str());
    } else {
      auto shared = std::make_unique<NativeStorageRoot>(std::move(*ns));
      FileNodeIdentity identity(*node);
      for (auto _ : state) {
        auto answer = run_with_root_admission(identity, *shared, 0, [] { return 0; });
        if (!answer) {
          state.SkipWithError("admission refused");
          break;
        }
        benchmark::DoNotOptimize(answer);
      }
    }
  }
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_GuardedEmptyOperation)->Unit(benchmark::kMicrosecond);

}  // namespace root_admission_bench
