/*
 * Stores a message as a fixed block of bytes in which some 8-byte words hold plain data and others
 * a pointer to a heap value that the message owns. A 16-bit mask in the header tells them apart:
 * bit w set means that word w is owned. Moving, cloning and destroying all go by that mask, and
 * the field readers and writers check it first and abort rather than touch an owned word.
 * Envelopes are built on the same mechanism, with the inner message as the owned value at byte 16.
 */
#include "nomvel/app/actor/message.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace nomvel::app {

namespace {

constexpr std::size_t kMaskAt = 2;  // bytes 2-3: which words own a value
// Must not exceed 16, the number of bits in the mask.
constexpr std::size_t kWords = ShellMessage::kSize / 8;

[[noreturn]] void misuse(const char* what, std::size_t at) {
  // A field written over an owned pointer would leak or free it twice; no caller can recover from that.
  std::fprintf(stderr, "shell: message %s at byte %zu\n", what, at);
  std::abort();
}

}  // namespace

ShellMessage::ShellMessage(ShellMessage&& other) noexcept { take(other); }

ShellMessage& ShellMessage::operator=(ShellMessage&& other) noexcept {
  // On self-assignment release_all would free the very values that take is about to move.
  if (this != &other) {
    release_all();
    take(other);
  }
  return *this;
}

void ShellMessage::take(ShellMessage& other) noexcept {
  // The owned words now belong here; the source keeps its plain bytes and owns nothing.
  bytes_ = other.bytes_;
  // The copied bytes include the mask, so this object owns the words from here on; the source's
  // pointers and mask are cleared to keep its destructor from freeing them as well.
  const std::uint16_t mask = other.owned_words();
  for (std::size_t w = 1; w < kWords; ++w) {
    if (mask & (1u << w)) std::memset(other.bytes_.data() + w * 8, 0, 8);
  }
  other.set_owned_words(0);
}

ShellMessage::~ShellMessage() { release_all(); }

void ShellMessage::release_all() noexcept {
  // Each envelope's inner message is taken out before the envelope is freed, so that a chain of envelopes is freed
  // one level after the other instead of each level's destructor freeing the next.
  if (kind() == kShellEnvelope) {
    std::optional<ShellMessage> inner = detach<ShellMessage>(16);
    while (inner && inner->kind() == kShellEnvelope) {
      std::optional<ShellMessage> below = inner->detach<ShellMessage>(16);
      // This frees an envelope that has already lost its inner message, so its destructor has
      // nothing to descend into.
      inner = std::move(below);
    }
  }
  const std::uint16_t mask = owned_words();
  if (mask == 0) return;
  // Mask and pointer are both cleared before the delete, so no step sees a word that still claims
  // a freed value.
  set_owned_words(0);
  for (std::size_t w = 1; w < kWords; ++w) {
    if (!(mask & (1u << w))) continue;
    ShellAttachment* owned = nullptr;
    std::memcpy(&owned, bytes_.data() + w * 8, sizeof owned);
    std::memset(bytes_.data() + w * 8, 0, 8);
    delete owned;
  }
}

ShellMessage ShellMessage::clone() const {
  ShellMessage copy;
  copy.bytes_ = bytes_;
  // The copied pointers still belong to this message. With the mask left set, the copy would free
  // them too, and attach_owned would abort on the occupied word.
  copy.set_owned_words(0);
  const std::uint16_t mask = owned_words();
  for (std::size_t w = 1; w < kWords; ++w) {
    if (!(mask & (1u << w))) continue;
    std::memset(copy.bytes_.data() + w * 8, 0, 8);
    if (auto value = attachment(w * 8)->clone()) copy.attach_owned(w * 8, std::move(value));
  }
  return copy;
}

std::uint16_t ShellMessage::owned_words() const {
  std::uint16_t mask = 0;
  std::memcpy(&mask, bytes_.data() + kMaskAt, sizeof mask);
  return mask;
}

void ShellMessage::set_owned_words(std::uint16_t mask) { std::memcpy(bytes_.data() + kMaskAt, &mask, sizeof mask); }

void ShellMessage::check_plain(std::size_t at, std::size_t length) const {
  // Written as a subtraction so that a huge length cannot wrap a sum; the first test keeps the
  // subtraction itself from wrapping.
  if (at > kSize || length > kSize - at) misuse("field outside the message", at);
  if (length == 0) return;
  const std::uint16_t mask = owned_words();
  // A field may straddle words: 8 bytes at 12 end at byte 19 and touch words 1 and 2. Length 0 has
  // returned above, as the - 1 could wrap.
  for (std::size_t w = at / 8; w <= (at + length - 1) / 8; ++w) {
    if (mask & (1u << w)) misuse("field over an owned value", at);
  }
}

std::uint8_t ShellMessage::byte(std::size_t at) const {
  check_plain(at, 1);
  return bytes_[at];
}

std::uint32_t ShellMessage::u32(std::size_t at) const {
  check_plain(at, 4);
  std::uint32_t value = 0;
  std::memcpy(&value, bytes_.data() + at, sizeof value);
  return value;
}

std::uint64_t ShellMessage::word(std::size_t at) const {
  check_plain(at, 8);
  std::uint64_t value = 0;
  std::memcpy(&value, bytes_.data() + at, sizeof value);
  return value;
}

std::array<std::uint8_t, 16> ShellMessage::bytes16(std::size_t at) const {
  check_plain(at, 16);
  std::array<std::uint8_t, 16> value{};
  std::memcpy(value.data(), bytes_.data() + at, value.size());
  return value;
}

ShellMessage& ShellMessage::set_byte(std::size_t at, std::uint8_t value) {
  if (at == 0 || at == kMaskAt || at == kMaskAt + 1) misuse("write over its header", at);
  check_plain(at, 1);
  bytes_[at] = value;
  return *this;
}

ShellMessage& ShellMessage::set_u32(std::size_t at, std::uint32_t value) {
  if (at < 8 && at != 4) misuse("write over its header", at);
  check_plain(at, 4);
  std::memcpy(bytes_.data() + at, &value, sizeof value);
  return *this;
}

ShellMessage& ShellMessage::set_word(std::size_t at, std::uint64_t value) {
  if (at < 8) misuse("write over its header", at);
  check_plain(at, 8);
  std::memcpy(bytes_.data() + at, &value, sizeof value);
  return *this;
}

ShellMessage& ShellMessage::set_bytes(std::size_t at, std::span<const std::uint8_t> value) {
  if (at < 8) misuse("write over its header", at);
  check_plain(at, value.size());
  if (!value.empty()) std::memcpy(bytes_.data() + at, value.data(), value.size());
  return *this;
}

ShellMessage& ShellMessage::set_instant(std::size_t seconds_at, std::size_t nanos_at, Clock::time_point instant) {
  const auto since = instant.time_since_epoch();
  // Rounding down keeps the nanoseconds between 0 and 999,999,999 even for times before the epoch:
  // -0.25 s is stored as -1 s and 750,000,000 ns, which instant() adds up to -0.25 s again.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds);
  set_word(seconds_at, static_cast<std::uint64_t>(seconds.count()));
  return set_u32(nanos_at, static_cast<std::uint32_t>(nanos.count()));
}

Clock::time_point ShellMessage::instant(std::size_t seconds_at, std::size_t nanos_at) const {
  const auto seconds = std::chrono::seconds(static_cast<std::int64_t>(word(seconds_at)));
  const auto nanos = std::chrono::nanoseconds(u32(nanos_at));
  return Clock::time_point(std::chrono::duration_cast<Clock::time_point::duration>(seconds + nanos));
}

bool ShellMessage::owns(std::size_t at) const {
  return at % 8 == 0 && at < kSize && (owned_words() & (1u << (at / 8)));
}

void ShellMessage::attach_owned(std::size_t at, std::unique_ptr<ShellAttachment> value) {
  if (at % 8 != 0 || at < 8 || at >= kSize) misuse("value attached off a word", at);
  if (owns(at)) misuse("value attached over another", at);
  ShellAttachment* raw = value.release();
  std::memcpy(bytes_.data() + at, &raw, sizeof raw);
  set_owned_words(static_cast<std::uint16_t>(owned_words() | (1u << (at / 8))));
}

ShellAttachment* ShellMessage::attachment(std::size_t at) const {
  if (!owns(at)) return nullptr;
  ShellAttachment* owned = nullptr;
  std::memcpy(&owned, bytes_.data() + at, sizeof owned);
  return owned;
}

// Hands the value to the caller and turns the word back into plain bytes, all zero; the result is
// null when nothing was owned there.
std::unique_ptr<ShellAttachment> ShellMessage::release_attachment(std::size_t at) {
  std::unique_ptr<ShellAttachment> owned(attachment(at));
  if (owned) {
    std::memset(bytes_.data() + at, 0, 8);
    set_owned_words(static_cast<std::uint16_t>(owned_words() & ~(1u << (at / 8))));
  }
  return owned;
}

ShellMessage ShellMessage::envelope(std::uint64_t window, ShellMessage inner) {
  ShellMessage message(kShellEnvelope);
  message.set_word(8, window);
  return std::move(message.attach(16, std::move(inner)));
}

const ShellMessage* ShellMessage::envelope_inner() const {
  return kind() == kShellEnvelope ? attached<ShellMessage>(16) : nullptr;
}

const ShellMessage& ShellMessage::innermost() const {
  const ShellMessage* message = this;
  while (const ShellMessage* inner = message->envelope_inner()) message = inner;
  // The reference points into this message, or to it when it holds no inner one, and is valid no
  // longer than it.
  return *message;
}

}  // namespace nomvel::app
