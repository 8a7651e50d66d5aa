#include "nomvel/webext/extension_id.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <cstring>

#include "nomvel/url/url.hpp"

namespace nomvel::webext {

namespace {

std::array<unsigned char, SHA256_DIGEST_LENGTH> sha256_of(std::string_view bytes) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  return digest;
}

}  // namespace

std::optional<std::string> parse_extension_id(std::string_view text) {
  const auto id = core::parse_extension_id(text);
  if (!id) return std::nullopt;
  return std::string(*id);
}

std::string extension_id_from_bytes(const ExtensionIdBytes& bytes) {
  std::string id;
  id.reserve(kExtensionIdTextLength);
  for (const std::uint8_t byte : bytes) {
    id += static_cast<char>('a' + (byte >> 4));
    id += static_cast<char>('a' + (byte & 15));
  }
  return id;
}

std::string extension_id_from_public_key(std::string_view key) {
  const auto digest = sha256_of(key);
  ExtensionIdBytes bytes{};
  std::copy_n(digest.begin(), bytes.size(), bytes.begin());
  return extension_id_from_bytes(bytes);
}

std::optional<std::string_view> public_key_for_extension_id(std::span<const std::string_view> keys,
                                                            const ExtensionIdBytes& bytes) {
  for (const std::string_view key : keys) {
    if (std::memcmp(sha256_of(key).data(), bytes.data(), bytes.size()) == 0) return key;
  }
  return std::nullopt;
}

std::optional<std::string> extension_id_from_store_url(std::string_view text) {
  const auto url = url::parse(text);
  if (!url || url->scheme() != "https") return std::nullopt;
  std::string_view path = url->path();
  if (!path.starts_with('/')) return std::nullopt;
  path.remove_prefix(1);
  std::size_t required = 0;
  if (url->host() == kExtensionStoreOlderHost) {
    required = 2;
  } else if (url->host() == kExtensionStoreNewerHost) {
    required = 1;
  } else {
    return std::nullopt;
  }
  static constexpr std::string_view kLeading[] = {"webstore", "detail"};
  const std::span<const std::string_view> leading(required == 2 ? kLeading : kLeading + 1, required);
  std::size_t index = 0;
  for (;;) {
    const std::size_t slash = path.find('/');
    const std::string_view segment = path.substr(0, slash);
    if (index < leading.size()) {
      if (segment != leading[index]) return std::nullopt;
    } else if (auto id = parse_extension_id(segment)) {
      return id;
    }
    ++index;
    if (slash == std::string_view::npos) return std::nullopt;
    path.remove_prefix(slash + 1);
  }
}

}  // namespace nomvel::webext
