#pragma once
// Signed extension packages: a small header of key proofs over a zip archive, read from memory within fixed limits.
// Every proof must verify, one of them must carry the key the declared identifier comes from, and the result
// borrows the caller's buffer.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace nomvel::webext {

inline constexpr std::uint64_t kCrxMaxBytes = 268'435'456;
inline constexpr std::uint32_t kCrxMaxHeaderBytes = 262'144;

struct CrxError {
  enum class Kind : unsigned char {
    TooLarge,
    Truncated,
    NotCrx,
    UnsupportedVersion,
    MalformedHeader,
    PayloadNotZip,
    BadPublicKey,
    NoMatchingProof,
    BadSignature,
    IdMismatch,
  };
  Kind kind = Kind::Truncated;
  std::uint32_t version = 0;  // UnsupportedVersion
  std::string header_text;    // MalformedHeader
  std::string expected;       // IdMismatch
  std::string actual;         // IdMismatch
  std::string message() const;
  friend bool operator==(const CrxError&, const CrxError&) = default;
};

struct CrxPackage {
  std::string id;
  std::string_view public_key;  // the matching proof's DER SubjectPublicKeyInfo
  std::string_view archive;     // from the end of the header to the end of the package
};

std::expected<CrxPackage, CrxError> read_crx3_package(std::string_view bytes,
                                                      std::optional<std::string_view> expected_id = std::nullopt);

// Sets the manifest's "key" to the key in padded Base64 and writes the manifest back indented by two spaces; a
// manifest that cannot be read or parsed is left as it is. The failure's text otherwise.
std::expected<void, std::string> write_manifest_key(const std::string& folder, std::string_view public_key);

}  // namespace nomvel::webext
