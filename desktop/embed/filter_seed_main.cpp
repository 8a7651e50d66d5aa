// nomvel_filter_seed <list folder> <output source> <created unix time>: fails (exit 1) on a missing or refused list,
// so the build stops.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "filter_seed.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: nomvel_filter_seed <list folder> <output source> <created unix time>\n", stderr);
    return 2;
  }
  std::int64_t created = 0;
  const char* end = argv[3] + std::strlen(argv[3]);
  // Parsing stops at the first character that is not part of the number, so `at != end` refuses
  // "17x"; an empty or overflowing argument sets `error`.
  if (auto [at, error] = std::from_chars(argv[3], end, created); error != std::errc{} || at != end || created < 0) {
    std::fprintf(stderr, "filter seed: not a time: %s\n", argv[3]);
    return 2;
  }
  auto lists = nomvel::desktop::embed::read_seed_lists(argv[1]);
  if (!lists) {
    std::fprintf(stderr, "filter seed: %s\n", lists.error().c_str());
    return 1;
  }
  const auto seed = nomvel::desktop::embed::build_filter_seed(*lists, created);
  // Opened only after the lists were read, so a refused list leaves an earlier output untouched.
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out << nomvel::desktop::embed::generate_seed_source(seed);
  // Closing flushes the buffer, so a late write failure shows in the test below, as does a failed
  // open.
  out.close();
  if (!out) {
    std::fprintf(stderr, "filter seed: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
