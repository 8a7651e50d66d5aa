#pragma once
// The compact, deterministic JSON writer. Later code hashes what it writes, so every value has exactly one form:
// no white space, keys in the order they are given, one escape form per character, one text per number.

#include <cstdint>
#include <string>
#include <string_view>

namespace nomvel::json {

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view name);

  void string(std::string_view text);
  void boolean(bool value);
  void null();
  void unsigned_integer(std::uint64_t value);
  void signed_integer(std::int64_t value);
  // Shortest text that reads back to the same double, always with a decimal point or an exponent; null when not
  // finite.
  void real(double value);
  // Appends an already formed JSON value.
  void raw(std::string_view json);

  std::string& out() { return out_; }

 private:
  void separate() {
    if (need_comma_) out_.push_back(',');
  }
  std::string& out_;
  bool need_comma_ = false;
};

// The string's JSON form: quotes, then \" \\ \b \t \n \f \r for those bytes, \u00xx (lower-case hex) for the other
// bytes below 0x20, and every other byte (slash, DEL, non-ASCII) as it is, except that each ill-formed UTF-8
// sequence becomes U+FFFD.
void append_escaped(std::string& out, std::string_view text);
// The real's text as real() writes it: "1.0", "0.5", "1.5e+22", "1e-7". Plain digits while the decimal exponent is
// from -5 to 15, the exponent form with its sign outside. Only for finite values.
void append_real(std::string& out, double value);

}  // namespace nomvel::json
