/*
 * Copies one JSON value from a reader to a writer as it is read, recursing into objects and arrays
 * without building a tree. A failure stops the copy at once and leaves the part already written,
 * so the output counts only when the result is true.
 */
#include "work/record_stand_ins.hpp"

namespace nomvel::core::work {

namespace detail {

namespace {

bool copy_number(json::Reader& r, json::Writer& w) {
  json::Number n;
  if (!r.parse_number(n)) return false;
  switch (n.kind) {
    // Keeping the three kinds apart means an integer is never passed through floating point on its
    // way to the writer.
    case json::Number::Kind::Unsigned:
      w.unsigned_integer(n.u);
      break;
    case json::Number::Kind::Negative:
      w.signed_integer(n.i);
      break;
    case json::Number::Kind::Float:
      w.real(n.f);
      break;
  }
  return true;
}

}  // namespace

bool copy_json_value(json::Reader& r, json::Writer& w) {
  r.skip_whitespace();
  switch (r.peek()) {
    case '{': {
      if (!r.begin_object("a map")) return false;
      w.begin_object();
      std::string_view key;
      for (bool first = true;; first = false) {
        const auto step = r.next_member(first, key);
        if (step == json::Reader::Step::End) break;
        if (step == json::Reader::Step::Fail) return false;
        // The name must be written before the recursive call, which writes the member's value and
        // moves the same reader on.
        w.key(key);
        if (!copy_json_value(r, w)) return false;
      }
      r.leave();
      w.end_object();
      return true;
    }
    case '[': {
      if (!r.begin_array("a sequence")) return false;
      w.begin_array();
      for (bool first = true;; first = false) {
        const auto step = r.next_element(first);
        if (step == json::Reader::Step::End) break;
        if (step == json::Reader::Step::Fail) return false;
        if (!copy_json_value(r, w)) return false;
      }
      r.leave();
      w.end_array();
      return true;
    }
    case '"': {
      std::string_view text;
      if (!r.parse_string(text)) return false;
      w.string(text);
      return true;
    }
    case 't':
      // The literal is written before the reader has checked it, so "trux" leaves true in the
      // output and still returns false.
      w.boolean(true);
      return r.parse_literal("true");
    case 'f':
      w.boolean(false);
      return r.parse_literal("false");
    case 'n':
      w.null();
      return r.parse_literal("null");
    default:
      // Any other first character comes here, so text that starts no JSON value is left for the
      // number parser to refuse.
      return copy_number(r, w);
  }
}

}  // namespace detail

}  // namespace nomvel::core::work
