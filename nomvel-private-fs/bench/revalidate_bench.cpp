// The cost of checking a namespace again, which every operation pays twice. The scratch home makes a chain of six
// folders: "/", the temporary folder, the scratch folder, "home", the marker folder and the application folder.

#include <benchmark/benchmark.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "nomvel/private_fs/native_storage.hpp"

namespace {

using namespace nomvel::private_fs;

void BM_RevalidateNamespace(benchmark::State& state) {
  std::string root = (std::filesystem::temp_directory_path() / "nomvel-private-fs-bench-XXXXXX").string();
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
    if (!ns) {
      state.SkipWithError(std::string(private_fs_error_text(ns.error())).c_str());
    } else {
      state.counters["folders"] = static_cast<double>(ns->chain.size());
      for (auto _ : state) {
        if (!revalidate_namespace(*ns)) {
          state.SkipWithError("revalidation failed");
          break;
        }
      }
    }
  }
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_RevalidateNamespace)->Unit(benchmark::kMicrosecond);

}  // namespace
