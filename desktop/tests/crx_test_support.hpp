/*
 * Builds a package from the inside out: crx() puts the id into the signed data, signs that
 * together with the archive once per Proof, gathers the proofs as header fields, and frame() sets
 * magic, version and header length in front. The protobuf fields are written by hand with
 * put_varint() and put_field(). A Proof only borrows its key, so the Key that owns it must outlive
 * the crx() call. make_zip() stands apart and supplies archive bytes, reporting libzip failures as
 * test expectations.
 */
#pragma once
// CRX3 packages built with real keys (RSA and elliptic curves) and zip archives built with libzip, for the tests of
// package files and store downloads.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/core/work/check.hpp"

namespace nomvel::desktop::crx_test_support {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

inline Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Seven bits go out per byte, lowest first, and a set high bit says that another byte follows. 300
// becomes 0xAC 0x02.
inline void put_varint(Bytes& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}
inline void put_field(Bytes& out, std::uint64_t number, const Bytes& value) {
  // Wire type 2 marks a value with a length in front. Field 2 gives the one-byte tag 0x12; field
  // 10000 gives 80002, which takes three bytes.
  put_varint(out, (number << 3) | 2);
  put_varint(out, value.size());
  out.insert(out.end(), value.begin(), value.end());
}

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
inline Key rsa_key() { return Key(EVP_RSA_gen(2048), &EVP_PKEY_free); }
inline Key ec_key(const char* curve) { return Key(EVP_EC_gen(curve), &EVP_PKEY_free); }

inline Bytes public_der(EVP_PKEY* key) {
  unsigned char* out = nullptr;
  // With a null pointer passed in, OpenSSL allocates the buffer itself, so it is released with
  // OPENSSL_free once copied.
  const int length = i2d_PUBKEY(key, &out);
  Bytes der(out, out + length);
  OPENSSL_free(out);
  return der;
}

inline Bytes sign(EVP_PKEY* key, const Bytes& message) {
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key);
  std::size_t length = 0;
  // The first call only asks for the largest possible size. The second sets the real one, which
  // for ECDSA is often smaller, so the tail is cut off.
  EVP_DigestSign(context.get(), nullptr, &length, message.data(), message.size());
  Bytes signature(length);
  EVP_DigestSign(context.get(), signature.data(), &length, message.data(), message.size());
  signature.resize(length);
  return signature;
}

inline Bytes crx_id_of(const Bytes& der) {
  const auto digest = core::work::sha256_digest(std::string_view(reinterpret_cast<const char*>(der.data()), der.size()));
  return Bytes(digest.begin(), digest.begin() + 16);
}

// Each half byte becomes a letter from a to p: 0x1f reads "bp", and a 16-byte id gives 32 letters.
inline std::string id_text(const Bytes& crx_id) {
  std::string id;
  for (const std::uint8_t b : crx_id) {
    id += static_cast<char>('a' + (b >> 4));
    id += static_cast<char>('a' + (b & 15));
  }
  return id;
}

struct Proof {
  EVP_PKEY* key;
  int field;  // 2 RSA, 3 ECDSA
  bool spoil = false;
};

inline Bytes signed_message(const Bytes& signed_data, const Bytes& archive) {
  // The count of 16 keeps the closing NUL in the message; a view made from the pointer alone would
  // end before it.
  Bytes message = bytes_of(std::string_view("CRX3 SignedData\0", 16));
  const auto length = static_cast<std::uint32_t>(signed_data.size());
  // The length is little-endian: a 16-byte id makes 18 bytes of signed data, written 12 00 00 00
  // in hex.
  for (int shift = 0; shift < 32; shift += 8) message.push_back(static_cast<std::uint8_t>(length >> shift));
  message.insert(message.end(), signed_data.begin(), signed_data.end());
  message.insert(message.end(), archive.begin(), archive.end());
  return message;
}

inline Bytes frame(const Bytes& header, const Bytes& archive, std::uint32_t version = 3) {
  Bytes out = bytes_of("Cr24");
  for (const std::uint32_t value : {version, static_cast<std::uint32_t>(header.size())}) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
  }
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), archive.begin(), archive.end());
  return out;
}

inline Bytes crx(const std::vector<Proof>& proofs, const Bytes& crx_id, const Bytes& archive) {
  Bytes signed_data;
  put_field(signed_data, 1, crx_id);
  // The signatures cover the signed data and the archive but not the proofs, so proofs can be
  // added in any number and order.
  const Bytes message = signed_message(signed_data, archive);
  Bytes header;
  for (const Proof& p : proofs) {
    Bytes proof;
    put_field(proof, 1, public_der(p.key));
    Bytes signature = sign(p.key, message);
    // One flipped bit keeps the signature's length, so the field lengths around it still hold.
    if (p.spoil) signature[signature.size() / 2] ^= 1;
    put_field(proof, 2, signature);
    put_field(header, static_cast<std::uint64_t>(p.field), proof);
  }
  put_field(header, 10000, signed_data);
  return frame(header, archive);
}

struct Entry {
  std::string name;
  std::string content;
  std::optional<zip_uint32_t> unix_mode = std::nullopt;
  bool folder = false;
};

// A zip made by libzip in a scratch file, read back as bytes.
inline Bytes make_zip(const fs::path& scratch, const std::vector<Entry>& entries) {
  const fs::path path = scratch / "made.zip";
  // ZIP_EXCL refuses an existing file, so the archive of an earlier call has to go first.
  fs::remove(path);
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_EXCL, &error);
  EXPECT_NE(archive, nullptr);
  for (const Entry& e : entries) {
    zip_int64_t index = -1;
    if (e.folder) {
      index = zip_dir_add(archive, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // libzip keeps a pointer to the content and reads it in zip_close(), so the entries must
      // stay alive and unchanged until then.
      zip_source_t* source = zip_source_buffer(archive, e.content.data(), e.content.size(), 0);
      index = zip_file_add(archive, e.name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    }
    EXPECT_GE(index, 0) << e.name << ": " << zip_strerror(archive);
    // Unix modes sit in the upper 16 bits of the external attributes.
    if (e.unix_mode) zip_file_set_external_attributes(archive, index, 0, ZIP_OPSYS_UNIX, *e.unix_mode << 16);
  }
  EXPECT_EQ(zip_close(archive), 0);
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

}  // namespace nomvel::desktop::crx_test_support
