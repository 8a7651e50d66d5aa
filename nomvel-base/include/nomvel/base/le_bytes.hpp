#pragma once
// Little-endian writing and bounds-checked reading of fixed binary layouts (the vault file, the compiled blocker).
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace nomvel::base {

inline void put_u16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
inline void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
inline void put_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
inline void put_bytes(std::string& out, std::span<const std::uint8_t> bytes) {
  out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}
// A u16 byte length, then the text.
inline void put_text16(std::string& out, std::string_view text) {
  put_u16(out, static_cast<std::uint16_t>(text.size()));
  out += text;
}
// A u32 byte length, then the text.
inline void put_text32(std::string& out, std::string_view text) {
  put_u32(out, static_cast<std::uint32_t>(text.size()));
  out += text;
}

// Reads forward through a byte string. The fixed-width reads assume the caller checked the length; the checked ones
// answer none when the bytes run out.
class ByteReader {
 public:
  explicit ByteReader(std::string_view bytes) : bytes_(bytes) {}

  std::size_t left() const { return bytes_.size() - pos_; }
  void skip(std::size_t n) { pos_ += n; }
  std::uint8_t u8() { return static_cast<std::uint8_t>(bytes_[pos_++]); }
  std::uint16_t u16() { return static_cast<std::uint16_t>(read_le(2)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(read_le(4)); }
  std::uint64_t u64() { return read_le(8); }
  std::string_view take(std::size_t n) {
    const std::string_view out = bytes_.substr(pos_, n);
    pos_ += n;
    return out;
  }
  template <std::size_t N>
  void copy_to(std::array<std::uint8_t, N>& out) {
    std::memcpy(out.data(), bytes_.data() + pos_, N);
    pos_ += N;
  }

  template <std::size_t N>
  bool try_copy_to(std::array<std::uint8_t, N>& out) {
    if (left() < N) return false;
    copy_to(out);
    return true;
  }
  std::optional<std::uint16_t> try_u16() { return left() < 2 ? std::nullopt : std::optional(u16()); }
  std::optional<std::uint32_t> try_u32() { return left() < 4 ? std::nullopt : std::optional(u32()); }
  std::optional<std::uint64_t> try_u64() { return left() < 8 ? std::nullopt : std::optional(u64()); }
  // A u16 byte length, then that many bytes.
  std::optional<std::string_view> try_text16() {
    const auto n = try_u16();
    if (!n || left() < *n) return std::nullopt;
    return take(*n);
  }
  // A u32 byte length, then that many bytes.
  std::optional<std::string_view> try_text32() {
    const auto n = try_u32();
    if (!n || left() < *n) return std::nullopt;
    return take(*n);
  }

 private:
  std::uint64_t read_le(int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(bytes_[pos_ + i])) << (8 * i);
    pos_ += static_cast<std::size_t>(n);
    return v;
  }

  std::string_view bytes_;
  std::size_t pos_ = 0;
};

}  // namespace nomvel::base
