#pragma once
// The one failure type of the vault's file, format and operations. Refusals are values: nothing here throws except
// an allocation failure.
#include <cstdint>
#include <expected>
#include <string_view>

#include "nomvel/platform/fs_error.hpp"

namespace nomvel::vault {

enum class VaultErrorKind : std::uint8_t {
  Io,                 // a file-system failure; `io` and `os_code` say which
  Locked,             // the operation needs the unlocked vault
  WrongPassword,      // empty, over 1,024 bytes, or does not open the wrapped key
  Tampered,           // an authenticated decryption failed, or an opened key is not 32 bytes
  Malformed,          // the file, the body, a secret or a CSV text breaks its format
  UnsupportedVersion, // format version or variant is not 1
  InvalidOrigin,      // a site address gives no accepted origin
  InvalidText,        // a username, password, note, master password or entry id text breaks its limits
  Limit,              // a size or count limit
  NotFound,           // no entry has the identifier
  Duplicate,          // another entry has the same origin and username
  InvalidKdfParams,   // key-derivation parameters out of range, or the derivation failed
  RandomUnavailable,  // the system's random source failed
};

struct VaultError {
  VaultErrorKind kind = VaultErrorKind::Malformed;
  // Only for Io: the kind of the file-system failure and the errno behind it (0 when none).
  platform::FsErrorKind io = platform::FsErrorKind::other;
  int os_code = 0;

  static VaultError of(VaultErrorKind kind) { return VaultError{kind}; }
  static VaultError from_fs(const platform::FsError& error) {
    return VaultError{VaultErrorKind::Io, error.kind, error.os_code};
  }
  friend bool operator==(const VaultError&, const VaultError&) = default;
};

template <class T>
using VaultResult = std::expected<T, VaultError>;

inline std::unexpected<VaultError> vault_failure(VaultErrorKind kind) { return std::unexpected(VaultError::of(kind)); }

std::string_view vault_error_name(VaultErrorKind kind);

}  // namespace nomvel::vault
