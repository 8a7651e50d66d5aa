#pragma once
// Random keys for the UI thread's hashed tables: each table draws its own when it is made, so a page or an extension
// that chooses the keys it hands in cannot predict their buckets and turn a table into a list.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "nomvel/engine/view_key.hpp"

namespace nomvel::engine {

class HashKeys {
 public:
  // Fresh keys from the system's random source.
  HashKeys();

  // The keyed short hash (SipHash-2-4) of the bytes.
  std::uint64_t hash(std::span<const std::byte> bytes) const;

 private:
  std::array<unsigned char, 16> key_{};
};

// The hash of the UI thread's per-view sets and maps.
struct ViewKeyHash {
  HashKeys keys;
  std::size_t operator()(const ViewKey& key) const noexcept;
};

}  // namespace nomvel::engine
