#include "nomvel/json/reader.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>
#include <vector>

#include "nomvel/json/writer.hpp"
#include "utf8_sequence.hpp"

namespace nomvel::json {

namespace {

// Far above any depth the stored texts are allowed (their own check stops at 144); only for the budget-off mode.
constexpr std::uint32_t kHardDepthLimit = 1024;

bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

template <class Text>
void append_utf8(Text& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// A real as a refusal names it: the writer's shortest digits and layout, but an exponent without its plus sign
// ("1e20", "1.8446744073709552e19", "1e-7").
void append_described_real(std::string& out, double value) {
  const std::size_t start = out.size();
  append_real(out, value);
  const auto plus = out.find("e+", start);
  if (plus != std::string::npos) out.erase(plus + 1, 1);
}

// The code point of the well-formed sequence of `length` bytes at text[i].
char32_t code_point_at(std::string_view text, std::size_t i, std::size_t length) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  char32_t c = length == 2 ? (b0 & 0x1F) : length == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  return c;
}

// The characters a refusal writes as "\u{<hex>}" rather than as themselves, so that what it cites can be told
// apart on a screen or in a log: those with no glyph of their own (controls, formatting characters such as U+00AD
// and U+200B, surrogates, private use and unassigned code points), the separators other than the plain space
// (U+00A0, U+2028, U+2029 and the like), and a combining mark that has no character of its own to sit on (the
// text's first, or one after a character written escaped), which would otherwise combine with the quote or the
// escape before it.
bool escaped_in_refusal(char32_t c, bool after_base) {
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_GENERAL_OTHER_TYPES:  // unassigned
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return true;
    case U_SPACE_SEPARATOR:
      return c != U' ';
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
      return !after_base;
    default:
      return false;
  }
}

std::string number_text(const Number& n) {
  std::string s;
  char buf[24];
  switch (n.kind) {
    case Number::Kind::Unsigned: {
      auto r = std::to_chars(buf, buf + sizeof buf, n.u);
      return "integer `" + std::string(buf, r.ptr) + "`";
    }
    case Number::Kind::Negative: {
      auto r = std::to_chars(buf, buf + sizeof buf, n.i);
      return "integer `" + std::string(buf, r.ptr) + "`";
    }
    case Number::Kind::Float:
      s = "floating point `";
      append_described_real(s, n.f);
      s += "`";
      return s;
  }
  return s;
}

}  // namespace

std::string ReadError::to_string() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

Reader::Reader(std::string_view text, ReadOptions options)
    : text_(text),
      memory_(options.memory ? options.memory : std::pmr::get_default_resource()),
      scratch_(memory_),
      skipped_(memory_),
      announced_(memory_),
      budget_on_(options.nesting_budget),
      rules_(options.rules) {
  // With memory of its own, every resolved string is kept there, never in the reader's inline buffer, and in one
  // block that never grows (a resolved string is never longer than the text).
  if (options.memory) scratch_.reserve(std::max<std::size_t>(text.size(), 32));
}

bool Reader::fail(std::string message) {
  if (failed_) return false;
  failed_ = true;
  if (rules_ == Rules::FrontEnd) {
    // Read from a parsed value: there is no position to give.
    error_ = ReadError{std::move(message), 0, 0};
    return false;
  }
  std::uint32_t line = 1, column = 0;
  for (std::size_t i = 0; i < pos_ && i < text_.size(); ++i) {
    const auto c = static_cast<unsigned char>(text_[i]);
    if (c == '\n') {
      ++line;
      column = 0;
    } else if ((c & 0xC0) != 0x80) {
      ++column;
    }
  }
  error_ = ReadError{std::move(message), line, column};
  return false;
}

bool Reader::fail_here(std::string message) {
  if (pos_ < text_.size()) ++pos_;
  return fail(std::move(message));
}

bool Reader::fail_eof(std::string_view what) { return fail("EOF while parsing " + std::string(what)); }

void Reader::skip_whitespace_run() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
    ++pos_;
  }
}

bool Reader::finish() {
  skip_whitespace();
  if (pos_ < text_.size()) return fail_here("trailing characters");
  return true;
}

bool Reader::enter() {
  if (budget_on_) {
    if (budget_ == 1) return fail("recursion limit exceeded");
    --budget_;
  } else if (depth_ >= kHardDepthLimit) {
    return fail("recursion limit exceeded");
  }
  ++depth_;
  return true;
}

void Reader::leave() {
  if (budget_on_) ++budget_;
  --depth_;
}

bool Reader::parse_string(std::string_view& out) {
  const std::size_t start = ++pos_;  // past the opening quote
  while (pos_ < text_.size()) {
    // Eight bytes at a time up to the first that needs a look of its own: a quote, a backslash, a control byte or
    // the start of a multi-byte character. Each test below flags its lowest matching byte exactly.
    while (pos_ + 8 <= text_.size()) {
      std::uint64_t w;
      std::memcpy(&w, text_.data() + pos_, 8);
      constexpr std::uint64_t kOnes = 0x0101010101010101ull;
      constexpr std::uint64_t kHighs = 0x8080808080808080ull;
      const std::uint64_t quote = w ^ (kOnes * '"');
      const std::uint64_t backslash = w ^ (kOnes * '\\');
      const std::uint64_t special = ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) |
                                    ((w - kOnes * 0x20) & ~w) | w;
      if ((special & kHighs) == 0) {
        pos_ += 8;
        continue;
      }
      if constexpr (std::endian::native == std::endian::little) {
        pos_ += static_cast<std::size_t>(std::countr_zero(special & kHighs)) / 8;
      }
      break;
    }
    if (pos_ >= text_.size()) break;
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      out = text_.substr(start, pos_ - start);
      ++pos_;
      return true;
    }
    if (c == '\\') return parse_string_slow(start, out);
    if (c < 0x20) return fail_here("control character in string");
    if (c >= 0x80) {
      const auto len = detail::utf8_length(text_, pos_);
      if (len == 0) return fail_here("invalid UTF-8 in string");
      pos_ += len;
    } else {
      ++pos_;
    }
  }
  return fail_eof("a string");
}

bool Reader::parse_string_slow(std::size_t start, std::string_view& out) {
  scratch_.assign(text_.substr(start, pos_ - start));
  auto read_hex4 = [this](char32_t& unit) {
    unit = 0;
    for (int k = 0; k < 4; ++k) {
      if (pos_ >= text_.size()) return fail_eof("a string");
      const int h = hex_value(static_cast<unsigned char>(text_[pos_]));
      if (h < 0) return fail_here("invalid escape");
      unit = unit * 16 + static_cast<char32_t>(h);
      ++pos_;
    }
    return true;
  };
  while (pos_ < text_.size()) {
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      out = scratch_;
      return true;
    }
    if (c < 0x20) return fail_here("control character in string");
    if (c >= 0x80) {
      const auto len = detail::utf8_length(text_, pos_);
      if (len == 0) return fail_here("invalid UTF-8 in string");
      scratch_.append(text_.substr(pos_, len));
      pos_ += len;
      continue;
    }
    if (c != '\\') {
      // A run of plain bytes is copied at once.
      std::size_t end = pos_ + 1;
      while (end < text_.size()) {
        const auto b = static_cast<unsigned char>(text_[end]);
        if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80) break;
        ++end;
      }
      scratch_.append(text_.data() + pos_, end - pos_);
      pos_ = end;
      continue;
    }
    ++pos_;
    if (pos_ >= text_.size()) return fail_eof("a string");
    const char e = text_[pos_];
    switch (e) {
      case '"': scratch_.push_back('"'); break;
      case '\\': scratch_.push_back('\\'); break;
      case '/': scratch_.push_back('/'); break;
      case 'b': scratch_.push_back('\b'); break;
      case 'f': scratch_.push_back('\f'); break;
      case 'n': scratch_.push_back('\n'); break;
      case 'r': scratch_.push_back('\r'); break;
      case 't': scratch_.push_back('\t'); break;
      case 'u': {
        ++pos_;
        char32_t unit;
        if (!read_hex4(unit)) return false;
        if (unit >= 0xDC00 && unit <= 0xDFFF) return fail("lone surrogate in escape");
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
            return fail("lone surrogate in escape");
          }
          pos_ += 2;
          char32_t low;
          if (!read_hex4(low)) return false;
          if (low < 0xDC00 || low > 0xDFFF) return fail("lone surrogate in escape");
          unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(scratch_, unit);
        continue;  // pos_ is already past the escape
      }
      default:
        return fail_here("invalid escape");
    }
    ++pos_;
  }
  return fail_eof("a string");
}

bool Reader::parse_number(Number& out) {
  const std::size_t start = pos_;
  {
    // A plain unsigned integer of at most 19 digits (the common case: counts, times, sizes) is taken digit by digit.
    std::size_t p = pos_;
    std::uint64_t value = 0;
    while (p < text_.size() && p - start < 19 && is_digit(static_cast<unsigned char>(text_[p]))) {
      value = value * 10 + static_cast<std::uint64_t>(text_[p] - '0');
      ++p;
    }
    const bool more = p < text_.size() && (is_digit(static_cast<unsigned char>(text_[p])) || text_[p] == '.' ||
                                            text_[p] == 'e' || text_[p] == 'E');
    if (p > start && !more && (text_[start] != '0' || p - start == 1)) {
      pos_ = p;
      out.kind = Number::Kind::Unsigned;
      out.u = value;
      return true;
    }
  }
  const bool negative = peek() == '-';
  if (negative) ++pos_;
  if (peek() == '0') {
    ++pos_;
    if (is_digit(peek())) return fail_here("invalid number");
  } else if (is_digit(peek())) {
    while (is_digit(peek())) ++pos_;
  } else {
    return peek() == kEnd ? fail_eof("a value") : fail_here("invalid number");
  }
  bool is_float = false;
  if (peek() == '.') {
    ++pos_;
    if (!is_digit(peek())) return peek() == kEnd ? fail_eof("a value") : fail_here("invalid number");
    while (is_digit(peek())) ++pos_;
    is_float = true;
  }
  if (peek() == 'e' || peek() == 'E') {
    ++pos_;
    if (peek() == '+' || peek() == '-') ++pos_;
    if (!is_digit(peek())) return peek() == kEnd ? fail_eof("a value") : fail_here("invalid number");
    while (is_digit(peek())) ++pos_;
    is_float = true;
  }
  const char* first = text_.data() + start;
  const char* last = text_.data() + pos_;
  if (!is_float) {
    if (!negative) {
      auto r = std::from_chars(first, last, out.u);
      if (r.ec == std::errc{}) {
        out.kind = Number::Kind::Unsigned;
        return true;
      }
    } else {
      auto r = std::from_chars(first, last, out.i);
      if (r.ec == std::errc{} && out.i == 0) {
        // "-0" is no integer: it is the real minus zero, and an integer field refuses it as one.
        out.kind = Number::Kind::Float;
        out.f = -0.0;
        return true;
      }
      if (r.ec == std::errc{}) {
        out.kind = Number::Kind::Negative;
        return true;
      }
    }
  }
  // Fractions, exponents and integers wider than 64 bits.
  auto r = std::from_chars(first, last, out.f);
  if (r.ec == std::errc::result_out_of_range) {
    const std::string_view token(first, static_cast<std::size_t>(last - first));
    const auto e = token.find_first_of("eE");
    if (e == std::string_view::npos || token[e + 1] != '-') return fail("number out of range");
    out.f = negative ? -0.0 : 0.0;  // underflow reads as zero
  } else if (r.ec != std::errc{}) {
    return fail("invalid number");
  }
  out.kind = Number::Kind::Float;
  return true;
}

bool Reader::parse_literal(std::string_view literal) {
  for (char expected : literal) {
    if (pos_ >= text_.size()) return fail_eof("a value");
    if (text_[pos_] != expected) return fail_here("invalid literal");
    ++pos_;
  }
  return true;
}

bool Reader::skip_value() {
  skip_whitespace();
  switch (peek()) {
    case kEnd:
      return fail_eof("a value");
    case '"': {
      std::string_view ignored;
      return parse_string(ignored);
    }
    case 'n':
      return parse_literal("null");
    case 't':
      return parse_literal("true");
    case 'f':
      return parse_literal("false");
    case '[':
    case '{':
      return skip_container();
    default:
      if (peek() == '-' || is_digit(peek())) {
        Number ignored;
        return parse_number(ignored);
      }
      return fail_here("expected value");
  }
}

bool Reader::skip_container() {
  const std::size_t start = pos_;
  if (!skipped_.empty()) {
    // Checked whole already, at this same depth: its syntax and its nesting passed then.
    const auto at = std::lower_bound(skipped_.begin(), skipped_.end(), start,
                                     [](const auto& entry, std::size_t offset) { return entry.first < offset; });
    if (at != skipped_.end() && at->first == start && at->second > start) {
      pos_ = at->second;
      return true;
    }
  }
  std::size_t slot = skipped_.size();
  const bool remember = remembering_ > 0 && (skipped_.empty() || skipped_.back().first < start);
  if (remember) skipped_.emplace_back(start, 0);
  const bool array = text_[pos_] == '[';
  ++pos_;
  if (!enter()) return false;
  std::string_view key;
  for (bool first = true;; first = false) {
    const Step s = array ? next_element(first) : next_member(first, key);
    if (s == Step::End) break;
    if (s == Step::Fail || !skip_value()) return false;
  }
  leave();
  if (remember) skipped_[slot].second = pos_;
  return true;
}

bool Reader::describe_value(std::string& out) {
  skip_whitespace();
  const int c = peek();
  if (c == kEnd) return fail_eof("a value");
  if (c == '"') {
    std::string_view s;
    if (!parse_string(s)) return false;
    out = "string " + quoted(s);
    return true;
  }
  if (c == '-' || is_digit(c)) {
    Number n;
    if (!parse_number(n)) return false;
    out = number_text(n);
    return true;
  }
  if (c == 'n') {
    if (!parse_literal("null")) return false;
    out = "null";
    return true;
  }
  if (c == 't' || c == 'f') {
    if (!parse_literal(c == 't' ? "true" : "false")) return false;
    out = c == 't' ? "boolean `true`" : "boolean `false`";
    return true;
  }
  if (c == '[' || c == '{') {
    ++pos_;
    out = c == '[' ? "sequence" : "map";
    return true;
  }
  return fail_here("expected value");
}

bool Reader::invalid_type(std::string_view expected) {
  std::string found;
  if (!describe_value(found)) return false;
  return fail("invalid type: " + found + ", expected " + std::string(expected));
}

bool Reader::peek_null() {
  skip_whitespace();
  return peek() == 'n';
}

bool Reader::read_bool(bool& out) {
  skip_whitespace();
  if (peek() == 't' || peek() == 'f') {
    out = peek() == 't';
    return parse_literal(out ? "true" : "false");
  }
  return invalid_type("a boolean");
}

bool Reader::read_string_view(std::string_view& out) {
  skip_whitespace();
  if (peek() == '"') return parse_string(out);
  return invalid_type("a string");
}

bool Reader::read_name(std::string_view& out) {
  skip_whitespace();
  if (peek() != '"') return invalid_type("a borrowed string");
  if (!parse_string(out)) return false;
  if (in_text(out) && !front_end_rules()) return true;
  return fail("invalid type: string " + quoted(out) + ", expected a borrowed string");
}

bool Reader::read_text(Text& out) {
  std::string_view v;
  if (!read_string_view(v)) return false;
  out = in_text(v) && !front_end_rules() ? Text::borrowed(v) : Text(std::string(v));
  return true;
}

bool Reader::read_string(std::string& out) {
  std::string_view v;
  if (!read_string_view(v)) return false;
  out.assign(v);
  return true;
}

bool Reader::read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expected) {
  skip_whitespace();
  if (peek() != '-' && !is_digit(peek())) return invalid_type(expected);
  Number n;
  if (!parse_number(n)) return false;
  if (n.kind == Number::Kind::Float) return fail("invalid type: " + number_text(n) + ", expected " + std::string(expected));
  if (n.kind == Number::Kind::Negative || n.u > max) {
    return fail("invalid value: " + number_text(n) + ", expected " + std::string(expected));
  }
  out = n.u;
  return true;
}

bool Reader::read_signed(std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view expected) {
  skip_whitespace();
  if (peek() != '-' && !is_digit(peek())) return invalid_type(expected);
  Number n;
  if (!parse_number(n)) return false;
  if (n.kind == Number::Kind::Float) return fail("invalid type: " + number_text(n) + ", expected " + std::string(expected));
  const bool fits = n.kind == Number::Kind::Negative ? n.i >= min : n.u <= static_cast<std::uint64_t>(max);
  if (!fits) return fail("invalid value: " + number_text(n) + ", expected " + std::string(expected));
  out = n.kind == Number::Kind::Negative ? n.i : static_cast<std::int64_t>(n.u);
  return true;
}

bool Reader::read_f64(double& out) {
  skip_whitespace();
  if (peek() != '-' && !is_digit(peek())) return invalid_type("f64");
  Number n;
  if (!parse_number(n)) return false;
  switch (n.kind) {
    case Number::Kind::Unsigned: out = static_cast<double>(n.u); break;
    case Number::Kind::Negative: out = static_cast<double>(n.i); break;
    case Number::Kind::Float: out = n.f; break;
  }
  return true;
}

bool Reader::begin_object(std::string_view expected) {
  skip_whitespace();
  if (peek() != '{') return invalid_type(expected);
  ++pos_;
  return enter();
}

bool Reader::begin_array(std::string_view expected) {
  skip_whitespace();
  if (peek() != '[') return invalid_type(expected);
  ++pos_;
  return enter();
}

Reader::Step Reader::next_member(bool first, std::string_view& key) {
  skip_whitespace();
  int c = peek();
  if (c == kEnd) return fail_eof("an object"), Step::Fail;
  if (c == '}') {
    ++pos_;
    return Step::End;
  }
  if (!first) {
    if (c != ',') return fail_here("expected `,` or `}`"), Step::Fail;
    ++pos_;
    skip_whitespace();
    c = peek();
    // After a comma the next member's name is due: the text ended where a value was expected.
    if (c == kEnd) return fail_eof("a value"), Step::Fail;
    if (c == '}') return fail_here("trailing comma"), Step::Fail;
  }
  if (c != '"') return fail_here("key must be a string"), Step::Fail;
  if (!parse_string(key)) return Step::Fail;
  skip_whitespace();
  c = peek();
  if (c == kEnd) return fail_eof("an object"), Step::Fail;
  if (c != ':') return fail_here("expected `:`"), Step::Fail;
  ++pos_;
  return Step::Item;
}

Reader::Step Reader::next_element(bool first) {
  skip_whitespace();
  int c = peek();
  if (c == kEnd) return fail_eof("a list"), Step::Fail;
  if (c == ']') {
    ++pos_;
    return Step::End;
  }
  if (!first) {
    if (c != ',') return fail_here("expected `,` or `]`"), Step::Fail;
    ++pos_;
    skip_whitespace();
    c = peek();
    if (c == kEnd) return fail_eof("a value"), Step::Fail;
    if (c == ']') return fail_here("trailing comma"), Step::Fail;
  }
  return Step::Item;
}

std::size_t Reader::announced_elements() const {
  const auto by_offset = [](const auto& entry, std::size_t offset) { return entry.first < offset; };
  if (const auto at = std::lower_bound(announced_.begin(), announced_.end(), pos_, by_offset);
      at != announced_.end() && at->first == pos_) {
    return at->second;
  }
  // One frame per open array or object, innermost last; an object's frame counts nothing.
  struct Frame {
    std::size_t slot;  // its entry in announced_, or npos for an object
    std::size_t count;
    bool open;  // an element has begun since the last separator
  };
  static constexpr std::size_t kObject = static_cast<std::size_t>(-1);
  announced_.clear();
  std::pmr::vector<Frame> frames(memory_);
  const auto close = [&] {
    const Frame& frame = frames.back();
    if (frame.slot != kObject) announced_[frame.slot].second = frame.count + (frame.open ? 1 : 0);
    frames.pop_back();
  };
  announced_.emplace_back(pos_, 0);
  frames.push_back({0, 0, false});
  for (std::size_t i = pos_; i < text_.size() && !frames.empty(); ++i) {
    const char c = text_[i];
    switch (c) {
      case '"': {
        // A string is passed over whole; only a backslash can hide its closing quote.
        for (++i; i < text_.size() && text_[i] != '"'; ++i) {
          if (text_[i] == '\\') ++i;
        }
        frames.back().open = true;
        break;
      }
      case '[':
        frames.back().open = true;
        frames.push_back({announced_.size(), 0, false});
        announced_.emplace_back(i + 1, 0);
        break;
      case '{':
        frames.back().open = true;
        frames.push_back({kObject, 0, false});
        break;
      case ']':
      case '}':
        close();
        break;
      case ',':
        frames.back().count += 1;
        frames.back().open = false;
        break;
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        break;
      default:
        frames.back().open = true;
        break;
    }
  }
  // The text ended inside them: each counts the elements begun before the end.
  while (!frames.empty()) close();
  return announced_.front().second;
}

std::string name_list(const std::string_view* names, std::size_t count) {
  // Appended piece by piece: prefixing a literal to a temporary string trips a false -Wrestrict of GCC 12.
  std::string out;
  if (count > 2) out = "one of ";
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += count == 2 ? " or " : ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

namespace {

// The text as a flat list of tokens in text order: first read whole (every check of the reader, in its order), then
// written out once with each object's members in key order. Writing each nested value out as it closes instead
// would copy it again at every level around it.
struct OrderedToken {
  enum class Kind : std::uint8_t { Object, Array, Key, Scalar };
  Kind kind;
  // An object or array: the index one past its last token. A key: its offset and size in the key pool. A scalar:
  // its offset and size in the text.
  std::size_t first;
  std::size_t second;
};

struct OrderedTokens {
  explicit OrderedTokens(std::pmr::memory_resource* memory) : tokens(memory), keys(memory), members(memory) {}
  std::pmr::vector<OrderedToken> tokens;
  // Every key with its escapes resolved, one after another.
  std::pmr::string keys;
  struct Member {
    std::string_view key;
    std::size_t order;
    std::size_t value;  // the index of its value's first token
  };
  // The members of the objects being written, innermost object's last.
  std::pmr::vector<Member> members;
};

bool read_ordered_tokens(Reader& r, OrderedTokens& out) {
  r.skip_whitespace();
  const int c = r.peek();
  if (c == '{' || c == '[') {
    const bool object = c == '{';
    r.advance();
    if (!r.enter()) return false;
    const std::size_t at = out.tokens.size();
    out.tokens.push_back({object ? OrderedToken::Kind::Object : OrderedToken::Kind::Array, 0, 0});
    std::string_view key;
    for (bool first = true;; first = false) {
      const auto step = object ? r.next_member(first, key) : r.next_element(first);
      if (step == Reader::Step::End) break;
      if (step == Reader::Step::Fail) return false;
      if (object) {
        out.tokens.push_back({OrderedToken::Kind::Key, out.keys.size(), key.size()});
        out.keys.append(key);
      }
      if (!read_ordered_tokens(r, out)) return false;
    }
    r.leave();
    out.tokens[at].first = out.tokens.size();
    return true;
  }
  const std::size_t start = r.offset();
  if (!r.skip_value()) return false;
  out.tokens.push_back({OrderedToken::Kind::Scalar, start, r.offset() - start});
  return true;
}

// Writes the value whose first token is `at`; answers the index past its last token.
std::size_t write_ordered(OrderedTokens& in, std::string_view text, std::size_t at, std::pmr::string& out) {
  const OrderedToken token = in.tokens[at];
  switch (token.kind) {
    case OrderedToken::Kind::Scalar:
    case OrderedToken::Kind::Key:  // never a value
      out.append(text.substr(token.first, token.second));
      return at + 1;
    case OrderedToken::Kind::Array: {
      out += '[';
      for (std::size_t i = at + 1; i < token.first;) {
        if (i > at + 1) out += ',';
        i = write_ordered(in, text, i, out);
      }
      out += ']';
      return token.first;
    }
    case OrderedToken::Kind::Object:
      break;
  }
  const std::size_t base = in.members.size();
  for (std::size_t i = at + 1; i < token.first;) {
    const OrderedToken& key = in.tokens[i];
    const std::size_t value = i + 1;
    const OrderedToken& held = in.tokens[value];
    in.members.push_back({std::string_view(in.keys).substr(key.first, key.second), in.members.size() - base, value});
    i = held.kind == OrderedToken::Kind::Object || held.kind == OrderedToken::Kind::Array ? held.first : value + 1;
  }
  // std::string_view compares as unsigned bytes: the byte order of the keys. Members of one key keep their order, so
  // the last of them is the one kept: a parsed object holds each key once, with the value it was given last.
  std::sort(in.members.begin() + static_cast<std::ptrdiff_t>(base), in.members.end(),
            [](const OrderedTokens::Member& a, const OrderedTokens::Member& b) {
              return a.key != b.key ? a.key < b.key : a.order < b.order;
            });
  out += '{';
  bool written = false;
  const std::size_t end = in.members.size();
  // By index: the members of the objects nested in a value are added past `end` (and taken away again) meanwhile.
  for (std::size_t i = base; i < end; ++i) {
    if (i + 1 < end && in.members[i + 1].key == in.members[i].key) continue;
    if (written) out += ',';
    written = true;
    std::string key_text;  // a key is never a secret
    append_escaped(key_text, in.members[i].key);
    out += key_text;
    out += ':';
    write_ordered(in, text, in.members[i].value, out);
  }
  in.members.erase(in.members.begin() + static_cast<std::ptrdiff_t>(base), in.members.end());
  out += '}';
  return token.first;
}

bool copy_key_ordered(Reader& r, std::pmr::string& out) {
  OrderedTokens tokens(r.memory());
  if (!read_ordered_tokens(r, tokens)) return false;
  write_ordered(tokens, r.text(), 0, out);
  return true;
}

}  // namespace

std::expected<std::pmr::string, ReadError> key_ordered_text(std::string_view text, std::pmr::memory_resource* memory) {
  Reader r(text, ReadOptions{Rules::FrontEnd, true, memory});
  std::pmr::string out(r.memory());
  // At least past the inline buffer, so the copy is always kept in the given memory.
  out.reserve(std::max<std::size_t>(text.size(), 32));
  if (!copy_key_ordered(r, out) || !r.finish()) return std::unexpected(r.error());
  return out;
}

std::expected<std::string, ReadError> key_ordered_text(std::string_view text) {
  auto ordered = key_ordered_text(text, nullptr);
  if (!ordered) return std::unexpected(std::move(ordered.error()));
  return std::string(*ordered);
}

std::string quoted(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(1, '"');
  bool after_base = false;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    std::size_t length = 1;
    char32_t c = b;
    if (b >= 0x80) {
      length = detail::utf8_length(text, i);
      if (length == 0) {
        // Only raw bytes can be ill-formed (a string read from JSON never is): one replacement character each.
        out += "\xEF\xBF\xBD";
        i += detail::utf8_ill_formed_length(text, i);
        after_base = true;
        continue;
      }
      c = code_point_at(text, i, length);
    }
    const char* named = nullptr;
    switch (c) {
      case U'"':
        named = "\\\"";
        break;
      case U'\\':
        named = "\\\\";
        break;
      case U'\n':
        named = "\\n";
        break;
      case U'\r':
        named = "\\r";
        break;
      case U'\t':
        named = "\\t";
        break;
      case U'\0':
        named = "\\0";
        break;
      default:
        break;
    }
    if (named) {
      out += named;
      after_base = false;
    } else if (escaped_in_refusal(c, after_base)) {
      out += "\\u{";
      bool digits = false;
      for (int shift = 20; shift >= 0; shift -= 4) {
        const auto digit = (c >> shift) & 0xF;
        if (digit == 0 && !digits && shift > 0) continue;
        digits = true;
        out.push_back(kHex[digit]);
      }
      out += '}';
      after_base = false;
    } else {
      out.append(text.data() + i, length);
      after_base = true;
    }
    i += length;
  }
  out += '"';
  return out;
}

}  // namespace nomvel::json
