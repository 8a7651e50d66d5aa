/*
 * Appends JSON text straight to the caller's string, building no tree in between. Each value, key
 * and opening bracket calls separate() first, then leaves need_comma_ false after an opening
 * bracket or key and true after a finished value. Callers must pair the begin and end calls and
 * write a key before each object member. A non-finite real is written as null and recorded in
 * failure_, while strings and finite reals go through append_escaped and append_real.
 */
#include "nomvel/json/writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include "utf8_sequence.hpp"

namespace nomvel::json {

void Writer::begin_object() {
  separate();
  out_.push_back('{');
  need_comma_ = false;
}

void Writer::end_object() {
  out_.push_back('}');
  need_comma_ = true;
}

void Writer::begin_array() {
  separate();
  out_.push_back('[');
  need_comma_ = false;
}

void Writer::end_array() {
  out_.push_back(']');
  need_comma_ = true;
}

void Writer::key(std::string_view name) {
  separate();
  // Offsets stay valid when the string reallocates. They leave out the quotes: for the key zoom
  // right after an opening brace, they are 2 and 6.
  key_begin_ = out_.size() + 1;
  append_escaped(out_, name);
  key_end_ = out_.size() - 1;
  out_.push_back(':');
  need_comma_ = false;
}

void Writer::string(std::string_view text) {
  separate();
  append_escaped(out_, text);
  need_comma_ = true;
}

void Writer::boolean(bool value) {
  separate();
  out_ += value ? "true" : "false";
  need_comma_ = true;
}

void Writer::null() {
  separate();
  out_ += "null";
  need_comma_ = true;
}

void Writer::unsigned_integer(std::uint64_t value) {
  separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, r.ptr);
  need_comma_ = true;
}

void Writer::signed_integer(std::int64_t value) {
  separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, r.ptr);
  need_comma_ = true;
}

void Writer::real(double value) {
  separate();
  if (std::isfinite(value)) {
    append_real(out_, value);
  } else {
    out_ += "null";
    // The first failure is kept. It names the last key written, so a NaN inside the list under
    // `values` is reported against `values`.
    if (!failure_) {
      failure_ = WriteError{key_end_ > key_begin_ && key_end_ <= out_.size()
                                ? "non-finite real in field `" + out_.substr(key_begin_, key_end_ - key_begin_) + "`"
                                : std::string("non-finite real")};
    }
  }
  need_comma_ = true;
}

void Writer::raw(std::string_view json) {
  separate();
  out_ += json;
  need_comma_ = true;
}

void append_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      // Text is UTF-8: an ill-formed sequence is written as U+FFFD, so that what is written can be read again.
      const auto len = detail::utf8_length(text, i);
      if (len != 0) {
        i += len - 1;
        continue;
      }
      out.append(text.data() + run, i - run);
      out += "\xEF\xBF\xBD";
      // The loop's own ++i takes the last step, hence the minus one. For E2 82 followed by x, two
      // bytes are replaced and run lands on x.
      i += detail::utf8_ill_formed_length(text, i) - 1;
      run = i + 1;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      // Only control bytes below 0x20 get here, so two hex digits are enough: 0x1F ends in 1f.
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

// The value must be finite, since the text for infinity or NaN has no exponent to find.
void append_real(std::string& out, double value) {
  // The shortest round-trip digits come from the scientific form ("d.ddde+XX"); the layout is ours.
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  if (!sci.empty() && sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const auto e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  // from_chars rejects a plus sign, so it is stepped over, while a minus is left for it to parse.
  std::from_chars(sci.data() + e_at + (sci[e_at + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);

  if (exponent >= -5 && exponent <= 15) {
    if (exponent >= 0) {
      // Digits that go before the point: 123456.789 has exponent 5, so 6 do. For 1e15 the single
      // digit is padded with 15 zeros, then .0 keeps it a real.
      const auto whole = static_cast<std::size_t>(exponent) + 1;
      if (digits.size() <= whole) {
        out += digits;
        out.append(whole - digits.size(), '0');
        out += ".0";
      } else {
        out.append(digits, 0, whole);
        out.push_back('.');
        out.append(digits, whole);
      }
    } else {
      out += "0.";
      // With exponent -5, 0.00001 gets four zeros before its digit.
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    }
    return;
  }
  out.push_back(digits[0]);
  if (digits.size() > 1) {
    out.push_back('.');
    out.append(digits, 1);
  }
  out.push_back('e');
  out.push_back(exponent < 0 ? '-' : '+');
  char ebuf[8];
  auto er = std::to_chars(ebuf, ebuf + sizeof ebuf, std::abs(exponent));
  out.append(ebuf, er.ptr);
}

}  // namespace nomvel::json
