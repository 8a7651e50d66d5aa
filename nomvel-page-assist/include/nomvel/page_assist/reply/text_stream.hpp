#pragma once
// The paced text of a running reply. The model's text passes the cite rules as it streams, and what is complete goes
// into the reply's open text block at most once per 50 milliseconds (the first piece at once); the reply loop's timer
// emits what waits. A text the open block cannot hold goes on in a new block, and nothing is kept once the reply
// holds its last block.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/ipc/page_assist.hpp"
#include "nomvel/page_assist/text_rules.hpp"

namespace nomvel::page_assist {

inline constexpr std::uint64_t kTextStreamIntervalMs = 50;

// The running reply as the buffer writes into it.
class TextStreamReply {
 public:
  virtual ~TextStreamReply() = default;
  // The reply's number of blocks: the index a new text block takes.
  virtual std::uint16_t current_block_count() = 0;
  // A `text` change of the reply; false when it did not apply (the block cannot hold it, the reply is gone).
  virtual bool apply_text(std::uint16_t block, std::string delta) = 0;
  // A `cites` change of the reply.
  virtual void apply_cites(std::uint16_t block, std::vector<ipc::page_assist::PageAssistCiteV1> cites) = 0;
  // The cite of a referenced passage, registered in the reply's cites; none when it gives none.
  virtual std::optional<ipc::page_assist::PageAssistCiteV1> cite_passage(PageRef ref) = 0;
};

class TextStreamBuffer {
 public:
  explicit TextStreamBuffer(TextStreamReply& reply) : reply_(reply) {}

  // A piece of the model's text at `now_ms` (`monotonic_ms`).
  void stream_text(std::string_view delta, std::uint64_t now_ms);
  // The reply loop's timer: emits what waits once its time has come.
  void tick(std::uint64_t now_ms);
  // When the timer is due; none while nothing waits.
  std::optional<std::uint64_t> due_ms() const;
  // Emits everything pending at once, an open bracket written as it stands.
  void flush_text();
  // Flushes, then closes the open text block and forgets its cites: later text opens a new block (a block was added
  // after it, or a tool ran).
  void close_text_block();

  // Text went into a block not closed yet, or waits to.
  bool open() const { return open_block_.has_value() || !pending_.empty() || !partial_.empty(); }
  std::optional<std::uint16_t> open_block() const { return open_block_; }
  const std::vector<ipc::page_assist::PageAssistCiteV1>& cites() const { return cites_; }

 private:
  void emit(std::uint64_t now_ms);
  void emit_pending();
  void write_text(std::string_view text);

  TextStreamReply& reply_;
  bool emitted_once_ = false;
  std::uint64_t last_emission_ms_ = 0;
  std::string pending_;
  std::string partial_;
  std::vector<ipc::page_assist::PageAssistCiteV1> cites_;
  std::size_t cites_emitted_ = 0;
  std::optional<std::uint16_t> open_block_;
  // No text went into the open block yet.
  bool open_block_empty_ = false;
};

}  // namespace nomvel::page_assist
