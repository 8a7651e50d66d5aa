#pragma once
// The controller's one short hash: SipHash-1-3 (one compression and three finalisation rounds) with two 64-bit
// keys. The controller keys its fingerprints, marks and node keys with zero keys, so a key is the same in every run
// and process: these hashes tell repeated texts apart, they do not defend a table against chosen input.

#include <cstdint>
#include <span>
#include <string_view>

namespace nomvel::agent_controller {

// SipHash-1-3 of the bytes under the 128-bit key (k0, k1).
std::uint64_t sip_hash_1_3(std::span<const std::uint8_t> bytes, std::uint64_t k0 = 0, std::uint64_t k1 = 0);

// An incremental form over pieces fed one after another: the hash of the pieces equals the hash of their
// concatenation.
class SipHash13 {
 public:
  explicit SipHash13(std::uint64_t k0 = 0, std::uint64_t k1 = 0);
  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view text);
  void update_byte(std::uint8_t byte);
  void update_u64(std::uint64_t value);  // little-endian, eight bytes
  std::uint64_t finish() const;

 private:
  void compress(std::uint64_t m);
  std::uint64_t v_[4];
  std::uint64_t tail_ = 0;
  std::uint64_t length_ = 0;
};

}  // namespace nomvel::agent_controller
