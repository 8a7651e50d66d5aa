// The second process of the namespace lock tests. It opens the namespace of the given kind below $HOME, allowing
// the given file-system types (hexadecimal f_type values), prints "opened" or the refusal's text on one line, and,
// when it opened, holds the namespace until its standard input reaches end of file.
//
//   lock_holder <kind> <f_type>...

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "nomvel/private_fs/native_storage.hpp"

using namespace nomvel::private_fs;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: lock_holder <kind> <f_type>...\n", stderr);
    return 2;
  }
  NativeStorageOptions options;
  options.file_systems.clear();
  for (int i = 2; i < argc; ++i) options.file_systems.push_back(std::strtoull(argv[i], nullptr, 16));
  const auto kind = static_cast<StorageAppKind>(std::strtoul(argv[1], nullptr, 10));
  auto ns = open_native_storage_root(kind, std::nullopt, options);
  if (!ns) {
    std::printf("%.*s\n", static_cast<int>(private_fs_error_text(ns.error()).size()),
                private_fs_error_text(ns.error()).data());
    std::fflush(stdout);
    return 1;
  }
  std::puts("opened");
  std::fflush(stdout);
  char byte;
  while (read(STDIN_FILENO, &byte, 1) > 0) {
  }
  return 0;
}
