#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "nomvel/platform/clock.hpp"
#include "nomvel/vault/transactions.hpp"

namespace {

using namespace nomvel::vault;

// One save in a vault of 10,000 logins: the working copy, the change, the reseal of the body and the file's
// replacement in a temporary folder.
void BM_VaultSaveAtTenThousandEntries(benchmark::State& state) {
  std::string folder = (std::filesystem::temp_directory_path() / "nomvel-vault-bench-XXXXXX").string();
  if (mkdtemp(folder.data()) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  auto vault = create_vault("bench master", KdfParams{64, 1, 1});
  const auto first = add_vault_login(*vault, "https://site0.example/", "user0", "password0", "", 1);
  VaultEntry filler = vault->unlocked->entries[0];
  for (std::size_t i = 1; i < kVaultEntryLimit; ++i) {
    filler.origin = "https://site" + std::to_string(i) + ".example";
    filler.username = "user" + std::to_string(i);
    filler.id[8] = static_cast<std::uint8_t>(i);
    filler.id[9] = static_cast<std::uint8_t>(i >> 8);
    vault->unlocked->entries.push_back(filler);
  }
  if (!persist_vault_entries(*vault)) state.SkipWithError("persist failed");
  VaultFileAtPath store(folder + "/bench.vault");
  auto& clock = nomvel::platform::real_clock();
  std::size_t round = 0;
  for (auto _ : state) {
    const OfferedLogin offer{"https://site0.example/", "user0", "password" + std::to_string(++round)};
    if (!update_offered_login(*vault, *first, offer, store, clock)) state.SkipWithError("save failed");
  }
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_VaultSaveAtTenThousandEntries)->Unit(benchmark::kMillisecond);

}  // namespace
