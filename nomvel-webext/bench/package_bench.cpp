/*
 * Times three package operations: reading a signed package from memory, extracting an archive of
 * many small files, and digesting a folder of large ones. The package is assembled here byte by
 * byte, with a fresh key and a real signature, so the reader has genuine proofs to verify. Each
 * benchmark prepares its input before its loop and reports throughput from the payload size times
 * the iterations.
 */
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "../tests/zip_writer.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/webext/crx.hpp"
#include "nomvel/webext/package_archive.hpp"

namespace {

namespace package_bench = nomvel::webext;

// Emits seven bits per byte, lowest group first, with the high bit set while more follow: 300
// becomes AC 02. The do-while makes zero one byte instead of none.
std::string package_bench_varint(std::uint64_t value) {
  std::string out;
  do {
    const auto low = static_cast<unsigned char>(value & 0x7f);
    value >>= 7;
    out += static_cast<char>(value != 0 ? low | 0x80 : low);
  } while (value != 0);
  return out;
}
// A length-delimited protobuf field: the tag is the number shifted left by three, plus wire type
// 2. Field 3 gives 26, one byte; field 10000 gives 80002, the bytes 82 F1 04.
std::string package_bench_field(std::uint64_t number, std::string_view bytes) {
  return package_bench_varint(number << 3 | 2) + package_bench_varint(bytes.size()) + std::string(bytes);
}
std::string package_bench_le32(std::uint32_t value) {
  std::string out;
  for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
  return out;
}

// A signed package of 256 MiB: one P-256 proof over a payload that begins like a zip.
std::string package_bench_crx() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  unsigned char* der = nullptr;
  const int der_length = i2d_PUBKEY(key, &der);
  const std::string spki(reinterpret_cast<char*>(der), static_cast<std::size_t>(der_length));
  // i2d_PUBKEY allocated this buffer because `der` was null; the key's bytes are already copied
  // into `spki`.
  OPENSSL_free(der);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(spki.data()), spki.size(), digest);
  // The declared identifier is the first 16 bytes of the key's SHA-256, so it matches the proof
  // below.
  const std::string signed_data = package_bench_field(1, std::string(reinterpret_cast<char*>(digest), 16));
  std::string archive("PK\x03\x04", 4);
  // Leaves 1024 bytes for the 12-byte prefix and the header, keeping the whole package within
  // kCrxMaxBytes.
  archive.resize(static_cast<std::size_t>(package_bench::kCrxMaxBytes) - 1024, 'z');
  // The explicit length 16 keeps the terminating NUL, which is part of the signed message.
  const std::string message = std::string("CRX3 SignedData\0", 16) +
                              package_bench_le32(static_cast<std::uint32_t>(signed_data.size())) + signed_data +
                              archive;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  std::size_t length = 0;
  EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, key);
  // With a null output this call only reports the largest signature size. A DER-encoded ECDSA
  // signature varies in length, so the string is cut to the real length after the second call.
  EVP_DigestSign(context, nullptr, &length, reinterpret_cast<const unsigned char*>(message.data()), message.size());
  std::string signature(length, '\0');
  EVP_DigestSign(context, reinterpret_cast<unsigned char*>(signature.data()), &length,
                 reinterpret_cast<const unsigned char*>(message.data()), message.size());
  signature.resize(length);
  EVP_MD_CTX_free(context);
  EVP_PKEY_free(key);
  // `signed_data` must go in byte for byte as it was signed, or the signature would not verify.
  const std::string header = package_bench_field(3, package_bench_field(1, spki) + package_bench_field(2, signature)) +
                             package_bench_field(10000, signed_data);
  return "Cr24" + package_bench_le32(3) + package_bench_le32(static_cast<std::uint32_t>(header.size())) + header +
         archive;
}

void BM_ReadCrx3Package256MiB(benchmark::State& state) {
  const std::string package = package_bench_crx();
  for (auto _ : state) {
    auto read = package_bench::read_crx3_package(package);
    if (!read) state.SkipWithError(read.error().message().c_str());
    benchmark::DoNotOptimize(read);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * package.size()));
}
BENCHMARK(BM_ReadCrx3Package256MiB)->Unit(benchmark::kMillisecond);

void BM_ExtractTwentyThousandEntries(benchmark::State& state) {
  std::vector<package_bench::zip_writer::ZipEntry> entries;
  std::uint64_t bytes = 0;
  for (int i = 0; i < 20'000; ++i) {
    // Spreads the files over 100 folders of 200 each: entry 1234 becomes d34/f1234.js.
    entries.push_back({"d" + std::to_string(i % 100) + "/f" + std::to_string(i) + ".js", std::string(64, 'x')});
    bytes += 64;
  }
  const std::string zip = package_bench::zip_writer::zip_of(entries);
  const nomvel::platform::ScratchDirectory scratch;
  int run = 0;
  for (auto _ : state) {
    // A new name per iteration (out0, out1 and so on) gives each extraction a destination that
    // does not exist yet.
    const std::string destination = scratch / ("out" + std::to_string(run++));
    auto extracted = package_bench::extract_package_archive(zip, destination);
    if (!extracted) state.SkipWithError(extracted.error().message().c_str());
    // Deleting 20,000 files is kept off the clock, and it stops the output of earlier iterations
    // from piling up on disk.
    state.PauseTiming();
    std::filesystem::remove_all(destination);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ExtractTwentyThousandEntries)->Unit(benchmark::kMillisecond);

void BM_PackageDigest512MiB(benchmark::State& state) {
  const nomvel::platform::ScratchDirectory scratch;
  const std::string chunk(1 << 20, 'p');
  for (int file = 0; file < 8; ++file) {
    std::ofstream out(scratch / ("f" + std::to_string(file)), std::ios::binary);
    // Eight files of 64 chunks of 1 MiB make 512 MiB; each stream closes at the end of its outer
    // pass, before digesting starts.
    for (int mib = 0; mib < 64; ++mib) out << chunk;
  }
  for (auto _ : state) {
    auto digest = package_bench::package_digest(scratch.path());
    if (!digest) state.SkipWithError(digest.error().message.c_str());
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 512 * (1 << 20));
}
BENCHMARK(BM_PackageDigest512MiB)->Unit(benchmark::kMillisecond);

}  // namespace
