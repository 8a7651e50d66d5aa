// The updater's two large reads: verifying a 128 MiB release (prehashed, as the tool signs by default) and reading a
// retained release of that size back from its file.
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "nomvel/desktop/updater.hpp"

namespace updater_bench {

using namespace nomvel::desktop;

// A fresh key pair signs the payload in memory, and the resulting texts go straight to the
// verification being timed. The other benchmark writes its file once and times only the reading,
// with the same metadata on both sides. Both use one shared payload of the largest size allowed.
// The encoder sizes its buffer for the terminating zero libsodium writes and then cuts that byte
// off: three input bytes need five characters of room, and four are kept.
std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

// A minisign key and a prehashed signature of `payload`, as Base64 texts of their files.
std::pair<std::string, std::string> signed_by_new_key(const std::string& payload) {
  (void)sodium_init();
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  // The same eight bytes go into the key and the signature, since minisign matches the two by this
  // id.
  const std::string id(8, '\x07');
  const std::string key_file = "untrusted comment: bench\n" +
                               base64("Ed" + id + std::string(reinterpret_cast<char*>(pk), sizeof pk)) + "\n";
  // Prehashing means that Ed25519 signs only this 64-byte BLAKE2b digest, however long the payload
  // is.
  unsigned char digest[crypto_generichash_BYTES_MAX];
  crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(payload.data()), payload.size(),
                     nullptr, 0);
  unsigned char signature[crypto_sign_BYTES];
  crypto_sign_detached(signature, nullptr, digest, sizeof digest, sk);
  const std::string comment = "bench";
  // The second signature covers the 64 raw bytes of the first followed by the comment, 69 bytes
  // here. The "trusted comment: " label is not part of it, so the comment written to the file
  // below must be this same text.
  std::string global_message(reinterpret_cast<char*>(signature), sizeof signature);
  global_message += comment;
  unsigned char global[crypto_sign_BYTES];
  crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_message.data()),
                       global_message.size(), sk);
  // "ED" marks a prehashed signature, while the key above carries "Ed".
  const std::string signature_file =
      "untrusted comment: bench\n" + base64("ED" + id + std::string(reinterpret_cast<char*>(signature), sizeof signature)) +
      "\ntrusted comment: " + comment + "\n" + base64(std::string(reinterpret_cast<char*>(global), sizeof global)) + "\n";
  // The lines inside are already Base64, so the key and signature bytes end up encoded twice.
  return {base64(key_file), base64(signature_file)};
}

const std::string& payload() {
  // Built on the first call and returned by reference, so the 128 MiB are neither allocated again
  // nor copied in the loops.
  static const std::string bytes(kUpdatePayloadLimit, '\x5a');
  return bytes;
}

void BM_VerifyLargestRelease(benchmark::State& state) {
  const auto [key, signature] = signed_by_new_key(payload());
  for (auto _ : state) {
    const auto verified = verify_update_signature(payload(), key, signature);
    if (!verified) state.SkipWithError(verified.error().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload().size()));
}
BENCHMARK(BM_VerifyLargestRelease)->Unit(benchmark::kMillisecond);

void BM_ReadLargestRetainedRelease(benchmark::State& state) {
  const auto path = (std::filesystem::temp_directory_path() / ("nomvel-bench-pending-" + std::to_string(::getpid())))
                        .string();
  const std::string metadata = R"({"version":"1.2.3","url":"https://github.com/o/r/releases/download/v1.2.3/a"})";
  if (!write_retained_update(path, metadata, payload())) state.SkipWithError("the retained file was not written");
  for (auto _ : state) {
    auto read = read_retained_update(path, metadata);
    // The read can succeed and still hold no release, so both the result and the value inside it
    // are tested.
    if (!read || !*read) state.SkipWithError("the retained file was not read");
    benchmark::DoNotOptimize(read);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload().size()));
  // Every iteration reads this one file, so it is removed only after the loop.
  std::filesystem::remove(path);
}
BENCHMARK(BM_ReadLargestRetainedRelease)->Unit(benchmark::kMillisecond);

}  // namespace updater_bench
