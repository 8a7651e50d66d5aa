#include "nomvel/platform/cdp/frames.hpp"

#include <cstring>
#include <limits>

#include "nomvel/json/reader.hpp"

namespace nomvel::platform::cdp {

std::expected<void, std::string> FrameSplitter::feed(std::string_view bytes, std::vector<std::string>& frames) {
  if (failed_) return std::unexpected(std::string("the pipe's framing was already lost"));
  while (!bytes.empty()) {
    const auto* end = static_cast<const char*>(std::memchr(bytes.data(), '\0', bytes.size()));
    const std::size_t take = end == nullptr ? bytes.size() : static_cast<std::size_t>(end - bytes.data());
    if (partial_.size() + take > max_frame_) {
      failed_ = true;
      partial_.clear();
      partial_.shrink_to_fit();
      return std::unexpected("a message of the browser exceeds " + std::to_string(max_frame_) + " bytes");
    }
    partial_.append(bytes.data(), take);
    if (end == nullptr) break;
    frames.push_back(std::move(partial_));
    partial_.clear();
    bytes.remove_prefix(take + 1);
  }
  return {};
}

namespace {

// The raw text of the value at the reader's point, read and checked.
bool raw_value(json::Reader& reader, std::string_view& out) {
  reader.skip_whitespace();
  const std::size_t start = reader.offset();
  if (!reader.skip_value()) return false;
  out = reader.text().substr(start, reader.offset() - start);
  return true;
}

bool read_error(json::Reader& reader, Envelope& envelope) {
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

std::expected<Envelope, std::string> read_envelope(std::string_view frame) {
  // The browser bounds its own nesting; the payload is passed on as text, not built.
  json::Reader reader(frame, json::ReadOptions{json::Rules::WorkConventions, false, nullptr});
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
    if (!ok) return failed();
  }
  reader.leave();
  if (!reader.finish()) return failed();
  return envelope;
}

}  // namespace nomvel::platform::cdp
