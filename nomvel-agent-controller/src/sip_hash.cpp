/*
 * Computes a keyed 64-bit SipHash-1-3 over input that may arrive in pieces of different sizes.
 * Bytes gather in a pending word, a full word goes through one round, and the digest is taken from
 * a copy, so more input can follow after it is read.
 */
#include "nomvel/agent_controller/sip_hash.hpp"

#include <bit>
#include <cstddef>

namespace nomvel::agent_controller {
namespace {

void sip_round(std::uint64_t (&v)[4]) {
  v[0] += v[1];
  v[1] = std::rotl(v[1], 13);
  v[1] ^= v[0];
  v[0] = std::rotl(v[0], 32);
  v[2] += v[3];
  v[3] = std::rotl(v[3], 16);
  v[3] ^= v[2];
  v[0] += v[3];
  v[3] = std::rotl(v[3], 21);
  v[3] ^= v[0];
  v[2] += v[1];
  v[1] = std::rotl(v[1], 17);
  v[1] ^= v[2];
  v[2] = std::rotl(v[2], 32);
}

std::uint64_t load_le64(const std::uint8_t* bytes) {
  std::uint64_t word = 0;
  for (std::size_t i = 0; i < 8; ++i) word |= std::uint64_t{bytes[i]} << (8 * i);
  return word;
}

}  // namespace

SipHash13::SipHash13(std::uint64_t k0, std::uint64_t k1)
    : v_{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
         k1 ^ 0x7465646279746573ULL} {}

// One compression round per word: the "1" of SipHash-1-3.
void SipHash13::compress(std::uint64_t m) {
  v_[3] ^= m;
  sip_round(v_);
  v_[0] ^= m;
}

void SipHash13::update_byte(std::uint8_t byte) {
  // Bytes fill the word from its low end: the tenth byte (length_ is 9) is shifted by 8. This
  // matches load_le64, so the way input is split does not change the digest.
  tail_ |= std::uint64_t{byte} << (8 * (length_ % 8));
  ++length_;
  if (length_ % 8 == 0) {
    compress(tail_);
    tail_ = 0;
  }
}

void SipHash13::update(std::span<const std::uint8_t> bytes) {
  std::size_t at = 0;
  while (at < bytes.size() && length_ % 8 != 0) update_byte(bytes[at++]);
  // Whole words go straight to the compression once the pending word is complete.
  for (; bytes.size() - at >= 8; at += 8) {
    // length_ is a multiple of 8 here and tail_ is zero, so the word can bypass the pending one.
    compress(load_le64(bytes.data() + at));
    length_ += 8;
  }
  while (at < bytes.size()) update_byte(bytes[at++]);
}

void SipHash13::update(std::string_view text) {
  update(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void SipHash13::update_u64(std::uint64_t value) {
  for (int i = 0; i < 8; ++i) update_byte(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::uint64_t SipHash13::finish() const {
  SipHash13 copy = *this;
  // The last block carries the length's low byte in its top byte.
  const std::uint64_t last = copy.tail_ | (copy.length_ << 56);
  // At most seven bytes are pending, so the top byte is free for the length; after 300 bytes it
  // holds 300 - 256 = 44.
  copy.compress(last);
  copy.v_[2] ^= 0xff;
  for (int i = 0; i < 3; ++i) sip_round(copy.v_);
  return copy.v_[0] ^ copy.v_[1] ^ copy.v_[2] ^ copy.v_[3];
}

std::uint64_t sip_hash_1_3(std::span<const std::uint8_t> bytes, std::uint64_t k0, std::uint64_t k1) {
  SipHash13 hash(k0, k1);
  hash.update(bytes);
  return hash.finish();
}

}  // namespace nomvel::agent_controller
