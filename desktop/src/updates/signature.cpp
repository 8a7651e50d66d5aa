/*
 * Checks a payload against a minisign public key and signature, using libsodium.
 * verify_update_signature receives both files wrapped in base64, and decode_signature_text unwraps
 * each and makes sure it is UTF-8. The readers then split the text into lines and decode the
 * base64 fields inside, so there are two layers of encoding. verify compares the key ids, checks
 * the signature over the payload and then the one over the trusted comment.
 */
#include <sodium.h>

#include <array>
#include <cstring>

#include "nomvel/desktop/updater.hpp"

namespace nomvel::desktop {

namespace update_signature {

constexpr std::size_t kKeyIdBytes = 8;
// Two algorithm letters, the key id and the key itself: 2 + 8 + 32 = 42 bytes.
constexpr std::size_t kPublicKeyBytes = 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES;
// The same layout with a 64-byte signature: 2 + 8 + 64 = 74 bytes.
constexpr std::size_t kSignatureBytes = 2 + kKeyIdBytes + crypto_sign_BYTES;

bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    std::uint32_t point = 0;
    if (c < 0x80) {
      ++i;
      continue;
    }
    if ((c & 0xE0) == 0xC0) {
      length = 2, point = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3, point = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4, point = c & 0x07;
    } else {
      return false;
    }
    // Tested before the continuation bytes are read, so a sequence cut off at the end of the text
    // is refused without reading past it.
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      point = (point << 6) | (next & 0x3F);
    }
    // Indexed by sequence length, this is the smallest code point that needs that many bytes. C0
    // 80 decodes to 0, below 0x80, and is refused as overlong; the surrogate range and values
    // above 0x10FFFF are refused too.
    constexpr std::uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < kLeast[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

std::optional<std::string> base64_bytes(std::string_view text) {
  // Four characters decode to at most three bytes, and the extra three cover an incomplete last
  // group: 56 characters reserve 45 bytes for a 42-byte key.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // No characters are ignored, so a line break inside the text is an error. Because an end pointer
  // is passed, the call can succeed with input left over, and the comparison with the end of the
  // text is what refuses that.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

// A minisign file's lines, the carriage returns of a file written elsewhere dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  // A final newline adds no empty line: "a\n" gives one line, "a\n\n" gives two. The lines are
  // views into text, which must outlive them.
  while (!text.empty()) {
    const auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
  }
  return lines;
}

struct PublicKey {
  std::array<unsigned char, kKeyIdBytes> id{};
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key{};
};

std::optional<PublicKey> read_public_key(std::string_view file) {
  const auto lines = lines_of(file);
  // A key file carries an untrusted comment first; the bare key line is accepted too.
  std::size_t at = 0;
  if (!lines.empty() && lines[0].starts_with("untrusted comment:")) at = 1;
  if (at >= lines.size()) return std::nullopt;
  // Only empty lines may follow the key.
  for (std::size_t rest = at + 1; rest < lines.size(); ++rest) {
    if (!lines[rest].empty()) return std::nullopt;
  }
  const auto bytes = base64_bytes(lines[at]);
  // The exact size is checked before the copies below, which read at fixed offsets.
  if (!bytes || bytes->size() != kPublicKeyBytes || bytes->substr(0, 2) != "Ed") return std::nullopt;
  PublicKey key;
  std::memcpy(key.id.data(), bytes->data() + 2, kKeyIdBytes);
  std::memcpy(key.key.data(), bytes->data() + 2 + kKeyIdBytes, key.key.size());
  return key;
}

// signature covers the payload or its digest, as prehashed says; global covers signature followed
// by trusted_comment.
struct Signature {
  bool prehashed = false;
  std::array<unsigned char, kKeyIdBytes> key_id{};
  std::array<unsigned char, crypto_sign_BYTES> signature{};
  std::string trusted_comment;
  std::array<unsigned char, crypto_sign_BYTES> global{};
};

std::optional<Signature> read_signature(std::string_view file) {
  const auto lines = lines_of(file);
  // Needs the untrusted comment, the signature, the trusted comment and the global signature in
  // that order; further lines are ignored.
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:")) return std::nullopt;
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (!lines[2].starts_with(kTrusted)) return std::nullopt;
  const auto bytes = base64_bytes(lines[1]);
  const auto global = base64_bytes(lines[3]);
  if (!bytes || bytes->size() != kSignatureBytes || !global || global->size() != crypto_sign_BYTES) return std::nullopt;
  const auto algorithm = bytes->substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED") return std::nullopt;
  Signature signature;
  // Letter case carries the meaning: "Ed" signs the payload itself, "ED" its digest.
  signature.prehashed = algorithm == "ED";
  std::memcpy(signature.key_id.data(), bytes->data() + 2, kKeyIdBytes);
  std::memcpy(signature.signature.data(), bytes->data() + 2 + kKeyIdBytes, crypto_sign_BYTES);
  // Kept exactly as written after the prefix, since these bytes are part of what the global
  // signature covers.
  signature.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::memcpy(signature.global.data(), global->data(), crypto_sign_BYTES);
  return signature;
}

bool verify(std::string_view payload, const PublicKey& key, const Signature& signature) {
  // The id merely tells which key the signature claims; the checks below do the proving.
  if (signature.key_id != key.id) return false;
  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
  const auto* message = reinterpret_cast<const unsigned char*>(payload.data());
  std::size_t length = payload.size();
  if (signature.prehashed) {
    // An unkeyed BLAKE2b digest of the full 64 bytes takes the payload's place as the signed
    // message.
    crypto_generichash(digest.data(), digest.size(), message, length, nullptr, 0);
    message = digest.data();
    length = digest.size();
  }
  if (crypto_sign_verify_detached(signature.signature.data(), message, length, key.key.data()) != 0) return false;
  // The trusted comment is signed with the signature itself, so neither can be swapped on its own.
  std::string global(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
  global += signature.trusted_comment;
  return crypto_sign_verify_detached(signature.global.data(), reinterpret_cast<const unsigned char*>(global.data()),
                                     global.size(), key.key.data()) == 0;
}

}  // namespace update_signature

std::expected<std::string, std::string> decode_signature_text(std::string_view text) {
  // The limit applies to the encoded text, before any memory is reserved for decoding.
  if (text.size() > kUpdateSignatureTextLimit) {
    return std::unexpected(std::string("update signature metadata exceeds the size limit"));
  }
  // libsodium has to be initialised before use. A repeated call returns 1, so only a negative
  // result is a failure, and verify_update_signature relies on this call too.
  if (sodium_init() < 0) return std::unexpected(std::string("invalid update signature encoding"));
  auto bytes = update_signature::base64_bytes(text);
  if (!bytes) return std::unexpected(std::string("invalid update signature encoding"));
  if (!update_signature::valid_utf8(*bytes)) return std::unexpected(std::string("invalid update signature text"));
  return std::move(*bytes);
}

std::expected<void, std::string> verify_update_signature(std::string_view payload, std::string_view key_text,
                                                         std::string_view signature_text) {
  // The key goes through the same decoder, so a badly encoded key is reported with the decoder's
  // signature messages. It is read first, so its errors come before those of the signature.
  const auto key_file = decode_signature_text(key_text);
  if (!key_file) return std::unexpected(key_file.error());
  const auto key = update_signature::read_public_key(*key_file);
  if (!key) return std::unexpected(std::string("invalid update verification key"));
  const auto signature_file = decode_signature_text(signature_text);
  if (!signature_file) return std::unexpected(signature_file.error());
  const auto signature = update_signature::read_signature(*signature_file);
  if (!signature) return std::unexpected(std::string("invalid update signature"));
  if (!update_signature::verify(payload, *key, *signature)) {
    return std::unexpected(std::string("update signature verification failed"));
  }
  return {};
}

}  // namespace nomvel::desktop
