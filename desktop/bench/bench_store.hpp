#pragma once
// A real store opened in a fresh folder with its storage actor started, for the benchmarks that go through the
// desktop's storage port.
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "nomvel/desktop/store_port.hpp"
#include "nomvel/store/store_client.hpp"
#include "nomvel/store/store_startup.hpp"

namespace nomvel::desktop::bench {

inline std::unique_ptr<StoreClientPort> open_bench_store(const std::filesystem::path& folder) {
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  auto hub = store::open_store_databases(folder.string(), store::WorkStorageChoice{});
  if (!hub) std::abort();
  auto client = store::start_storage_actor(std::move(*hub));
  if (!client) std::abort();
  return std::make_unique<StoreClientPort>(std::move(*client));
}

}  // namespace nomvel::desktop::bench
