// The credential store's own costs: a read and a write through the sealed file holding 32 secrets (each operation
// opens, checks and unseals the whole file; a write also seals it again and replaces it with two flushes), and the
// process-wide lock taken and released without a rival.

#include <benchmark/benchmark.h>

#include <string>

#include "nomvel/platform/credentials/credential_store.hpp"
#include "nomvel/platform/credentials/sealed_file_store.hpp"
#include "nomvel/platform/fakes.hpp"

namespace {

using namespace nomvel::platform;
using namespace nomvel::platform::credentials;

constexpr int kStoredSecrets = 32;

std::string target_of(int i) { return "app.nomvel.bench.secret-" + std::to_string(i); }

// Provider keys are around a hundred bytes; a few sign-in records fill the bound.
std::string secret_of(int i) {
  return std::string(i % 8 == 0 ? kMaxCredentialBytes : 120, static_cast<char>('a' + i % 26));
}

struct FilledStore {
  ScratchDirectory scratch;
  SealedFileStore store{scratch / "credentials"};
  FilledStore() {
    for (int i = 0; i < kStoredSecrets; ++i) static_cast<void>(credential_write(store, target_of(i), secret_of(i)));
  }
};

void BM_SealedFileRead(benchmark::State& state) {
  FilledStore filled;
  int i = 0;
  for (auto _ : state) {
    auto read = credential_read(filled.store, target_of(i++ % kStoredSecrets));
    if (!read) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(read);
  }
}
BENCHMARK(BM_SealedFileRead);

void BM_SealedFileWrite(benchmark::State& state) {
  FilledStore filled;
  int i = 0;
  for (auto _ : state) {
    const int at = i++ % kStoredSecrets;
    if (!credential_write(filled.store, target_of(at), secret_of(at + 1))) state.SkipWithError("write failed");
  }
}
BENCHMARK(BM_SealedFileWrite);

void BM_UncontendedLockAndRelease(benchmark::State& state) {
  for (auto _ : state) {
    auto lock = credential_store_lock(kCredentialStoreLockWait);
    benchmark::DoNotOptimize(lock.obtained());
  }
}
BENCHMARK(BM_UncontendedLockAndRelease);

}  // namespace
