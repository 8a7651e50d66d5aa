// libFuzzer target over an unpacked extension's manifest as the browser loads it: the input up to its first NUL byte
// is "manifest.json", the rest (when there is a NUL) the "en" locale's "messages.json", both written into a folder
// that read_manifest reads. Any input must end in a manifest or one ManifestError, the same each time it is read,
// never a crash, a sanitizer report or unbounded recursion. A manifest that reads is handed to every member reader
// and to the permission review, writes back to a text that reads to the same value, and a copy narrowed to one site
// still writes back to a text that reads to the same value.
//
//   cmake -S . -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_C_COMPILER=clang-19 \
//         -DNOMVEL_FUZZ=ON -DNOMVEL_SANITIZE=ON -DNOMVEL_TESTS=OFF -DNOMVEL_BENCH=OFF
//   cmake --build build/fuzz -j 2 --target fuzz_webext_manifest
//   build/fuzz/nomvel-webext/fuzz_webext_manifest -dict=nomvel-webext/fuzz/fuzz_webext_manifest.dict

#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "nomvel/webext/manifest.hpp"
#include "nomvel/webext/permissions.hpp"
#include "nomvel/webext/windows_compat.hpp"

namespace {

namespace fs = std::filesystem;
using namespace nomvel::webext;

// A folder of this process, removed when it ends.
struct Scratch {
  fs::path path = fs::temp_directory_path() / ("nomvel-fuzz-manifest-" + std::to_string(::getpid()));
  Scratch() { fs::create_directories(path / "_locales" / "en"); }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

const fs::path& extension_folder() {
  static const Scratch scratch;
  return scratch.path;
}

void put(const fs::path& file, std::string_view bytes) {
  std::ofstream(file, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool same_messages(const LocaleMessages& a, const LocaleMessages& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [name, message] : a) {
    const auto other = b.find(name);
    if (other == b.end() || other->second.message != message.message ||
        other->second.placeholders != message.placeholders) {
      return false;
    }
  }
  return true;
}

// What the browser reads of a loaded manifest; a second pass must give the same.
void read_members(const LoadedManifest& loaded) {
  const JsonValue& manifest = loaded.manifest;
  for (const std::string_view name : {"name", "description", "short_name"}) {
    if (localized_member(loaded, name) != localized_member(loaded, name)) std::abort();
  }
  if (extension_version(manifest) != extension_version(manifest)) std::abort();
  if (manifest_icons(manifest) != manifest_icons(manifest)) std::abort();
  if (manifest_background(manifest) != manifest_background(manifest)) std::abort();
  if (manifest_content_scripts(manifest) != manifest_content_scripts(manifest)) std::abort();
  const auto api = api_permissions(manifest);
  (void)manifest_host_permissions(manifest);
  if (permission_summary(manifest) != permission_summary(manifest)) std::abort();
  (void)windows_limitations(manifest, api);
}

// The rewritten manifest is what an extension is installed with: it must stay a value its writer and reader agree on.
void write_back(const JsonValue& manifest) {
  const auto again = parse_lenient_json(manifest.write_indented());
  if (!again || !(*again == manifest)) std::abort();
  JsonValue narrowed = manifest;
  const std::array<std::string, 1> sites{"example.com"};
  if (!restrict_site_access(narrowed, sites)) return;
  const auto reread = parse_lenient_json(narrowed.write_indented());
  if (!reread || !(*reread == narrowed)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\0');
  const fs::path& folder = extension_folder();
  put(folder / "manifest.json", input.substr(0, split));
  std::error_code ignored;
  fs::remove(folder / "_locales" / "en" / "messages.json", ignored);
  if (split != std::string_view::npos) put(folder / "_locales" / "en" / "messages.json", input.substr(split + 1));

  const auto first = read_manifest(folder.string());
  const auto second = read_manifest(folder.string());
  if (first.has_value() != second.has_value()) std::abort();
  if (!first) {
    if (first.error().kind != second.error().kind || first.error().message() != second.error().message()) std::abort();
    return 0;
  }
  if (!first->manifest.is_object() || !(first->manifest == second->manifest) ||
      !same_messages(first->messages, second->messages)) {
    std::abort();
  }
  read_members(*first);
  write_back(first->manifest);
  return 0;
}
