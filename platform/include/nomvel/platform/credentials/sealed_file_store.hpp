#pragma once
// The credential store of a desktop without a keyring: every secret in one file sealed with a random key (XSalsa20
// and Poly1305), the key in a file of its own beside it, both readable by their owner alone. It keeps secrets out of
// casual reading, out of a search through the person's files and out of backups that take one file without the
// other; it does not keep them from the same user, who can read the key as the program does.
//
// The sealed file is replaced whole on every write, through a temporary file in the same folder that is flushed and
// renamed over it, so a crash leaves the old content or the new, never neither. A sealed file or key that is a link,
// that others may read, or that another user owns is refused unread; a file whose seal does not verify is refused
// whole, never read in part.

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "nomvel/platform/credentials/credential_store.hpp"
#include "nomvel/platform/file_system.hpp"

namespace nomvel::platform::credentials {

// Below the state folder (registry::user_state_folder()).
inline constexpr std::string_view kSealedFolderName = "credentials";
inline constexpr std::string_view kSealedFileName = "credentials.sealed";
inline constexpr std::string_view kSealedKeyFileName = "credentials.key";
// The sealed file begins with these 8 bytes, then the 24-byte nonce, then the sealed entries.
inline constexpr std::string_view kSealedFileMagic = "NMVCRED1";
// A sealed file larger than this is not read; a write that would make one fails with `Capacity`.
inline constexpr std::size_t kMaxSealedFileBytes = std::size_t{16} << 20;

class SealedFileStore final : public CredentialStore {
 public:
  // `folder` holds the two files; it is made (mode 0700) by the first write.
  explicit SealedFileStore(std::string folder, FileSystem& files = real_file_system());

  const std::string& folder() const { return folder_; }
  std::string sealed_path() const;
  std::string key_path() const;

  std::string_view backend_name() const override { return "sealed file"; }
  std::expected<SecretBytes, CredentialStoreError> read(std::string_view target) override;
  std::expected<void, CredentialStoreError> write(std::string_view target,
                                                  std::span<const std::uint8_t> secret) override;
  std::expected<void, CredentialStoreError> remove(std::string_view target) override;
  std::expected<std::vector<std::string>, CredentialStoreError> enumerate(std::string_view prefix) override;

 private:
  std::string folder_;
  FileSystem& files_;
  // The process-wide lock is the callers'; this one keeps a read-modify-write whole for a caller that forgot it.
  std::mutex mutex_;
};

}  // namespace nomvel::platform::credentials
