#include "nomvel/engine/hash_keys.hpp"

#include <sodium.h>

#include <array>
#include <cstring>

namespace nomvel::engine {

static_assert(crypto_shorthash_KEYBYTES == 16 && crypto_shorthash_BYTES == 8);

HashKeys::HashKeys() {
  // Safe to call from any thread, any number of times; it readies the random source the keys come from.
  static const bool sodium_ready = sodium_init() >= 0;
  static_cast<void>(sodium_ready);
  crypto_shorthash_keygen(key_.data());
}

std::uint64_t HashKeys::hash(std::span<const std::byte> bytes) const {
  unsigned char out[crypto_shorthash_BYTES];
  crypto_shorthash(out, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), key_.data());
  std::uint64_t value = 0;
  for (unsigned char byte : out) value = value << 8 | byte;
  return value;
}

std::size_t ViewKeyHash::operator()(const ViewKey& key) const noexcept {
  std::array<std::byte, 16> bytes{};
  std::memcpy(&bytes[0], &key.high, 8);
  std::memcpy(&bytes[8], &key.low, 8);
  return static_cast<std::size_t>(keys.hash(bytes));
}

}  // namespace nomvel::engine
