// nomvel_embed_assets <front-end folder> <output source>: fails (exit 1) on any refused path, so the build stops.
#include <cstdio>
#include <fstream>

#include "embed_assets.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: nomvel_embed_assets <front-end folder> <output source>\n", stderr);
    return 2;
  }
  auto files = nomvel::desktop::embed::collect_frontend(argv[1]);
  if (!files) {
    std::fprintf(stderr, "embed: %s\n", files.error().c_str());
    return 1;
  }
  const std::string source = nomvel::desktop::embed::generate_table_source(*files);
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out << source;
  out.close();
  if (!out) {
    std::fprintf(stderr, "embed: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
