// The Keychain's save and load of the largest secret (65,536 bytes: 26 chunks, with the enumerations and the two
// sweeps of a save) on each store. Each call holds the process-wide credential lock from start to end, so its time is
// the time every other credential caller (the provider keys among them) may wait. The store held in memory gives the
// Keychain's own share; the sealed file opens, checks and unseals the whole file for every read and seals and
// replaces it for every write; the Secret Service case runs only where a secret service answers on the session bus
// (the conformance run starts one with dbus-run-session and gnome-keyring-daemon).

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "nomvel/mcp/keychain.hpp"
#include "nomvel/platform/credentials/sealed_file_store.hpp"
#include "nomvel/platform/credentials/secret_service_store.hpp"
#include "nomvel/platform/credentials/store_choice.hpp"
#include "nomvel/platform/fake_credential_store.hpp"
#include "nomvel/platform/fakes.hpp"

namespace {

using namespace nomvel;
using namespace nomvel::mcp;

constexpr std::string_view kProfile = "01HZX3K7M8N9P0Q1R2S3T4V5W6";

std::string largest_secret() {
  std::string value(kMaxKeychainSecretBytes, 'k');
  for (std::size_t i = 0; i < value.size(); ++i) value[i] = static_cast<char>('a' + i % 26);
  return value;
}

enum class Backend { memory, sealed_file, secret_service };

// The store of a run, with a scratch folder for the sealed file; null when the backend is not there.
struct BenchStore {
  platform::ScratchDirectory scratch;
  std::shared_ptr<CredentialStore> store;
  explicit BenchStore(Backend backend) {
    switch (backend) {
      case Backend::memory: store = std::make_shared<platform::credentials::FakeCredentialStore>(); break;
      case Backend::sealed_file:
        store = std::make_shared<platform::credentials::SealedFileStore>(scratch / "credentials");
        break;
      case Backend::secret_service:
        store = platform::credentials::SecretServiceStore::connect(platform::credentials::kSecretServiceAnswerWait);
        break;
    }
  }
};

void BM_KeychainSave65536(benchmark::State& state) {
  BenchStore bench(static_cast<Backend>(state.range(0)));
  if (!bench.store) {
    state.SkipWithError("no secret service answers on the session bus");
    return;
  }
  const std::string value = largest_secret();
  for (auto _ : state) {
    if (!save_connection_secret(*bench.store, kProfile, "github", "bearer", value)) state.SkipWithError("save failed");
  }
  static_cast<void>(delete_connection_secrets(*bench.store, kProfile, "github"));
}
BENCHMARK(BM_KeychainSave65536)->ArgName("backend")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_KeychainLoad65536(benchmark::State& state) {
  BenchStore bench(static_cast<Backend>(state.range(0)));
  if (!bench.store) {
    state.SkipWithError("no secret service answers on the session bus");
    return;
  }
  if (!save_connection_secret(*bench.store, kProfile, "github", "bearer", largest_secret())) {
    state.SkipWithError("save failed");
    return;
  }
  for (auto _ : state) {
    auto loaded = load_connection_secret(*bench.store, kProfile, "github", "bearer");
    if (!loaded) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(loaded);
  }
  static_cast<void>(delete_connection_secrets(*bench.store, kProfile, "github"));
}
BENCHMARK(BM_KeychainLoad65536)->ArgName("backend")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace
