#pragma once
// The browser's DevTools pipe carries JSON texts each ended by a NUL byte. The splitter cuts a byte stream into
// those texts, bounded; the envelope reader takes from one text what routing needs (the command id, the method, the
// session) and leaves the payload as raw text for whoever asked for it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nomvel::platform::cdp {

// The largest text the pipe may carry (a full-page capture comes as one base64 text). A longer one breaks the
// connection: nothing after it can be trusted to be framed as the browser meant.
inline constexpr std::size_t kMaxFrameBytes = 64 * 1024 * 1024;

class FrameSplitter {
 public:
  explicit FrameSplitter(std::size_t max_frame = kMaxFrameBytes) : max_frame_(max_frame) {}
  // Appends `bytes` and moves every text it completes to `frames`. Fails once a text grows past the bound; the
  // splitter is then spent.
  std::expected<void, std::string> feed(std::string_view bytes, std::vector<std::string>& frames);
  std::size_t buffered() const { return partial_.size(); }

 private:
  std::size_t max_frame_;
  std::string partial_;
  bool failed_ = false;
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
// wrong type.
std::expected<Envelope, std::string> read_envelope(std::string_view frame);

}  // namespace nomvel::platform::cdp
