/*
 * Frames typed values as bytes and passes them to the sink through one fixed block. The writers
 * end in put, which adds a piece to the block, flushes the block first, or sends a large piece
 * past it; the sink sees the bytes in writing order either way.
 */
#include "observation/digest_writer.hpp"

#include <cstring>

namespace nomvel::agentic::observation {

void DigestWriter::id128(const Id128& id) {
  u64(id.size());
  bare_id128(id);
}

void DigestWriter::text(std::string_view value) {
  u64(value.size());
  raw(value);
}

void DigestWriter::optional_text(const std::optional<std::string>& value) {
  presence(value.has_value());
  if (value) text(*value);
}

void DigestWriter::optional_text(std::optional<std::string_view> value) {
  presence(value.has_value());
  if (value) text(*value);
}

void DigestWriter::optional_rect(const std::optional<NodeRect>& rect) {
  presence(rect.has_value());
  if (!rect) return;
  i32(rect->x);
  i32(rect->y);
  u32(rect->w);
  u32(rect->h);
}

void DigestWriter::domain_tag(std::string_view tag) {
  raw(tag);
  u8(0);
}

void DigestWriter::raw(std::string_view data) { put(data.data(), data.size()); }

void DigestWriter::flush() {
  if (used_ == 0) return;
  sink_.bytes(std::string_view(block_.data(), used_));
  used_ = 0;
}

void DigestWriter::big_endian(std::uint64_t value, std::size_t width) {
  // The most significant byte goes first: 258 at width 2 is written as 1, 2. The width must not
  // exceed 8.
  char out[8];
  for (std::size_t i = 0; i < width; ++i) out[i] = static_cast<char>((value >> (8 * (width - 1 - i))) & 0xff);
  put(out, width);
}

void DigestWriter::put(const void* data, std::size_t size) {
  if (size == 0) return;
  // With 500 of 512 bytes used, a 20-byte piece does not fit, so the block goes out first and the
  // piece starts the next one.
  if (size > block_.size() - used_) {
    flush();
    // A piece larger than the block goes to the sink whole rather than through it.
    if (size >= block_.size()) {
      sink_.bytes(std::string_view(static_cast<const char*>(data), size));
      return;
    }
  }
  std::memcpy(block_.data() + used_, data, size);
  used_ += size;
}

}  // namespace nomvel::agentic::observation
