#include "nomvel/page_assist/reply/text_stream.hpp"

#include <algorithm>

#include "nomvel/page_assist/stream/cites.hpp"

namespace nomvel::page_assist {

namespace pa = ipc::page_assist;

namespace {

// The longest start of `text` of at most `bytes` bytes that ends on a character boundary; bytes that are no
// character's start are cut anywhere.
std::size_t cut_at_character(std::string_view text, std::size_t bytes) {
  if (bytes >= text.size()) return text.size();
  std::size_t cut = bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut == 0 ? bytes : cut;
}

}  // namespace

void TextStreamBuffer::stream_text(std::string_view delta, std::uint64_t now_ms) {
  const CiteLookup lookup = [this](PageRef ref) -> std::optional<std::uint8_t> {
    auto cite = reply_.cite_passage(ref);
    if (!cite) return std::nullopt;
    const std::uint8_t n = cite->n;
    if (std::ranges::none_of(cites_, [n](const pa::PageAssistCiteV1& held) { return held.n == n; })) {
      cites_.push_back(std::move(*cite));
    }
    return n;
  };
  const std::string pieces = apply_cite_marks(delta, partial_, lookup);
  if (pieces.empty()) return;
  pending_ += pieces;
  if (emitted_once_ && now_ms < last_emission_ms_ + kTextStreamIntervalMs) return;
  emit(now_ms);
}

void TextStreamBuffer::tick(std::uint64_t now_ms) {
  const auto due = due_ms();
  if (!due || now_ms < *due) return;
  emit(now_ms);
}

std::optional<std::uint64_t> TextStreamBuffer::due_ms() const {
  if (pending_.empty()) return std::nullopt;
  return emitted_once_ ? last_emission_ms_ + kTextStreamIntervalMs : 0;
}

void TextStreamBuffer::flush_text() {
  pending_ += partial_;
  partial_.clear();
  emit_pending();
}

void TextStreamBuffer::close_text_block() {
  flush_text();
  open_block_.reset();
  cites_.clear();
  cites_emitted_ = 0;
}

void TextStreamBuffer::emit(std::uint64_t now_ms) {
  emitted_once_ = true;
  last_emission_ms_ = now_ms;
  emit_pending();
}

void TextStreamBuffer::emit_pending() {
  const std::string text = std::move(pending_);
  pending_.clear();
  if (text.empty() && !open_block_) return;
  write_text(text);
  if (open_block_ && cites_.size() != cites_emitted_) {
    reply_.apply_cites(*open_block_, cites_);
    cites_emitted_ = cites_.size();
  }
}

void TextStreamBuffer::write_text(std::string_view rest) {
  while (!rest.empty()) {
    if (!open_block_) {
      const std::uint16_t next = reply_.current_block_count();
      // A reply with no room for another block keeps no more text.
      if (next >= pa::kMaxReplyBlocks) return;
      open_block_ = next;
      open_block_empty_ = true;
      // The marks of the text that goes on here are this block's cites too.
      cites_emitted_ = 0;
    }
    const std::size_t cut = cut_at_character(rest, pa::kMaxTextBlockBytes);
    if (reply_.apply_text(*open_block_, std::string(rest.substr(0, cut)))) {
      open_block_empty_ = false;
      rest.remove_prefix(cut);
      continue;
    }
    // Refused by a new, empty block: the reply is gone or full. Refused by a block that holds text: the block is
    // full, and the text goes on, whole, in the next one, never dropped from the middle of the reply.
    if (open_block_empty_) {
      open_block_.reset();
      return;
    }
    open_block_.reset();
  }
}

}  // namespace nomvel::page_assist
