#pragma once
// The browser's DevTools pipe carries JSON texts each ended by a NUL byte. The splitter cuts a byte stream into
// those texts, bounded; the envelope reader takes from one text what routing needs (the command id, the method, the
// session) and leaves the payload as raw text for whoever asked for it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/platform/secret.hpp"

namespace nomvel::platform::cdp {

// The largest text the layer takes from the pipe (a full-page capture comes as one base64 text). A longer one is
// dropped up to its terminating NUL and the stream goes on after it: a page decides how long some texts are (what it
// logs, what it posts, what its scripts answer), and no page may end the browser's connection by that.
inline constexpr std::size_t kMaxFrameBytes = 64 * 1024 * 1024;

// Finds, in a text read piece by piece and never kept, the value of its top-level "id" member when that is an
// unsigned number: the command a dropped reply answers.
class AnswerIdScan {
 public:
  void feed(std::string_view bytes);
  std::optional<std::uint64_t> id() const;

 private:
  std::optional<std::uint64_t> id_;
  std::uint64_t value_ = 0;
  std::size_t depth_ = 0;
  std::string key_;  // a top-level key being read, its first bytes only
  bool in_string_ = false;
  bool escaped_ = false;
  bool in_key_ = false;
  bool key_too_long_ = false;
  bool expect_key_ = false;
  bool key_is_id_ = false;
  bool in_number_ = false;
  bool digits_ = false;
};

// The same for a whole text.
std::optional<std::uint64_t> answer_id_of(std::string_view frame);

// A text the splitter dropped for its length.
struct DroppedFrame {
  std::size_t bytes = 0;
  std::optional<std::uint64_t> id;  // the command it answers, when it names one
};

class FrameSplitter {
 public:
  explicit FrameSplitter(std::size_t max_frame = kMaxFrameBytes) : max_frame_(max_frame) {}
  // Appends `bytes` and copies every text it completes to `frames`. A text that grows past the bound is dropped, up
  // to its NUL, and listed in `dropped` when given. A text may carry a secret (a password a form sent): what the
  // splitter holds of it is wiped before it is released or used again.
  void feed(std::string_view bytes, std::vector<std::string>& frames, std::vector<DroppedFrame>* dropped = nullptr);
  std::size_t buffered() const { return partial_.size(); }

 private:
  std::size_t max_frame_;
  std::pmr::string partial_{wiping_memory()};
  // While a text too long is passed over: how much of it came, and what it says it answers.
  bool skipping_ = false;
  std::size_t skipped_ = 0;
  AnswerIdScan scan_;
};

// One message of the protocol. A reply has an id and a result or an error; an event has a method and its params.
// The views point into the frame the envelope was read from.
struct Envelope {
  std::optional<std::uint64_t> id;
  std::string method;
  std::string session_id;  // empty for the browser's root session
  std::string_view result;  // raw JSON; empty when absent
  std::string_view params;  // raw JSON; empty when absent
  bool has_error = false;
  std::int64_t error_code = 0;
  std::string error_message;
};

// Fails with the reader's message when the text is not one JSON object, or when `id`, `method` or `sessionId` has the
// wrong type. The browser writes what a page gives it as it stands, even a lone surrogate ("\ud800") this reader
// refuses: such a text is one message lost, never the stream's framing.
std::expected<Envelope, std::string> read_envelope(std::string_view frame);

}  // namespace nomvel::platform::cdp
