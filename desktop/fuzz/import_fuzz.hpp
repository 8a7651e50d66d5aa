#pragma once
// What the import's fuzz targets share: a home folder of the process, files put into it, and the two readings of one
// input compared.

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/desktop/import_reading.hpp"

namespace nomvel::desktop::import_fuzz {

namespace fs = std::filesystem;

inline void put(const fs::path& file, std::string_view bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A folder of this process, removed when it ends.
struct ScratchHome {
  fs::path path;
  explicit ScratchHome(std::string_view name)
      : path(fs::temp_directory_path() / (std::string(name) + "-" + std::to_string(::getpid()))) {}
  ScratchHome(const ScratchHome&) = delete;
  ScratchHome& operator=(const ScratchHome&) = delete;
  ~ScratchHome() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

inline bool same_tree(const std::vector<app::ImportedBookmark>& a, const std::vector<app::ImportedBookmark>& b) {
  return std::ranges::equal(a, b, [](const app::ImportedBookmark& x, const app::ImportedBookmark& y) {
    return x.title == y.title && x.url == y.url && same_tree(x.children, y.children);
  });
}

// Reads twice: the same records or the same refusal.
template <class Read, class Same>
void same_twice(Read&& read, Same&& same) {
  const auto first = read();
  const auto second = read();
  if (first.has_value() != second.has_value()) std::abort();
  if (!first) {
    if (first.error() != second.error()) std::abort();
    return;
  }
  if (!same(*first, *second)) std::abort();
}

}  // namespace nomvel::desktop::import_fuzz
