/*
 * Cuts the browser's byte stream into messages at NUL bytes and reads the outer members of each as
 * JSON. FrameSplitter keeps its state between calls, so a message may arrive in any number of
 * pieces. One that grows past the limit is no longer stored: its bytes go through AnswerIdScan,
 * which keeps only the top-level id, so that the drop can still be matched to a command. Whole
 * messages go to read_envelope, which hands the result and params on as raw text.
 */
#include "nomvel/platform/cdp/frames.hpp"

#include <cstring>
#include <limits>

#include "nomvel/json/reader.hpp"

namespace nomvel::platform::cdp {

// Works one character at a time with all state in members, so a cut may fall anywhere, even inside
// a key or a number. It checks no syntax; it follows only strings, nesting depth and the top-level
// key.
void AnswerIdScan::feed(std::string_view bytes) {
  for (const char c : bytes) {
    if (in_string_) {
      if (escaped_) {
        escaped_ = false;
        key_too_long_ = key_too_long_ || in_key_;  // an escaped key is never the plain "id"
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        in_string_ = false;
        if (in_key_) {
          in_key_ = false;
          key_is_id_ = !key_too_long_ && key_ == "id";
        }
      } else if (in_key_) {
        // Two characters are enough to tell "id" from other keys, so a long key costs no memory.
        if (key_.size() < 2) {
          key_ += c;
        } else {
          key_too_long_ = true;
        }
      }
      continue;
    }
    if (in_number_) {
      if (c >= '0' && c <= '9') {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so value_ cannot wrap. With value_ at 1844674407370955161 a
        // digit 5 still fits, giving the 64-bit maximum, while a 6 is refused.
        if (value_ > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
          in_number_ = false;  // no id of ours
          digits_ = false;
        } else {
          value_ = value_ * 10 + digit;
          digits_ = true;
        }
        continue;
      }
      if (!digits_ && (c == ' ' || c == '\t' || c == '\n' || c == '\r')) continue;
      // The character that ends the number is not consumed: it goes on to the switch, where a
      // comma must re-arm the key search and a quote must open a string.
      in_number_ = false;
      if (digits_ && !id_) id_ = value_;
    }
    switch (c) {
      case '"':
        in_string_ = true;
        if (depth_ == 1 && expect_key_) {
          in_key_ = true;
          expect_key_ = false;
          key_.clear();
          key_too_long_ = false;
        }
        break;
      case '{':
      case '[':
        ++depth_;
        // Only the outermost object has keys of interest. An "id" inside result or params sits at
        // depth 2 or more and is not taken.
        expect_key_ = depth_ == 1 && c == '{';
        break;
      case '}':
      case ']':
        if (depth_ > 0) --depth_;
        break;
      case ',':
        if (depth_ == 1) {
          expect_key_ = true;
          key_is_id_ = false;
        }
        break;
      case ':':
        if (depth_ == 1 && key_is_id_) {
          in_number_ = true;
          value_ = 0;
          digits_ = false;
          key_is_id_ = false;
        }
        break;
      default:
        break;
    }
  }
}

std::optional<std::uint64_t> AnswerIdScan::id() const {
  if (id_) return id_;
  // A number with nothing after it yet is still open in the scan, so it is reported from value_.
  if (in_number_ && digits_) return value_;
  return std::nullopt;
}

std::optional<std::uint64_t> answer_id_of(std::string_view frame) {
  AnswerIdScan scan;
  scan.feed(frame);
  return scan.id();
}

namespace {
constexpr std::size_t kKeptFrameCapacity = 1024 * 1024;
}  // namespace

void FrameSplitter::feed(std::string_view bytes, std::vector<std::string>& frames, std::vector<DroppedFrame>* dropped) {
  while (!bytes.empty()) {
    const auto* end = static_cast<const char*>(std::memchr(bytes.data(), '\0', bytes.size()));
    const std::size_t take = end == nullptr ? bytes.size() : static_cast<std::size_t>(end - bytes.data());
    const std::string_view piece = bytes.substr(0, take);
    // The limit counts the bytes before the NUL, and a message of exactly max_frame_ bytes still
    // passes. With a limit of 10, 8 bytes held and 5 more coming, skipping starts and skipped_
    // becomes 8, then 13.
    if (!skipping_ && partial_.size() + take > max_frame_) {
      // Passed over from here on: only what it answers is kept.
      skipping_ = true;
      skipped_ = partial_.size();
      scan_ = AnswerIdScan();
      // The part already stored is replayed first, since the id often stands at the start of the
      // message.
      scan_.feed(partial_);
      partial_.clear();
      partial_.shrink_to_fit();
    }
    if (skipping_) {
      skipped_ += take;
      scan_.feed(piece);
    } else {
      partial_.append(piece);
    }
    if (end == nullptr) break;
    // Reached only at a NUL, so skipping ends exactly at the message boundary and the next message
    // starts fresh.
    if (skipping_) {
      skipping_ = false;
      if (dropped != nullptr) dropped->push_back(DroppedFrame{skipped_, scan_.id()});
    } else {
      // The caller gets its own copy, so the buffer can be wiped and reused at once. Two NULs in a
      // row give an empty frame.
      frames.emplace_back(std::string_view(partial_));
      wipe_bytes(partial_.data(), partial_.size());
      partial_.clear();
      // The room of an ordinary message is kept for the next; that of a long one (a capture) goes back.
      if (partial_.capacity() > kKeptFrameCapacity) partial_.shrink_to_fit();
    }
    // The extra one steps over the NUL itself.
    bytes.remove_prefix(take + 1);
  }
}

namespace {

// The raw text of the value at the reader's point, read and checked.
bool raw_value(json::Reader& reader, std::string_view& out) {
  // Whitespace goes first so that the text starts at the value: from ' {"a":1}' the view is
  // '{"a":1}'.
  reader.skip_whitespace();
  const std::size_t start = reader.offset();
  if (!reader.skip_value()) return false;
  out = reader.text().substr(start, reader.offset() - start);
  return true;
}

bool read_error(json::Reader& reader, Envelope& envelope) {
  // Set before the object is read, so an error without code or message still counts as one.
  envelope.has_error = true;
  if (!reader.begin_object("an error object")) return false;
  std::string_view key;
  for (bool first = true;; first = false) {
    const auto step = reader.next_member(first, key);
    if (step == json::Reader::Step::Fail) return false;
    if (step == json::Reader::Step::End) break;
    if (key == "code") {
      if (!reader.read_signed(envelope.error_code, std::numeric_limits<std::int64_t>::min(),
                              std::numeric_limits<std::int64_t>::max(), "i64")) {
        return false;
      }
    } else if (key == "message") {
      if (!reader.read_string(envelope.error_message)) return false;
    } else if (!reader.skip_value()) {
      return false;
    }
  }
  reader.leave();
  return true;
}

}  // namespace

// No member is required here: a message without "id" leaves envelope.id empty, and callers tell
// answers from events by that. The result and params are views, not copies, so the frame's text
// must outlive the envelope.
std::expected<Envelope, std::string> read_envelope(std::string_view frame) {
  // The browser bounds its own nesting; the payload is passed on as text, not built. The texts the reader resolves
  // escapes into while it passes over the payload are wiped: the payload may carry a secret.
  json::Reader reader(frame, json::ReadOptions{json::Rules::WorkConventions, false, wiping_memory()});
  Envelope envelope;
  const auto failed = [&] { return std::unexpected(reader.error().to_string()); };
  if (!reader.begin_object("a protocol message")) return failed();
  std::string_view key;
  for (bool first = true;; first = false) {
    const auto step = reader.next_member(first, key);
    if (step == json::Reader::Step::Fail) return failed();
    if (step == json::Reader::Step::End) break;
    bool ok = true;
    if (key == "id") {
      std::uint64_t id = 0;
      ok = reader.read_unsigned(id, std::numeric_limits<std::uint64_t>::max(), "u64");
      envelope.id = id;
    } else if (key == "method") {
      ok = reader.read_string(envelope.method);
    } else if (key == "sessionId") {
      ok = reader.read_string(envelope.session_id);
    } else if (key == "result") {
      ok = raw_value(reader, envelope.result);
    } else if (key == "params") {
      ok = raw_value(reader, envelope.params);
    } else if (key == "error") {
      ok = read_error(reader, envelope);
    } else {
      ok = reader.skip_value();
    }
    // One exit for every member: the reader still holds the error of the read that failed, and
    // failed() turns it into text.
    if (!ok) return failed();
  }
  reader.leave();
  if (!reader.finish()) return failed();
  return envelope;
}

}  // namespace nomvel::platform::cdp
