/*
 * Times reading, listing and replacing files in a granted folder, on real files in a scratch
 * directory. Each benchmark builds its own grant and writes its files before the loop, so only the
 * granted operations and the few lines around them are measured. A failed operation marks the
 * benchmark as skipped with an error.
 */
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "nomvel/app/work_files/grants.hpp"
#include "nomvel/app/work_files/native_access.hpp"
#include "nomvel/core/work/check.hpp"
#include "nomvel/platform/fakes.hpp"

namespace {

using namespace nomvel::app::work_files;
namespace fs = std::filesystem;

// The stream is a temporary, so the file is flushed and closed before this returns and the
// benchmark can read it back at once.
void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A granted Documents folder in a scratch profile.
struct Grant {
  nomvel::platform::ScratchDirectory scratch;
  KnownFolders known;
  WorkFolderGrants grants;
  std::string docs;
  // The folder is made before the screening, so the grant is drawn from a path that exists.
  Grant() {
    known.profile = scratch / "home";
    docs = scratch / "home/Docs";
    known.documents = docs;
    fs::create_directories(docs);
    const std::string requested[] = {docs};
    grants = screen_work_folder_grants(requested, known);
  }
};

// Resolving a path six folders deep and reading its 1 MiB of text with the digest and the credential test.
void BM_ResolveAndDigestMebibyteSixDeep(benchmark::State& state) {
  Grant grant;
  const std::string folder = grant.docs + "/a/b/c/d/e/f";
  fs::create_directories(folder);
  // Each line is 64 bytes, so the text never passes the limit and the resize fills what is left:
  // at 1 MiB, 16,384 lines fit exactly and nothing is added.
  std::string text;
  while (text.size() + 64 <= kReadLimitBytes) text += "a line of ordinary prose, long enough to look like a text file.\n";
  text.resize(kReadLimitBytes, 'x');
  write_file(folder + "/notes.txt", text);
  for (auto _ : state) {
    const auto path = resolve_granted_path(grant.grants, folder + "/notes.txt", false);
    auto read = digest_granted_file(*path, kReadLimitBytes);
    // A read that succeeds without giving text also counts as a failure, so a shorter path is not
    // timed unnoticed.
    if (!read || !read->text) state.SkipWithError("the read failed");
    benchmark::DoNotOptimize(read);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kReadLimitBytes));
}
BENCHMARK(BM_ResolveAndDigestMebibyteSixDeep)->Unit(benchmark::kMillisecond);

// A folder of 2,000 files, each checked as a granted file.
void BM_EnumerateTwoThousandEntries(benchmark::State& state) {
  Grant grant;
  const std::string folder = grant.docs + "/many";
  fs::create_directories(folder);
  for (int i = 0; i < 2'000; ++i) std::ofstream(folder + "/file-" + std::to_string(i) + ".txt") << i;
  for (auto _ : state) {
    auto listing = enumerate_granted_folder(folder);
    // The exact count shows that no file was left out of the listing.
    if (!listing || listing->entries.size() != 2'000) state.SkipWithError("the listing failed");
    benchmark::DoNotOptimize(listing);
  }
}
BENCHMARK(BM_EnumerateTwoThousandEntries)->Unit(benchmark::kMillisecond);

// Replacing a 64 KiB file: pin, temporary file, flush, the target's digest again, the move and the folder's flush.
void BM_ReplaceSixtyFourKibibytes(benchmark::State& state) {
  Grant grant;
  const std::string target = grant.docs + "/target.txt";
  std::string bytes(64 * 1024, 'r');
  write_file(target, bytes);
  std::string digest = nomvel::core::work::sha256_hex(bytes);
  for (auto _ : state) {
    // Flipping the first byte gives every pass new content. The first writes the 's' version over
    // the 'r' version and passes the digest of the latter.
    bytes[0] = bytes[0] == 'r' ? 's' : 'r';
    if (!replace_granted_file(target, bytes, digest)) state.SkipWithError("the replacement failed");
    // Must follow the replacement: the next pass has to name the digest of what is now on disk.
    digest = nomvel::core::work::sha256_hex(bytes);
  }
}
BENCHMARK(BM_ReplaceSixtyFourKibibytes)->Unit(benchmark::kMillisecond);

}  // namespace
