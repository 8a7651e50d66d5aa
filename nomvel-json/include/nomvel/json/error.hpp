#pragma once
// The one failure a JSON read can end with (a fixed message and the reading point where it was noticed), and the one
// a checked write can end with.

#include <cstdint>
#include <string>

namespace nomvel::json {

struct ReadError {
  std::string message;
  // Both counted from 1; line 0 means the failure has no position. The column counts the characters read on that
  // line so far, so it points at the character that was being read when the failure was noticed.
  std::uint32_t line = 0;
  std::uint32_t column = 0;

  // "<message> at line <line> column <column>", or the message alone when it has no position.
  std::string to_string() const;

  friend bool operator==(const ReadError&, const ReadError&) = default;
};

// A value with no JSON form that would read back: a real that is NaN or infinite ("non-finite real in field `zoom`",
// naming the key it stood under).
struct WriteError {
  std::string message;
  friend bool operator==(const WriteError&, const WriteError&) = default;
};

}  // namespace nomvel::json
