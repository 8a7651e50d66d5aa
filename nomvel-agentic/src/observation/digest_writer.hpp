#pragma once
// The framing shared by the page model's digests: integers big-endian at their full width, 128-bit identifiers with
// or without their length, texts behind their 64-bit length, optional values behind 0 or 1, and bare marker bytes.
// The bytes go to a sink as they are produced: SHA-256 for the digests, a recording sink in tests. Small fields are
// gathered in a fixed block first, so hashing an observation field by field costs a few hundred updates, not tens
// of thousands, and no text of the whole is ever built.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent_protocol/sha256.hpp"
#include "nomvel/agentic/observation/semantic_wire.hpp"

namespace nomvel::agentic::observation {

class DigestSink {
 public:
  virtual void bytes(std::string_view data) = 0;

 protected:
  ~DigestSink() = default;
};

class DigestWriter {
 public:
  explicit DigestWriter(DigestSink& sink) : sink_(sink) {}
  DigestWriter(const DigestWriter&) = delete;
  DigestWriter& operator=(const DigestWriter&) = delete;
  ~DigestWriter() { flush(); }

  void u8(std::uint8_t value) { put(&value, 1); }
  void u16(std::uint16_t value) { big_endian(value, 2); }
  void u32(std::uint32_t value) { big_endian(value, 4); }
  void u64(std::uint64_t value) { big_endian(value, 8); }
  // Two's complement at 32 bits.
  void i32(std::int32_t value) { u32(static_cast<std::uint32_t>(value)); }
  // A byte that introduces an optional field and is left out with it.
  void marker(std::uint8_t value) { u8(value); }
  // The byte 1 for a present value, 0 for an absent one.
  void presence(bool present) { u8(present ? 1 : 0); }

  // The 64-bit length 16, then the identifier's bytes.
  void id128(const Id128& id);
  // The identifier's 16 bytes alone.
  void bare_id128(const Id128& id) { put(id.data(), id.size()); }

  // The 64-bit byte length, then the bytes.
  void text(std::string_view value);
  // `presence`, then the text when there is one.
  void optional_text(const std::optional<std::string>& value);
  void optional_text(std::optional<std::string_view> value);
  // `presence`, then x, y, width and height at 32 bits when there is a rectangle.
  void optional_rect(const std::optional<NodeRect>& rect);

  // A domain tag's bytes and the zero byte that ends it.
  void domain_tag(std::string_view tag);
  // Bytes as they are, without a length.
  void raw(std::string_view data);

  // Hands what is gathered to the sink; a digest is read only after this.
  void flush();

 private:
  void big_endian(std::uint64_t value, std::size_t width);
  void put(const void* data, std::size_t size);

  DigestSink& sink_;
  std::array<char, 512> block_{};
  std::size_t used_ = 0;
};

// SHA-256 over everything written to it.
class Sha256DigestSink final : public DigestSink {
 public:
  void bytes(std::string_view data) override { hash_.bytes(data); }
  agent_protocol::Digest finish() { return hash_.finish(); }

 private:
  agent_protocol::Sha256 hash_;
};

// The digest of what `write` writes through a writer of its own.
template <typename Write>
agent_protocol::Digest digest_of(Write&& write) {
  Sha256DigestSink sink;
  {
    DigestWriter writer(sink);
    write(writer);
  }
  return sink.finish();
}

}  // namespace nomvel::agentic::observation
