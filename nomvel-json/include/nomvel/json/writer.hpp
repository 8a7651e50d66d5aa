#pragma once
// The compact, deterministic JSON writer. Later code hashes what it writes, so every value has exactly one form:
// no white space, keys in the order they are given, one escape form per character, one text per number.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/json/error.hpp"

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
  // Shortest text that reads back to the same double, always with a decimal point or an exponent. A NaN or an
  // infinity has no such text: it is written as null and kept as the writer's failure (the first one), naming the
  // key it stood under, so that a checked write refuses the whole value.
  void real(double value);
  // Appends an already formed JSON value.
  void raw(std::string_view json);

  std::string& out() { return out_; }
  const std::optional<WriteError>& failure() const { return failure_; }

 private:
  void separate() {
    if (need_comma_) out_.push_back(',');
  }
  std::string& out_;
  bool need_comma_ = false;
  // Where the last key's text (escaped, without its quotes) stands in the output, for a failure to name it.
  std::size_t key_begin_ = 0;
  std::size_t key_end_ = 0;
  std::optional<WriteError> failure_;
};

// The string's JSON form: quotes, then \" \\ \b \t \n \f \r for those bytes, \u00xx (lower-case hex) for the other
// bytes below 0x20, and every other byte (slash, DEL, non-ASCII) as it is, except that each ill-formed UTF-8
// sequence becomes U+FFFD.
void append_escaped(std::string& out, std::string_view text);
// The real's text as real() writes it: "1.0", "0.5", "1.5e+22", "1e-7". Plain digits while the decimal exponent is
// from -5 to 15, the exponent form with its sign outside. Only for finite values.
void append_real(std::string& out, double value);

}  // namespace nomvel::json
