// libFuzzer target over the reading of the browser's DevTools pipe: the input is what the browser writes, cut into
// reads as the pipe may hand it over, and each text is sorted as the connection's reader sorts it (a message, one
// message lost with the command it answers, or the end of a stream that is no protocol). What must hold: the splitter
// gives the texts the NULs delimit, in order, and drops exactly those past its bound with the id the whole text
// answers, however the stream is cut; every byte is in a text, a dropped one, a NUL or the part still held; an
// envelope reads the same twice, its payloads are views of its own text, and the message the connection would write
// from it reads back to the same routing. Never a crash, a sanitizer report or unbounded growth.
//
// The first byte picks the splitter's bound for a second pass (the program's bound needs a 64 MiB text to pass) and
// the second the cuts between reads.
//
//   bash scripts/fuzz 300 fuzz_cdp_pipe_reader

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/json/writer.hpp"
#include "nomvel/platform/cdp/frames.hpp"

namespace {

using namespace nomvel::platform::cdp;

void check(bool holds) {
  if (!holds) std::abort();
}

struct Split {
  std::vector<std::string> frames;
  std::vector<DroppedFrame> dropped;
  std::size_t buffered = 0;
};

// The stream fed in reads of 1 to 64 bytes, their lengths drawn from `seed`; a zero seed feeds it whole.
Split split(std::string_view stream, std::size_t bound, std::uint8_t seed) {
  FrameSplitter splitter(bound);
  Split out;
  std::uint32_t state = seed;
  while (!stream.empty()) {
    std::size_t take = stream.size();
    if (seed != 0) {
      state = state * 1103515245u + 12345u;
      take = std::min<std::size_t>(stream.size(), 1 + ((state >> 16) % 64));
    }
    splitter.feed(stream.substr(0, take), out.frames, &out.dropped);
    check(splitter.buffered() <= bound);
    stream.remove_prefix(take);
  }
  out.buffered = splitter.buffered();
  return out;
}

// What the splitter must give: the texts between NULs, those past the bound dropped with what they answer.
void check_split(std::string_view stream, std::size_t bound, const Split& got) {
  std::size_t frame = 0;
  std::size_t dropped = 0;
  for (std::size_t end; (end = stream.find('\0')) != std::string_view::npos; stream.remove_prefix(end + 1)) {
    const std::string_view text = stream.substr(0, end);
    if (text.size() <= bound) {
      check(frame < got.frames.size() && got.frames[frame] == text);
      ++frame;
    } else {
      check(dropped < got.dropped.size() && got.dropped[dropped].bytes == text.size());
      check(got.dropped[dropped].id == answer_id_of(text));
      ++dropped;
    }
  }
  check(frame == got.frames.size() && dropped == got.dropped.size());
  check(got.buffered == (stream.size() <= bound ? stream.size() : 0));
}

bool inside(std::string_view part, std::string_view text) {
  return part.empty() || (part.data() >= text.data() && part.data() + part.size() <= text.data() + text.size());
}

bool same(const Envelope& a, const Envelope& b) {
  return a.id == b.id && a.method == b.method && a.session_id == b.session_id && a.result == b.result &&
         a.params == b.params && a.has_error == b.has_error && a.error_code == b.error_code &&
         a.error_message == b.error_message;
}

bool begins_as_object(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && text[first] == '{';
}

// The message as the connection writes its own: a command with its id, method, session and parameters.
std::string written(const Envelope& envelope) {
  std::string text = "{\"id\":" + std::to_string(envelope.id.value_or(0)) + ",\"method\":";
  nomvel::json::append_escaped(text, envelope.method);
  if (!envelope.session_id.empty()) {
    text += ",\"sessionId\":";
    nomvel::json::append_escaped(text, envelope.session_id);
  }
  if (!envelope.params.empty()) {
    text += ",\"params\":";
    text += envelope.params;
  }
  text += '}';
  return text;
}

// Sorts one text as the reader does; false where the stream ends as broken.
bool sort(const std::string& frame) {
  const auto envelope = read_envelope(frame);
  const auto again = read_envelope(frame);
  check(envelope.has_value() == again.has_value());
  if (!envelope) {
    check(envelope.error() == again.error() && !envelope.error().empty());
    if (!begins_as_object(frame)) return false;
    check(answer_id_of(frame) == answer_id_of(frame));
    return true;
  }
  check(same(*envelope, *again));
  check(inside(envelope->result, frame) && inside(envelope->params, frame));
  const std::string message = written(*envelope);
  const auto reread = read_envelope(message);
  check(reread && reread->id == envelope->id.value_or(0) && reread->method == envelope->method &&
        reread->session_id == envelope->session_id && reread->params == envelope->params);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t small_bound = data[0];
  const std::uint8_t cuts = data[1];
  const std::string_view stream(reinterpret_cast<const char*>(data) + 2, size - 2);

  const Split whole = split(stream, kMaxFrameBytes, 0);
  check_split(stream, kMaxFrameBytes, whole);
  const Split cut = split(stream, kMaxFrameBytes, cuts);
  check(cut.frames == whole.frames && cut.buffered == whole.buffered);
  for (const std::string& frame : whole.frames) {
    if (!sort(frame)) break;
  }

  const Split bounded = split(stream, small_bound, cuts);
  check_split(stream, small_bound, bounded);
  return 0;
}
