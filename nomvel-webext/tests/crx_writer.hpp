/*
 * Builds CRX3 packages from the inside out. varint and field encode the header's protocol-buffer
 * parts, and header_of signs one message with each proof's key and appends the signed data.
 * package_of then puts the fixed prefix in front and the archive behind. crx_package is the short
 * way for a package whose identifier fits its first key, while the lower layers stay open to tests
 * that need a broken header. OpenSSL results are not checked, so callers must ask for keys that
 * can be made.
 */
#pragma once
// A writer of signed packages for the tests: the header's protocol-buffer bytes written by hand, keys made and
// signatures made with OpenSSL.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace nomvel::webext::crx_writer {

// Writes seven bits a byte, lowest first, with the top bit set on all but the last byte: 300
// becomes ac 02. The loop tests at its end so that zero still yields one byte.
inline std::string varint(std::uint64_t value) {
  std::string out;
  do {
    const auto low = static_cast<unsigned char>(value & 0x7f);
    value >>= 7;
    out += static_cast<char>(value != 0 ? low | 0x80 : low);
  } while (value != 0);
  return out;
}
// Wire type 2, a length followed by that many bytes. Field 10000 gives the key 80002, written as
// 82 f1 04. Nested messages are made by passing one field's result as the bytes of another.
inline std::string field(std::uint64_t number, std::string_view bytes) {
  return varint(number << 3 | 2) + varint(bytes.size()) + std::string(bytes);
}
// Shifting byte by byte makes the result independent of the machine's byte order: 3 becomes 03 00
// 00 00.
inline std::string le32(std::uint32_t value) {
  std::string out;
  for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
  return out;
}

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Key = std::shared_ptr<EVP_PKEY>;

// The key maker takes variadic arguments and reads a size_t for RSA, so `bits` must keep that
// type; a plain int would be passed in the wrong width.
inline Key rsa_key(std::size_t bits) { return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", bits), KeyFree{}); }
inline Key ec_key(const char* curve) { return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve), KeyFree{}); }

inline std::string spki(EVP_PKEY* key) {
  // Starting from null makes OpenSSL allocate the buffer, which is then ours to free once its
  // bytes are copied.
  unsigned char* der = nullptr;
  const int length = i2d_PUBKEY(key, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  return out;
}

inline std::string sign(EVP_PKEY* key, std::string_view message) {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  std::size_t length = 0;
  EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, key);
  // With no output buffer this just reports the largest size the signature can have.
  EVP_DigestSign(context, nullptr, &length, reinterpret_cast<const unsigned char*>(message.data()), message.size());
  std::string signature(length, '\0');
  EVP_DigestSign(context, reinterpret_cast<unsigned char*>(signature.data()), &length,
                 reinterpret_cast<const unsigned char*>(message.data()), message.size());
  EVP_MD_CTX_free(context);
  // An ECDSA signature is DER-encoded and varies in length, so it can be shorter than the size
  // reported before. The unused tail must go, or it would be written into the proof.
  signature.resize(length);
  return signature;
}

// The first 16 of the hash's 32 bytes, in raw form; extension_id_from_public_key gives the spelled
// form.
inline std::string crx_id_of(std::string_view public_key) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(public_key.data()), public_key.size(), digest);
  return std::string(reinterpret_cast<char*>(digest), 16);
}

inline std::string signed_message(std::string_view signed_data, std::string_view archive) {
  // The count of 16 takes in the zero byte after the 15 visible characters, which a plain string
  // literal would lose. The length in front of the signed data marks where the archive begins.
  return std::string("CRX3 SignedData\0", 16) + le32(static_cast<std::uint32_t>(signed_data.size())) +
         std::string(signed_data) + std::string(archive);
}

// One proof: a key with the public key bytes that stand for it (its own, unless a test alters them), and whether
// its signature is spoiled.
struct Proof {
  // Signs the message. It is independent of `public_key`, which is what goes into the header.
  Key key;
  std::string public_key;
  bool ecdsa = false;
  bool spoiled = false;
};
inline Proof proof_of(Key key, bool ecdsa = false) {
  Proof proof{key, spki(key.get()), ecdsa, false};
  return proof;
}

inline std::string header_of(const std::vector<Proof>& proofs, std::string_view signed_data, std::string_view archive) {
  const std::string message = signed_message(signed_data, archive);
  std::string header;
  for (const Proof& proof : proofs) {
    std::string signature = sign(proof.key.get(), message);
    // Flips one bit in the middle, so the signature keeps its length and fails by its content.
    if (proof.spoiled) signature[signature.size() / 2] ^= 1;
    // The field number tells the reader which algorithm to use: 2 for RSA, 3 for ECDSA. Nothing
    // checks that the key is of that kind, which a test relies on.
    header += field(proof.ecdsa ? 3 : 2, field(1, proof.public_key) + field(2, signature));
  }
  return header + field(10000, signed_data);
}

inline std::string package_of(std::string_view header, std::string_view archive) {
  return "Cr24" + le32(3) + le32(static_cast<std::uint32_t>(header.size())) + std::string(header) +
         std::string(archive);
}

// A package whose declared identifier is the first proof's key's.
inline std::string crx_package(const std::vector<Proof>& proofs, std::string_view archive) {
  // Needs at least one proof, because front() on an empty list is undefined.
  const std::string signed_data = field(1, crx_id_of(proofs.front().public_key));
  return package_of(header_of(proofs, signed_data, archive), archive);
}

}  // namespace nomvel::webext::crx_writer
