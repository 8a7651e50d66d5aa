#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "nomvel/base/one_shot.hpp"
#include "nomvel/platform/clock.hpp"
#include "nomvel/vault/password_service.hpp"
#include "nomvel/vault/transactions.hpp"

namespace {

using namespace nomvel::vault;

// A fresh temporary folder, or empty.
std::string bench_folder() {
  std::string folder = (std::filesystem::temp_directory_path() / "nomvel-vault-bench-XXXXXX").string();
  return mkdtemp(folder.data()) == nullptr ? std::string() : folder;
}

// A vault of 10,000 logins, the first at https://site0.example.
PasswordVault full_bench_vault() {
  auto vault = create_vault("bench master", KdfParams{64, 1, 1});
  static_cast<void>(add_vault_login(*vault, "https://site0.example/", "user0", "password0", "", 1));
  VaultEntry filler = vault->unlocked->entries[0];
  // Unlike the first entry's in its last byte, unlike each other in bytes 8 and 9: a repeated id does not read back.
  filler.id[15] ^= 1;
  for (std::size_t i = 1; i < kVaultEntryLimit; ++i) {
    filler.origin = "https://site" + std::to_string(i) + ".example";
    filler.username = "user" + std::to_string(i);
    filler.id[8] = static_cast<std::uint8_t>(i);
    filler.id[9] = static_cast<std::uint8_t>(i >> 8);
    vault->unlocked->entries.push_back(filler);
  }
  if (!persist_vault_entries(*vault)) std::abort();
  return std::move(*vault);
}

// One call through the vault thread's queue to its answer, on an unlocked vault of 10,000 logins read from its file:
// "matches" for a page reading, or "offer" weighing a waiting sign-in that is already saved.
void bench_vault_call(benchmark::State& state, bool offer) {
  namespace call = nomvel::ipc::desktop::passwords::password_call;
  constexpr char kProfile[] = "01HV5Q8Z6M3Y2K9T4R7W0X1B2C";
  const std::string folder = bench_folder();
  if (folder.empty()) {
    state.SkipWithError("no temporary folder");
    return;
  }
  std::filesystem::create_directory(folder + "/passwords");
  if (!save_vault_file(full_bench_vault(), folder + "/passwords/" + kProfile + ".vault")) {
    state.SkipWithError("no vault file");
    return;
  }
  auto service = start_password_vault_service(folder, {}, {KdfParams{64, 1, 1}, nullptr});
  if (!service) {
    state.SkipWithError("no vault thread");
    return;
  }
  const auto lease = make_password_lease();
  const auto ask = [&](nomvel::ipc::desktop::passwords::PasswordCall c, std::optional<PasswordPageReading> page,
                       std::optional<WaitingOffer> waiting) {
    auto reply = nomvel::base::make_reply<WorkerAnswer>();
    static_cast<void>((*service)->send(vault_request::CallJob{std::move(c), {kProfile, lease}, std::move(page),
                                                              std::move(waiting), std::nullopt,
                                                              std::move(reply.sender)}));
    return reply.receiver.recv_until(nomvel::platform::real_clock().now() + std::chrono::seconds(30));
  };
  auto unlocked = ask(call::Unlock{nomvel::ipc::SecretText("bench master", &nomvel::ipc::secret_memory())},
                      std::nullopt, std::nullopt);
  if (!unlocked || !std::holds_alternative<worker_answer::Snapshot>(*unlocked)) {
    state.SkipWithError("the vault did not unlock");
  }
  const std::string item = "01HV5Q8Z6M3Y2K9T4R7W0X1B2D";
  for (auto _ : state) {
    auto answer = offer ? ask(call::Offer{item, 1}, std::nullopt,
                              WaitingOffer{"https://site0.example", "user0", SecretText(std::string("password0"))})
                        : ask(call::Matches{item},
                              PasswordPageReading{kProfile, item, lease, "https://site0.example", "token"},
                              std::nullopt);
    if (!answer || std::holds_alternative<worker_answer::Refused>(*answer)) state.SkipWithError("refused");
    benchmark::DoNotOptimize(answer);
  }
  (*service)->shut_down_password_vault();
  std::filesystem::remove_all(folder);
}
void BM_VaultMatchesAtTenThousandEntries(benchmark::State& state) { bench_vault_call(state, false); }
void BM_VaultOfferAtTenThousandEntries(benchmark::State& state) { bench_vault_call(state, true); }
BENCHMARK(BM_VaultMatchesAtTenThousandEntries)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VaultOfferAtTenThousandEntries)->Unit(benchmark::kMicrosecond);

// One save in a vault of 10,000 logins: the working copy, the change, the reseal of the body and the file's
// replacement in a temporary folder.
void BM_VaultSaveAtTenThousandEntries(benchmark::State& state) {
  const std::string folder = bench_folder();
  if (folder.empty()) {
    state.SkipWithError("no temporary folder");
    return;
  }
  auto vault = full_bench_vault();
  const EntryId first = vault.unlocked->entries[0].id;
  VaultFileAtPath store(folder + "/bench.vault");
  auto& clock = nomvel::platform::real_clock();
  std::size_t round = 0;
  for (auto _ : state) {
    const OfferedLogin offer{"https://site0.example/", "user0", "password" + std::to_string(++round)};
    if (!update_offered_login(vault, first, offer, store, clock)) state.SkipWithError("save failed");
  }
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_VaultSaveAtTenThousandEntries)->Unit(benchmark::kMillisecond);

}  // namespace
