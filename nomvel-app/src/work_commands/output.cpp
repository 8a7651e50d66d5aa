/*
 * Records what a command prints in bounded memory and turns it into text that can be kept or
 * handed on. Each chunk passes through append_command_output, which hashes and counts it in full,
 * fills a fixed head first and sends the rest to a ring holding the newest bytes.
 * collect_command_output joins head and ring, repairs the text and cuts it to a bound, while
 * command_output_text takes a finished output and refuses what it cannot pass on unchanged.
 */
#include "nomvel/app/work_commands/output.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "nomvel/core/credential_text.hpp"
#include "nomvel/core/utf8.hpp"

namespace nomvel::app::work_commands {

// Owns the OpenSSL context, so copying is forbidden: two owners would free it twice. The
// recorder's special members are defaulted below this definition because deleting a Digest needs
// the complete type.
struct CommandOutputRecorder::Digest {
  Digest() : context(EVP_MD_CTX_new()) { EVP_DigestInit_ex(context, EVP_sha256(), nullptr); }
  ~Digest() { EVP_MD_CTX_free(context); }
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;
  EVP_MD_CTX* context;
};

CommandOutputRecorder::CommandOutputRecorder() : digest_(std::make_unique<Digest>()) {}
CommandOutputRecorder::~CommandOutputRecorder() = default;
CommandOutputRecorder::CommandOutputRecorder(CommandOutputRecorder&&) noexcept = default;
CommandOutputRecorder& CommandOutputRecorder::operator=(CommandOutputRecorder&&) noexcept = default;

// Reads the ring oldest byte first, in at most two pieces. With a ring of 8, start 6 and size 5,
// first is 2: bytes 6 and 7 come first, then 0 to 2. An unused ring gives an empty string.
std::string CommandOutputRecorder::tail() const {
  std::string out;
  out.reserve(ring_size_);
  const std::size_t first = std::min(ring_size_, ring_.size() - std::min(ring_start_, ring_.size()));
  out.append(ring_.data() + ring_start_, first);
  out.append(ring_.data(), ring_size_ - first);
  return out;
}

std::array<std::uint8_t, 32> CommandOutputRecorder::sha256() const {
  std::array<std::uint8_t, 32> out{};
  // Finalising ends a context, so a copy is finalised and the recorder can go on taking output
  // afterwards.
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  unsigned int length = 0;
  if (copy && EVP_MD_CTX_copy_ex(copy, digest_->context) == 1) EVP_DigestFinal_ex(copy, out.data(), &length);
  EVP_MD_CTX_free(copy);
  return out;
}

void append_command_output(CommandOutputRecorder& capture, std::string_view bytes) {
  if (bytes.empty()) return;
  // Hash and total come before any trimming, so they also cover bytes that neither the head nor
  // the ring keeps.
  EVP_DigestUpdate(capture.digest_->context, bytes.data(), bytes.size());
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Compared by subtraction because the sum itself could wrap; the total stops at the maximum.
  capture.total_ = bytes.size() > kMax - capture.total_ ? kMax : capture.total_ + bytes.size();

  const std::size_t to_head = std::min(bytes.size(), kCaptureHeadBytes - capture.head_.size());
  capture.head_.append(bytes.substr(0, to_head));
  bytes.remove_prefix(to_head);
  if (bytes.empty()) return;

  auto& ring = capture.ring_;
  if (ring.empty()) ring.resize(kCaptureTailBytes);
  // Only the last ring-full of a large chunk can stay; each byte is written once, in at most two copies.
  if (bytes.size() >= kCaptureTailBytes) {
    std::memcpy(ring.data(), bytes.data() + bytes.size() - kCaptureTailBytes, kCaptureTailBytes);
    capture.ring_start_ = 0;
    capture.ring_size_ = kCaptureTailBytes;
    return;
  }
  // With a ring of 8, start 6 and size 5, end is 3. Four new bytes fill 3 to 6 and overwrite the
  // oldest one; grown is 9, so the start moves by one to 7 and the size becomes 8.
  std::size_t end = (capture.ring_start_ + capture.ring_size_) % kCaptureTailBytes;
  const std::size_t first = std::min(bytes.size(), kCaptureTailBytes - end);
  std::memcpy(ring.data() + end, bytes.data(), first);
  std::memcpy(ring.data(), bytes.data() + first, bytes.size() - first);
  const std::size_t grown = capture.ring_size_ + bytes.size();
  if (grown > kCaptureTailBytes) {
    capture.ring_start_ = (capture.ring_start_ + grown - kCaptureTailBytes) % kCaptureTailBytes;
    capture.ring_size_ = kCaptureTailBytes;
  } else {
    capture.ring_size_ = grown;
  }
}

namespace {

// The decoded text with every control character but tab and line feed (carriage return included) made a space.
std::string output_spaced_controls(std::string_view valid) {
  std::string out;
  out.reserve(valid.size());
  std::size_t pos = 0;
  while (pos < valid.size()) {
    // Output is mostly ASCII: those bytes are judged without decoding.
    if (const auto byte = static_cast<unsigned char>(valid[pos]); byte < 0x80) {
      out.push_back(core::utf8::is_control(byte) && byte != '\t' && byte != '\n' ? ' ' : static_cast<char>(byte));
      ++pos;
      continue;
    }
    const std::size_t start = pos;
    const auto c = core::utf8::next(valid, pos);
    if (!c) {  // cannot happen for a valid text; never loop on it
      out.append(core::utf8::kReplacement);
      pos = start + 1;
      continue;
    }
    if (core::utf8::is_control(*c) && *c != U'\t' && *c != U'\n') {
      out.push_back(' ');
    } else {
      out.append(valid.substr(start, pos - start));
    }
  }
  return out;
}

// Moves forward past UTF-8 continuation bytes, so that the kept tail starts on a whole character;
// the floor used for the head moves back instead.
std::size_t output_ceil_char_boundary(std::string_view text, std::size_t n) {
  while (n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) ++n;
  return n;
}

}  // namespace

core::work::WorkCommandOutputV1 collect_command_output(const CommandOutputRecorder& capture) {
  core::work::WorkCommandOutputV1 out;
  out.bytes =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(capture.total(), std::numeric_limits<std::uint32_t>::max()));
  // Head and tail are joined before decoding: when nothing was dropped between them, a character
  // split across the two is whole again.
  std::string text = output_spaced_controls(core::utf8::to_valid_lossy(capture.head() + capture.tail()));
  if (capture.total() > kCollectedTextBytes || text.size() > kCollectedTextBytes) {
    const std::size_t head_end = core::utf8::floor_char_boundary(text, std::min(kCollectedHeadBytes, text.size()));
    // Computed from the real head end, so bytes given up to reach a character boundary go to the
    // tail. With a bound of 100 and a head cut back from 40 to 39, the tail may keep 61.
    const std::size_t keep_tail = kCollectedTextBytes - head_end;
    // Never before the head's end: a text that shrank below the bound would otherwise repeat its head.
    const std::size_t tail_start =
        output_ceil_char_boundary(text, std::max(head_end, text.size() > keep_tail ? text.size() - keep_tail : 0));
    text = text.substr(0, head_end) + text.substr(tail_start);
    out.truncated = true;
  }
  // The record is stored with the step and read by the model: a key in it is withheld like any other text's.
  out.text = core::contains_private_key_block(text) ? std::string(kCollectedWithheldText) : std::move(text);
  return out;
}

// Refuses where collect_command_output repairs: invalid UTF-8 or a control character other than
// tab, line feed and carriage return fails the whole output. The key test comes before the control
// scan, so an output with both faults reports CredentialWithheld.
std::expected<std::string, RunnerFailure> command_output_text(std::string_view output) {
  if (!core::utf8::is_valid(output)) return std::unexpected(RunnerFailure::OperationFailed);
  if (core::contains_private_key_block(output)) return std::unexpected(RunnerFailure::CredentialWithheld);
  std::size_t pos = 0;
  while (pos < output.size()) {
    const auto c = core::utf8::next(output, pos);
    if (!c) return std::unexpected(RunnerFailure::OperationFailed);
    if (core::utf8::is_control(*c) && *c != U'\t' && *c != U'\n' && *c != U'\r') {
      return std::unexpected(RunnerFailure::OperationFailed);
    }
  }
  return std::string(output);
}

}  // namespace nomvel::app::work_commands
