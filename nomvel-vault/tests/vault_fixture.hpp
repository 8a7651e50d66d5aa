#pragma once
// What the vault tests share: cheap key-derivation parameters (the creation default costs 64 MiB and three passes),
// a vault with a few logins, and a private folder for real files.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "nomvel/vault/vault.hpp"

namespace vault_fixture {

inline constexpr nomvel::vault::KdfParams kCheapParams{64, 1, 1};
inline constexpr char kMaster[] = "correct horse";
inline constexpr std::uint64_t kT0 = 1'767'225'600'000;  // 2026-01-01, Unix ms

inline nomvel::vault::PasswordVault new_vault() {
  auto vault = nomvel::vault::create_vault(kMaster, kCheapParams);
  if (!vault) ADD_FAILURE() << "create_vault failed";
  return std::move(*vault);
}

// An unlocked vault holding alice@a.example, bob@b.example and carol@a.example, in that order.
inline nomvel::vault::PasswordVault vault_with_logins() {
  auto vault = new_vault();
  EXPECT_TRUE(add_vault_login(vault, "https://a.example/login", "alice", "pw-alice", "note a", kT0));
  EXPECT_TRUE(add_vault_login(vault, "https://b.example/", "bob", "pw-bob", "", kT0 + 1));
  EXPECT_TRUE(add_vault_login(vault, "https://a.example/", "carol", "pw-carol", "", kT0 + 2));
  return vault;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

class Folder {
 public:
  Folder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "nomvel-vault-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~Folder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }
  std::size_t entries() const {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(path_)) ++n;
    return n;
  }

 private:
  std::string path_;
};

}  // namespace vault_fixture
