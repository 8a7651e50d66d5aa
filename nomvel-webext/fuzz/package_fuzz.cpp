// libFuzzer target over an extension package as the installer receives it. The first byte chooses the reader: a
// signed package (CRX3), verified as downloaded and then against the identifier it was asked for, whose archive is
// then extracted; or a bare zip archive, extracted as a picked file is, under the program's limits and under small
// ones that the input can cross. Any input must end in a package or one refusal, the same each time, never a crash,
// a sanitizer report, a hang or a folder left behind by a refused extraction. A verified package borrows the input
// and is named by the key it carries; an extraction writes exactly what its summary says.
//
//   cmake -S . -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_C_COMPILER=clang-19 \
//         -DNOMVEL_FUZZ=ON -DNOMVEL_SANITIZE=ON -DNOMVEL_TESTS=OFF -DNOMVEL_BENCH=OFF
//   cmake --build build/fuzz -j 2 --target fuzz_webext_package
//   build/fuzz/nomvel-webext/fuzz_webext_package -max_len=65536

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "nomvel/webext/crx.hpp"
#include "nomvel/webext/extension_id.hpp"
#include "nomvel/webext/package_archive.hpp"

namespace {

namespace fs = std::filesystem;
using namespace nomvel::webext;

constexpr PackageLimits kSmallLimits{4096, 1024, 16};

// A folder of this process, removed when it ends.
struct Scratch {
  fs::path path = fs::temp_directory_path() / ("nomvel-fuzz-package-" + std::to_string(::getpid()));
  Scratch() { fs::create_directories(path); }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

const fs::path& scratch() {
  static const Scratch scratch;
  return scratch.path;
}

bool within(std::string_view part, std::string_view whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

// Regular files and bytes below the folder, counted as an extraction counts them (folders are not files).
ExtractionSummary written(const fs::path& folder) {
  ExtractionSummary found;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_symlink()) std::abort();
    if (!entry.is_regular_file()) continue;
    ++found.files;
    found.bytes += entry.file_size();
  }
  return found;
}

// Extracts into a fresh folder and gives the refusal's text, or "ok" once what was written matched the summary.
std::string extract(std::string_view zip, const PackageLimits& limits) {
  const fs::path destination = scratch() / "extracted";
  std::error_code ignored;
  fs::remove_all(destination, ignored);
  const auto summary = extract_package_archive(zip, destination.string(), limits);
  if (!summary) {
    if (fs::exists(destination)) std::abort();
    return summary.error().message();
  }
  if (written(destination) != *summary || summary->bytes > limits.total_bytes) std::abort();
  fs::remove_all(destination, ignored);
  return "ok";
}

void read_zip(std::string_view zip, const PackageLimits& limits) {
  if (extract(zip, limits) != extract(zip, limits)) std::abort();
}

void read_crx(std::string_view bytes, std::optional<std::string_view> expected) {
  const auto first = read_crx3_package(bytes, expected);
  const auto second = read_crx3_package(bytes, expected);
  if (first.has_value() != second.has_value()) std::abort();
  if (!first) {
    if (!(first.error() == second.error()) || first.error().message().empty()) std::abort();
    return;
  }
  if (first->id != second->id || first->public_key != second->public_key || first->archive != second->archive) {
    std::abort();
  }
  if (!within(first->public_key, bytes) || !within(first->archive, bytes)) std::abort();
  if (first->id != extension_id_from_public_key(first->public_key)) std::abort();
  if (expected && first->id != *expected) std::abort();
  // The installer asks again with the identifier it now knows, then unpacks the archive.
  const auto named = read_crx3_package(bytes, first->id);
  if (!named || named->id != first->id) std::abort();
  read_zip(first->archive, kPackageLimits);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      read_crx(bytes, std::nullopt);
      read_crx(bytes, std::string_view("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"));
      break;
    case 1:
      read_zip(bytes, kPackageLimits);
      break;
    default:
      read_zip(bytes, kSmallLimits);
      break;
  }
  return 0;
}
