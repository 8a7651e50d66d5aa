#pragma once
// A scratch folder with its own key store, a fault-injecting file system and a clock that only moves when slept,
// for the WebView2 runtime tests.

#include <fstream>
#include <optional>
#include <string>

#include "nomvel/core/webview2_runtime.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/registry/key_store.hpp"

namespace nomvel::core::test_support {

struct WebView2Sandbox {
  // Keys made before this count as made during an earlier boot.
  void reboot(const std::string& boot_id) { keys.emplace(dir / "state/nomvel", boot_id); }

  platform::ScratchDirectory dir;
  std::optional<platform::registry::BootScopedKeyStore> keys{std::in_place, dir / "state/nomvel", "boot-a"};
  platform::FaultInjectingFileSystem fs;
  platform::FaultInjectingKeyStore faulty_keys{*keys};
  platform::ManualClock clock;
  WebView2Platform platform{fs, faulty_keys, clock};

  GenerationRegistryKey kind_key(WebView2GenerationKind kind = WebView2GenerationKind::privileged) {
    return *open_generation_registry_key(kind, platform);
  }
};

inline void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline bool exists(const std::string& path) { return platform::real_file_system().status_no_follow(path).has_value(); }

inline const std::string kAdvice =
    ". Fully restart Windows and start Nomvel again so prior-boot WebView2 generations can be reclaimed. If this "
    "persists, keep Nomvel closed and move the affected runtime directory aside for manual recovery";

}  // namespace nomvel::core::test_support
