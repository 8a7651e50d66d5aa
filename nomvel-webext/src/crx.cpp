/*
 * Verifies a signed CRX3 package held in memory and hands out its extension id, public key and zip
 * archive. The fixed 12-byte start gives the header's size; the header, a protocol-buffer message,
 * carries key proofs and the signed data with the declared id. One proof's key must hash to that
 * id, and every proof's signature must hold over the signed data and the archive before a package
 * is returned. The parsing steps pass views into the caller's bytes, which must stay alive
 * meanwhile. A separate step stores the public key in an unpacked manifest.
 */
#include "nomvel/webext/crx.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "file_text.hpp"
#include "json_impl.hpp"
#include "nomvel/webext/extension_id.hpp"
#include "nomvel/webext/manifest.hpp"

namespace nomvel::webext {

namespace {

// The length is given because the zero byte at the end belongs to the signed message: 15
// characters and the zero make 16. Built from the literal alone, the view would stop before it.
constexpr std::string_view kSignedDataContext("CRX3 SignedData\0", 16);
// Field numbers of the header message; read_header skips the fields with other numbers.
constexpr std::uint32_t kRsaField = 2;
constexpr std::uint32_t kEcdsaField = 3;
constexpr std::uint32_t kSignedDataField = 10000;

std::unexpected<CrxError> crx_error(CrxError::Kind kind) {
  CrxError error;
  error.kind = kind;
  return std::unexpected(std::move(error));
}
std::unexpected<CrxError> malformed(std::string_view text) {
  auto error = crx_error(CrxError::Kind::MalformedHeader);
  error.error().header_text = text;
  return error;
}

// The least significant byte comes first: 10 01 00 00 in hexadecimal reads as 0x0110, 272. Nothing
// is checked here, so the caller must know that four bytes exist at the position.
std::uint32_t le32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i)
    value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  return value;
}

// A protocol-buffer message read field by field; only length-delimited fields carry their bytes out.
class ProtoCursor {
 public:
  struct Field {
    std::uint32_t number = 0;
    std::uint32_t wire_type = 0;
    std::string_view bytes;  // wire type 2 only
  };

  explicit ProtoCursor(std::string_view data) : data_(data) {}

  // Gives a field, none at a clean end, or an error text. Data that stops inside a field is an
  // error, so the end is accepted just between fields.
  std::expected<std::optional<Field>, std::string_view> read_field() {
    if (pos_ == data_.size()) return std::nullopt;
    auto key = read_varint();
    if (!key) return std::unexpected(key.error());
    // The key holds the field number above three bits of wire type: 18 is field 2 with wire type
    // 2. Below 8 the field number would be 0, which the format forbids, and from 2^32 on it would
    // exceed its 29 bits.
    if (*key < 8 || *key >= (std::uint64_t{1} << 32)) return std::unexpected("invalid field number");
    Field field{static_cast<std::uint32_t>(*key >> 3), static_cast<std::uint32_t>(*key & 7), {}};
    switch (field.wire_type) {
      case 0:
        // The value is read to move past it and then dropped, as are the fixed-size values below.
        if (auto ignored = read_varint(); !ignored) return std::unexpected(ignored.error());
        break;
      case 1:
      case 5:
        if (auto skipped = take(field.wire_type == 1 ? 8 : 4); !skipped) return std::unexpected(skipped.error());
        break;
      case 2: {
        auto length = read_varint();
        if (!length) return std::unexpected(length.error());
        auto bytes = take(*length);
        if (!bytes) return std::unexpected(bytes.error());
        field.bytes = *bytes;
        break;
      }
      // Without a known wire type the field's length is unknown, so nothing after it could be read
      // either.
      default:
        return std::unexpected("unsupported wire type");
    }
    return field;
  }

  // Each byte adds seven bits, lowest first, and its top bit says that another follows. The bytes
  // 82 f1 04 give 2 + 113 * 128 + 4 * 16384 = 80002, the key of field 10000 with wire type 2.
  std::expected<std::uint64_t, std::string_view> read_varint() {
    std::uint64_t value = 0;
    for (int i = 0; i < 10; ++i) {
      if (pos_ == data_.size()) return std::unexpected("truncated varint");
      const auto byte = static_cast<unsigned char>(data_[pos_++]);
      // Nine bytes have filled 63 bits, so the tenth has room for one. A larger value, or a bit
      // announcing an eleventh byte, is refused.
      if (i == 9 && byte > 1) return std::unexpected("varint overflow");
      value |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * i);
      if ((byte & 0x80) == 0) return value;
    }
    return std::unexpected("varint overflow");
  }

  std::expected<std::string_view, std::string_view> take(std::uint64_t n) {
    // Compared with what is left instead of adding to the position, because a huge length from the
    // data could overflow the sum.
    if (n > data_.size() - pos_) return std::unexpected("truncated field");
    const std::string_view bytes = data_.substr(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return bytes;
  }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

enum class ProofAlgorithm : unsigned char { Rsa, Ecdsa };
// Both views point into the package's bytes and own nothing.
struct KeyProof {
  std::string_view public_key;
  std::string_view signature;
  ProofAlgorithm algorithm = ProofAlgorithm::Rsa;
};

struct CrxHeader {
  std::vector<KeyProof> proofs;
  // Optional, so that a missing field is told from one that is present but empty.
  std::optional<std::string_view> signed_data;
};

// Field 1 is the key and field 2 the signature; other fields are skipped. When one is repeated the
// last counts, and a proof lacking either is an error.
std::expected<KeyProof, std::string_view> read_proof(std::string_view bytes, ProofAlgorithm algorithm) {
  ProtoCursor cursor(bytes);
  std::optional<std::string_view> key;
  std::optional<std::string_view> signature;
  for (;;) {
    auto field = cursor.read_field();
    if (!field) return std::unexpected(field.error());
    if (!*field) break;
    if ((*field)->number != 1 && (*field)->number != 2) continue;
    if ((*field)->wire_type != 2) return std::unexpected("unexpected wire type");
    ((*field)->number == 1 ? key : signature) = (*field)->bytes;
  }
  if (!key || !signature) return std::unexpected("incomplete key proof");
  return KeyProof{*key, *signature, algorithm};
}

// Proofs are collected in the order they stand, both algorithms in one list. A header without
// proofs passes here and is refused later, when no key matches the id.
std::expected<CrxHeader, std::string_view> read_header(std::string_view bytes) {
  ProtoCursor cursor(bytes);
  CrxHeader header;
  for (;;) {
    auto field = cursor.read_field();
    if (!field) return std::unexpected(field.error());
    if (!*field) break;
    const std::uint32_t number = (*field)->number;
    if (number != kRsaField && number != kEcdsaField && number != kSignedDataField) continue;
    if ((*field)->wire_type != 2) return std::unexpected("unexpected wire type");
    if (number == kSignedDataField) {
      header.signed_data = (*field)->bytes;
      continue;
    }
    auto proof = read_proof((*field)->bytes, number == kRsaField ? ProofAlgorithm::Rsa : ProofAlgorithm::Ecdsa);
    if (!proof) return std::unexpected(proof.error());
    header.proofs.push_back(*proof);
  }
  if (!header.signed_data) return std::unexpected("missing signed data");
  return header;
}

std::expected<ExtensionIdBytes, std::string_view> read_crx_id(std::string_view signed_data) {
  ProtoCursor cursor(signed_data);
  std::optional<std::string_view> id;
  for (;;) {
    auto field = cursor.read_field();
    if (!field) return std::unexpected(field.error());
    if (!*field) break;
    if ((*field)->number != 1) continue;
    if ((*field)->wire_type != 2) return std::unexpected("unexpected wire type");
    id = (*field)->bytes;
  }
  // The exact size is checked before the copy below, which reads 16 bytes from the view.
  if (!id || id->size() != 16) return std::unexpected("missing or malformed crx_id");
  ExtensionIdBytes bytes{};
  std::memcpy(bytes.data(), id->data(), bytes.size());
  return bytes;
}

// One DER element: its tag and contents, and what follows it.
struct DerElement {
  unsigned char tag = 0;
  std::string_view contents;
  // Holds the next sibling inside a sequence, or must be empty where nothing may follow.
  std::string_view rest;
};

// Reads lengths of up to two bytes, enough for 65535. The indefinite form and longer lengths give
// none, as does an element that runs past the data.
std::optional<DerElement> read_der(std::string_view data) {
  if (data.size() < 2) return std::nullopt;
  const auto tag = static_cast<unsigned char>(data[0]);
  const auto first = static_cast<unsigned char>(data[1]);
  std::size_t length = 0;
  std::size_t header = 2;
  if (first < 0x80) {
    length = first;
  } else if (first == 0x81) {
    // DER demands the shortest form, so a length below 128 may not use the extra byte. The bytes
    // 30 81 9f start an element of 159 bytes after a 3-byte header.
    if (data.size() < 3 || static_cast<unsigned char>(data[2]) < 0x80) return std::nullopt;
    length = static_cast<unsigned char>(data[2]);
    header = 3;
  } else if (first == 0x82) {
    // A zero high byte would mean that a shorter form was enough. The bytes 30 82 01 22 give a
    // length of 1 * 256 + 34 = 290.
    if (data.size() < 4 || data[2] == 0) return std::nullopt;
    length = (static_cast<std::size_t>(static_cast<unsigned char>(data[2])) << 8) | static_cast<unsigned char>(data[3]);
    header = 4;
  } else {
    return std::nullopt;
  }
  // The branches above have made sure that the header fits, so the subtraction cannot wrap.
  if (length > data.size() - header) return std::nullopt;
  return DerElement{tag, data.substr(header, length), data.substr(header + length)};
}

constexpr unsigned char kSequence = 0x30;
constexpr unsigned char kObjectIdentifier = 0x06;
constexpr unsigned char kNull = 0x05;
constexpr unsigned char kBitString = 0x03;
// The identifiers are contents alone, without tag and length, to be compared with
// DerElement::contents.
constexpr std::string_view kEcPublicKeyOid("\x2a\x86\x48\xce\x3d\x02\x01", 7);
constexpr std::string_view kP256Oid("\x2a\x86\x48\xce\x3d\x03\x01\x07", 8);
constexpr std::string_view kRsaEncryptionOid("\x2a\x86\x48\x86\xf7\x0d\x01\x01\x01", 9);

// The key's shape, checked before the cryptography library parses it: exactly the algorithm and parameters the
// proof's kind allows, a whole bit string and nothing trailing.
bool has_key_shape(std::string_view key, ProofAlgorithm algorithm) {
  // The expected nesting is a sequence holding the algorithm's sequence and then the key's bit
  // string; each read continues from the contents or the rest of an earlier one.
  const auto outer = read_der(key);
  if (!outer || outer->tag != kSequence || !outer->rest.empty()) return false;
  const auto algorithm_id = read_der(outer->contents);
  if (!algorithm_id || algorithm_id->tag != kSequence) return false;
  const auto bits = read_der(algorithm_id->rest);
  if (!bits || bits->tag != kBitString || !bits->rest.empty()) return false;
  // The first byte of a bit string counts the unused bits at its end. It must be 0 for whole
  // bytes, and at least one byte of key must follow.
  if (bits->contents.size() < 2 || bits->contents[0] != 0) return false;
  const auto oid = read_der(algorithm_id->contents);
  if (!oid || oid->tag != kObjectIdentifier) return false;
  if (algorithm == ProofAlgorithm::Ecdsa) {
    // An elliptic-curve key must name its curve, and P-256 is the one accepted.
    const auto curve = read_der(oid->rest);
    return oid->contents == kEcPublicKeyOid && curve && curve->tag == kObjectIdentifier &&
           curve->contents == kP256Oid && curve->rest.empty();
  }
  if (oid->contents != kRsaEncryptionOid) return false;
  // RSA has no parameters to give: they may be left out or be an empty NULL, with nothing after
  // it.
  if (oid->rest.empty()) return true;
  const auto parameters = read_der(oid->rest);
  return parameters && parameters->tag == kNull && parameters->contents.empty() && parameters->rest.empty();
}

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct DigestFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using OwnedKey = std::unique_ptr<EVP_PKEY, KeyFree>;

std::expected<OwnedKey, CrxError> parse_proof_key(const KeyProof& proof) {
  if (!has_key_shape(proof.public_key, proof.algorithm)) return crx_error(CrxError::Kind::BadPublicKey);
  // The library moves the pointer it is given past what it read, so it gets a local one.
  const auto* der = reinterpret_cast<const unsigned char*>(proof.public_key.data());
  OwnedKey key(d2i_PUBKEY(nullptr, &der, static_cast<long>(proof.public_key.size())));
  if (!key) return crx_error(CrxError::Kind::BadPublicKey);
  // The type is asked of the parsed key too, so the verification below can rely on the proof's
  // algorithm matching the key.
  const int expected_type = proof.algorithm == ProofAlgorithm::Rsa ? EVP_PKEY_RSA : EVP_PKEY_EC;
  if (EVP_PKEY_get_base_id(key.get()) != expected_type) return crx_error(CrxError::Kind::BadPublicKey);
  return key;
}

bool signature_verifies(EVP_PKEY* key, const KeyProof& proof, std::string_view message) {
  if (proof.algorithm == ProofAlgorithm::Rsa) {
    // Small moduli are too weak and huge ones cost much time to verify. A curve key needs no such
    // check, its size being fixed by the curve.
    const int bits = EVP_PKEY_get_bits(key);
    if (bits < 1024 || bits > 8192) return false;
  }
  std::unique_ptr<EVP_MD_CTX, DigestFree> context(EVP_MD_CTX_new());
  // No further parameters are set, so an RSA signature is checked with PKCS #1 v1.5 padding, the
  // library's default.
  if (!context || EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key) != 1) return false;
  // Success is exactly 1; a mismatch gives 0 and other errors may be negative, so a test for
  // non-zero would accept them.
  return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(proof.signature.data()),
                          proof.signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

std::string base64(std::string_view bytes) {
  // Every three bytes, or a part of them, take four characters: 4 bytes give 4 * (6 / 3) = 8. The
  // encoder also writes a closing zero, which falls on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int written =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

}  // namespace

std::string CrxError::message() const {
  switch (kind) {
    case Kind::TooLarge:
      return "package exceeds the " + std::to_string(kCrxMaxBytes) + "-byte limit";
    case Kind::Truncated:
      return "package is truncated";
    case Kind::NotCrx:
      return "not a CRX package";
    case Kind::UnsupportedVersion:
      return "unsupported CRX version " + std::to_string(version);
    case Kind::MalformedHeader:
      return "malformed CRX header: " + header_text;
    case Kind::PayloadNotZip:
      return "CRX payload is not a ZIP archive";
    case Kind::BadPublicKey:
      return "unsupported or malformed public key";
    case Kind::NoMatchingProof:
      return "no signature proof matches the declared extension ID";
    case Kind::BadSignature:
      return "signature verification failed";
    case Kind::IdMismatch:
      // Leaves the switch for the return below, so the function ends in a return without needing a
      // default case.
      break;
  }
  return "package is extension " + actual + ", expected " + expected;
}

std::expected<CrxPackage, CrxError> read_crx3_package(std::string_view bytes,
                                                      std::optional<std::string_view> expected_id) {
  if (bytes.size() > kCrxMaxBytes) return crx_error(CrxError::Kind::TooLarge);
  // The fixed start is the magic, the version at 4 and the header size at 8. The reads below and
  // the subtraction from the total size depend on these 12 bytes being there.
  if (bytes.size() < 12) return crx_error(CrxError::Kind::Truncated);
  if (bytes.substr(0, 4) != "Cr24") return crx_error(CrxError::Kind::NotCrx);
  if (const std::uint32_t version = le32(bytes, 4); version != 3) {
    auto error = crx_error(CrxError::Kind::UnsupportedVersion);
    error.error().version = version;
    return error;
  }
  const std::uint32_t header_size = le32(bytes, 8);
  if (header_size > kCrxMaxHeaderBytes) return malformed("header exceeds size limit");
  if (header_size > bytes.size() - 12) return crx_error(CrxError::Kind::Truncated);
  // With a header of 600 bytes the header spans 12 to 611 and the archive starts at 612, running
  // to the end.
  const std::string_view archive = bytes.substr(12 + header_size);
  // This is the mark of a zip's first file entry, so an archive without entries, which starts with
  // another mark, is refused too.
  if (!archive.starts_with(std::string_view("PK\x03\x04", 4))) return crx_error(CrxError::Kind::PayloadNotZip);

  auto header = read_header(bytes.substr(12, header_size));
  if (!header) return malformed(header.error());
  auto crx_id = read_crx_id(*header->signed_data);
  if (!crx_id) return malformed(crx_id.error());

  const KeyProof* matching = nullptr;
  for (const KeyProof& proof : header->proofs) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(proof.public_key.data()), proof.public_key.size(), digest);
    // The declared id is the first 16 bytes of the SHA-256 of the public key; the other 16 are not
    // compared.
    if (std::memcmp(digest, crx_id->data(), crx_id->size()) == 0) {
      matching = &proof;
      break;
    }
  }
  // Also ends a package without any proofs, for which the verification loop below would have
  // nothing to reject.
  if (matching == nullptr) return crx_error(CrxError::Kind::NoMatchingProof);

  const std::string_view signed_data = *header->signed_data;
  std::string message;
  message.reserve(kSignedDataContext.size() + 4 + signed_data.size() + archive.size());
  message += kSignedDataContext;
  // The length goes in as four bytes, lowest first: 18 bytes of signed data give 12 00 00 00 in
  // hexadecimal. The order of all the parts is fixed, since the signatures cover exactly these
  // bytes.
  for (int i = 0; i < 4; ++i) message += static_cast<char>((signed_data.size() >> (8 * i)) & 0xff);
  message += signed_data;
  message += archive;

  // Each proof is verified, not just the matching one, so a single unusable key or failing
  // signature refuses the package.
  for (const KeyProof& proof : header->proofs) {
    auto key = parse_proof_key(proof);
    if (!key) return std::unexpected(key.error());
    if (!signature_verifies(key->get(), proof, message)) return crx_error(CrxError::Kind::BadSignature);
  }

  std::string id = extension_id_from_bytes(*crx_id);
  // Compared last, so a mismatch is reported for a package whose signatures hold. Without an
  // expected id any verified package is accepted.
  if (expected_id && *expected_id != id) {
    auto error = crx_error(CrxError::Kind::IdMismatch);
    error.error().expected = *expected_id;
    error.error().actual = std::move(id);
    return error;
  }
  return CrxPackage{std::move(id), matching->public_key, archive};
}

// Takes the key as raw bytes and stores it in base64 under "key", replacing a value already there.
// The first failure is returned as its text, and up to the final write the file is unchanged.
std::expected<void, std::string> write_manifest_key(const std::string& folder, std::string_view public_key) {
  const std::string path = folder + "/" + std::string(kManifestFile);
  auto text = read_text_file(path);
  if (!text) return std::unexpected(text.error());
  auto parsed = parse_lenient_json(*text);
  if (!parsed) return std::unexpected(parsed.error());
  // A reference into the parsed value, so the member set through it is part of the text written at
  // the end.
  Json& manifest = json_of(*parsed);
  if (!manifest.is_object()) return std::unexpected(ManifestError{ManifestError::Kind::NotObject, {}}.message());
  manifest["key"] = base64(public_key);
  return overwrite_text_file(path, parsed->write_indented());
}

}  // namespace nomvel::webext
